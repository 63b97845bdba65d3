#include "materials/carpaint/render/flake_map.h"

#include "core/exception_msg.h"
#include "core/point_tree.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

using namespace KUtils;

namespace {

// The stored bytes of level 0 of a bitmap, R, G, B, A per texel, rows from texel row 0.
std::vector<uint8_t> bytesOf(FlakesMap::Bitmap& bitmap) {
    const int w = bitmap.getWidth(), h = bitmap.getHeight();
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const RGB32Bmp* t = bitmap.level0Image->texelPtr(unsigned(x), unsigned(y));
            bytes.insert(bytes.end(), {t->c[2], t->c[1], t->c[0], t->c[3]});
        }
    }
    return bytes;
}

FlakeDistribution distribution(float density, float size) {
    FlakeDistribution d;
    d.setup(density, 0.01f, size, 1);
    return d;
}

// A texel's bytes as the simple map stores them for a bin (the encoded normal) and coverage.
std::array<uint8_t, 4> simpleTexelOf(int bin, bool inside) {
    float n[3];
    flakeNormalOf(float(2 * (bin / 6) + 1) / 12.0f, float(2 * (bin % 6) + 1) / 12.0f, n);
    // The buffer's 8-bit codes: floor(v × 256) within 0..255.
    const auto q = [](float v) {
        return uint8_t(std::fmin(std::fmax(std::floor(v * 256.0f), 0.0f), 255.0f));
    };
    return {q((n[0] + 1.0f) / 2.0f), q((n[1] + 1.0f) / 2.0f), q(n[2]), uint8_t(inside ? 255 : 0)};
}

} // namespace

TEST(FlakeDistribution, PoissonTableAndReciprocals) {
    struct Case {
        float density;
        double cdf[10]; // P(N <= k), k = 0..9, for the mean max(density, 0.05)
    };
    // Poisson cumulative values from a separate computation (exp(-λ) Σ λ^i / i!).
    const Case cases[] = {
        {0.05f, // λ is the float 0.05 widened: 0.05000000074505806
         {0.951229423791993, 0.998790895690314, 0.99997993250549, 0.999999749786038,
          0.999999997502048, 0.999999999979209, 0.999999999999852, 0.999999999999999, 1.0, 1.0}},
        {0.5f,
         {0.606530659712633, 0.90979598956895, 0.985612322033029, 0.998248377443709,
          0.999827884370044, 0.999985835062678, 0.999998997620397, 0.999999937803091,
          0.99999999656451, 0.999999999829033}},
        {1.0f,
         {0.367879441171442, 0.735758882342885, 0.919698602928606, 0.981011843123846,
          0.996340153172656, 0.999405815182418, 0.999916758850712, 0.999989750803325,
          0.999998874797402, 0.999999888574522}},
        {4.0f,
         {0.0183156388887342, 0.0915781944436709, 0.238103305553544, 0.433470120366709,
          0.628836935179873, 0.785130387030405, 0.889326021597426, 0.948866384207153,
          0.978636565512016, 0.991867757203066}},
    };
    const Case& low = cases[0];
    struct Density {
        float density;
        const Case* expected;
    };
    const Density densities[] = {{0.05f, &cases[0]}, {0.5f, &cases[1]}, {1.0f, &cases[2]},
                                 {4.0f, &cases[3]},  {0.0f, &low},      {0.01f, &low}};
    for (const Density& d : densities) {
        FlakeDistribution dist;
        dist.setup(d.density, 2.0f, 0.5f, 1);
        EXPECT_EQ(dist.density, d.density);
        for (int k = 0; k < 10; ++k) {
            EXPECT_NEAR(dist.cdf[k], d.expected->cdf[k], 1e-13) << d.density << " " << k;
        }
        EXPECT_EQ(dist.cdf[10], 1.0);
        EXPECT_EQ(dist.flag, 1);
        EXPECT_FLOAT_EQ(dist.invScale, 0.5f);
        EXPECT_FLOAT_EQ(dist.invSize, 2.0f);
    }
    struct Reciprocal {
        float value, inverse;
    };
    const Reciprocal reciprocals[] = {{1e-9f, 0.0f}, {1e-10f, 0.0f}, {0.0f, 0.0f},
                                      {-1.0f, 0.0f}, {2e-9f, 5e8f},  {0.25f, 4.0f}};
    for (const Reciprocal& r : reciprocals) {
        FlakeDistribution dist;
        dist.setup(1.0f, r.value, r.value, 1);
        EXPECT_FLOAT_EQ(dist.invScale, r.inverse) << r.value;
        EXPECT_FLOAT_EQ(dist.invSize, r.inverse) << r.value;
        EXPECT_EQ(dist.scale, r.value);
        EXPECT_EQ(dist.size, r.value);
    }
}

