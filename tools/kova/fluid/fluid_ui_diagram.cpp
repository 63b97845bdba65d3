// kova fluid ui diagram: the curve diagram control in a frame on a real display, driven by a
// script of real input, with the curve, the listener's phases and a picture afterwards.
#include "fluid/ui/curve_control.h"
#include "fluid/ui/wx/dll_app.h"
#include "fluid/util/clipboard_text.h"
#include "fluid/util/ramps.h"
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_commands.h"
#include "tools/kova/fluid/fluid_ui_script.h"

#include <wx/window.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {
namespace {

using fluidui::endGui;
using fluidui::g_handler;
using fluidui::number;
using fluidui::onGui;
using fluidui::preloadClipboard;
using fluidui::readClientPixels;
using fluidui::settle;
using fluidui::startGuiThreadOn;
using fluidui::writeWindowPng;

// Exercises the curve diagram control in a real window and reports what state it ended in. Options
// and input files are checked before the GUI thread starts; after that the control is built,
// inspected and torn down inside onGui, while the script runs on the command's own thread. The
// blocks passed to onGui capture locals by reference and their results are used right afterwards,
// so onGui has to finish each block before returning. Phases reported by the control collect in a
// locked list, and results are gathered as text first and printed later.
struct DiagramArgs {
    std::string display;
    std::string curve;
    std::string gradient;
    std::string size = "460x260";
    bool disabled = false;
    std::vector<float> limits;
    std::string clipboard;
    std::string script;
    std::string output;
};

// The frame around the control: the command owns it.
class FrameWnd final : public TRNGUI::GenWnd {
public:
    FrameWnd() { setClassName("Frame"); }
    // The frame is a local variable of runDiagram, so a Release that deleted it would free stack
    // memory.
    void Release() override {}
    int OnClose() override { return 0; }
};

// Records every phase the control reports, in order.
struct PhasePrinter final : TRNGUI::DiagramIntegrator {
    // Guards lines, which the control's callbacks append to and the final report copies.
    std::mutex lock;
    std::vector<std::string> lines;
    // The prefix brings its own trailing space: add("phase ", 2) records phase 2.
    void add(const char* what, int phase) {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(std::string(what) + std::to_string(phase));
    }
    void curveChanged(IxtRamps::MultiCurve&, int phase) override { add("phase ", phase); }
    void gradientChanged(IxtRamps::Gradient&, int phase) override { add("gradient phase ", phase); }
};

// Reads a number, one character and a number, so 460x260 gives 460, x and 260. The bounds are
// inclusive, and the separator must be a lower-case x.
void parseSize(const std::string& text, int& w, int& h) {
    char x = 0;
    std::istringstream in(text);
    if (!(in >> w >> x >> h) || x != 'x' || w < 50 || h < 60 || w > 4096 || h > 4096) {
        usageError("--size must be WxH, 50x60 to 4096x4096");
    }
}

// Six significant digits hide float noise: 0.1f prints as 0.1 instead of 0.100000001. The longest
// result is far shorter than the buffer.
std::string printable(float v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.6g", double(v));
    return s;
}

int runDiagram(const DiagramArgs& a) {
    if (a.display.empty()) {
        usageError("diagram needs --display :N");
    }
    int width = 0, height = 0;
    parseSize(a.size, width, height);
    // An empty list means that no limits were given; any other count than four would not fill the
    // limit arrays.
    if (!a.limits.empty() && a.limits.size() != 4) {
        usageError("--limits takes X0 Y0 X1 Y1");
    }
    IxtRamps::MultiCurve curve;
    if (!a.curve.empty()) {
        // The reader reports success with an empty string; anything else is the message to show.
        const std::string error = readFluidCurveFile(a.curve, curve);
        if (!error.empty()) {
            usageError(error);
        }
    }
    IxtRamps::Gradient gradient;
    if (!a.gradient.empty()) {
        const std::string error = readFluidGradientFile(a.gradient, gradient);
        if (!error.empty()) {
            usageError(error);
        }
    }
    if (!a.clipboard.empty()) {
        // Done before the script runs, so that its paste command (menu 10004) has this text to
        // work on.
        preloadClipboard(a.clipboard);
    }
    const std::vector<std::string> lines = fluidui::readScript(a.script);
    startGuiThreadOn(a.display);

    TRNGUI::DiagramSettings settings;
    settings.endMode = 1;
    if (a.limits.size() == 4) {
        // The same four numbers, in the order X0 Y0 X1 Y1, bound both the view and the keys.
        // Without --limits the defaults of the settings stay.
        std::copy(a.limits.begin(), a.limits.end(), settings.viewLimits);
        std::copy(a.limits.begin(), a.limits.end(), settings.keyLimits);
    }
    FrameWnd frame;
    // Held by a raw pointer and deleted at the end of this function, ahead of the frame it sits
    // in.
    auto* control = new TRNGUI::TorvaneCurveControl;
    PhasePrinter phases;
    bool copied = false;
    onGui([&] {
        frame.Create(g_handler, nullptr, "Fire Diagram", 0x1 | 0x4 | 0x200, 0, -1, 40, 40, -1, -1,
                     -1, -1);
        // Sizes the client area rather than the outer frame, so the control placed at 0, 0 with
        // the same size fills it exactly.
        frame.SetClientSize(width, height);
        control->create(g_handler, settings, "Fire Diagram", &frame, 0, 0, width, height, true,
                        !a.gradient.empty(), nullptr, nullptr);
        control->setCurve(curve, false, false);
        if (!a.gradient.empty()) {
            control->setGradient(gradient, false, false);
        }
        // Fitting comes after the curve and the gradient are set, because it has to see them.
        control->fitAll();
        // Added after the setup calls, so that phases reported while loading and fitting are not
        // listed as results of the script.
        control->addListener(&phases);
        if (a.disabled) {
            control->Enable(false);
        }
        frame.Show(1);
    });
    // Leaves the new frame time to appear before its windows are looked up and real input is sent.
    settle(300);

    auto windowOf = [](TRNGUI::GenWnd* g) {
        // Passes a missing child on as null instead of reading through it.
        return g ? static_cast<wxWindow*>(g->window) : nullptr;
    };
    fluidui::PointerTarget target;
    // The script's coordinates count from the editor child, not from the whole control, whose
    // picture is taken later.
    target.window = windowOf(control->editor);
    target.menu = [&](int id) {
        if (control->editor) {
            control->editor->OnCommand(id, -1);
        }
        // Once set, the flag stays set, so a later menu command does not cancel the clipboard
        // report.
        copied = copied || id == 10003;
    };
    target.editBox = [&](const std::string& which) {
        return windowOf(which == "x" ? control->xEdit : control->yEdit);
    };
    // Called outside onGui so that the GUI thread stays free to handle the input while the script
    // runs.
    fluidui::runPointerScript(lines, target);
    settle(200);

    std::vector<uint8_t> pixels;
    wxWindow* controlWindow = windowOf(control);
    if (!a.output.empty()) {
        // The pixels are read while the window still exists; the file is written later from this
        // copy.
        onGui([&] { pixels = readClientPixels(controlWindow, width, height); });
    }
    std::vector<std::string> out;
    // The control's state is read on its own thread, so it cannot change halfway through the
    // report.
    onGui([&] {
        const TRNGUI::DiagramView& v = control->view;
        out.push_back("view " + printable(v.cx) + " " + printable(v.cy) + " " + printable(v.width) +
                      " " + printable(v.height));
        if (const IxtRamps::MultiCurve* c = control->curve()) {
            for (int i = 0; i < c->pointCount(); ++i) {
                // Fields are index, kind, x, y and selection: point 0 1 0.5 2 1 is a selected
                // first point of kind 1 at 0.5, 2.
                out.push_back("point " + std::to_string(i) + " " + std::to_string(c->types[i]) +
                              " " + printable(c->x[i]) + " " + printable(c->y[i]) + " " +
                              (c->selected[i] ? "1" : "0"));
            }
        }
        {
            // The inner scope gives the lock back before the edit boxes are queried.
            std::lock_guard<std::mutex> hold(phases.lock);
            out.insert(out.end(), phases.lines.begin(), phases.lines.end());
        }
        for (auto [name, box] : {std::pair{"x", control->xEdit}, std::pair{"y", control->yEdit}}) {
            // Zeroed, so a box that does not exist prints as an empty text.
            char text[64] = {};
            if (box) {
                box->getWindowText(text, sizeof text);
            }
            out.push_back(std::string("edit ") + name + " " + text);
        }
    });
    for (const std::string& l : out) {
        std::printf("%s\n", l.c_str());
    }
    if (copied) {
        std::printf("clipboard\n%s", TRNUtils::getClipboardText().c_str());
    }
    // Called without -o as well, then with an empty path and no pixels. Its result becomes the
    // command's exit status.
    const int status = writeWindowPng(a.output, width, height, pixels);
    onGui([&] {
        // The control goes first, as it is a child of the frame. It also holds a pointer to
        // phases, a local that must outlive it.
        delete control;
        frame.DestroyWnd();
    });
    // Gives the teardown a moment to be processed before the GUI thread is ended.
    settle(50);
    endGui();
    return status;
}

const kovatool::Command<DiagramArgs> kDiagram{
    "fluid ui diagram", "the curve diagram control on a display, driven by a script",
    "Opens on DISPLAY a frame whose client area is one diagram control \"Fire Diagram\" (default\n"
    "460 x 260; end mode 1), with the curve of a kova fluid curve file and, with --gradient, a\n"
    "gradient strip; fits it, runs the script with real input, then prints the view\n"
    "(view CX CY W H), one line per point (point I KIND X Y SELECTED), every phase the\n"
    "control reported (phase N), the edit boxes (edit x TEXT, edit y TEXT), the clipboard when\n"
    "the script copied; with -o a PNG of the control read from the window.\n"
    "Script lines (coordinates in the curve editor's client pixels):\n"
    "  press X Y [ctrl] | move X Y | release X Y | drag X0 Y0 X1 Y1 [ctrl] | dclick X Y\n"
    "  rclick X Y | menu ID (the popup's item ID, e.g. 10003 copy, 10004 paste)\n"
    "  wheel X Y DELTA | key backspace | edit x|y TEXT (then Enter) | wait MS\n",
    [](CLI::App& app, DiagramArgs& args) {
        app.add_option("--display", args.display, "the X display to open")->type_name(":N");
        app.add_option("--curve", args.curve, "the curve (kova fluid curve's form)")
            ->type_name("FILE");
        app.add_option("--gradient", args.gradient, "a gradient for the strip")->type_name("FILE");
        app.add_option("--size", args.size, "the control's size")->type_name("WxH");
        app.add_flag("--disabled", args.disabled, "disable the control");
        app.add_option("--limits", args.limits, "view and key limits")
            ->type_name("X0 Y0 X1 Y1")
            ->expected(4);
        app.add_option("--clipboard", args.clipboard, "text put on the clipboard first")
            ->type_name("TEXTFILE");
        app.add_option("--script", args.script, "the script")->type_name("FILE");
        app.add_option("-o", args.output, "a PNG of the control")->type_name("shot.png");
    },
    runDiagram};

} // namespace
} // namespace kovatool
