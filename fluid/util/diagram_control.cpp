/*
 * Draws and edits a curve in a window, either as two splines for x and y over a common parameter
 * or as a Bezier curve whose points come in triples of handle, key, handle. The points exist
 * twice: in axis units in values, and as fractions of the view in the splines or bezier. After an
 * edit of one side or of the view, syncPoints or syncAndRedraw brings them together, with 0 to go
 * from values and 1 for the reverse; the other direction would overwrite the edit. On a log axis
 * the view holds powers of ten.
 */
#include "fluid/util/diagram_control.h"

#include "fluid/util/gradient_control.h"
#include "fluid/util/message_box.h"
#include "platform/os/file.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/window.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace TRNUtils {

namespace K = KovaOS;

namespace {

constexpr int kVkDelete = 0x2E;

bool finite(float v) {
    return std::isfinite(v);
}

// A pixel coordinate from a float, kept in int range (NaN at 0).
int toPixel(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    return int(std::clamp(v, -1e9, 1e9));
}

// A sub-step count, kept where an int64_t holds it.
int64_t toCount(double v) {
    return std::isfinite(v) ? int64_t(std::clamp(v, -1e17, 1e17)) : 0;
}

bool writeAll(FILE* f, const void* p, size_t n) {
    return std::fwrite(p, 1, n, f) == n;
}

bool readAll(FILE* f, void* p, size_t n) {
    return std::fread(p, 1, n, f) == n;
}

std::string narrowPath(const char16_t* file) {
    std::string path;
    for (const char16_t* c = file; *c; ++c) {
        path += *c < 0x80 ? char(*c) : '?';
    }
    return path;
}

void invalidFile() {
    trnMessageBox("Diagram control: Invalid file", 0x10, nullptr, nullptr, nullptr, -1, nullptr);
}

} // namespace

CDiagramControl::CDiagramControl() {
    // FLT_MAX in either entry stands for no marked range; onPaint draws the band only when both
    // differ from it.
    marked[0] = marked[1] = FLT_MAX;
    surfaceFlags |= kYUp | kNormalised;
}

CDiagramControl::~CDiagramControl() = default;

void CDiagramControl::setCurrentIndex(int index) {
    if (hwnd) {
        setCurrent(index);
    } else {
        current = index;
    }
}

void CDiagramControl::setStyle(int style16) {
    style = (style & ~0xFFFF) | (style16 & 0xFFFF);
    if (!splineMode()) {
        bezier.flags = (style & kFreeOrder) ? bezier.flags & ~Bezier::kConstrained
                                            : bezier.flags | Bezier::kConstrained;
    }
}

// The x spline is monotone in every style, because evaluate and the sorted drawing in paintCurve
// look up the parameter for an x through its inverse. syncPoints and loadFile set the flags before
// they call prepare.
void CDiagramControl::setSplineFlags() {
    xSpline.flags = TrnSpline::kMonotone;
    ySpline.flags = 0;
    if (style & kClampedSplines) {
        xSpline.flags |= TrnSpline::kClampedParameter;
        ySpline.flags |= TrnSpline::kClampedParameter | TrnSpline::kMonotone;
    }
    if (style & kClampedInverse) {
        xSpline.flags |= TrnSpline::kClampedInverse;
    }
}

bool CDiagramControl::setPointCount(int n) {
    if (!values.setSize(n)) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        values[i] = {0.0f, 0.0f};
    }
    if (splineMode()) {
        for (TrnSpline* s : {&xSpline, &ySpline}) {
            TrnSpline::Key* k = s->setKeyCount(n);
            for (int i = 0; k && i < n; ++i) {
                k[i] = {0, 0, 0, 0};
            }
        }
    } else {
        bezier.points.setSize(n);
    }
    clearSelection();
    if (current >= n) {
        setCurrentIndex(-1);
    }
    return true;
}

void CDiagramControl::setPoint(int index, float x, float y, bool sync) {
    if (index < 0 || index >= values.count) {
        return;
    }
    values[index] = {x, y};
    if (sync) {
        syncPoints(0);
    }
}

// view holds the two origins, then the two extents. On a log axis these are powers of ten: with
// origin 0 and extent 2, n = 0.5 gives 10^1 = 10. The result is capped there at 1e10, which also
// replaces infinity and NaN.
float CDiagramControl::toValue(float n, int axis) const {
    const float v = n * view[2 + axis] + view[axis];
    if (logAxis(axis)) {
        return std::fmin(std::pow(10.0f, v), 1e10f);
    }
    return v;
}

// Inverse of toValue: on the same log axis 10 becomes 1, then (1 - 0) / 2 = 0.5. Zero has the
// logarithm minus infinity and a negative value gives NaN; toPixel later turns such results into
// usable coordinates.
float CDiagramControl::toNormalized(float v, int axis) const {
    if (logAxis(axis)) {
        v = std::log10(v);
    }
    return (v - view[axis]) / view[2 + axis];
}

void CDiagramControl::pointNormalized(int index, float* x, float* y) const {
    *x = *y = 0.0f;
    if (splineMode()) {
        if (index >= 0 && index < xSpline.count && index < ySpline.count) {
            *x = xSpline.keys[index].v;
            *y = ySpline.keys[index].v;
        }
    } else if (index >= 0 && index < bezier.points.count) {
        *x = bezier.points[index].x;
        *y = bezier.points[index].y;
    }
}

// Exchange sort by x, run by syncPoints right after the keys are built from values. The values,
// selection marks and current index travel with the keys. For x = 3, 1, 2 the swaps give 1, 3, 2
// and then 1, 2, 3, with before = 1, 2, 0, so all three indices are reported as moved.
void CDiagramControl::sortSplinePoints() {
    const int n = xSpline.count;
    std::vector<int> before(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        before[size_t(i)] = i;
    }
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            // Negated so that equal or NaN x values are not swapped.
            if (!(xSpline.keys[j].v < xSpline.keys[i].v)) {
                continue;
            }
            std::swap(xSpline.keys[i].v, xSpline.keys[j].v);
            std::swap(ySpline.keys[i].v, ySpline.keys[j].v);
            std::swap(values[i], values[j]);
            if (i < selection.count && j < selection.count) {
                std::swap(selection[i], selection[j]);
            }
            std::swap(before[size_t(i)], before[size_t(j)]);
            const int was = current;
            if (current == i) {
                current = j;
            } else if (current == j) {
                current = i;
            }
            if (current != was && hwnd) {
                (owner ? owner : this)->notifyParent(kCurrentChanged, current);
            }
        }
    }
    xSpline.prepare();
    ySpline.prepare();
    for (int i = 0; i < n; ++i) {
        if (before[size_t(i)] != i) {
            notify(kPointMoved, i);
        }
    }
}

