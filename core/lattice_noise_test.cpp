/*
 * Checks the gradient noise from its tables upwards. The table tests pin fixed entries, wrapping
 * and one-time building; the noise tests then go through noiseAt, which joins the process's shared
 * tables with the default parameters. Properties such as zeros, period, slope and continuity come
 * first, and a separately written corner sum confirms the values at the end. Results are compared
 * exactly where the inputs carry no rounding, and with a tolerance elsewhere.
 */
#include "core/lattice_noise.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

float length(Vector v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

double noiseAt(double x, double y, double z) {
    return latticeNoise3(noiseTables(), defaultNoiseParams(), x, y, z);
}

} // namespace

TEST(NoiseTablesTest, FixedEntriesAndShape) {
    const NoiseTables& tables = noiseTables();
    ASSERT_EQ(tables.permutation().count(), 256);
    ASSERT_EQ(tables.gradients().count(), 256);

    // The order is pinned here because a reshuffled table would still pass the permutation check
    // below while changing the noise everywhere.
    const int firstEntries[16] = {160, 255, 147, 103, 61,  86,  90, 116,
                                  230, 19,  104, 70,  225, 173, 32, 169};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(tables.permutation()[i], firstEntries[i]) << "entry " << i;
    }

    struct Row {
        int index;
        Vector gradient;
    };
    const Row rows[] = {
        {0, {-0.21515f, -0.946627f, -0.240017f}}, {1, {-0.779977f, -0.409386f, -0.473328f}},
        {2, {0.498366f, -0.800667f, 0.332512f}},  {3, {0.311809f, 0.601349f, -0.735632f}},
        {255, {0.707417f, 0.644714f, 0.289663f}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tables.gradients()[row.index], row.gradient) << "gradient " << row.index;
    }

    // With 256 entries all in range, a count of 1 for every value means that none is missing or
    // doubled.
    std::vector<int> seen(256, 0);
    for (int32_t p : tables.permutation()) {
        // Fatal, since p indexes seen on the next line.
        ASSERT_TRUE(p >= 0 && p < 256) << p;
        ++seen[p];
    }
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(seen[v], 1) << "value " << v << " in the permutation";
    }
    for (int i = 0; i < 256; ++i) {
        EXPECT_NEAR(length(tables.gradients()[i]), 1.0f, 1e-5f) << "gradient " << i;
    }
}

TEST(NoiseTablesTest, GradientLookupWrapsEveryCoordinate) {
    const NoiseTables& tables = noiseTables();
    struct Case {
        int a[3];
        int b[3];
    };
    // Wrapping must be a true modulo: -1 % 256 is -1 in C++ and would index before the table.
    // Adding 512 gives -257 -> 255 and -300 -> 212. INT_MIN is a multiple of 256 and lands on 0,
    // and INT_MAX, one below such a multiple, on 255.
    const Case cases[] = {
        {{-1, 0, 0}, {255, 0, 0}},
        {{0, -1, 0}, {0, 255, 0}},
        {{0, 0, -1}, {0, 0, 255}},
        {{256, 3, 7}, {0, 3, 7}},
        {{5, 256 + 9, 7}, {5, 9, 7}},
        {{5, 9, 512 + 7}, {5, 9, 7}},
        {{-257, -2, -300}, {255, 254, 212}},
        {{INT_MIN, INT_MIN, INT_MIN}, {0, 0, 0}},
        {{INT_MAX, INT_MAX, INT_MAX}, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tables.gradientAt(c.a[0], c.a[1], c.a[2]),
                  tables.gradientAt(c.b[0], c.b[1], c.b[2]))
            << c.a[0] << ", " << c.a[1] << ", " << c.a[2];
    }
}

// Along x the lookup is a shift of the gradient table, so one row of 256 lattice points
// meets every gradient once.
TEST(NoiseTablesTest, RowAlongXVisitsEveryGradientOnce) {
    const NoiseTables& tables = noiseTables();
    for (int yz : {0, 1, 77, 255}) {
        std::vector<int> seen(256, 0);
        for (int x = 0; x < 256; ++x) {
            Vector g = tables.gradientAt(x, yz, 255 - yz);
            for (int i = 0; i < 256; ++i) {
                if (tables.gradients()[i] == g) {
                    ++seen[i];
                    // Only the first match is counted, so two equal gradients would leave the
                    // later one at 0 and fail the test.
                    break;
                }
            }
        }
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(seen[i], 1) << "gradient " << i << " in row " << yz;
        }
    }
}

