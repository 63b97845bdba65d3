// The light sweep kernels and walkers of the self-illumination pass, written once on (direction,
// half-axis or quadrant, mode) and instantiated in self_illum_sweeps.inc.
#include "fluid/volume/self_illum.h"
#include "fluid/volume/volume_shader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace TrnVolume {

namespace {

// Direction D: main axis m, sign s, lateral axes a and b.
template <int D>
struct Dir {
    // D = 4 gives m = 1, s = 1, a = 0 and b = 2: the sweep runs towards +y with x and z as
    // laterals. Of the two lateral axes, a is the lower-numbered one.
    static constexpr int m = D % 3;
    static constexpr int s = D < 3 ? -1 : 1;
    static constexpr int a = m == 0 ? 1 : 0;
    static constexpr int b = m == 2 ? 1 : 2;
};

// The cone flag of a row: set when the quarter-cone ahead on the row's side is empty.
constexpr uint16_t coneFlag(int u, int v) {
    // A row in a central plane (u or v is 0) lies between two quarter-cones, so no single flag
    // describes what is ahead of it, and the zero mask keeps the flag test from ending it. For u =
    // -2, v = 1 the result is 0x2000, the -a+b flag.
    if (u == 0 || v == 0) {
        return 0;
    }
    return v > 0 ? (u > 0 ? 0x1000 : 0x2000) : (u > 0 ? 0x4000 : 0x8000);
}

// NaN fails x == x, and -1 is the buffer's rest value in opacity mode; neither is an opacity that
// a neighbour may be interpolated from.
inline bool isSet(float x) {
    return x == x && x != -1.0f;
}

} // namespace

namespace sweepDetail {

// The reach entries of direction D's rows, written only here so that their bits (a row's reach
// is positive) always agree with them.
template <int D>
struct ReachRows {
    // Pointers borrowed from the scratch, which must stay allocated while this view is in use.
    int32_t* reach;
    uint64_t* bitsA;
    uint64_t* bitsB;
    int64_t nA, wordsA, wordsB;

    ReachRows(SelfIllumScratch& s, const int32_t n[3])
        : reach(s.reach[D].data), bitsA(s.reachBitsA[D].data), bitsB(s.reachBitsB[D].data),
          nA(n[Dir<D>::a]), wordsA(s.wordsA[D]), wordsB(s.wordsB[D]) {}

    int64_t face(int32_t la, int32_t lb) const { return la + nA * lb; }
    void set(int32_t la, int32_t lb, int32_t value) {
        int32_t& r = reach[face(la, lb)];
        // The bits are flipped only when the entry becomes positive or stops being so, which is
        // why XOR is enough as long as bits and entry agreed before. Setting 0 twice changes
        // nothing. For la = 70 the bit along a is bit 6 of word 1.
        if ((r > 0) != (value > 0)) {
            uint64_t& a = bitsA[lb * wordsA + (la >> 6)];
            uint64_t& b = bitsB[la * wordsB + (lb >> 6)];
            a ^= uint64_t(1) << (la & 63);
            b ^= uint64_t(1) << (lb & 63);
        }
        r = value;
    }
    // reach = max(reach, r)
    void raise(int32_t la, int32_t lb, int32_t r) {
        // Several inner rows may ask for a reach here; the longest request wins in whatever order
        // they come.
        if (r > reach[face(la, lb)]) {
            set(la, lb, r);
        }
    }
    // Whether a row (from ... to along a at b = lb, or along b at a = la) has positive reach.
    bool anyAlongA(int32_t lb, int32_t from, int32_t to) const {
        return anyBitInRange(bitsA + lb * wordsA, from, to);
    }
    bool anyAlongB(int32_t la, int32_t from, int32_t to) const {
        return anyBitInRange(bitsB + la * wordsB, from, to);
    }
};

} // namespace sweepDetail

using sweepDetail::ReachRows;

void MTCalcSelfIllumMap::addLight(int64_t cell, const Color& light) const {
    Vector& m = map.map->elements.data[cell];
    // Relaxed order is enough because only the sums matter. The three components are added
    // separately, so a colour read while workers still run may be partly updated.
    if (sharedMap) {
        std::atomic_ref<float>(m.x).fetch_add(light.r, std::memory_order_relaxed);
        std::atomic_ref<float>(m.y).fetch_add(light.g, std::memory_order_relaxed);
        std::atomic_ref<float>(m.z).fetch_add(light.b, std::memory_order_relaxed);
    } else {
        m.x += light.r;
        m.y += light.g;
        m.z += light.b;
    }
}

