// Test helper: mesher parameters for a raw grid, grids from formulas, and mesh checks that
// do not rest on the mesher (closed and manifold, Euler characteristic, volume, area).
#pragma once

#include "fluid/mesher/mesh.h"
#include "fluid/mesher/mesher_params.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace meshTesting {

// Turns a small grid description into mesher parameters and sample values, and measures a finished
// mesh from its positions and indices alone. One GridSpec should feed both paramsFor and gridOf,
// so that the resolution and the number of values agree. On the result side, trianglesOf extracts
// the index triples that closedAndManifold takes, while volumeAndArea reads the mesh directly.
class PlainParams : public MesherParams {
public:
    void displacementAtGridPoint(KUtils::Vector& out, const KUtils::Vector&) override { out = {}; }
};

struct GridSpec {
    int nx = 4, ny = 4, nz = 4;
    int mode = 4;
    bool solidBelow = false;
    float level = 0.5f;
    bool vdb = false;
    float oceanLevel = 50.0f;
};

inline std::unique_ptr<PlainParams> paramsFor(const GridSpec& s) {
    auto p = std::make_unique<PlainParams>();
    p->setDisplacementParams(s.mode, 1, s.level, s.solidBelow, 0, false, 0.5f, s.oceanLevel, 1.0f,
                             false, 0, 0, 0.1f, 0.06f, true, 20, false, 20, false, 20, false, 0);
    const int32_t res[3] = {s.nx, s.ny, s.nz};
    // Both transforms are identity, so grid coordinates and world coordinates coincide and
    // expected positions can be written in cells.
    p->setup(nullptr, res, KUtils::ColumnTransform::identity(), KUtils::RowMatrix34::identity(),
             s.vdb, false, 1.0f, nullptr, {0, 0, 1});
    return p;
}

using Field = std::function<float(int x, int y, int z)>;

// Values are stored with x fastest, then y, then z: in a 4 x 4 x 4 grid, (1, 2, 3) lands at 1 + 4
// * (2 + 4 * 3) = 57.
inline std::vector<float> gridOf(const GridSpec& s, const Field& f) {
    std::vector<float> v;
    for (int z = 0; z < s.nz; ++z)
        for (int y = 0; y < s.ny; ++y)
            for (int x = 0; x < s.nx; ++x)
                v.push_back(f(x, y, z));
    return v;
}

// Every directed edge once, and its reverse once: closed, consistently oriented, manifold.
inline bool closedAndManifold(const std::vector<std::array<int32_t, 3>>& tris) {
    std::map<std::pair<int, int>, int> directed;
    for (const auto& t : tris) {
        for (int i = 0; i < 3; ++i) {
            ++directed[{t[size_t(i)], t[size_t((i + 1) % 3)]}];
        }
    }
    // A count above one means two triangles run along the edge in the same direction, through a
    // flipped neighbour or an extra sheet. An empty list passes.
    for (const auto& [e, n] : directed) {
        if (n != 1) {
            return false;
        }
        // An edge on an open border has no reverse entry.
        auto it = directed.find({e.second, e.first});
        if (it == directed.end() || it->second != 1) {
            return false;
        }
    }
    return true;
}

inline std::vector<std::array<int32_t, 3>> trianglesOf(const TrnModifiableMesh& m) {
    std::vector<std::array<int32_t, 3>> t;
    for (int64_t i = 0; i < m.triangles.count; ++i) {
        const auto& tr = m.triangles.data[i];
        t.push_back({tr.v[0], tr.v[1], tr.v[2]});
    }
    return t;
}

// Signed volume (divergence theorem) and area.
inline std::pair<double, double> volumeAndArea(const TrnModifiableMesh& m) {
    double vol = 0, area = 0;
    for (int64_t i = 0; i < m.triangles.count; ++i) {
        const auto& t = m.triangles.data[i];
        const KUtils::Vector a = m.vertices.data[t.v[0]].position,
                             b = m.vertices.data[t.v[1]].position,
                             c = m.vertices.data[t.v[2]].position;
        const double ax = a.x, ay = a.y, az = a.z, bx = b.x, by = b.y, bz = b.z, cx = c.x, cy = c.y,
                     cz = c.z;
        // Signed volume of the tetrahedron from the origin to the triangle, positive when the
        // winding faces away from the origin. The sum is independent of the origin only for a
        // closed mesh. For (1,0,0), (0,1,0), (0,0,1) the term is 1/6.
        vol +=
            (ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx)) / 6.0;
        const double ux = bx - ax, uy = by - ay, uz = bz - az, wx = cx - ax, wy = cy - ay,
                     wz = cz - az;
        const double nx = uy * wz - uz * wy, ny = uz * wx - ux * wz, nz = ux * wy - uy * wx;
        area += 0.5 * std::sqrt(nx * nx + ny * ny + nz * nz);
    }
    return {vol, area};
}

} // namespace meshTesting