// Direction 1 reads the splines or Bezier points into values; any other number does the reverse.
// Going from values, the spline keys are built afresh and, unless kFreeOrder is set, sorted, so a
// point's index can change during this call.
void CDiagramControl::syncPoints(int direction) {
    if (direction == 1) {
        const int n = splineMode() ? std::min(xSpline.count, ySpline.count) : bezier.points.count;
        if (!values.setSize(n)) {
            return;
        }
        for (int i = 0; i < n; ++i) {
            float x, y;
            pointNormalized(i, &x, &y);
            values[i] = {toValue(x, 0), toValue(y, 1)};
        }
        return;
    }
    const int n = values.count;
    if (!splineMode()) {
        if (!bezier.points.setSize(n)) {
            return;
        }
        for (int i = 0; i < n; ++i) {
            bezier.points[i].x = toNormalized(values[i].x, 0);
            bezier.points[i].y = toNormalized(values[i].y, 1);
        }
        return;
    }
    setSplineFlags();
    TrnSpline::Key* kx = xSpline.setKeyCount(n);
    TrnSpline::Key* ky = ySpline.setKeyCount(n);
    for (int i = 0; kx && ky && i < n; ++i) {
        kx[i] = {0, 0, 0, toNormalized(values[i].x, 0)};
        ky[i] = {0, 0, 0, toNormalized(values[i].y, 1)};
    }
    if (!(style & kFreeOrder)) {
        sortSplinePoints();
    } else {
        xSpline.prepare();
        ySpline.prepare();
    }
}

void CDiagramControl::syncAndRedraw(int direction) {
    syncPoints(direction);
    if (hwnd) {
        redraw();
        showRange();
    }
}

// Both splines run over the same parameter, one unit per point: xSpline.inverse finds the
// parameter at which x reaches n, and ySpline gives the height there. The Bezier curve is asked
// directly. Argument and result are in axis units, with the logarithms applied at either end.
float CDiagramControl::evaluate(float x) const {
    if (logAxis(0)) {
        x = std::log10(x);
    }
    const float n = (x - view[0]) / view[2];
    float y;
    if (splineMode()) {
        y = ySpline.evaluate(xSpline.inverse(n));
    } else {
        y = bezier.evaluate(n);
    }
    const float r = y * view[3] + view[1];
    return logAxis(1) ? std::fmin(std::pow(10.0f, r), 1e10f) : r;
}

void CDiagramControl::pointScreenPosition(K::POINT* out, int index) {
    float x, y;
    pointNormalized(index, &x, &y);
    *out = {toPixel(double(width) * x), toPixel(double(height) * y)};
}

int CDiagramControl::hitTest(K::POINT p) {
    const int half = int(markSize / 2);
    // Handles can be hit only next to the current key. For current = 5 the key is 5 - 2 + 1 = 4,
    // so 3 and 5 are tested too; -10 matches no neighbour when nothing is current.
    const int key = current >= 0 ? current - (current % 3) + 1 : -10;
    for (int i = 0; i < values.count; ++i) {
        if (!splineMode() && i % 3 != 1 && i != key - 1 && i != key + 1) {
            continue;
        }
        K::POINT s{0, 0};
        pointScreenPosition(&s, i);
        if (std::abs(int64_t(s.x) - p.x) <= half && std::abs(int64_t(s.y) - p.y) <= half) {
            return i;
        }
    }
    return -1;
}

void CDiagramControl::addMenuItems(K::HMENU menu) {
    if (splineMode() || current < 0 || current >= bezier.points.count || current % 3 != 1) {
        return;
    }
    K::appendMenu(menu, K::MF_SEPARATOR, 0, nullptr);
    K::appendMenu(menu, K::MF_STRING | ((bezier.points[current].flags & 1) ? K::MF_CHECKED : 0),
                  uintptr_t(kSmooth), u"Smooth");
}

// An axis whose origin or extent is NaN is reset to 0..1 first, so this getter can change the
// view. The results are in axis units and in ascending order even when the extent is negative; on
// a log axis the exponents 0 and 2 give 1 and 100.
void CDiagramControl::getRange(int axis, float* minimum, float* maximum) {
    axis = axis ? 1 : 0;
    if (std::isnan(origin(axis)) || std::isnan(extent(axis))) {
        origin(axis) = 0.0f;
        extent(axis) = 1.0f;
    }
    float lo = origin(axis), hi = origin(axis) + extent(axis);
    if (logAxis(axis)) {
        lo = std::pow(10.0f, lo);
        hi = std::pow(10.0f, hi);
    }
    if (lo > hi) {
        std::swap(lo, hi);
    }
    *minimum = lo;
    *maximum = hi;
}

// On a log axis a minimum of 0 has the logarithm minus infinity, which falls back to origin 0 and
// extent 1, that is 1..10. With direction false the points keep their values and shift on screen;
// with true they keep their screen positions and get new values.
void CDiagramControl::setRange(int axis, float minimum, float maximum, bool notifyParentToo,
                               bool direction) {
    axis = axis ? 1 : 0;
    if (logAxis(axis)) {
        minimum = std::log10(minimum);
        maximum = std::log10(maximum);
    }
    origin(axis) = minimum;
    extent(axis) = maximum - minimum;
    if (!finite(origin(axis)) || !finite(extent(axis))) {
        origin(axis) = 0.0f;
        extent(axis) = 1.0f;
    }
    if (notifyParentToo) {
        notify(kRangeChanged, 1 << axis);
    }
    syncAndRedraw(direction ? 1 : 0);
}

void CDiagramControl::setMarkedRange(float a, float b) {
    marked[0] = a;
    marked[1] = b;
    if (hwnd) {
        redraw();
    }
}

