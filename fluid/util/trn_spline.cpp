/*
 * Implements two editable curves: a cubic spline through keys spaced one apart, and a cubic Bezier
 * curve whose points come in triples of in-handle, key and out-handle. For the spline, edits
 * change key values, prepare turns them into the coefficients of each piece, and evaluation reads
 * only those, so prepare has to follow an edit. For the Bezier curve, an x is first turned into a
 * segment and a parameter, from which a coordinate is computed. Its edits pass through limits that
 * keep x in order along the curve, which that search relies on.
 */
#include "fluid/util/trn_spline.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace TRNUtils {

// ---------------------------------------------------------------------------------------------
// TrnSpline

TrnSpline::TrnSpline(const TrnSpline& other) : flags(other.flags) {
    if (other.count > 0) {
        // reserve allocates a buffer owned by this object, even if the source only refers to keys
        // it does not own.
        reserve(other.count);
        std::memcpy(keys, other.keys, size_t(other.count) * sizeof(Key));
        count = other.count;
    }
}

TrnSpline& TrnSpline::operator=(const TrnSpline& other) {
    if (this != &other) {
        // The copy is made before anything is released, so a failed allocation leaves this spline
        // as it was. After clear and the swaps the temporary holds no buffer, and its destructor
        // frees nothing.
        TrnSpline copy(other);
        clear();
        std::swap(keys, copy.keys);
        std::swap(count, copy.count);
        std::swap(capacity, copy.capacity);
        flags = other.flags;
    }
    return *this;
}

TrnSpline::~TrnSpline() {
    clear();
}

void TrnSpline::clear() {
    // A positive capacity marks an owned buffer. With any other value the pointer is simply
    // dropped, since the keys belong to someone else.
    if (capacity > 0) {
        delete[] keys;
    }
    keys = nullptr;
    count = 0;
    capacity = 0;
}

void TrnSpline::reserve(int n) {
    // A negative capacity stands for a buffer that is not owned and holds exactly count keys, so
    // growing moves the keys into a buffer of our own.
    const int have = capacity < 0 ? count : capacity;
    if (n <= have) {
        return;
    }
    int grown = have < 8 ? 8 : have;
    while (grown < n) {
        // Doubling starts at 8 or more, so a request for 20 keys on an empty spline goes 8, 16,
        // 32. Past 2^29 it jumps straight to n, because doubling 2^30 would overflow int.
        grown = grown > (1 << 29) ? n : grown * 2;
    }
    Key* fresh = new Key[size_t(grown)];
    if (count > 0) {
        std::memcpy(fresh, keys, size_t(count) * sizeof(Key));
    }
    if (capacity > 0) {
        delete[] keys;
    }
    keys = fresh;
    capacity = grown;
}

TrnSpline::Key* TrnSpline::setKeyCount(int n) {
    // The old keys are dropped, not carried over. For n of zero or less the spline stays empty and
    // the result is null.
    clear();
    if (n > 0) {
        keys = new Key[size_t(n)];
        capacity = n;
        count = n;
    }
    return keys;
}

void TrnSpline::addKey(float value, bool prepareNow) {
    insertKey(count, value, prepareNow);
}

void TrnSpline::insertKey(int index, float value, bool prepareNow) {
    // An index equal to count is allowed and appends, which is how addKey works.
    if (index < 0 || index > count) {
        return;
    }
    reserve(count + 1);
    // reserve may have moved the array, so the addresses are taken after it. The ranges overlap,
    // which memmove permits and memcpy does not.
    std::memmove(keys + index + 1, keys + index, size_t(count - index) * sizeof(Key));
    // The coefficients stay 0 until prepare runs. When many keys are inserted, passing false and
    // preparing once at the end saves recomputing the whole spline each time.
    keys[index] = Key{0, 0, 0, value};
    ++count;
    if (prepareNow) {
        prepare();
    }
}

void TrnSpline::removeKey(int index, bool prepareNow) {
    if (index < 0 || index >= count) {
        return;
    }
    std::memmove(keys + index, keys + index + 1, size_t(count - index - 1) * sizeof(Key));
    --count;
    if (prepareNow) {
        prepare();
    }
}

