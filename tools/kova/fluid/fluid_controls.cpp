// kova fluid diagram-control and gradient-control: the curve and gradient editors in a window
// under a parent that prints their notifications, driven by a script of the scripted user's
// actions; prints the model and writes the window's pixels.
#include "fluid/util/diagram_control.h"
#include "fluid/util/gradient_control.h"
#include "fluid/util/gui_threads.h"
#include "platform/os/clock_testing.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/menu.h"
#include "platform/os/win32/message_queue.h"
#include "tools/kova/command.h"
#include "tools/kova/common/rgb_png.h"
#include "tools/kova/fluid/fluid_args.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

namespace K = KovaOS;
using TRNUtils::CDiagramControl;
using TRNUtils::GradientControl;

std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (unsigned char c : s) {
        out += char16_t(c < 0x80 ? c : u'?');
    }
    return out;
}

// The reverse direction, for printing: each UTF-16 unit from 0x80 up turns into '?', so a
// surrogate pair prints as two and stdout stays plain ASCII.
std::string utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

// Held at file level because parentProc is a plain callback that never sees the ControlArgs;
// runControl sets it before it creates the windows.
bool g_notify = false;

// The notification's value field goes both ways: the control sends an argument in it, and this
// procedure overwrites it with the answer, 1 for accepted or 0 for declined, before returning.
K::LRESULT parentProc(K::HWND h, K::UINT m, K::WPARAM w, K::LPARAM l) {
    if (m != K::WM_NOTIFY) {
        return K::defWindowProc(h, m, w, l);
    }
    auto* n = reinterpret_cast<TRNUtils::CIWndNotify*>(l);
    if (g_notify) {
        // Printed before the handling below changes value, so the line shows what the control sent
        // and not the answer it gets.
        std::printf("notify %u %lld\n", n->hdr.code, static_cast<long long>(n->value));
    }
    if (n->hdr.code == GradientControl::kCodeChooseColour) {
        // The parent chooses (style 0x1): the colour dialog, owned by the parent.
        auto* colour = reinterpret_cast<K::COLORREF*>(intptr_t(n->value));
        // CC_RGBINIT makes the dialog start from rgbResult, so the current colour has to be stored
        // there before the call.
        K::ChooseColorRecord cc;
        cc.owner = h;
        cc.rgbResult = *colour;
        cc.flags = K::CC_RGBINIT | K::CC_FULLOPEN;
        // The answer comes from the queue that the script's colour and colour-cancel actions fill.
        // On a cancel the control's colour is left as it was.
        n->value = K::chooseColor(&cc) ? 1 : 0;
        if (n->value) {
            *colour = cc.rgbResult;
        }
    } else if (n->hdr.code == GradientControl::kCodeEditKey) {
        // Editing a key: its colour through the control's colour choice.
        auto* g = dynamic_cast<GradientControl*>(TRNUtils::CIWnd::fromHandle(n->hdr.hwndFrom));
        // The key's index arrives in the same field as the answer, so it is saved first; 0 then
        // stands as the answer for every path that does not finish the edit.
        const int index = int(n->value);
        n->value = 0;
        // The cast yields null when the sender is not a gradient control, and the index is checked
        // because it subscripts the key arrays directly.
        if (g && index >= 0 && index < g->pointCount()) {
            // A key is spread over parallel curves: the same index selects its position, red,
            // green and blue.
            const float rgb[3] = {g->red.keys[index].v, g->green.keys[index].v,
                                  g->blue.keys[index].v};
            K::COLORREF c = GradientControl::toColorRef(rgb);
            if (g->chooseColour(&c)) {
                // The position is passed back unchanged, so that only the colour of the key is
                // edited.
                g->setKey(index, g->position.keys[index].v, c);
                n->value = 1;
            }
        }
    }
    return 0;
}

// Numbers stay as text here and are converted when the command runs, by helpers that are given the
// option's name along with its text.
struct ControlArgs {
    std::string style = "0";
    std::vector<std::string> size;
    std::vector<std::string> items; // --point X Y or --key POS R G B
    std::string load, script, save, png;
    std::vector<std::string> eval;
    bool notify = false;
};

