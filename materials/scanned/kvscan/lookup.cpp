/*
 * Turns a light direction, a view direction and a surface position into the colour a scan holds
 * for them. Directions are quantised to table cells, whose weighted entries name light shots and
 * views, and those lead to images or averaged colours. sampleDeterministic sums the listed light
 * and view pairs, while sampleStochastic follows one pair and carries a single random number from
 * choice to choice. Both warp the light and shuffle the tile before their table lookups, then
 * apply zone correction and paint. lightCdf builds a distribution over the lights from stored
 * transfer colours. The mutable state shared here is one flag that limits error logging.
 */
#include "materials/scanned/kvscan/lookup.h"

#include "materials/scanned/kvscan/scan_random.h"
#include "materials/scanned/util/module_log.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace KovaScan {

namespace {

// Atomic because concurrent lookups may hit a bad index at the same time; nothing here sets it
// back to false.
std::atomic<bool> g_badLightViewReported{false};

Vector normalised(const Vector& v) {
    const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // A zero vector comes back unchanged instead of being divided by zero.
    return len > 0.0f ? v * (1.0f / len) : v;
}
Vector cross(const Vector& a, const Vector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Color operator*(const Color& c, float s) {
    return {c.r * s, c.g * s, c.b * s};
}
Color& operator+=(Color& a, const Color& b) {
    a.r += b.r;
    a.g += b.g;
    a.b += b.b;
    return a;
}
// floor(x) wrapped into [0, n); x finite, n > 0.
int wrapIndex(double x, int n) {
    double m = std::fmod(std::floor(x), double(n));
    // fmod keeps the sign of its first argument, so x = -0.25 with n = 4 gives -1 here and needs n
    // added to become 3.
    if (m < 0) {
        m += n;
    }
    const int i = int(m);
    return i >= n ? 0 : i;
}

} // namespace

// Maps a direction to one of 1024 * 256 cells, azimuth running fastest. The azimuth comes from an
// integer arctangent with 65536 units per turn. The blend tables are indexed by this number, so a
// change in rounding would send directions to other cells than before. Example: (0, 0.866, 0.5)
// has azimuth 256 and elevation 85, hence cell 256 + 1024 * 85 = 87296.
int directionCell(float x, float y, float z) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        return 0;
    }
    auto fixed = [](float c) {
        const double v = std::trunc(double(c) * 10000.0);
        // The clamp keeps the later multiplication by 65536 well inside 64 bits.
        return int64_t(std::clamp(v, -2.0e9, 2.0e9));
    };
    const int64_t X = fixed(x), Y = fixed(y);
    const int64_t ax = X < 0 ? -X : X, ay = Y < 0 ? -Y : Y;
    int64_t a = 0;
    if (ax != 0 || ay != 0) {
        // Approximates the arctangent for a ratio of 0 to 1 held with 16 fraction bits. Dividing
        // the smaller component by the larger keeps the ratio in that range; the branches below
        // then unfold the eighth of a turn to the full circle. For X equal to Y the ratio 65536
        // gives 51472, and so an angle of 8191, just short of the exact 8192.
        auto poly = [](int64_t t) { return t - ((((t * 14064) >> 16) * t) >> 16); };
        if (ay > ax) {
            const int64_t p = poly((ax * 65536) / ay);
            a = 16384 - ((p * 10430) >> 16);
        } else {
            const int64_t p = poly((ay * 65536) / ax);
            a = (p * 10430) >> 16;
        }
        if (X < 0) {
            a = 32768 - a;
        }
        if (Y < 0) {
            a = 65536 - a;
        }
    }
    int azimuth = int(a >> 6);
    // A tiny negative Y with a large X gives a = 65536, a whole turn, which shifts down to 1024
    // and must wrap to 0.
    if (azimuth >= 1024) {
        azimuth = 0;
    }
    const float zc = std::clamp(z, -1.0f, 1.0f);
    // The factor spreads a quarter turn over 256 steps. Straight up lands on 256 and is clamped to
    // 255 below; directions under the horizon end at 0.
    const float e = std::asin(zc) * 162.97466f;
    const int elevation = std::clamp(int(e), 0, 255);
    return azimuth + 1024 * elevation;
}