TEST(FlakeMap, OrientationBinsAndNormalsByHand) {
    // Bins of seeds through two hash steps: t1 = 179424671 for seed 0 (a = 0), t2 = 3790884478
    // (b = 5); seed 12345: t1 = 194448536, t2 = 600091703 (bin 0); 0xDEADBEEF: t1 = 2729081806
    // (a = 3), t2 = 1462262765 (b = 2).
    EXPECT_EQ(flakeBinOf(0), 5);
    EXPECT_EQ(flakeBinOf(1), 5);
    EXPECT_EQ(flakeBinOf(12345), 0);
    EXPECT_EQ(flakeBinOf(0xDEADBEEFu), 20);
    EXPECT_EQ(flakeBinOf(0xFFFFFFFFu), 5);

    // Table points of the four regions of the concentric map, r = 5/6 each; cos 9° = 0.98768834,
    // sin 9° = 0.15643447, so 5/6 of them are 0.82307362 and 0.13036206.
    struct Case {
        float p, q;
        float e1, e2;
    };
    const float big = 0.82307362f, small = 0.13036206f;
    const Case cases[] = {
        {11.0f / 12, 7.0f / 12, big, small}, // α ≥ |β|: φ = π/4 · β/α = 9°
        {7.0f / 12, 11.0f / 12, small, big}, // β > α, β ≥ -α: φ = π/4 · (2 - α/β) = 81°
        {7.0f / 12, 1.0f / 12, small, -big}, // β < -α, β ≤ α: φ = π/4 · (6 - α/β) = 279°
        {1.0f / 12, 5.0f / 12, -big, -small}, // α < -|β|: φ = π/4 · (4 + β/α) = 189°
        {11.0f / 12, 11.0f / 12, 0.58925565f, 0.58925565f}, // the diagonal: 45°
        {0.5f, 11.0f / 12, 0.0f, 5.0f / 6},                 // α = 0, β not small: 90°
        {0.5f, 0.5f, 0.0f, 0.0f},                           // the centre
        {0.5000001f, 0.5f, 0.0f, 0.0f},                     // |α| < 1e-6, β = 0: still the centre
    };
    for (const Case& c : cases) {
        float e1 = -9, e2 = -9;
        concentricDiskMap(c.p, c.q, &e1, &e2);
        EXPECT_NEAR(e1, c.e1, 2e-6) << c.p << " " << c.q;
        EXPECT_NEAR(e2, c.e2, 2e-6) << c.p << " " << c.q;
    }
    // The lift: z = 1 - 25/36 = 11/36, g = √(47/36).
    float n[3];
    flakeNormalOf(11.0f / 12, 7.0f / 12, n);
    const float g = 1.14260910f;
    EXPECT_NEAR(n[0], g * big, 2e-6);
    EXPECT_NEAR(n[1], g * small, 2e-6);
    EXPECT_NEAR(n[2], 11.0f / 36, 2e-6);
    flakeNormalOf(0.5f, 0.5f, n);
    EXPECT_EQ(n[0], 0.0f);
    EXPECT_EQ(n[1], 0.0f);
    EXPECT_EQ(n[2], 1.0f);
}

