// The curve editor: selection, drags, the scale box, pan and zoom, the popup menu, the
// clipboard, and its painting (software raster, then the vector overlay).
#include "fluid/ui/curve_control.h"
#include "fluid/ui/diagram_clipboard.h"
#include "fluid/ui/paint_struct.h"
#include "fluid/util/clipboard_text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace TRNGUI {

namespace {

static_assert(sizeof(Rgb24) == 3, "the raster is handed on as packed RGB bytes");

constexpr int kCursorArrow = 0, kCursorCross = 3, kCursorHand = 4, kCursorMove = 5, kCursorNS = 6,
              kCursorWE = 7;

// Limits a pixel coordinate to half the int range, so that adding a radius or a handle offset to
// it later cannot overflow. The negated comparison also catches NaN, which would be undefined to
// convert to int, and sends it to the lower limit.
int toPixel(double v) {
    if (!(v > INT_MIN / 2)) {
        return INT_MIN / 2;
    }
    return v < INT_MAX / 2 ? int(v) : INT_MAX / 2;
}

// True for the outer 5 percent at either end of an axis, given as a fraction of the window. In an
// editor 200 pixels high that is y from 0 to 10 and from 190 to 200. Fractions outside 0 to 1 are
// not in a strip.
bool inEdgeStrip(double r) {
    return (r >= 0 && r <= 0.05) || (r >= 0.95 && r <= 1);
}

// Blends two packed 24-bit colours channel by channel: k = 0 gives from, k = 1 gives to. Going
// from 0x000000 to 0xFFFFFF with k = 0.5, each channel becomes 127.5, cut to 127, so the result is
// 0x7F7F7F.
int mix(int from, int to, float k) {
    int out = 0;
    for (int shift : {16, 8, 0}) {
        const int a = (from >> shift) & 0xFF, b = (to >> shift) & 0xFF;
        out |= std::clamp(int(float(a) + float(b - a) * k), 0, 255) << shift;
    }
    return out;
}

} // namespace

TorvaneMulticurveEditor::TorvaneMulticurveEditor(TorvaneCurveControl* ownerArg) : owner(ownerArg) {}

TorvaneMulticurveEditor::~TorvaneMulticurveEditor() {
    dropPaint();
}

bool TorvaneMulticurveEditor::active() {
    return owner && owner->isActive();
}

// Pixel rows grow downwards while values grow upwards, so y is measured from the view's top edge.
// With a view centred on (0.5, 0.5), size 1 x 1, in 400 x 200 pixels, the value (0.25, 0.75) lands
// on pixel (100, 50). Needs an owner; callers check for one first.
Point TorvaneMulticurveEditor::pixelOf(float x, float y) const {
    const DiagramView& v = owner->view;
    const double left = double(v.cx) - double(v.width) / 2,
                 top = double(v.cy) + double(v.height) / 2;
    return {toPixel((x - left) / v.width * widthPx), toPixel((top - y) / v.height * heightPx)};
}

// The inverse of pixelOf, except that pixelOf cuts to whole pixels. With no size yet there is
// nothing to divide by, and the view's centre is returned.
void TorvaneMulticurveEditor::valueAt(float px, float py, float& vx, float& vy) const {
    const DiagramView& v = owner->view;
    const double left = double(v.cx) - double(v.width) / 2,
                 top = double(v.cy) + double(v.height) / 2;
    vx = widthPx > 0 ? float(left + double(px) / widthPx * v.width) : v.cx;
    vy = heightPx > 0 ? float(top - double(py) / heightPx * v.height) : v.cy;
}

int TorvaneMulticurveEditor::hitTest(int x, int y, float radius) const {
    if (!owner) {
        return -1;
    }
    // Squared distances are compared in double: a far-off point may sit at the limit set by
    // toPixel, where squaring ints would overflow.
    const double r2 = double(radius) * radius;
    for (int i = 0; i < curve.pointCount(); ++i) {
        const Point p = pixelOf(curve.x[i], curve.y[i]);
        const double dx = double(p.x) - x, dy = double(p.y) - y;
        if (dx * dx + dy * dy <= r2) {
            return i;
        }
    }
    return -1;
}