// Builds two axes perpendicular to z by crossing it with the coordinate axis it leans on least,
// which keeps the cross product away from zero. For z = (0, 0, 1) the tie goes to x, giving row1 =
// (1, 0, 0) and row2 = (0, 1, 0). row3 is z as passed, even with normalise set; without normalise
// the other rows are in general shorter than unit length.
Frame frameFromNormal(const Vector& z, bool normalise) {
    const float m[3] = {std::fabs(z.x), std::fabs(z.y), std::fabs(z.z)};
    int smallest = 0;
    for (int i = 1; i < 3; ++i) {
        if (m[i] < m[smallest]) {
            smallest = i;
        }
    }
    Vector axis{0, 0, 0};
    axis[smallest] = 1.0f;
    Frame f;
    f.row3 = z;
    f.row2 = cross(z, axis);
    f.row1 = cross(f.row2, z);
    if (normalise) {
        f.row1 = normalised(f.row1);
        f.row2 = normalised(f.row2);
    }
    return f;
}

// Unpolarised reflectance for the cosine a of the incident angle and the relative index n: the
// mean of the two squared polarisation terms. Head-on with n = 1.5 both terms are 0.2 in size, so
// the result is about 0.04.
float fresnelDielectric(float a, float n) {
    if (a < 1e-6f) {
        return 1.0f;
    }
    const float k = (1.0f - a * a) / (n * n);
    // The squared sine of the refracted angle has reached 1, so no refracted ray exists and the
    // reflection is total.
    if (k >= 1.0f) {
        return 1.0f;
    }
    const float c = std::sqrt(1.000001f - k);
    const float rs = (c - a * n) / (c + a * n);
    const float rp = (a - c * n) / (a + c * n);
    return (rs * rs + rp * rp) / 2.0f;
}

void reportBadLightView(int light, int view, int shots, int views, const Vector& L,
                        const Vector& V) {
    // exchange sets the flag and reads its old value in one step, so with several threads just one
    // of them logs.
    if (g_badLightViewReported.exchange(true)) {
        return;
    }
    logPrintf("Bad light/view %d %d (%d %d) L:%f %f %f C:%f %f %f\n", light, view, shots, views,
              double(L.x), double(L.y), double(L.z), double(V.x), double(V.y), double(V.z));
}

bool badLightViewReported() {
    return g_badLightViewReported.load();
}