TEST(FlakeMap, SizesBitmapsAndMemory) {
    struct Case {
        int mapSize, filtering;
        int cells, texels, bins, bitmaps;
    };
    const Case cases[] = {
        {1026, 0, 256, 1024, 0, 1},
        {64, 1, 16, 64, 36, 10},
        {35, 0, 8, 32, 0, 1},
        {32, 5, 8, 32, 36, 10},
    };
    for (const Case& c : cases) {
        FlakesMap map;
        map.buildOnThreads(distribution(0.5f, 0.5f), nullptr, c.mapSize, c.filtering, 1, 1);
        EXPECT_EQ(map.cellsPerSide, c.cells);
        EXPECT_EQ(map.texelsPerSide, c.texels);
        EXPECT_EQ(map.bins, c.bins);
        ASSERT_EQ(map.bitmapCount(), c.bitmaps);
        EXPECT_EQ(map.filtering, c.filtering);
        EXPECT_EQ(map.flakeSize, 0.5f);
        for (int k = 0; k < c.bitmaps; ++k) {
            EXPECT_EQ(map.bitmap(k)->getWidth(), c.texels);
            EXPECT_EQ(map.bitmap(k)->getHeight(), c.texels);
        }
        const int64_t level0 = int64_t(c.texels) * c.texels * 4;
        EXPECT_EQ(map.memUsage(), level0 * c.bitmaps) << c.mapSize;
        // Levels are built on first use and counted then.
        map.bitmap(0)->lookupTrilinear({0.3f, 0.7f}, {0.5f, 0.5f}, 1);
        EXPECT_GT(map.memUsage(), level0 * c.bitmaps);
        EXPECT_LE(map.memUsage(), level0 * c.bitmaps + level0 / 3 + 64);
        EXPECT_EQ(map.tree.root, nullptr); // the tree lives only during the build
        EXPECT_EQ(map.tree.points.bytesHeld(), 0);
        EXPECT_GT(map.buildMemory, uint64_t(map.storedRecords) * sizeof(FlakeRecord));
        EXPECT_NE(map.orientationTable, nullptr);
        map.freeMaps();
        EXPECT_EQ(map.bitmapCount(), 0);
        EXPECT_EQ(map.memUsage(), 0);
        EXPECT_EQ(map.bins, 0);
        EXPECT_EQ(map.orientationTable, nullptr);
    }
    FlakesMap map;
    map.buildOnThreads(distribution(0.5f, 0.5f), nullptr, 64, 0, 1, 1);
    for (int k = 0; k < 36; ++k) {
        EXPECT_FLOAT_EQ(map.orientationTable[k][0], float(2 * (k / 6) + 1) / 12.0f);
        EXPECT_FLOAT_EQ(map.orientationTable[k][1], float(2 * (k % 6) + 1) / 12.0f);
    }
}

TEST(FlakeMap, MeanFlakesPerCellFollowsTheCountsFromCOne) {
    // The count of a cell is the number of k in 1..9 with u > C[k]: P(count >= m) = 1 - C[m].
    for (float density : {0.5f, 4.0f}) {
        FlakesMap map;
        const FlakeDistribution d = distribution(density, 0.5f);
        map.buildOnThreads(d, nullptr, 1024, 0, 1, 1);
        double mean = 0.0, square = 0.0;
        for (int m = 1; m <= 9; ++m) {
            mean += 1.0 - d.cdf[m];
            square += double(2 * m - 1) * (1.0 - d.cdf[m]);
        }
        EXPECT_NEAR(mean, density == 0.5f ? 0.10653 : 3.01418, 1e-4);
        const double cells = 256.0 * 256.0;
        const double sd = std::sqrt((square - mean * mean) / cells);
        EXPECT_NEAR(double(map.placedFlakes) / cells, mean, 4.0 * sd) << density;
        // Copies: at least one record a flake, at most nine.
        EXPECT_GE(map.storedRecords, map.placedFlakes);
        EXPECT_LE(map.storedRecords, 9 * map.placedFlakes);
    }
}

