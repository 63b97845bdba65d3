// The colour-gradient strip: selection, drags, horizontal pan and zoom, the popup menu, the
// clipboard, the colour selector, and its painting.
#include "fluid/ui/curve_control.h"
#include "fluid/ui/gradient_clipboard.h"
#include "fluid/ui/paint_struct.h"
#include "fluid/util/clipboard_text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace TRNGUI {

namespace {

constexpr int kCursorArrow = 0, kCursorHand = 4, kCursorWE = 7;

// Scales by 256 rather than 255, then clamps and truncates, so the 256 levels get equal shares of
// 0 to 1. Component 0 ends in the highest byte: {1, 0.5, 0} gives 255, 128, 0, packed as 0xFF8000.
int rgbOf(const float c[3]) {
    int out = 0;
    for (int k = 0; k < 3; ++k) {
        out = (out << 8) | int(std::clamp(256.0f * c[k], 0.0f, 255.0f));
    }
    return out;
}

} // namespace

TorvaneColorGradient::TorvaneColorGradient(TorvaneCurveControl* ownerArg) : owner(ownerArg) {}

TorvaneColorGradient::~TorvaneColorGradient() {
    dropPaint();
}

bool TorvaneColorGradient::create(GUIHandler* guiHandler, TorvaneCurveControl* ownerArg, int width,
                                  int height) {
    owner = ownerArg;
    setClassName("DiagramCurve");
    // A non-zero result from Create is a failure, and the method leaves before the size and drag
    // state are set.
    if (Create(guiHandler, ownerArg, "", ownerArg ? 8 : 5637, 0, -1, 0, 0, width, height, -1, -1) !=
        0) {
        return false;
    }
    SetClientSize(width, height);
    dragState = Idle;
    draggedKey = -1;
    return true;
}

// A true result also proves owner non-null, which is why the handlers use owner without a further
// check once this has passed.
bool TorvaneColorGradient::active() {
    return owner && owner->isActive();
}

// Phases as sent from here: 0 when a key is pressed, 1 for each drag step, 2 when the drag ends or
// a press on empty strip clears the selection, 3 for a finished edit such as add, delete or paste.
// Colour changes pass on the phase their caller gives.
void TorvaneColorGradient::notify(int phase) {
    if (owner) {
        owner->notifyGradient(phase);
    }
}

// Maps a position to a pixel column; owner must be set. With the view centred on 10, 4 wide, on a
// 200 pixel strip, the left edge is 8 and position 9 lands in column 50.
int TorvaneColorGradient::columnOf(float position) const {
    const DiagramView& v = owner->view;
    const double left = double(v.cx) - double(v.width) / 2;
    const double c = (position - left) / v.width * widthPx;
    // Written as a negated comparison so that NaN, from a zero-width view for instance, also takes
    // this branch. Bounding both ends to half the int range keeps the difference of two columns
    // within int, which OnPaint needs for b - a.
    if (!(c > INT_MIN / 2)) {
        return INT_MIN / 2;
    }
    return c < INT_MAX / 2 ? int(c) : INT_MAX / 2;
}

// The inverse of columnOf: column 50 in that same view gives 8 + 50 / 200 * 4 = 9. Before the
// strip has a width it answers with the view centre instead of dividing by zero.
float TorvaneColorGradient::valueAtColumn(float px) const {
    const DiagramView& v = owner->view;
    return widthPx > 0 ? float(double(v.cx) - double(v.width) / 2 + double(px) / widthPx * v.width)
                       : v.cx;
}

// Compares horizontally only, with the radius itself counting as a hit. Where keys overlap, the
// lowest index wins even if a later key is nearer.
int TorvaneColorGradient::hitTest(int x) const {
    if (!owner) {
        return -1;
    }
    const float r = float(owner->settings.keyRadius) * TorvaneCurveControl::uiScale();
    for (int i = 0; i < gradient.keyCount(); ++i) {
        if (std::fabs(float(columnOf(gradient.positions.keys[i].v) - x)) <= r) {
            return i;
        }
    }
    return -1;
}

