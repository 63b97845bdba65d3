/*
 * Drives toolkit windows with scripted real input from a thread other than the GUI thread. Work on
 * windows is passed as a function to onGui, which runs it through the shared g_handler, so a
 * command must set that handler first. runPointerScript turns script lines into such calls and
 * settles after each, so that the events of one line are taken in before the next. Where the
 * calling thread is itself the GUI thread, pumpWhileRunning moves the script to a worker, pumps
 * until it ends, shuts the handler down and hands on the status or exception.
 */
#include "tools/kova/fluid/fluid_ui_script.h"

#include "fluid/ui/wx/dll_app.h"
#include "fluid/util/clipboard_text.h"
#include "platform/host/ui_pump.h"
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/defs.h>
#include <wx/image.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <thread>

namespace kovatool::fluidui {

TRNGUI::GUIHandler* g_handler = nullptr;

void onGui(const std::function<void()>& f) {
    // The callback lives on this stack frame and refers to f without copying it, so execCallback
    // must not return before execute has run.
    struct Call final : TRNGUI::ExecuteCallback {
        const std::function<void()>& f;
        explicit Call(const std::function<void()>& f) : f(f) {}
        void execute(TRNGUI::GUIHandler*) override { f(); }
    } call(f);
    g_handler->execCallback(&call, 1);
}

void settle(int ms) {
    // The sleep gives the X server time to deliver, and the empty call returns once the GUI thread
    // has got round to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    onGui([] {});
}

void startGuiThreadOn(const std::string& display) {
    setenv("DISPLAY", display.c_str(), 1);
    g_handler = TRNGUI::startGuiThread(nullptr);
    if (!g_handler) {
        usageError("cannot open the display " + display);
    }
}

void preloadClipboard(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        usageError("cannot read the clipboard text " + path);
    }
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    TRNUtils::copyTextToClipboard(text.c_str());
}

std::vector<uint8_t> readClientPixels(wxWindow* window, int width, int height) {
    wxClientDC dc(window);
    wxBitmap bmp(width, height);
    wxMemoryDC mem(bmp);
    mem.Blit(0, 0, width, height, &dc, 0, 0);
    // The bitmap has to leave the memory DC before it is converted, as wx does not support using a
    // bitmap that is still selected.
    mem.SelectObject(wxNullBitmap);
    const wxImage image = bmp.ConvertToImage();
    // Three bytes a pixel, row after row: 320 x 200 makes 192000. The size is computed in size_t
    // so that a large window does not overflow int, and the bytes are copied before image frees
    // them.
    return {image.GetData(), image.GetData() + size_t(width) * size_t(height) * 3};
}

void endGui() {
    g_handler->setExiting(true);
    g_handler->shutdown();
    std::fflush(stdout);
}

// The body's onGui calls are served by this thread, so it has to keep pumping; joining at once
// would leave both threads waiting. status and failure need no lock, since the worker writes them
// before done and they are read after the join.
int pumpWhileRunning(const std::function<int()>& body) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    int status = 0;
    std::thread script([&] {
        try {
            status = body();
        } catch (...) {
            // An exception that left the thread function would end the process, so it is carried
            // over and thrown again after the shutdown.
            failure = std::current_exception();
        }
        done = true;
    });
    while (!done) {
        KovaHost::UiPump::runIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    script.join();
    endGui();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return status;
}

int writeWindowPng(const std::string& path, int width, int height,
                   const std::vector<uint8_t>& pixels) {
    // No path means no picture was asked for, so pixels may be empty.
    if (path.empty()) {
        return 0;
    }
    const std::string problem = writePngBytes(path.c_str(), width, height, 3, pixels.data());
    if (!problem.empty()) {
        std::fprintf(stderr, "kova fluid ui: %s: %s\n", path.c_str(), problem.c_str());
        return 1;
    }
    std::printf("wrote %s: %d x %d\n", path.c_str(), width, height);
    return 0;
}

std::vector<std::string> readScript(const std::string& path) {
    std::vector<std::string> lines;
    if (path.empty()) {
        return lines;
    }
    std::ifstream in(path);
    if (!in) {
        usageError("cannot read the script " + path);
    }
    for (std::string l; std::getline(in, l);) {
        // A comment needs its # in the first column; an indented one is kept and handed on as a
        // script line.
        if (!l.empty() && l[0] != '#') {
            lines.push_back(l);
        }
    }
    return lines;
}

int number(std::istringstream& in, const std::string& line) {
    std::string word;
    if (!(in >> word)) {
        usageError("script line '" + line + "' is missing a number");
    }
    char* end = nullptr;
    // Base 0 takes 0x10 as 16 and 010 as 8. Trailing characters, as in 12px, are refused, and a
    // value too big for long is clamped to its limit and so falls outside the range; what passes
    // fits an int.
    const long v = std::strtol(word.c_str(), &end, 0);
    if (*end || v < -100000 || v > 100000000) {
        usageError("script line '" + line + "': '" + word + "' is not a number");
    }
    return int(v);
}

int keyCode(const std::string& name) {
    static const std::pair<const char*, int> keys[] = {
        {"enter", WXK_RETURN},      {"return", WXK_RETURN},
        {"tab", WXK_TAB},           {"backspace", WXK_BACK},
        {"escape", WXK_ESCAPE},     {"left", WXK_LEFT},
        {"right", WXK_RIGHT},       {"up", WXK_UP},
        {"down", WXK_DOWN},         {"pageup", WXK_PAGEUP},
        {"pagedown", WXK_PAGEDOWN}, {"delete", WXK_DELETE},
    };
    for (const auto& k : keys) {
        if (name == k.first) {
            return k.second;
        }
    }
    if (name.size() == 1) {
        return name[0];
    }
    usageError("key '" + name + "' is not a key name");
}

