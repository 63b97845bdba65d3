// The expanded copy of a diagram control in a top-level host window, and its allocator. The
// window is a kovawin window of the class "TorvaneFDExpandedDiagramContainerClass" owned by the
// host's main window and announced to the host; the toolkit shows it through the host-window
// bridge, which reflects the user's moves, sizes and close into it. Host UI thread only.
#pragma once

#include "fluid/ui/curve_control.h"
#include "fluid/ui/gen_wnd.h"

struct HWND__;

namespace TRNGUI {

class TorvaneCurveControlExpand3dsMax final : public IxtRamps::RampUiExpandInterface {
public:
    TorvaneCurveControlExpand3dsMax() = default;
    ~TorvaneCurveControlExpand3dsMax() override;

    bool create(GUIHandler* guiHandler, const char* title, int x, int y, int width, int height,
                bool hasCurve, bool hasGradient, TorvaneCurveControl* smallControl) override;
    // Destroys the window when open; the small control then releases this object, so nothing
    // of it may be used afterwards.
    void destroy() override;
    TorvaneCurveControl* control() override { return m_control; }
    bool windowRect(int& x, int& y, int& width, int& height) override;

    HWND__* hwnd = nullptr;

private:
    // The host window as a toolkit window (kind 8); a member, so it deletes nothing.
    class Container final : public GenWnd {
    public:
        void Release() override {}
    };

    static intptr_t procedure(HWND__* hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);

    Container m_container;
    TorvaneCurveControl* m_control = nullptr;
    bool m_destroying = false; // inside WM_DESTROY
};

class TorvaneCurveControlExpandAllocator3dsMax final
    : public IxtRamps::RampUiExpandAllocatorInterface {
public:
    IxtRamps::RampUiExpandInterface* allocate() override;
    void release(IxtRamps::RampUiExpandInterface* expanded) override;
};

constexpr const char16_t* kExpandedWindowClass = u"TorvaneFDExpandedDiagramContainerClass";

} // namespace TRNGUI
