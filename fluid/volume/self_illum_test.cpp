/*
 * Tests the self-illumination pass from its parts up to the whole: reduced grid sizes, the
 * transfer table, the skip mask with its run and cone codes, single rows and lines, sweeps over
 * whole media, and calcSelfIllumMap on a shader. Sweep tests fill a Medium, build SweepInputs from
 * it with skipping on or off, and pass both with SweepSettings to a SweepJob or to propagateAll,
 * which returns the map. Depths have to be set before the inputs are built. Expected values come
 * from slow restatements of the rules such as referenceMap, from the same sweep without skipping,
 * or from pinned hashes. calcSelfIllumMap returns false both when it finishes and when it refuses,
 * so the pass tests plant a small marker map and look at which map is there afterwards.
 */
#include "fluid/volume/self_illum.h"

#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/downsample_grid.h"
#include "fluid/volume/testing/self_illum_fixtures.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

// The tests count occurrences of this exact text, newline included, so it has to change together
// with the message the pass logs.
constexpr const char* kOom = "[ERROR] calcSelfIllumMap: not enough memory\n";

// Symmetric relative difference. The floor of 1e-6 on the scale keeps two zeros from dividing by
// zero and turns the test into an absolute one for tiny values: 0 against 1e-9 gives 1e-3, not 1.
float relDiff(float a, float b) {
    const float scale = std::max({std::fabs(a), std::fabs(b), 1e-6f});
    return std::fabs(a - b) / scale;
}

// Direction d's axes: main m, sign s, laterals a and b.
struct Axes {
    int m, s, a, b;
};
// Directions 0 to 2 run toward lower x, y, z and 3 to 5 toward higher, the same order as
// SweepInputs::codes. The laterals are the two other axes in ascending order: d = 4 gives m = 1, s
// = 1, a = 0, b = 2.
Axes axesOf(int d) {
    const int m = d % 3;
    return {m, d < 3 ? -1 : 1, m == 0 ? 1 : 0, m == 2 ? 1 : 2};
}

// The transfer rule evaluated slice by slice for every pyramid of every emitter, with no
// significance cut (stopTransp 0): slice j of a pyramid from slice j - 1 by the bilinear
// weights where the ray from the emitter crosses it, attenuated over the ray's path.
std::vector<Vector> referenceMap(const Medium& med, const SweepSettings& s) {
    std::vector<Vector> map(size_t(med.cells()));
    Color T[100];
    // The table is worked out here on its own instead of by buildTransferTable, so that a mistake
    // there can't cancel out in the comparison. With albedo 0.6, entry 5 has x = 2 and the value
    // 0.4 / (7.389 - 0.6) = 0.059. Near albedo 1 the general formula tends to 0 / 0, which is why
    // the 1 / (1 + q) form takes over above 0.99.
    for (int q = 0; q < 100; ++q) {
        const double al = s.albedo, x = q * (1.0 - al);
        const float v = q == 0      ? 1.0f
                        : al > 0.99 ? float(1.0 / (1 + q))
                        : x >= 12.0 ? 0.0f
                                    : float((1 - al) / (std::exp(x) - al));
        T[q] = {v, v, v};
    }
    // Linear interpolation between entries: 2.25 gives T[2] plus a quarter of the step to T[3].
    // From 99 on the value stays flat because there is no next entry. The argument has to lie in
    // [0, 100), since its whole part indexes T directly.
    auto table = [&](float x) {
        const int q = int(x);
        const float next = q < 99 ? T[q + 1].r : T[q].r;
        return T[q].r + (next - T[q].r) * (x - float(q));
    };
    for (size_t e = 0; e < med.emitters.size(); ++e) {
        const int E[3] = {med.emitters[e].x, med.emitters[e].y, med.emitters[e].z};
        const Color c = med.colours[e];
        for (int d = 0; d < 6; ++d) {
            const Axes ax = axesOf(d);
            const float tauE = med.depth[size_t(med.at(E[0], E[1], E[2]))];
            // Light starts in the middle of the emitter's cell and so crosses half of its depth.
            // Depths are zero or negative: tau -0.15 starts the transmittance at exp(-0.075) =
            // 0.928 and the opacity at 0.072.
            const float start = s.opacity ? 1.0f - std::exp(tauE / 2) : std::exp(tauE / 2);
            // Slice values by (u, v) offset in [-j, j]^2; NaN: not in the grid.
            std::vector<float> prev{start};
            // Slices begin at distance 1, so the emitter's own cell receives nothing. The loop has
            // no bound of its own and ends when the main axis leaves the grid.
            for (int j = 1;; ++j) {
                int cell[3];
                cell[ax.m] = E[ax.m] + ax.s * j;
                if (cell[ax.m] < 0 || cell[ax.m] >= med.n[ax.m]) {
                    break;
                }
                // Slice j spans 2j + 1 cells each way and the one before it 2j - 1. For j = 1 the
                // previous slice is the single start value.
                const int w = 2 * j + 1, pw = 2 * j - 1;
                std::vector<float> cur(size_t(w) * w, std::nanf(""));
                // Offsets beyond the previous slice answer NaN, the same mark that cells outside
                // the grid carry, so the sum below needs a single test for both.
                auto old = [&](int u, int v) {
                    if (std::abs(u) > j - 1 || std::abs(v) > j - 1) {
                        return std::nanf("");
                    }
                    return prev[size_t((v + j - 1) * pw + (u + j - 1))];
                };
                for (int v = -j; v <= j; ++v) {
                    for (int u = -j; u <= j; ++u) {
                        cell[ax.a] = E[ax.a] + u;
                        cell[ax.b] = E[ax.b] + v;
                        if (cell[ax.a] < 0 || cell[ax.a] >= med.n[ax.a] || cell[ax.b] < 0 ||
                            cell[ax.b] >= med.n[ax.b]) {
                            // The cell keeps its NaN. No cell inside the grid needs it later,
                            // because the cells a value is built from lie nearer to the emitter's
                            // row and are inside whenever the cell is.
                            continue;
                        }
                        const int au = std::abs(u), av = std::abs(v);
                        const int su = u > 0 ? 1 : (u < 0 ? -1 : 0);
                        const int sv = v > 0 ? 1 : (v < 0 ? -1 : 0);
                        // The ray to (u, v) crosses slice j - 1 at u - u / j, so the neighbour one
                        // step nearer the axis weighs |u| / j, and likewise for v. Scaled by j *
                        // j, the weights for j = 3, u = 2, v = 1 are 2, 4, 1 and 2, with the sum
                        // 9.
                        const float wts[4] = {float((j - au) * (j - av)), float(au * (j - av)),
                                              float((j - au) * av), float(au * av)};
                        const float vals[4] = {old(u, v), old(u - su, v), old(u, v - sv),
                                               old(u - su, v - sv)};
                        float num = 0, den = 0;
                        for (int k = 0; k < 4; ++k) {
                            // A missing neighbour must be skipped even at weight 0, because 0 *
                            // NaN is NaN. At |u| = j the neighbour at u itself is such a case: it
                            // has weight j - |u| = 0, so the weights left still add up to j * j.
                            if (!std::isnan(vals[k])) {
                                num += wts[k] * vals[k];
                                den += wts[k];
                            }
                        }
                        float V = s.opacity ? num / den : num / float(j * j);
                        const float tau = med.depth[size_t(med.at(cell[0], cell[1], cell[2]))];
                        const float dist2 = float(j * j + u * u + v * v);
                        if (tau != 0.0f) {
                            // Length of the ray inside one slice, in cells: 1 straight ahead,
                            // sqrt(2) at u = j, v = 0. Transmittance is multiplied by each step's
                            // exp, while opacity adds up 1 - exp per step and can therefore pass
                            // 1.
                            const float p = std::sqrt(dist2) / float(j);
                            V = s.opacity ? V + 1.0f - std::exp(tau * p) : V * std::exp(tau * p);
                        }
                        cur[size_t((v + j) * w + (u + j))] = V;
                        // Cells on a pyramid's face belong to two pyramids and those on its edge
                        // to three, each of which visits them. Offset (2, 2, 0) gets two halves
                        // and (2, 2, 2) three thirds, so the shares add up to one full
                        // contribution.
                        const float Z = 1.0f + (au == j) + (av == j);
                        const float D = s.decay == 1   ? std::sqrt(dist2)
                                        : s.decay == 2 ? dist2
                                                       : 1.0f;
                        // Transmittance is the light factor itself, whereas opacity is first
                        // scaled to a position in the table.
                        const float k = s.opacity ? table(V * s.depthScale) : V;
                        Vector& out = map[size_t(med.at(cell[0], cell[1], cell[2]))];
                        out.x += c.r * k / (Z * D);
                        out.y += c.g * k / (Z * D);
                        out.z += c.b * k / (Z * D);
                    }
                }
                prev.swap(cur);
            }
        }
    }
    return map;
}

} // namespace