TEST(NoiseTablesTest, ConcurrentAndRepeatedBuildsFillOnce) {
    // A local object, because the shared tables may already have been built by another test.
    NoiseTables tables;
    EXPECT_FALSE(tables.isBuilt());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&tables] { tables.init(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    tables.init();
    EXPECT_TRUE(tables.isBuilt());
    // Still 256 after five calls to init, so no repeated build appended a second set.
    EXPECT_EQ(tables.permutation().count(), 256);
    EXPECT_EQ(tables.gradients().count(), 256);
    // Separately built tables agree, at least in their last entry, with the shared ones.
    EXPECT_EQ(tables.permutation()[255], noiseTables().permutation()[255]);
}

// At a lattice point the offset to the near corner is zero, so its dot product is 0, and the fade
// gives the other corners no weight. The result is exactly 0, so no tolerance is needed. The large
// coordinate 7829375 is below 2^24 and thus exact even in float.
TEST(LatticeNoiseTest, ZeroAtLatticePoints) {
    const double points[][3] = {
        {0, 0, 0},   {1, 2, 3},        {-1, 0, 0},       {-5, -7, -11},
        {255, 0, 1}, {256, 512, -256}, {1000, -1000, 3}, {0, 0, 7829375},
    };
    for (const auto& p : points) {
        EXPECT_EQ(noiseAt(p[0], p[1], p[2]), 0.0) << p[0] << ", " << p[1] << ", " << p[2];
    }
}

TEST(LatticeNoiseTest, PeriodicBy256AlongEachAxis) {
    // All coordinates are binary fractions, so adding 256 or 512 loses no bits and the results can
    // be compared exactly. A value such as 0.3 would round differently after the shift.
    const double points[][3] = {
        {0.5, 0.5, 0.5}, {0.25, 0.75, 0.125}, {-3.5, 10.25, 100.75}, {17.125, -0.5, -40.25}};
    for (const auto& p : points) {
        double base = noiseAt(p[0], p[1], p[2]);
        // Keeps the test from passing on noise that is zero everywhere.
        EXPECT_NE(base, 0.0);
        for (int axis = 0; axis < 3; ++axis) {
            for (double shift : {256.0, -256.0, 512.0}) {
                double q[3] = {p[0], p[1], p[2]};
                q[axis] += shift;
                EXPECT_EQ(noiseAt(q[0], q[1], q[2]), base)
                    << "axis " << axis << " shift " << shift << " at " << p[0] << ", " << p[1]
                    << ", " << p[2];
            }
        }
    }
    EXPECT_EQ(noiseAt(0.5, 0.5, 0.5), noiseAt(256.5, 0.5, 0.5));
}

// Next to a lattice point the fade weights vanish, so the noise rises along the corner's
// gradient, from either side of the point: this ties each corner of a cell to its gradient.
TEST(LatticeNoiseTest, SlopeAtLatticePointIsItsGradient) {
    const NoiseTables& tables = noiseTables();
    const int points[][3] = {{0, 0, 0}, {1, 2, 3}, {-1, -4, 2}, {5, -3, -8}, {255, 128, 0}};
    const double eps = 1.0 / 1024; // exact in float near these points
    for (const auto& p : points) {
        Vector g = tables.gradientAt(p[0], p[1], p[2]);
        for (int axis = 0; axis < 3; ++axis) {
            for (double side : {1.0, -1.0}) {
                double q[3] = {double(p[0]), double(p[1]), double(p[2])};
                q[axis] += side * eps;
                // The noise is 0 at the point itself, so value over signed offset is the slope
                // from either side. The fade at 1/1024 is about 10 / 1024^3 = 9.3e-9, which adds
                // an error near 1e-5 to the slope, within the 1e-4 allowed.
                double slope = noiseAt(q[0], q[1], q[2]) / (side * eps);
                EXPECT_NEAR(slope, g[axis], 1e-4) << "axis " << axis << " side " << side << " at "
                                                  << p[0] << ", " << p[1] << ", " << p[2];
            }
        }
    }
}

// Small steps give small changes everywhere, across cell faces and across zero.
TEST(LatticeNoiseTest, ContinuousAlongLinesThroughManyCells) {
    const double step = 1.0 / 512;
    // Each line starts at -6 on its own axis; the other two coordinates lie off the lattice, so
    // the walk does not run along a cell edge.
    const double starts[][3] = {{-6.0, 0.3, 0.7}, {0.2, -6.0, 1.9}, {4.4, -2.2, -6.0}};
    for (int axis = 0; axis < 3; ++axis) {
        double p[3] = {starts[axis][0], starts[axis][1], starts[axis][2]};
        double previous = noiseAt(p[0], p[1], p[2]);
        // 12 * 512 steps of 1/512 cross 12 cells, from -6 to 6. The step is a power of two, so the
        // running sum stays exact and hits the cell faces precisely.
        for (int i = 0; i < 12 * 512; ++i) {
            p[axis] += step;
            double current = noiseAt(p[0], p[1], p[2]);
            // Allows a slope of up to 8, or 1/64 a step; a wrong corner gradient would show as a
            // jump at a cell face. A NaN also fails, as it compares less than nothing.
            ASSERT_LT(std::fabs(current - previous), 8 * step)
                << "axis " << axis << " at " << p[axis];
            ASSERT_LT(std::fabs(current), 1.5);
            previous = current;
        }
    }
}

TEST(LatticeNoiseTest, FrequencyScalesTheCoordinates) {
    NoiseParams doubled;
    // Doubling is exact in binary, so (0.25, 0.5, 0.125) becomes (0.5, 1, 0.25) without rounding
    // and equality can be strict.
    doubled.frequency = 2.0f;
    const double points[][3] = {{0.25, 0.5, 0.125}, {-1.75, 3.25, 9.5}};
    for (const auto& p : points) {
        EXPECT_EQ(latticeNoise3(noiseTables(), doubled, p[0], p[1], p[2]),
                  noiseAt(2 * p[0], 2 * p[1], 2 * p[2]));
    }
}

// Coordinates beyond the lattice's integer range, and NaN, give some value and no trap.
TEST(LatticeNoiseTest, OutOfRangeCoordinatesAreHandled) {
    const double nan = std::nan("");
    const double points[][3] = {{nan, 0, 0},         {0, nan, 0},      {0, 0, nan},
                                {3e9, 0.5, 0.5},     {-3e9, 0.5, 0.5}, {1e300, -1e300, 0.5},
                                {2147483647.5, 0, 0}};
    // The values are dropped on purpose: only returning without a trap is asked of these points.
    for (const auto& p : points) {
        (void)noiseAt(p[0], p[1], p[2]);
    }
    // A NaN has to come through to the caller instead of turning into an ordinary value.
    EXPECT_TRUE(std::isnan(noiseAt(nan, 0.5, 0.5)));
}

// The blend written as a weighted sum over the eight corners with floor-based cells: the same
// function as the nested blends, away from the near-integer rule of negative cells.
TEST(LatticeNoiseTest, MatchesCornerWeightedSum) {
    const NoiseTables& tables = noiseTables();
    // Runs from 0 at t = 0 to 1 at t = 1, with 0.125 * (0.5 * (3 - 15) + 10) = 0.5 in the middle.
    auto fade = [](double t) { return t * t * t * (t * (t * 6 - 15) + 10); };
    const double points[][3] = {{0.3, 0.6, 0.9},
                                {-2.25, 7.5, 3.875},
                                {100.1, -50.7, 0.33},
                                {12.5, 0.125, -9.75},
                                {-0.4, -0.6, -0.8}};
    for (const auto& p : points) {
        int cell[3];
        double f[2][3]; // offsets from the near and the far side, taken in float
        for (int a = 0; a < 3; ++a) {
            // Rounded to float first, like the function under test: 0.3 moves by about 1.2e-8, far
            // more than the 1e-12 allowed at the end.
            float c = float(p[a]);
            // Floor, not truncation: -2.25 belongs to cell -3, with offsets 0.75 from the near
            // side and -0.25 from the far side.
            cell[a] = int(std::floor(c));
            f[0][a] = double(c - float(cell[a]));
            f[1][a] = double(c - float(cell[a] + 1));
        }
        double sum = 0;
        for (int corner = 0; corner < 8; ++corner) {
            // One bit an axis, set for the far side: corner 5 is far in x, near in y and far in z.
            int o[3] = {corner & 1, (corner >> 1) & 1, (corner >> 2) & 1};
            Vector g = tables.gradientAt(cell[0] + o[0], cell[1] + o[1], cell[2] + o[2]);
            double weight = 1;
            double dotted = 0;
            for (int a = 0; a < 3; ++a) {
                double s = fade(f[0][a]);
                // The far side takes the fade and the near side the rest, so the eight weights add
                // up to 1.
                weight *= o[a] ? s : 1 - s;
                dotted += double(g[a]) * f[o[a]][a];
            }
            sum += weight * dotted;
        }
        EXPECT_NEAR(noiseAt(p[0], p[1], p[2]), sum, 1e-12) << p[0] << ", " << p[1] << ", " << p[2];
    }
}
