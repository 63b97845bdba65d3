// The standard dialog slots of the wx application in mode 1: the file and folder dialogs
// through a scripted delegate, and the message box, font and colour dialogs as real GTK dialogs
// under the X server with_xvfb.sh starts, answered the way a user's button press answers them.
#include "fluid/ui/wx/dll_app.h"
#include "fluid/ui/wx/gui_thread_testing.h"

#include <wx/dialog.h>
#include <wx/msgdlg.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace TRNGUI {
namespace {

using wxtest::g_handler;
using wxtest::onGui;

// GTK's response ids (GtkResponseType).
constexpr int kGtkOk = -5, kGtkCancel = -6, kGtkYes = -8, kGtkNo = -9;

class WxDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_handler) {
            GTEST_SKIP() << "wx could not start (no display)";
        }
    }
};

// Records every call and answers with a fixed path.
class ScriptedFiles final : public FileDialogDelegate {
public:
    int saveFile(GenWnd*, char* buf, int size, const char* title, const char* filter, int flags,
                 const char* extra, const char* defaultDir, const char* defaultFile) override {
        calls.push_back(std::string("save ") + title + " [" + filter + "] " +
                        std::to_string(flags) + " " + extra + " " + defaultDir + " " + defaultFile);
        return answer(buf, size);
    }
    int openFile(GenWnd*, char* buf, int size, const char* title, const char* filter, int flags,
                 const char* defaultExt, const char* defaultDir, const char* defaultFile) override {
        calls.push_back(std::string("open ") + title + " [" + filter + "] " +
                        std::to_string(flags) + " " + defaultExt + " " + defaultDir + " " +
                        defaultFile);
        return answer(buf, size);
    }
    int chooseFolder(GenWnd*, char* buf, int size, const char* title, int flags,
                     const char* initialDir) override {
        calls.push_back(std::string("folder ") + title + " " + std::to_string(flags) + " " +
                        initialDir);
        return answer(buf, size);
    }
    int answer(char* buf, int size) {
        std::snprintf(buf, size_t(size), "%s", path.c_str());
        return result;
    }
    std::vector<std::string> calls;
    std::string path = "/scenes/fire.ixt";
    int result = 1;
};

TEST_F(WxDialogs, FileAndFolderDialogsGoThroughTheDelegate) {
    ScriptedFiles files;
    g_handler->setFileDialogDelegate(&files);
    // Two description/pattern pairs, NUL-separated and ended by two NULs.
    const char filter[] = "Caches\0*.ixt;*.vdb\0All files\0*.*\0";
    char buf[64] = {};
    int opened = -1, saved = -1, folder = -1;
    onGui([&] {
        opened = g_handler->openFileDialog(nullptr, buf, sizeof buf, "Open cache", filter,
                                           sizeof filter, 0x1, "ixt", "/scenes", "a.ixt");
    });
    EXPECT_EQ(opened, 1);
    EXPECT_STREQ(buf, "/scenes/fire.ixt");
    files.result = 0;
    files.path = "";
    onGui([&] {
        saved = g_handler->saveFileDialog(nullptr, buf, sizeof buf, "Save preset", filter,
                                          sizeof filter, 0x1, "extra", "/presets", "p.tp");
        folder = g_handler->chooseFolder(nullptr, buf, sizeof buf, "Output folder", 2, "/out");
    });
    EXPECT_EQ(saved, 0) << "the delegate's answer, a cancel";
    EXPECT_EQ(folder, 0);
    EXPECT_EQ(files.calls,
              (std::vector<std::string>{
                  "open Open cache [Caches|*.ixt;*.vdb|All files|*.*] 1 ixt /scenes a.ixt",
                  "save Save preset [Caches|*.ixt;*.vdb|All files|*.*] 1 extra /presets p.tp",
                  "folder Output folder 2 /out"}));
    g_handler->setFileDialogDelegate(nullptr);
}

