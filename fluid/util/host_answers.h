// What the module's message boxes and progress window need of the host, as an interface the
// grid object binds at load (the library never includes the host): the main window, whether
// the host runs without user interaction, and its colour manager's colours; and the integer
// table of a parameter block that records muted messages.
#pragma once

#include "platform/os/win32/gdi.h"
#include "platform/os/win32/window_class.h"

#include <cstdint>

namespace TRNUtils {

struct HostColors {
    KovaOS::COLORREF background = 0xFFFFFF;
    KovaOS::COLORREF text = 0;
    KovaOS::HBRUSH brush = nullptr; // the background's brush, the host's to keep
};

class MessageHost {
public:
    virtual ~MessageHost() = default;
    // The parent of every box.
    virtual KovaOS::HWND mainWindow() = 0;
    // The host runs without user interaction: no box is shown.
    virtual bool isQuiet() = 0;
    // Null when the host has none.
    virtual const HostColors* colorManager() = 0;
};

// The host bound now; with none: no parent, not quiet, no colour manager.
void setMessageHost(MessageHost* host);
MessageHost* messageHost();
KovaOS::HWND hostMainWindow();
bool hostIsQuiet();
const HostColors* hostColors();

// An integer-table parameter of a parameter block (the grid object's "dontshow").
class IntTableParam {
public:
    virtual ~IntTableParam() = default;
    virtual int count(int param) = 0;
    // New entries are 0.
    virtual void setCount(int param, int n) = 0;
    virtual int get(int param, int index) = 0;
    virtual void set(int param, int index, int value) = 0;
};

} // namespace TRNUtils
