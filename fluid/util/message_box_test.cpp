/*
 * Runs the message boxes against scripted user input and checks the answers, the recorded dialog
 * calls, the log file and the mute table. A box blocks its caller until it closes, so each test
 * queues the user's actions before it opens the box. The fixture binds a host with a real parent
 * window and sends the log to a temporary file, and undoes both afterwards.
 */
#include "fluid/util/message_box.h"

#include "fluid/util/fluid_alloc.h"
#include "fluid/util/gui_threads.h"
#include "fluid/util/log_message.h"
#include "fluid/util/trn_dlg_ctor.h"
#include "platform/os/clock_testing.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/shell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace K = KovaOS;
using namespace TRNUtils;

class QuietHost : public MessageHost {
public:
    bool quiet = false;
    K::HWND window = nullptr;
    K::HWND mainWindow() override { return window; }
    bool isQuiet() override { return quiet; }
    const HostColors* colorManager() override { return nullptr; }
};

// Access goes through at(), which throws for an index beyond the entry count, so code that forgets
// setCount fails the test.
class Table : public IntTableParam {
public:
    std::map<int, std::vector<int>> values;
    int count(int p) override { return int(values[p].size()); }
    void setCount(int p, int n) override { values[p].resize(size_t(n), 0); }
    int get(int p, int i) override { return values[p].at(size_t(i)); }
    void set(int p, int i, int v) override { values[p].at(size_t(i)) = v; }
};

class MessageBoxes : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this the test thread would not count as a GUI thread, and each box would answer
        // 2 unseen.
        registerMainThread();
        log = std::filesystem::temp_directory_path() /
              ("kova_box_" + std::to_string(::getpid()) + ".log");
        std::filesystem::remove(log);
        setLogFile(log.c_str());
        host.window = K::createMainWindow(u"host");
        setMessageHost(&host);
        K::setDiagnosticSink([](const std::string&) {});
    }
    void TearDown() override {
        // Unbound first, since the host is a member of the fixture and dies with it.
        setMessageHost(nullptr);
        setLogFile(nullptr);
        std::filesystem::remove(log);
        K::resetWindows();
        K::setDiagnosticSink(nullptr);
    }
    std::string logText() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Queues the actions in order; they run once a box is open.
    static void script(const std::vector<std::function<void()>>& actions) {
        for (const auto& a : actions) {
            K::user::script(a);
        }
    }
    // The buttons shown: id and x in dialog units.
    static std::vector<std::pair<int, int>> buttons() {
        std::vector<std::pair<int, int>> out;
        for (const auto& c : K::user::dialogCalls().back().controls) {
            // The check box (4284) and the link (4285) share the button window class 0x80, so they
            // are left out by id.
            if (c.classOrdinal == 0x80 && c.id != 4284 && c.id != 4285) {
                out.push_back({int(c.id), c.x});
            }
        }
        return out;
    }
    std::filesystem::path log;
    QuietHost host;
};

TEST_F(MessageBoxes, TypesAndAnswers) {
    // Passed for each type but used by set 7 alone, where the three null labels in the middle must
    // produce no button.
    const char16_t* firstAndLast[5] = {u"First", nullptr, nullptr, nullptr, u"Last"};
    const struct {
        uint32_t type;
        std::function<void()> action;
        int result;
        const char* title;
        std::vector<std::pair<int, int>> shown;
        // The type joins icon and button set: 0x32 is the warning icon 0x30 with set 2,
        // Abort/Retry/Ignore. Question boxes expect no log line.
        const char* logged; // "" for none
    } cases[] = {
        {0x24, [] { K::user::press(6); }, 6, "Kova", {{6, 283}, {7, 334}}, ""},
        {0x24, [] { K::user::press(7); }, 7, "Kova", {{6, 283}, {7, 334}}, ""},
        {0x24, [] { K::user::pressEscape(); }, 0, "Kova", {{6, 283}, {7, 334}}, ""},
        {0x24, [] { K::user::pressEnter(); }, 6, "Kova", {{6, 283}, {7, 334}}, ""},
        {0x10, [] { K::user::press(1); }, 1, "Kova Error", {{1, 334}}, "[ERROR] Text\n"},
        {0x32,
         [] { K::user::press(5); },
         5,
         "Kova Warning",
         {{3, 232}, {4, 283}, {5, 334}},
         "[WARNING] Text\n"},
        {0x47,
         [] { K::user::press(67); },
         67,
         "Kova Information",
         {{67, 313}, {63, 242}},
         "[INFO] Text\n"},
        {0x41, [] { K::user::pressEscape(); }, 0, "Kova Information", {}, "[INFO] Text\n"},
        {0x03, [] { K::user::pressEnter(); }, 0, "Kova", {}, ""},
        {0x05, [] {}, 0, "Kova", {}, ""},
        {0x06, [] {}, 0, "Kova", {}, ""},
    };
    for (const auto& c : cases) {
        // Starts each case with an empty log, so the comparison sees the lines of that case alone.
        std::filesystem::remove(log);
        K::user::script(c.action);
        EXPECT_EQ(trnMessageBox("Text", c.type, nullptr, nullptr, nullptr, -1, firstAndLast),
                  c.result)
            << std::hex << c.type;
        const auto& call = K::user::dialogCalls().back();
        EXPECT_EQ(call.title, std::u16string(c.title, c.title + std::strlen(c.title)));
        EXPECT_EQ(buttons(), c.shown) << std::hex << c.type;
        EXPECT_EQ(logText(), c.logged) << std::hex << c.type;
        // The parent must be usable again once the modal box has closed.
        EXPECT_TRUE(K::isWindowEnabled(host.window));
    }
}