TEST(SelfIllumGrid, ReducedSizes) {
    struct Case {
        float base;
        int32_t grid[3];
        int32_t size[3];
    };
    // Sizes are divided by the cube root of the base and rounded up, to at least one cell. Base 10
    // has the factor 2.154, so 100, 50 and 7 become 46.4, 23.2 and 3.2 and then 47, 24 and 4. An
    // axis of 0 cells still yields 1.
    const Case cases[] = {
        {1.0f, {100, 50, 7}, {100, 50, 7}}, {10.0f, {100, 50, 7}, {47, 24, 4}},
        {8.0f, {100, 50, 7}, {50, 25, 4}},  {1e30f, {100, 50, 7}, {1, 1, 1}},
        {8.0f, {0, 3, 1}, {1, 2, 1}},
    };
    for (const Case& c : cases) {
        SelfIllumGridSize r;
        ASSERT_TRUE(selfIllumGridSize(c.base, c.grid, r)) << c.base;
        // Compared exactly, so the expected value has to use the same single-precision exponent,
        // 0.33333334, and not 1 / 3 in double.
        EXPECT_EQ(r.factor, std::pow(c.base, 0.33333334f));
        EXPECT_EQ(r.size[0], c.size[0]) << c.base;
        EXPECT_EQ(r.size[1], c.size[1]) << c.base;
        EXPECT_EQ(r.size[2], c.size[2]) << c.base;
        EXPECT_EQ(r.cells, int64_t(c.size[0]) * c.size[1] * c.size[2]);
    }
    // floor(4 * 0.33333334) = 1: one downsampling worker for four reduced slices.
    EXPECT_EQ(downsampleJobCount(8, 4), 1);
    // 9 * 0.33333334 comes to 3 and not just under it, so the floor keeps three workers.
    EXPECT_EQ(downsampleJobCount(8, 9), 3);
    const int32_t grid[3] = {100, 50, 7};
    SelfIllumGridSize r;
    for (float bad : {0.0f, -1.0f, std::nanf(""), INFINITY, -INFINITY}) {
        EXPECT_FALSE(selfIllumGridSize(bad, grid, r)) << bad;
    }
    // The factor is 0.01 here, so each axis would grow to 2e11 cells, far beyond 32 bits. The call
    // has to refuse and not wrap around.
    const int32_t huge[3] = {2000000000, 2000000000, 2000000000};
    EXPECT_FALSE(selfIllumGridSize(1e-6f, huge, r));
}

TEST(SelfIllumGrid, ProgressTexts) {
    // The unit is chosen from the count before rounding: 499999 still counts in K and prints as
    // 500.0K, while 500000 is the first to print in M. Below 500 the number appears as it is.
    const std::pair<int64_t, const char*> cases[] = {
        {1, "Calculating self-illumination from 1 cells"},
        {499, "Calculating self-illumination from 499 cells"},
        {500, "Calculating self-illumination from 0.5K cells"},
        {12345, "Calculating self-illumination from 12.3K cells"},
        {499999, "Calculating self-illumination from 500.0K cells"},
        {500000, "Calculating self-illumination from 0.5M cells"},
        {2500000, "Calculating self-illumination from 2.5M cells"},
    };
    for (const auto& [e, text] : cases) {
        EXPECT_STREQ(selfIllumProgressText(e).c_str(), text);
    }
}

TEST(SelfIllumGrid, TransferTable) {
    struct Case {
        float albedo;
        int m;
        double expected;
    };
    // With albedo 0.5 the exponent grows by 0.5 per entry: entry 23 is at 11.5 and is still kept,
    // entry 24 reaches 12 and is cut to 0. Entry 1 is 0.5 / (1.6487 - 0.5) = 0.435.
    const Case cases[] = {
        {0.5f, 0, 1.0},
        {0.5f, 1, 0.5 / (std::exp(0.5) - 0.5)},
        {0.5f, 10, 0.5 / (std::exp(5.0) - 0.5)},
        {0.5f, 23, 0.5 / (std::exp(11.5) - 0.5)},
        {0.5f, 24, 0.0},  // x = 12: nothing kept
        {0.995f, 0, 1.0}, // a white medium keeps 1 / (1 + m)
        {0.995f, 9, 0.1},
        {0.995f, 99, 0.01},
        {0.0f, 3, 1.0 / std::exp(3.0)},
    };
    for (const Case& c : cases) {
        // Each channel has its own albedo. Blue stays at 0.995 in every case, so its entry 9 must
        // be 0.1 whatever red is set to, which shows that the channels don't mix.
        const float albedo[3] = {c.albedo, 0.0f, 0.995f};
        Color T[100], S[100];
        buildTransferTable(albedo, T, S);
        EXPECT_NEAR(T[c.m].r, c.expected, 1e-4 * c.expected + 1e-9) << c.albedo << " " << c.m;
        // S holds the step from each entry to the next. The last entry has no next one, so its
        // step is 0 and interpolation stays flat there.
        EXPECT_EQ(S[99].r, 0.0f);
        if (c.m < 99) {
            EXPECT_EQ(S[c.m].r, T[c.m + 1].r - T[c.m].r);
        }
        EXPECT_FLOAT_EQ(T[9].b, 0.1f);
    }
}