void TorvaneColorGradient::setGradient(const IxtRamps::Gradient& g, bool fit) {
    gradient.assign(g);
    gradient.sortKeys();
    // Clearing comes before the fit on purpose: with nothing selected, fitSelection falls through
    // to the owner's fitAll. No notify is sent from here.
    gradient.clearSelection();
    if (fit) {
        fitSelection();
    }
    InvalidateRect(nullptr, 0);
}

void TorvaneColorGradient::setSelectedColor(const float rgb[3], int phase, bool restoreBackup) {
    for (int i = 0; i < gradient.keyCount(); ++i) {
        if (gradient.selected[i]) {
            for (int k = 0; k < 3; ++k) {
                gradient.colours[k].keys[i].v = rgb[k];
            }
        }
    }
    gradient.sortKeys(); // prepares the component curves again
    // Restoring comes last, so the gradient saved by openSelector replaces the colours just
    // written. Listeners are then told of the restored state.
    if (restoreBackup) {
        gradient.assign(colorBackup);
    }
    notify(phase);
    Redraw(nullptr);
}

// Frames the selected keys by position alone. With no key selected it hands over to the owner's
// fitAll, so a caller need not test the selection first.
void TorvaneColorGradient::fitSelection() {
    if (!owner) {
        return;
    }
    FitBox box;
    for (int i = 0; i < gradient.keyCount(); ++i) {
        if (gradient.selected[i]) {
            box.addX(gradient.positions.keys[i].v);
        }
    }
    if (box.items == 0) {
        owner->fitAll();
        return;
    }
    owner->view = fitView(owner->view, box, owner->settings.viewLimits);
    owner->redraw(true, true, false);
}

void TorvaneColorGradient::openSelector(const float rgb[3]) {
    // Saved before the selector can change anything, so that setSelectedColor can bring this state
    // back.
    colorBackup.assign(gradient);
    if (colorSelector && owner) {
        float c[3] = {rgb[0], rgb[1], rgb[2]};
        colorSelector->pickColor(owner, c);
    }
}

int TorvaneColorGradient::addKeyAt(int px) {
    if (!owner) {
        return -1;
    }
    const float x = valueAtColumn(float(px));
    // The negated test turns away NaN as well as positions outside the key limits.
    if (!(x >= owner->settings.keyLimits[0] && x <= owner->settings.keyLimits[2])) {
        return -1;
    }
    gradient.sortKeys();
    float c[3];
    // The new key takes the colour the gradient already has at x, so adding it leaves that point
    // looking as before. Sorting first prepares the curves for evaluate.
    gradient.evaluate(x, c);
    const int index = gradient.addKey(x, c);
    if (gradient.isValidKey(index)) {
        gradient.clearSelection();
        gradient.selected[index] = true;
        Redraw(nullptr);
    }
    notify(3);
    // Runs after the key is in and selected: the selector's colour then goes to that key, and
    // restoring the backup undoes the colour but keeps the key.
    openSelector(c);
    return index;
}

int TorvaneColorGradient::OnLButtonDown(int x, int, int ctrl, int) {
    if (!mouseCaptured) {
        CaptureMouse();
        mouseCaptured = true;
        captureTarget = this;
    }
    if (active() && dragState == Idle) {
        const int hit = hitTest(x);
        if (hit >= 0) {
            if (ctrl) {
                gradient.selected[hit] = !gradient.selected[hit];
            } else if (!gradient.selected[hit]) {
                // A plain press on an unselected key makes it the sole selection. On a key already
                // selected nothing changes here, so a group can be dragged by one of its members.
                gradient.clearSelection();
                gradient.selected[hit] = true;
            }
            draggedKey = hit;
            dragState = KeyPressed;
            pressX = float(x);
            notify(0);
            // The confinement ends in OnLButtonUp, OnCaptureChanged or OnDestroy; a new way of
            // ending a drag must release it too.
            m_cursor.confine(*this, widthPx, heightPx);
        } else if (!ctrl) {
            gradient.clearSelection();
            notify(2);
        }
        // Still Idle means no key was hit, so the press starts a rubber band of zero width at x.
        if (dragState == Idle) {
            dragState = RubberBand;
            bandX0 = bandX1 = float(x);
        }
    }
    Redraw(nullptr);
    return -1;
}