namespace {

// A worker alone on the map adds in place; shared maps take the atomic adds out of line.
inline void addInto(const MTCalcSelfIllumMap& job, Vector* cells, int64_t cell,
                    const Color& light) {
    if (job.sharedMap) {
        job.addLight(cell, light);
        return;
    }
    Vector& m = cells[cell];
    m.x += light.r;
    m.y += light.g;
    m.z += light.b;
}

} // namespace

// Each cell's value is interpolated from the slice before it, dimmed by the cell's optical depth
// and compared with the threshold. The inner neighbour rows must already be swept, since their
// values are read from lightBuffer. The row ends at the box's edge, at an empty cone, at an
// opacity outside the table, or at an insignificant cell beyond reach.
template <int D, bool Opacity>
int32_t MTCalcSelfIllumMap::sweepRow(SelfIllumScratch& s, const Color& c, float g,
                                     const SweepRowStart& row, int32_t reach,
                                     int32_t& touched) const {
    using X = Dir<D>;
    const int64_t nM = reducedSize[X::m];
    const int64_t nMA = nM * reducedSize[X::a];
    float* lb = s.lightBuffer.data;
    const int au = std::abs(row.u), av = std::abs(row.v);
    // The inner neighbours (one step nearer the axis) in the previous slice.
    const int64_t offA = row.u > 0 ? -nM : (row.u < 0 ? nM : 0);
    const int64_t offB = row.v > 0 ? -nMA : (row.v < 0 ? nMA : 0);
    // L indexes lightBuffer, where the main axis is contiguous, while G indexes the map, depth and
    // codes in x, y, z order. On a 10 x 8 x 6 grid with main axis y, cell (3, 2, 1) has L = 2 + 8
    // * (3 + 10 * 1) = 106 and G = 3 + 10 * (2 + 8 * 1) = 103.
    int64_t L = row.main + nM * (row.la + int64_t(reducedSize[X::a]) * row.lb);
    int32_t cc[3];
    cc[X::m] = row.main;
    cc[X::a] = row.la;
    cc[X::b] = row.lb;
    int64_t G = cc[0] + int64_t(reducedSize[0]) * (cc[1] + int64_t(reducedSize[1]) * cc[2]);
    const int64_t gStep = X::s * strides[X::m];
    int32_t coord = row.main;
    const int32_t lo = boxMin[X::m], hi = boxMax[X::m];
    const uint16_t* codes = sweepCodes[D];
    const uint16_t flag = coneFlag(row.u, row.v);
    const float theta = stopTransp;
    // In transmittance mode one value scales all three components, whose sum is g, so V / ZD >
    // theta / g is the same test as comparing the summed light with theta.
    const float perColour = theta / g;
    // Without a map to add to, the sweep still runs and reports its reach; only the additions are
    // left out.
    const bool addable = map.map && map.map->storageKind == 0 && map.map->elements.data;
    Vector* const mapCells = addable ? map.map->elements.data : nullptr;
    const float fau = float(au), fav = float(av);
    const float lateral2 = fau * fau + fav * fav;

    int32_t j = row.j0;
    float fj = float(j);
    // Bilinear weights, times j * j, of the point where the line from the emitter to this cell
    // crosses the previous slice. At j = 4, u = 2, v = 1 they are w0 = 6, wa = 6, wb = 2 and wab =
    // 2, which sum to 16.
    float w0 = (fj - fau) * (fj - fav);
    float wa = fau * (fj - fav);
    float wb = (fj - fau) * fav;
    const float wab = fau * fav;
    // For j0 = 1 this lies in the emitter's own slice. A row starting at u = 1, v = 0 has wa = 1
    // and the other weights 0, so it takes the emitter's seeded value through offA.
    float prev = lb[L - X::s];
    int32_t i = 0, r = 0;

    auto interpolate = [&]() {
        const int64_t p = L - X::s;
        const float va = lb[p + offA], vb = lb[p + offB], vab = lb[p + offA + offB];
        if constexpr (Opacity) {
            // Unset neighbours are left out and the rest reweighted: with weights 6, 6, 2, 2 and
            // only the first two set, the sum is divided by 12 instead of 16.
            float num = 0.0f, den = 0.0f;
            if (isSet(prev)) {
                num += w0 * prev;
                den += w0;
            }
            if (isSet(va)) {
                num += wa * va;
                den += wa;
            }
            if (isSet(vb)) {
                num += wb * vb;
                den += wb;
            }
            if (isSet(vab)) {
                num += wab * vab;
                den += wab;
            }
            // No set neighbour: an unset value that later cells pass over.
            return den > 0.0f ? num / den : std::nanf("");
        } else {
            // The rest value here is 0, so a neighbour that was not swept counts as dark and the
            // divisor stays the full weight sum j * j.
            return (w0 * prev + wa * va + wb * vb + wab * vab) / (fj * fj);
        }
    };
    auto decay = [&](float dist2) {
        return decayMode == 1 ? std::sqrt(dist2) : (decayMode == 2 ? dist2 : 1.0f);
    };
    auto advance = [&](float V) {
        prev = V;
        // Steps the weights to j + 1 without recomputing the products, so it must use fj before j
        // is raised. From j = 4, u = 2, v = 1, w0 grows by 8 + 1 - 2 - 1 = 6 to 12, which is (5 -
        // 2) * (5 - 1).
        w0 += 2.0f * fj + 1.0f - fau - fav;
        wa += fau;
        wb += fav;
        ++j;
        fj = float(j);
        L += X::s;
        G += gStep;
        coord += X::s;
    };
    // Table position of an opacity: false when outside the table (the row ends).
    auto position = [&](float V, int& q, float& frac) {
        const float x = V * depthScale;
        // The bounds keep q within 0 to 99. The int conversion truncates towards zero, so x = -0.5
        // gives q = 0 and frac = -0.5, which extends the first entry's slope backwards.
        if (!(x > -1.0f && x < 100.0f)) {
            return false;
        }
        q = int(x);
        frac = x - float(q);
        return true;
    };

    while (coord >= lo && coord <= hi) {
        const int k = codes[G] & 0x0FFF;
        if (k > 0) {
            // A run of k skippable cells: interpolated only, no attenuation and no light.
            bool ends = false;
            // There is no box test inside the run: the codes must not let a run leave the box.
            for (int t = 0; t < k; ++t) {
                ++i;
                const float V = interpolate();
                const float Dd = decay(fj * fj + lateral2);
                bool significant = false;
                if constexpr (Opacity) {
                    // Stored before the tests, so the cell that ends the row also holds its value
                    // for outer rows. A NaN is stored too and counts as insignificant.
                    lb[L] = V;
                    if (V == V) {
                        int q;
                        float frac;
                        if (!position(V, q, frac)) {
                            ends = true;
                            break;
                        }
                        const Color& T = transferTable[q];
                        const Color& S = transferSlope[q];
                        // With no negative colours or table values, g times this plain sum is at
                        // least the colour-weighted sum, and Z is left out. The test is therefore
                        // never stricter than the one for a cell that receives light.
                        const float sum =
                            (T.r + S.r * frac) + (T.g + S.g * frac) + (T.b + S.b * frac);
                        significant = sum > perColour * Dd;
                    }
                } else {
                    significant = V > perColour * Dd;
                }
                if (significant) {
                    r = i;
                } else if (i > reach) {
                    // Insignificant cells up to reach are still swept because rows further out may
                    // interpolate from them. With reach = 5 and no significant light, cells 1 to 6
                    // are visited, and the sixth ends the row with r = 0.
                    ends = true;
                    break;
                }
                // Nothing but empty space lies ahead on this row's side, so going on would add no
                // light. The cell itself still counts in i and, if significant, in r.
                if (codes[G] & flag) {
                    ends = true;
                    break;
                }
                // Unlike in opacity mode, the cell that ends the row is not stored and reads as 0
                // to its neighbours.
                if constexpr (!Opacity) {
                    lb[L] = V;
                }
                advance(V);
            }
            if (ends) {
                break;
            }
            // advance has already moved past the run, so the next code is read at the first cell
            // after it.
            continue;
        }
        ++i;
        float V = interpolate();
        const float dist2 = fj * fj + lateral2;
        const float tau = opticalDepth[G];
        if (tau != 0.0f) {
            // Length of the slanted path through one slice: at j = 4, u = 2, v = 1 it is sqrt(21)
            // / 4, about 1.15 cells.
            const float p = std::sqrt(dist2) / fj;
            const float e = std::exp(tau * p);
            // exp(tau * p) is the share that passes the cell. Opacity mode adds up the shares
            // lost, 1 - e per cell, while transmittance mode multiplies the shares kept.
            if constexpr (Opacity) {
                V = V + 1.0f - e;
            } else {
                V = V * e;
            }
        }
        lb[L] = V;
        // A cell on a pyramid's face also belongs to the neighbouring pyramid, and one on an edge
        // to three, so its light is divided among them: j = 3, u = 3, v = 1 gives Z = 2, and u = v
        // = 3 gives Z = 3.
        const float Z = 1.0f + (au == j ? 1.0f : 0.0f) + (av == j ? 1.0f : 0.0f);
        const float ZD = Z * decay(dist2);
        bool significant = false;
        if constexpr (Opacity) {
            // A NaN has no table position; the cell adds no light, and the row goes on only while
            // within reach.
            if (V == V) {
                int q;
                float frac;
                if (!position(V, q, frac)) {
                    break;
                }
                const Color& T = transferTable[q];
                const Color& S = transferSlope[q];
                const Color light{c.r * (T.r + S.r * frac) / ZD, c.g * (T.g + S.g * frac) / ZD,
                                  c.b * (T.b + S.b * frac) / ZD};
                significant = light.r + light.g + light.b > theta;
                if (significant && addable) {
                    addInto(*this, mapCells, G, light);
                }
            }
        } else {
            const float Lv = V / ZD;
            significant = Lv > perColour;
            if (significant && addable) {
                addInto(*this, mapCells, G, c * Lv);
            }
        }
        if (significant) {
            r = i;
        } else if (i > reach) {
            break;
        }
        advance(V);
    }
    // Counts visited cells, including the one that ended the row, so that restoreRow covers
    // whatever was written.
    touched = i;
    return r;
}