// A 5,000-cell stretch of skippable cells along x, boxed by smoke at both ends.
TEST(SelfIllumCodes, RunsAreCutAt4095) {
    // The same 5,000-cell stretch along x, y and z (the lines along y and z are counted
    // several at a time).
    for (int axis = 0; axis < 3; ++axis) {
        // The end slices 0 and 5003 hold smoke, which makes cells 1 and 5002 neighbours of smoke.
        // The skippable stretch is therefore 2 to 5001, exactly 5,000 cells.
        int size[3] = {3, 3, 3};
        size[axis] = 5004;
        Medium m(size[0], size[1], size[2]);
        // The two other axes in cyclic order. The accessor below puts the long axis first, so one
        // set of expectations serves x, y and z.
        const int p = (axis + 1) % 3, q = (axis + 2) % 3;
        auto at = [&](int c, int u, int v) {
            int xyz[3];
            xyz[axis] = c;
            xyz[p] = u;
            xyz[q] = v;
            return m.at(xyz[0], xyz[1], xyz[2]);
        };
        for (int v = 0; v < 3; ++v) {
            for (int u = 0; u < 3; ++u) {
                m.depth[size_t(at(0, u, v))] = -1.0f;
                m.depth[size_t(at(5003, u, v))] = -1.0f;
            }
        }
        SweepInputs in(m, true);
        for (int v = 0; v < 3; ++v) {
            for (int u = 0; u < 3; ++u) {
                // The low 12 bits of a code hold the run length, at most 4095, and the high four
                // bits hold the cone flags. Entry axis + 3 looks toward higher coordinates and
                // entry axis toward lower ones.
                auto pos = [&](int c) { return in.codes[axis + 3][size_t(at(c, u, v))] & 0x0FFF; };
                auto neg = [&](int c) { return in.codes[axis][size_t(at(c, u, v))] & 0x0FFF; };
                ASSERT_EQ(pos(1), 0) << axis;
                // First piece: cell 2 counts 4095 cells ahead, the largest number that fits, and
                // cell 4096 counts 1. Looking back, the same cells count 1 up to 4095. Both counts
                // include the cell itself.
                for (int c = 2; c <= 4096; ++c) {
                    ASSERT_EQ(pos(c), 4097 - c) << axis << " " << c;
                    ASSERT_EQ(neg(c), c - 1) << axis << " " << c;
                }
                // The cell between two pieces carries no run in either direction, although it is
                // skippable. Both directions have to cut at the same cell.
                EXPECT_EQ(pos(4097), 0) << axis;
                EXPECT_EQ(neg(4097), 0) << axis;
                // Second piece: the 904 cells left over, counting from 904 down to 1 forward and
                // from 1 up to 904 backward. 4095 + 1 + 904 gives the 5,000 cells of the stretch.
                for (int c = 4098; c <= 5001; ++c) {
                    ASSERT_EQ(pos(c), 5002 - c) << axis << " " << c;
                    ASSERT_EQ(neg(c), c - 4097) << axis << " " << c;
                }
                EXPECT_EQ(pos(5002), 0) << axis;
                EXPECT_EQ(pos(5003), 0) << axis;
            }
        }
    }
}

TEST(SelfIllumCodes, BoxMaximumAndGridCorner) {
    // Smoke in two opposite corners: everything else is skippable, yet the last cell of the
    // box along each axis carries no run.
    Medium m(8, 8, 8);
    m.tau(0, 0, 0) = -1.0f;
    m.tau(7, 7, 7) = -1.0f;
    SweepInputs in(m, true);
    for (int a = 0; a < 3; ++a) {
        for (int c = 0; c < 8; ++c) {
            // Walks the line through (3, 3, 3) along each axis, which stays clear of both smoke
            // corners. Cell 0 expects 7 forward and 1 backward, cell 6 expects 1 and 7, and cell
            // 7, the box maximum, expects 0 both ways despite its mask bit.
            int p[3] = {3, 3, 3};
            p[a] = c;
            const size_t i = size_t(m.at(p[0], p[1], p[2]));
            EXPECT_TRUE(skippable(in.mask.data(), int64_t(i)));
            EXPECT_EQ(in.codes[a + 3][i] & 0x0FFF, c < 7 ? 7 - c : 0) << a << " " << c;
            EXPECT_EQ(in.codes[a][i] & 0x0FFF, c < 7 ? c + 1 : 0) << a << " " << c;
        }
    }
    // The grid corner inside the grown box: its missing neighbours count as itself.
    Medium k(7, 7, 7);
    // The three smoke cells span a box from 1 to 5 on every axis. Grown by one cell it reaches the
    // grid corner (0, 0, 0), some of whose neighbours do not exist.
    k.tau(1, 5, 5) = k.tau(5, 1, 5) = k.tau(5, 5, 1) = -1.0f;
    SweepInputs ink(k, true);
    EXPECT_TRUE(skippable(ink.mask.data(), k.at(0, 0, 0)));
    EXPECT_FALSE(skippable(ink.mask.data(), k.at(0, 4, 4))); // beside (1, 5, 5)
    // Smoke in the corner itself must clear its bit. The inputs are built anew because the mask in
    // the earlier ones belongs to the old depths.
    k.tau(0, 0, 0) = -1.0f;
    SweepInputs own(k, true);
    EXPECT_FALSE(skippable(own.mask.data(), k.at(0, 0, 0)));
    // Cells beyond the grown box stay clear.
    Medium f(9, 9, 9);
    // The box is the single cell (4, 4, 4), grown to 3 .. 5. Cell (2, 3, 4) has no smoke beside
    // it, but lies outside that range and so gets no bit.
    f.tau(4, 4, 4) = -1.0f;
    SweepInputs inf(f, true);
    EXPECT_FALSE(skippable(inf.mask.data(), f.at(2, 3, 4)));
    EXPECT_FALSE(skippable(inf.mask.data(), f.at(5, 5, 3))); // neighbour of the smoke
    EXPECT_FALSE(skippable(inf.mask.data(), f.at(0, 0, 0)));
}

// Mask, runs and cone flags against their definitions on random sparse smoke.
// Without memory for its plane flags the mask is found cell by cell: the same bits, on smoke
// that touches the grid's faces and edges (where neighbours clamp to the cell) and on a box
// away from them.
TEST(SelfIllumCodes, MaskWithoutScratchMemoryIsTheSame) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> pick(0, 6);
    for (const int margin : {0, 2}) {
        Medium m(13, 11, 9);
        for (int z = margin; z < 9 - margin; ++z) {
            for (int y = margin; y < 11 - margin; ++y) {
                for (int x = margin; x < 13 - margin; ++x) {
                    // About one cell in seven holds smoke, which leaves both skippable and blocked
                    // cells to compare.
                    m.tau(x, y, z) = pick(rng) == 0 ? -0.5f : 0.0f;
                }
            }
        }
        const SweepInputs in(m, true);
        std::vector<uint32_t> direct(size_t(skipMaskWords(m.cells())), 0u);
        const int64_t failedBefore = KUtils::vallocTesting::figures().failedAllocations;
        // From here on the first allocation already fails, which forces the cell-by-cell way. The
        // reset has to come before the checks, so that they run with normal memory.
        KUtils::vallocTesting::failAfter(0);
        markSkippableCells(m.depth.data(), m.n, in.box, direct.data());
        KUtils::vallocTesting::reset();
        // Proves that an allocation was really tried and refused. Without this the test would also
        // pass if the usual way had run twice.
        EXPECT_GT(KUtils::vallocTesting::figures().failedAllocations, failedBefore);
        EXPECT_EQ(direct, in.mask) << "margin " << margin;
    }
}