int TorvaneColorGradient::OnLButtonUp(int, int, int ctrl, int) {
    m_cursor.release();
    if (mouseCaptured) {
        mouseCaptured = false;
        // Keeps OnCaptureChanged from treating our own release as a lost capture. Otherwise it
        // could set dragState to Idle before the code below has applied the rubber band.
        m_releasing = true;
        ReleaseMouse();
        m_releasing = false;
    }
    if (!active()) {
        // The strip went inactive mid-drag: the drag still ends, so that the listeners' phase 0
        // meets its phase 2 (an undo hold closes), as a lost capture ends it.
        if (dragState == KeyPressed || dragState == KeyDragging) {
            draggedKey = -1;
            notify(2);
        }
        if (dragState != Idle) {
            dragState = Idle;
            Redraw(nullptr);
        }
        return -1;
    }
    if (dragState == KeyPressed || dragState == KeyDragging) {
        dragState = Idle;
        draggedKey = -1;
        notify(2);
    } else if (dragState == RubberBand) {
        // Without ctrl the band replaces the selection; with ctrl it adds to it.
        if (!ctrl) {
            gradient.clearSelection();
        }
        // Whole columns are used, as the painted band uses them. The band may have been drawn
        // leftwards, hence the min and max below; keys exactly on either end are included.
        const float a = valueAtColumn(std::trunc(bandX0)), b = valueAtColumn(std::trunc(bandX1));
        const float lo = std::min(a, b), hi = std::max(a, b);
        for (int i = 0; i < gradient.keyCount(); ++i) {
            const float p = gradient.positions.keys[i].v;
            if (p >= lo && p <= hi) {
                gradient.selected[i] = true;
            }
        }
        dragState = Idle;
    }
    Redraw(nullptr);
    return -1;
}

// Handles a capture lost without a button release. A key drag ends with phase 2 and its keys stay
// where the last move put them; a rubber band is dropped without selecting anything.
int TorvaneColorGradient::OnCaptureChanged() {
    if (m_releasing || !mouseCaptured) {
        return -1;
    }
    mouseCaptured = false;
    m_cursor.release();
    if (dragState == KeyPressed || dragState == KeyDragging) {
        draggedKey = -1;
        notify(2);
    }
    dragState = Idle;
    Redraw(nullptr);
    return -1;
}

int TorvaneColorGradient::OnMouseMove(int x, int y, int, int) {
    if (!active()) {
        SetCursor(kCursorArrow);
        return -1;
    }
    // A reference, so panning writes straight into the owner's view.
    DiagramView& v = owner->view;
    bool viewMoved = false, stripChanged = false;
    if (panning && widthPx > 0) {
        const float old = v.cx;
        // Moves the centre against the mouse so the colours follow it: 10 pixels right, in a view
        // 4 wide over 200 pixels, lowers cx by 0.2.
        v.cx -= v.width / float(widthPx) * float(x - lastMouse[0]);
        const DiagramView clamped = TRNGUI::clampView(v, owner->settings.viewLimits);
        if (clamped.cx != v.cx || clamped.width != v.width) {
            v.cx = old; // the move would leave the limits
        }
        viewMoved = v.cx != old;
        SetCursor(kCursorHand);
    }
    switch (dragState) {
    case RubberBand:
        bandX1 = float(x);
        stripChanged = true;
        break;
    case KeyPressed:
        // Up to 3 pixels from the press still counts as a click, so a slightly shaky press leaves
        // the key in place. At 4 the drag starts, and the fallthrough applies this same move.
        if (std::fabs(pressX - float(x)) <= 3) {
            break;
        }
        dragState = KeyDragging;
        [[fallthrough]];
    case KeyDragging:
        SetCursor(kCursorWE);
        if (gradient.isValidKey(draggedKey)) {
            // The offset is measured from the dragged key's present position, so steps don't
            // accumulate error. The returned index is kept because the next move looks the dragged
            // key up by it.
            draggedKey = gradient.moveSelectedKeys(
                valueAtColumn(float(x)) - gradient.positions.keys[draggedKey].v, draggedKey);
            notify(1);
            stripChanged = true;
        }
        break;
    default:
        if (hitTest(x) >= 0) {
            SetCursor(kCursorWE);
        } else {
            SetCursor(panning ? kCursorHand : kCursorArrow);
        }
        break;
    }
    lastMouse[0] = x;
    lastMouse[1] = y;
    if (viewMoved) {
        owner->redraw(true, false, false);
    }
    if (stripChanged || viewMoved) {
        Redraw(nullptr);
    }
    return -1;
}

