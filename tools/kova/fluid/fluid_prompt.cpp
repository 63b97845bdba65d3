// kova fluid prompt: CIWnd::Input with the window layer's scripted user.
#include "fluid/util/ci_wnd.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/message_queue.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cstdio>
#include <string>

namespace kovatool {

namespace {

// Decodes two- and three-byte sequences, so C3 A9 becomes (3 << 6) | 0x29 = 0xE9. Any other byte
// from 0x80 up, including a lead byte cut off by the end of the string, becomes one U+FFFD and
// advances by one; a four-byte character therefore gives four of them.
std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t cp = b;
        size_t len = 1;
        if (b >= 0xC0 && b < 0xE0 && i + 1 < s.size()) {
            cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            len = 2;
        } else if (b >= 0xE0 && b < 0xF0 && i + 2 < s.size()) {
            cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            len = 3;
        } else if (b >= 0x80) {
            cp = 0xFFFD;
        }
        out += char16_t(cp);
        i += len;
    }
    return out;
}

// Encodes each 16-bit unit on its own in one to three bytes: 0xE9 gives C3 A9, the reverse of
// utf16().
std::string utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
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

} // namespace

int runFluidPrompt(const FluidPromptOptions& o) {
    using namespace KovaOS;
    constexpr int kBufferUnits = 256;
    std::u16string initial = utf16(o.initial);
    // Equality is refused too, since the last of the 256 units is kept for the terminating zero.
    if (initial.size() >= size_t(kBufferUnits)) {
        return fluidFailure("the initial text is longer than 255 characters");
    }
    char16_t buffer[kBufferUnits] = {};
    std::copy(initial.begin(), initial.end(), buffer);
    // The user's actions are queued before Input is called. The focus is looked up inside each
    // lambda, when the action runs, and typing is queued ahead of the click. With escape set, any
    // text to type is ignored.
    if (o.escape) {
        user::script([] { user::keyDown(VK_ESCAPE); });
    } else {
        if (o.type) {
            const std::u16string typed = utf16(*o.type);
            user::script([typed] { user::type(getFocus(), typed); });
        }
        user::script([] { user::click(getDlgItem(getParent(getFocus()), 1)); });
    }
    const std::u16string title = utf16(o.title);
    const int answer = TRNUtils::CIWnd::Input(title.c_str(), buffer, kBufferUnits, nullptr);
    // utf8() receives the buffer up to its first zero. The exit code stays 0 whatever the answer;
    // the answer is reported only in this line.
    std::printf("answer %d \"%s\"\n", answer, utf8(buffer).c_str());
    resetWindows();
    return 0;
}

} // namespace kovatool