// Runs call on the GUI thread (where it opens a modal dialog), then answers the dialog as a
// press of the button with GTK's response id would: the dialog's native widget gets the
// response. inspect sees the open dialog first, on the GUI thread.
template <class Inspect>
void answerDialog(const std::function<void()>& call, int response, Inspect inspect) {
    using Respond = void (*)(void* dialog, int response);
    static const auto respond =
        reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
    ASSERT_NE(respond, nullptr) << "GTK is wx's toolkit here";
    std::atomic<bool> done{false};
    struct Run final : ExecuteCallback {
        std::function<void()> call;
        std::atomic<bool>& done;
        Run(std::function<void()> c, std::atomic<bool>& d) : call(std::move(c)), done(d) {}
        void execute(GUIHandler*) override {
            call();
            done = true;
        }
    };
    g_handler->execCallbackAsync(new Run(call, done));
    const CGGenModalDialogHook& hook = DLLApp::instance()->modalHook;
    // Bounded by polls, not by time: the dialog opens as soon as the GUI thread runs the call.
    for (int i = 0; i < 5000 && hook.openCount() == 0 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(done) << "no dialog opened";
    ASSERT_EQ(hook.openCount(), 1);
    struct Answer final : ExecuteCallback {
        int response;
        Inspect& inspect;
        Respond respond;
        Answer(int r, Inspect& i, Respond f) : response(r), inspect(i), respond(f) {}
        void execute(GUIHandler*) override {
            wxDialog* d = DLLApp::instance()->modalHook.newest();
            if (d && d->GetHandle()) {
                inspect(*d);
                respond(d->GetHandle(), response);
            }
        }
    };
    // Posted into the dialog's own loop, which runs the application's queued events.
    g_handler->execCallbackAsync(new Answer(response, inspect, respond));
    for (int i = 0; i < 5000 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done) << "the dialog did not end";
}

// The toolkit's flags become the message dialog's buttons and icon, and the pressed button
// comes back as 1 (Yes, OK) or 0 (No, Cancel).
TEST_F(WxDialogs, MessageBoxMapsFlagsAndAnswers) {
    struct Case {
        unsigned flags;
        long buttons; // wx style bits of the dialog's buttons
        int question; // the question icon: 1 asked for, 0 not; -1 left to wx (Yes/No has it)
        int response, result;
    } cases[] = {
        {0x4, wxYES_NO, -1, kGtkYes, 1},
        {0x4, wxYES_NO, -1, kGtkNo, 0},
        {0x4 | 0x10, wxYES_NO | wxCANCEL, -1, kGtkCancel, 0},
        {0x0, wxOK, 0, kGtkOk, 1},
        {0x1, wxOK, 1, kGtkOk, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        int result = -2;
        long style = 0;
        std::string message, caption;
        auto inspect = [&](wxDialog& d) {
            auto* m = dynamic_cast<wxMessageDialog*>(&d);
            if (m) {
                style = m->GetMessageDialogStyle();
                message = m->GetMessage().ToStdString();
                caption = m->GetTitle().ToStdString();
            }
        };
        answerDialog(
            [&] {
                result = g_handler->messageBox(nullptr, "Overwrite the cache?", "Kova", c.flags);
            },
            c.response, inspect);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(style & (wxYES_NO | wxOK | wxCANCEL), c.buttons);
        if (c.question >= 0) {
            EXPECT_EQ((style & wxICON_QUESTION) != 0, c.question == 1);
        }
        EXPECT_EQ(message, "Overwrite the cache?");
        EXPECT_EQ(caption, "Kova");
    }
}

// The font dialog starts from the description and gives it back on OK; a cancel leaves it.
TEST_F(WxDialogs, FontDialogRoundTripsTheDescription) {
    FontDesc desc{};
    desc.pointSize = 13;
    std::snprintf(desc.faceName, sizeof desc.faceName, "%s", "Sans");
    desc.color = 0x0000FF;
    int result = -1;
    auto none = [](wxDialog&) {};
    answerDialog([&] { result = g_handler->chooseFont(nullptr, &desc); }, kGtkCancel, none);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(desc.pointSize, 13);
    answerDialog([&] { result = g_handler->chooseFont(nullptr, &desc); }, kGtkOk, none);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(desc.pointSize, 13) << "the font the dialog started from";
}

// The colour dialog starts from the colour and keeps it when nothing else is picked.
TEST_F(WxDialogs, ColourDialogKeepsTheColourWithoutAChoice) {
    auto none = [](wxDialog&) {};
    for (int response : {kGtkCancel, kGtkOk}) {
        SCOPED_TRACE(response);
        int colour = 0x336699;
        int result = -1;
        answerDialog([&] { result = g_handler->chooseColor(nullptr, &colour); }, response, none);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(colour, 0x336699);
    }
}

} // namespace
} // namespace TRNGUI