// Works from values, since the normalised points depend on the view being replaced. The setRange
// calls send no message; one with both axis bits follows the loop, and is sent for an empty curve
// too.
void CDiagramControl::fitInView() {
    if (values.count > 0) {
        for (int axis = 0; axis < 2; ++axis) {
            float lo = axis ? values[0].y : values[0].x, hi = lo;
            for (int i = 1; i < values.count; ++i) {
                const float v = axis ? values[i].y : values[i].x;
                lo = std::fmin(lo, v);
                hi = std::fmax(hi, v);
            }
            if (logAxis(axis)) {
                // A span below one decade is widened about its geometric centre: 2 and 8 have the
                // centre 4 and become 1.333 and 12.
                if (hi / lo < 10.0f) {
                    const float c = std::sqrt(hi * lo);
                    lo = c / 3.0f;
                    hi = 3.0f * c;
                }
            } else if (hi - lo <= std::fabs(hi) * 1e-5f) {
                // |max|: an all-negative box must grow too, or the extent is 0.
                lo = lo - (std::fabs(lo) * 0.001f + 0.1f);
                // Equal values are pushed apart: 0.5 and 0.5 become 0.3995 and 0.6005, an extent
                // of 0.201 that toNormalized can divide by.
                hi = hi + std::fabs(hi) * 0.001f + 0.1f;
            }
            setRange(axis, lo, hi, false, false);
        }
    }
    notify(kRangeChanged, 3);
    syncAndRedraw(0);
}

void CDiagramControl::onNcCreate(K::CreateStruct* cs) {
    addStyle(false, K::WS_BORDER);
    addStyle(true, K::WS_EX_CLIENTEDGE);
    setStyle(cs ? int(cs->style & 0xFFFF) : 0);
}

void CDiagramControl::selectOnly(int index) {
    clearSelection();
    if (index >= 0 && index < selection.count) {
        selection[index] = 1;
    }
}

// Does nothing for a sole spline point, for a Bezier curve of fewer than two triples (6 points),
// or when its current point is no key. The deletions are bracketed by kEditBegins and kEditEnds;
// the early returns come before the first, so the pair stays complete.
void CDiagramControl::deleteSelected() {
    const bool spline = splineMode();
    if (current < 0 && selection.count == 0) {
        return;
    }
    if (spline ? values.count <= 1
               : (values.count < 6 || current < 0 || current % 3 != 1 || current >= values.count)) {
        return;
    }
    notify(kEditBegins, 0);
    if (spline) {
        for (int i = values.count - 1; i >= 0; --i) {
            if (isSelected(i)) {
                values.erase(i, 1, true);
                notify(kPointDeleted, i);
            }
        }
    } else {
        // count - 2 is the last key: for 9 points the loop visits 7, 4 and 1. Going backwards
        // leaves the indices still to be tested unchanged by an erase.
        for (int i = values.count - 2; i >= 1; i -= 3) {
            if (isSelected(i)) {
                values.erase(i - 1, 3, true);
                // The triple goes too, so that the later keys keep their smooth flags.
                if (i + 1 < bezier.points.count) {
                    bezier.points.erase(i - 1, 3, true);
                }
                notify(kPointDeleted, i);
            }
        }
    }
    clearSelection();
    notify(kEditEnds, 0);
    setCurrentIndex(-1);
    syncAndRedraw(0);
}

int CDiagramControl::addPointAt(K::POINT p, bool onCurve) {
    const float d = float(p.x) / float(std::max(width, 1));
    const float e = float(p.y) / float(std::max(height, 1));
    int index = -1;
    int direction = 0;
    // The place in the order is found in three ways: free order appends, a sorted spline takes the
    // slot after the parameter at this x, and a Bezier curve lets bezier insert the key. In the
    // last case bezier has the new key and values does not, hence direction 1.
    if (style & kFreeOrder) {
        if (!values.append({toValue(d, 0), toValue(e, 1)})) {
            return -1;
        }
        index = values.count - 1;
    } else if (splineMode()) {
        const float t = xSpline.inverse(d);
        const float ft = std::floor(t);
        // t = 1.4 lies between points 1 and 2 and gives index 2; t = -0.3 gives 0. A parameter
        // that is not finite puts the point at the end.
        index = std::isfinite(ft) ? int(std::clamp(ft + 1.0f, 0.0f, float(values.count)))
                                  : values.count;
        const float y = onCurve ? ySpline.evaluate(t) : e;
        const ValuePoint v{toValue(d, 0), toValue(y, 1)};
        if (!values.insert(index, &v)) {
            return -1;
        }
    } else {
        index = bezier.insertKeyAt(d, e, onCurve);
        if (index < 0) {
            return -1;
        }
        direction = 1;
    }
    syncAndRedraw(direction);
    notify(kPointAdded, index);
    setCurrentIndex(index);
    selectOnly(index);
    return index;
}

void CDiagramControl::editCoordinates() {
    if (current < 0 || current >= values.count) {
        return;
    }
    char text[256];
    std::snprintf(text, sizeof text, "x=%f y=%f", double(values[current].x),
                  double(values[current].y));
    char16_t buffer[256] = {};
    for (int i = 0; text[i] && i < 255; ++i) {
        buffer[i] = char16_t(text[i]);
    }
    Input(u"Coordinates", buffer, 256, hwnd);
    char narrow[256] = {};
    for (int i = 0; buffer[i] && i < 255; ++i) {
        narrow[i] = buffer[i] < 0x80 ? char(buffer[i]) : '?';
    }
    float x = 0, y = 0;
    if (std::sscanf(narrow, "x=%f y=%f", &x, &y) != 2) {
        trnMessageBox("Invalid input", 0x10, nullptr, nullptr, nullptr, -1, nullptr);
        return;
    }
    const int index = current;
    if (splineMode()) {
        values[index] = {x, y};
        syncPoints(0);
    } else {
        bezier.setPoint(index, toNormalized(x, 0), toNormalized(y, 1));
        syncAndRedraw(1);
    }
    notify(kPointEdited, index);
}

