// kova fluid ui rollout: one of the volume grid's diagram rollouts in its rollout dialog on a
// real display (the toolkit in mode 0 on this thread, the host's UI thread), over parameters
// from a JSON file, driven by a script; then the undo entries and the parameters.
#include "fluid/ui/host/global_gui_holder.h"
#include "fluid/ui/host/map_render_component.h"
#include "fluid/ui/host/rollout.h"
#include "fluid/ui/host/rollout_dialog.h"
#include "fluid/ui/wx/host_window_bridge.h"
#include "platform/host/hold.h"
#include "platform/host/host_core.h"
#include "platform/host/ui_pump.h"
#include "platform/os/regular_file.h"
#include "platform/os/win32/shell.h"
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_ui_script.h"

#include <nlohmann/json.hpp>
#include <wx/window.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kovatool {
namespace {

using fluidui::g_handler;
using fluidui::onGui;
using fluidui::pumpWhileRunning;
using fluidui::readClientPixels;
using fluidui::settle;
using fluidui::writeWindowPng;

// The parser requires only kind; runRollout rejects an empty display itself. The other three may
// stay empty: no parameter file leaves the component's defaults in place, no script sends no
// input, and no output skips the picture.
struct RolloutArgs {
    std::string display;
    std::string kind;
    std::string params;
    std::string script;
    std::string output;
};

// Names are matched exactly, case included. The number picks the component's defaults, the dialog
// proc and the name tables runBody prints from, and 0 also turns on the fire items there. No value
// follows the last call, so usageError must not return.
int kindOf(const std::string& name) {
    if (name == "fire") {
        return 0;
    }
    if (name == "smoke-color") {
        return 1;
    }
    if (name == "smoke-opacity") {
        return 2;
    }
    usageError("--kind must be fire, smoke-color or smoke-opacity");
}

// {"name": number | [numbers] | [[r, g, b], ...]}: a colour array when its elements are triples.
void readParams(const std::string& path, MapRenderParams& params) {
    std::string text, why;
    if (!KovaOS::readRegularFile(path.c_str(), text, why, 16u << 20)) {
        usageError("cannot read the parameters " + path + ": " + why);
    }
    // The false turns parse exceptions off: malformed text gives a discarded value, which is no
    // object, so a syntax error and a top-level array end in the same message.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        usageError(path + ": the parameters are no JSON object");
    }
    for (const auto& [name, v] : doc.items()) {
        // Triples are flattened into one list of numbers: [[1, 0, 0], [0, 0.5, 1]] becomes 1 0 0 0
        // 0.5 1 with a width of 3, a lone 5 becomes a list of one, and an empty array stays an
        // empty list with its width untouched.
        std::vector<double> values;
        bool colours = false;
        const auto bad = [&] { usageError(path + ": \"" + name + "\" is no number or array"); };
        if (v.is_number()) {
            values.push_back(v.get<double>());
        } else if (v.is_array()) {
            for (const auto& e : v) {
                if (e.is_number()) {
                    values.push_back(e.get<double>());
                } else if (e.is_array() && e.size() == 3 && e[0].is_number() && e[1].is_number() &&
                           e[2].is_number()) {
                    colours = true;
                    for (const auto& c : e) {
                        values.push_back(c.get<double>());
                    }
                } else {
                    bad();
                }
            }
        } else {
            bad();
        }
        params.setArray(name, values);
        if (colours) {
            params.widths[name] = 3;
        }
    }
}

std::string printable(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.6g", v);
    return s;
}