// Takes the pixel bounds of the selected points, widens them by the key radius and puts the
// handles 5 pixels outside two opposite corners. For points at (100, 150) and (300, 50) with
// radius 4, the box is 96, 46, 304, 154 and the handles are at (91, 159) and (309, 41).
bool TorvaneMulticurveEditor::scaleBox(int box[4], Point& handle1, Point& handle2) const {
    if (!owner || curve.selectedCount() < 2) {
        return false;
    }
    bool any = false;
    for (int i = 0; i < curve.pointCount(); ++i) {
        if (!curve.selected[i]) {
            continue;
        }
        const Point p = pixelOf(curve.x[i], curve.y[i]);
        // The first selected point seeds all four sides; starting from zero would stretch the box
        // to the window's corner.
        if (!any) {
            box[0] = box[2] = p.x;
            box[1] = box[3] = p.y;
            any = true;
        }
        box[0] = std::min(box[0], p.x);
        box[1] = std::min(box[1], p.y);
        box[2] = std::max(box[2], p.x);
        box[3] = std::max(box[3], p.y);
    }
    const int r = owner->settings.keyRadius;
    box[0] -= r, box[1] -= r, box[2] += r, box[3] += r;
    handle1 = {box[0] - 5, box[3] + 5}; // left of and below the lower-left corner
    handle2 = {box[2] + 5, box[1] - 5}; // right of and above the upper-right corner
    return true;
}

void TorvaneMulticurveEditor::redrawGroup() {
    if (owner) {
        owner->redraw(true, false, false);
    }
}

void TorvaneMulticurveEditor::notify(int phase) {
    if (owner) {
        owner->notifyCurve(phase);
    }
}

// Replaces the data without telling the listeners; a caller that wants them told does it itself.
// The key limits are written after the copy so that they come from this control's settings and not
// from the curve passed in.
void TorvaneMulticurveEditor::setCurve(const IxtRamps::MultiCurve& c, bool fit) {
    curve = c;
    curve.clearSelection();
    if (owner) {
        curve.minX = owner->settings.keyLimits[0];
        curve.minY = owner->settings.keyLimits[1];
        curve.maxX = owner->settings.keyLimits[2];
        curve.maxY = owner->settings.keyLimits[3];
        if (fit) {
            fitSelection();
        }
    }
    InvalidateRect(nullptr, 0);
}

int TorvaneMulticurveEditor::addPointAt(int px, int py) {
    if (!owner) {
        return -1;
    }
    float vx = 0, vy = 0;
    valueAt(float(px), float(py), vx, vy);
    // A negative index means that the model refused the point. Selection, edit boxes and listeners
    // then stay as they are.
    const int index = curve.addPoint(vx, vy, IxtRamps::Spline);
    if (index >= 0) {
        curve.clearSelection();
        curve.selected[index] = true;
        // Called once the new key is the only selected one, because the boxes are filled for a
        // single selection only.
        owner->updateEditBoxes();
        redrawGroup();
        notify(3);
    }
    return index;
}

void TorvaneMulticurveEditor::fitSelection() {
    if (!owner) {
        return;
    }
    float lo[2] = {0, 0}, hi[2] = {0, 0};
    // With nothing selected, or no bounds to be had from the selection, the whole diagram is
    // fitted instead.
    if (!curve.hasSelection() || curve.selectionBounds(lo, hi) <= 0) {
        owner->fitAll();
        return;
    }
    FitBox box;
    box.addPoint(lo[0], lo[1]);
    box.addPoint(hi[0], hi[1]);
    owner->view = fitView(owner->view, box, owner->settings.viewLimits);
    // The strip is redrawn as well, since it shows the same horizontal view.
    owner->redraw(true, true, false);
}

// Changes the view's size by the factors 1 + fx and 1 + fy, then moves the centre so that the
// value (vx, vy) returns to the pixel it had before. A factor within 1e-6 of zero leaves its axis
// alone, so zooming one axis does not shift the other by rounding.
void TorvaneMulticurveEditor::zoomAround(float vx, float vy, float fx, float fy) {
    const bool zx = std::fabs(fx) > 1e-6f, zy = std::fabs(fy) > 1e-6f;
    if (!owner || (!zx && !zy)) {
        return;
    }
    const Point before = pixelOf(vx, vy);
    DiagramView& v = owner->view;
    if (zx) {
        v.width *= 1 + fx;
    }
    if (zy) {
        v.height *= 1 + fy;
    }
    // The limits are applied before the anchor is measured again, because they may change the new
    // size or centre. The correction below has to work from the view that really results.
    owner->clampView(false);
    const Point after = pixelOf(vx, vy);
    if (zx && widthPx > 0) {
        // If the anchor moved right by some pixels, the centre moves right by the same distance in
        // values, which carries the anchor back. In y the sign is reversed because pixels run
        // downwards.
        v.cx += float(after.x - before.x) * v.width / float(widthPx);
    }
    if (zy && heightPx > 0) {
        v.cy -= float(after.y - before.y) * v.height / float(heightPx);
    }
    // The correction may have pushed the view over a limit again, so it is clamped once more; near
    // a limit the anchor can therefore drift.
    owner->clampView(true);
}