// Slope at a key, taken from the key values alone, so it is right even before prepare. Normally it
// is half the difference of the two neighbours; the ends of an open spline use their single
// neighbour.
float TrnSpline::tangent(int i) const {
    const int n = count;
    if (n <= 1) {
        return 1.0f;
    }
    const bool periodic = flags & kPeriodic;
    // The second modulo brings negative indices back into range: with four keys, -1 gives ((-1 %
    // 4) + 4) % 4 = 3, the last key.
    auto v = [&](int k) { return keys[((k % n) + n) % n].v; };
    if (!(flags & kMonotone)) {
        if (periodic) {
            return (v(i + 1) - v(i - 1)) / 2;
        }
        if (i == 0) {
            return keys[1].v - keys[0].v;
        }
        if (i == n - 1) {
            return keys[n - 1].v - keys[n - 2].v;
        }
        return (keys[i + 1].v - keys[i - 1].v) / 2;
    }
    if (!periodic && i == 0) {
        return keys[1].v - keys[0].v;
    }
    if (!periodic && i == n - 1) {
        return keys[n - 1].v - keys[n - 2].v;
    }
    const float p = v(i) - v(i - 1);
    const float q = v(i + 1) - v(i);
    // The steps on both sides differ in direction, so the key is a peak or a valley and a flat
    // tangent keeps the curve from overshooting it.
    if ((p > 0) != (q > 0)) {
        return 0.0f;
    }
    // Takes the smaller step in size. For values 0, 1, 4 the steps are 1 and 3, and the middle
    // slope becomes 1 where the plain rule gives 2.
    return q > 0 ? std::fmin(p, q) : std::fmax(p, q);
}

void TrnSpline::prepare() {
    const int n = count;
    if (n == 0) {
        return;
    }
    if (n == 1) {
        keys[0].a = keys[0].b = keys[0].c = 0.0f;
        return;
    }
    const bool periodic = flags & kPeriodic;
    // Each tangent serves two pieces, as the end of one and the start of the next, so they are
    // computed once up front.
    std::vector<float> m(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        m[size_t(i)] = tangent(i);
    }
    for (int i = 0; i < n; ++i) {
        const float mi = m[size_t(i)];
        float next = m[size_t((i + 1) % n)];
        float d;
        if (periodic) {
            d = keys[(i + 1) % n].v - keys[i].v;
        } else if (i == n - 1) {
            // The last key of an open spline has no successor. Repeating the previous step with
            // equal slopes at both ends makes a and b zero, so the curve goes on as a straight
            // line.
            d = keys[n - 1].v - keys[n - 2].v;
            next = mi;
        } else {
            d = keys[i + 1].v - keys[i].v;
        }
        keys[i].c = mi;
        // These coefficients meet both ends of the piece: at t = 1 the sum a + b + c equals d, and
        // the slope 3a + 2b + c equals next. With d = 1, mi = 1 and next = 0, b is 1 and a is -1,
        // and the sum is 1.
        keys[i].b = 3 * (d - mi) - (next - mi);
        keys[i].a = mi + next - 2 * d;
    }
}

float TrnSpline::wrapped(float u) const {
    const float n = float(count);
    float r = std::fmod(u, n);
    // fmod keeps the sign of u: with four keys, -0.5 stays -0.5 and becomes 3.5 here.
    if (r < 0) {
        r += n;
    }
    // A tiny negative remainder plus n can round to n itself, which is the start of the loop
    // again. NaN fails the comparison and is passed on to the caller.
    return r >= n ? 0.0f : r;
}

float TrnSpline::evaluate(float u) const {
    const int n = count;
    if (n == 0) {
        return 0.0f;
    }
    if (std::isnan(u)) {
        return u;
    }
    if (flags & kPeriodic) {
        u = wrapped(u);
        if (std::isnan(u)) {
            return u; // an infinite parameter has no place on the loop
        }
    } else if (flags & kClampedParameter) {
        // Clamping ends at the last key, so the straight piece after it is not reached in this
        // mode.
        u = std::fmin(std::fmax(u, 0.0f), float(n - 1));
    } else if (u < 0) {
        return keys[0].v + keys[0].c * u;
    } else if (u >= float(n)) {
        // Beyond the extra piece the curve continues from its value at t = 1 with its slope there,
        // so there is no jump at u = n.
        const Key& k = keys[n - 1];
        return k.a + k.b + k.c + k.v + (3 * k.a + 2 * k.b + k.c) * (u - float(n));
    }
    int k = int(u);
    // Keeps the index inside the array should a rounded float land past the last key.
    k = k > n - 1 ? n - 1 : k;
    const float t = u - float(k);
    const Key& key = keys[k];
    return ((key.a * t + key.b) * t + key.c) * t + key.v;
}

