// kova fluid messagebox and progress: the module's message box and progress window with the
// window layer's scripted user and a test clock.
#include "fluid/util/gui_threads.h"
#include "fluid/util/host_answers.h"
#include "fluid/util/log_message.h"
#include "fluid/util/message_box.h"
#include "fluid/util/progress_wnd.h"
#include "platform/os/clock_testing.h"
#include "platform/os/file.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/message_queue.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kovatool {

namespace {

namespace K = KovaOS;

// Each 16-bit unit is encoded by itself into one, two or three bytes. U+00E9 takes the middle
// branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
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

std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (unsigned char c : s) {
        out += char16_t(c < 0x80 ? c : u'?');
    }
    return out;
}

// Answers the message box code's questions about its surroundings from two plain fields, which
// have to be filled before the box is opened.
class ToolHost : public TRNUtils::MessageHost {
public:
    bool quiet = false;
    K::HWND window = nullptr;
    K::HWND mainWindow() override { return window; }
    bool isQuiet() override { return quiet; }
    const TRNUtils::HostColors* colorManager() override { return nullptr; }
};

// The muting table, one integer a line in a file.
class FileTable : public TRNUtils::IntTableParam {
public:
    // Reading ends at the first token that is not an integer, at the end of the file or once 4096
    // values are held. A file that cannot be opened gives an empty table, not an error.
    explicit FileTable(std::string path) : m_path(std::move(path)) {
        std::ifstream in(m_path);
        for (long long v; in >> v && m_values.size() < 4096;) {
            m_values.push_back(int(v));
        }
    }
    int count(int) override { return int(m_values.size()); }
    // New entries are zero when the table grows, and entries past n are lost when it shrinks.
    void setCount(int, int n) override { m_values.resize(size_t(n), 0); }
    // at() throws std::out_of_range for an index past the end, and for a negative one too, because
    // the cast turns it into a huge size_t.
    int get(int, int i) override { return m_values.at(size_t(i)); }
    void set(int, int i, int v) override { m_values.at(size_t(i)) = v; }
    // Rewrites the whole file from memory. If it cannot be opened the stream is already in a
    // failed state, the writes do nothing and the result is false.
    bool save() const {
        std::ofstream out(m_path, std::ios::trunc);
        for (int v : m_values) {
            out << v << '\n';
        }
        return bool(out);
    }

private:
    std::string m_path;
    std::vector<int> m_values;
};

} // namespace

