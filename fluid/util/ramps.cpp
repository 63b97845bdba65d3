/*
 * Evaluates and edits curves of mixed key types and colour gradients. A curve keeps its points in
 * parallel arrays sorted by x, with Bezier handles stored as points among the keys. Most edits
 * take a copy, change the arrays, and put the copy back if isValid() refuses the result. Linear
 * and spline segments are read from a cache, so rebuildSplines() must run after an edit and before
 * evaluate(). A gradient holds one spline for the positions and three for the colours, matched by
 * key index and prepared again after its keys change.
 */
#include "fluid/util/ramps.h"

#include <cmath>
#include <utility>
#include <vector>

namespace IxtRamps {

using TRNUtils::Bezier;
using TRNUtils::TrnSpline;

// ---------------------------------------------------------------------------------------------
// Points

namespace {

// The last index i with px > xs[i], -1 when none. The x values of a valid curve (and of its
// samples) never decrease, so those indices are a prefix: a binary search finds its end.
int lastBelow(const float* xs, int n, float px) {
    // For xs = 0, 1, 1, 2 a px of 1 gives 0, since equal values are not below, and a px of 1.5
    // gives 2. A NaN is above nothing and gives -1.
    int lo = 0, hi = n; // xs[0 .. lo) are below px, xs[hi .. n) are not
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (px > xs[mid]) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo - 1;
}

} // namespace

// Compares types and coordinates exactly; the selection does not count as a difference.
bool MultiCurvePoints::equals(const MultiCurvePoints& a, const MultiCurvePoints& b) {
    if (a.types.count != b.types.count) {
        return false;
    }
    for (int i = 0; i < a.types.count; ++i) {
        if (a.types[i] != b.types[i] || a.x[i] != b.x[i] || a.y[i] != b.y[i]) {
            return false;
        }
    }
    return true;
}

float CurveSamples::evaluate(float px) const {
    const int n = x.count;
    if (n == 0) {
        return 0.0f;
    }
    if (n == 1) {
        return y[0];
    }
    int a = lastBelow(x.data, n, px);
    // Outside the samples the first or last segment is extended, not held. Through (0, 0) and (1,
    // 2), a px of 2 gives 4.
    a = a < 0 ? 0 : a;
    int i0 = a, i1 = a + 1;
    if (a == n - 1) {
        i0 = a - 1;
        i1 = a;
    }
    const float dx = x[i1] - x[i0];
    // Two samples at the same x form a step; the later one wins, and the division by zero is
    // avoided.
    if (dx == 0.0f) {
        return y[i1];
    }
    return y[i0] + (y[i1] - y[i0]) * (px - x[i0]) / dx;
}

// Copies the points and the bounds. Call rebuildSplines() on the copy before evaluating it, as
// setPointType() does.
MultiCurve::MultiCurve(const MultiCurve& other)
    : MultiCurvePoints(other), minX(other.minX), minY(other.minY), maxX(other.maxX),
      maxY(other.maxY) {}

MultiCurve& MultiCurve::operator=(const MultiCurve& other) {
    if (this != &other) {
        // Only the points are taken over. Unlike a copy made by the constructor, the target keeps
        // its own bounds.
        static_cast<MultiCurvePoints&>(*this) = other;
    }
    return *this;
}

MultiCurvePoints MultiCurve::copyPoints() const {
    return static_cast<const MultiCurvePoints&>(*this);
}

void MultiCurve::restore(const MultiCurvePoints& copy) {
    // Puts the points back but does not rebuild the cache.
    static_cast<MultiCurvePoints&>(*this) = copy;
}

void MultiCurve::insertPoint(int index, int type, float px, float py) {
    // Types 0 and 2 are both stored as Spline, here and in resize(). The index is used as given
    // and nothing is sorted or validated, so that is left to the caller.
    if (type == 0 || type == 2) {
        type = Spline;
    }
    const MultiCurvePointType t = MultiCurvePointType(type);
    const bool no = false;
    types.insert(index, &t);
    x.insert(index, &px);
    y.insert(index, &py);
    selected.insert(index, &no);
}

void MultiCurve::removePoint(int index) {
    // All four arrays must lose the same entry, or the points after it would mix their values.
    types.erase(index, 1, true);
    x.erase(index, 1, true);
    y.erase(index, 1, true);
    selected.erase(index, 1, true);
}

void MultiCurve::resize(int n, float px, float py, int type, bool sel) {
    const MultiCurvePointType t = MultiCurvePointType(type == 0 || type == 2 ? Spline : type);
    types.setSize(n, &t, true);
    x.setSize(n, &px, true);
    y.setSize(n, &py, true);
    selected.setSize(n, &sel, true);
}

void MultiCurve::swapPoints(int i, int j) {
    std::swap(types[i], types[j]);
    std::swap(x[i], x[j]);
    std::swap(y[i], y[j]);
    std::swap(selected[i], selected[j]);
}

void MultiCurve::sortPoints() {
    const int n = pointCount();
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            // The negated test also swaps when either value is NaN. Points with equal x are not
            // swapped with each other directly.
            if (!(x[j] >= x[i])) {
                swapPoints(i, j);
            }
        }
    }
}