int TorvaneColorGradient::OnMouseLeave(int, int, int, int) {
    panning = false;
    return -1;
}

int TorvaneColorGradient::OnMButtonDown(int x, int y, int, int) {
    if (active()) {
        panning = true;
        // Sets the starting point, so that the first pan step measures from the press.
        lastMouse[0] = x;
        lastMouse[1] = y;
    }
    return -1;
}

int TorvaneColorGradient::OnMButtonUp(int, int, int, int) {
    panning = false;
    return -1;
}

int TorvaneColorGradient::OnMouseWheel(int delta, int x, int) {
    if (!active() || widthPx <= 0) {
        return -1;
    }
    const int hit = hitTest(x);
    // Zooming pivots on the key under the cursor, or else on the value there.
    const float centre = hit >= 0 ? gradient.positions.keys[hit].v : valueAtColumn(float(x));
    const int before = columnOf(centre);
    DiagramView& v = owner->view;
    // A delta of 120 multiplies the width by 0.85, and -120 by 1.15.
    v.width *= 1 - float(delta) * 0.00125f;
    const int after = columnOf(centre);
    // Shifts the view to bring the pivot back to its old column. Zooming from width 4 to 3.4
    // around 9, with centre 10 and 200 pixels, moves it from column 50 to 41; cx then drops by 9 *
    // 3.4 / 200 = 0.153.
    v.cx += float(after - before) * v.width / float(widthPx);
    owner->clampView(true);
    return -1;
}

int TorvaneColorGradient::OnLButtonDblClk(int x, int, int, int) {
    if (!active() || dragState != Idle) {
        return -1;
    }
    const int hit = hitTest(x);
    if (hit < 0) {
        addKeyAt(x);
        return -1;
    }
    gradient.clearSelection();
    gradient.selected[hit] = true;
    Redraw(nullptr);
    const float c[3] = {gradient.colours[0].keys[hit].v, gradient.colours[1].keys[hit].v,
                        gradient.colours[2].keys[hit].v};
    openSelector(c);
    return -1;
}

int TorvaneColorGradient::OnKeyUp(int key) {
    if (!active() || key != 8) {
        return -1;
    }
    gradient.deleteSelectedKeys();
    Redraw(nullptr);
    notify(3);
    return -1;
}

int TorvaneColorGradient::OnRButtonDown(int x, int y, int, int) {
    if (dragState != Idle) {
        return -1;
    }
    // Remembered because the menu command arrives without coordinates; OnCommand adds the new
    // point at this column.
    menuPosition[0] = x;
    menuPosition[1] = y;
    if (!active()) {
        return -1;
    }
    const bool any = gradient.hasSelection();
    Menu* menu = newMenu();
    if (!menu) {
        return -1;
    }
    menu->addItem(10000, "Add Point (Double Click)", 0, hitTest(x) < 0);
    menu->addSeparator();
    menu->addItem(10001, any ? "Fit Selection in View" : "Fit in View", 0, gradient.keyCount() > 0);
    menu->addSeparator();
    menu->addSeparator();
    menu->addItem(10002, any ? "Copy Selection" : "Copy Entire Gradient", 0, true);
    menu->addItem(10003, "Paste Entire Gradient", 0, true);
    menu->addItem(10005, "Delete Selection (Backspace)", 0, any);
    menu->addItem(10006, "Change Selection Color", 0, any);
    menu->addSeparator();
    menu->addItem(10004, "Select All", 0, true);
    PopupMenu(menu, x, y);
    deleteMenu(menu);
    return -1;
}