// Compares every code bit with a brute-force reading of its definition on six random media. The
// helpers below look at the depths directly and use nothing of the mask or the codes, apart from
// the box.
TEST(SelfIllumCodes, MatchTheirDefinitions) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 6; ++trial) {
        Medium m(9, 8, 7);
        std::uniform_int_distribution<int> pick(0, 29);
        for (float& t : m.depth) {
            // About one cell in thirty, some 17 of 504, so that there is enough empty space for
            // runs and clear cones.
            t = pick(rng) == 0 ? -0.5f : 0.0f;
        }
        SweepInputs in(m, true);
        ASSERT_FALSE(in.box.empty());
        auto tau = [&](int x, int y, int z) { return m.depth[size_t(m.at(x, y, z))]; };
        auto skip = [&](int x, int y, int z) {
            for (int a = 0; a < 3; ++a) {
                const int c = a == 0 ? x : (a == 1 ? y : z);
                // Skippable cells exist only in the smoke box grown by one cell on each side.
                // Anything further out counts as not skippable even if it is empty.
                if (c < in.box.min[a] - 1 || c > in.box.max[a] + 1) {
                    return false;
                }
            }
            for (int dz = -1; dz <= 1; ++dz) {
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        int q[3] = {x + dx, y + dy, z + dz};
                        const int o[3] = {x, y, z};
                        for (int a = 0; a < 3; ++a) {
                            // A neighbour off the grid is replaced axis by axis with the cell's
                            // own coordinate: at x = 0 the step dx = -1 looks at x = 0 again. A
                            // border cell is thus judged by the neighbours it has.
                            if (q[a] < 0 || q[a] >= m.n[a]) {
                                q[a] = o[a];
                            }
                        }
                        if (tau(q[0], q[1], q[2]) != 0.0f) {
                            return false;
                        }
                    }
                }
            }
            return true;
        };
        auto inBox = [&](const int p[3]) {
            for (int a = 0; a < 3; ++a) {
                if (!in.box.contains(a, p[a])) {
                    return false;
                }
            }
            return true;
        };
        for (int z = 0; z < 7; ++z) {
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 9; ++x) {
                    const int p[3] = {x, y, z};
                    const size_t i = size_t(m.at(x, y, z));
                    ASSERT_EQ(skippable(in.mask.data(), int64_t(i)), skip(x, y, z));
                    for (int d = 0; d < 6; ++d) {
                        const Axes ax = axesOf(d);
                        const uint16_t code = in.codes[d][i];
                        // Codes exist for the box alone, while mask bits reach one cell further,
                        // so a cell just outside can be skippable and still has code 0.
                        if (!inBox(p)) {
                            ASSERT_EQ(code, 0);
                            continue;
                        }
                        // Run: the skippable stretch through p, cut below the box maximum;
                        // the count toward the direction's end.
                        int expect = 0;
                        auto skipAt = [&](int c) {
                            int q[3] = {x, y, z};
                            q[ax.m] = c;
                            return skip(q[0], q[1], q[2]);
                        };
                        // A cell on the box maximum never has a run, in either direction along
                        // that axis.
                        if (skip(x, y, z) && p[ax.m] < in.box.max[ax.m]) {
                            int lo = p[ax.m], hi = p[ax.m];
                            // The lower end may include the box minimum, whereas the upper end
                            // below stops one short of the maximum. The limit is the same for both
                            // directions because they share one stretch.
                            while (lo - 1 >= in.box.min[ax.m] && skipAt(lo - 1)) {
                                --lo;
                            }
                            while (hi + 1 < in.box.max[ax.m] && skipAt(hi + 1)) {
                                ++hi;
                            }
                            // Both counts include the cell itself. With a stretch of 2 to 5 and
                            // the cell at 3, the positive direction expects 3 and the negative one
                            // 2. Runs can't reach the 4095 limit on a grid this small.
                            expect = ax.s > 0 ? hi - p[ax.m] + 1 : p[ax.m] - lo + 1;
                        }
                        ASSERT_EQ(code & 0x0FFF, expect) << x << y << z << " d " << d;
                        // Cone flags: every box cell of the quarter-cone ahead is skippable.
                        const int sides[4][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
                        for (int f = 0; f < 4; ++f) {
                            bool clear = skip(x, y, z);
                            // The cone opens by one cell per slice, so t = 2 checks offsets 0 to 2
                            // on both laterals, nine cells. It includes the cell itself and runs
                            // to the end of the box along the main axis.
                            for (int t = 1; clear && in.box.contains(ax.m, p[ax.m] + ax.s * t);
                                 ++t) {
                                for (int da = 0; da <= t && clear; ++da) {
                                    for (int db = 0; db <= t && clear; ++db) {
                                        int q[3] = {x, y, z};
                                        q[ax.m] += ax.s * t;
                                        q[ax.a] += sides[f][0] * da;
                                        q[ax.b] += sides[f][1] * db;
                                        // Cells beside the box do not spoil the cone, though the
                                        // definition above calls many of them not skippable. Only
                                        // cells within the box are asked.
                                        if (inBox(q)) {
                                            clear = skip(q[0], q[1], q[2]);
                                        }
                                    }
                                }
                            }
                            ASSERT_EQ(bool(code & (0x1000 << f)), clear)
                                << x << y << z << " d " << d << " flag " << f;
                        }
                    }
                }
            }
        }
    }
}

// Kernels on a clear medium (tau 0, the box the whole grid) in direction +x, with the light
// buffer's neighbours set by hand.
class SweepKernel : public ::testing::Test {
protected:
    // A clear medium has no smoke to draw a box around, so the box is set by hand. Without it the
    // rows would have nowhere to run.
    SweepKernel() : m(8, 5, 5), in(m, false) { in.wholeGridBox(m); }
    float& lb(const MTCalcSelfIllumMap& j, SelfIllumScratch& s, int x, int y, int z) {
        (void)j;
        return s.lightBuffer.data[m.at(x, y, z)]; // +x: main axis fastest = grid order
    }
    // Has to stay declared before the inputs, because members are initialised in declaration order
    // and the inputs are built from the medium.
    Medium m;
    SweepInputs in;
};

TEST_F(SweepKernel, FirstCellWeights) {
    for (const bool opacity : {false, true}) {
        m.emitters = {{1, 2, 2}};
        m.colours = {{1, 1, 1}};
        SweepSettings set;
        set.opacity = opacity;
        SweepJob j(m, in, set);
        SelfIllumScratch s;
        ASSERT_TRUE(s.prepare(j.job));
        auto row = [&](const SweepRowStart& r) {
            int32_t touched = 0;
            if (opacity) {
                j.job.sweepRow<3, true>(s, {1, 1, 1}, 3.0f, r, 100, touched);
            } else {
                j.job.sweepRow<3, false>(s, {1, 1, 1}, 3.0f, r, 100, touched);
            }
            return touched;
        };
        lb(j.job, s, 1, 2, 2) = 0.25f; // E
        // The odd values 7 and 9 are bait: they lie beside the emitter, where a row's first cell
        // might look, and any weight on them would show in the results at once.
        lb(j.job, s, 1, 3, 2) = 7.0f;  // beside E on +a: the +a line's first cell gives it 0
        lb(j.job, s, 1, 2, 3) = 9.0f;  // beside E on +b
        // The row starts at x = 2 in slice 1 and runs to x = 7, hence six cells. In a clear medium
        // the value passes on unchanged, in opacity mode too, since 1 - exp(0) adds nothing.
        EXPECT_EQ(row({2, 2, 2, 1, 0, 0}), 6);
        EXPECT_EQ(lb(j.job, s, 2, 2, 2), 0.25f) << opacity; // (1, 0, 0, 0): E's value
        EXPECT_EQ(lb(j.job, s, 3, 2, 2), 0.25f) << opacity; // carried along the row
        EXPECT_EQ(row({2, 3, 2, 1, 1, 0}), 6);
        // For j = 1 and u = 1 the four weights are 0, 1, 0 and 0. The whole value comes from the
        // neighbour one step nearer the axis, which is the emitter, and the 7 at u = 1 counts for
        // nothing.
        EXPECT_EQ(lb(j.job, s, 2, 3, 2), 0.25f) << opacity; // (0, 1, 0, 0): E again
    }
}

TEST_F(SweepKernel, LateralRowsNeverEndByCones) {
    // Every cell skippable with all four flags, runs along +x up to the last cell.
    m.emitters = {{0, 2, 2}};
    m.colours = {{1, 1, 1}};
    for (int z = 0; z < 5; ++z) {
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 8; ++x) {
                // Written straight into the codes and not derived from smoke: all four cone flags
                // set, and runs that end at the last cell, which has none, as the box-maximum rule
                // wants.
                in.codes[3][size_t(m.at(x, y, z))] = uint16_t(0xF000 | (x < 7 ? 7 - x : 0));
            }
        }
    }
    SweepSettings set;
    set.stopTransp = 0.0f;
    SweepJob j(m, in, set);
    SelfIllumScratch s;
    ASSERT_TRUE(s.prepare(j.job));
    struct Case {
        int u, v, touched;
    };
    // A cone flag speaks of one quadrant, so it may end a row only where both u and v are nonzero:
    // such a row stops after its first cell. Rows with u or v at 0 border on more than one
    // quadrant and have to cover all seven cells, x = 1 to 7.
    const Case cases[] = {{0, 0, 7}, {0, 1, 7},  {1, 0, 7},  {0, -1, 7}, {-1, 0, 7},
                          {1, 1, 1}, {-1, 1, 1}, {1, -1, 1}, {-1, -1, 1}};
    for (const Case& c : cases) {
        int32_t touched = 0;
        j.job.sweepRow<3, false>(s, {1, 1, 1}, 3.0f, {1, 2 + c.u, 2 + c.v, 1, c.u, c.v}, 100,
                                 touched);
        EXPECT_EQ(touched, c.touched) << c.u << " " << c.v;
    }
}