// Checks the rules the other methods rely on: keys lie within the bounds, x never decreases, and
// each Bezier key has an in handle before it and an out handle after it. An empty curve is valid.
// Conditions are written as negations so that a NaN fails them.
bool MultiCurve::isValid() const {
    const int n = pointCount();
    for (int i = 0; i < n; ++i) {
        const int t = types[i];
        // Handles are exempt from the bounds, as they may reach beyond the area that the keys must
        // stay in.
        if (!isHandle(t) && !(minX <= x[i] && x[i] <= maxX && minY <= y[i] && y[i] <= maxY)) {
            return false;
        }
        if (i == 0 && !(x[0] > -FLT_MAX)) {
            return false;
        }
        if (i > 0) {
            const int p = types[i - 1];
            if (!(x[i] >= x[i - 1])) {
                return false;
            }
            // Equal x is allowed only between two handles or two Spline keys. Any other pair must
            // strictly increase.
            const bool equalAllowed = (isHandle(p) && isHandle(t)) || (p == Spline && t == Spline);
            if (!equalAllowed && !(x[i] > x[i - 1])) {
                return false;
            }
        }
        if (isBezierKey(t) && (inHandleIndex(i) < 0 || outHandleIndex(i) < 0)) {
            return false;
        }
        if (t == InHandle) {
            // The handles of neighbouring keys may overlap. In the order key, in, out, key, the in
            // handle skips the out handle and finds the second key, and the out handle likewise
            // finds the first.
            int j = i + 1;
            while (j < n && types[j] == OutHandle) {
                ++j;
            }
            if (j >= n || !isBezierKey(types[j])) {
                return false;
            }
        }
        if (t == OutHandle) {
            int j = i - 1;
            while (j >= 0 && types[j] == InHandle) {
                --j;
            }
            if (j < 0 || !isBezierKey(types[j])) {
                return false;
            }
        }
    }
    return true;
}

// An in handle belongs to the next Bezier key after it, an out handle to the last one before it.
// Keys and bad indices give -1.
int MultiCurve::handleKeyIndex(int index) const {
    if (index < 0 || index >= pointCount()) {
        return -1;
    }
    if (types[index] == InHandle) {
        for (int j = index + 1; j < pointCount(); ++j) {
            if (isBezierKey(types[j])) {
                return j;
            }
        }
    } else if (types[index] == OutHandle) {
        for (int j = index - 1; j >= 0; --j) {
            if (isBezierKey(types[j])) {
                return j;
            }
        }
    }
    return -1;
}

int MultiCurve::inHandleIndex(int index) const {
    if (index < 0 || index >= pointCount() || !isBezierKey(types[index])) {
        return -1;
    }
    // The nearest in handle is taken even if an out handle of the previous key lies in between.
    for (int j = index - 1; j >= 0; --j) {
        if (types[j] == InHandle) {
            return j;
        }
    }
    return -1;
}