void TorvaneColorGradient::copy() {
    TRNUtils::copyTextToClipboard(gradientClipboardText(gradient).c_str());
}

void TorvaneColorGradient::paste() {
    const TRNUtils::TrnString text = TRNUtils::getClipboardText();
    // A text that isn't accepted causes neither a refit nor a notification.
    if (pasteGradientText(gradient, text.c_str(), size_t(text.length()))) {
        fitSelection();
        notify(3);
    }
}

int TorvaneColorGradient::OnCommand(int code, int id) {
    if (id != -1 || !active()) {
        return -1;
    }
    switch (code) {
    case 10000:
        addKeyAt(menuPosition[0]);
        break;
    case 10001:
        fitSelection();
        break;
    case 10002:
        copy();
        break;
    case 10003:
        paste();
        break;
    case 10004:
        for (int i = 0; i < gradient.keyCount(); ++i) {
            gradient.selected[i] = true;
        }
        Redraw(nullptr);
        break;
    case 10005:
        gradient.deleteSelectedKeys();
        notify(3);
        Redraw(nullptr);
        break;
    case 10006: {
        float sum[3] = {0, 0, 0};
        int n = 0;
        for (int i = 0; i < gradient.keyCount(); ++i) {
            if (gradient.selected[i]) {
                for (int k = 0; k < 3; ++k) {
                    sum[k] += gradient.colours[k].keys[i].v;
                }
                ++n;
            }
        }
        // The selector opens on the mean colour of the selection: reds of 0.2 and 0.6 show as 0.4.
        // The colour picked then goes to every selected key. The test also prevents a division by
        // zero.
        if (n > 0) {
            const float average[3] = {sum[0] / float(n), sum[1] / float(n), sum[2] / float(n)};
            openSelector(average);
        }
        break;
    }
    default:
        return -1;
    }
    return -1;
}

void TorvaneColorGradient::dropPaint() {
    if (memoryPaint) {
        deleteMemoryPaintStruct(memoryPaint);
        // Nulling the pointer makes repeated calls harmless, as when OnDestroy is followed by the
        // destructor, and tells OnPaint to make a new buffer.
        memoryPaint = nullptr;
    }
}

void TorvaneColorGradient::OnDestroy() {
    m_cursor.release();
    if (dragState == KeyPressed || dragState == KeyDragging) {
        draggedKey = -1;
        notify(2); // an undo hold begun at phase 0 closes
    }
    dragState = Idle;
    dropPaint();
    // Unlinks only itself, so an owner that already points to another strip keeps that one.
    if (owner && owner->gradient == this) {
        owner->gradient = nullptr;
    }
}

int TorvaneColorGradient::OnSize(int width, int height) {
    // The buffer has the old dimensions; the next OnPaint makes one of the new size.
    dropPaint();
    const int oldW = widthPx;
    widthPx = width;
    heightPx = height;
    // The value per pixel stays, unless a curve editor keeps the view.
    if (owner && !owner->editor && oldW > 0 && width > 0) {
        // The centre stays put, so the range grows or shrinks equally on both sides: 4 across 200
        // pixels becomes 6 across 300. An old width of 0, as at first sizing, is left out because
        // it gives no scale.
        owner->view.width = owner->view.width / float(oldW) * float(width);
    }
    return -1;
}