// Works in two modes. With indices set, it copies up to kMaxBlendEntries entries and returns their
// number, so both arrays need that size. With indices null, it picks one entry: weights[0] brings
// in a random number and takes back what is left of it, and the return value is the entry's index,
// or -1 for an empty cell. Flag 2 also stores the cell's total weight in weights[1]; flag 4
// derives the total from weightScale instead of summing.
int BlendTable::lookup(Vector d, int* indices, float* weights, int flags, float jitter) const {
    if (d.z < 0.0f || cellStart.count == 0) {
        // In list mode this 0 means no entries; in pick mode it is index 0, with weights left as
        // the caller set them.
        return 0;
    }
    if (jitter > 0.0f) {
        const Frame f = frameFromNormal(d, true);
        uint32_t state = 0;
        const float bytes[3] = {d.x, d.y, d.z};
        // Seeding from the direction itself makes the jitter repeatable: the same d lands in the
        // same cell on each call. The 12 is the size of the three floats.
        const uint32_t h = KUtils::hashValues(&state, bytes, 12, true);
        const uint32_t s1 = lcgNext(h), s2 = lcgNext(s1);
        // Maps a unit value to an offset centred on zero: 0.75 with jitter 0.01 gives 0.005.
        const float r1 = float(2.0 * jitter * lcgUnitD(s1) - jitter);
        const float r2 = float(2.0 * jitter * lcgUnitD(s2) - jitter);
        d = d + f.row1 * r2 + f.row2 * r1;
    }
    d = normalised(d);
    const int cell = directionCell(d);
    const int first = cellStart[cell];
    // A cell's entries end where the next cell's begin; the last cell has no successor and ends
    // with the entry list.
    const int last = cell + 1 < cellStart.count ? cellStart[cell + 1] : entries.count;
    const int n = last - first;
    if (indices) {
        const int m = std::min(n, kMaxBlendEntries);
        for (int i = 0; i < m; ++i) {
            indices[i] = entries[first + i].index;
            weights[i] = float(entries[first + i].weight) * weightScale;
        }
        return std::max(m, 0);
    }
    if (n <= 0) {
        return -1; // an empty cell names no light or view: black
    }
    // With a single entry there is nothing to choose, so the random number in weights[0] stays
    // unused for the caller's next choice.
    if (n == 1) {
        if (flags & 2) {
            weights[1] = float(entries[first].weight) * weightScale;
        }
        return entries[first].index;
    }
    uint32_t total = 0;
    if (flags & 4) {
        // Avoids a pass over the entries by taking the weights to fill the whole scale: a
        // weightScale of 1/256 gives 255. If they sum to less, the loop below may run out and the
        // last entry is returned.
        total = uint32_t(1.0f / weightScale - 1.0f);
    } else {
        for (int i = first; i < last; ++i) {
            total += entries[i].weight;
        }
    }
    if (flags & 2) {
        weights[1] = float(total) * weightScale;
    }
    // The factor just under 1 keeps k below the total even for a random number of 1. Example:
    // weights 30 and 70 with 0.5 give k = 49, which falls in the second entry.
    const uint32_t k = uint32_t(weights[0] * 0.99999f * float(total));
    uint32_t sum = 0;
    for (int i = first; i < last; ++i) {
        const uint32_t before = sum;
        sum += entries[i].weight;
        if (sum >= k) {
            const uint16_t w = entries[i].weight;
            // Where k fell within the chosen entry becomes the new random number, so one number
            // can serve several choices. In the example above it is (49 - 30) / 70, about 0.27.
            weights[0] = w ? float(k - before) / float(w) : 0.0f;
            return entries[i].index;
        }
    }
    return entries[last - 1].index;
}

// Takes x and y in pixels, with whole numbers falling on texels, and repeats the image on both
// axes. At width 4, x = 3.25 mixes texel 3 at 0.75 with texel 0 at 0.25.
Color Img::sampleBilinear(float x, float y) const {
    if (width <= 0 || height <= 0 || !data || !std::isfinite(x) || !std::isfinite(y)) {
        return Color{};
    }
    const int x0 = wrapIndex(x, width), y0 = wrapIndex(y, height);
    const int x1 = x0 + 1 >= width ? 0 : x0 + 1;
    const int y1 = y0 + 1 >= height ? 0 : y0 + 1;
    const float fx = x - std::floor(x), fy = y - std::floor(y);
    auto at = [this](int px, int py) { return Get(int64_t(px) + int64_t(width) * py); };
    Color c = at(x0, y0) * ((1 - fx) * (1 - fy));
    c += at(x1, y0) * (fx * (1 - fy));
    c += at(x0, y1) * ((1 - fx) * fy);
    c += at(x1, y1) * (fx * fy);
    return c;
}

// Moves each lattice cell of the surface to one of the stored points, so that repeats of the scan
// are less visible. The inverse matrix finds the cell, a hash of the cell picks the point, and the
// position inside the cell is kept. With identity matrices, (2.3, 1.4) lies in cell (2, 1) and
// becomes the point plus (0.3, 0.4). Without points, u and v stay as they are.
void DataHolder::shuffleTile(float& u, float& v) const {
    if (rtePoints.count == 0) {
        return;
    }
    const float a = uvMatrix[0], b = uvMatrix[1], c = uvMatrix[2], d = uvMatrix[3];
    const float* e = uvMatrixInverse;
    const float cx = std::floor(u * e[0] + v * e[2]);
    const float cy = std::floor(u * e[1] + v * e[3]);
    const float cell[2] = {cx, cy};
    uint32_t state = 0;
    const uint32_t h = KUtils::hashValues(&state, cell, 8, true);
    const uint32_t s1 = lcgNext(h), s2 = lcgNext(s1);
    // Joins the upper halves of two generator steps into one 32-bit number before reducing it to a
    // point index.
    const uint32_t p = ((s2 & 0xFFFF0000u) + (s1 >> 16)) % uint32_t(rtePoints.count);
    const float ox = cx * a + cy * c, oy = cx * b + cy * d;
    u = u + rtePoints[int(p)].x - ox;
    v = v + rtePoints[int(p)].y - oy;
}

