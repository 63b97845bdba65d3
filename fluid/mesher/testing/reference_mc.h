// Test helper: a plain serial marching-cubes extraction by the mesher's rules (the extended
// grid with one ring of outside cells, the crop box and water-level rule, the liquid test, one
// vertex per crossing edge in cell order with its fallback values, the case table's triangles
// with their first two corners swapped). Written from the rules, not from Mesher, so that the
// parallel code can be compared with it.
#pragma once

#include "fluid/mesher/mc_tables.h"
#include "fluid/mesher/mesher_params.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace meshTesting {

// Triangle entries are indices into vertices. Positions are in grid cell units, so the outer ring
// reaches down to -1.
struct ReferenceMesh {
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<int32_t, 3>> triangles;
};

// Classifies each extended cell once, makes one vertex per crossing edge, then looks up each
// cube's triangles by the same flags. values must hold nx * ny * nz samples with x running
// fastest. Extended cell (0, 0, 0) stands for grid cell (-1, -1, -1).
inline ReferenceMesh referenceMarchingCubes(const std::vector<float>& values,
                                            const MesherParams& p) {
    const int nx = p.gridResolution[0], ny = p.gridResolution[1], nz = p.gridResolution[2];
    const int ex = nx + 2, ey = ny + 2, ez = nz + 2;
    // All three axes need min < max. A box with equal bounds on one axis turns cropping off
    // altogether.
    const bool crop =
        p.cropMin[0] < p.cropMax[0] && p.cropMin[1] < p.cropMax[1] && p.cropMin[2] < p.cropMax[2];
    auto outside = [&](const std::array<int, 3>& g) {
        return g[0] < 0 || g[1] < 0 || g[2] < 0 || g[0] >= nx || g[1] >= ny || g[2] >= nz;
    };
    auto belowWater = [&](const std::array<int, 3>& g) {
        return (float(g[size_t(p.gridUpAxis)]) < p.waterLevelCells) == p.keepBelowB;
    };
    // The grid cell an extended cell samples.
    auto sampleCell = [&](int x, int y, int z) {
        std::array<int, 3> g = {x - 1, y - 1, z - 1};
        // Outside cells that pass the water test skip the clamp, so they stay outside and liquid.
        // Other cells are pulled into the box: with cropMin 2, a cell at -1 samples cell 2.
        if (crop && !(outside(g) && belowWater(g))) {
            for (int a = 0; a < 3; ++a) {
                g[size_t(a)] = std::clamp(g[size_t(a)], p.cropMin[a], p.cropMax[a]);
            }
        }
        return g;
    };
    auto value = [&](const std::array<int, 3>& g) {
        return values[size_t((g[2] * ny + g[1]) * nx + g[0])];
    };
    auto liquidAt = [&](int x, int y, int z) {
        const std::array<int, 3> g = sampleCell(x, y, z);
        if (outside(g)) {
            return belowWater(g);
        }
        // A NaN sample makes the comparison false, so such a cell is liquid only when keepBelowA
        // is false.
        return (p.surfaceLevel < value(g)) == p.keepBelowA;
    };
    std::vector<uint8_t> liquid(size_t(ex) * ey * ez);
    for (int z = 0; z < ez; ++z)
        for (int y = 0; y < ey; ++y)
            for (int x = 0; x < ex; ++x)
                liquid[size_t((z * ey + y) * ex + x)] = liquidAt(x, y, z);
    auto isLiquid = [&](int x, int y, int z) { return liquid[size_t((z * ey + y) * ex + x)] != 0; };

    const double lo = double(p.surfaceLevel) - 0.1, hi = double(p.surfaceLevel) + 0.1;
    // Picks the value on the side of the surface that agrees with the cell's liquid flag. Two
    // fallback ends therefore meet halfway: 0.1 / 0.2 = 0.5.
    auto fallback = [&](bool wet) { return wet == p.keepBelowA ? hi : lo; };
    ReferenceMesh mesh;
    // (cell, axis) -> vertex index
    std::map<std::pair<int64_t, int>, int32_t> edgeVertex;
    for (int z = 0; z < ez; ++z)
        for (int y = 0; y < ey; ++y)
            for (int x = 0; x < ex; ++x) {
                const int c[3] = {x, y, z};
                const int dims[3] = {ex, ey, ez};
                for (int a = 0; a < 3; ++a) {
                    // The last layer along an axis has no neighbour to form an edge with.
                    if (c[a] + 1 >= dims[a]) {
                        continue;
                    }
                    int n[3] = {x, y, z};
                    ++n[a];
                    const bool wa = isLiquid(x, y, z), wb = isLiquid(n[0], n[1], n[2]);
                    if (wa == wb) {
                        continue;
                    }
                    std::array<int, 3> g = sampleCell(x, y, z);
                    double sa = outside(g) ? fallback(wa) : double(value(g));
                    if (std::isnan(sa)) {
                        sa = fallback(wa);
                    }
                    // The far value is read one step on from the near end's sampled cell, not
                    // through sampleCell. Beside a clamped cell it can differ from the one that
                    // set wb, and t can then leave 0..1, which is why it is clamped to -1..1.
                    ++g[size_t(a)];
                    double sb = outside(g) ? fallback(wb) : double(value(g));
                    if (std::isnan(sb)) {
                        sb = fallback(wb);
                    }
                    const double td = (double(p.surfaceLevel) - sa) / (sb - sa);
                    // 0 / 0, when both ends equal the surface level, gives NaN and is placed in
                    // the middle. With level 0.5 and ends 0.3 and 0.7, t is also 0.5.
                    const float t = std::isnan(td) ? 0.5f : std::clamp(float(td), -1.0f, 1.0f);
                    std::array<float, 3> pos = {float(x - 1), float(y - 1), float(z - 1)};
                    pos[size_t(a)] += t;
                    edgeVertex[{int64_t((z * ey + y) * ex + x), a}] = int32_t(mesh.vertices.size());
                    mesh.vertices.push_back(pos);
                }
            }
    // Corner offset k = dx + 2 dy + 4 dz; its classic index and the classic edges along x, y, z.
    const int classic[8] = {0, 1, 3, 2, 4, 5, 7, 6};
    // -1 marks an axis that would leave the cube from that corner. The other entries name each of
    // the twelve edges once.
    const int edgeOf[8][3] = {{0, 3, 8},  {-1, 1, 9},  {2, -1, 11}, {-1, -1, 10},
                              {4, 7, -1}, {-1, 5, -1}, {6, -1, -1}, {-1, -1, -1}};
    for (int z = 0; z + 1 < ez; ++z)
        for (int y = 0; y + 1 < ey; ++y)
            for (int x = 0; x + 1 < ex; ++x) {
                int cubeCase = 0;
                int32_t v[12];
                std::fill(v, v + 12, -1);
                for (int k = 0; k < 8; ++k) {
                    const int cx = x + (k & 1), cy = y + ((k >> 1) & 1), cz = z + ((k >> 2) & 1);
                    if (isLiquid(cx, cy, cz)) {
                        // A cube whose only liquid corner is k = 3 sets classic bit 2, which is
                        // case 4.
                        cubeCase |= 1 << classic[k];
                    }
                    for (int a = 0; a < 3; ++a) {
                        if (edgeOf[k][a] >= 0) {
                            auto it = edgeVertex.find({int64_t((cz * ey + cy) * ex + cx), a});
                            if (it != edgeVertex.end()) {
                                v[edgeOf[k][a]] = it->second;
                            }
                        }
                    }
                }
                const auto& row = MarchingCubes::kTriangleTable[size_t(cubeCase)];
                // A row ends at its first negative entry or after five triangles. A row starting
                // 0, 8, 3 gives the triangle v[8], v[0], v[3].
                for (int i = 0; i < 15 && row[size_t(i)] >= 0; i += 3) {
                    mesh.triangles.push_back(
                        {v[row[size_t(i + 1)]], v[row[size_t(i)]], v[row[size_t(i + 2)]]});
                }
            }
    return mesh;
}

} // namespace meshTesting