void CDiagramControl::onCommand(int id) {
    MultiPoint::onCommand(id);
    switch (id) {
    case kDeleteSelected:
        deleteSelected();
        break;
    case kFitInView:
        fitInView();
        break;
    case kClearAll: {
        if (!splineMode()) {
            bezier.points.setSize(0);
        }
        setCurrentIndex(-1);
        const ValuePoint spline[2] = {{1.0f, 0.5f}, {2.0f, 0.5f}};
        const ValuePoint bez[3] = {{1.0f, 0.5f}, {2.0f, 0.5f}, {3.0f, 0.5f}};
        values.setSize(0);
        if (splineMode()) {
            values.appendValues(spline, 2);
        } else {
            values.appendValues(bez, 3);
        }
        clearSelection();
        syncPoints(0);
        fitInView();
        syncAndRedraw(0);
        notify(kAllReplaced, 0);
        notify(kRangeChanged, 0);
        break;
    }
    case kEditMark:
        editCoordinates();
        break;
    case kAddMark:
        addPointAt(menuPoint, false);
        break;
    case kSaveToFile:
    case kLoadFromFile: {
        char16_t file[1024] = {};
        K::OpenFileName ofn;
        ofn.owner = hwnd;
        ofn.filter = u"Diagram (*.dgm)\0*.dgm\0";
        ofn.file = file;
        ofn.maxFile = 1024;
        ofn.defExt = u"dgm";
        const bool ok = id == kLoadFromFile ? K::getOpenFileName(&ofn) : K::getSaveFileName(&ofn);
        if (ok) {
            if (id == kLoadFromFile) {
                loadFile(narrowPath(file));
            } else {
                saveFile(narrowPath(file));
            }
        }
        break;
    }
    case kSmooth:
        if (!splineMode() && current >= 1 && current % 3 == 1 &&
            current + 1 < bezier.points.count) {
            Bezier::Point& key = bezier.points[current];
            key.flags ^= 1;
            if (key.flags & 1) {
                const Bezier::Point in = bezier.points[current - 1];
                bezier.setPoint(current - 1, in.x, in.y);
            }
            syncAndRedraw(1);
            notify(kPointEdited, current);
        }
        break;
    case kToggleLogX:
        // The points keep their values, but origin and extent now mean something else (powers of
        // ten or plain numbers), so the view is rebuilt from values at once.
        style ^= kLogX;
        fitInView();
        break;
    case kToggleLogY:
        style ^= kLogY;
        fitInView();
        break;
    default:
        break;
    }
}

void CDiagramControl::onLButtonDblClk(int x, int y, uint32_t) {
    const int hit = hitTest({x, y});
    setCurrentIndex(hit);
    if (hit >= 0) {
        editCoordinates();
    } else {
        addPointAt({x, y}, false);
    }
}

// Marks go before margins, so a point at the edge can still be grabbed. The left and right margins
// scale y, the bottom and top ones x. Such a press is not passed to MultiPoint, and onLButtonUp
// keeps the matching release from it too.
void CDiagramControl::onLButtonDown(int x, int y, uint32_t keys) {
    if (hitTest({x, y}) < 0) {
        int32_t drag = 0;
        if (x < kMargin || x >= width - kMargin) {
            drag = kYExtentDrag;
        } else if (y < kMargin || y >= height - kMargin) {
            drag = kXExtentDrag;
        }
        if (drag) {
            style |= drag;
            K::setCapture(hwnd);
            m_last = {x, y};
            return;
        }
    }
    m_press = {x, y};
    m_dragLive = false;
    MultiPoint::onLButtonDown(x, y, keys);
}

void CDiagramControl::onLButtonUp(int x, int y, uint32_t keys) {
    if (style & (kXExtentDrag | kYExtentDrag)) {
        style &= ~(kXExtentDrag | kYExtentDrag);
        K::releaseCapture();
        return;
    }
    MultiPoint::onLButtonUp(x, y, keys);
}

// Panning and scaling both use m_last and the mouse capture, so the middle button is ignored
// during a scaling drag. Ctrl is looked at only now; kMovesCurve remembers it until the release.
void CDiagramControl::onMButtonDown(int x, int y, uint32_t keys) {
    if (style & (kXExtentDrag | kYExtentDrag)) {
        return;
    }
    style |= kPanning;
    if (keys & K::MK_CONTROL) {
        notify(kCtrlChangeBegins, 0);
        style |= kMovesCurve;
    }
    m_last = {x, y};
    K::setCapture(hwnd);
}

void CDiagramControl::onMButtonUp(int, int, uint32_t) {
    if (style & kMovesCurve) {
        notify(kCtrlChangeEnds, 0);
    }
    const bool panned = style & kPanning;
    style &= ~(kPanning | kMovesCurve);
    if (panned) {
        K::releaseCapture();
    }
}

void CDiagramControl::dragPoint(int x, int y) {
    // A press has to travel more than 3 pixels on one axis before the point moves, so a plain
    // click does not shift it. Once past that, m_dragLive lets small distances from the start
    // count as well.
    if (!m_dragLive && std::abs(x - m_press.x) <= 3 && std::abs(y - m_press.y) <= 3) {
        return;
    }
    m_dragLive = true;
    const float tx = float(x + anchor.x) / float(std::max(width, 1));
    const float ty = float(y + anchor.y) / float(std::max(height, 1));
    if (splineMode()) {
        ValuePoint target{toValue(tx, 0), toValue(ty, 1)};
        if (!(style & (kUnclampedDrag | kFreeOrder))) {
            if (current > 0) {
                target.x = std::fmax(target.x, values[current - 1].x);
            }
            if (current + 1 < values.count) {
                target.x = std::fmin(target.x, values[current + 1].x);
            }
        }
        const float dx = target.x - values[current].x;
        float dy = target.y - values[current].y;
        if (style & kLimitY) {
            // The common shift shrinks so that points inside -0.1..1.1 stay there: for y = 0.9 and
            // 0.2 a dy of 0.5 becomes 0.2, and they land on 1.1 and 0.4. Using one dy keeps the
            // shape of the selection.
            for (int i = 0; i < values.count; ++i) {
                if (isSelected(i)) {
                    dy = std::fmin(dy, 1.1f - values[i].y);
                    dy = std::fmax(dy, -0.1f - values[i].y);
                }
            }
        }
        for (int i = 0; i < values.count; ++i) {
            if (isSelected(i)) {
                values[i].x += dx;
                values[i].y += dy;
            }
        }
        syncAndRedraw(0);
        for (int i = 0; i < values.count; ++i) {
            if (isSelected(i)) {
                notify(kPointMoved, i);
            }
        }
    } else if (current % 3 == 1 && bezier.points.count == values.count) {
        Bezier::Point* p = bezier.points.data;
        const int n = bezier.points.count;
        float dx = tx - p[current].x;
        const float dy = ty - p[current].y;
        // Only keys at the leading edge of a selected run are constrained, as the ones behind move
        // along with their neighbour. With keys 4 and 7 of 9 points selected and dx > 0, key 4 is
        // skipped and key 7 limits dx.
        for (int k = 1; k < n; k += 3) {
            if (!isSelected(k)) {
                continue;
            }
            const int next = dx > 0 ? k + 3 : k - 3;
            if (next < 0 || next >= n || !isSelected(next)) {
                bezier.constrainDelta(k, dx);
            }
        }
        for (int k = 1; k + 1 < n; k += 3) {
            if (isSelected(k)) {
                for (int j = k - 1; j <= k + 1; ++j) {
                    p[j].x += dx;
                    p[j].y += dy;
                }
            }
        }
        syncAndRedraw(1);
        for (int k = 1; k < n; k += 3) {
            if (isSelected(k)) {
                notify(kPointMoved, k);
            }
        }
    } else {
        bezier.setPoint(current, tx, ty);
        syncAndRedraw(1);
        notify(kPointMoved, current);
    }
    K::setCursor(K::loadCursor(nullptr, K::IDC_SIZEALL));
}

