/*
 * Shows modal message boxes and keeps a per-message mute bit in an integer table. trnMessageBox
 * logs the text, leaves early when no box may appear, builds a dialog template and runs it with
 * boxProc, which shares a BoxState with it through the window's user data. The procedure writes
 * the check box's state there and ends the dialog with the answer. showMutableMessage wraps this
 * call: it tests the bit first and sets it afterwards if the user ticked the box.
 */
#include "fluid/util/message_box.h"

#include "fluid/util/fluid_alloc.h"
#include "fluid/util/gui_threads.h"
#include "fluid/util/log_message.h"
#include "fluid/util/trn_dlg_ctor.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/shell.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace TRNUtils {

namespace K = KovaOS;

namespace {

constexpr uintptr_t kCountdownTimer = 1;
// 4096 table entries of 32 bits, 131072 bits in all; the limit keeps a wild bit number from
// growing the table without bound.
constexpr int kMaxMutedBit = 32 * 4096;

// The state the dialog procedure keeps with the window.
struct BoxState {
    uint32_t type = 0;
    int checked = 0;
    // Seconds left; zero or less means that no countdown runs.
    int countdown = -1;
    char linkTarget[2048] = {};
};

// The button that Enter presses and the countdown relabels; 0 for the sets without buttons.
int defaultButton(uint32_t type) {
    switch (type & 7) {
    case 0:
        return 1;
    case 4:
        return 6;
    case 2:
        return 4;
    case 7:
        return 63;
    default:
        return 0;
    }
}

// Has to name the same button as defaultButton. The custom labels have no countdown text, so their
// countdown runs without showing.
const char* countdownLabel(uint32_t type) {
    switch (type & 7) {
    case 0:
        return "OK (%d)";
    case 4:
        return "Yes (%d)";
    case 2:
        return "Retry (%d)";
    default:
        return nullptr;
    }
}

std::u16string widen(const char* text) {
    char16_t buffer[2048];
    copyWideText(buffer, 2048, text ? text : "");
    return buffer;
}

// Encodes UTF-16 units as UTF-8, reading at most 511 of them: U+00E9 becomes the bytes C3 A9. A
// null text gives an empty string.
std::string narrow(const char16_t* text) {
    std::string out;
    for (size_t i = 0; text && text[i] && i < 511; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void readCheck(K::HWND dialog, BoxState* s) {
    s->checked = K::getCheck(K::getDlgItem(dialog, kMessageBoxCheckId)) ? 1 : 0;
}

// The count is cleared as well as the timer, so a timer message that still arrives finds nothing
// to count.
void stopCountdown(K::HWND dialog, BoxState* s) {
    s->countdown = -1;
    K::killTimer(dialog, kCountdownTimer);
}

K::INT_PTR boxProc(K::HWND dialog, K::UINT msg, K::WPARAM w, K::LPARAM l) {
    // Null until WM_INITDIALOG has stored the pointer, so the later cases test it before use.
    auto* s = reinterpret_cast<BoxState*>(K::getWindowLongPtr(dialog, K::GWLP_USERDATA));
    switch (msg) {
    case K::WM_INITDIALOG: {
        s = reinterpret_cast<BoxState*>(l);
        K::setWindowLongPtr(dialog, K::GWLP_USERDATA, l);
        const uint32_t icon = s->type & 0x70;
        // Any other icon value, none included, shows the information icon.
        const uintptr_t id = icon == 0x10   ? K::IDI_HAND
                             : icon == 0x20 ? K::IDI_QUESTION
                             : icon == 0x30 ? K::IDI_EXCLAMATION
                                            : K::IDI_ASTERISK;
        K::sendDlgItemMessage(dialog, kMessageBoxIconId, K::STM_SETICON,
                              K::WPARAM(K::loadIcon(nullptr, id)), 0);
        s->checked = 0;
        K::setFocus(dialog);
        K::sendMessage(dialog, K::DM_SETDEFID, K::WPARAM(defaultButton(s->type)), 0);
        if (s->countdown > 0) {
            K::setTimer(dialog, kCountdownTimer, 1000);
        }
        return 1;
    }
    case K::WM_COMMAND: {
        if (!s) {
            return 0;
        }
        const int id = K::loWord(w);
        // The ids of the standard buttons and the five custom ones. Id 2 is left out, so it falls
        // through to the last branch and the box answers 0.
        if (id == 1 || (id >= 3 && id <= 7) || (id >= 63 && id <= 67)) {
            // The check box is read while the dialog still exists.
            readCheck(dialog, s);
            stopCountdown(dialog, s);
            K::endDialog(dialog, id);
        } else if (id == kMessageBoxCheckId) {
            // the check box keeps its own state
        } else if (id == kMessageBoxLinkId) {
            // Opening a link, or refusing it, leaves the box open.
            if (isOpenableLink(s->linkTarget)) {
                const std::u16string target = widen(s->linkTarget);
                K::shellExecute(dialog, u"open", target.c_str(), nullptr, nullptr, K::SW_SHOW);
            } else {
                logMessage("[WARNING] Link not opened: %s\n", s->linkTarget);
            }
        } else {
            // Closed without a button: the check box is not read, so the caller gets 0 for it.
            K::endDialog(dialog, 0);
        }
        return 1;
    }
    case K::WM_TIMER:
        if (s && s->countdown > 0) {
            // Counts down before relabelling, so the label shows the seconds left: a countdown of
            // 3 shows 2, 1 and 0, and then the box ends with 6 whatever its button set.
            --s->countdown;
            if (const char* label = countdownLabel(s->type)) {
                char text[32];
                std::snprintf(text, sizeof text, label, s->countdown);
                const std::u16string t = widen(text);
                K::setDlgItemText(dialog, defaultButton(s->type), t);
            }
            if (s->countdown == 0) {
                stopCountdown(dialog, s);
                K::endDialog(dialog, 6);
            }
        }
        return 1;
    default:
        return 0;
    }
}

} // namespace

bool isOpenableLink(const char* target) {
    if (!target) {
        return false;
    }
    for (const char* p = target; *p; ++p) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and count as control characters.
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
            return false;
        }
    }
    // The prefix must be in lower case, as only the target's letters are folded. A target shorter
    // than the prefix stops at its terminator.
    auto startsWith = [&](const char* prefix) {
        const size_t n = std::strlen(prefix);
        for (size_t i = 0; i < n; ++i) {
            char c = target[i];
            if (!c) {
                return false;
            }
            if (c >= 'A' && c <= 'Z') {
                c = char(c - 'A' + 'a');
            }
            if (c != prefix[i]) {
                return false;
            }
        }
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

int trnMessageBox(const char* message, uint32_t type, const char* linkText, const char* linkTarget,
                  int* checked, int countdown, const char16_t* const labels[5]) {
    const char* text = message ? message : "";
    // Logged before the checks below, so the text is recorded even when no box appears. Question
    // boxes and boxes without an icon are not logged.
    switch (type & 0x70) {
    case 0x10:
        logMessage("[ERROR] %s\n", text);
        break;
    case 0x30:
        logMessage("[WARNING] %s\n", text);
        break;
    case 0x40:
        logMessage("[INFO] %s\n", text);
        break;
    default:
        break;
    }
    if (!isGuiThread()) {
        return 2;
    }
    if (hostIsQuiet()) {
        // The Abort/Retry/Ignore set answers Ignore, so the caller carries on without a user.
        return (type & 7) == 2 ? 5 : 2;
    }
    const K::HWND parent = hostMainWindow();
    BoxState state;
    state.type = type;
    state.checked = checked ? 1 : 0;
    state.countdown = countdown;
    if (linkTarget) {
        std::snprintf(state.linkTarget, sizeof state.linkTarget, "%s", linkTarget);
    }
    // Owns the converted texts that labelTexts points into, so it must live until the template is
    // built.
    std::string narrowLabels[5];
    const char* labelTexts[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (labels && labels[i]) {
            narrowLabels[i] = narrow(labels[i]);
            labelTexts[i] = narrowLabels[i].c_str();
        }
    }
    TrnDlgCtor d;
    buildMessageBoxDialog(d, type, text, linkText, linkTarget, checked != nullptr, labelTexts);
    int bytes = 0;
    unsigned char* block = d.build(&bytes);
    if (!block) {
        return 2;
    }
    // The state can stay on this stack frame because the dialog is modal: the call returns after
    // the dialog has ended.
    const K::INT_PTR result = K::dialogBoxIndirectParam(nullptr, block, size_t(bytes), parent,
                                                        boxProc, K::LPARAM(&state));
    freeByteArray(block);
    // The early returns above leave the caller's value untouched.
    if (checked) {
        *checked = state.checked;
    }
    return int(result);
}

int showMutableMessage(const char* message, IntTableParam* table, int param, int bit, int kind,
                       const char* linkText, const char* linkTarget) {
    if (!isGuiThread() || !table) {
        return 2;
    }
    const uint32_t type = kind == 2 ? 0x10 : kind == 1 ? 0x30 : 0x40;
    const bool usable = bit >= 0 && bit < kMaxMutedBit;
    // Bit 40 lies in entry 1 at position 8, so the table needs at least two entries.
    const int w = usable ? bit / 32 : 0;
    if (usable) {
        if (table->count(param) < w + 1) {
            table->setCount(param, w + 1);
        }
        if (uint32_t(table->get(param, w)) & (1u << (bit % 32))) {
            logMessage("Message (Muted): %s\n", message ? message : "");
            return 2;
        }
    }
    // Must start at 0: trnMessageBox does not write it when no box is shown, and the message would
    // otherwise be muted unseen.
    int ticked = 0;
    const int result = trnMessageBox(message, type, linkText, linkTarget, &ticked, -1, nullptr);
    if (usable && ticked) {
        // The entry is read again after the box has closed, so bits set in the meantime survive.
        table->set(param, w, int(uint32_t(table->get(param, w)) | (1u << (bit % 32))));
    }
    return result;
}

// Without a table the answer agrees with showMutableMessage, which shows nothing then. Asking
// about a bit beyond the table does not grow it.
bool isMessageMuted(IntTableParam* table, int param, int bit) {
    if (!table) {
        return true;
    }
    if (bit < 0 || table->count(param) < bit / 32 + 1) {
        return false;
    }
    return (uint32_t(table->get(param, bit / 32)) >> (bit % 32)) & 1;
}

} // namespace TRNUtils