void TorvaneMulticurveEditor::endDrag() {
    m_cursor.release(); // also when the capture is lost or the window goes mid-drag
    const int state = dragState;
    // Set to idle before the listeners are told, so that a listener calling back into the editor
    // finds no drag running.
    dragState = Idle;
    // Relies on the order of the DragState values: from KeyPressed up, a state has announced phase
    // 0 and owes a phase 2. A rubber band lies below and ends silently. A key pressed and released
    // without moving still sends both phases.
    if (state >= KeyPressed) {
        draggedPoint = -1;
        notify(2);
    }
}

// Decides what the press grabs: first a scale handle when scale mode is on, then a point, and
// otherwise the start of a rubber band. The capture is taken first so that the drag keeps
// receiving moves outside the window.
int TorvaneMulticurveEditor::OnLButtonDown(int x, int y, int ctrl, int) {
    if (!active()) {
        return -1;
    }
    const float s = TorvaneCurveControl::uiScale();
    if (!mouseCaptured) {
        CaptureMouse();
        mouseCaptured = true;
        captureTarget = this;
    }
    if (dragState == Idle) {
        int box[4];
        Point h1, h2;
        int handle = 0;
        if (scaleMode && scaleBox(box, h1, h2)) {
            auto near = [&](Point h) {
                const long long dx = h.x - x, dy = h.y - y;
                // Within 5 pixels, the radius the handles are drawn with. The upper-right handle
                // wins if both are in reach.
                return dx * dx + dy * dy <= 25;
            };
            handle = near(h2) ? 2 : near(h1) ? 1 : 0;
        }
        if (handle) {
            float lo[2], hi[2];
            curve.selectionBounds(lo, hi);
            dragState = ScaleHandlePressed;
            // Scaling computes each step from this copy, so its rounding does not add up over the
            // drag.
            dragSnapshot = curve;
            pressPosition[0] = float(x);
            pressPosition[1] = float(y);
            // The pivot is the corner opposite the grabbed handle: the low corner for the
            // upper-right handle, the high corner for the lower-left one.
            scalePivot[0] = handle == 2 ? lo[0] : hi[0];
            scalePivot[1] = handle == 2 ? lo[1] : hi[1];
            float vx, vy;
            valueAt(float(x), float(y), vx, vy);
            // Measured from the value under the mouse, not from the corner of the selection. At
            // the press position the factor is therefore exactly 1, and the selection does not
            // jump when the drag starts.
            scaleSize[0] = vx - scalePivot[0];
            scaleSize[1] = vy - scalePivot[1];
            notify(0);
        } else {
            const int hit = hitTest(x, y, float(owner->settings.keyRadius) * s);
            if (hit >= 0) {
                // Ctrl toggles the hit point and leaves the others. Without it, a click on a point
                // already selected keeps the whole selection, so that several points can be
                // dragged together.
                if (ctrl) {
                    curve.selected[hit] = !curve.selected[hit];
                } else if (!curve.selected[hit]) {
                    curve.clearSelection();
                    curve.selected[hit] = true;
                }
                pressPosition[0] = float(x);
                pressPosition[1] = float(y);
                draggedPoint = hit;
                dragState = KeyPressed;
                notify(0);
                m_cursor.confine(*this, widthPx, heightPx);
            } else if (!ctrl) {
                curve.clearSelection();
            }
        }
    }
    // Still idle means that neither a handle nor a point was hit. Starting a rubber band also
    // leaves scale mode.
    if (dragState == Idle) {
        rubberBand[0] = rubberBand[2] = float(x);
        rubberBand[1] = rubberBand[3] = float(y);
        dragState = RubberBand;
        scaleMode = false;
    }
    if (owner) {
        owner->updateEditBoxes();
    }
    redrawGroup();
    return -1;
}