void CDiagramControl::onMouseMove(int x, int y, uint32_t keys) {
    MultiPoint::onMouseMove(x, y, keys);
    if (interaction & kRubberBand) {
        return;
    }
    if (interaction & kDragging) {
        if (current >= 0 && current < values.count) {
            dragPoint(x, y);
        }
        return;
    }
    int changed = 0;
    if ((style & kYExtentDrag) && x >= kMargin && x <= width - kMargin) {
        // Positions at or below the bottom edge would turn or blow up the extent.
        if (y > 0 && m_last.y > 0) {
            // Dragging from y = 100 to 50 doubles the extent. The origin, at the bottom edge,
            // keeps its place, and the value under the mouse goes along with it.
            extent(1) *= float(m_last.y) / float(y);
            changed |= 2;
        }
        m_last.y = y;
    } else if ((style & kXExtentDrag) && y >= kMargin && y <= height - kMargin) {
        if (x > 0 && m_last.x > 0) {
            extent(0) *= float(m_last.x) / float(x);
            changed |= 1;
        }
        m_last.x = x;
    } else if (style & kPanning) {
        // With 500 pixels showing 10 units, a move of 50 pixels to the right lowers the origin by
        // 1, so a fixed value follows the mouse.
        origin(0) += float(m_last.x - x) / float(std::max(width, 1)) * extent(0);
        origin(1) += float(m_last.y - y) / float(std::max(height, 1)) * extent(1);
        m_last = {x, y};
        changed = 3;
    }
    if (!changed) {
        return;
    }
    // Bits 1 and 2 name the changed axes and 4 says that the curve moves. In that case the points
    // hold their screen position and take new values, otherwise they hold their values.
    const bool moves = style & kMovesCurve;
    notify(kRangeChanged, changed | (moves ? 4 : 0));
    syncAndRedraw(moves ? 1 : 0);
}

// Zooms about the pointer: the origin moves by what the new extent would otherwise shift the value
// under it. With origin 0, extent 8 and the pointer halfway, factor 1.125 gives extent 9 and
// origin -0.5, and 4 stays in the middle. The factors are reciprocals, so a step back undoes a
// step forward. A pointer inside an axis's own margins leaves that axis alone.
void CDiagramControl::onMouseWheel(int x, int y, uint32_t keys, int delta) {
    const float factor = delta < 0 ? 1.125f : 0.8888889f;
    const int at[2] = {x, y};
    const int size[2] = {width, height};
    for (int axis = 0; axis < 2; ++axis) {
        if (at[axis] >= kMargin && at[axis] <= size[axis] - kMargin) {
            const float old = extent(axis);
            extent(axis) = old * factor;
            origin(axis) += (1.0f - factor) * old * (float(at[axis]) / float(size[axis]));
        }
    }
    if (keys & K::MK_CONTROL) {
        notify(kRangeChanged, 7);
        notify(kCtrlChangeBegins, 0);
        syncAndRedraw(1);
        notify(kCtrlChangeEnds, 0);
    } else {
        notify(kRangeChanged, 3);
        syncAndRedraw(0);
    }
}

// Same margin tests as in onLButtonDown, marks first, so the cursor shows what a press would
// start. Outside the client area, false leaves the cursor to the default handling.
bool CDiagramControl::onSetCursor(HWND, int hit, int) {
    if (hit != K::HTCLIENT) {
        return false;
    }
    const K::POINT p = getCursorPos();
    uintptr_t cursor = K::IDC_ARROW;
    if (hitTest(p) >= 0) {
        cursor = K::IDC_SIZEALL;
    } else if (p.x < kMargin || p.x >= width - kMargin) {
        cursor = K::IDC_SIZENS;
    } else if (p.y < kMargin || p.y >= height - kMargin) {
        cursor = K::IDC_SIZEWE;
    }
    K::setCursor(K::loadCursor(nullptr, cursor));
    return true;
}

void CDiagramControl::onKeyDown(int key, uint32_t) {
    // Ignored while this window holds the mouse capture, since a drag in progress refers to points
    // by index.
    if (key == kVkDelete && K::getCapture() != hwnd) {
        deleteSelected();
    }
}

// ---------------------------------------------------------------------------------------------
// Painting. The surface is y-up; pixel coordinates here (the normalised flag is off meanwhile).

std::string CDiagramControl::labelText(double v) {
    char text[64];
    // Units switch at half of the next one: 500 is written as 0.5K and 500000 as 0.5M. Negative
    // numbers fail both tests and use %g. The trailing spaces are part of the width that paintGrid
    // measures.
    if (v >= 500000.0) {
        std::snprintf(text, sizeof text, "%.1fM  ", v * 1e-6);
    } else if (v >= 500.0) {
        std::snprintf(text, sizeof text, "%.1fK  ", v * 0.001);
    } else {
        std::snprintf(text, sizeof text, "%g  ", v);
    }
    return text;
}

int CDiagramControl::pixelOf(float axisValue, int axis) const {
    const int n = axis ? height : width;
    return toPixel(std::round(double(axisValue - view[axis]) / double(view[2 + axis]) * n));
}