// One script line: false with a message for a line that cannot be read.
class Script {
public:
    // Both pointers are borrowed: the control and the flag must outlive the Script. runControl
    // keeps the flag on its own stack.
    Script(TRNUtils::MultiPoint* control, bool* painted) : m_c(control), m_painted(painted) {}

    // Stops at the first bad line, with the actions before it already applied. Blank and comment
    // lines count too, so "down 5" on the third line of a file reports "PATH:3: 'down' takes 2
    // numbers".
    bool run(const std::string& path, std::string& error) {
        std::ifstream in(path);
        if (!in) {
            error = "cannot read the script '" + path + "'";
            return false;
        }
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            if (!action(line, error)) {
                error = path + ":" + std::to_string(n) + ": " + error;
                return false;
            }
            // Flushed after each action, so that a message box's line comes out next to the
            // notifications of the action that raised it.
            printBoxes();
        }
        return true;
    }

    // Prints only the dialogs recorded since the last call, with m_boxes as the cursor into the
    // recorded list. The second quoted text is that of the dialog's last control, or empty when it
    // has none.
    void printBoxes() {
        const auto& calls = K::user::dialogCalls();
        for (; m_boxes < calls.size(); ++m_boxes) {
            const K::user::DialogCall& d = calls[m_boxes];
            std::printf("messagebox \"%s\" \"%s\"\n", utf8(d.title).c_str(),
                        d.controls.empty() ? "" : utf8(d.controls.back().text).c_str());
        }
    }