// Picks one of the four neighbouring map cells with its bilinear weight as the probability, so the
// average over many random numbers matches a filtered read. With fx = 0.25 and fy = 0 the weights
// are 0.75, 0.25, 0 and 0, and a random number of 0.8 takes the right-hand neighbour. If rounding
// leaves the sum at or below random, the base cell stays. The map must not be empty.
void DataHolder::pickEnlargementTexel(float u, float v, int& x, int& y, float random) const {
    const int W = enlargementMap.width, H = enlargementMap.height;
    const float a = u * float(W), b = v * float(H);
    if (!std::isfinite(a) || !std::isfinite(b)) {
        x = y = 0;
        return;
    }
    x = wrapIndex(a, W);
    y = wrapIndex(b, H);
    const float fx = a - std::floor(a), fy = b - std::floor(b);
    const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) {
        sum += w[i];
        if (sum > random) {
            x = (x + dx[i]) % W;
            y = (y + dy[i]) % H;
            return;
        }
    }
}

Vector DataHolder::warpTopViewLight(const Vector& L, const Vector& V) const {
    const float w = settings.f(ScanSettings::topViewWarp);
    const float k = settings.f(ScanSettings::topViewBackWarp);
    const float r2 = V.x * V.x + V.y * V.y;
    if (views.count >= 2 || !(w >= 0.001f) || r2 < 1e-6f) {
        return L;
    }
    const float rl = std::sqrt(r2);
    const float c = V.x / rl, s = V.y / rl;
    const float p = L.y * c - L.x * s;
    const float Px = L.x + s * p, Py = L.y - c * p;
    float ax = c, ay = s;
    if ((-(V.y * L.z) - V.z * Py) * (-s) + (V.z * Px + V.x * L.z) * c < 0.0f) {
        ax = -c;
        ay = -s;
    }
    const float q = Px * c + Py * s;
    // t places the warped light on the line from the horizon point (ax, ay, 0) at t = 0 to
    // straight up at t = 1. As V nears vertical, t nears a value that leaves the light where it
    // was.
    const float D = (-V.y - ay) * L.z * (-s) - (-V.x - ax) * L.z * c + q * V.z;
    // A vanishing divisor gets a huge t instead of a division by zero; 1e18 squared still fits a
    // float, so m below stays usable.
    float t = std::fabs(D) >= 1e-12f ? ((Py - ay) * L.z * (-s) - (Px - ax) * L.z * c + q * L.z) / D
                                     : 1e18f;
    float e = 1.0f;
    const float dv = dot(L, V);
    // For a light more than a quarter turn from the view, e fades the sideways part from 1 at dv =
    // 0 to k at dv = -1.
    if (dv < 0.0f) {
        t = t + (t - 1.0f) * dv;
        e = k + (1.0f - k) * (dv + 1.0f);
    }
    ax = (1.0f - t) * ax;
    ay = (1.0f - t) * ay;
    // Restores the length the in-plane part had before the move.
    const float m = std::sqrt(Px * Px + Py * Py + L.z * L.z) / std::sqrt(ax * ax + ay * ay + t * t);
    const float bx = -s * p * e + ax * m, by = c * p * e + ay * m, bz = t * m;
    // f is the share of L that is kept. A light in the view's plane has p = 0 and keeps 1 - w,
    // while a light fully across it stays put when e is 1.
    const float f = (1.0f - w) * (1.0f - p * p * e) + p * p * e;
    return normalised(Vector{bx + (L.x - bx) * f, by + (L.y - by) * f, bz + (L.z - bz) * f});
}