// Narrows the y view to -0.1..1.1, or on a log axis to at most log10(1.1), about 0.041. A linear
// view of 0.5..3 becomes 0.5..1.1; one of 2..3 has no overlap and becomes the whole band.
// Listeners hear of it only if something changed.
void CDiagramControl::limitYView() {
    const float lo0 = view[1], hi0 = view[1] + view[3];
    float lo = lo0, hi = hi0;
    if (logAxis(1)) {
        hi = std::fmin(hi, std::log10(1.1f));
    } else {
        lo = std::fmax(lo, -0.1f);
        hi = std::fmin(hi, 1.1f);
    }
    if (!(hi > lo)) { // a view wholly outside the band: the band itself
        lo = logAxis(1) ? std::fmin(lo0, std::log10(1.1f) - 1.0f) : -0.1f;
        hi = logAxis(1) ? std::log10(1.1f) : 1.1f;
    }
    if (lo != lo0 || hi != hi0) {
        view[1] = lo;
        view[3] = hi - lo;
        notify(kRangeChanged, 2);
        syncAndRedraw(0);
    }
}

void CDiagramControl::paintGrid(int axis) {
    const int n = axis ? height : width;
    const bool lg = logAxis(axis);
    const double O = view[axis], E = view[2 + axis];
    if (n <= 0 || !std::isfinite(O) || !std::isfinite(E) || E == 0.0) {
        return;
    }
    // Steps are a power of ten, a hundredth of the extent's leading power: extent 1 gives 0.01 and
    // 0.5 gives 0.001. The 0.0001 guards against a logarithm that comes out just below a whole
    // number. A log axis steps by decades.
    const double s = lg ? 1.0 : std::pow(10.0, std::floor(std::log10(std::fabs(E)) + 0.0001) - 2);
    // Steps beyond 2^53 have no integer labels; a view that far out draws no grid.
    if (!(s > 0.0) || std::fabs(O / s) > 1e15 || std::fabs((O + E) / s) > 1e15) {
        return;
    }
    const uint32_t labelColour = K::rgb(180, 180, 180);
    const int textHeight = measureText("0").cy;
    auto uAt = [&](int k) { return O + E * double(k) / double(n); };
    // Pixel k gets a line when its step index differs from that of the pixel before, so no line
    // position has to be computed. Pixel 0 is compared with itself and gets none.
    for (int k = 0; k < n; ++k) {
        const double u = uAt(k);
        const double p = k == 0 ? u : uAt(k - 1);
        const int64_t F = int64_t(std::floor(u / s));
        const int64_t I = int64_t(std::floor(p / s));
        int64_t e = 0, a = 0, b = 0;
        double g = 1.0;
        if (lg) {
            // f is the growth of the value per pixel. For two decades on 500 pixels it is 1.0093,
            // e becomes 2, and a and b count tenths of the leading digit: 2.0 is 20, and g = 0.1
            // turns it back.
            const double f = std::pow(10.0, E / n);
            const double ed = f > 1.0 ? -std::floor(std::log10(f - 1.0) + 0.5) : 0.0;
            // Beyond 15 sub-step digits the counts no longer fit: no sub-steps then.
            e = std::isfinite(ed) && std::fabs(ed) <= 15 ? int64_t(ed) : 0;
            a = toCount(std::floor(std::pow(10.0, u - double(F) + double(e) - 1) + 0.5));
            b = toCount(std::floor(std::pow(10.0, p - double(I) + double(e) - 1) + 0.5));
            g = std::pow(10.0, double(1 - e));
        }
        const bool subStep = a != b && e != 0;
        const bool signChange = (u > 0) != (p > 0);
        if (F == I && !signChange && !subStep) {
            continue;
        }
        double J = s * n / E;
        int64_t c = 1, d = 1;
        if (F == I && !signChange) {
            J = J * g * 0.5;
            const bool tens = a / 10 != b / 10, hundreds = a / 100 != b / 100;
            d = tens && hundreds ? 100 : (tens || hundreds ? 10 : 1);
        } else if (signChange) {
            c = 10000;
        } else {
            // Crossing a round step raises the rank c: index 4 to 5 gives 5, 9 to 10 gives 10, 49
            // to 50 gives 50, 99 to 100 gives 100 and 499 to 500 gives 500.
            const bool tens = F / 10 != I / 10, fives = F / 5 != I / 5;
            int64_t Kw = tens && fives ? 10 : (fives ? 5 : (tens ? 2 : 1));
            if (F / 50 != I / 50) {
                Kw *= 5;
            }
            c = F / 100 == I / 100 ? Kw : 2 * Kw;
            if (F / 500 != I / 500) {
                c *= 5;
            }
        }
        const int64_t P = u >= 0 ? F : I;
        const int64_t q = P - (P % c);
        double v, h = 1.0;
        if (!lg) {
            v = s * double(q);
        } else {
            v = std::pow(10.0, double(q));
            if (subStep && F == I) {
                const double L = double(a - (a % d)) * g;
                v *= L;
                J *= double(d);
                h = 1.0 / L;
            }
        }
        const std::string text = labelText(v);
        const K::SIZE size = measureText("%s", text.c_str());
        // room is the distance in pixels between lines of this rank. With 500 pixels for extent 1,
        // J is 5, so a line of rank 10 has 50 pixels and is labelled on the x axis only if the
        // text is narrower.
        const double room = h * J * double(c);
        if (axis == 0 && room > double(size.cx)) {
            drawText(float(k), float(textHeight), text.c_str(), labelColour);
        } else if (axis == 1 && room > 1.5 * double(size.cy)) {
            drawText(0.0f, float(k + textHeight), text.c_str(), labelColour);
        }
        if ((u > 0) == (p > 0)) {
            // Rarer lines are stronger: J = 5 and c = 10 give -25, which is byte 0xE7, repeated
            // for the three colour channels as 0xE7E7E7. The limit is -127.
            const double m0 = std::trunc(-0.5 * J * double(c));
            // A turned view (negative extent) gives a positive m: kept within a byte.
            const int m = std::isfinite(m0) && m0 >= -127 ? int(std::fmin(m0, 255.0)) : -127;
            const uint32_t byte = uint32_t(m) & 0xFF;
            const uint32_t add = byte | byte << 8 | byte << 16;
            const int across = axis ? width : height;
            for (int j = 0; j < across; ++j) {
                if (axis == 0) {
                    addToPixel(k, j, add);
                } else {
                    addToPixel(j, k, add);
                }
            }
        }
    }
}