TEST(SelfIllumSweeps, OpacityEndsAtTablePosition100) {
    struct Case {
        float depthScale;
        int32_t touched;
    };
    // The opacity starts at 1 and grows by 1 per cell, so cell x holds 1 + x. At scale 1 the table
    // position 100 is reached at x = 99, and at scale 0.5 at x = 199. The grid of 260 cells is
    // longer than both, so the table ends the row and not the grid.
    for (const Case& c : {Case{1.0f, 99}, Case{0.5f, 199}}) {
        Medium m(260, 1, 1);
        for (float& t : m.depth) {
            t = -50.0f; // every cell adds an opacity of 1
        }
        m.emit(0, 0, 0, {1, 1, 1});
        SweepInputs in(m, false);
        SweepSettings set;
        set.opacity = true;
        set.stopTransp = 0.0f;
        set.albedo = 1.0f; // 1 / (1 + m): light left up to the table's end
        set.depthScale = c.depthScale;
        SweepJob j(m, in, set);
        SelfIllumScratch s;
        ASSERT_TRUE(s.prepare(j.job));
        // Stands for the emitter's own cell, which the row reads as its previous slice. It has to
        // be set after prepare.
        s.lightBuffer.data[0] = 1.0f;
        int32_t touched = 0;
        const int32_t r =
            j.job.sweepRow<3, true>(s, {1, 1, 1}, 3.0f, {1, 0, 0, 1, 0, 0}, 0, touched);
        EXPECT_EQ(touched, c.touched);
        // The cell that reaches position 100 is touched but not counted in the result, hence one
        // less.
        EXPECT_EQ(r, c.touched - 1);
    }
}

TEST(SelfIllumSweeps, UniformClearMediumSharesFacesAndEdges) {
    // No smoke anywhere: every cell gets the emitter's light once, whether one pyramid holds it
    // or two (a face, 1/2 each) or three (an edge, 1/3 each).
    for (const bool opacity : {false, true}) {
        for (const int decay : {0, 2}) {
            Medium m(7, 7, 7);
            m.emit(3, 2, 4, {1.0f, 0.5f, 0.25f});
            SweepInputs in(m, false);
            // Without smoke there is no box, so it is set to the whole grid before the sweep.
            in.wholeGridBox(m);
            SweepSettings set;
            set.opacity = opacity;
            set.decay = decay;
            set.stopTransp = 1e-6f;
            const std::vector<Vector> map = propagateAll(m, in, set);
            ASSERT_EQ(map.size(), size_t(343));
            for (int z = 0; z < 7; ++z) {
                for (int y = 0; y < 7; ++y) {
                    for (int x = 0; x < 7; ++x) {
                        const Vector v = map[size_t(m.at(x, y, z))];
                        const float d2 =
                            float((x - 3) * (x - 3) + (y - 2) * (y - 2) + (z - 4) * (z - 4));
                        // The emitter's own cell receives nothing. With decay 2 a cell two steps
                        // away along x gets 1 / 4, and without decay every other cell gets the
                        // full light.
                        const float k = d2 == 0 ? 0.0f : (decay == 2 ? 1.0f / d2 : 1.0f);
                        EXPECT_NEAR(v.x, k, 1e-5f) << x << y << z;
                        EXPECT_NEAR(v.y, 0.5f * k, 1e-5f) << x << y << z;
                        EXPECT_NEAR(v.z, 0.25f * k, 1e-5f) << x << y << z;
                    }
                }
            }
        }
    }
}

TEST(SelfIllumSweeps, EmitterAtTheBoxEdgeRunsNothingAhead) {
    // Smoke fills x = 0 .. 4 of an 8-wide grid; the emitter sits on the box's last slice.
    Medium m(8, 5, 5);
    for (int z = 0; z < 5; ++z) {
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x <= 4; ++x) {
                m.tau(x, y, z) = -0.1f;
            }
        }
    }
    m.emit(4, 2, 2, {1, 1, 1});
    for (const bool opacity : {false, true}) {
        SweepInputs in(m, true);
        SweepSettings set;
        set.opacity = opacity;
        // Starts false, so the test also fails if the callback never runs.
        bool rest = false;
        const std::vector<Vector> map =
            propagateAll(m, in, set, [&](const SelfIllumScratch& s, const MTCalcSelfIllumMap& j) {
                rest = s.atRest(j.restValue());
            });
        EXPECT_TRUE(rest);
        for (int z = 0; z < 5; ++z) {
            for (int y = 0; y < 5; ++y) {
                for (int x = 5; x < 8; ++x) {
                    // These cells lie beyond the box, whose last slice is x = 4, and must stay at
                    // exactly zero.
                    EXPECT_EQ(map[size_t(m.at(x, y, z))].x, 0.0f) << x << y << z;
                }
            }
        }
        EXPECT_GT(map[size_t(m.at(2, 2, 2))].x, 0.0f);
        // A cell in the emitter's own slice is lit by the sideways pyramids, which must still run
        // when the one ahead has nothing to do.
        EXPECT_GT(map[size_t(m.at(4, 0, 2))].x, 0.0f);
    }
}

// Fixtures of the equivalence and rest tests.
Medium fireInSmoke() {
    Medium m(14, 12, 10);
    for (int z = 0; z < 10; ++z) {
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 14; ++x) {
                // A ball of radius 3.46 around (6, 5, 4) that touches no face of the grid, so
                // empty space surrounds it on every side.
                const float r2 = float((x - 6) * (x - 6) + (y - 5) * (y - 5) + (z - 4) * (z - 4));
                m.tau(x, y, z) = r2 < 12.0f ? -0.3f : 0.0f;
            }
        }
    }
    m.emit(6, 5, 4, {2.0f, 1.0f, 0.3f});
    m.emit(7, 5, 4, {1.0f, 0.7f, 0.2f});
    return m;
}
Medium fireInHollowBox() {
    Medium m(16, 13, 11);
    for (int z = 0; z < 11; ++z) {
        for (int y = 0; y < 13; ++y) {
            for (int x = 0; x < 16; ++x) {
                // The planes alone would run on to the edge of the grid, so the second condition
                // trims them to the walls of a closed box. Cell (1, 0, 0) lies on the plane x = 1
                // but outside the box. The light has to cross the empty inside before it meets
                // smoke, which puts the runs to work.
                const bool shell = x == 1 || x == 14 || y == 1 || y == 11 || z == 1 || z == 9;
                const bool inside = x >= 1 && x <= 14 && y >= 1 && y <= 11 && z >= 1 && z <= 9;
                m.tau(x, y, z) = shell && inside ? -0.4f : 0.0f;
            }
        }
    }
    m.emit(7, 6, 5, {1.5f, 1.0f, 0.5f});
    return m;
}
Medium twoFires() {
    Medium m(20, 9, 9);
    for (int z = 0; z < 9; ++z) {
        for (int y = 0; y < 9; ++y) {
            for (int x = 0; x < 20; ++x) {
                // Two separate blocks of smoke at the ends of x, with an empty stretch from 5 to
                // 14 between them that lies within the common box.
                m.tau(x, y, z) =
                    (x < 5 || x > 14) && y > 1 && y < 7 && z > 1 && z < 7 ? -0.2f : 0.0f;
            }
        }
    }
    m.emit(3, 4, 4, {1, 1, 1});
    m.emit(16, 4, 4, {0.5f, 1, 2});
    m.emit(10, 4, 4, {0.3f, 0.3f, 0.3f}); // between them, in empty space
    return m;
}