float TrnSpline::derivative(float u) const {
    const int n = count;
    // NaN gives 0 here, while evaluate hands it back.
    if (n == 0 || std::isnan(u)) {
        return 0.0f;
    }
    if (flags & kPeriodic) {
        u = wrapped(u);
        if (std::isnan(u)) {
            return 0.0f;
        }
    } else if (flags & kClampedParameter) {
        // Outside the clamped range evaluate is constant, so the slope is 0. Exactly at the two
        // ends the slope of the piece starting there is returned.
        if (u < 0 || u > float(n - 1)) {
            return 0.0f;
        }
    } else if (u < 0) {
        return keys[0].c;
    } else if (u >= float(n)) {
        const Key& k = keys[n - 1];
        return 3 * k.a + 2 * k.b + k.c;
    }
    int k = int(u);
    k = k > n - 1 ? n - 1 : k;
    const float t = u - float(k);
    const Key& key = keys[k];
    return (3 * key.a * t + 2 * key.b) * t + key.c;
}

// Finds the parameter for a value, taking the keys as running in one direction from first to last.
// On a curve that turns back it settles on one of the crossings.
float TrnSpline::inverse(float x) const {
    const int n = count;
    if (n == 0) {
        return 0.0f;
    }
    if (n == 1) {
        // One key has no slope to follow, so the small offset only tells on which side of the key
        // x lies.
        return x < keys[0].v ? -0.001f : (x > keys[0].v ? 0.001f : 0.0f);
    }
    const float f = keys[0].v;
    const float l = keys[n - 1].v;
    const bool increasing = f <= l;
    const bool below = increasing ? x < f : x > f;
    const bool beyond = increasing ? x > l : x < l;
    if (below || beyond) {
        // Just outside the range on purpose, so a caller can tell a value beyond the ends from one
        // at an end.
        if (flags & kClampedInverse) {
            return below ? -0.001f : float(n - 1) + 0.001f;
        }
        const float m = tangent(below ? 0 : n - 1);
        // A flat end never reaches x, and dividing by its slope is impossible, so the end itself
        // is the answer. Otherwise, for keys 0 and 2 and x = 6, the result is (6 - 2) / 2 + 1 = 3.
        if (m == 0.0f) {
            return below ? 0.0f : float(n - 1);
        }
        return below ? (x - f) / m : (x - l) / m + float(n - 1);
    }
    float lo = 0.0f, hi = float(n - 1), mid = 0.0f;
    // Halving runs from the first to the last key, so the closing piece of a periodic spline is
    // not searched. After 24 steps the interval is (n - 1) / 2^24 wide.
    for (int step = 0; step < 24; ++step) {
        mid = (hi - lo) / 2 + lo;
        const float value = evaluate(mid);
        if (value == x) {
            break;
        }
        if (increasing ? x > value : x < value) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return mid;
}

int TrnSpline::write(FILE* file) const {
    // Bytes go out lowest first whatever the machine's own order, and read puts them together the
    // same way.
    auto put32 = [file](uint32_t v) {
        const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                                    uint8_t(v >> 24)};
        std::fwrite(b, 1, 4, file);
    };
    put32(uint32_t(count));
    put32(uint32_t(flags));
    for (int i = 0; i < count; ++i) {
        const float f[4] = {keys[i].a, keys[i].b, keys[i].c, keys[i].v};
        for (float v : f) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            put32(bits);
        }
    }
    // Nonzero if any write failed. The stream's error state persists, so one check at the end is
    // enough, but an error from before this call counts too.
    return std::ferror(file);
}