int MultiCurve::outHandleIndex(int index) const {
    if (index < 0 || index >= pointCount() || !isBezierKey(types[index])) {
        return -1;
    }
    for (int j = index + 1; j < pointCount(); ++j) {
        if (types[j] == OutHandle) {
            return j;
        }
    }
    return -1;
}

int MultiCurve::addPoint(float px, float py, int type) {
    const MultiCurvePoints copy = copyPoints();
    int index = 0;
    for (int i = 0; i < pointCount(); ++i) {
        // The new point goes behind existing ones with the same x, which isValid() then accepts
        // only for the pairs it allows to be equal. On refusal the curve is unchanged and the
        // result is -1.
        if (x[i] <= px) {
            index = i + 1;
        }
    }
    insertPoint(index, type, px, py);
    if (!isValid()) {
        restore(copy);
        return -1;
    }
    return index;
}

bool MultiCurve::setPointType(int index, int t, float width, int, int mode) {
    if (index < 0 || index >= pointCount()) {
        return false;
    }
    const MultiCurve old(*this);
    // Keeps the shape from before the change, from which the slope of new handles is measured
    // below.
    MultiCurve shape(*this);
    const MultiCurvePoints copy = copyPoints();
    const int current = types[index];
    const int original = index;
    // Handles exist only along with their key, so a point can neither become one nor stop being
    // one here.
    if (isHandle(t) || isHandle(current)) {
        return false;
    }
    if (current == SmoothBezier && t == FreeBezier) {
        // The handles stay where they are; only the way they move in offsetPoints() changes.
        types[index] = FreeBezier;
        return false;
    }
    if (t == current) {
        return false;
    }
    if (isBezierKey(current)) {
        const int in = inHandleIndex(index);
        const int out = outHandleIndex(index);
        if (in < 0 || out < 0) {
            restore(copy);
            return false;
        }
        types[index] = MultiCurvePointType(t);
        // The out handle lies behind the key, so removing it first leaves the index of the in
        // handle correct. Removing the in handle then shifts the key down by one.
        removePoint(out);
        removePoint(in);
        if (in < index) {
            --index;
        }
    }
    if (t == Linear || t == Spline) {
        types[index] = MultiCurvePointType(t);
    } else if (isBezierKey(t)) {
        const float px = x[index], py = y[index];
        // The nearest keys on either side in the old shape.
        int left = -1, right = -1;
        // Searches the old curve with the original index, because index may have moved with the
        // removed handles.
        for (int j = original - 1; j >= 0 && left < 0; --j) {
            left = isHandle(old.types[j]) ? -1 : j;
        }
        for (int j = original + 1; j < old.pointCount() && right < 0; ++j) {
            right = isHandle(old.types[j]) ? -1 : j;
        }
        float gap;
        if (left >= 0 && right >= 0) {
            gap = std::fmin(px - old.x[left], old.x[right] - px);
        } else if (left >= 0) {
            gap = px - old.x[left];
        } else if (right >= 0) {
            gap = old.x[right] - px;
        } else {
            gap = 0.2f * width;
        }
        // At 45 percent of the distance to the nearest key, handles built this way on two
        // neighbours can't meet. With keys at 0, 1 and 3, the middle one gets a gap of 1 and
        // handles at 0.55 and 1.45.
        const float l = 0.45f * gap;
        shape.rebuildSplines();
        const float yPlus = shape.evaluate(px + l, mode);
        const float yMinus = shape.evaluate(px - l, mode);
        float outY = py, inY = py;
        if ((px + l) - (px - l) > 1e-6f) {
            // Both handles lie on one line through the key with the slope of the old curve around
            // it. If py is 2.5 and the old curve gives 3 and 1 on the two sides, the handles get
            // 3.5 and 1.5.
            outY = py + (yPlus - yMinus) / 2;
            inY = py - (yPlus - yMinus) / 2;
        }
        types[index] = MultiCurvePointType(t);
        // The out handle goes in first, while the key is still at index. Inserting the in handle
        // at index then pushes the key up between them.
        insertPoint(index + 1, OutHandle, px + l, outY);
        insertPoint(index, InHandle, px - l, inY);
        // The new handles can overlap those of a neighbouring key, so their place by x may differ
        // from where they were inserted.
        sortPoints();
    }
    if (isValid()) {
        return true;
    }
    restore(copy);
    return false;
}