int TorvaneMulticurveEditor::OnLButtonUp(int, int, int ctrl, int) {
    m_cursor.release();
    if (mouseCaptured) {
        // The flag is cleared and m_releasing set before the release, because the back end may
        // report the lost capture from inside ReleaseMouse. OnCaptureChanged then returns at once
        // instead of ending the drag a second time.
        mouseCaptured = false;
        m_releasing = true;
        ReleaseMouse();
        m_releasing = false;
    }
    if (dragState == Idle) {
        return -1;
    }
    if (!active()) {
        // The editor went inactive mid-drag: the drag still ends, so that the listeners' phase
        // 0 meets its phase 2 (an undo hold closes), as a lost capture ends it.
        endDrag();
        redrawGroup();
        return -1;
    }
    if (dragState == RubberBand) {
        // With ctrl the points inside the band are added to the selection; without it they replace
        // it. A plain click on empty space gives a band without area, which in effect deselects.
        if (!ctrl) {
            curve.clearSelection();
        }
        float ax, ay, bx, by;
        valueAt(rubberBand[0], rubberBand[1], ax, ay);
        valueAt(rubberBand[2], rubberBand[3], bx, by);
        // The band may have been drawn in any direction, and y runs opposite to pixels, so the
        // corners are sorted after conversion to values.
        const float x0 = std::min(ax, bx), x1 = std::max(ax, bx);
        const float y0 = std::min(ay, by), y1 = std::max(ay, by);
        for (int i = 0; i < curve.pointCount(); ++i) {
            if (curve.x[i] >= x0 && curve.x[i] <= x1 && curve.y[i] >= y0 && curve.y[i] <= y1) {
                curve.selected[i] = true;
            }
        }
        dragState = Idle;
    } else {
        endDrag();
    }
    if (owner) {
        owner->updateEditBoxes();
    }
    redrawGroup();
    return -1;
}

int TorvaneMulticurveEditor::OnCaptureChanged() {
    // Our own release is handled by the button-up; a capture taken away ends the drag, so the
    // listeners' phase 0 always meets its phase 2.
    if (m_releasing || !mouseCaptured) {
        return -1;
    }
    mouseCaptured = false;
    if (dragState != Idle) {
        endDrag();
        if (owner) {
            owner->updateEditBoxes();
        }
        redrawGroup();
    }
    return -1;
}

// Scales the selected keys of the snapshot about the pivot. With the pivot at 0.2 and the press at
// 0.6, scaleSize is 0.4; moving the mouse to 0.8 gives the factor 0.6 / 0.4 = 1.5, and a key at
// 0.4 goes to 0.2 + 0.2 * 1.5 = 0.5. An axis without extent at the press keeps the factor 1.
void TorvaneMulticurveEditor::scaleTo(float vx, float vy) {
    const float fx = scaleSize[0] != 0 ? (vx - scalePivot[0]) / scaleSize[0] : 1.0f;
    const float fy = scaleSize[1] != 0 ? (vy - scalePivot[1]) / scaleSize[1] : 1.0f;
    if (!std::isfinite(fx) || !std::isfinite(fy)) {
        return;
    }
    IxtRamps::MultiCurve c(dragSnapshot);
    // The snapshot supplies the points, while the limits come from the curve as it is now.
    c.minX = curve.minX, c.minY = curve.minY, c.maxX = curve.maxX, c.maxY = curve.maxY;
    auto scale = [&](int i) {
        c.x[i] = scalePivot[0] + (c.x[i] - scalePivot[0]) * fx;
        c.y[i] = scalePivot[1] + (c.y[i] - scalePivot[1]) * fy;
    };
    for (int i = 0; i < c.pointCount(); ++i) {
        if (!dragSnapshot.selected[i]) {
            continue;
        }
        const int t = dragSnapshot.types[i];
        // The type decides what moves. A Bezier key takes both handles along, whether or not they
        // are selected; a handle selected without its key stays put, since scaling it here as well
        // would move it twice when the key is selected.
        if (t == IxtRamps::Linear || t == IxtRamps::Spline) {
            scale(i);
        } else if (IxtRamps::isBezierKey(t)) {
            const int in = dragSnapshot.inHandleIndex(i), out = dragSnapshot.outHandleIndex(i);
            if (in < 0 || out < 0) {
                continue;
            }
            scale(i);
            scale(in);
            scale(out);
            // A negative factor mirrors the selection in x, so the handle that was left of its key
            // is now right of it. The two types are swapped to keep the in-handle before the key
            // and the out-handle after it.
            if (fx < 0) {
                c.types[in] = IxtRamps::OutHandle;
                c.types[out] = IxtRamps::InHandle;
            }
        }
    }
    c.sortPoints();
    // A result that breaks the model's rules is dropped without a notification. The curve keeps
    // the last valid step, and the next mouse move starts again from the snapshot.
    if (c.isValid()) {
        curve = c;
        redrawGroup();
        notify(1);
    }
}