// Queues the scripted answer first, then opens the box, and prints only after the box has ended:
// the log to stderr, then the dialog, the label changes and the result to stdout.
int runFluidMessageBox(const FluidMessageBoxOptions& o) {
    K::FakeClock clock;
    K::ClockScope scope(clock);
    TRNUtils::registerMainThread();
    // The log goes to a file of its own and then to stderr: appending to /dev/stderr would
    // overwrite stdout when both name one file.
    char logPath[] = "/tmp/kova_messagebox_XXXXXX";
    // mkstemp creates the file and writes the chosen name over the X's, so logPath has to be a
    // writable array. Only the name is used afterwards, hence the immediate close.
    const int logFd = mkstemp(logPath);
    if (logFd < 0) {
        return fluidFailure("no temporary file for the log");
    }
    close(logFd);
    TRNUtils::setLogFile(logPath);
    ToolHost host;
    host.quiet = o.quiet;
    host.window = K::createMainWindow(u"Kova");
    // The host is a local object, so both exits below this point set the pointer back to null
    // before it goes out of scope.
    TRNUtils::setMessageHost(&host);

    std::vector<std::string> labelLines;
    // The button whose text the countdown script reads, picked by the low three bits of the type:
    // type 0x24 has low bits 4 and gives id 6.
    const int defaultId = (o.type & 7) == 0   ? 1
                          : (o.type & 7) == 4 ? 6
                          : (o.type & 7) == 2 ? 4
                                              : 63;
    switch (o.answer) {
    case FluidMessageBoxOptions::Id:
        K::user::script([id = o.answerId] { K::user::press(id); });
        break;
    case FluidMessageBoxOptions::Escape:
        K::user::script([] { K::user::pressEscape(); });
        break;
    case FluidMessageBoxOptions::Tick:
        // Two script entries, one pressing control 4284 and one pressing Enter, so the tick is a
        // step apart from the answer.
        K::user::script([] { K::user::press(4284); });
        K::user::script([] { K::user::pressEnter(); });
        break;
    case FluidMessageBoxOptions::Default:
        if (o.countdown > 0) {
            // labelLines and o are captured by reference and must still exist when the script
            // runs, which is while the box is open further down.
            K::user::script([&, defaultId] {
                std::u16string last;
                for (int i = 0; i < o.countdown; ++i) {
                    K::user::advance(1000);
                    const K::HWND d = K::user::modalDialog();
                    // The box may end during the advance, so the window is looked up anew each
                    // round before its button is read.
                    if (!d || !K::isWindow(d)) {
                        break;
                    }
                    const std::u16string t = K::getWindowText(K::getDlgItem(d, defaultId));
                    // Only changes are recorded: a label that reads the same after two advances
                    // gives one line.
                    if (t != last) {
                        labelLines.push_back("label " + std::to_string(defaultId) + " \"" +
                                             utf8(t) + "\"");
                        last = t;
                    }
                }
            });
        }
        break; // with no countdown the box ends as with Escape
    }

    // wide owns the text that labels points into, so it must stay in place until the call returns.
    // A label that was not given stays a null pointer.
    std::u16string wide[5];
    const char16_t* labels[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (o.labels[i]) {
            wide[i] = utf16(*o.labels[i]);
            labels[i] = wide[i].c_str();
        }
    }
    const char* linkText = o.link ? o.link->first.c_str() : nullptr;
    const char* linkTarget = o.link ? o.link->second.c_str() : nullptr;
    int checked = 0;
    int result = 0;
    // Compared with the count after the call: if no dialog was opened, the title and button lines
    // are left out.
    const size_t before = K::user::dialogCalls().size();
    bool tableSaved = true;
    // A mute table takes precedence over the worker option. This path passes on neither the check
    // box, the countdown nor the labels, so checked stays 0.
    if (!o.muteTable.empty()) {
        FileTable table(o.muteTable);
        // Bits 4 to 6 of the type choose the kind: 0x34 masks to 0x30 and gives 1, 0x10 gives 2,
        // anything else 0.
        const int kind = (o.type & 0x70) == 0x10 ? 2 : (o.type & 0x70) == 0x30 ? 1 : 0;
        result = TRNUtils::showMutableMessage(o.message.c_str(), &table, 0, o.muteBit, kind,
                                              linkText, linkTarget);
        tableSaved = table.save();
    } else if (o.worker) {
        // The box is opened from a thread other than the one registered above. The immediate join
        // keeps the locals captured by reference alive and makes result and checked ready to read.
        std::thread([&] {
            result = TRNUtils::trnMessageBox(o.message.c_str(), o.type, linkText, linkTarget,
                                             o.check ? &checked : nullptr, o.countdown, labels);
        }).join();
    } else {
        result = TRNUtils::trnMessageBox(o.message.c_str(), o.type, linkText, linkTarget,
                                         o.check ? &checked : nullptr, o.countdown, labels);
    }
    // The log is detached from the file before the file is copied to stderr and removed.
    TRNUtils::setLogFile(nullptr);
    {
        std::ifstream log(logPath);
        for (std::string line; std::getline(log, line);) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    std::remove(logPath);
    std::fflush(stderr);
    // Reported only now, so that the log still reaches stderr when the table could not be written.
    if (!tableSaved) {
        TRNUtils::setMessageHost(nullptr);
        K::resetWindows();
        return fluidFailure(o.muteTable + ": cannot be written");
    }
    if (K::user::dialogCalls().size() > before) {
        const auto& call = K::user::dialogCalls().back();
        std::printf("shown \"%s\"\n", utf8(call.title).c_str());
        for (const auto& c : call.controls) {
            // Class ordinal 0x80 is the Win32 button class and button type 3 the automatic check
            // box, which is kept out of the button lines.
            if (c.classOrdinal == 0x80 && (c.style & 0xF) != 3) {
                std::printf("button %u \"%s\" %d\n", c.id, utf8(c.text).c_str(), c.x);
            }
        }
    }
    for (const std::string& l : labelLines) {
        std::printf("%s\n", l.c_str());
    }
    std::printf("result %d\n", result);
    if (o.check) {
        std::printf("checked %d\n", checked);
    }
    TRNUtils::setMessageHost(nullptr);
    K::resetWindows();
    return 0;
}

int runFluidProgress(const FluidProgressOptions& o) {
    K::FakeClock clock;
    K::ClockScope scope(clock);
    const K::HWND owner = K::createMainWindow(u"Kova");
    int rc = 0;
    {
        // The inner block destroys the progress window before resetWindows() runs.
        TRNUtils::TorvaneProgressWnd p(owner);
        if (!p.hwnd) {
            return fluidFailure("the progress window could not be made");
        }
        p.begin();
        p.setText("Counting");
        p.setTotal(o.total);
        std::u16string last;
        bool aborted = false;
        // Both ends are included: a total of 3 reports 0, 1, 2 and 3. The clock moves before each
        // report, so even step 0 comes after stepMs.
        for (int i = 0; i <= o.total; ++i) {
            clock.advance(uint32_t(o.stepMs));
            p.reportProgress(i);
            // Posted ahead of update() and the isAborted() test of the same step. A cancelAt
            // outside 0 to total never matches, and the run ends with "done".
            if (i == o.cancelAt) { // the user's click on Cancel arrives in the queue
                K::postMessage(p.hwnd, K::WM_COMMAND, K::makeWParam(2, 0),
                               K::LPARAM(K::getDlgItem(p.hwnd, 2)));
            }
            p.update();
            const std::u16string t = K::getWindowText(p.line2);
            if (t != last) {
                std::printf("%s\n", utf8(t).c_str());
                last = t;
            }
            if (p.isAborted()) {
                std::printf("aborted at %d\n", i);
                aborted = true;
                break;
            }
        }
        p.end();
        if (!aborted) {
            std::printf("done\n");
        }
    }
    K::resetWindows();
    return rc;
}

} // namespace kovatool
