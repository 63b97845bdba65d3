// kova fluid ui window: a toolkit frame on a real display, driven by a script of drawing
// operations and real input, with the hooks its windows receive and a picture of it.
#include "fluid/ui/gen_wnd.h"
#include "fluid/ui/paint_struct.h"
#include "fluid/ui/wx/dll_app.h"
#include "platform/host/ui_pump.h"
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_ui_script.h"

#include <wx/uiaction.h>
#include <wx/window.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kovatool {
namespace {

using fluidui::endGui;
using fluidui::g_handler;
using fluidui::keyCode;
using fluidui::number;
using fluidui::onGui;
using fluidui::pumpWhileRunning;
using fluidui::readClientPixels;
using fluidui::settle;
using fluidui::writeWindowPng;
using TRNGUI::GenWnd;
using TRNGUI::GUIHandler;
using TRNGUI::PaintStruct;

// Guards g_log: hooks append to it on the GUI thread while runBody reads it on the script's
// thread.
std::mutex g_logLock;
std::vector<std::string> g_log;

void hook(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_logLock);
    g_log.push_back("hook " + line);
}

// A space goes before each number so that the result can follow a hook's name directly: {0, 102}
// after "command" is logged as "hook command 0 102".
std::string args(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s += ' ' + std::to_string(v);
    }
    return s;
}

// A window that reports its hooks.
class ToolWnd : public GenWnd {
public:
    explicit ToolWnd(const char* cls) { setClassName(cls); }
    // The windows are locals of runBody, so a Release that deleted this would free stack storage.
    void Release() override {} // the command owns the objects
    // Like the input hooks below, logs its arguments in parameter order and answers -1; OnClose
    // alone answers 0.
    int OnCommand(int code, int id) override {
        hook("command" + args({code, id}));
        return -1;
    }
    int OnLButtonDown(int x, int y, int c, int s) override {
        hook("lbuttondown" + args({x, y, c, s}));
        return -1;
    }
    int OnLButtonUp(int x, int y, int c, int s) override {
        hook("lbuttonup" + args({x, y, c, s}));
        return -1;
    }
    int OnRButtonDown(int x, int y, int c, int s) override {
        hook("rbuttondown" + args({x, y, c, s}));
        return -1;
    }
    int OnRButtonUp(int x, int y, int c, int s) override {
        hook("rbuttonup" + args({x, y, c, s}));
        return -1;
    }
    int OnLButtonDblClk(int x, int y, int c, int s) override {
        hook("lbuttondblclk" + args({x, y, c, s}));
        return -1;
    }
    int OnMouseWheel(int r, int x, int y) override {
        hook("mousewheel" + args({r, x, y}));
        return -1;
    }
    int OnKeyDown(int key) override {
        hook("keydown" + args({key}));
        return -1;
    }
    int OnChar(int key) override {
        hook("char" + args({key}));
        return -1;
    }
    int OnKillFocus() override {
        hook("killfocus");
        return -1;
    }
    int OnClose() override {
        hook("close");
        return 0;
    }
};

// The panel: the default fill, then the script's drawing operations.
class PanelWnd final : public ToolWnd {
public:
    PanelWnd() : ToolWnd("Panel") {}
    // Replays the whole list on each paint, after the default fill, so an exposed panel gets the
    // same picture back. Operations share one PaintStruct, so a brush or pen set by one applies to
    // those after it.
    int OnPaint(PaintStruct* ps) override {
        GenWnd::OnPaint(ps);
        std::lock_guard<std::mutex> hold(opsLock);
        for (const auto& op : ops) {
            op(ps);
        }
        return -1;
    }
    // Held while the GUI thread paints and while the script's thread appends, since growing the
    // vector could move the functions being run.
    std::mutex opsLock;
    std::vector<std::function<void(PaintStruct*)>> ops;
};

struct WindowArgs {
    std::string display;
    std::string mode = "1";
    std::string script;
    std::string output;
};

int runBody(const WindowArgs& a, const std::vector<std::string>& lines);

