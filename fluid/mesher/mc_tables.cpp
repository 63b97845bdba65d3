#include "fluid/mesher/mc_tables.h"

#include <array>

namespace MarchingCubes {

const int8_t kEdgeCorners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                    {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

const int8_t kCornerEdge[8][3] = {{0, 3, 8},  {-1, 1, 9},  {2, -1, 11}, {-1, -1, 10},
                                  {4, 7, -1}, {-1, 5, -1}, {6, -1, -1}, {-1, -1, -1}};

using Table = std::array<std::array<int32_t, 16>, 256>;

namespace {

constexpr int kEdgeEnds[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                  {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// The cube's faces, corners counter-clockwise seen from outside the cube.
constexpr int kFaces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                              {3, 7, 6, 2}, {0, 4, 7, 3}, {1, 2, 6, 5}};

constexpr int edgeBetween(int a, int b) {
    for (int e = 0; e < 12; ++e) {
        const int p = kEdgeEnds[e][0], q = kEdgeEnds[e][1];
        if ((p == a && q == b) || (p == b && q == a)) {
            return e;
        }
    }
    return -1;
}

// Each face's contour runs, seen from outside, from the edge where the corner walk enters
// the liquid to the edge where it next leaves it; a diagonal face so gets one segment per
// liquid corner. Every crossing edge is entered from one of its two faces and left through
// the other, so the segments close into loops, which are fanned from their lowest edge.
constexpr Table buildTable() {
    Table table{};
    for (int c = 0; c < 256; ++c) {
        for (int i = 0; i < 16; ++i) {
            table[c][i] = -1;
        }
        int next[12] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
        for (const auto& face : kFaces) {
            bool in[4] = {};
            for (int i = 0; i < 4; ++i) {
                in[i] = (c >> face[i]) & 1;
            }
            for (int i = 0; i < 4; ++i) {
                if (in[i] || !in[(i + 1) % 4]) {
                    continue;
                }
                const int enter = edgeBetween(face[i], face[(i + 1) % 4]);
                for (int j = 1; j < 4; ++j) {
                    const int a = (i + j) % 4, b = (i + j + 1) % 4;
                    if (in[a] && !in[b]) {
                        next[enter] = edgeBetween(face[a], face[b]);
                        break;
                    }
                }
            }
        }
        bool used[12] = {};
        int out = 0;
        for (int start = 0; start < 12; ++start) {
            if (next[start] < 0 || used[start]) {
                continue;
            }
            int loop[12] = {};
            int n = 0;
            for (int e = start; !used[e]; e = next[e]) {
                used[e] = true;
                loop[n++] = e;
            }
            // The walk runs against the winding that faces the liquid: fan it backwards.
            for (int k = n - 1; k >= 2; --k) {
                table[c][out++] = loop[0];
                table[c][out++] = loop[k];
                table[c][out++] = loop[k - 1];
            }
        }
    }
    return table;
}

constexpr Table kBuilt = buildTable();

static_assert(kBuilt[1][0] == 0 && kBuilt[1][1] == 8 && kBuilt[1][2] == 3 && kBuilt[1][3] == -1);
static_assert(kBuilt[0][0] == -1 && kBuilt[255][0] == -1);

constexpr bool rowsEnded() {
    for (const auto& row : kBuilt) {
        if (row[15] != -1) {
            return false;
        }
    }
    return true;
}
static_assert(rowsEnded(), "a case needs more than five triangles");

} // namespace

const Table kTriangleTable = kBuilt;

} // namespace MarchingCubes