TEST_F(MessageBoxes, TheCheckBoxComesBackThroughThePointer) {
    for (bool tick : {false, true}) {
        // Starts at a value the box does not produce, so an answer of 0 proves that it was
        // written.
        int checked = -1;
        if (tick) {
            // Queued before the OK press, because the check box is read when the button closes the
            // box.
            K::user::script([] { K::user::press(4284); });
        }
        K::user::script([] { K::user::press(1); });
        EXPECT_EQ(trnMessageBox("m", 0x40, nullptr, nullptr, &checked, -1, nullptr), 1);
        EXPECT_EQ(checked, tick ? 1 : 0);
    }
}

TEST_F(MessageBoxes, CountdownRelabelsAndEndsWithYes) {
    // Time comes from the fake clock, so the three seconds pass without waiting.
    K::FakeClock clock;
    K::ClockScope scope(clock);
    std::vector<std::u16string> labels;
    K::user::script([&] {
        for (int i = 0; i < 3; ++i) {
            K::user::advance(1000);
            // The third second ends the countdown and closes the box, so there is no label left to
            // read and two are expected.
            if (const K::HWND d = K::user::modalDialog(); d && K::isWindow(d)) {
                labels.push_back(K::getWindowText(K::getDlgItem(d, 1)));
            }
        }
    });
    // The box has just an OK button, yet a countdown that runs out answers 6.
    EXPECT_EQ(trnMessageBox("m", 0x40, nullptr, nullptr, nullptr, 3, nullptr), 6);
    EXPECT_EQ(labels, (std::vector<std::u16string>{u"OK (2)", u"OK (1)"}));
}

TEST_F(MessageBoxes, NoBoxOffTheGuiThreadOrForAQuietHost) {
    int result = 0;
    const size_t before = K::user::dialogCalls().size();
    // A fresh thread is not registered as a GUI thread. The warning still reaches the log, since
    // logging comes before that check.
    std::thread([&] {
        result = trnMessageBox("w", 0x30, nullptr, nullptr, nullptr, -1, nullptr);
    }).join();
    EXPECT_EQ(result, 2);
    EXPECT_EQ(logText(), "[WARNING] w\n");
    host.quiet = true;
    // Type 0x12 holds the Abort/Retry/Ignore set, whose quiet answer is 5; the Yes/No set of 0x24
    // gives 2.
    EXPECT_EQ(trnMessageBox("q", 0x12, nullptr, nullptr, nullptr, -1, nullptr), 5);
    EXPECT_EQ(trnMessageBox("q", 0x24, nullptr, nullptr, nullptr, -1, nullptr), 2);
    EXPECT_EQ(K::user::dialogCalls().size(), before);
}

TEST_F(MessageBoxes, OnlyWebLinksAreOpened) {
    const struct {
        const char* target;
        bool opened;
    } cases[] = {{"https://example.org/help", true},
                 {"HTTP://example.org", true},
                 {"file:///bin/sh", false},
                 {"calc.exe", false},
                 {"https://example.org/\x01x", false}};
    for (const auto& c : cases) {
        std::filesystem::remove(log);
        const size_t before = K::shellCalls().size();
        // The link does not close the box, so a press of OK has to follow it.
        script({[] { K::user::press(4285); }, [] { K::user::press(1); }});
        EXPECT_EQ(trnMessageBox("m", 0, "Help", c.target, nullptr, -1, nullptr), 1);
        // The refused targets are a file link, a bare program name and a web address with a
        // control character in it; upper case in the scheme is accepted.
        EXPECT_EQ(K::shellCalls().size(), before + (c.opened ? 1 : 0)) << c.target;
        if (c.opened) {
            EXPECT_EQ(K::shellCalls().back().verb, u"open");
        } else {
            EXPECT_EQ(logText(), std::string("[WARNING] Link not opened: ") + c.target + "\n");
        }
    }
}