bool TrnSpline::read(FILE* file) {
    unsigned char head[8];
    if (!file || std::fread(head, 1, 8, file) != 8) {
        return false;
    }
    auto get32 = [](const unsigned char* b) {
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    const int32_t n = int32_t(get32(head));
    const int32_t newFlags = int32_t(get32(head + 4));
    if (n < 0) {
        return false;
    }
    // What the stream still holds bounds the count before anything is allocated.
    const off_t here = ftello(file);
    // A stream that cannot seek skips this test, and a short one is then caught by the per-key
    // reads. The product is taken in off_t so that a large count cannot overflow int; three keys
    // need 48 bytes.
    if (here >= 0 && fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ftello(file);
        fseeko(file, here, SEEK_SET);
        if (end - here < off_t(n) * 16) {
            return false;
        }
    }
    // Keys are collected here first, so a failed read leaves the spline unchanged.
    std::vector<Key> read;
    unsigned char b[16];
    for (int32_t i = 0; i < n; ++i) {
        if (std::fread(b, 1, 16, file) != 16) {
            return false;
        }
        Key k;
        float* f[4] = {&k.a, &k.b, &k.c, &k.v};
        for (int j = 0; j < 4; ++j) {
            const uint32_t bits = get32(b + 4 * j);
            std::memcpy(f[j], &bits, 4);
        }
        read.push_back(k);
    }
    // The stored coefficients are taken over as they are, without a call to prepare.
    setKeyCount(n);
    if (n > 0) {
        std::memcpy(keys, read.data(), size_t(n) * sizeof(Key));
    }
    flags = newFlags;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Bezier

namespace {

// A t outside 0 to 1 extends the line, which the end segments of the Bezier curve rely on.
float lerp(float a, float b, float t) {
    return a + t * (b - a);
}

// De Casteljau on four coordinates.
float cubic(float p0, float p1, float p2, float p3, float t) {
    const float a = lerp(p0, p1, t), b = lerp(p1, p2, t), c = lerp(p2, p3, t);
    const float d = lerp(a, b, t), e = lerp(b, c, t);
    return lerp(d, e, t);
}

// Slope with respect to t, not x; dy/dx is the quotient of the two coordinate derivatives.
float cubicDerivative(float p0, float p1, float p2, float p3, float t) {
    const float u = 1 - t;
    return 3 * u * u * (p1 - p0) + 6 * u * t * (p2 - p1) + 3 * t * t * (p3 - p2);
}

float coord(const Bezier::Point& p, int axis) {
    return axis == 0 ? p.x : p.y;
}

} // namespace

Bezier::Location Bezier::locate(const Point* p, int n, float x) {
    // A result of -3 marks points that are not whole triples. Otherwise -1 means at or before the
    // first key, -2 at or after the last, and any other number is the index of the key that starts
    // the segment.
    if (n == 0 || n % 3 != 0) {
        return {-3, 0.0f};
    }
    const Point& key0 = p[1];
    const Point& in0 = p[0];
    const Point& keyLast = p[n - 2];
    const Point& outLast = p[n - 1];
    // Written as a negation so that NaN ends up here and not in the search. The parameter counts
    // in lengths of the in-handle: with the handle at 0 and the key at 2, x = 1 gives 0.5 and x =
    // -2 gives 2.
    if (!(x > key0.x)) {
        return {-1, (key0.x - x) / std::fmax(key0.x - in0.x, 1e-6f)};
    }
    if (x >= keyLast.x) {
        return {-2, (x - keyLast.x) / std::fmax(outLast.x - keyLast.x, 1e-6f)};
    }
    int lo = 1, hi = n - 2;
    while (hi - lo > 3) {
        // Rounds the middle down to the start of a triple, so that mid + 1 is a key. For lo = 1
        // and hi = 10, mid is 3 and key 4 is compared.
        const int mid = 3 * (((lo + hi) / 2 - 1) / 3);
        if (x > p[mid + 1].x) {
            lo = mid + 1;
        } else {
            hi = mid + 1;
        }
    }
    const int s = lo;
    float tl = 0.0f, th = 1.0f;
    // Halving works only if x grows with t inside the segment. 24 steps leave an error of about
    // 6e-8 in t.
    for (int step = 0; step < 24 && th - tl > 1e-20f; ++step) {
        const float mid = (tl + th) / 2;
        if (x > cubic(p[s].x, p[s + 1].x, p[s + 2].x, p[s + 3].x, mid)) {
            tl = mid;
        } else {
            th = mid;
        }
    }
    return {s, tl};
}

float Bezier::component(const Point* p, int n, int s, float t, int axis) {
    if (n == 0 || n % 3 != 0 || s == -3) {
        return 0.0f;
    }
    if (s == -1) {
        return lerp(coord(p[1], axis), coord(p[0], axis), t);
    }
    // On the end segments the curve is the line through the end key and its outer handle, and t
    // may exceed 1.
    if (s == -2) {
        return lerp(coord(p[n - 2], axis), coord(p[n - 1], axis), t);
    }
    return cubic(coord(p[s], axis), coord(p[s + 1], axis), coord(p[s + 2], axis),
                 coord(p[s + 3], axis), t);
}

float Bezier::evaluate(float x) const {
    const Location l = locate(x);
    return component(l.segment, l.t, 1);
}

void Bezier::pointAt(float u, float& x, float& y) const {
    x = y = 0.0f;
    const int n = points.count;
    if (!valid()) {
        return;
    }
    const Point* p = points.data;
    if (u >= 0) {
        const float k = std::floor(u);
        // The first test keeps a huge u from overflowing the conversion to int; the second asks
        // whether a next key exists. With six points, u = 0.5 lies in the only segment, while u =
        // 1.5 goes 0.5 handle lengths past the last key.
        if (k < float(n) && 3 * int(k) + 4 < n) {
            const int s = 3 * int(k) + 1;
            x = component(s, u - k, 0);
            y = component(s, u - k, 1);
            return;
        }
        const float over = u - float(n / 3 - 1);
        x = p[n - 2].x + over * (p[n - 1].x - p[n - 2].x);
        y = p[n - 2].y + over * (p[n - 1].y - p[n - 2].y);
        return;
    }
    // u is negative here, so -1 gives the in-handle itself and smaller values go further along
    // that line.
    x = p[1].x - u * (p[0].x - p[1].x);
    y = p[1].y - u * (p[0].y - p[1].y);
}

void Bezier::tangentAt(int s, float t, float& dx, float& dy) const {
    dx = dy = 0.0f;
    const int n = points.count;
    if (!valid() || s == -3) {
        return;
    }
    const Point* p = points.data;
    if (s == -1) {
        // Both end segments give the direction of increasing x, with the length of the handle. An
        // inner segment gives the full derivative, three times the handle at t = 0.
        dx = p[1].x - p[0].x;
        dy = p[1].y - p[0].y;
        return;
    }
    if (s == -2) {
        dx = p[n - 1].x - p[n - 2].x;
        dy = p[n - 1].y - p[n - 2].y;
        return;
    }
    dx = cubicDerivative(p[s].x, p[s + 1].x, p[s + 2].x, p[s + 3].x, t);
    dy = cubicDerivative(p[s].y, p[s + 1].y, p[s + 2].y, p[s + 3].y, t);
}

// Shortens a handle that passes the neighbouring key, and reports whether it did. Keys, the first
// in-handle and the last out-handle are left alone.
bool Bezier::clampHandle(int i) {
    const int n = points.count;
    if (!(flags & kConstrained) || !valid() || i < 0 || i >= n) {
        return false;
    }
    Point* p = points.data;
    if (i % 3 == 2 && i + 2 < n && p[i].x > p[i + 2].x) {
        const Point& key = p[i - 1];
        // Scaling both coordinates keeps the handle's direction. With its key at 0, the handle at
        // 4 and the next key at 2, h is 0.5 and the height above the key is halved as well.
        const float h = (p[i + 2].x - key.x) / (p[i].x - key.x);
        p[i].x = key.x + h * (p[i].x - key.x);
        p[i].y = key.y + h * (p[i].y - key.y);
        return true;
    }
    if (i % 3 == 0 && i >= 3 && p[i].x < p[i - 2].x) {
        const Point& key = p[i + 1];
        const float h = (p[i - 2].x - key.x) / (p[i].x - key.x);
        p[i].x = key.x + h * (p[i].x - key.x);
        p[i].y = key.y + h * (p[i].y - key.y);
        return true;
    }
    return false;
}

// Limits a move in x without touching the points, and returns whether dx had to change.
bool Bezier::constrainDelta(int i, float& dx) const {
    const int n = points.count;
    if (!(flags & kConstrained) || !valid() || i < 0 || i >= n) {
        return false;
    }
    const Point* p = points.data;
    const float before = dx;
    const int role = i % 3;
    if (role == 0) {
        const float x = p[i].x + dx;
        float limited = x;
        if (i >= 3) {
            limited = std::fmax(limited, p[i - 2].x);
        }
        // The handle's own key is applied last, so it wins if the two limits contradict each
        // other.
        limited = std::fmin(limited, p[i + 1].x);
        dx = limited - p[i].x;
    } else if (role == 2) {
        float limited = p[i].x + dx;
        if (i + 2 < n) {
            limited = std::fmin(limited, p[i + 2].x);
        }
        limited = std::fmax(limited, p[i - 1].x);
        dx = limited - p[i].x;
    } else {
        // A key moves with its handles: neither may pass the neighbouring keys and handles.
        if (i >= 4) {
            // With the previous key at 0 and this in-handle at 3, a move of -5 is cut to -3.
            dx = std::fmax(dx, p[i - 3].x - p[i - 1].x); // in-handle past the previous key
            dx = std::fmax(dx, p[i - 2].x - p[i].x);     // key past the previous out-handle
        }
        if (i + 3 < n) {
            dx = std::fmin(dx, p[i + 3].x - p[i + 1].x); // out-handle past the next key
            dx = std::fmin(dx, p[i + 2].x - p[i].x);     // key past the next in-handle
        }
    }
    return dx != before;
}

void Bezier::setPoint(int i, float x, float y) {
    const int n = points.count;
    if (i < 0 || i >= n) {
        return;
    }
    Point* p = points.data;
    if (!(flags & kConstrained) || !valid()) {
        p[i].x = x;
        p[i].y = y;
        return;
    }
    const int role = i % 3;
    if (role == 1) {
        float dx = x - p[i].x;
        const float dy = y - p[i].y;
        constrainDelta(i, dx);
        // The key takes both its handles along by the limited distance, so their shape stays. Only
        // x is limited; y moves freely.
        for (int k = i - 1; k <= i + 1; ++k) {
            p[k].x += dx;
            p[k].y += dy;
        }
        return;
    }
    float dx = x - p[i].x;
    constrainDelta(i, dx);
    p[i].x += dx;
    p[i].y = y;
    const int key = role == 0 ? i + 1 : i - 1;
    // The key's low flag bit ties its handles together: the other one is mirrored through the key,
    // so with the key at 5 and this handle at 3 it goes to 7. The clamp may then shorten it, which
    // keeps the direction but not the equal length.
    if (p[key].flags & 1) {
        const int other = role == 0 ? i + 2 : i - 2;
        p[other].x = 2 * p[key].x - p[i].x;
        p[other].y = 2 * p[key].y - p[i].y;
        clampHandle(other);
    }
}

// Returns the index of the new key, -1 if the points are not valid, and 0 without inserting if the
// curve is not constrained. Index 0 is a handle, so it cannot be mistaken for a key.
int Bezier::insertKeyAt(float x, float y, bool onCurve) {
    const Location l = locate(x);
    if (l.segment == -3) {
        return -1;
    }
    if (!(flags & kConstrained)) {
        return 0;
    }
    // The height is read from the curve before the points change, while the segment and parameter
    // still fit them.
    if (onCurve) {
        y = component(l.segment, l.t, 1);
    }
    const int n = points.count;
    if (l.segment == -1) {
        const Point& key0 = points[1];
        // Handles reach a quarter of the way to the old first key: with that key at 8 and x = 0,
        // they lie at -2 and 2. The values are computed before the inserts, which may move the
        // array that key0 refers to.
        const float g = (key0.x - x) / 4, f = (key0.y - y) / 4;
        const Point triple[3] = {{x - g, y - f, 1}, {x, y, 1}, {x + g, y + f, 1}};
        // Going backwards at a fixed index leaves the triple in the order in-handle, key,
        // out-handle.
        for (int k = 2; k >= 0; --k) {
            points.insert(0, &triple[k]);
        }
        // The old first in-handle had no limit so far. It is now point 3 and must not reach past
        // the new key.
        clampHandle(3);
        return 1;
    }
    if (l.segment == -2) {
        const Point& keyLast = points[n - 2];
        const float g = (x - keyLast.x) / 4, f = (y - keyLast.y) / 4;
        const Point triple[3] = {{x - g, y - f, 1}, {x, y, 1}, {x + g, y + f, 1}};
        points.appendValues(triple, 3);
        clampHandle(n - 1);
        return n + 1;
    }
    float dx, dy;
    // The tangent is taken before the inserts shift the points, and a tenth of it gives the length
    // of the new handles.
    tangentAt(l.segment, l.t, dx, dy);
    dx *= 0.1f;
    dy *= 0.1f;
    // The triple goes between the out-handle of the segment's first key and the in-handle of the
    // next. For segment 1 that is index 3, and the new key becomes point 4.
    const int at = l.segment + 2;
    const Point triple[3] = {{x - dx, y - dy, 1}, {x, y, 1}, {x + dx, y + dy, 1}};
    for (int k = 2; k >= 0; --k) {
        points.insert(at, &triple[k]);
    }
    clampHandle(at);
    clampHandle(at + 2);
    // The two old handles around the gap now have the new key as their neighbour, so they need the
    // limit as well as the new ones.
    clampHandle(at - 1);
    clampHandle(at + 3);
    return at + 1;
}

} // namespace TRNUtils
