/*
 * Turns a window's client area into a screen rectangle for the system-wide cursor clip and
 * remembers whether it took hold, so release() leaves alone a clip it never set.
 */
#include "fluid/ui/cursor_clip.h"

#include "fluid/ui/gen_wnd.h"
#include "platform/os/win32/input.h"

namespace TRNGUI {

void CursorConfinement::confine(GenWnd& window, int width, int height) {
    if (!window.window || width <= 0 || height <= 0) {
        return;
    }
    Point origin{0, 0};
    window.ClientToScreen(origin);
    const KovaOS::RECT r{origin.x, origin.y, origin.x + width, origin.y + height};
    m_on = KovaOS::clipCursor(&r);
}

void CursorConfinement::release() {
    if (m_on) {
        m_on = false;
        KovaOS::clipCursor(nullptr);
    }
}

} // namespace TRNGUI