int TorvaneMulticurveEditor::OnMouseMove(int x, int y, int ctrl, int) {
    if (!active()) {
        SetCursor(kCursorArrow);
        return -1;
    }
    DiagramView& v = owner->view;
    if (panning && widthPx > 0 && heightPx > 0) {
        // Ctrl turns panning into zooming about the value where the middle button went down. Each
        // axis stays still until the mouse is 5 pixels from that start. Moving 40 pixels right in
        // an editor 400 wide gives fx = -0.1, so the view narrows to 0.9 of its width.
        if (ctrl) {
            const float fx = std::abs(float(x) - panStartPixel[0]) >= 5
                                 ? float(lastMouse[0] - x) / float(widthPx)
                                 : 0.0f;
            const float fy = std::abs(float(y) - panStartPixel[1]) >= 5
                                 ? float(y - lastMouse[1]) / float(heightPx)
                                 : 0.0f;
            zoomAround(panStartValue[0], panStartValue[1], fx, fy);
        } else {
            // The content follows the mouse: moving 40 of 400 pixels to the right lowers the
            // centre by a tenth of the view's width.
            v.cx -= float(x - lastMouse[0]) / float(widthPx) * v.width;
            v.cy -= float(lastMouse[1] - y) / float(heightPx) * v.height;
            owner->clampView(true);
            SetCursor(kCursorHand);
        }
    }
    const float s = TorvaneCurveControl::uiScale();
    // A press becomes a drag only beyond 3 pixels from where it began, so a slightly shaky click
    // does not move a key.
    const auto far = [&] {
        const float dx = float(x) - pressPosition[0], dy = float(y) - pressPosition[1];
        return dx * dx + dy * dy > 9;
    };
    switch (dragState) {
    case Idle:
        if (hitTest(x, y, float(owner->settings.keyRadius) * s) >= 0) {
            SetCursor(kCursorMove);
        } else if (heightPx > 0 && inEdgeStrip(double(y) / heightPx)) {
            SetCursor(kCursorWE);
        } else if (widthPx > 0 && inEdgeStrip(double(x) / widthPx)) {
            SetCursor(kCursorNS);
        } else {
            SetCursor(panning ? kCursorHand : kCursorArrow);
        }
        break;
    case RubberBand:
        rubberBand[2] = float(x);
        rubberBand[3] = float(y);
        redrawGroup();
        break;
    case KeyPressed:
        SetCursor(kCursorMove);
        if (!far()) {
            break;
        }
        dragState = KeyDragging;
        [[fallthrough]];
    case KeyDragging:
        SetCursor(kCursorMove);
        if (draggedPoint >= 0 && draggedPoint < curve.pointCount()) {
            float vx, vy;
            valueAt(float(x), float(y), vx, vy);
            // The offset is taken from the point's present position to the mouse, so each step
            // covers only what is left to move. The returned index replaces draggedPoint, which
            // keeps the drag on the right point if the move changes its place in the list.
            draggedPoint = curve.offsetSelectedPoints(vx - curve.x[draggedPoint],
                                                      vy - curve.y[draggedPoint], draggedPoint, 0);
            notify(1);
            owner->updateEditBoxes();
            redrawGroup();
        }
        break;
    case ScaleHandlePressed:
        SetCursor(kCursorCross);
        if (!far()) {
            break;
        }
        dragState = Scaling;
        [[fallthrough]];
    case Scaling: {
        SetCursor(kCursorCross);
        float vx, vy;
        valueAt(float(x), float(y), vx, vy);
        scaleTo(vx, vy);
        break;
    }
    default:
        break;
    }
    // Updated at the end of each handled move, because panning and zooming above work with the
    // distance since the previous one.
    lastMouse[0] = x;
    lastMouse[1] = y;
    return -1;
}

// Panning does not capture the mouse, so a button released outside would go unnoticed; leaving the
// window therefore ends it.
int TorvaneMulticurveEditor::OnMouseLeave(int, int, int, int) {
    panning = false;
    return -1;
}

int TorvaneMulticurveEditor::OnMButtonDown(int x, int y, int, int) {
    if (!active()) {
        return -1;
    }
    panning = true;
    panStartPixel[0] = float(x);
    panStartPixel[1] = float(y);
    valueAt(float(x), float(y), panStartValue[0], panStartValue[1]);
    lastMouse[0] = x;
    lastMouse[1] = y;
    return -1;
}

int TorvaneMulticurveEditor::OnMButtonUp(int, int, int, int) {
    panning = false;
    return -1;
}