void CDiagramControl::paintCurve() {
    const uint32_t blue = K::rgb(0, 0, 255);
    const float w = float(width), h = float(height);
    if (splineMode()) {
        const int n = std::min(xSpline.count, ySpline.count);
        if (n == 0) {
            return;
        }
        // In free order x may run back, so the curve is followed by its parameter in steps of a
        // tenth instead of by pixel column. t is computed from i rather than summed, and 1e-4 lets
        // the final point n - 1 in despite rounding.
        if (style & kFreeOrder) {
            moveTo(xSpline.evaluate(0) * w, ySpline.evaluate(0) * h);
            for (int i = 1; float(i) * 0.1f <= float(n - 1) + 1e-4f; ++i) {
                const float t = float(i) * 0.1f;
                lineTo(xSpline.evaluate(t) * w, ySpline.evaluate(t) * h, blue);
            }
            return;
        }
        for (int k = 0; k < width; ++k) {
            const float y = ySpline.evaluate(xSpline.inverse(float(k) / w)) * h;
            if (k == 0) {
                moveTo(0.0f, y);
                plot(0.0f, y, blue);
            } else {
                lineTo(float(k), y, blue);
            }
        }
        return;
    }
    const int n = bezier.points.count;
    if (n == 0 || n % 3 != 0) {
        return;
    }
    const int keys = n / 3;
    float x, y;
    bezier.pointAt(-1000.0f, x, y);
    moveTo(x * w, y * h);
    for (int i = 0; float(i) * 0.02f <= float(keys) + 1e-4f; ++i) {
        bezier.pointAt(float(i) * 0.02f, x, y);
        lineTo(x * w, y * h, blue);
    }
    bezier.pointAt(float(keys) + 1000.0f, x, y);
    lineTo(x * w, y * h, blue);
}

void CDiagramControl::paintMarks() {
    const int size = int(markSize);
    auto mark = [&](int index, uint32_t colour) {
        K::POINT p{0, 0};
        pointScreenPosition(&p, index);
        CIWnd::fillRect(p.x - size / 2, p.y - size / 2, size, size, colour);
    };
    const uint32_t magenta = K::rgb(255, 0, 255);
    if (splineMode()) {
        const uint32_t shadow = K::getSysColor(K::COLOR_BTNSHADOW);
        for (int i = 0; i < values.count; ++i) {
            mark(i, isSelected(i) || i == current ? magenta : shadow);
        }
        return;
    }
    const int n = std::min(values.count, bezier.points.count);
    for (int i = 1; i < n; i += 3) {
        mark(i, isSelected(i) || i == current ? magenta : K::rgb(255, 0, 0));
    }
    if (current < 0 || current >= n) {
        return;
    }
    const int key = current - (current % 3) + 1;
    if (key + 1 >= n) {
        return;
    }
    K::POINT k{0, 0};
    pointScreenPosition(&k, key);
    for (int hnd : {key - 1, key + 1}) {
        K::POINT p{0, 0};
        pointScreenPosition(&p, hnd);
        drawLine(float(k.x), float(k.y), float(p.x), float(p.y), K::rgb(128, 128, 128));
    }
    for (int hnd : {key - 1, key + 1}) {
        mark(hnd, hnd == current ? K::rgb(0, 128, 255) : K::rgb(0, 128, 0));
    }
}

void CDiagramControl::onPaint(K::PAINTSTRUCT*) {
    if (!pixels) {
        return;
    }
    const int32_t flags = surfaceFlags;
    surfaceFlags &= ~kNormalised;
    const bool enabled = K::isWindowEnabled(hwnd);
    CIWnd::fillRect(0, 0, width, height, enabled ? K::rgb(255, 255, 255) : K::rgb(80, 80, 80));
    // Has to come before the drawing, as it can change the view that the lines below are computed
    // from.
    if (style & kLimitY) {
        limitYView();
    }
    if (marked[0] != FLT_MAX && marked[1] != FLT_MAX) {
        const int a = pixelOf(toNormalized(marked[0], 0) * view[2] + view[0], 0);
        const int b = pixelOf(toNormalized(marked[1], 0) * view[2] + view[0], 0);
        CIWnd::fillRect(std::min(a, b), 0, std::abs(b - a) + 1, height, K::rgb(0, 255, 255));
    }
    paintGrid(0);
    paintGrid(1);
    const int zx = pixelOf(0.0f, 0), zy = pixelOf(0.0f, 1);
    CIWnd::fillRect(0, zy, width, 1, 0);
    CIWnd::fillRect(zx, 0, 1, height, 0);
    if (interaction & kRubberBand) {
        drawDashedRect(anchor.x, anchor.y, currentPoint.x, currentPoint.y);
    }
    paintCurve();
    paintMarks();
    surfaceFlags = flags;
}

// ---------------------------------------------------------------------------------------------
// ".dgm" files