TEST(SelfIllumSweeps, RunsSkipsAndConesChangeNothingWhereThereIsSmoke) {
    const std::pair<const char*, Medium> fixtures[] = {
        {"fire in smoke", fireInSmoke()},
        {"hollow box", fireInHollowBox()},
        {"two fires", twoFires()},
    };
    for (const auto& [name, m] : fixtures) {
        for (const bool opacity : {false, true}) {
            SweepSettings set;
            set.opacity = opacity;
            // The same medium with and without runs and cones. Only the inputs differ, so any gap
            // between the maps comes from the skipping.
            const SweepInputs on(m, true), off(m, false);
            const std::vector<Vector> a = propagateAll(m, on, set);
            const std::vector<Vector> b = propagateAll(m, off, set);
            ASSERT_EQ(a.size(), b.size());
            int64_t compared = 0, lit = 0;
            for (int64_t i = 0; i < m.cells(); ++i) {
                if (skippable(on.mask.data(), i)) {
                    continue; // empty space: the optimised sweep adds nothing there
                }
                ++compared;
                lit += a[size_t(i)].x > 0.0f;
                for (int k = 0; k < 3; ++k) {
                    ASSERT_LE(relDiff(a[size_t(i)][k], b[size_t(i)][k]), 1e-5f)
                        << name << " opacity " << opacity << " cell " << i;
                }
            }
            // Guards against an empty comparison: enough cells have to be compared, and enough of
            // them lit, for equality to mean anything.
            EXPECT_GT(compared, 100) << name;
            EXPECT_GT(lit, 50) << name;
        }
    }
}

TEST(SelfIllumSweeps, ScratchBackAtRestAfterEveryEmitter) {
    // Smoke in a sub-box; emitters inside it, on its faces and outside it (two cells off
    // along an axis, where a line passes reach beside a quadrant that never runs).
    std::mt19937 rng(11);
    Medium m(11, 10, 9);
    std::uniform_int_distribution<int> pick(0, 3);
    for (int z = 2; z <= 6; ++z) {
        for (int y = 2; y <= 7; ++y) {
            for (int x = 2; x <= 8; ++x) {
                m.tau(x, y, z) = pick(rng) == 0 ? 0.0f : -0.25f;
            }
        }
    }
    const int spots[][3] = {{5, 5, 4}, {2, 2, 2},  {8, 7, 6}, {0, 4, 4}, {5, 0, 4},
                            {5, 5, 0}, {10, 9, 8}, {0, 0, 0}, {1, 4, 3}, {9, 3, 7}};
    for (const auto& p : spots) {
        m.emit(p[0], p[1], p[2], {1.0f, 0.6f, 0.3f});
    }
    for (const bool opacity : {false, true}) {
        for (const bool optimise : {true, false}) {
            SweepInputs in(m, optimise);
            SweepSettings set;
            set.opacity = opacity;
            set.stopTransp = 0.001f;
            int emitter = 0;
            propagateAll(m, in, set, [&](const SelfIllumScratch& s, const MTCalcSelfIllumMap& j) {
                // Checked after every emitter and not just at the end, so that the message names
                // the emitter that left something behind.
                EXPECT_TRUE(s.atRest(j.restValue()))
                    << "emitter " << emitter << " opacity " << opacity << " opt " << optimise;
                ++emitter;
            });
            // One callback per emitter; a smaller count would mean that some were never checked.
            EXPECT_EQ(emitter, 10);
        }
    }
}

// The walkers' bookkeeping may change how they find their rows, never which rows they run or
// what the rows compute: the maps of a busy medium (patchy smoke, emitters inside, on the
// box's faces, beside it and in empty space, light that dies out and light that runs to the
// box's end) are pinned bit for bit to the values the plain scans gave.
// The walkers' "any row with reach from here to the box's end" asks a line of bits: every
// range of three words (sparse, single bits at word edges, dense) against a bit-by-bit look.
TEST(SelfIllumSweeps, BitRangeQueryMatchesBitByBit) {
    const std::vector<std::vector<int>> lines = {
        {}, {0}, {63}, {64}, {127}, {128}, {191}, {5, 70, 150}, {62, 63, 64, 65},
    };
    for (const std::vector<int>& set : lines) {
        uint64_t words[3] = {0, 0, 0};
        for (const int b : set) {
            // Bit b lives in word b / 64 at place b % 64, so bit 70 is bit 6 of word 1.
            words[b / 64] |= uint64_t(1) << (b % 64);
        }
        for (int from = 0; from < 192; ++from) {
            // Starting one below the lower bound includes the empty range, even [0, -1], which has
            // to answer false.
            for (int to = from - 1; to < 192; ++to) {
                bool want = false;
                for (const int b : set) {
                    want |= b >= from && b <= to;
                }
                ASSERT_EQ(anyBitInRange(words, from, to), want)
                    << "bits " << set.size() << " [" << from << ", " << to << "]";
            }
        }
    }
}

TEST(SelfIllumSweeps, BusyMediumMapsArePinned) {
    Medium m(23, 19, 17);
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> pick(0, 5);
    for (int z = 3; z <= 13; ++z) {
        for (int y = 2; y <= 15; ++y) {
            for (int x = 4; x <= 19; ++x) {
                const int k = pick(rng);
                // One cell in six is clear, one in six is dense at -1.5 and soon kills the light,
                // and the rest lie between -0.4 and -1.0. The pinned hashes rest on this exact
                // sequence of random draws: adding, dropping or reordering one gives another
                // medium.
                m.tau(x, y, z) = k == 0 ? 0.0f : (k == 1 ? -1.5f : -0.2f * float(k));
            }
        }
    }
    std::uniform_int_distribution<int> px(0, 22), py(0, 18), pz(0, 16);
    for (int e = 0; e < 40; ++e) {
        m.emit(px(rng), py(rng), pz(rng), {1.0f, 0.5f + 0.01f * float(e), 0.25f});
    }
    struct Case {
        bool opacity;
        bool optimise;
        int decay;
        uint64_t hash;
    };
    // Cases that differ only in optimise share one hash, so skipping has to leave the whole map
    // unchanged to the last bit.
    const Case cases[] = {
        {false, true, 2, 691378636667788949ull},  {false, false, 2, 691378636667788949ull},
        {true, true, 0, 2792280005959617719ull},  {true, false, 0, 2792280005959617719ull},
        {true, true, 1, 13909954390398874588ull},
    };
    for (const Case& c : cases) {
        SweepInputs in(m, c.optimise);
        SweepSettings set;
        set.opacity = c.opacity;
        set.decay = c.decay;
        set.stopTransp = 0.002f;
        set.depthScale = 4.0f;
        const std::vector<Vector> map = propagateAll(m, in, set);
        ASSERT_EQ(int64_t(map.size()), m.cells());
        uint64_t h = 1469598103934665603ull;
        int64_t lit = 0;
        for (const Vector& v : map) {
            lit += v.x > 0.0f;
            for (int k = 0; k < 3; ++k) {
                uint32_t bits;
                const float f = v[k];
                // Hashes the bits and not the values, so even 0.0 against -0.0 counts as a change.
                // The multiplication makes the result depend on the order of cells and channels.
                std::memcpy(&bits, &f, 4);
                h = (h ^ bits) * 1099511628211ull;
            }
        }
        // Makes sure that the hash describes a lit map and not one gone dark.
        EXPECT_GT(lit, 500) << c.opacity << c.optimise << c.decay;
        EXPECT_EQ(h, c.hash) << "opacity " << c.opacity << " optimise " << c.optimise << " decay "
                             << c.decay << " lit " << lit;
    }
}