void MultiCurve::deleteSelectedPoints() {
    for (int i = 0; i < pointCount();) {
        // A selected handle is not deleted by itself; it goes only with its key.
        if (isHandle(types[i]) || !selected[i]) {
            ++i;
            continue;
        }
        const MultiCurvePoints copy = copyPoints();
        if (isBezierKey(types[i])) {
            const int out = outHandleIndex(i);
            if (out >= 0) {
                removePoint(out);
            }
            removePoint(i);
            int in = -1;
            // The key is already gone, so inHandleIndex() can't be asked; the nearest in handle
            // before its old place is the one to remove.
            for (int j = i - 1; j >= 0; --j) {
                if (types[j] == InHandle) {
                    in = j;
                    break;
                }
            }
            if (in >= 0) {
                removePoint(in);
            }
        } else {
            removePoint(i);
        }
        if (isValid()) {
            // Starts over, since a deletion that was refused before may be valid now. This ends
            // because each success leaves fewer points.
            i = 0;
        } else {
            restore(copy);
            ++i;
        }
    }
}

int MultiCurve::offsetPoints(float dx, float dy, int k, const uint8_t* flags, int mode) {
    // Mode 0 moves both ways, mode 1 only vertically and mode 2 only horizontally.
    const float mx = mode == 1 ? 0.0f : dx;
    const float my = (mode == 0 || mode == 1) ? dy : 0.0f;
    const int n = pointCount();
    // Offsets are collected for all points before any is applied, because the handle lookups
    // depend on the current order.
    std::vector<float> ox(static_cast<size_t>(n), 0.0f), oy(static_cast<size_t>(n), 0.0f);
    for (int i = 0; i < n; ++i) {
        const int t = types[i];
        if (isHandle(t)) {
            const int key = handleKeyIndex(i);
            if (key < 0) {
                return k;
            }
            // Handles of a SmoothBezier key are skipped here and get their offsets when the loop
            // reaches the key.
            if (types[key] == FreeBezier && (flags[i] || flags[key])) {
                ox[size_t(i)] = mx, oy[size_t(i)] = my;
            }
            continue;
        }
        if (t == SmoothBezier) {
            const int in = inHandleIndex(i), out = outHandleIndex(i);
            const bool fi = in >= 0 && flags[in], fo = out >= 0 && flags[out];
            // Moving the key, or both of its handles, moves all three together.
            if (flags[i] || (fi && fo)) {
                for (int j : {in, i, out}) {
                    if (j >= 0) {
                        ox[size_t(j)] = mx, oy[size_t(j)] = my;
                    }
                }
            } else if (fi || fo) {
                const int moved = fi ? in : out, other = fi ? out : in;
                ox[size_t(moved)] = mx, oy[size_t(moved)] = my;
                if (other >= 0) {
                    // A single dragged handle is mirrored by the other one. If one moves by (0.1,
                    // 0.2), the other moves by (-0.1, -0.2), so handles that were symmetric about
                    // the key stay so.
                    ox[size_t(other)] = -mx, oy[size_t(other)] = -my;
                }
            }
            continue;
        }
        if (flags[i]) {
            ox[size_t(i)] = mx, oy[size_t(i)] = my;
        }
    }
    const MultiCurvePoints copy = copyPoints();
    for (int i = 0; i < n; ++i) {
        x[i] += ox[size_t(i)];
        y[i] += oy[size_t(i)];
    }
    // Sorts as sortPoints() does, but also follows point k, so that a caller dragging it learns
    // its new index.
    int followed = k;
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (!(x[j] >= x[i])) {
                swapPoints(i, j);
                if (followed == i) {
                    followed = j;
                } else if (followed == j) {
                    followed = i;
                }
            }
        }
    }
    if (!isValid()) {
        restore(copy);
        if (mode == 0) {
            // A refused move is tried again vertically and then horizontally, so a point pushed
            // against a limit can still slide along it. The flags still fit, as the restored
            // points have their old order. If all three fail, nothing moves and k is returned.
            return offsetPoints(dx, dy, k, flags, 1);
        }
        if (mode == 1) {
            return offsetPoints(dx, dy, k, flags, 2);
        }
        return k;
    }
    return followed;
}

