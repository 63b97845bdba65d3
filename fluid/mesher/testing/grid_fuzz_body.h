// Test helper: one run of the mesher on hostile bytes, shared by the fuzz harness and the
// unit tests. The first bytes pick a grid of up to 24^3 cells and flags (solid below, crop box,
// level); the rest are the float values (NaN, infinities, denormals included). Meshes with 1
// and 3 jobs on the given pool; answers false when buildAdjacency would refuse the result or
// the two meshes differ.
#pragma once

#include "fluid/mesher/mesher.h"
#include "fluid/mesher/testing/mesher_fixtures.h"

#include <cstdint>
#include <cstring>

namespace meshTesting {

inline bool meshHostileGrid(const uint8_t* data, size_t size, KUtils::WinThreadManager* pool) {
    if (size < 4) {
        return true;
    }
    GridSpec spec;
    spec.nx = 1 + data[0] % 24;
    spec.ny = 1 + data[1] % 24;
    spec.nz = 1 + data[2] % 24;
    const uint8_t flags = data[3];
    spec.solidBelow = flags & 1;
    spec.mode = (flags & 2) ? 5 : 4;
    spec.vdb = (flags & 4) != 0;
    spec.level = float(int(flags >> 3) - 16) * 0.25f;
    data += 4;
    size -= 4;
    const size_t cells = size_t(spec.nx) * spec.ny * spec.nz;
    std::vector<float> values(cells, 0.0f);
    std::memcpy(values.data(), data, std::min(size, cells * 4));
    TrnModifiableMesh meshes[2];
    for (int run = 0; run < 2; ++run) {
        auto params = paramsFor(spec);
        TRNUtils::TrnArray<float, int64_t> grid;
        grid.appendValues(values.data(), int64_t(values.size()));
        Mesher mesher(pool);
        mesher.marchCubes(grid, *params, nullptr, meshes[run], run == 0 ? 1 : 3);
    }
    for (const TrnModifiableMesh& m : meshes) {
        for (int64_t i = 0; i < m.triangles.count; ++i) {
            for (int k = 0; k < 3; ++k) {
                const int32_t v = m.triangles.data[i].v[k];
                if (v < 0 || v >= m.vertices.count) {
                    return false;
                }
            }
        }
        for (int64_t i = 0; i < m.vertices.count; ++i) {
            const KUtils::Vector p = m.vertices.data[i].position;
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
                return false;
            }
        }
    }
    if (meshes[0].vertices.count != meshes[1].vertices.count ||
        meshes[0].triangles.count != meshes[1].triangles.count) {
        return false;
    }
    for (int64_t i = 0; i < meshes[0].vertices.count; ++i) {
        if (std::memcmp(&meshes[0].vertices.data[i].position, &meshes[1].vertices.data[i].position,
                        sizeof(KUtils::Vector))) {
            return false;
        }
    }
    return meshes[0].triangles.count == 0 ||
           !std::memcmp(meshes[0].triangles.data, meshes[1].triangles.data,
                        size_t(meshes[0].triangles.count) * sizeof(TrnModifiableMesh::Triangle));
}

} // namespace meshTesting
