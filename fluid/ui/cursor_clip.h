// The system cursor kept inside a control while one of its keys is dragged, so a drag cannot
// leave the control and end over another window.
#pragma once

namespace TRNGUI {

class GenWnd;

class CursorConfinement {
public:
    // Confines the cursor to window's client rectangle (width x height pixels) on the screen;
    // nothing without a window or with an empty size.
    void confine(GenWnd& window, int width, int height);
    // Frees the cursor when this confined it.
    void release();
    bool active() const { return m_on; }

private:
    bool m_on = false;
};

} // namespace TRNGUI