void runPointerScript(const std::vector<std::string>& lines, const PointerTarget& t) {
    auto screen = [&](int x, int y) {
        wxPoint p(x, y);
        onGui([&] { p = t.window ? t.window->ClientToScreen(p) : p; });
        return p;
    };
    auto withCtrl = [](wxUIActionSimulator& sim, bool ctrl, bool down) {
        if (ctrl) {
            down ? sim.KeyDown(WXK_CONTROL) : sim.KeyUp(WXK_CONTROL);
        }
    };
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        auto ctrlWord = [&] {
            std::string w;
            return bool(in >> w) && w == "ctrl";
        };
        if (op == "press" || op == "move" || op == "release") {
            const int x = number(in, line), y = number(in, line);
            // Ctrl is held just around the button press here, so later move and release lines run
            // without it; drag keeps it down until after the release.
            const bool ctrl = op == "press" && ctrlWord();
            const wxPoint p = screen(x, y);
            onGui([&] {
                wxUIActionSimulator sim;
                sim.MouseMove(p);
                if (op == "press") {
                    withCtrl(sim, ctrl, true);
                    sim.MouseDown();
                    withCtrl(sim, ctrl, false);
                } else if (op == "release") {
                    sim.MouseUp();
                }
            });
        } else if (op == "drag") {
            const int x0 = number(in, line), y0 = number(in, line), x1 = number(in, line),
                      y1 = number(in, line);
            const bool ctrl = ctrlWord();
            const wxPoint p0 = screen(x0, y0);
            onGui([&] {
                wxUIActionSimulator sim;
                sim.MouseMove(p0);
                withCtrl(sim, ctrl, true);
                sim.MouseDown();
            });
            settle(60);
            // A few motion events on the way, as a hand makes them.
            for (int step = 1; step <= 4; ++step) {
                // Multiplying before dividing makes the last step land exactly on the end: from 10
                // to 13 the steps are 10, 11, 12 and 13.
                const wxPoint p = screen(x0 + (x1 - x0) * step / 4, y0 + (y1 - y0) * step / 4);
                onGui([&] {
                    wxUIActionSimulator sim;
                    sim.MouseMove(p);
                });
                settle(60);
            }
            onGui([&] {
                wxUIActionSimulator sim;
                sim.MouseUp();
                withCtrl(sim, ctrl, false);
            });
        } else if (op == "dclick" || op == "rclick") {
            const int x = number(in, line), y = number(in, line);
            const wxPoint p = screen(x, y);
            onGui([&] {
                wxUIActionSimulator sim;
                sim.MouseMove(p);
                if (op == "dclick") {
                    sim.MouseDblClick();
                } else {
                    sim.MouseClick(wxMOUSE_BTN_RIGHT);
                }
            });
        } else if (op == "menu") {
            const int id = number(in, line);
            // Close the popup the last rclick opened, then deliver the choice as the menu
            // would.
            onGui([] {
                wxUIActionSimulator sim;
                sim.Char(WXK_ESCAPE);
            });
            settle();
            onGui([&] { t.menu(id); });
        } else if (op == "wheel") {
            const int x = number(in, line), y = number(in, line), delta = number(in, line);
            // XTest has no wheel in wx's simulator: the exact event, posted to the window.
            onGui([&] {
                if (!t.window) {
                    return;
                }
                // Mouse events carry window coordinates, so x and y go in unconverted. With a
                // wheel delta of 120 to a notch, 240 means two notches and a negative number turns
                // the other way.
                wxMouseEvent e(wxEVT_MOUSEWHEEL);
                e.SetEventObject(t.window);
                e.m_x = x;
                e.m_y = y;
                e.m_wheelRotation = delta;
                e.m_wheelDelta = 120;
                t.window->GetEventHandler()->ProcessEvent(e);
            });
        } else if (op == "key") {
            std::string name;
            in >> name;
            if (name != "backspace") {
                usageError("script line '" + line + "': the control takes key backspace");
            }
            onGui([&] {
                if (t.window) {
                    t.window->SetFocus();
                }
                wxUIActionSimulator sim;
                sim.Char(WXK_BACK);
            });
        } else if (op == "edit" && t.editBox) {
            std::string which, text;
            in >> which;
            // The rest of the line is the text, inner spaces included; just the one space that
            // separates it from x or y is dropped.
            std::getline(in, text);
            if (!text.empty() && text[0] == ' ') {
                text.erase(0, 1);
            }
            if (which != "x" && which != "y") {
                usageError("script line '" + line + "': edit x|y TEXT");
            }
            wxWindow* box = t.editBox(which);
            onGui([&] {
                if (!box) {
                    return;
                }
                box->SetFocus();
                wxUIActionSimulator sim;
                sim.Char('a', wxMOD_CONTROL); // select what is there: typing replaces it
                sim.Text(text.c_str());
                sim.Char(WXK_RETURN);
            });
        } else if (op == "wait") {
            // A negative time counts as 0, and the settle below is added to the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, number(in, line))));
        } else if (!t.extra || !t.extra(op, in)) {
            // extra is asked last, so it cannot replace an operation handled above.
            usageError("script line '" + line + "': unknown operation '" + op + "'");
        }
        settle();
    }
}

} // namespace kovatool::fluidui
