/*
 * Turns mouse input on a point control into a selection, a drag or a zoom, leaving the points
 * themselves to the subclass through hitTest, pointCount and pointScreenPosition. A button press
 * sets a bit in interaction, moves act on that bit, and the release clears it and reports to the
 * parent. The selection array holds 0 for unselected, 1 for selected and 2 for a point inside a
 * rubber band still being drawn. The Alt zoom runs ahead of all this in preTranslate, driven by a
 * timer, and swallows the mouse messages it uses.
 */
#include "fluid/util/multi_point.h"

#include "fluid/util/message_box.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/menu.h"
#include "platform/os/win32/message_queue.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace TRNUtils {

namespace K = KovaOS;

MultiPoint::MultiPoint() = default;

MultiPoint::~MultiPoint() {
    // A zoom still running would leave its timer ticking for a control that is gone.
    if (hwnd && (interaction & kAltZoom)) {
        K::killTimer(hwnd, kZoomTimer);
    }
}

std::u16string MultiPoint::registryKey() const {
    char16_t name[64] = {};
    K::getClassName(hwnd, name, 64);
    return std::u16string(u"software\\zudozedido\\MP\\") + name;
}

void MultiPoint::onCreate(K::CreateStruct*) {
    const uint32_t size = uint32_t(readRegistryInt(registryKey().c_str(), u"Mark size", 9));
    // The cast to unsigned sends a negative stored value to the upper limit: -1 becomes 4294967295
    // and then 100.
    markSize = size > 100 ? 100 : size;
}

void MultiPoint::ensureSelection() {
    const int n = pointCount();
    // Only grows the array, so entries already set survive when points have been added since the
    // last click.
    if (selection.size() < n) {
        const int32_t zero = 0;
        selection.setSize(n, &zero);
    }
}

int MultiPoint::isSelected(int index) const {
    return index >= 0 && index < selection.size() ? selection[index] : 0;
}

void MultiPoint::clearSelection() {
    const int32_t zero = 0;
    // Emptying first makes each entry a new one for the second call, so no earlier mark is carried
    // over.
    selection.setSize(0);
    selection.setSize(pointCount(), &zero);
}

void MultiPoint::redraw(bool erase) {
    surfaceFlags |= kDirty;
    if (hwnd) {
        K::invalidateRect(hwnd, nullptr, erase);
    }
}

void MultiPoint::setCurrent(int index) {
    // The early return keeps code 11 to real changes; repeated clicks on one point send it once.
    if (index == current) {
        return;
    }
    current = index;
    (owner ? owner : this)->notifyParent(kCurrentChanged, index);
}

void MultiPoint::showRange() {
    const HWND parent = K::getParent(hwnd);
    for (int k = 0; k < 4; ++k) {
        if (!rangeIds[k]) {
            continue;
        }
        float lo = 0, hi = 0;
        // k / 2 is the axis and k % 2 picks the end, so rangeIds runs minimum, maximum of axis 0,
        // then of axis 1; k = 3 shows the maximum of axis 1. An id of 0 means no such item.
        getRange(k / 2, &lo, &hi);
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", double(k % 2 ? hi : lo));
        K::setDlgItemText(parent, rangeIds[k], std::u16string(text, text + std::strlen(text)));
    }
}

void MultiPoint::onLButtonDown(int x, int y, uint32_t keys) {
    const int hit = hitTest({x, y});
    // Must be read before setCurrent, which overwrites current.
    const bool changed = hit != current;
    setCurrent(hit);
    // Capture keeps moves and the release coming when the mouse leaves the window; onLButtonUp
    // gives it back.
    K::setCapture(hwnd);
    redraw();
    currentPoint = {x, y};
    ensureSelection();
    const bool ctrl = keys & K::MK_CONTROL;
    if (hit < 0) {
        interaction |= kRubberBand;
        anchor = {x, y};
        if (!ctrl) {
            clearSelection();
        }
        return;
    }
    if (!ctrl) {
        // A press on a point that is already selected keeps the whole selection, so a drag can
        // start from a group.
        if (!isSelected(hit)) {
            clearSelection();
            selection[hit] = 1;
        }
        interaction |= kDragging;
        notifyParent(kEditBegins, hit);
        K::POINT p{0, 0};
        pointScreenPosition(&p, hit);
        // In a drag the anchor is the offset from mouse to point, while in a rubber band it is the
        // fixed corner. A point at (100, 80) pressed at (101, 79) gives (-1, 1), which the
        // subclass adds to each mouse position so the point does not jump.
        anchor = {p.x - x, p.y - y};
        if (changed && hwnd) {
            K::invalidateRect(hwnd, nullptr, true);
        }
        return;
    }
    // With Ctrl the point is toggled and no drag starts. Switching it off also drops it as the
    // current point, which sends a second notification.
    selection[hit] = isSelected(hit) ? 0 : 1;
    if (!selection[hit]) {
        setCurrent(-1);
    }
}

void MultiPoint::onMouseMove(int x, int y, uint32_t) {
    if (!(interaction & kRubberBand)) {
        return;
    }
    currentPoint = {x, y}; // the band's moving corner, drawn by the owner's paint
    // The band's result is rebuilt on each move, so points it no longer covers lose their mark.
    clearSelection();
    for (int i = 0; i < pointCount() && i < selection.size(); ++i) {
        K::POINT p{0, 0};
        pointScreenPosition(&p, i);
        if (pointInRect(float(anchor.x), float(anchor.y), float(x), float(y), float(p.x),
                        float(p.y))) {
            selection[i] = 2;
        }
    }
    redraw();
}