int MultiCurve::offsetSelectedPoints(float dx, float dy, int tracked, int mode) {
    std::vector<uint8_t> flags(static_cast<size_t>(pointCount()));
    for (int i = 0; i < pointCount(); ++i) {
        flags[size_t(i)] = selected[i] ? 1 : 0;
    }
    return offsetPoints(dx, dy, tracked, flags.data(), mode);
}

void MultiCurve::rebuildSplines() {
    // The splines and samples need ascending x, so this call may change the point order and with
    // it any index a caller holds.
    sortPoints();
    cache.samples.x.clear();
    cache.samples.y.clear();
    cache.xSpline.clear();
    cache.ySpline.clear();
    for (int i = 0; i < pointCount(); ++i) {
        if (isHandle(types[i])) {
            continue;
        }
        cache.samples.x.append(x[i]);
        cache.samples.y.append(y[i]);
        // Both splines get a key for the same point at the same time, so a parameter found in the
        // x spline is valid in the y spline.
        cache.xSpline.addKey(x[i], false);
        cache.ySpline.addKey(y[i], false);
    }
    cache.xSpline.flags |= TrnSpline::kMonotone;
    cache.ySpline.flags |= TrnSpline::kMonotone;
    if (cache.xSpline.count > 0) {
        cache.xSpline.prepare();
        cache.ySpline.prepare();
    }
}

namespace {

// Finds the parameter at which the curve reaches px by halving, then returns y there. This needs
// x0 <= x1 <= x2, so that x grows with t. Outside the end points their y is held.
float quadratic(float x0, float y0, float x1, float y1, float x2, float y2, float px) {
    if (px <= x0) {
        return y0;
    }
    if (px >= x2) {
        return y2;
    }
    float lo = 0.0f, hi = 1.0f, t = 0.5f;
    for (int step = 0; step < 64; ++step) {
        t = (lo + hi) / 2;
        const float X = (1 - t) * (1 - t) * x0 + 2 * t * (1 - t) * x1 + t * t * x2;
        if (std::fabs(px - X) < 1e-6f) {
            break;
        }
        if (px > X) {
            lo = t;
        } else {
            hi = t;
        }
        // The interval starts at 1 and halves each time, so this limit is met after about 20 steps
        // and the bound of 64 is only a backstop.
        if (hi - lo <= 1e-6f) {
            break;
        }
    }
    return (1 - t) * (1 - t) * y0 + 2 * t * (1 - t) * y1 + t * t * y2;
}

float lineThrough(float x0, float y0, float x1, float y1, float px) {
    const float dx = x1 - x0;
    return dx == 0.0f ? y0 : y0 + (y1 - y0) * (px - x0) / dx;
}

constexpr float kNoValue = NAN;

} // namespace

