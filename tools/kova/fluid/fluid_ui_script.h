// What the windowed kova fluid ui commands share: the GUI handler they run on, calls on its
// GUI thread, the scripts' lines and numbers, real input through the X server.
#pragma once

#include "fluid/ui/gui_handler.h"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

class wxWindow;

namespace kovatool::fluidui {

// The handler the command started (mode 1: a GUI thread of its own).
extern TRNGUI::GUIHandler* g_handler;

// Runs f on the GUI thread and waits for it.
void onGui(const std::function<void()>& f);
// Lets the GUI thread take in what the X server delivered.
void settle(int ms = 120);
// Mode 1 on the X display: sets DISPLAY and starts the GUI thread; a usage error when the
// display does not open.
void startGuiThreadOn(const std::string& display);
// Puts the text of a file on the clipboard; a usage error when unreadable.
void preloadClipboard(const std::string& path);
// On the GUI thread: the top-left width x height pixels of the window's client area, RGB rows.
std::vector<uint8_t> readClientPixels(wxWindow* window, int width, int height);
// Ends the GUI thread and flushes what the command printed.
void endGui();
// Mode 0: runs body on a thread of its own while this thread, the host's UI thread, pumps; then
// ends the GUI thread. Answers body's status or throws what it threw.
int pumpWhileRunning(const std::function<int()>& body);
// Writes RGB pixels as a PNG at path and says so on stdout: 0, or 1 with the error on stderr.
int writeWindowPng(const std::string& path, int width, int height,
                   const std::vector<uint8_t>& pixels);
// The script's lines without empty ones and '#' comments; a usage error when unreadable.
std::vector<std::string> readScript(const std::string& path);
// The next word of a script line as an integer (C notation); a usage error otherwise.
int number(std::istringstream& in, const std::string& line);
// A wx key code by name ("enter", "backspace", ...) or a single character.
int keyCode(const std::string& name);

// What a pointer script drives: the window whose client pixels the coordinates are, and what
// the control does with a menu choice, an edit box line and the script's own operations.
struct PointerTarget {
    wxWindow* window = nullptr;
    std::function<void(int id)> menu;                                  // on the GUI thread
    std::function<wxWindow*(const std::string& which)> editBox;        // null: no edit boxes
    std::function<bool(const std::string& op, std::istringstream& in)> // false: unknown
        extra;
};
// Runs the lines with real input: press X Y [ctrl], move X Y, release X Y,
// drag X0 Y0 X1 Y1 [ctrl], dclick X Y, rclick X Y, menu ID, wheel X Y DELTA, key backspace,
// edit x|y TEXT, wait MS, and what extra takes; a usage error for anything else.
void runPointerScript(const std::vector<std::string>& lines, const PointerTarget& target);

} // namespace kovatool::fluidui