namespace {

// The divisor of zone z for light l and view k applied to colour c: a cell outside the divisor
// leaves c undivided, a channel that is not positive gives 0.
void divideByZone(Color& c, const ZONE& zone, int l, int k) {
    // One row per view, one column per light. With l checked against the width, comparing i with
    // the cell count also bounds k.
    const int64_t i = int64_t(l) + int64_t(zone.divisor.width) * k;
    if (!zone.divisor.data || l < 0 || k < 0 || l >= zone.divisor.width ||
        i >= zone.divisor.cells()) {
        return;
    }
    const Color d = zone.divisor.Get(i);
    c.r = d.r > 0.0f ? c.r / d.r : 0.0f;
    c.g = d.g > 0.0f ? c.g / d.g : 0.0f;
    c.b = d.b > 0.0f ? c.b / d.b : 0.0f;
}

Color multiply(const Color& a, const Color& b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}

} // namespace

// Blends light and view entries without a random number. The low 16 bits of sel name a fixed shot,
// or 0 to choose lights from L. Bit 0x10000 reads per-view colours in place of images, and 0x20000
// then takes the symmetric set. out is black from the start, so most early returns mean black.
Color DataHolder::sampleDeterministic(Color& out, float u, float v, Vector L, Vector V,
                                      uint32_t sel, const Color* paint, float strength) const {
    out = Color{};
    const int i0 = int(sel & 0xFFFF);
    // A fixed shot does not look up L, so a light below the horizon rules out just the blended
    // case.
    if (lightShots.count == 0 || views.count == 0 || V.z < 0.0f || (L.z < 0.0f && i0 == 0)) {
        return out;
    }
    if (settings.i(ScanSettings::flakeMode) != 0 && i0 == 0) {
        return flakeLookup(out, u, v, L, V, sel, paint, strength);
    }
    bool zones = smoothModel.zones.count > 0 && i0 == 0;
    // The warped light serves the table lookup alone; relief and zones still get the real L.
    const Vector Lw = warpTopViewLight(L, V);
    shuffleTile(u, v);
    if (zones && settings.i(ScanSettings::zoneMode) != 0 && (sel & 0x10000u)) {
        const int z = smoothModel.pickZone(u, v, nullptr);
        out = smoothModel.zones[z].evaluate(L, V, nullptr);
        if (paint) {
            colorKey.paint(out, *paint, strength);
        }
        return out;
    }
    Color referencePaint;
    // Without paint from the caller, the reference image supplies it, and is read before u and v
    // are rescaled.
    if (!paint && referenceImage.cells() > 0 && referenceImage.data) {
        referencePaint = referenceImage.sampleBilinear(u * float(referenceImage.width),
                                                       v * float(referenceImage.height));
        paint = &referencePaint;
        strength = 1.0f;
        int gw = 0, gh = 0;
        if (enlargementMap.cells() > 0) {
            gw = enlargementMap.width, gh = enlargementMap.height;
        } else if (lightShots[0].images.count > 0) {
            gw = lightShots[0].images[0].width, gh = lightShots[0].images[0].height;
        }
        if (gw > 0 && gh > 0) {
            // Makes one reference pixel cover one texel of the scan grid, so the scan repeats
            // beneath a larger reference. With a reference 1000 wide and a grid 250 wide, u = 0.1
            // becomes 0.4: pixel 100 in both.
            u = u * float(referenceImage.width) / float(gw);
            v = v * float(referenceImage.height) / float(gh);
        }
    }
    // Enlargement corners.
    const bool enlarged = enlargementMap.cells() > 0 && enlargementMap.data;
    // The corners depend on the position alone, so they are found once and reused for each light
    // and view pair.
    float cornerWeight[4] = {};
    uint32_t cornerCell[4] = {};
    if (enlarged) {
        const int W = enlargementMap.width, H = enlargementMap.height;
        const float a = u * float(W), b = v * float(H);
        if (!std::isfinite(a) || !std::isfinite(b)) {
            return out;
        }
        const int x0 = wrapIndex(a, W), y0 = wrapIndex(b, H);
        const int x1 = x0 + 1 >= W ? 0 : x0 + 1, y1 = y0 + 1 >= H ? 0 : y0 + 1;
        const float fx = a - std::floor(a), fy = b - std::floor(b);
        const int xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
        const float wx[4] = {1 - fx, fx, 1 - fx, fx}, wy[4] = {1 - fy, 1 - fy, fy, fy};
        for (int i = 0; i < 4; ++i) {
            cornerWeight[i] = wx[i] * wy[i];
            cornerCell[i] = uint32_t(enlargementMap.Get(int64_t(xs[i]) + int64_t(W) * ys[i]));
        }
    }
    int lightIndex[kMaxBlendEntries];
    float lightWeight[kMaxBlendEntries];
    int n = 0;
    int zone = 0;
    if (i0 == 0) {
        n = lightBlendTable.lookup(Lw, lightIndex, lightWeight, 0, 0.01f);
        // Relief shading dims image lookups only; the averaged colours have no position to shade.
        if (!(sel & 0x10000u)) {
            const float s = reliefVisibility(u, v, L);
            if (s < 0.999f) {
                for (int i = 0; i < n; ++i) {
                    lightWeight[i] *= s;
                }
            }
        }
        if (zones) {
            zone = smoothModel.pickZone(u, v, nullptr);
        }
    } else {
        if (i0 >= lightShots.count || lightShots[i0].images.count == 0 ||
            lightShots[i0].images[0].cells() == 0) {
            return out;
        }
        n = 1;
        lightIndex[0] = i0;
        lightWeight[0] = 1.0f;
        zones = false;
    }
    int viewIndex[kMaxBlendEntries];
    float viewWeight[kMaxBlendEntries];
    int m = 0;
    auto lookUpViews = [&](const Vector& dir) {
        if (views.count < 2) {
            viewIndex[0] = 0;
            viewWeight[0] = 1.0f;
            m = 1;
        } else {
            m = viewBlendTable.lookup(dir, viewIndex, viewWeight, 0, 0.01f);
        }
    };
    // Without rotation the view entries are the same for each light, so one lookup before the loop
    // is enough.
    if (!sampleRotation()) {
        lookUpViews(V);
    }
    Color result{};
    for (int a = 0; a < n; ++a) {
        const int l = lightIndex[a];
        if (sampleRotation()) {
            const float c = l < lights.count ? lights[l].rotationCos : 1.0f;
            const float s = l < lights.count ? lights[l].rotationSin : 0.0f;
            // Turns the view back by the light's angle: with cosine 0 and sine 1, a view of (1, 0,
            // z) becomes (0, -1, z). A light beyond the list gets no turn.
            lookUpViews(Vector{c * V.x + s * V.y, c * V.y - s * V.x, V.z});
        }
        for (int b = 0; b < m; ++b) {
            const int k = viewIndex[b];
            const float w = lightWeight[a] * viewWeight[b];
            Color colour{};
            if (l < 0 || l >= lightShots.count) {
                reportBadLightView(l, k, lightShots.count, views.count, L, V);
                // A skipped pair loses its weight; the remaining pairs are not scaled up to
                // replace it.
                continue;
            }
            const LightShot& shot = lightShots[l];
            if (sel & 0x10000u) {
                const iArray<Color>& list =
                    (sel & 0x20000u) ? shot.symmetricColors : shot.averageColors;
                if (k < 0 || k >= list.count) {
                    reportBadLightView(l, k, lightShots.count, views.count, L, V);
                    continue;
                }
                colour = list[k];
            } else {
                if (k < 0 || k >= shot.images.count) {
                    reportBadLightView(l, k, lightShots.count, views.count, L, V);
                    continue;
                }
                const Img& image = shot.images[k];
                if (enlarged) {
                    const int64_t pixels = image.data ? image.cells() : 0;
                    for (int i = 0; i < 4; ++i) {
                        int64_t index;
                        // Short cells hold a pixel index directly. Wider cells hold two fractions
                        // of 65536, the column in the low half and the row in the high half:
                        // 0x80004000 in a 100 by 100 image means column 25, row 50, index 5025.
                        if (enlargementMap.shortCells()) {
                            index = cornerCell[i];
                        } else {
                            const float cu = float(cornerCell[i] & 0xFFFFu) * 1.525879e-5f;
                            const float cv = float(cornerCell[i] >> 16) * 1.525879e-5f;
                            index = int64_t(cu * float(image.width)) +
                                    int64_t(image.width) * int64_t(cv * float(image.height));
                        }
                        if (index < pixels) {
                            colour += image.Get(index) * cornerWeight[i];
                        }
                    }
                } else {
                    colour = image.sampleBilinear(u * float(image.width), v * float(image.height));
                }
            }
            // Dividing by the zone's colour for this pair leaves the image's variation around it.
            // The zone model for the actual L and V is multiplied back in after the sum.
            if (zones) {
                divideByZone(colour, smoothModel.zones[zone], l, k);
            }
            result += colour * w;
        }
    }
    if (zones) {
        result = multiply(result, smoothModel.zones[zone].evaluate(L, V, nullptr));
    }
    if (paint) {
        (i0 == lightCount + 1 ? colorKey2 : colorKey).paint(result, *paint, strength);
    }
    out = result;
    return out;
}