TEST(FlakeMap, NoFlakesLeaveEveryTexelZero) {
    struct Case {
        float density;
        int filtering;
    };
    for (const Case& c : {Case{1e-6f, 0}, Case{0.0f, 1}, Case{-1.0f, 0}}) {
        FlakesMap map;
        map.buildOnThreads(distribution(c.density, 0.5f), nullptr, 64, c.filtering, 1, 1);
        EXPECT_EQ(map.placedFlakes, 0);
        EXPECT_EQ(map.storedRecords, 0);
        for (int k = 0; k < map.bitmapCount(); ++k) {
            for (uint8_t b : bytesOf(*map.bitmap(k))) {
                ASSERT_EQ(b, 0) << c.density;
            }
        }
    }
}

TEST(FlakeMap, SimpleAndDirectionalMapsAgreeTexelByTexel) {
    // Simple: every texel holds one of the 36 normals, opaque inside a flake and transparent
    // outside. Directional: zero outside, inside exactly one bin channel and the coverage; the
    // bin is the one whose normal the simple map holds there.
    for (float size : {0.5f, 1.7f}) {
        const FlakeDistribution d = distribution(2.0f, size);
        FlakesMap simple, directional;
        simple.buildOnThreads(d, nullptr, 128, 0, 77, 1);
        directional.buildOnThreads(d, nullptr, 128, 1, 77, 1);
        std::map<std::array<uint8_t, 3>, int> binOfColour;
        for (int bin = 0; bin < 36; ++bin) {
            const auto t = simpleTexelOf(bin, true);
            binOfColour[{t[0], t[1], t[2]}] = bin;
        }
        ASSERT_EQ(binOfColour.size(), 36u);
        const std::vector<uint8_t> s = bytesOf(*simple.bitmap(0));
        std::vector<std::vector<uint8_t>> maps;
        for (int k = 0; k < 10; ++k) {
            maps.push_back(bytesOf(*directional.bitmap(k)));
        }
        int covered = 0, outside = 0;
        for (size_t t = 0; t < s.size() / 4; ++t) {
            const auto found = binOfColour.find({s[4 * t], s[4 * t + 1], s[4 * t + 2]});
            ASSERT_NE(found, binOfColour.end()) << t;
            const int bin = found->second;
            const uint8_t alpha = s[4 * t + 3];
            ASSERT_TRUE(alpha == 0 || alpha == 255);
            int channels = 0;
            for (int k = 0; k < 9; ++k) {
                for (int c = 0; c < 4; ++c) {
                    const uint8_t v = maps[size_t(k)][4 * t + size_t(c)];
                    ASSERT_TRUE(v == 0 || v == 255);
                    if (v) {
                        ++channels;
                        EXPECT_EQ(4 * k + c, bin) << t;
                    }
                }
            }
            for (int c = 0; c < 4; ++c) {
                ASSERT_EQ(maps[9][4 * t + size_t(c)], alpha) << t;
            }
            EXPECT_EQ(channels, alpha ? 1 : 0) << t;
            (alpha ? covered : outside) += 1;
        }
        // Discs of diameter size cells at two flakes a cell cover a good share, not all.
        EXPECT_GT(covered, int(s.size() / 4) / 10) << size;
        EXPECT_GT(outside, int(s.size() / 4) / 20) << size;
    }
}