int TorvaneMulticurveEditor::OnMouseWheel(int delta, int x, int y) {
    if (!active() || widthPx <= 0 || heightPx <= 0) {
        return -1;
    }
    // A positive delta zooms in: 120 gives f = -0.15, so the view shrinks to 0.85 of its size.
    const float f = float(-delta) * 0.00125f;
    // With a point under the mouse the zoom is anchored on its exact value, so that the point
    // stays in place; otherwise it is anchored on the value below the mouse.
    const int hit =
        hitTest(x, y, float(owner->settings.keyRadius) * TorvaneCurveControl::uiScale());
    float vx, vy;
    if (hit >= 0) {
        vx = curve.x[hit];
        vy = curve.y[hit];
    } else {
        valueAt(float(x), float(y), vx, vy);
    }
    // The top and bottom strips are tested first, so in a corner the zoom is horizontal only.
    if (inEdgeStrip(double(y) / heightPx)) {
        zoomAround(vx, vy, f, 0);
    } else if (inEdgeStrip(double(x) / widthPx)) {
        zoomAround(vx, vy, 0, f);
    } else {
        zoomAround(vx, vy, f, f);
    }
    return -1;
}

int TorvaneMulticurveEditor::OnLButtonDblClk(int x, int y, int, int) {
    if (active() && dragState == Idle) {
        addPointAt(x, y);
    }
    return -1;
}

int TorvaneMulticurveEditor::OnKeyUp(int key) {
    if (!active() || key != 8) {
        return -1;
    }
    // Deleting renumbers the points, so the boxes are refreshed from the selection that remains
    // before the listeners are told.
    curve.deleteSelectedPoints();
    owner->updateEditBoxes();
    redrawGroup();
    notify(3);
    return -1;
}

// Opens the menu for the current selection. A right click on an unselected point selects it alone
// first, so that the commands act on what was clicked; a click on empty space keeps the selection.
// The menu is refused during a drag, whose indices a command could upset.
int TorvaneMulticurveEditor::OnRButtonDown(int x, int y, int, int) {
    if (!active() || dragState != Idle) {
        return -1;
    }
    // Kept for "Add Point", whose command arrives without a position.
    menuPosition[0] = x;
    menuPosition[1] = y;
    const int hit = hitTest(x, y, float(owner->settings.keyRadius));
    if (hit >= 0 && !curve.selected[hit]) {
        curve.clearSelection();
        curve.selected[hit] = true;
        owner->updateEditBoxes();
        redrawGroup();
    }
    const int selected = curve.selectedCount();
    bool selectedKey = false;
    int single = -1;
    for (int i = 0; i < curve.pointCount(); ++i) {
        if (curve.selected[i]) {
            // The type and delete entries need at least one selected key; a selection made up of
            // handles alone does not offer them.
            selectedKey = selectedKey || !IxtRamps::isHandle(curve.types[i]);
            if (single < 0) {
                single = i;
            }
        }
    }
    // A single point cannot be changed to the type it already has. With several selected the entry
    // stays enabled, since their types may differ.
    const auto kindEnabled = [&](int kind) {
        return selected > 1 || (selected == 1 && curve.types[single] != kind);
    };
    Menu* menu = newMenu();
    if (!menu) {
        return -1;
    }
    menu->addItem(10000, "Add Point (Double Click)", 0, hit < 0);
    menu->addSeparator();
    if (selectedKey) {
        menu->addItem(10007, "Make Linear", 0, kindEnabled(IxtRamps::Linear));
        menu->addItem(10008, "Make Spline", 0, kindEnabled(IxtRamps::Spline));
        menu->addItem(10010, "Make Smooth Bezier", 0, kindEnabled(IxtRamps::SmoothBezier));
        menu->addItem(10009, "Make Free Bezier", 0, kindEnabled(IxtRamps::FreeBezier));
        menu->addSeparator();
        if (selected > 1) {
            menu->addItem(10001, "Scale Selection", 0, true);
        }
    }
    menu->addItem(10002, selected > 0 ? "Fit Selection in View" : "Fit in View", 0, true);
    menu->addSeparator();
    menu->addItem(10003, selected > 0 ? "Copy Selection" : "Copy Entire Diagram", 0, true);
    menu->addItem(10004, "Paste Entire Diagram", 0, true);
    if (selectedKey) {
        menu->addSeparator();
        menu->addItem(10005, "Delete Selection (Backspace)", 0, selected > 0);
    }
    menu->addSeparator();
    menu->addItem(10006, "Select All", 0, true);
    PopupMenu(menu, x, y);
    deleteMenu(menu);
    return -1;
}

void TorvaneMulticurveEditor::copy() {
    const std::string text = diagramClipboardText(curve);
    TRNUtils::copyTextToClipboard(text.c_str());
}

