// What the windowed kova fluid ui commands share: the GUI handler they run on, calls on its
// GUI thread, the scripts' lines and numbers, real input through the X server.
#pragma once

#include "fluid/ui/gui_handler.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kovatool::fluidui {

// The handler the command started (mode 1: a GUI thread of its own).
extern TRNGUI::GUIHandler* g_handler;

// Runs f on the GUI thread and waits for it.
void onGui(const std::function<void()>& f);
// Lets the GUI thread take in what the X server delivered.
void settle(int ms = 120);
// The script's lines without empty ones and '#' comments; a usage error when unreadable.
std::vector<std::string> readScript(const std::string& path);
// The next word of a script line as an integer (C notation); a usage error otherwise.
int number(std::istringstream& in, const std::string& line);
// A wx key code by name ("enter", "backspace", ...) or a single character.
int keyCode(const std::string& name);

} // namespace kovatool::fluidui