TEST(FlakeMap, AFlakeSizeOfZeroCoversNothing) {
    FlakesMap simple, directional;
    simple.buildOnThreads(distribution(2.0f, 0.0f), nullptr, 64, 0, 3, 1);
    directional.buildOnThreads(distribution(2.0f, 0.0f), nullptr, 64, 1, 3, 1);
    EXPECT_GT(simple.placedFlakes, 0);
    const std::vector<uint8_t> s = bytesOf(*simple.bitmap(0));
    bool normals = false;
    for (size_t t = 0; t < s.size() / 4; ++t) {
        ASSERT_EQ(s[4 * t + 3], 0);
        normals = normals || s[4 * t] != 0 || s[4 * t + 2] != 0;
    }
    EXPECT_TRUE(normals); // the nearest flake's normal is there all the same
    for (int k = 0; k < 10; ++k) {
        for (uint8_t b : bytesOf(*directional.bitmap(k))) {
            ASSERT_EQ(b, 0);
        }
    }
}

TEST(FlakeMap, FlakesContinueAcrossTheSeams) {
    // Neighbouring texels of which one is covered are mostly both inside one flake (the same
    // bin). Across the seams of the tile (column S-1 to 0, row S-1 to 0) they are as often as
    // inside: a flake near one border is there again, wrapped, beyond the other.
    FlakesMap map;
    map.buildOnThreads(distribution(1.0f, 2.0f), nullptr, 256, 0, 5, 1);
    const int S = map.texelsPerSide;
    const std::vector<uint8_t> b = bytesOf(*map.bitmap(0));
    // Pairs with a covered texel, and of those the pairs inside one flake's bin on both sides.
    int inner[2] = {0, 0}, seams[2] = {0, 0};
    const auto count = [&](int* tally, int x0, int y0, int x1, int y1) {
        const size_t i = (size_t(y0) * size_t(S) + size_t(x0)) * 4,
                     j = (size_t(y1) * size_t(S) + size_t(x1)) * 4;
        if (b[i + 3] || b[j + 3]) {
            ++tally[0];
            tally[1] += b[i + 3] && b[j + 3] && std::memcmp(&b[i], &b[j], 3) == 0;
        }
    };
    for (int y = 0; y < S; ++y) {
        for (int x = 0; x + 1 < S; ++x) {
            count(inner, x, y, x + 1, y);
        }
        count(seams, S - 1, y, 0, y);
        count(seams, y, S - 1, y, 0);
    }
    const double innerRate = double(inner[1]) / inner[0];
    const double seamRate = double(seams[1]) / seams[0];
    // Without the wrapped copies no flake would reach across: a rate near 0.
    EXPECT_GT(innerRate, 0.6);
    EXPECT_GT(seams[0], S / 2);
    EXPECT_GT(seamRate, innerRate * 0.85) << innerRate;
    // Wrapped lookups at u = 1 and u = 0 read the same texels.
    for (int y = 0; y < S; y += 7) {
        const float v = 1.0f - (float(y) + 0.5f) / float(S);
        const TexColor seam = map.bitmap(0)->lookupTrilinear({1.0f, v}, {0.0f, 0.0f}, 1);
        const TexColor wrapped = map.bitmap(0)->lookupTrilinear({0.0f, v}, {0.0f, 0.0f}, 1);
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(seam[c], wrapped[c], 1e-6) << y;
        }
    }
}