void TorvaneMulticurveEditor::paste() {
    const TRNUtils::TrnString text = TRNUtils::getClipboardText();
    // The view and the listeners are touched only when the text was accepted as a diagram.
    if (pasteDiagramText(curve, text.c_str(), size_t(text.length()))) {
        fitSelection();
        notify(3);
    }
}

// Runs a menu entry by the code it was added with. Menu codes are accepted only with id -1, and
// unknown ones return before the refresh at the end. Entries that change the data send a single
// phase 3.
int TorvaneMulticurveEditor::OnCommand(int code, int id) {
    if (id != -1 || !active()) {
        return -1;
    }
    switch (code) {
    case 10000:
        addPointAt(menuPosition[0], menuPosition[1]);
        break;
    case 10001:
        // Only turns the scale box on. The scaling itself starts when one of its handles is
        // pressed.
        scaleMode = true;
        break;
    case 10002:
        fitSelection();
        break;
    case 10003:
        copy();
        break;
    case 10004:
        paste();
        break;
    case 10005:
        curve.deleteSelectedPoints();
        notify(3);
        break;
    case 10006:
        for (int i = 0; i < curve.pointCount(); ++i) {
            curve.selected[i] = true;
        }
        break;
    case 10007:
    case 10008:
    case 10009:
    case 10010: {
        // Indexed by the command code minus 10007, so the order here must match the codes given to
        // the menu entries: 10009 is the free Bezier and 10010 the smooth one, although the menu
        // lists them the other way round.
        static constexpr int kinds[] = {IxtRamps::Linear, IxtRamps::Spline, IxtRamps::FreeBezier,
                                        IxtRamps::SmoothBezier};
        const int kind = kinds[code - 10007];
        if (curve.hasSelection()) {
            // A retype that adds or removes handles changes the indices: walk again from the
            // first point. Each key changes kind once, so the restarts are bounded.
            int restarts = 0;
            for (int i = 0; i < curve.pointCount();) {
                if (curve.selected[i] &&
                    curve.setPointType(i, kind, owner->view.width, int(owner->view.height),
                                       owner->settings.endMode) &&
                    restarts++ < 4 * curve.pointCount() + 16) {
                    i = 0;
                } else {
                    ++i;
                }
            }
            notify(3);
        }
        break;
    }
    default:
        return -1;
    }
    owner->updateEditBoxes();
    redrawGroup();
    return -1;
}

void TorvaneMulticurveEditor::dropPaint() {
    if (memoryPaint) {
        deleteMemoryPaintStruct(memoryPaint);
        memoryPaint = nullptr;
    }
}

// The off-screen context has the old size, so it is dropped and made again by the next paint.
int TorvaneMulticurveEditor::OnSize(int width, int height) {
    dropPaint();
    const int oldW = widthPx, oldH = heightPx;
    widthPx = width;
    heightPx = height;
    // Keeps the values per pixel constant, so resizing shows more or less of the diagram instead
    // of stretching it: a view 1 wide at 400 pixels becomes 2 wide at 800. The first size event
    // has no earlier size to compare with and leaves the view alone.
    if (owner && oldW > 0 && oldH > 0 && width > 0 && height > 0) {
        owner->view.width = owner->view.width / float(oldW) * float(width);
        owner->view.height = owner->view.height / float(oldH) * float(height);
        owner->clampView(true);
    }
    return -1;
}

void TorvaneMulticurveEditor::OnDestroy() {
    // A drag cut short still ends for the listeners (an undo hold begun at phase 0 closes).
    if (dragState >= KeyPressed) {
        endDrag();
    }
    dragState = Idle;
    dropPaint();
    // Clears the composite's pointer only if it still names this editor, so that the composite
    // never reaches a destroyed window.
    if (owner && owner->editor == this) {
        owner->editor = nullptr;
    }
}