private:
    bool action(const std::string& line, std::string& error) {
        std::istringstream words(line);
        std::string verb;
        // A failed extraction means a blank line, which is accepted like a comment. It also
        // guarantees that verb[0] exists.
        if (!(words >> verb) || verb[0] == '#') {
            return true;
        }
        std::vector<std::string> rest;
        for (std::string w; words >> w;) {
            rest.push_back(w);
        }
        // Modifier words may stand anywhere after the verb and are kept out of the numbers: "down
        // 10 ctrl 20" gives nums {10, 20} and mods kControl.
        uint32_t mods = 0;
        std::vector<long long> nums;
        for (const std::string& w : rest) {
            if (w == "ctrl") {
                mods |= K::user::kControl;
            } else if (w == "shift") {
                mods |= K::user::kShift;
            } else if (w == "alt") {
                mods |= K::user::kAlt;
            } else {
                // strtoll reports overflow only through errno and does not clear it on success, so
                // a stale ERANGE would reject a good number.
                errno = 0;
                char* end = nullptr;
                const long long v = std::strtoll(w.c_str(), &end, 10);
                // A non-null *end catches trailing characters, as in "12px". The limit of a
                // million either way keeps the later casts to int exact. The three verbs that take
                // free text let any word through, since they read arg and not nums.
                if (w.empty() || *end || errno == ERANGE || v < -1000000 || v > 1000000) {
                    if (verb != "input" && verb != "open" && verb != "save-as") {
                        error = "'" + w + "' is not a number";
                        return false;
                    }
                }
                nums.push_back(v);
            }
        }
        const K::HWND h = m_c->hwnd;
        // Demands an exact count, so surplus numbers are an error as well as missing ones.
        // Modifiers are not counted.
        auto need = [&](size_t n) {
            if (nums.size() != n) {
                error = "'" + verb + "' takes " + std::to_string(n) + " numbers";
                return false;
            }
            return true;
        };
        using B = K::user::Button;
        // The text after the verb, for the actions that take one.
        std::string arg = line.substr(line.find(verb) + verb.size());
        // Drops only the leading blanks; spacing inside the text survives, so "input a  b" types
        // "a  b". When nothing but blanks follow, find_first_not_of answers npos and the min
        // clamps it to the length, leaving an empty text.
        arg.erase(0, std::min(arg.size(), arg.find_first_not_of(" \t")));
        if (verb == "down" || verb == "up" || verb == "move" || verb == "dblclick" ||
            verb == "mdown" || verb == "mup" || verb == "rclick") {
            if (!need(2)) {
                return false;
            }
            const int x = int(nums[0]), y = int(nums[1]);
            if (verb == "down") {
                K::user::mouseDown(h, B::Left, x, y, mods);
            } else if (verb == "up") {
                K::user::mouseUp(h, B::Left, x, y, mods);
            } else if (verb == "move") {
                K::user::mouseMove(h, x, y, mods);
            } else if (verb == "dblclick") {
                K::user::doubleClick(h, B::Left, x, y, mods);
            } else if (verb == "mdown") {
                K::user::mouseDown(h, B::Middle, x, y, mods);
            } else if (verb == "mup") {
                K::user::mouseUp(h, B::Middle, x, y, mods);
            } else {
                // The count before the click is also the index of the first menu the click opens.
                // It has to be taken before the button goes down, and a click that opens no menu
                // prints nothing.
                const size_t menus = K::user::menuCalls().size();
                K::user::mouseDown(h, B::Right, x, y, mods);
                K::user::mouseUp(h, B::Right, x, y, mods);
                if (K::user::menuCalls().size() > menus) {
                    printMenu(K::user::menuCalls()[menus]);
                }
            }
        } else if (verb == "wheel") {
            if (!need(3)) {
                return false;
            }
            K::user::wheel(h, int(nums[0]), int(nums[1]), int(nums[2]), mods);
        } else if (verb == "choose") {
            if (!need(1)) {
                return false;
            }
            // Only queues the answer, so a script must put choose before the rclick whose menu it
            // answers.
            K::user::queueMenuAnswer(int(nums[0]));
        } else if (verb == "key") {
            if (!need(1)) {
                return false;
            }
            // The key calls name no window, so the focus decides who receives them; an earlier
            // action may have moved it.
            K::setFocus(h);
            K::user::keyDown(int(nums[0]));
            K::user::keyUp(int(nums[0]));
        } else if (verb == "input") {
            const std::u16string typed = utf16(arg);
            // Queued, not done now: the line must precede the action that opens the prompt. The
            // focus is looked up inside the lambda, when the prompt's edit field can hold it, and
            // the text is captured by copy because this scope may have ended by then.
            K::user::script([typed] { K::user::type(K::getFocus(), typed); });
            // The second step finds the dialog as the parent of the focused field and clicks its
            // control 1, the standard identifier of OK.
            K::user::script([] { K::user::click(K::getDlgItem(K::getParent(K::getFocus()), 1)); });
        } else if (verb == "input-cancel") {
            K::user::script([] { K::user::keyDown(K::VK_ESCAPE); });
        } else if (verb == "colour") {
            if (!need(3)) {
                return false;
            }
            // Each component keeps its low eight bits, so 256 becomes 0 and -1 becomes 255;
            // nothing is clamped.
            K::queueColourAnswer(
                K::rgb(int(nums[0] & 255), int(nums[1] & 255), int(nums[2] & 255)));
        } else if (verb == "colour-cancel") {
            // An empty optional stands for a dialog closed without a choice.
            K::queueColourAnswer(std::nullopt);
        } else if (verb == "open") {
            K::queueOpenFileAnswer(utf16(arg));
        } else if (verb == "save-as") {
            K::queueSaveFileAnswer(utf16(arg));
        } else if (verb == "advance") {
            // A negative duration is refused because the cast to uint32_t would turn -1 into
            // 4294967295 ms. The message replaces the one that need set.
            if (!need(1) || nums[0] < 0) {
                error = "'advance' takes a duration in milliseconds";
                return false;
            }
            K::user::advance(uint32_t(nums[0]));
        } else if (verb == "disable" || verb == "enable") {
            K::enableWindow(h, verb == "enable");
        } else if (verb == "paint") {
            // Setting the flag below makes runControl skip its own redraw before --png, so the
            // picture shows what the window last drew during the script.
            m_c->redraw(true);
            K::updateWindow(h);
            *m_painted = true;
        } else {
            error = "unknown action '" + verb + "'";
            return false;
        }
        return true;
    }

    // Prints a line for each entry with the identifier that a choose action would take, so a
    // script's author can find it here. Separators are left out.
    static void printMenu(const K::MenuCall& call) {
        for (const K::MenuEntry& e : call.entries) {
            if (e.flags & K::MF_SEPARATOR) {
                continue;
            }
            std::printf("menu %u \"%s\" %s%s\n", unsigned(e.id), utf8(e.text).c_str(),
                        (e.flags & K::MF_GRAYED) ? "grey" : "enabled",
                        (e.flags & K::MF_CHECKED) ? " checked" : "");
        }
    }

    TRNUtils::MultiPoint* m_c;
    bool* m_painted;
    // How many entries of dialogCalls() have been printed so far.
    size_t m_boxes = 0;
};