// The value of key's own segment shape at px; NaN when a Bezier key misses its handle.
float MultiCurve::sideValue(int key, int other, float px, bool left) const {
    // The result for Linear and Spline doesn't depend on the key, which evaluate() uses when both
    // sides have the same type. For a Bezier key, left says that the key lies to the left of px,
    // and other is the key across the segment or -1.
    const int t = types[key];
    if (t == Linear) {
        return cache.samples.evaluate(px);
    }
    if (t == Spline) {
        return cache.ySpline.evaluate(cache.xSpline.inverse(px));
    }
    if (isBezierKey(t)) {
        if (left) {
            int out = -1;
            for (int j = key + 1; j < pointCount(); ++j) {
                if (types[j] == OutHandle) {
                    out = j;
                    break;
                }
            }
            if (out < 0) {
                return kNoValue;
            }
            if (other >= 0) {
                return quadratic(x[key], y[key], x[out], y[out], x[other], y[other], px);
            }
            // Beyond the last key the curve goes on as a straight line through the key and the
            // point after it, which exists because an out handle was found.
            return lineThrough(x[key], y[key], x[key + 1], y[key + 1], px);
        }
        int in = -1;
        // The search starts behind the left key, so that key's own in handle isn't taken by
        // mistake.
        const int from = other >= 0 ? other + 1 : 0;
        for (int j = from; j < pointCount(); ++j) {
            if (types[j] == InHandle) {
                in = j;
                break;
            }
        }
        if (in < 0) {
            return kNoValue;
        }
        if (other >= 0) {
            return quadratic(x[other], y[other], x[in], y[in], x[key], y[key], px);
        }
        return lineThrough(x[key], y[key], x[key - 1], y[key - 1], px);
    }
    return 0.0f;
}

float MultiCurve::evaluate(float px, int mode) const {
    const int n = pointCount();
    if (n == 0) {
        return 0.0f;
    }
    // Since c is the last point below px, x[L] < px <= x[R] holds for the keys found here. The
    // divisions by x[R] - x[L] further down rely on it.
    const int c = lastBelow(x.data, n, px);
    int L = -1, R = -1;
    for (int i = c; i >= 0; --i) {
        if (!isHandle(types[i])) {
            L = i;
            break;
        }
    }
    for (int i = c + 1; i < n; ++i) {
        if (!isHandle(types[i])) {
            R = i;
            break;
        }
    }
    // Mode 2 holds the value of the first and last point outside the curve; other modes continue
    // the end shapes.
    if (mode == 2) {
        if (px <= x[0]) {
            return y[0];
        }
        if (px >= x[n - 1]) {
            return y[n - 1];
        }
    }
    if (L >= 0 && R >= 0 && isBezierKey(types[L]) && isBezierKey(types[R])) {
        // Six points on the stack: no allocation per sample.
        const int li = inHandleIndex(L), lo = outHandleIndex(L);
        const int ri = inHandleIndex(R), ro = outHandleIndex(R);
        if (li < 0 || lo < 0 || ri < 0 || ro < 0) {
            return 0.0f;
        }
        const Bezier::Point p[6] = {{x[li], y[li], 1}, {x[L], y[L], 1}, {x[lo], y[lo], 1},
                                    {x[ri], y[ri], 1}, {x[R], y[R], 1}, {x[ro], y[ro], 1}};
        const Bezier::Location at = Bezier::locate(p, 6, px);
        return Bezier::component(p, 6, at.segment, at.t, 1);
    }
    if (L >= 0 && R >= 0 && types[L] == types[R] && (types[L] == Linear || types[L] == Spline)) {
        // Both sides are the same shape (the sampled line, or the spline through the keys):
        // one search or one inverse serves both.
        const float v = sideValue(L, R, px, true);
        const float s = (px - x[L]) / (x[R] - x[L]);
        return (1 - s) * v + s * v;
    }
    float left = 0.0f, right = 0.0f;
    if (L >= 0) {
        left = sideValue(L, R, px, true);
        if (std::isnan(left)) {
            return 0.0f;
        }
    }
    if (R >= 0) {
        right = sideValue(R, L, px, false);
        if (std::isnan(right)) {
            return 0.0f;
        }
    }
    if (L < 0) {
        return right;
    }
    if (R < 0) {
        return left;
    }
    // Between keys of different types the two shapes are blended, each weighing most near its own
    // key. With keys at 0 and 4, a px of 1 gives 0.75 of the left shape and 0.25 of the right.
    const float s = (px - x[L]) / (x[R] - x[L]);
    return (1 - s) * left + s * right;
}

void MultiCurve::clearSelection() {
    for (bool& s : selected) {
        s = false;
    }
}

bool MultiCurve::hasSelection() const {
    for (bool s : selected) {
        if (s) {
            return true;
        }
    }
    return false;
}

int MultiCurve::selectedCount() const {
    int n = 0;
    for (bool s : selected) {
        n += s ? 1 : 0;
    }
    return n;
}