// Checks the arguments and reads the script before it opens the display, so a mistake there makes
// no window. Both modes then run the same runBody: in mode 1 on this thread beside a GUI thread,
// in mode 0 on a worker while this thread pumps. g_handler has to be set first in either mode, as
// runBody creates its windows with it.
int runWindow(const WindowArgs& a) {
    if (a.display.empty()) {
        usageError("window needs --display :N");
    }
    if (a.mode != "0" && a.mode != "1") {
        usageError("--mode must be 0 (on the host's UI thread) or 1 (a GUI thread of its own)");
    }
    const std::vector<std::string> lines = fluidui::readScript(a.script);
    setenv("DISPLAY", a.display.c_str(), 1);
    if (a.mode == "1") {
        g_handler = TRNGUI::startGuiThread(nullptr);
        if (!g_handler) {
            usageError("cannot open the display " + a.display);
        }
        const int status = runBody(a, lines);
        // Mode 0 needs no such call, since pumpWhileRunning ends the GUI itself.
        endGui();
        return status;
    }
    // Mode 0: this thread is the host's UI thread and pumps while the script runs elsewhere.
    KovaHost::UiPump::attachCurrentThread();
    g_handler = TRNGUI::startGui(nullptr, 0, nullptr);
    // Here a handler alone is not enough: the loop has to start too, and a failure of either is
    // reported as a display that did not open.
    if (!g_handler || !g_handler->startLoop(nullptr)) {
        usageError("cannot open the display " + a.display);
    }
    return pumpWhileRunning([&] { return runBody(a, lines); });
}