TEST_F(MessageBoxes, MutedMessages) {
    Table t;
    // Ticks the check box, then closes with OK, which is what sets the mute bit.
    script({[] { K::user::press(4284); }, [] { K::user::press(1); }});
    EXPECT_EQ(showMutableMessage("Grid too big", &t, 7, 40, 1, nullptr, nullptr), 1);
    // Bit 40 falls into entry 40 / 32 = 1, at position 40 - 32 = 8, so the table grows to two
    // entries and the first stays 0.
    ASSERT_EQ(t.values[7].size(), 2u);
    EXPECT_EQ(t.values[7][0], 0);
    EXPECT_EQ(t.values[7][1], 1 << 8);
    EXPECT_EQ(K::user::dialogCalls().back().title, u"Kova Warning");
    const size_t shown = K::user::dialogCalls().size();
    std::filesystem::remove(log);
    // No action is queued here: the set bit must stop the box from opening.
    EXPECT_EQ(showMutableMessage("Grid too big", &t, 7, 40, 1, nullptr, nullptr), 2);
    EXPECT_EQ(logText(), "Message (Muted): Grid too big\n");
    EXPECT_EQ(K::user::dialogCalls().size(), shown);
    // isMessageMuted: no table, a short table, the bit.
    EXPECT_TRUE(isMessageMuted(nullptr, 7, 40));
    // Bit 64 would need a third entry; the table has two, so the message counts as not muted.
    EXPECT_FALSE(isMessageMuted(&t, 7, 64));
    EXPECT_TRUE(isMessageMuted(&t, 7, 40));
    EXPECT_FALSE(isMessageMuted(&t, 7, 41));
    // A hostile bit shows the box and grows nothing.
    K::user::script([] { K::user::press(1); });
    // 32 * 4096 is the first bit beyond the limit; the largest usable one is 131071.
    EXPECT_EQ(showMutableMessage("x", &t, 8, 32 * 4096, 0, nullptr, nullptr), 1);
    EXPECT_TRUE(t.values[8].empty());
    // Without a table nothing is shown, so no key press is scripted.
    EXPECT_EQ(showMutableMessage("x", nullptr, 8, 1, 0, nullptr, nullptr), 2);
}

TEST_F(MessageBoxes, EveryLayoutParsesBackAsBuilt) {
    // The gap in the middle checks that a missing label is skipped in the template too.
    const char* labels[5] = {"a", "b", nullptr, "d", "e"};
    // Five types, with and without link and check box, make ten templates, among them 0x41, whose
    // set has no buttons.
    for (uint32_t type : {0x00u, 0x24u, 0x32u, 0x47u, 0x41u}) {
        for (bool extras : {false, true}) {
            TrnDlgCtor d;
            buildMessageBoxDialog(d, type, "message", extras ? "link" : nullptr,
                                  extras ? "https://x" : nullptr, extras, labels);
            int bytes = 0;
            unsigned char* block = d.build(&bytes);
            ASSERT_TRUE(block);
            K::ParsedDialog p;
            // The parser gets the exact byte count from build, so a wrong size shows up here as
            // well as a wrong layout.
            ASSERT_TRUE(K::parseDialogTemplate(block, size_t(bytes), &p));
            freeByteArray(block);
            EXPECT_EQ(p.cx, 391);
            EXPECT_EQ(p.cy, 102);
            // Must hold before the loop, which indexes both lists by the same position.
            ASSERT_EQ(p.controls.size(), size_t(d.controls.size()));
            for (int i = 0; i < d.controls.size(); ++i) {
                const auto& want = d.controls[i];
                const auto& got = p.controls[size_t(i)];
                EXPECT_EQ(got.id, want.id);
                EXPECT_EQ(got.x, want.x);
                EXPECT_EQ(got.y, want.y);
                EXPECT_EQ(got.cx, want.cx);
                EXPECT_EQ(got.style, want.style);
                EXPECT_EQ(got.classOrdinal, want.classAtom);
                EXPECT_EQ(got.text, std::u16string(want.text));
            }
        }
    }
}

} // namespace