// Successive rows start one slice further out and one cell further sideways, so each begins on the
// pyramid's surface. They must run in this order, because each interpolates from the one before. A
// row's result is handed on as the least reach of its outer neighbours.
template <int D, int H>
int32_t MTCalcSelfIllumMap::walkLine(SelfIllumScratch& s, const Color& c, float g,
                                     SweepRowStart row) const {
    using X = Dir<D>;
    constexpr bool alongA = H < 2;
    constexpr int sign = H % 2 == 0 ? 1 : -1;
    constexpr int lAxis = alongA ? X::a : X::b;
    constexpr int oAxis = alongA ? X::b : X::a;
    ReachRows<D> rows(s, reducedSize);
    int32_t* touched = s.touched[D].data;
    // The row at line coordinate l and other coordinate o as (a, b).
    auto at = [](int32_t l, int32_t o) {
        return alongA ? std::pair<int32_t, int32_t>{l, o} : std::pair<int32_t, int32_t>{o, l};
    };
    // Positive reach at line coordinate t or beyond it along the half-axis, up to the box's end.
    auto reachFrom = [&](int32_t t, int32_t o) {
        // When t is already past the box's end, from exceeds to and the answer is false, so
        // callers need no bounds test of their own.
        const int32_t from = sign > 0 ? t : boxMin[lAxis];
        const int32_t to = sign > 0 ? boxMax[lAxis] : t;
        return alongA ? rows.anyAlongA(o, from, to) : rows.anyAlongB(o, from, to);
    };
    int32_t run = 0;
    for (;;) {
        int32_t& l = alongA ? row.la : row.lb;
        const int32_t o = alongA ? row.lb : row.la;
        const int64_t f = rows.face(row.la, row.lb);
        const int32_t r = opacityMode ? sweepRow<D, true>(s, c, g, row, rows.reach[f], touched[f])
                                      : sweepRow<D, false>(s, c, g, row, rows.reach[f], touched[f]);
        ++run;
        // A dark row does not end the line while an inner row has asked for reach here or further
        // along; those rows still have to be run.
        if (r == 0 && !(rows.reach[f] > 0 || reachFrom(l + sign, o))) {
            return run;
        }
        const int32_t nextMain = row.main + X::s;
        const int32_t nextL = l + sign;
        if (nextMain < boxMin[X::m] || nextMain > boxMax[X::m] || nextL < boxMin[lAxis] ||
            nextL > boxMax[lAxis]) {
            return run;
        }
        const int oOffset = alongA ? row.v : row.u;
        // The row diagonally outward also interpolates from this one, so it gets the same reach. A
        // line in a central plane passes it to both sides, other lines only away from the axis: r
        // = 7 at u = 3, v = 0 raises (4, 0), (4, -1) and (4, 1) to at least 7.
        for (const int side : {-1, 1}) {
            const int32_t os = o + side;
            if ((oOffset == 0 || (oOffset < 0) == (side < 0)) && os >= boxMin[oAxis] &&
                os <= boxMax[oAxis]) {
                const auto [ta, tb] = at(nextL, os);
                rows.raise(ta, tb, r);
                // The same row may be noted more than once, which is harmless because clearing it
                // again does nothing.
                if (s.sideCount < s.sideRows.count) {
                    s.sideRows.data[s.sideCount++] = rows.face(ta, tb);
                }
            }
        }
        const auto [na, nb] = at(nextL, o);
        rows.raise(na, nb, r);
        row.main = nextMain;
        l = nextL;
        row.j0 += 1;
        (alongA ? row.u : row.v) += sign;
    }
}