int MultiCurve::selectionBounds(float* mn, float* mx) const {
    // With nothing selected the bounds stay inverted and the result is 0, so test the count before
    // using them.
    mn[0] = mn[1] = FLT_MAX;
    mx[0] = mx[1] = -FLT_MAX;
    int n = 0;
    for (int i = 0; i < pointCount(); ++i) {
        if (selected[i]) {
            mn[0] = std::fmin(mn[0], x[i]);
            mn[1] = std::fmin(mn[1], y[i]);
            mx[0] = std::fmax(mx[0], x[i]);
            mx[1] = std::fmax(mx[1], y[i]);
            ++n;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Gradient

Gradient::Gradient() {
    positions.flags = TrnSpline::kMonotone | TrnSpline::kClampedInverse;
    for (TrnSpline& c : colours) {
        c.flags = TrnSpline::kMonotone | TrnSpline::kClampedParameter;
    }
}

Gradient::~Gradient() {
    delete[] buffer;
}

void Gradient::prepareAll() {
    positions.prepare();
    for (TrnSpline& c : colours) {
        c.prepare();
    }
}

Gradient& Gradient::assign(const Gradient& other) {
    if (this == &other) {
        return *this;
    }
    // The buffer is dropped and not copied, as it belongs to the old keys.
    delete[] buffer;
    buffer = nullptr;
    positions.clear();
    for (TrnSpline& c : colours) {
        c.clear();
    }
    for (int i = 0; i < other.positions.count; ++i) {
        positions.addKey(other.positions.keys[i].v, false);
        for (int k = 0; k < 3; ++k) {
            colours[k].addKey(other.colours[k].keys[i].v, false);
        }
    }
    selected = other.selected;
    mode = other.mode;
    prepareAll();
    return *this;
}

int Gradient::addKey(float position, const float* colour) {
    int index = 0;
    for (int i = 0; i < positions.count; ++i) {
        // A key at an existing position is placed behind the ones already there.
        if (positions.keys[i].v <= position) {
            index = i + 1;
        }
    }
    positions.insertKey(index, position, false);
    for (int k = 0; k < 3; ++k) {
        colours[k].insertKey(index, colour[k], false);
    }
    const bool no = false;
    selected.insert(index, &no);
    prepareAll();
    return index;
}

void Gradient::deleteSelectedKeys() {
    // Runs backwards so that a removal doesn't shift the keys still to be visited.
    for (int i = positions.count - 1; i >= 0; --i) {
        if (i < selected.count && selected[i]) {
            positions.removeKey(i, false);
            for (TrnSpline& c : colours) {
                c.removeKey(i, false);
            }
            selected.erase(i, 1, true);
        }
    }
    if (positions.count > 0) {
        prepareAll();
    }
}

void Gradient::swapKeys(int i, int j) {
    // Only the key values change places, so prepareAll() must follow; both callers do this once
    // after sorting.
    std::swap(positions.keys[i].v, positions.keys[j].v);
    for (TrnSpline& c : colours) {
        std::swap(c.keys[i].v, c.keys[j].v);
    }
    std::swap(selected[i], selected[j]);
}

int Gradient::moveSelectedKeys(float offset, int k) {
    const int n = positions.count;
    for (int i = 0; i < n; ++i) {
        if (selected[i]) {
            // Positions are not limited to 0 to 1 here. The sort then restores the order and
            // follows key k to its new index.
            positions.keys[i].v += offset;
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (!(positions.keys[j].v >= positions.keys[i].v)) {
                swapKeys(i, j);
                if (k == i) {
                    k = j;
                } else if (k == j) {
                    k = i;
                }
            }
        }
    }
    if (n > 0) {
        prepareAll();
    }
    return k;
}

void Gradient::sortKeys() {
    const int n = positions.count;
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (positions.keys[i].v > positions.keys[j].v) {
                swapKeys(i, j);
            }
        }
    }
    prepareAll();
}

namespace {

float clamp01(float v) {
    // A NaN fails both comparisons and then v == v, and becomes 0.
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : (v == v ? v : 0.0f));
}

} // namespace