// Follows one light, one view and one texel instead of summing them. What is left of random after
// each table pick drives the next choice, so the order of the picks matters. sel works as in
// sampleDeterministic.
Color DataHolder::sampleStochastic(Color& out, float u, float v, Vector L, Vector V, uint32_t sel,
                                   float random, const Color* paint, float strength) const {
    out = Color{};
    const int i0 = int(sel & 0xFFFF);
    if (lightShots.count == 0 || views.count == 0 || V.z < 0.0f || (L.z <= 1e-12f && i0 == 0)) {
        return out;
    }
    bool zones = smoothModel.zones.count > 0 && i0 == 0;
    const Vector Lw = warpTopViewLight(L, V);
    shuffleTile(u, v);
    if (zones && settings.i(ScanSettings::zoneMode) != 0 && (sel & 0x10000u)) {
        const int z = smoothModel.pickZone(u, v, &random);
        out = smoothModel.zones[z].evaluate(L, V, &random);
        if (paint) {
            colorKey.paint(out, *paint, strength);
        }
        return out;
    }
    Color referencePaint;
    if (!paint && referenceImage.cells() > 0 && referenceImage.data) {
        referencePaint = referenceImage.sampleBilinear(u * float(referenceImage.width),
                                                       v * float(referenceImage.height));
        paint = &referencePaint;
        strength = 1.0f;
        int gw = 0, gh = 0;
        if (enlargementMap.cells() > 0) {
            gw = enlargementMap.width, gh = enlargementMap.height;
        } else if (lightShots[0].images.count > 0) {
            gw = lightShots[0].images[0].width, gh = lightShots[0].images[0].height;
        }
        if (gw > 0 && gh > 0) {
            u = u * float(referenceImage.width) / float(gw);
            v = v * float(referenceImage.height) / float(gh);
        }
    }
    // Table jitter is switched off whenever flakeMode is set.
    const float jitter = settings.i(ScanSettings::flakeMode) == 0 ? 0.01f : 0.0f;
    float scale = 1.0f;
    int l = 0;
    Vector Vr = V;
    if (i0 == 0) {
        if (!(sel & 0x10000u)) {
            scale = reliefVisibility(u, v, L);
            if (scale < 1e-6f) {
                return out;
            }
        }
        // r[1] comes back as the cell's total weight. A light is picked in proportion to its
        // weight, so scaling by the total makes the average agree with the weighted sum. The
        // initial 1 holds if lookup returns before setting it.
        float r[2] = {random, 1.0f};
        l = lightBlendTable.lookup(Lw, nullptr, r, 2, jitter);
        if (l < 0) {
            return out; // an empty cell: no calibrated light stands for Lw
        }
        scale *= r[1];
        random = r[0];
        if (sampleRotation() && l < lights.count) {
            const float c = lights[l].rotationCos, s = lights[l].rotationSin;
            Vr = Vector{c * V.x + s * V.y, c * V.y - s * V.x, V.z};
        }
    } else {
        if (i0 >= lightShots.count || lightShots[i0].images.count == 0 ||
            lightShots[i0].images[0].cells() == 0) {
            return out;
        }
        l = i0;
        zones = false;
    }
    int k = 0;
    if (views.count >= 2) {
        // random is a single float, so flag 2 must not be added here: lookup would then write a
        // second value behind it.
        k = viewBlendTable.lookup(Vr, nullptr, &random, 4, jitter);
        if (k < 0) {
            return out;
        }
    }
    // The limit for k depends on sel, because images, averaged colours and symmetric colours are
    // separate lists.
    if (l >= lightShots.count || k >= views.count ||
        ((sel & 0x10000u) ? k >= ((sel & 0x20000u) ? lightShots[l].symmetricColors.count
                                                   : lightShots[l].averageColors.count)
                          : k >= lightShots[l].images.count)) {
        reportBadLightView(l, k, lightShots.count, views.count, L, V);
        return out;
    }
    const LightShot& shot = lightShots[l];
    Color colour{};
    if (sel & 0x10000u) {
        colour = (sel & 0x20000u) ? shot.symmetricColors[k] : shot.averageColors[k];
    } else {
        const Img& image = shot.images[k];
        if (enlargementMap.cells() > 0 && enlargementMap.data) {
            int x = 0, y = 0;
            pickEnlargementTexel(u, v, x, y, random);
            const uint32_t cell =
                uint32_t(enlargementMap.Get(int64_t(x) + int64_t(enlargementMap.width) * y));
            if (enlargementMap.shortCells()) {
                if (image.data && int64_t(cell) < image.cells()) {
                    colour = image.Get(cell);
                }
            } else {
                // A wide cell gives a position between pixels, so the image is filtered there,
                // unlike in sampleDeterministic, which reads the nearest lower pixel.
                colour =
                    image.sampleBilinear(float(cell & 0xFFFFu) * 1.525879e-5f * float(image.width),
                                         float(cell >> 16) * 1.525879e-5f * float(image.height));
            }
        } else {
            colour = image.sampleBilinear(u * float(image.width), v * float(image.height));
        }
    }
    colour = colour * scale;
    if (lightFade && l < lights.count) {
        // Replaces the recorded light's cosine with the actual one: L.z = 0.4 against a recorded
        // 0.8 halves the colour.
        colour = colour * (L.z / lights[l].direction.z);
    }
    if (zones) {
        // The same zone must supply both the divisor and the model, or the two would not cancel.
        const int z = smoothModel.pickZone(u, v, &random);
        divideByZone(colour, smoothModel.zones[z], l, k);
        colour = multiply(colour, smoothModel.zones[z].evaluate(L, V, &random));
    }
    if (paint) {
        (i0 == lightCount + 1 ? colorKey2 : colorKey).paint(colour, *paint, strength);
    }
    out = colour;
    return out;
}