int TorvaneColorGradient::OnPaint(PaintStruct* ps) {
    if (widthPx <= 0 || heightPx <= 0) {
        GetClientSize(widthPx, heightPx);
    }
    if (!owner || !ps || widthPx <= 0 || heightPx <= 0) {
        return -1;
    }
    const DiagramSettings& st = owner->settings;
    const int W = widthPx, H = heightPx;
    const float s = TorvaneCurveControl::uiScale();
    const bool act = active();
    if (!memoryPaint) {
        memoryPaint = newMemoryPaintStruct(W, H);
    }
    // Without a buffer the strip is drawn straight to the window's paint structure, and the blit
    // at the end is skipped.
    PaintStruct* dc = memoryPaint ? memoryPaint : ps;
    gradient.sortKeys();
    const float inv = 1.0f / st.displayGamma;
    const int b0 = int(std::min(bandX0, bandX1)), b1 = int(std::max(bandX0, bandX1));
    for (int i = 0; i < W; ++i) {
        float c[3];
        gradient.evaluate(valueAtColumn(float(i)), c);
        for (float& k : c) {
            k = std::pow(k, inv);
            if (dragState == RubberBand && i >= b0 && i <= b1) {
                // Inverts and halves the displayed component, so the band shows on light and dark
                // alike: 1 becomes 0, and 0 becomes 0.5.
                k = (1 - k) * 0.5f;
            }
        }
        const int colour = rgbOf(c);
        dc->setPen(colour, 1);
        dc->drawLine(i, 0, i, H);
    }
    if (act && st.dataRangeHigh > st.dataRangeLow) {
        const int a = columnOf(st.dataRangeLow), b = columnOf(st.dataRangeHigh);
        dc->setPen(st.rangeBandColor, 1);
        dc->setBrush(st.rangeBandColor);
        dc->drawLine(a, 0, a, H);
        dc->drawLine(b, 0, b, H);
        dc->drawRect(a, 0, b - a, int(10 * s));
    }
    const int d = int(float(st.keyRadius) * s);
    // Each key is drawn as two triangles pointing inwards from the bottom and top edges. A scaled
    // radius of 6 gives a base of 12 pixels and a tip 9 pixels in, since 9.96 is truncated.
    const int tip = int(1.66f * float(d));
    for (int i = 0; i < gradient.keyCount(); ++i) {
        const int x = columnOf(gradient.positions.keys[i].v);
        dc->setBrush(gradient.selected[i] ? st.selectedKeyColor : st.keyColor);
        dc->setPen(0x000000, 1);
        const Point bottom[3] = {{x - d, H}, {x + d, H}, {x, H - tip}};
        const Point top[3] = {{x + d, 0}, {x - d, 0}, {x, tip}};
        dc->drawPolygon(bottom, 3);
        dc->drawPolygon(top, 3);
    }
    if (!owner->editor) {
        dc->setFontParams(8, 0, 0, 0, "Arial");
        dc->setTextColor(st.textColor);
        dc->setTextBackground(st.backgroundColor);
        const DiagramView& v = owner->view;
        char text[64];
        // Without a curve editor the strip labels the two ends of its visible range itself.
        std::snprintf(text, sizeof text, "%g", double(v.cx) - double(v.width) / 2);
        dc->drawText(0, 0, text, 0, nullptr);
        std::snprintf(text, sizeof text, "%g", double(v.cx) + double(v.width) / 2);
        dc->drawText(W, 0, text, 2, nullptr);
    }
    if (!act) {
        dc->setFontParams(25, 0, 0, 2, "Arial");
        dc->setTextBackground(-1);
        dc->setTextColor(0x9F9F9F);
        const char* text = owner->isExpanded() ? "Expanded" : "Inactive";
        int tw = 0, th = 0;
        // The height is measured first because the label is centred vertically by hand.
        dc->getTextExtent(text, &tw, &th);
        dc->drawText(W / 2, (H - th) / 2, text, 3, nullptr);
    }
    if (memoryPaint) {
        ps->blitFrom(memoryPaint);
    }
    return -1;
}

} // namespace TRNGUI