TEST(FlakeMap, TheNearestRecordIsTheBruteForcesWithTheFirstMetTieRule) {
    std::mt19937 random(19);
    std::uniform_real_distribution<float> unit(-0.1f, 1.1f);
    struct Case {
        int count;
        int kind; // 0 uniform, 1 with duplicates, 2 collinear in x, 3 collinear in y
    };
    const Case cases[] = {{2, 0},   {8, 0},   {9, 1},   {300, 0},
                          {300, 1}, {500, 2}, {500, 3}, {5000, 1}};
    for (const Case& c : cases) {
        FlakesMap map;
        for (int i = 0; i < c.count; ++i) {
            float x = unit(random), y = unit(random);
            if (c.kind == 1 && i % 3 == 2) {
                x = 0.5f; // a third of the records at one of two points
                y = i % 2 ? 0.25f : 0.5f;
            } else if (c.kind == 2) {
                x = 0.375f;
            } else if (c.kind == 3) {
                y = 0.625f;
            }
            CriticalSectionLock hold(map.tree.points.lock());
            *map.tree.points.allocate(1) =
                FlakeRecord{{x, y, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.0f, uint32_t(i)};
        }
        buildPointTree(map.tree);
        ASSERT_NE(map.tree.root, nullptr);
        // The records in leaf order, and each one's leaf.
        std::vector<const FlakeRecord*> records;
        std::map<const FlakeRecord*, int> leafOf;
        int leafIndex = 0;
        PointTreeDetail::forEachLeaf(map.tree.leaves, [&](const PointTreeLeaf& leaf) {
            for (int k = 0; k < leaf.count; ++k) {
                records.push_back(static_cast<const FlakeRecord*>(leaf.records[k]));
                leafOf[records.back()] = leafIndex;
            }
            ++leafIndex;
        });
        std::vector<const PointTreeNode*> stack(size_t(map.tree.maxDepth) + 5);
        for (int q = 0; q < 400; ++q) {
            float x = unit(random), y = unit(random);
            if (q % 5 == 0) { // exactly on a record, or on the duplicated points
                x = records[size_t(q) % records.size()]->position[0];
                y = records[size_t(q) % records.size()]->position[1];
            }
            float best = 1e18f;
            for (const FlakeRecord* r : records) {
                const float dx = r->position[0] - x, dy = r->position[1] - y;
                best = std::min(best, dx * dx + dy * dy);
            }
            float d2 = -1.0f;
            const FlakeRecord* found = map.findNearest(x, y, &d2, stack.data());
            ASSERT_NE(found, nullptr);
            ASSERT_EQ(d2, best) << c.count << " " << c.kind << " " << q;
            const float fx = found->position[0] - x, fy = found->position[1] - y;
            EXPECT_EQ(fx * fx + fy * fy, best);
            // Within its leaf the first of the equally near records wins.
            for (const FlakeRecord* r : records) {
                if (r == found) {
                    break;
                }
                const float dx = r->position[0] - x, dy = r->position[1] - y;
                if (leafOf[r] == leafOf[found]) {
                    EXPECT_GT(dx * dx + dy * dy, best) << "an earlier tie in the same leaf";
                }
            }
        }
    }
    FlakesMap empty;
    float d2 = 0.0f;
    EXPECT_EQ(empty.findNearest(0.5f, 0.5f, &d2, nullptr), nullptr);
    EXPECT_EQ(d2, 1e18f);
}

TEST(FlakeMap, AFailedBlockLeavesTheMapWithoutBitmaps) {
    FlakesMap map;
    map.buildOnThreads(distribution(2.0f, 0.5f), nullptr, 64, 1, 1, 1);
    ASSERT_EQ(map.bitmapCount(), 10);
    // The bitmaps of a 64 map are 16 KiB each; a record block is 20000 × 32 bytes.
    vallocTesting::reset();
    vallocTesting::failAbove(100000);
    try {
        map.buildOnThreads(distribution(2.0f, 0.5f), nullptr, 64, 1, 1, 1);
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionMsg& e) {
        EXPECT_STREQ(e.getMessage(), "[SequenceDetail::Block] Could not allocate memory");
    }
    vallocTesting::reset();
    EXPECT_EQ(map.bitmapCount(), 0);
    EXPECT_EQ(map.bitmaps, nullptr);
    EXPECT_EQ(map.memUsage(), 0);
    EXPECT_EQ(map.tree.points.bytesHeld(), 0);
    map.buildOnThreads(distribution(2.0f, 0.5f), nullptr, 64, 1, 1, 1);
    EXPECT_EQ(map.bitmapCount(), 10);
}