// Builds the frame and its controls, plays the script line by line, then prints the log and the
// controls' state. GenWnd methods are called straight from this thread, while calls into wx
// windows and the input simulator go through onGui; a new operation has to keep to that split.
int runBody(const WindowArgs& a, const std::vector<std::string>& lines) {
    ToolWnd frame("Frame"), edit("EditBox"), button("Button"), check("CheckBox"), label("Static");
    PanelWnd panel;
    frame.Create(g_handler, nullptr, "Toolkit", 0x1 | 0x4 | 0x200, 0, -1, 40, 40, -1, -1, -1, -1);
    // This size is repeated where the pixels are read and where the PNG is written; the three have
    // to change together.
    frame.SetClientSize(320, 200);
    ToolWnd& body = frame; // the controls sit in the frame's client area
    panel.Create(g_handler, &body, "", 0x4000, 0, -1, 10, 10, 140, 100, -1, -1);
    // The ids 101, 102 and 103 are what focus lines and the command hook refer to; 101 and 103
    // also appear in the closing printout.
    edit.Create(g_handler, &body, "", 0, 0, 101, 170, 10, 120, 24, -1, -1);
    button.Create(g_handler, &body, "OK", 0, 0, 102, 170, 50, 80, 28, -1, -1);
    check.Create(g_handler, &body, "Check", 0, 0, 103, 170, 90, -1, -1, -1, -1);
    label.Create(g_handler, &body, "Label", 0, 0, -1, 170, 130, -1, -1, -1, -1);
    frame.Show(1);
    settle(300);

    wxWindow* frameWindow = static_cast<wxWindow*>(frame.window);
    auto screen = [&](int x, int y) {
        wxPoint p(x, y);
        onGui([&] { p = frameWindow->ClientToScreen(p); });
        return p;
    };
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op == "bg") {
            const int c = number(in, line);
            panel.SetBackgroundColor(c);
            panel.InvalidateRect(nullptr, 0);
            panel.Redraw(nullptr);
        } else if (op == "draw") {
            std::string what;
            in >> what;
            // Filled by one of the branches below and run later on the GUI thread, at every
            // repaint. The lambdas therefore capture by value: references to this iteration's
            // numbers would be gone by then.
            std::function<void(PaintStruct*)> f;
            if (what == "fill") {
                // Declarators are evaluated from left to right, so the numbers come off the line
                // in the written order; as arguments of one call their order would not be fixed.
                const int c = number(in, line), x = number(in, line), y = number(in, line),
                          w = number(in, line), h = number(in, line);
                f = [=](PaintStruct* ps) {
                    ps->setBrush(c);
                    // The pen takes the fill's colour too, so the outline does not stand out.
                    ps->setPen(c, 1);
                    ps->drawRect(x, y, w, h);
                };
            } else if (what == "brush") {
                const int c = number(in, line);
                f = [=](PaintStruct* ps) { ps->setBrush(c); };
            } else if (what == "pen") {
                const int c = number(in, line), w = number(in, line);
                f = [=](PaintStruct* ps) { ps->setPen(c, w); };
            } else if (what == "rect" || what == "corners" || what == "line") {
                const int p0 = number(in, line), p1 = number(in, line), p2 = number(in, line),
                          p3 = number(in, line);
                if (what == "rect") {
                    f = [=](PaintStruct* ps) { ps->drawRect(p0, p1, p2, p3); };
                } else if (what == "corners") {
                    f = [=](PaintStruct* ps) { ps->drawRectCorners(p0, p1, p2, p3); };
                } else {
                    f = [=](PaintStruct* ps) { ps->drawLine(p0, p1, p2, p3); };
                }
            } else if (what == "circle") {
                const int x = number(in, line), y = number(in, line), r = number(in, line);
                f = [=](PaintStruct* ps) { ps->drawCircle(x, y, r); };
            } else if (what == "text") {
                const int x = number(in, line), y = number(in, line), align = number(in, line);
                std::string text;
                // The rest of the line is the text, so inner spaces survive; just the separating
                // space is dropped.
                std::getline(in, text);
                if (!text.empty() && text[0] == ' ') {
                    text.erase(0, 1);
                }
                f = [=](PaintStruct* ps) {
                    ps->setTextColor(0xFFFFFF);
                    ps->setTextBackground(-1);
                    ps->drawText(x, y, text.c_str(), align, nullptr);
                };
            } else if (what == "rgb") {
                const int x = number(in, line), y = number(in, line), w = number(in, line),
                          h = number(in, line);
                std::string hex;
                in >> hex;
                // Six hex digits a pixel: 2 x 1 takes 12 digits for 6 bytes. The bounds are tested
                // first, so the product is at most 6000000 and fits an int.
                if (w < 1 || h < 1 || w > 1000 || h > 1000 || hex.size() != size_t(w * h * 6)) {
                    usageError("script line '" + line + "': rgb needs W x H x 3 hex bytes");
                }
                std::vector<uint8_t> bytes(size_t(w * h * 3));
                for (size_t i = 0; i < bytes.size(); ++i) {
                    // Two digits make a byte: FF8000 gives 255, 128, 0.
                    bytes[i] = uint8_t(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
                }
                // The closure keeps its own copy of the bytes, so the pointer handed to drawRGB is
                // good for each later paint.
                f = [=](PaintStruct* ps) { ps->drawRGB(x, y, w, h, bytes.data()); };
            } else {
                usageError("script line '" + line + "': unknown drawing operation");
            }
            {
                // The block releases the lock before Redraw. OnPaint takes the same lock, so
                // holding it while waiting for a paint would leave both threads stuck.
                std::lock_guard<std::mutex> hold(panel.opsLock);
                panel.ops.push_back(f);
            }
            panel.InvalidateRect(nullptr, 0);
            panel.Redraw(nullptr);
        } else if (op == "click" || op == "dclick" || op == "rclick") {
            const int x = number(in, line), y = number(in, line);
            const wxPoint p = screen(x, y);
            onGui([&] {
                wxUIActionSimulator sim;
                sim.MouseMove(p);
                if (op == "click") {
                    sim.MouseClick();
                } else if (op == "dclick") {
                    sim.MouseDblClick();
                } else {
                    sim.MouseClick(wxMOUSE_BTN_RIGHT);
                }
            });
        } else if (op == "drag") {
            const int x0 = number(in, line), y0 = number(in, line), x1 = number(in, line),
                      y1 = number(in, line);
            const wxPoint p0 = screen(x0, y0), p1 = screen(x1, y1);
            onGui([&] {
                wxUIActionSimulator sim;
                sim.MouseDragDrop(p0, p1);
            });
        } else if (op == "key") {
            std::string name;
            in >> name;
            // Looked up before the GUI call, so a bad name fails on the script's thread, not
            // inside a GUI callback.
            const int code = keyCode(name);
            onGui([&] {
                wxUIActionSimulator sim;
                sim.Char(code);
            });
        } else if (op == "type") {
            std::string text;
            std::getline(in, text);
            if (!text.empty() && text[0] == ' ') {
                text.erase(0, 1);
            }
            // The keys go to whatever has the focus, so a focus or click line has to put it in the
            // right place first.
            onGui([&] {
                wxUIActionSimulator sim;
                sim.Text(text.c_str());
            });
        } else if (op == "focus") {
            const int id = number(in, line);
            onGui([&] {
                // An id that matches no window leaves the focus where it is.
                if (wxWindow* w = frameWindow->FindWindow(id)) {
                    w->SetFocus();
                }
            });
        } else if (op == "wait") {
            const int ms = number(in, line);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, ms)));
        } else {
            usageError("script line '" + line + "': unknown operation '" + op + "'");
        }
        settle();
    }
    settle(200);

    std::vector<uint8_t> pixels;
    if (!a.output.empty()) {
        onGui([&] { pixels = readClientPixels(frameWindow, 320, 200); });
    }
    char text[256] = {};
    edit.getWindowText(text, sizeof text);
    const int checked = check.IsChecked();
    {
        // The windows still exist and may report more hooks, so the lock is held while the log is
        // read. Hooks raised by DestroyWnd below come too late to be printed.
        std::lock_guard<std::mutex> hold(g_logLock);
        for (const std::string& l : g_log) {
            std::printf("%s\n", l.c_str());
        }
    }
    std::printf("text 101 %s\ncheck 103 %d\n", text, checked);
    const int status = writeWindowPng(a.output, 320, 200, pixels);
    // The window objects are locals, so the GUI thread gets time to work through the teardown
    // before they go away; the PNG status is answered after that.
    frame.DestroyWnd();
    settle(50);
    return status;
}