// Draws in layers: the software raster first, then handle lines and points, then the selection or
// scale box, and the labels last. All of it goes to an off-screen context that is copied to the
// window in one step, which avoids flicker.
int TorvaneMulticurveEditor::OnPaint(PaintStruct* ps) {
    if (widthPx <= 0 || heightPx <= 0) {
        GetClientSize(widthPx, heightPx); // painted before its first size event
    }
    if (!owner || !ps || widthPx <= 0 || heightPx <= 0) {
        return -1;
    }
    const int W = widthPx, H = heightPx;
    const DiagramSettings& st = owner->settings;
    const float s = TorvaneCurveControl::uiScale();
    const bool act = active();
    raster.reset(W, H);
    raster.render(st, owner->view, act, &curve);
    if (!memoryPaint) {
        memoryPaint = newMemoryPaintStruct(W, H);
    }
    // Without an off-screen context the overlay goes straight to the window.
    PaintStruct* dc = memoryPaint ? memoryPaint : ps;
    // The pixel array is passed as plain bytes, which works only while a pixel is exactly three
    // bytes with no padding.
    dc->drawRGB(0, 0, W, H, reinterpret_cast<const uint8_t*>(raster.pixels().data()));

    const DiagramView& v = owner->view;
    const double left = double(v.cx) - double(v.width) / 2,
                 top = double(v.cy) + double(v.height) / 2;
    auto at = [&](float x, float y) {
        return Point{toPixel(W * (x - left) / v.width), toPixel(H * (top - y) / v.height)};
    };
    for (int i = 0; i < curve.pointCount(); ++i) {
        const Point p = at(curve.x[i], curve.y[i]);
        const bool handle = IxtRamps::isHandle(curve.types[i]);
        if (handle) {
            // A handle is joined to its key by a line. The line is drawn before the handle's own
            // circle, so the circle covers its end.
            const int key = curve.handleKeyIndex(i);
            if (key >= 0) {
                const Point k = at(curve.x[key], curve.y[key]);
                dc->setBrush(st.handleLineColor);
                dc->setPen(st.handleLineColor, 1);
                dc->drawLine(p.x, p.y, k.x, k.y);
            }
        }
        const int c = curve.selected[i] ? st.selectedKeyColor : st.keyColor;
        dc->setBrush(c);
        dc->setPen(c, 1);
        dc->drawCircle(p.x, p.y, int(float(handle ? st.handleRadius : st.keyRadius) * s));
    }
    int box[4];
    Point h1, h2;
    const auto edges = [&](int x0, int y0, int x1, int y1) {
        dc->drawLine(x0, y0, x1, y0);
        dc->drawLine(x1, y0, x1, y1);
        dc->drawLine(x1, y1, x0, y1);
        dc->drawLine(x0, y1, x0, y0);
    };
    // Band corners are kept in the order they were dragged, so they are sorted here before
    // drawing. The band takes precedence over the scale box.
    if (dragState == RubberBand) {
        dc->setBrush(st.selectionColor);
        dc->setPen(st.selectionColor, 1);
        edges(int(std::min(rubberBand[0], rubberBand[2])),
              int(std::min(rubberBand[1], rubberBand[3])),
              int(std::max(rubberBand[0], rubberBand[2])),
              int(std::max(rubberBand[1], rubberBand[3])));
    } else if (scaleMode && scaleBox(box, h1, h2)) {
        dc->setBrush(st.selectionColor);
        dc->setPen(st.selectionColor, 1);
        edges(box[0], box[1], box[2], box[3]);
        dc->drawCircle(h1.x, h1.y, 5);
        dc->drawCircle(h2.x, h2.y, 5);
    }
    if (act) {
        // A copy of the raster's labels, extended by a "0" on each edge where the axes' zero
        // falls.
        std::vector<KeyValueDraw> labels = raster.labels();
        labels.push_back({at(0, 0).x, 0, 1.0f, "0"});
        labels.push_back({0, at(0, 0).y, 1.0f, "0"});
        dc->setFontParams(8, 0, 0, 0, "Arial");
        dc->setTextBackground(-1);
        for (const KeyValueDraw& l : labels) {
            // Weak labels fade into the background: a strength of 0.03125 or less gives 0 and the
            // label takes the background colour, 0.1 gives 0.55, and from 0.15625 on the text
            // colour is used in full.
            const float k = std::clamp(8 * l.strength - 0.25f, 0.0f, 1.0f);
            dc->setTextColor(mix(st.backgroundColor, st.textColor, k));
            dc->drawText(l.x, l.y, l.text.c_str(), 0, nullptr);
        }
    } else {
        owner->view = DiagramView{0, 0, 2, 2};
        // Passes false because asking for a redraw from inside a paint would lead to another
        // paint.
        owner->clampView(false);
        dc->setFontParams(st.inactiveFontSize, 0, 0, 2, "Arial");
        dc->setTextBackground(-1);
        dc->setTextColor(0x9F9F9F);
        const char* text = owner->isExpanded() ? "Expanded" : "Inactive";
        int tw = 0, th = 0;
        // The text's height is needed to centre it vertically; its width is not used here.
        dc->getTextExtent(text, &tw, &th);
        dc->drawText(W / 2, (H - th) / 2, text, 3, nullptr);
    }
    if (memoryPaint) {
        ps->blitFrom(memoryPaint);
    }
    return -1;
}

} // namespace TRNGUI