TEST(SelfIllumSweeps, UniformMediumEqualsTheSliceBySliceRule) {
    for (const bool opacity : {false, true}) {
        for (const int decay : {0, 1, 2}) {
            Medium m(9, 8, 7);
            for (float& t : m.depth) {
                t = -0.15f;
            }
            m.emit(3, 4, 2, {1.0f, 0.5f, 0.25f});
            SweepInputs in(m, false);
            SweepSettings set;
            set.opacity = opacity;
            set.decay = decay;
            // No cut on weak light, because referenceMap has none. Smoke in every cell also makes
            // the box the whole grid, which is the range the reference covers.
            set.stopTransp = 0.0f;
            set.albedo = 0.6f;
            set.depthScale = 4.0f;
            const std::vector<Vector> got = propagateAll(m, in, set);
            const std::vector<Vector> want = referenceMap(m, set);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                for (int k = 0; k < 3; ++k) {
                    ASSERT_LE(relDiff(got[i][k], want[i][k]), 2e-4f)
                        << "cell " << i << " opacity " << opacity << " decay " << decay << " "
                        << got[i][k] << " vs " << want[i][k];
                }
            }
        }
    }
}

namespace {

// Carries the medium into the thread and the results back out. The test reads them after the join,
// so no lock is needed.
struct WideRun {
    Medium* m;
    int32_t rows = 0;
    float far = 0.0f;
};

// The +x pyramid's +y line from the grid's corner: one row per y, 1023 of them.
void* walkWide(void* arg) {
    auto* w = static_cast<WideRun*>(arg);
    SweepInputs in(*w->m, true);
    SweepSettings set;
    set.stopTransp = 0.0f;
    SweepJob j(*w->m, in, set);
    SelfIllumScratch s;
    // If prepare fails, rows stays 0 and the check after the join reports it. A gtest ASSERT can't
    // be used here, because it returns void and this function returns a pointer.
    if (s.prepare(j.job)) {
        s.lightBuffer.data[0] = 1.0f;
        // Starts at cell (1, 1, 0) with slice 1 and u = 1. Each further row begins one slice later
        // and one cell higher in y, up to y = 1023.
        w->rows = j.job.walkLine<3, 0>(s, {1, 1, 1}, 3.0f, {1, 1, 0, 1, 1, 0});
        w->far = j.cell(*w->m, 1023, 1000, 0).x;
    }
    return nullptr;
}

} // namespace

TEST(SelfIllumSweeps, WideBoxOnASmallStack) {
    // A 1024-wide box: the line walker runs 1023 rows deep on a thread with a 256 KiB stack.
    Medium m(1024, 1024, 1);
    for (float& t : m.depth) {
        // Thin enough for light to survive the distance: about 1430 cells at -0.001 leave
        // exp(-1.43), roughly a quarter.
        t = -0.001f;
    }
    m.emit(0, 0, 0, {1, 1, 1});
    WideRun run{&m};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KiB shared by 1023 rows is about 256 bytes for each, so a walker that spent a larger
    // stack frame per row would overflow here.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, walkWide, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(run.rows, 1023);
    EXPECT_GT(run.far, 0.0f);
}

// The whole pass on a shader.
namespace {

// A ball of fire of radius 3 inside a ball of smoke of about 0.77 * n / 2. The fire doesn't scale
// with n: at 24 the smoke reaches out to 9.3 cells, at 8 only to 3.1, barely past the fire.
std::unique_ptr<FireSmokeShader> fireInSmokeShader(int n = 24) {
    const float c = float(n) / 2;
    auto s = std::make_unique<FireSmokeShader>(
        n, n, n,
        [c](int x, int y, int z) {
            const float r2 = (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
            return r2 < 9.0f ? 1.0f : 0.0f;
        },
        [c](int x, int y, int z) {
            const float r2 = (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
            return r2 < c * c * 0.6f ? 0.5f : 0.0f;
        });
    return s;
}

// A marker map: one cell of one colour.
void setMarker(VolumeShader& s) {
    // A size that no pass in these tests produces, so the marker can be told from a new map by its
    // size alone.
    const int size[3] = {2, 2, 2};
    ASSERT_TRUE(s.selfIllumMap.allocate(size));
    s.selfIllumMap.map->elements.data[3] = {7, 8, 9};
}
bool markerKept(const VolumeShader& s) {
    return s.selfIllumMap.valid && s.selfIllumMap.map && s.selfIllumMap.map->size[0] == 2 &&
           s.selfIllumMap.map->elements.data[3].x == 7.0f;
}

} // namespace

TEST(SelfIllumPass, LightsTheSmokeAroundTheFire) {
    auto s = fireInSmokeShader();
    fluidTesting::LogCapture log(false);
    // False means that the pass was not aborted, so success has to be read from the map. Base 8
    // halves each axis, from 24 to 12 cells.
    EXPECT_FALSE(s->calcSelfIllumMap(8.0f, 1.0f, 0, 1));
    EXPECT_EQ(s->selfIllumSize[0], 12);
    EXPECT_FLOAT_EQ(s->selfIllumFactor, 2.0f);
    ASSERT_TRUE(s->selfIllumMap.valid);
    const VolumeMap& m = *s->selfIllumMap.map;
    ASSERT_EQ(m.elements.count, 12 * 12 * 12);
    EXPECT_EQ(m.boxMin.x, FLT_MAX); // valid with an empty box
    float near = 0, far = 0;
    for (int64_t i = 0; i < m.elements.count; ++i) {
        ASSERT_TRUE(std::isfinite(m.elements.data[i].x));
        ASSERT_GE(m.elements.data[i].x, 0.0f);
    }
    // Elements are stored with x fastest, then y, then z. The fire's centre at 12 falls on reduced
    // cell 6, so these two cells lie 2 and 4 above it along z.
    near = m.elements.data[6 + 12 * (6 + 12 * 8)].x;
    far = m.elements.data[6 + 12 * (6 + 12 * 10)].x;
    EXPECT_GT(near, far);
    EXPECT_GT(far, 0.0f);
    Color c;
    // The lookup takes positions in the full grid: z = 16 is reduced cell 8, the near cell from
    // above.
    s->lookupSelfIllum(c, {12.0f, 12.0f, 16.0f});
    EXPECT_GT(c.r, 0.0f);
    const std::vector<std::string> calls = s->callLog();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "progressEnd"), calls.end());
    bool titled = false;
    for (const std::string& t : calls) {
        // A match at position 0 makes this a test for the prefix; the cell count after it is left
        // open.
        titled |= t.rfind("progressTitle Calculating self-illumination from ", 0) == 0;
    }
    EXPECT_TRUE(titled);
    EXPECT_EQ(log.occurrences(kOom), 0);
}

