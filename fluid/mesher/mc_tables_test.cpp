/*
 * Checks the generated triangle table against the cube's geometry. One test derives the crossed
 * edges of every case from its corner bits and compares them with the edges the row names; the
 * other computes a real triangle normal for the single-corner cases.
 */
#include "fluid/mesher/mc_tables.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using MarchingCubes::kEdgeCorners;
using MarchingCubes::kTriangleTable;

TEST(MarchingCubesTables, EveryRowUsesExactlyTheEdgesItsCaseCrosses) {
    for (int c = 0; c < 256; ++c) {
        std::set<int> crossing, used;
        for (int e = 0; e < 12; ++e) {
            // An edge is crossed when exactly one of its two corners is liquid, that is when their
            // case bits differ.
            if (((c >> kEdgeCorners[e][0]) & 1) != ((c >> kEdgeCorners[e][1]) & 1)) {
                crossing.insert(e);
            }
        }
        int i = 0;
        for (; i < 16 && kTriangleTable[size_t(c)][size_t(i)] >= 0; ++i) {
            used.insert(kTriangleTable[size_t(c)][size_t(i)]);
        }
        // i is now the number of entries before the -1, so it must be a whole number of triangles.
        EXPECT_EQ(i % 3, 0) << "case " << c;
        EXPECT_LE(i, 15) << "case " << c;
        EXPECT_EQ(used, crossing) << "case " << c;
    }
    EXPECT_EQ(sizeof(kTriangleTable), 16384u);
    EXPECT_EQ(kTriangleTable[1][0], 0);
    EXPECT_EQ(kTriangleTable[1][1], 8);
    EXPECT_EQ(kTriangleTable[1][2], 3);
}

// A case and its complement use the same edges; the triangles face the other way.
TEST(MarchingCubesTables, TrianglesFaceTheLiquid) {
    const float corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (int c = 1; c < 255; ++c) {
        float liquidCentre[3] = {0, 0, 0};
        int n = 0;
        for (int k = 0; k < 8; ++k) {
            if ((c >> k) & 1) {
                for (int a = 0; a < 3; ++a) {
                    liquidCentre[a] += corner[k][a];
                }
                ++n;
            }
        }
        // With one liquid corner the summed centre is that corner itself, so no division by n is
        // needed.
        if (n != 1) {
            continue; // one liquid corner: the cut-off corner is unambiguous
        }
        const auto& row = kTriangleTable[size_t(c)];
        float mid[3][3];
        for (int v = 0; v < 3; ++v) {
            const int e = row[size_t(v)];
            for (int a = 0; a < 3; ++a) {
                mid[v][a] = 0.5f * (corner[kEdgeCorners[e][0]][a] + corner[kEdgeCorners[e][1]][a]);
            }
        }
        float u[3], w[3];
        for (int a = 0; a < 3; ++a) {
            u[a] = mid[1][a] - mid[0][a];
            w[a] = mid[2][a] - mid[0][a];
        }
        // For case 1 the row 0, 8, 3 gives midpoints (0.5, 0, 0), (0, 0, 0.5) and (0, 0.5, 0). The
        // normal is (-0.25, -0.25, -0.25) and d is 0.125, so it points at the liquid corner v0.
        const float nrm[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                              u[0] * w[1] - u[1] * w[0]};
        float d = 0;
        for (int a = 0; a < 3; ++a) {
            d += nrm[a] * (liquidCentre[a] - mid[0][a]);
        }
        EXPECT_GT(d, 0.0f) << "case " << c;
    }
}

} // namespace