bool CDiagramControl::loadFile(const std::string& path) {
    // Layout: magic and count, 12 bytes per entry, extents, origins, 16 style bits, 16 bytes of
    // settings, then chunks. Everything before the chunks is first read into locals, so a file
    // refused up to there leaves the control as it was.
    FILE* f = K::openCFile(path.c_str(), "rb");
    if (!f) {
        invalidFile();
        return false;
    }
    std::fseek(f, 0, SEEK_END);
    const int64_t size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    int32_t head[2] = {0, 0};
    // The fields after the entries take 34 bytes: the count is bounded by what the file holds.
    if (!readAll(f, head, 8) || head[0] != kFileMagic || head[1] < 0 ||
        int64_t(head[1]) > (size - 42) / 12) {
        std::fclose(f);
        invalidFile();
        return false;
    }
    // The count is bounded by now: a file of 66 bytes allows (66 - 42) / 12 = 2, so a false count
    // cannot ask for a huge vector.
    const int count = head[1];
    std::vector<Bezier::Point> entries(static_cast<size_t>(count));
    for (Bezier::Point& e : entries) {
        if (!readAll(f, &e.x, 4) || !readAll(f, &e.y, 4) || !readAll(f, &e.flags, 4)) {
            break;
        }
    }
    float extents[2] = {1.0f, 1.0f}, origins[2] = {0.0f, 0.0f}, stored[4];
    uint16_t fileStyle = 0;
    if (std::ferror(f) || std::feof(f) || !readAll(f, extents, 8) || !readAll(f, origins, 8) ||
        !readAll(f, &fileStyle, 2) || !readAll(f, stored, 16)) {
        std::fclose(f);
        invalidFile();
        return false;
    }

    const bool wasSpline = splineMode();
    setPointCount(count);
    if (bezier.points.setSize(count)) {
        for (int i = 0; i < count; ++i) {
            bezier.points[i] = entries[size_t(i)];
        }
    }
    view[0] = origins[0];
    view[1] = origins[1];
    view[2] = extents[0];
    view[3] = extents[1];
    style = (style & ~0xFFFF) | fileStyle;
    auto splinesFrom = [&](int first, int step) {
        style |= kSplineMode;
        setSplineFlags();
        // Rounds up: from 1 in steps of 3, 6 entries give (6 - 1 + 2) / 3 = 2 keys, entries 1 and
        // 4.
        const int n = first < count ? (count - first + step - 1) / step : 0;
        TrnSpline::Key* kx = xSpline.setKeyCount(n);
        TrnSpline::Key* ky = ySpline.setKeyCount(n);
        for (int i = 0; kx && ky && i < n; ++i) {
            const Bezier::Point& e = entries[size_t(first + i * step)];
            kx[i] = {0, 0, 0, e.x};
            ky[i] = {0, 0, 0, e.y};
        }
        xSpline.prepare();
        ySpline.prepare();
    };
    if (wasSpline && !(fileStyle & kSplineMode)) {
        splinesFrom(1, 3); // the Bezier keys become the points; the handles are dropped
    } else if (splineMode()) {
        splinesFrom(0, 1); // the points as written; a chunk replaces them
    } else {
        setStyle(fileStyle);
    }
    std::memcpy(settings, stored, sizeof settings);

    // Chunks until the end id; an unknown id (its size is unknown) or a short file ends them.
    for (;;) {
        int32_t id = 0, chunkSize = 0;
        if (!readAll(f, &id, 4) || id != 1 || !readAll(f, &chunkSize, 4)) {
            break;
        }
        const int64_t start = std::ftell(f);
        if (chunkSize < 16 || int64_t(chunkSize) > size - start) {
            break;
        }
        TrnSpline sx, sy;
        int64_t left = chunkSize;
        bool ok = true;
        for (TrnSpline* s : {&sx, &sy}) {
            int32_t keys = 0;
            // The key count is read ahead and the position restored, so that TrnSpline::read
            // starts at its own header but is not run on a count that exceeds the chunk: one key
            // needs 8 + 16 = 24 bytes.
            const int64_t at = std::ftell(f);
            if (!readAll(f, &keys, 4) || keys < 0 || 8 + 16 * int64_t(keys) > left) {
                ok = false;
                break;
            }
            std::fseek(f, long(at), SEEK_SET);
            if (!s->read(f)) {
                ok = false;
                break;
            }
            left -= 8 + 16 * int64_t(keys);
        }
        // Both splines are parsed before either is stored, so a damaged chunk leaves the ones made
        // from the entries.
        if (!ok || sx.count != sy.count) {
            break;
        }
        xSpline = sx;
        ySpline = sy;
        style |= kLimitY | kSplineMode;
        std::fseek(f, long(start + chunkSize), SEEK_SET);
    }
    std::fclose(f);

    setCurrentIndex(-1);
    syncAndRedraw(1);
    notify(kAllReplaced, 1);
    notify(kRangeChanged, 0);
    clearSelection();
    return true;
}

bool CDiagramControl::saveFile(const std::string& path) {
    FILE* f = K::openCFile(path.c_str(), "wb");
    auto fail = [&] {
        if (f) {
            std::fclose(f);
        }
        trnMessageBox("Diagram control: Can't write to file", 0x10, nullptr, nullptr, nullptr, -1,
                      nullptr);
        return false;
    };
    if (!f) {
        return fail();
    }
    const bool spline = splineMode();
    const int32_t count = spline ? std::min(xSpline.count, ySpline.count) : bezier.points.count;
    const int32_t head[2] = {kFileMagic, count};
    bool ok = writeAll(f, head, 8);
    for (int i = 0; ok && i < count; ++i) {
        Bezier::Point e =
            spline ? Bezier::Point{xSpline.keys[i].v, ySpline.keys[i].v, 0} : bezier.points[i];
        ok = writeAll(f, &e.x, 4) && writeAll(f, &e.y, 4) && writeAll(f, &e.flags, 4);
    }
    const float extents[2] = {view[2], view[3]}, origins[2] = {view[0], view[1]};
    const uint16_t low = uint16_t(style & 0xFFFF);
    ok = ok && writeAll(f, extents, 8) && writeAll(f, origins, 8) && writeAll(f, &low, 2) &&
         writeAll(f, settings, 16);
    if (ok && spline) {
        const int32_t id = 1;
        int32_t chunkSize = 0;
        ok = writeAll(f, &id, 4);
        // The size is not known yet: 0 is written, then overwritten after the splines. The field
        // itself is not counted, hence - 4; two keys per spline give 2 * (8 + 32) = 80.
        const long sizeAt = std::ftell(f);
        ok = ok && writeAll(f, &chunkSize, 4) && xSpline.write(f) == 0 && ySpline.write(f) == 0;
        const long end = std::ftell(f);
        chunkSize = int32_t(end - sizeAt - 4);
        ok = ok && std::fseek(f, sizeAt, SEEK_SET) == 0 && writeAll(f, &chunkSize, 4) &&
             std::fseek(f, end, SEEK_SET) == 0;
    }
    const int32_t endId = 0;
    ok = ok && writeAll(f, &endId, 4);
    // Buffered data may fail to reach the disk only at fclose, so its result counts too. f is
    // cleared to keep fail from closing it twice.
    const bool closed = std::fclose(f) == 0;
    f = nullptr;
    if (!ok || !closed) {
        return fail();
    }
    return true;
}

bool registerControlClasses(K::HINSTANCE instance) {
    // The result is kept and tested last, so the gradient class is registered even if this one
    // fails.
    const bool diagram = CIWnd::registerClass(
        instance, u"DiagramControl", [] { return static_cast<CIWnd*>(new CDiagramControl()); },
        reinterpret_cast<K::HBRUSH>(uintptr_t(6)));
    return registerGradientControlClass(instance) && diagram;
}

} // namespace TRNUtils