// Fills out with running sums over the lights, each weighted by the summed channels of its
// transfer colours for V. Values of 1, 1 and 2 give 0.25, 0.5 and 1. out needs room for
// kLightCdfSize floats, though the normal path writes only the first lightCount.
void DataHolder::lightCdf(const Vector& V, float* out) const {
    if (lightShots.count == 0 || views.count == 0 || lightCount > kLightCdfSize) {
        std::fill(out, out + kLightCdfSize, 0.0f);
        out[0] = 1.0f;
        return;
    }
    int indices[kMaxBlendEntries];
    float weights[kMaxBlendEntries];
    // The negative jitter turns jittering off, so V is looked up exactly as given.
    const int n = lightBlendTable.lookup(V, indices, weights, 0, -1.0f);
    double sum = 0.0;
    for (int i = 0; i < lightCount; ++i) {
        double value = 0.0;
        if (i < lightShots.count) {
            const iArray<Color>& transfer = lightShots[i].transferColors;
            for (int e = 0; e < n; ++e) {
                // Entries past a light's list add nothing, and a light without a shot gets
                // probability 0.
                if (indices[e] < transfer.count) {
                    const Color& c = transfer[indices[e]];
                    value += double(weights[e]) * double(c.r + c.g + c.b);
                }
            }
        }
        out[i] = float(value);
        sum += value;
    }
    // With almost no transfer there is nothing to divide by, so the whole probability goes to
    // light 0.
    if (sum < 1e-12) {
        std::fill(out, out + lightCount, 0.0f);
        out[0] = 1.0f;
        return;
    }
    double running = 0.0;
    for (int i = 0; i < lightCount; ++i) {
        running += out[i];
        out[i] = float(running / sum);
    }
}

} // namespace KovaScan