const kovatool::Command<WindowArgs> kWindow{
    "fluid ui window", "a toolkit frame on a display, driven by a script",
    "Opens on DISPLAY a frame \"Toolkit\" (client 320 x 200) with a panel (10, 10, 140 x 100,\n"
    "painted with its background, then the script's drawing), an edit box 101, a button \"OK\"\n"
    "102, a check box \"Check\" 103 and a static \"Label\", runs the script, and prints every\n"
    "hook the windows receive (hook NAME ARGS), the edit box's text (text 101 VALUE) and the\n"
    "check state (check 103 0|1); with -o a PNG of the client area read from the window.\n"
    "Script lines (coordinates in the frame's client pixels, input is real X input):\n"
    "  bg 0xRRGGBB | draw fill C X Y W H | draw brush C | draw pen C W | draw rect X Y W H\n"
    "  draw corners L T R B | draw circle X Y R | draw line X1 Y1 X2 Y2\n"
    "  draw text X Y ALIGN TEXT | draw rgb X Y W H HEXBYTES\n"
    "  click X Y | dclick X Y | rclick X Y | drag X0 Y0 X1 Y1 | key NAME | type TEXT\n"
    "  focus ID | wait MS\n"
    "In mode 1 the script runs on this thread, in mode 0 on a worker while this thread pumps.\n",
    [](CLI::App& app, WindowArgs& args) {
        // Not marked as required, so runWindow tests for an empty display.
        app.add_option("--display", args.display, "the X display to open")->type_name(":N");
        app.add_option("--mode", args.mode,
                       "0: on this thread through the host's UI pump; 1: a GUI thread of its own "
                       "(the default)");
        app.add_option("--script", args.script, "the script")->type_name("FILE");
        app.add_option("-o", args.output, "a PNG of the client area")->type_name("shot.png");
    },
    runWindow};

} // namespace
} // namespace kovatool