// Creates the parent and the control of the class; runs the setup, the script and the output.
template <class Control, class Setup, class Print>
int runControl(const ControlArgs& a, const char16_t* className, int w, int h, Setup setup,
               Print print) {
    // The clock is declared before its scope, so it is destroyed after it, and both are in place
    // before any window exists. Time then does not depend on the machine.
    K::FakeClock clock;
    K::ClockScope scope(clock);
    TRNUtils::registerMainThread();
    // Drops diagnostics, so that the output holds only what the command prints itself.
    K::setDiagnosticSink([](const std::string&) {});
    // Set ahead of the windows, so notifications sent while the control is being created are
    // printed too.
    g_notify = a.notify;
    const auto instance = reinterpret_cast<K::HINSTANCE>(uintptr_t(0x6B00));
    K::WndClass wc;
    wc.lpfnWndProc = parentProc;
    wc.hInstance = instance;
    wc.lpszClassName = u"KovaControlParent";
    K::registerClass(&wc);
    // Both window classes must be registered before the createWindowEx calls below can name them.
    TRNUtils::registerControlClasses(instance);
    // The limit of 0xFFFF confines the option to the low half, where a control's own style bits
    // lie; WS_CHILD and WS_VISIBLE are in the high half and cannot be disturbed.
    const uint32_t style = uint32_t(integer(a.style, "--style", 0, 0xFFFF));
    const K::HWND parent = K::createWindowEx(0, u"KovaControlParent", u"Kova", K::WS_POPUP, 0, 0,
                                             w + 40, h + 40, nullptr, nullptr, instance, nullptr);
    const K::HWND hc = K::createWindowEx(0, className, u"", K::WS_CHILD | K::WS_VISIBLE | style, 0,
                                         0, w, h, parent, nullptr, instance, nullptr);
    auto* control = dynamic_cast<Control*>(TRNUtils::CIWnd::fromHandle(hc));
    if (!control) {
        return fluidFailure("the control's window could not be made");
    }
    K::setFocus(hc);
    bool painted = false;
    Script script(control, &painted);
    // Setup comes before the load, so --load acts on a control that already holds the points or
    // keys of the command line.
    setup(*control);
    if (!a.load.empty() && !control->loadFile(a.load)) {
        // A failed load may have raised a message box, so it is printed before the early return.
        script.printBoxes();
        return fluidFailure("cannot load '" + a.load + "'");
    }
    script.printBoxes();
    if (!a.script.empty()) {
        std::string error;
        // A script error ends the run here: no model is printed, and neither the save file nor the
        // PNG is written.
        if (!script.run(a.script, error)) {
            return fluidFailure(error);
        }
    }
    print(*control);
    int status = 0;
    // The model has already been printed, and a failed save only sets the exit code, so the PNG is
    // still attempted.
    if (!a.save.empty() && !control->saveFile(a.save)) {
        status = fluidFailure("cannot write '" + a.save + "'");
    }
    script.printBoxes();
    if (!a.png.empty()) {
        if (!painted) {
            control->redraw(true);
            K::updateWindow(hc);
        }
        const K::WindowPixels px = K::windowPixels(hc);
        std::vector<uint8_t> rgb;
        rgb.reserve(px.pixels.size() * 3);
        for (uint32_t p : px.pixels) {
            // Pixels hold red in the lowest byte, so 0x00112233 is written as the bytes 0x33,
            // 0x22, 0x11.
            rgb.insert(rgb.end(), {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)});
        }
        const std::string error = writeRgbPng(a.png, px.width, px.height, rgb);
        if (!error.empty()) {
            status = fluidFailure(error);
        }
    }
    // Comes last because the save and the pixel reading above still need the live window.
    K::resetWindows();
    return status;
}