void Gradient::evaluate(float p, float* out) const {
    out[0] = out[1] = out[2] = 0.0f;
    const int n = positions.count;
    if (n == 0) {
        return;
    }
    // Mode 7 follows the splines through all keys. The other modes blend only the two colours
    // around p.
    if (mode == 7) {
        const float t = positions.inverse(p);
        for (int k = 0; k < 3; ++k) {
            out[k] = clamp01(colours[k].evaluate(t));
        }
        return;
    }
    // Where no key lies on one side, the end 0 or 1 stands in for it, and its colour comes from
    // the splines.
    float lo = 0.0f, hi = 1.0f;
    for (int i = 0; i < n; ++i) {
        const float q = positions.keys[i].v;
        if (std::fabs(q - p) < 1e-6f) {
            for (int k = 0; k < 3; ++k) {
                out[k] = clamp01(colours[k].keys[i].v);
            }
            return;
        }
        if (q > p && q < hi) {
            hi = q;
        }
        if (q < p && q > lo) {
            lo = q;
        }
    }
    float c0[3], c1[3];
    const float t0 = positions.inverse(lo), t1 = positions.inverse(hi);
    for (int k = 0; k < 3; ++k) {
        c0[k] = clamp01(colours[k].evaluate(t0));
        c1[k] = clamp01(colours[k].evaluate(t1));
    }
    // Mode 0 holds the lower colour up to the next key, which gives hard steps.
    if (mode == 0) {
        for (int k = 0; k < 3; ++k) {
            out[k] = c0[k];
        }
        return;
    }
    // For p = 0.3 between 0.2 and 0.6, s is 0.25. Mode 2 then gives a weight of 0.0625 and mode 3
    // one of 0.4375.
    const float s = hi - lo < 1e-6f ? p - lo : (p - lo) / (hi - lo);
    const float m0 = (c0[0] + c0[1] + c0[2]) * 0.33333334f;
    const float m1 = (c1[0] + c1[1] + c1[2]) * 0.33333334f;
    const float pi = 3.14159265358979f;
    float w;
    switch (mode) {
    case 1:
        w = s;
        break;
    case 2:
        w = s * s;
        break;
    case 3:
        w = 1 - (1 - s) * (1 - s);
        break;
    case 4:
        w = (std::cos((s + 1) * pi) + 1) / 2;
        break;
    case 5:
        // Compares the mean brightness of both ends, so the brighter colour takes up more of the
        // segment. At s = 0.25 the weight is about 0.08 if the left is brighter and 0.38 if it is
        // darker.
        w = m0 >= m1 ? std::sin((s - 1) * pi / 2) + 1 : std::sin(s * pi / 2);
        break;
    case 6:
        // The reverse of mode 5: the darker colour takes up more of the segment.
        w = m0 > m1 ? std::sin(s * pi / 2) : std::sin((s - 1) * pi / 2) + 1;
        break;
    default:
        return; // black
    }
    for (int k = 0; k < 3; ++k) {
        out[k] = clamp01(c0[k] * (1 - w) + c1[k] * w);
    }
}

void Gradient::clearSelection() {
    for (bool& s : selected) {
        s = false;
    }
}

bool Gradient::hasSelection() const {
    for (bool s : selected) {
        if (s) {
            return true;
        }
    }
    return false;
}

bool Gradient::equals(const Gradient& a, const Gradient& b) {
    if (a.positions.count != b.positions.count) {
        return false;
    }
    for (int i = 0; i < a.positions.count; ++i) {
        // Positions and colours may differ by up to 1e-4; the mode and the selection are not
        // compared.
        if (std::fabs(a.positions.keys[i].v - b.positions.keys[i].v) > 1e-4f) {
            return false;
        }
        for (int k = 0; k < 3; ++k) {
            if (std::fabs(a.colours[k].keys[i].v - b.colours[k].keys[i].v) > 1e-4f) {
                return false;
            }
        }
    }
    return true;
}

} // namespace IxtRamps
