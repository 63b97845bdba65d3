// kova fluid ui gradient: the colour gradient strip on its own in a frame on a real display,
// driven by a script of real input and scripted answers of the host's colour dialog.
#include "fluid/ui/curve_control.h"
#include "fluid/ui/host/color_picker.h"
#include "fluid/ui/wx/dll_app.h"
#include "fluid/util/clipboard_text.h"
#include "fluid/util/ramps.h"
#include "platform/host/hsv_dialog.h"
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_commands.h"
#include "tools/kova/fluid/fluid_ui_script.h"

#include <wx/window.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {
namespace {

using fluidui::endGui;
using fluidui::g_handler;
using fluidui::onGui;
using fluidui::preloadClipboard;
using fluidui::readClientPixels;
using fluidui::settle;
using fluidui::startGuiThreadOn;
using fluidui::writeWindowPng;

// Drives the gradient strip without a curve beside it, feeding it scripted pointer input and
// prepared colour dialog answers. After the options and the gradient file pass their checks, the
// GUI thread starts and builds the control; the script then runs on the command's thread and its
// hsv lines queue answers for dialogs opened by later lines. Keys, phases and pixels are collected
// inside onGui before teardown and printed or written afterwards. The control keeps pointers to
// the colour picker and the phase recorder, so both have to outlive it.
struct GradientArgs {
    std::string display;
    std::string gradient;
    float gamma = 1.0f;
    std::string size = "460x50";
    std::string clipboard;
    std::string script;
    std::string output;
};

// Made for use as a local variable: Release does nothing, because deleting the object there would
// free stack memory.
class FrameWnd final : public TRNGUI::GenWnd {
public:
    FrameWnd() { setClassName("Frame"); }
    void Release() override {}
    int OnClose() override { return 0; }
};

// Records gradient changes and nothing else, under the plain prefix phase. Callbacks append while
// the final report copies, so both sides take the lock.
struct PhasePrinter final : TRNGUI::DiagramIntegrator {
    std::mutex lock;
    std::vector<std::string> lines;
    void gradientChanged(IxtRamps::Gradient&, int phase) override {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back("phase " + std::to_string(phase));
    }
};

// Cuts values to six significant digits, so a third prints as 0.333333 rather than with the
// float's trailing noise.
std::string printable(float v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.6g", double(v));
    return s;
}

// Takes the next word as one finite number. A missing word leaves end null, 0.5x leaves end at the
// x, and inf or nan parses but is not finite; all of these are usage errors that quote the whole
// line. No range is imposed, so 1.5 is accepted.
float colourWord(std::istringstream& in, const std::string& line) {
    std::string w;
    char* end = nullptr;
    const float v = (in >> w) ? std::strtof(w.c_str(), &end) : NAN;
    if (!end || *end || !std::isfinite(v)) {
        usageError("script line '" + line + "': hsv R G B takes three numbers");
    }
    return v;
}

int runGradient(const GradientArgs& a) {
    if (a.display.empty()) {
        usageError("gradient needs --display :N");
    }
    if (a.gradient.empty()) {
        usageError("gradient needs --gradient FILE");
    }
    // The finite test is needed because a NaN compares false against both bounds and would
    // otherwise pass.
    if (!std::isfinite(a.gamma) || a.gamma <= 0.0f || a.gamma > 10.0f) {
        usageError("--gamma must lie in (0, 10]");
    }
    int width = 0, height = 0;
    char x = 0;
    std::istringstream sizeText(a.size);
    // The extraction must yield number, character, number, as in 460x50. The bounds are inclusive.
    if (!(sizeText >> width >> x >> height) || x != 'x' || width < 50 || height < 20 ||
        width > 4096 || height > 4096) {
        usageError("--size must be WxH, 50x20 to 4096x4096");
    }
    IxtRamps::Gradient gradient;
    // The file is mandatory, so it is read unconditionally; an empty string means success.
    const std::string error = readFluidGradientFile(a.gradient, gradient);
    if (!error.empty()) {
        usageError(error);
    }
    if (!a.clipboard.empty()) {
        preloadClipboard(a.clipboard);
    }
    const std::vector<std::string> lines = fluidui::readScript(a.script);
    startGuiThreadOn(a.display);

    TRNGUI::DiagramSettings settings;
    // Set before create, which receives the settings.
    settings.displayGamma = a.gamma;
    FrameWnd frame;
    auto* control = new TRNGUI::TorvaneCurveControl;
    // A local that the strip refers to by address, so it must stay alive until the control is
    // deleted.
    TRNGUI::TorvaneColorGradientColorPicker3dsMax picker;
    PhasePrinter phases;
    bool copied = false;
    onGui([&] {
        frame.Create(g_handler, nullptr, "Gradient", 0x1 | 0x4 | 0x200, 0, -1, 40, 40, -1, -1, -1,
                     -1);
        frame.SetClientSize(width, height);
        // The two flags after the size switch the curve off and the gradient strip on.
        control->create(g_handler, settings, "Gradient", &frame, 0, 0, width, height, false, true,
                        nullptr, nullptr);
        control->setGradient(gradient, true, false);
        // Possible only after create, since the strip is a child of the control. It has to be in
        // place before the script opens a colour dialog.
        control->gradient->colorSelector = &picker;
        // Added last so that phases from loading the gradient are not recorded.
        control->addListener(&phases);
        frame.Show(1);
    });
    settle(300);

    // Collects colours across script lines until an ok or cancel line hands them over. The lines
    // hsv 1 0 0, hsv 0 1 0 and hsv ok queue one accepted answer with two colours.
    std::vector<AColor> hsvColours;
    fluidui::PointerTarget target;
    // Script coordinates count from the strip's own window, whereas the picture below is read from
    // the whole control.
    target.window = static_cast<wxWindow*>(control->gradient->window);
    target.menu = [&](int id) {
        control->gradient->OnCommand(id, -1);
        // The strip's copy command is 10002, not the 10003 of the curve editor. The flag stays set
        // once a copy has been asked for.
        copied = copied || id == 10002;
    };
    target.extra = [&](const std::string& op, std::istringstream& in) {
        // Returning false tells the script runner that the operation was not handled here; true
        // means that the line was consumed.
        if (op != "hsv") {
            return false;
        }
        // Gives the complete line whatever has been read from it so far, for use in error
        // messages.
        const std::string line = in.str();
        std::string word;
        // Remembers the place after hsv, because the next word may be ok, cancel or already the
        // first colour number.
        const auto at = in.tellg();
        in >> word;
        if (word == "ok" || word == "cancel") {
            // The next colour dialog previews the colours given so far, then ends so.
            KovaHost::queueHsvAnswer(hsvColours, word == "ok");
            // Starts the next dialog's list empty, so colours do not carry over from one answer to
            // the next.
            hsvColours.clear();
            return true;
        }
        // Steps back to reread the word as a number. The state is cleared first because seekg does
        // nothing on a stream whose last read failed.
        in.clear();
        in.seekg(at);
        // Separate declarators are evaluated from left to right, so the words are taken as red,
        // green, blue. As arguments of a single call their order would not be guaranteed.
        const float r = colourWord(in, line), g = colourWord(in, line), b = colourWord(in, line);
        hsvColours.push_back(AColor(r, g, b));
        return true;
    };
    // Runs outside onGui, which leaves the GUI thread free to handle input and show dialogs.
    fluidui::runPointerScript(lines, target);
    settle(200);

    std::vector<uint8_t> pixels;
    // Without -o the pixel buffer stays empty and the window is not read.
    if (!a.output.empty()) {
        onGui([&] {
            pixels = readClientPixels(static_cast<wxWindow*>(control->window), width, height);
        });
    }
    std::vector<std::string> out;
    onGui([&] {
        const TRNGUI::DiagramView& v = control->view;
        out.push_back("view " + printable(v.cx) + " " + printable(v.cy) + " " + printable(v.width) +
                      " " + printable(v.height));
        // No key lines are printed when the control has no gradient data.
        if (const IxtRamps::Gradient* g = control->gradientData()) {
            for (int i = 0; i < g->keyCount(); ++i) {
                // Entry i of the positions and of the three colour channels together form one key.
                // The selection array may be shorter than the key list, so a key beyond its end
                // counts as not selected. A line key 0 0 1 0 0 1 is a selected red key at position
                // 0.
                out.push_back("key " + std::to_string(i) + " " + printable(g->positions.keys[i].v) +
                              " " + printable(g->colours[0].keys[i].v) + " " +
                              printable(g->colours[1].keys[i].v) + " " +
                              printable(g->colours[2].keys[i].v) + " " +
                              (i < g->selected.count && g->selected[i] ? "1" : "0"));
            }
        }
        // Held to the end of the block while the phases are copied behind the key lines.
        std::lock_guard<std::mutex> hold(phases.lock);
        out.insert(out.end(), phases.lines.begin(), phases.lines.end());
    });
    for (const std::string& l : out) {
        std::printf("%s\n", l.c_str());
    }
    // The clipboard is fetched while the GUI is still running, and its text is printed as it is,
    // with no line break added.
    if (copied) {
        std::printf("clipboard\n%s", TRNUtils::getClipboardText().c_str());
    }
    const int status = writeWindowPng(a.output, width, height, pixels);
    onGui([&] {
        // Deleting the control first ends its use of picker and phases before they go out of
        // scope, and removes the child before its frame.
        delete control;
        frame.DestroyWnd();
    });
    settle(50);
    endGui();
    // The exit status is the result of writing the picture, kept until the GUI has been shut down.
    return status;
}

const kovatool::Command<GradientArgs> kGradient{
    "fluid ui gradient", "the colour gradient strip on a display, driven by a script",
    "Opens on DISPLAY a frame holding one gradient strip without a curve (default 460 x 50)\n"
    "with the gradient of the file, fitted; runs the script with real input, then prints the\n"
    "view (view CX CY W H), one line per key (key I POS R G B SELECTED), every phase the strip\n"
    "reported (phase N) and the clipboard when the script copied; with -o a PNG of the strip.\n"
    "Script lines (coordinates in the strip's client pixels): those of kova fluid ui diagram,\n"
    "menu IDs of the strip (10002 copy, 10003 paste, 10006 change colour), and\n"
    "  hsv R G B (a colour the next colour dialog previews) | hsv ok|cancel (how it ends)\n",
    [](CLI::App& app, GradientArgs& args) {
        app.add_option("--display", args.display, "the X display to open")->type_name(":N");
        app.add_option("--gradient", args.gradient, "the gradient (kova fluid curve's form)")
            ->type_name("FILE");
        app.add_option("--gamma", args.gamma, "the display gamma (1)")->type_name("G");
        app.add_option("--size", args.size, "the strip's size")->type_name("WxH");
        app.add_option("--clipboard", args.clipboard, "text put on the clipboard first")
            ->type_name("TEXTFILE");
        app.add_option("--script", args.script, "the script")->type_name("FILE");
        app.add_option("-o", args.output, "a PNG of the strip")->type_name("shot.png");
    },
    runGradient};

} // namespace
} // namespace kovatool