std::string narrow(const std::u16string& w) {
    std::string out;
    for (char16_t c : w) {
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

int runBody(const RolloutArgs& a, int kind, const std::vector<std::string>& lines);

// The display, kind and script are checked before the toolkit starts, so a mistake there opens no
// window. This thread then gets the handler, and runBody runs on a worker that reaches windows
// through onGui. The handler must be stored before that worker starts, since onGui uses it
// unchecked.
int runRollout(const RolloutArgs& a) {
    if (a.display.empty()) {
        usageError("rollout needs --display :N");
    }
    const int kind = kindOf(a.kind);
    const std::vector<std::string> lines = fluidui::readScript(a.script);
    // Set before the handler is fetched, because the toolkit looks DISPLAY up when it connects;
    // the 1 replaces a value inherited from the environment.
    setenv("DISPLAY", a.display.c_str(), 1);
    KovaHost::UiPump::attachCurrentThread();
    g_handler = TRNGUI::GlobalGUIHolder::getGlobalGUIHandler();
    if (!TRNGUI::GlobalGUIHolder::windowed()) {
        usageError("cannot open the display " + a.display);
    }
    // This thread pumps while the script runs on another one and calls in.
    return pumpWhileRunning([&] { return runBody(a, kind, lines); });
}

int runBody(const RolloutArgs& a, int kind, const std::vector<std::string>& lines) {
    // proc points at component, so component is declared first: locals are destroyed in reverse
    // order and it outlives the proc.
    TRNGUI::MapRenderComponent component;
    component.setDefaults(kind);
    // These come after the defaults and before the file, so a file that names one of the three
    // replaces the 1.
    for (const char* name : {"earg", "darg", "targ"}) {
        component.params.set(name, 1);
    }
    if (!a.params.empty()) {
        readParams(a.params, component.params);
    }
    TRNGUI::RenderRolloutDialogProc proc(kind);
    proc.renderComponent = &component;
    KovaOS::HWND dialog = nullptr;
    // The dialog is made on the GUI thread, and because onGui waits, dialog and proc.control can
    // be read right after it without a lock.
    onGui([&] {
        theHold.reset();
        dialog = TRNGUI::openRolloutDialog(
            &proc, reinterpret_cast<KovaOS::HWND>(KovaHost::HostCore::instance().GetMainWindow()),
            460, 260);
        if (dialog) {
            KovaOS::showWindow(dialog, KovaOS::SW_SHOW);
            if (wxWindow* frame = TRNGUI::HostWindowBridge::bind(dialog)) {
                frame->Show();
            }
        }
    });
    if (!dialog || !proc.control) {
        std::fprintf(stderr, "kova fluid ui: the rollout dialog could not be made\n");
        return 1;
    }
    settle(300);
    TRNGUI::TorvaneCurveControl* control = proc.control;
    const auto windowOf = [](TRNGUI::GenWnd* g) {
        return g ? static_cast<wxWindow*>(g->window) : nullptr;
    };
    const auto update = [&] {
        Interval valid;
        proc.Update(0, valid, nullptr);
    };

    fluidui::PointerTarget target;
    // Script coordinates count from the curve editor when the control has one, otherwise from the
    // gradient. The cast gives both arms of the conditional the same pointer type.
    target.window = windowOf(control->editor ? static_cast<TRNGUI::GenWnd*>(control->editor)
                                             : control->gradient);
    // runPointerScript calls this inside onGui, so it goes to the control directly.
    target.menu = [&](int id) {
        if (control->editor) {
            control->editor->OnCommand(id, -1);
        } else if (control->gradient) {
            control->gradient->OnCommand(id, -1);
        }
    };
    target.editBox = [&](const std::string& which) {
        return windowOf(which == "x" ? control->xEdit : control->yEdit);
    };
    target.extra = [&](const std::string& op, std::istringstream& in) {
        if (op != "command") {
            return false;
        }
        // str() answers the whole line whatever has been read from it, so an error message quotes
        // the command in full.
        const int id = fluidui::number(in, in.str());
        onGui([&] {
            // sendMessage returns after the dialog has handled the button, so update sees the
            // changed parameters; a posted message could arrive after it. The high word of WPARAM
            // is 0, the code of a button click: command 1122 arrives as a click on item 1122.
            KovaOS::sendMessage(dialog, KovaOS::WM_COMMAND, KovaOS::WPARAM(id), 0);
            update(); // the parameters changed: the host asks the rollout to show them
        });
        return true;
    };
    fluidui::runPointerScript(lines, target);
    settle(200);

    // The picture is taken before teardown and stays empty without -o, which writeWindowPng
    // accepts. It shows the whole control, not just the part the script's coordinates belong to.
    std::vector<uint8_t> pixels;
    int width = 0, height = 0;
    if (!a.output.empty()) {
        onGui([&] {
            wxWindow* w = windowOf(control);
            w->GetClientSize(&width, &height);
            pixels = readClientPixels(w, width, height);
        });
    }
    // The lines are gathered in one GUI call, so they describe a single moment, and are printed
    // afterwards on this thread.
    std::vector<std::string> out;
    onGui([&] {
        for (const std::string& r : theHold.record()) {
            // rfind from position 0 is a prefix test, and 7 is the length of "accept ": "accept
            // Move" prints as "undo Move", and other records are dropped.
            if (r.rfind("accept ", 0) == 0) {
                out.push_back("undo " + r.substr(7));
            }
        }
        const int source = component.params.getInt(proc.integrator.sourceParamName.c_str(), 0.0, 0);
        std::vector<const char*> names;
        if (const auto* n = TRNGUI::rolloutCurveNames(kind, source)) {
            names.insert(names.end(), {n->positions, n->values, n->kinds});
        }
        if (const auto* n = TRNGUI::rolloutGradientNames(kind, source)) {
            names.insert(names.end(), {n->positions, n->colours});
        }
        for (const char* name : names) {
            std::string l = std::string("param ") + name;
            for (double v : component.params.values[name]) {
                l += ' ';
                l += printable(v);
            }
            out.push_back(l);
        }
        for (const auto& [name, on] : component.enabled) {
            out.push_back("enable " + name + " " + (on ? "1" : "0"));
        }
        if (kind == 0) {
            out.push_back("item 1281 " + narrow(KovaOS::getWindowText(KovaOS::getDlgItem(
                                             dialog, TRNGUI::kFireModeTextItem))));
            for (int id : TRNGUI::kFireOpacityItems) {
                out.push_back(
                    "item " + std::to_string(id) + " " +
                    (KovaOS::isWindowVisible(KovaOS::getDlgItem(dialog, id)) ? "shown" : "hidden"));
            }
        }
        std::string acc = "accelerators";
        for (const std::string& c : KovaHost::HostCore::instance().acceleratorCalls()) {
            acc += " " + c;
        }
        out.push_back(acc);
        for (const KovaOS::ShellCall& c : KovaOS::shellCalls()) {
            out.push_back("shell " + narrow(c.verb) + " " + narrow(c.file) + " " +
                          std::to_string(c.show));
        }
    });
    for (const std::string& l : out) {
        std::printf("%s\n", l.c_str());
    }
    // The status is kept until the end, so a failed picture still closes the dialog.
    const int status = writeWindowPng(a.output, width, height, pixels);
    onGui([&] {
        // The close message goes first, while the dialog still exists to handle it; the last
        // settle gives the GUI thread time to finish while proc and component are alive.
        KovaOS::sendMessage(dialog, KovaOS::WM_CLOSE, 0, 0);
        KovaOS::destroyWindow(dialog);
    });
    settle(100);
    return status;
}

const kovatool::Command<RolloutArgs> kRollout{
    "fluid ui rollout", "a volume grid diagram rollout on a display, driven by a script",
    "Opens on DISPLAY the rollout dialog of one diagram kind (Fire, Smoke Color or Smoke\n"
    "Opacity) with its diagram in the placeholder item, over parameters from a JSON file of\n"
    "named numbers and arrays (fluid/ui/host/README.md), runs the script with real input,\n"
    "then prints every accepted undo entry (undo TEXT), the arrays of the source channel's\n"
    "diagrams (param NAME V0 V1 ...), the enable-by-name states (enable NAME 0|1), the fire\n"
    "rollout's mode items (item ID TEXT|shown|hidden), the host's accelerator calls\n"
    "(accelerators ...) and what Help asked the shell to open (shell VERB ADDRESS SHOW).\n"
    "Script lines: those of kova fluid ui diagram (in the diagram's client pixels) and\n"
    "  command ID (a button of the dialog: 1122 Reset, 1131 Help)\n",
    [](CLI::App& app, RolloutArgs& args) {
        app.add_option("--display", args.display, "the X display to open")->type_name(":N");
        app.add_option("--kind", args.kind, "fire, smoke-color or smoke-opacity")->required();
        app.add_option("--params", args.params, "the parameters")->type_name("FILE");
        app.add_option("--script", args.script, "the script")->type_name("FILE");
        app.add_option("-o", args.output, "a PNG of the diagram")->type_name("shot.png");
    },
    runRollout};

} // namespace
} // namespace kovatool