// Each diagonal row is swept first, then the line along a and the line along b that start beside
// it, and only then the next diagonal row, which interpolates from all three. The central-plane
// lines must have run before, as they hold the inner neighbours and the first reach requests.
template <int D, int Q, bool Opacity>
void MTCalcSelfIllumMap::walkQuadrant(SelfIllumScratch& s, const Color& c, float g,
                                      SweepRowStart row) const {
    using X = Dir<D>;
    constexpr int ha = Q < 2 ? 1 : -1;
    constexpr int hb = Q % 2 == 0 ? 1 : -1;
    constexpr int lineA = ha > 0 ? 0 : 1;
    constexpr int lineB = hb > 0 ? 2 : 3;
    ReachRows<D> rows(s, reducedSize);
    int32_t* touched = s.touched[D].data;
    auto inA = [&](int32_t v) { return v >= boxMin[X::a] && v <= boxMax[X::a]; };
    auto inB = [&](int32_t v) { return v >= boxMin[X::b] && v <= boxMax[X::b]; };
    int64_t depth = 0;
    for (;;) {
        const int64_t f = rows.face(row.la, row.lb);
        const int32_t r = sweepRow<D, Opacity>(s, c, g, row, rows.reach[f], touched[f]);
        // Positive reach at this row or beyond it along ha (b fixed), up to the box's end; the
        // same along hb.
        const bool flagA = inA(row.la) && (ha > 0 ? rows.anyAlongA(row.lb, row.la, boxMax[X::a])
                                                  : rows.anyAlongA(row.lb, boxMin[X::a], row.la));
        const bool flagB = inB(row.lb) && (hb > 0 ? rows.anyAlongB(row.la, row.lb, boxMax[X::b])
                                                  : rows.anyAlongB(row.la, boxMin[X::b], row.lb));
        SelfIllumScratch::Diagonal entry;
        entry.row = row;
        bool next = false;
        const int32_t nextMain = row.main + X::s;
        if (nextMain >= boxMin[X::m] && nextMain <= boxMax[X::m]) {
            const bool aIn = inA(row.la + ha), bIn = inB(row.lb + hb);
            if (flagA && aIn) {
                // The line's first row reads this diagonal row, so it is raised to at least the
                // same reach before it runs.
                rows.raise(row.la + ha, row.lb, r);
                entry.rowsA = walkLine<D, lineA>(
                    s, c, g, {nextMain, row.la + ha, row.lb, row.j0 + 1, row.u + ha, row.v});
            }
            if (flagB && bIn) {
                rows.raise(row.la, row.lb + hb, r);
                entry.rowsB = walkLine<D, lineB>(
                    s, c, g, {nextMain, row.la, row.lb + hb, row.j0 + 1, row.u, row.v + hb});
            }
            if ((flagA || flagB || rows.reach[f] > 0) && aIn && bIn) {
                rows.raise(row.la + ha, row.lb + hb, r);
                next = true;
            }
        }
        // Noted after both lines have run, when their row counts are known; the restore loops
        // below depend on those counts.
        if (depth < s.diagonals.count) {
            s.diagonals.data[depth++] = entry;
        }
        if (!next) {
            break;
        }
        row = {nextMain, row.la + ha, row.lb + hb, row.j0 + 1, row.u + ha, row.v + hb};
    }
    // Nothing is restored while the quadrant is walked, because later diagonals and their lines
    // read the earlier rows. Here t = 0 is the diagonal row itself and t = 1 to rowsA or rowsB are
    // the line's rows, each starting t slices further out.
    for (int64_t k = depth - 1; k >= 0; --k) {
        const SelfIllumScratch::Diagonal& d = s.diagonals.data[k];
        for (int32_t t = 0; t <= d.rowsA; ++t) {
            restoreRow<D>(s, d.row.la + t * ha, d.row.lb, d.row.main + X::s * t);
        }
        for (int32_t t = 0; t <= d.rowsB; ++t) {
            restoreRow<D>(s, d.row.la, d.row.lb + t * hb, d.row.main + X::s * t);
        }
    }
}