// Leaves w and h alone without --size, so the caller's defaults stand.
void sizeOf(const ControlArgs& a, int& w, int& h) {
    if (a.size.size() == 2) {
        w = int(integer(a.size[0], "width", 1, 4096));
        h = int(integer(a.size[1], "height", 1, 4096));
    }
}

// The options both editors share. The points, keys and --eval are added by each command, since
// their counts and meanings differ.
void defineCommon(CLI::App& app, ControlArgs& a) {
    app.add_option("--style", a.style, "the control's style bits (0)")->type_name("N");
    app.add_option("--size", a.size, "the window's client size")
        ->expected(2)
        ->allow_extra_args(false)
        ->type_name("W H");
    app.add_option("--load", a.load, "load a file first")->type_name("FILE");
    app.add_option("--script", a.script, "user actions, one a line")->type_name("FILE");
    app.add_option("--save", a.save, "save the model afterwards")->type_name("FILE");
    app.add_option("--png", a.png, "write the window's pixels")->type_name("FILE");
    app.add_flag("--notify", a.notify, "print every notification as 'notify CODE VALUE'");
}

int diagram(const ControlArgs& a) {
    int w = 400, h = 200;
    sizeOf(a, w, h);
    std::vector<CDiagramControl::ValuePoint> points;
    // Items are a flat list taken in pairs: {"0", "1", "2", "3"} gives the points (0, 1) and (2,
    // 3). Testing i + 1 keeps the second read inside the list.
    for (size_t i = 0; i + 1 < a.items.size(); i += 2) {
        points.push_back({float(number(a.items[i], "x")), float(number(a.items[i + 1], "y"))});
    }
    std::vector<float> xs;
    for (const std::string& x : a.eval) {
        xs.push_back(float(number(x, "x")));
    }
    return runControl<CDiagramControl>(
        a, u"DiagramControl", w, h,
        [&](CDiagramControl& d) {
            // Without --point the control keeps the content it was created with.
            if (points.empty()) {
                return;
            }
            // The count is set first, so that every index passed to setPoint exists.
            d.setPointCount(int(points.size()));
            for (size_t i = 0; i < points.size(); ++i) {
                d.setPoint(int(i), points[i].x, points[i].y, false);
            }
            // Synchronised once after all points are in, and only then fitted, as the view depends
            // on the finished values.
            d.syncPoints(0);
            d.fitInView();
        },
        [&](CDiagramControl& d) {
            for (int i = 0; i < d.pointCount(); ++i) {
                // Nine significant digits are enough to recover any float exactly, so printed
                // values can be compared or fed back without loss.
                std::printf("point %d %.9g %.9g\n", i, double(d.values[i].x),
                            double(d.values[i].y));
            }
            for (int axis = 0; axis < 2; ++axis) {
                float lo, hi;
                d.getRange(axis, &lo, &hi);
                std::printf("range %s %.9g %.9g\n", axis ? "y" : "x", double(lo), double(hi));
            }
            for (float x : xs) {
                std::printf("eval %.9g %.9g\n", double(x), double(d.evaluate(x)));
            }
        });
}