void MultiPoint::onLButtonUp(int, int, uint32_t) {
    if (interaction & kRubberBand) {
        interaction &= ~kRubberBand;
        // Makes the band's provisional marks permanent.
        for (int32_t& s : selection) {
            if (s == 2) {
                s = 1;
            }
        }
        redraw();
    }
    if (interaction & kDragging) {
        // The bit goes before the notification, so a parent that looks at interaction already sees
        // the drag as over.
        interaction &= ~kDragging;
        notifyParent(kEditEnds, current);
    }
    K::releaseCapture();
}

void MultiPoint::onRButtonDown(int x, int y, uint32_t) {
    const int hit = hitTest({x, y});
    if (hit != current) {
        setCurrent(hit);
        redraw();
    }
    menuPoint = {x, y};
    ensureSelection();
    int selected = 0;
    for (int32_t s : selection) {
        selected += s != 0;
    }
    // A current point counts as a target even when nothing is selected, so Delete stays enabled
    // for it. Delete is greyed again once all points are selected, and Edit needs exactly one
    // selected point.
    const bool none = current < 0 && selected == 0;
    const K::HMENU menu = K::createPopupMenu();
    auto entry = [&](const char16_t* text, int id, bool grey) {
        K::appendMenu(menu, K::MF_STRING | (grey ? K::MF_GRAYED : 0), uintptr_t(id), text);
    };
    entry(u"Add Mark", kAddMark, false);
    entry(u"Delete Selected", kDeleteSelected, none || selected >= pointCount());
    entry(u"Edit Mark...", kEditMark, none || selected != 1);
    K::appendMenu(menu, K::MF_SEPARATOR, 0, nullptr);
    entry(u"Fit in View", kFitInView, false);
    entry(u"Clear All Marks", kClearAll, false);
    entry(u"Load from File...", kLoadFromFile, false);
    entry(u"Save to File...", kSaveToFile, false);
    entry(u"Mark size...", kMarkSize, false);
    addMenuItems(menu);
    popupMenu(x, y, menu, nullptr);
    K::destroyMenu(menu);
}

void MultiPoint::onCommand(int id) {
    if (id == kMarkSize) {
        markSizeDialog();
    }
}

void MultiPoint::markSizeDialog() {
    char text[64];
    std::snprintf(text, sizeof text, "%d", int(markSize));
    char16_t buffer[64] = {};
    for (int i = 0; text[i] && i < 63; ++i) {
        buffer[i] = char16_t(text[i]);
    }
    Input(u"Mark size", buffer, 64, hwnd);
    char narrow[64] = {};
    for (int i = 0; buffer[i] && i < 63; ++i) {
        narrow[i] = buffer[i] < 0x80 ? char(buffer[i]) : '?';
    }
    unsigned value = 0;
    // Reads the leading number only, so "12?" gives 12. Nothing is stored when it fails, and the
    // old size stays.
    if (std::sscanf(narrow, "%u", &value) != 1) {
        trnMessageBox("Invalid input", 0x10, nullptr, nullptr, nullptr, -1, nullptr);
        return;
    }
    markSize = value > 100 ? 100 : value;
    writeRegistryInt(registryKey().c_str(), u"Mark size", int(markSize));
    redraw();
}

void MultiPoint::stopZoom() {
    interaction &= ~kAltZoom;
    K::killTimer(hwnd, kZoomTimer);
    K::releaseCapture();
}

bool MultiPoint::preTranslate(K::UINT* msg, K::WPARAM* w, K::LPARAM* l) {
    const K::UINT m = *msg;
    const bool mouse = m >= K::WM_MOUSEMOVE && m <= K::WM_MOUSEWHEEL;
    const bool alt = K::getKeyState(K::VK_MENU) < 0;
    if (interaction & kAltZoom) {
        if (m == K::WM_TIMER && *w == kZoomTimer) {
            // A negative key state means the button is down. Left zooms one step in, right one
            // step out, and left wins when both are held.
            const int delta = K::getKeyState(K::VK_LBUTTON) < 0   ? 1
                              : K::getKeyState(K::VK_RBUTTON) < 0 ? -1
                                                                  : 0;
            if (delta) {
                onMouseWheel(menuPoint.x, menuPoint.y, 0, delta);
            }
            return true;
        }
        // Either button's release ends the zoom, and so does the first mouse message that arrives
        // with Alt up.
        if (m == K::WM_LBUTTONUP || m == K::WM_RBUTTONUP || (mouse && !alt)) {
            stopZoom();
            return true;
        }
        if (mouse) {
            return true;
        }
        return false;
    }
    if (alt && (m == K::WM_LBUTTONDOWN || m == K::WM_LBUTTONDBLCLK || m == K::WM_RBUTTONDOWN)) {
        interaction |= kAltZoom;
        // The coordinates are signed 16-bit halves of the message parameter, x low and y high. For
        // a y-up surface y is turned to match what the handlers get: with height 100, 0 becomes
        // 99.
        int y = int16_t(uint16_t((*l >> 16) & 0xFFFF));
        if (pixels && (surfaceFlags & kYUp)) {
            y = height - y - 1;
        }
        menuPoint = {int16_t(uint16_t(*l & 0xFFFF)), y};
        K::setTimer(hwnd, kZoomTimer, 20);
        K::setCapture(hwnd);
        return true;
    }
    return false;
}

} // namespace TRNUtils