// Puts one row back to rest: reach with its bits, the touched count, and as many buffer cells as
// were visited. main must be the cell where the row started, or the wrong cells are reset.
template <int D>
void MTCalcSelfIllumMap::restoreRow(SelfIllumScratch& s, int32_t la, int32_t lb,
                                    int32_t main) const {
    using X = Dir<D>;
    const int64_t nM = reducedSize[X::m];
    const int64_t f = la + int64_t(reducedSize[X::a]) * lb;
    const int32_t n = s.touched[D].data[f];
    s.touched[D].data[f] = 0;
    ReachRows<D>(s, reducedSize).set(la, lb, 0);
    // The reach is cleared even for a row that was never swept, since it may have been raised or
    // seeded.
    if (n <= 0) {
        return;
    }
    const float rest = restValue();
    float* p = s.lightBuffer.data + main + nM * f;
    for (int32_t i = 0; i < n; ++i) {
        p[int64_t(X::s) * i] = rest;
    }
}

// Sweeps one pyramid from the inside out: the central row, the four lines of the central planes,
// then the four quadrants between them. Everything touched then goes back to rest, as the next
// direction reuses lightBuffer with another layout.
template <int D>
void MTCalcSelfIllumMap::propagateDirection(SelfIllumScratch& s, int32_t e) const {
    using X = Dir<D>;
    const SelfIllumCell& cell = emitterCells[e];
    const int32_t E[3] = {cell.x, cell.y, cell.z};
    const int32_t em = E[X::m], ea = E[X::a], eb = E[X::b];
    const Color& c = emitterColors[e];
    const float g = c.r + c.g + c.b;
    const int64_t nM = reducedSize[X::m], nA = reducedSize[X::a], nB = reducedSize[X::b];
    ReachRows<D> rows(s, reducedSize);
    int32_t* touched = s.touched[D].data;
    auto inA = [&](int32_t v) { return v >= boxMin[X::a] && v <= boxMax[X::a]; };
    auto inB = [&](int32_t v) { return v >= boxMin[X::b] && v <= boxMax[X::b]; };

    const int64_t fE = rows.face(ea, eb);
    const int64_t gE = E[0] + int64_t(reducedSize[0]) * (E[1] + int64_t(reducedSize[1]) * E[2]);
    // Half a cell of the emitter's own smoke.
    const float half = std::exp(opticalDepth[gE] * 0.5f);
    // With an optical depth of -0.2, half is exp(-0.1), about 0.905: transmittance mode starts
    // from 0.905 and opacity mode from 0.095.
    s.lightBuffer.data[em + nM * fE] = opacityMode ? 1.0f - half : half;

    const int32_t first = em + X::s;
    const bool inM = first >= boxMin[X::m] && first <= boxMax[X::m];
    int32_t rC = 0;
    if (inM) {
        const SweepRowStart central{first, ea, eb, 1, 0, 0};
        // The central row has no inner row asking for reach, so it stops at its first
        // insignificant cell.
        rC = opacityMode ? sweepRow<D, true>(s, c, g, central, 0, touched[fE])
                         : sweepRow<D, false>(s, c, g, central, 0, touched[fE]);
    }
    touched[fE] += 1; // the central row's count covers E itself
    // The central row's result seeds the reach of the rows around the axis. If the first slice is
    // outside the box, rC is 0 and the seeds leave no reach behind.
    for (int da = -1; da <= 1; ++da) {
        for (int db = -1; db <= 1; ++db) {
            if (inA(ea + da) && inB(eb + db)) {
                rows.set(ea + da, eb + db, rC);
            }
        }
    }
    s.sideCount = 0;
    // The rows of the four lines started here, along +a, -a, +b and -b.
    int32_t lineRows[4] = {0, 0, 0, 0};
    if (inM) {
        if (ea < boxMax[X::a]) {
            lineRows[0] = walkLine<D, 0>(s, c, g, {first, ea + 1, eb, 1, 1, 0});
        }
        if (ea > boxMin[X::a]) {
            lineRows[1] = walkLine<D, 1>(s, c, g, {first, ea - 1, eb, 1, -1, 0});
        }
        if (eb < boxMax[X::b]) {
            lineRows[2] = walkLine<D, 2>(s, c, g, {first, ea, eb + 1, 1, 0, 1});
        }
        if (eb > boxMin[X::b]) {
            lineRows[3] = walkLine<D, 3>(s, c, g, {first, ea, eb - 1, 1, 0, -1});
        }
        // Run after the four lines, because rows at u or v of 1 or -1 interpolate from the central
        // planes and the lines have raised the reach of the rows beside them.
        auto quadrant = [&]<int Q>() {
            constexpr int ha = Q < 2 ? 1 : -1;
            constexpr int hb = Q % 2 == 0 ? 1 : -1;
            if (inA(ea + ha) && inB(eb + hb)) {
                const SweepRowStart d{first, ea + ha, eb + hb, 1, ha, hb};
                if (opacityMode) {
                    walkQuadrant<D, Q, true>(s, c, g, d);
                } else {
                    walkQuadrant<D, Q, false>(s, c, g, d);
                }
            }
        };
        // Q cannot be deduced from an argument, so the lambda's call operator is named with its
        // template argument.
        quadrant.template operator()<0>();
        quadrant.template operator()<1>();
        quadrant.template operator()<2>();
        quadrant.template operator()<3>();
    }
    // The two central planes: the central row, E and the four lines started here. Their other
    // rows are at rest (nothing else runs or passes reach in these planes), so only the span
    // the lines and the seeds cover is visited.
    const int64_t aFrom = std::max<int64_t>(0, ea - std::max(lineRows[1], 1));
    const int64_t aTo = std::min<int64_t>(nA - 1, ea + std::max(lineRows[0], 1));
    for (int64_t l = aFrom; l <= aTo; ++l) {
        // A row |l - ea| cells from the axis starts that many slices from E. For l = ea this is
        // E's own cell, which the extra count above includes.
        restoreRow<D>(s, int32_t(l), eb, int32_t(em + X::s * std::abs(l - ea)));
    }
    const int64_t bFrom = std::max<int64_t>(0, eb - std::max(lineRows[3], 1));
    const int64_t bTo = std::min<int64_t>(nB - 1, eb + std::max(lineRows[2], 1));
    // E's row comes up a second time here, but its touched count is already 0 and nothing more is
    // written.
    for (int64_t l = bFrom; l <= bTo; ++l) {
        restoreRow<D>(s, ea, int32_t(l), int32_t(em + X::s * std::abs(l - eb)));
    }
    // These rows were given reach but perhaps never run, so no restoreRow call may have covered
    // them. A reach left behind would make the next emitter's walkers run rows for nothing.
    for (int64_t k = 0; k < s.sideCount; ++k) {
        const int64_t f = s.sideRows.data[k];
        rows.set(int32_t(f % nA), int32_t(f / nA), 0);
    }
    s.sideCount = 0;
}

// The six directions share one lightBuffer, so each must leave it at rest before the next starts.
// They add into the map independently of each other.
void MTCalcSelfIllumMap::propagateEmitter(SelfIllumScratch& s, int32_t e) const {
    propagateDirection<0>(s, e);
    propagateDirection<1>(s, e);
    propagateDirection<2>(s, e);
    propagateDirection<3>(s, e);
    propagateDirection<4>(s, e);
    propagateDirection<5>(s, e);
}

#include "fluid/volume/self_illum_sweeps.inc"

} // namespace TrnVolume