int gradient(const ControlArgs& a) {
    int w = 400, h = 40;
    sizeOf(a, w, h);
    std::vector<float> keys;
    for (const std::string& v : a.items) {
        keys.push_back(float(number(v, "key value")));
    }
    std::vector<float> xs;
    for (const std::string& x : a.eval) {
        xs.push_back(float(number(x, "position")));
    }
    return runControl<GradientControl>(
        a, u"trn_color_gradient_control", w, h,
        [&](GradientControl& g) {
            if (keys.empty()) {
                return;
            }
            // Four numbers make a key, so eight values give two keys.
            const int n = int(keys.size() / 4);
            g.setKeyCount(n);
            for (int i = 0; i < n; ++i) {
                // Key i starts at element 4 * i: for key 1, k[0] is element 4, the position, and
                // k[1] to k[3] are elements 5 to 7, the colour.
                const float* k = &keys[size_t(i) * 4];
                g.setKeyFloat(i, k[0], k[1], k[2], k[3]);
            }
            // Called once, after the last key is set and before anything is loaded, scripted or
            // evaluated.
            g.rebuild();
        },
        [&](GradientControl& g) {
            for (int i = 0; i < g.pointCount(); ++i) {
                std::printf("key %d %.9g %.9g %.9g %.9g\n", i, double(g.position.keys[i].v),
                            double(g.red.keys[i].v), double(g.green.keys[i].v),
                            double(g.blue.keys[i].v));
            }
            float lo, hi;
            // Only axis 0 is reported; the diagram command prints axis 1 as well.
            g.getRange(0, &lo, &hi);
            std::printf("range x %.9g %.9g\n", double(lo), double(hi));
            for (float x : xs) {
                float rgb[3];
                g.colourAt(x, rgb);
                std::printf("eval %.9g %.9g %.9g %.9g\n", double(x), double(rgb[0]), double(rgb[1]),
                            double(rgb[2]));
            }
        });
}

const Command<ControlArgs> kDiagram{
    "fluid diagram-control", "the curve editor in a window, driven by a script",
    "Creates the curve editor (default 400 x 200) under a parent that prints every\n"
    "notification with --notify, sets the --point values and fits the view, loads --load,\n"
    "runs --script (one action a line: down X Y [ctrl] [shift] [alt], move X Y, up X Y,\n"
    "dblclick X Y, mdown X Y [ctrl], mup X Y, wheel X Y DELTA [ctrl], rclick X Y, choose ID,\n"
    "key VK, input TEXT, input-cancel, colour R G B, colour-cancel, open FILE, save-as FILE,\n"
    "advance MS, disable, enable, paint; client pixels from the top-left), then prints\n"
    "'point I X Y', 'range x|y MIN MAX' and 'eval X Y' for each --eval.\n",
    [](CLI::App& app, ControlArgs& a) {
        defineCommon(app, a);
        // TakeAll gathers repeated options into one list in the order given, and refusing extra
        // arguments stops each --point after its two numbers.
        app.add_option("--point", a.items, "a value point")
            ->expected(2)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("X Y");
        app.add_option("--eval", a.eval, "evaluate the curve at X")
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("X");
    },
    diagram};

const Command<ControlArgs> kGradientControl{
    "fluid gradient-control", "the gradient editor in a window, driven by a script",
    "Creates the gradient editor (default 400 x 40) under a parent that prints every\n"
    "notification with --notify and answers a key edit (code 102) with the colour dialog,\n"
    "sets the --key values (colours 0 to 1) over the range [0, 1], loads --load, runs\n"
    "--script (the actions of 'kova fluid diagram-control'), then prints\n"
    "'key I POS R G B', 'range x MIN MAX' and 'eval POS R G B' for each --eval.\n",
    [](CLI::App& app, ControlArgs& a) {
        defineCommon(app, a);
        // Exactly four values for each --key keep the list a multiple of four, which the division
        // in gradient relies on.
        app.add_option("--key", a.items, "a key: its position and colour")
            ->expected(4)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("POS R G B");
        app.add_option("--eval", a.eval, "the colour at POS")
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("POS");
    },
    gradient};

} // namespace
} // namespace kovatool