TEST(SelfIllumPass, RefusalsLeaveEverythingAsItWas) {
    // No grid size: nothing happens.
    FireSmokeShader bare(
        4, 4, 4, [](int, int, int) { return 1.0f; }, [](int, int, int) { return 1.0f; });
    bare.flags &= ~kVolFlagGridSet;
    setMarker(bare);
    EXPECT_FALSE(bare.calcSelfIllumMap(1.0f, 1.0f, 0, 1));
    EXPECT_TRUE(markerKept(bare));
    // Bases that are no reduction.
    auto s = fireInSmokeShader(8);
    for (float base : {0.0f, -2.0f, std::nanf(""), INFINITY}) {
        setMarker(*s);
        // An impossible size as a second marker: a refused base must not even store the reduced
        // size.
        s->selfIllumSize[0] = -5;
        EXPECT_FALSE(s->calcSelfIllumMap(base, 1.0f, 0, 1)) << base;
        EXPECT_TRUE(markerKept(*s)) << base;
        EXPECT_EQ(s->selfIllumSize[0], -5);
    }
    // Nothing emits: no map is made and the previous one stays.
    FireSmokeShader dark(
        8, 8, 8, [](int, int, int) { return 0.0f; }, [](int, int, int) { return 1.0f; });
    setMarker(dark);
    EXPECT_FALSE(dark.calcSelfIllumMap(1.0f, 1.0f, 0, 1));
    EXPECT_TRUE(markerKept(dark));
    // A threshold that is not a number lets nothing emit.
    setMarker(*s);
    // Comparisons with NaN are false, so no cell passes the threshold. The marker is set again
    // because the same shader is reused.
    s->params.selfIllumMinPow = std::nanf("");
    EXPECT_FALSE(s->calcSelfIllumMap(1.0f, 1.0f, 0, 1));
    EXPECT_TRUE(markerKept(*s));
}

TEST(SelfIllumPass, NoSmokeGivesAValidBlackMap) {
    FireSmokeShader s(
        8, 8, 8, [](int x, int, int) { return x == 4 ? 1.0f : 0.0f; },
        [](int, int, int) { return 0.0f; });
    // The marker shows here that the map was replaced: fire without smoke is no refusal, and the
    // result has the full 512 cells, all of them black.
    setMarker(s);
    EXPECT_FALSE(s.calcSelfIllumMap(1.0f, 1.0f, 0, 1));
    ASSERT_TRUE(s.selfIllumMap.valid);
    const VolumeMap& m = *s.selfIllumMap.map;
    ASSERT_EQ(m.elements.count, 512);
    for (int64_t i = 0; i < m.elements.count; ++i) {
        EXPECT_EQ(m.elements.data[i].x, 0.0f);
    }
}

TEST(SelfIllumPass, HostileSettingsGiveFiniteMaps) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because none of the lambdas below captures anything.
        void (*set)(VolumeShaderParams&);
        float base;
    };
    const Case cases[] = {
        {"negative transfOwn", [](VolumeShaderParams& p) { p.transfOwn = -3.0f; }, 1.0f},
        {"zero transfOwn", [](VolumeShaderParams& p) { p.transfOwn = 0.0f; }, 1.0f},
        {"NaN albedo", [](VolumeShaderParams& p) { p.simpleColor[1] = std::nanf(""); }, 1.0f},
        {"albedo above 1", [](VolumeShaderParams& p) { p.simpleColor[0] = 4.0f; }, 1.0f},
        {"NaN stopTransp", [](VolumeShaderParams& p) { p.stopTransp = std::nanf(""); }, 1.0f},
        {"transmittance mode", [](VolumeShaderParams& p) { p.noScatter = 0; }, 1.0f},
        {"decay 1", [](VolumeShaderParams& p) { p.alDecay = 1; }, 1.0f},
        {"huge base", [](VolumeShaderParams&) {}, 1e30f},
    };
    for (const Case& c : cases) {
        auto s = fireInSmokeShader(10);
        c.set(s->params);
        EXPECT_FALSE(s->calcSelfIllumMap(c.base, 1.0f, 0, 1)) << c.what;
        ASSERT_TRUE(s->selfIllumMap.valid) << c.what;
        const VolumeMap& m = *s->selfIllumMap.map;
        for (int64_t i = 0; i < m.elements.count; ++i) {
            // All three channels are checked, since a bad albedo is set in just one of them.
            for (int k = 0; k < 3; ++k) {
                ASSERT_TRUE(std::isfinite(m.elements.data[i][k])) << c.what;
            }
        }
    }
}

TEST(SelfIllumPass, AbortDiscardsTheMap) {
    auto s = fireInSmokeShader(12);
    // Set before the call, so the pass meets the abort as soon as it asks. This is the one case
    // here where it returns true.
    s->progress.aborted = true;
    EXPECT_TRUE(s->calcSelfIllumMap(1.0f, 1.0f, 0, 1));
    EXPECT_FALSE(s->selfIllumMap.valid);
    ASSERT_NE(s->selfIllumMap.map, nullptr); // the record stays, without cells
    EXPECT_EQ(s->selfIllumMap.map->elements.count, 0);
    // Starts white, so black afterwards proves that the lookup wrote the colour and didn't just
    // leave it alone.
    Color c{1, 1, 1};
    s->lookupSelfIllum(c, {6, 6, 6});
    EXPECT_EQ(c, Color{});
}

// Every allocation of the pass failing in turn: one error line, false, and the previous map
// kept unless the new one was already made (then valid and black, or gone with its cells).
TEST(SelfIllumPass, OutOfMemoryAtEveryAllocation) {
    bool completed = false;
    // Each round lets one more allocation succeed than the last, until a round passes without any
    // failure. The limit of 200 only keeps the loop finite.
    for (int k = 0; k < 200 && !completed; ++k) {
        auto s = fireInSmokeShader(8);
        s->withProgress = false;
        setMarker(*s);
        fluidTesting::LogCapture log(false);
        const int64_t failedBefore = KUtils::vallocTesting::figures().failedAllocations;
        // Armed after the shader, the marker and the log capture are set up, so that the count
        // covers the pass alone.
        KUtils::vallocTesting::failAfter(k);
        const bool result = s->calcSelfIllumMap(1.0f, 1.0f, 0, 1);
        KUtils::vallocTesting::reset();
        EXPECT_FALSE(result) << k;
        const int lines = log.occurrences(kOom);
        if (lines == 0) {
            // Done once no allocation failed; a failure the pass could do without (a pass
            // object left off the module's list) still ends with a map.
            completed = KUtils::vallocTesting::figures().failedAllocations == failedBefore;
            EXPECT_TRUE(s->selfIllumMap.valid) << k;
            continue;
        }
        EXPECT_EQ(lines, 1) << k;
        const VolumeMapRef& r = s->selfIllumMap;
        // Told by its size, not its address: a new map may take the freed marker's block.
        if (r.map && r.map->size[0] == 2) {
            EXPECT_TRUE(markerKept(*s)) << k;
        } else if (r.valid) {
            for (int64_t i = 0; i < r.map->elements.count; ++i) {
                ASSERT_EQ(r.map->elements.data[i].x, 0.0f) << k;
            }
        }
    }
    // Fails if 200 rounds were not enough to get past the last allocation, in which case some of
    // them went untested.
    EXPECT_TRUE(completed);
}

TEST(SelfIllumPass, FireEverywhereIsBoundedWork) {
    // 64^3 cells of fire in smoke, reduced by 512: every one of the 8^3 reduced cells emits
    // and reaches the whole reduced grid.
    FireSmokeShader s(
        64, 64, 64, [](int, int, int) { return 1.0f; }, [](int, int, int) { return 0.3f; });
    // clock counts processor time and not elapsed time, so a busy machine doesn't fail the test.
    // The work is 512 emitters times 512 cells, about 262,000 pairs.
    const std::clock_t start = std::clock();
    EXPECT_FALSE(s.calcSelfIllumMap(512.0f, 1.0f, 0, 1));
    EXPECT_EQ(s.selfIllumSize[0], 8);
    const double cpu = double(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_LT(cpu, 60.0); // seconds of CPU time, many times what it takes under ASan
    ASSERT_TRUE(s.selfIllumMap.valid);
}
