// Test helper for the ocean stages: parameters with a fixed displacement, a top-down
// orthographic camera whose pixels are plane coordinates, a pinhole camera from the tool's
// rule, lattice patches, and mesh checks made without the mesher.
#pragma once

#include "fluid/mesher/camera/mesher_camera.h"
#include "fluid/mesher/mesh.h"
#include "fluid/mesher/mesher_params.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace oceanTesting {

using KUtils::Vector;

// Ocean-mode parameters (render mode 5) of an nx x ny x nz grid at offset in world space; the
// displacement at a point is `shift` (or `field(p)` when set).
class OceanParams : public MesherParams {
public:
    void displacementAtGridPoint(Vector& out, const Vector&) override { out = {}; }
    void displacementAtVertex(Vector& out, int, const Vector& p, float, int) override {
        out = field ? field(p) : shift;
    }
    Vector shift;
    std::function<Vector(const Vector&)> field;
};

struct GridSetup {
    int nx = 4, ny = 4, nz = 4;
    float oceanLevel = 50.0f;
    Vector offset;        // grid origin in world space
    float scale = 1.0f;   // world units per cell
    bool mirrorX = false; // grid x runs along world -x
    bool solidBelow = false;
    float transitionZone = 0.1f;
    float extraMargin = 0.0f; // percent
    float subdiv = 1.0f;
    float minPoly = 0.0f;
    float roughness = 1.0f;
};

inline GridSetup grid(int nx, int ny, int nz) {
    GridSetup s;
    s.nx = nx;
    s.ny = ny;
    s.nz = nz;
    return s;
}

inline std::unique_ptr<OceanParams> oceanParams(const GridSetup& s, int mode = 5) {
    auto p = std::make_unique<OceanParams>();
    p->setDisplacementParams(mode, 1, 0.5f, s.solidBelow, 0, false, 0.5f, s.oceanLevel, s.roughness,
                             false, s.minPoly, s.extraMargin, s.transitionZone, 0.06f, false, 20,
                             false, 20, false, 20, false, 0);
    const int32_t res[3] = {s.nx, s.ny, s.nz};
    // object (= world) to grid: the inverse of grid -> world = scale, mirror, offset.
    KUtils::RowMatrix34 g2w;
    g2w.row[0] = {s.mirrorX ? -s.scale : s.scale, 0, 0};
    g2w.row[1] = {0, s.scale, 0};
    g2w.row[2] = {0, 0, s.scale};
    g2w.row[3] = s.offset;
    const KUtils::ColumnTransform o2g = KUtils::inverse(KUtils::toColumns(g2w));
    p->setup(nullptr, res, o2g, KUtils::RowMatrix34::identity(), false, false, s.subdiv, nullptr,
             {0, 0, 1});
    return p;
}

// Looks straight down the z axis: pixel (x, y) sees the plane point (x * scale + ox,
// y * scale + oy); projection is the inverse with depth 1.
class TopCamera : public MesherCamera {
public:
    TopCamera(int w, int h, float scale, Vector origin) : m_scale(scale), m_origin(origin) {
        desc.width = w;
        desc.height = h;
        desc.framePosition = {origin.x + 0.5f * w * scale, origin.y + 0.5f * h * scale, 1000.0f};
        desc.frameForward = {0, 0, -1};
        desc.frameUp = {0, -1, 0};
        desc.frameRight = {1, 0, 0};
    }
    Vector project(const Vector& p) const override {
        return {(p.x - m_origin.x) / m_scale, (p.y - m_origin.y) / m_scale, 1.0f};
    }
    Vector rayDirection(float, float) const override { return {0, 0, -1}; }
    bool intersectAxisPlane(float x, float y, float value, int axis, Vector& out) const override {
        if (axis != 2 || !std::isfinite(x) || !std::isfinite(y)) {
            return false;
        }
        out = {x * m_scale + m_origin.x, y * m_scale + m_origin.y, value};
        return true;
    }
    bool isBounded() const override { return bounded; }
    bool bounded = true;

private:
    float m_scale;
    Vector m_origin;
};

// The tool's pinhole: forward = normalise(target - position), right = forward x z, up =
// right x forward, identity frame.
inline MesherCamera* pinhole(Vector position, Vector target, float fov, int w, int h) {
    const Vector f = KUtils::normaliseOrKeep(target - position);
    const Vector r = KUtils::normaliseOrKeep(KUtils::cross(f, {0, 0, 1}));
    const Vector u = KUtils::cross(r, f);
    MesherCameraDesc d;
    d.width = w;
    d.height = h;
    d.setTransform(KUtils::RowMatrix34::identity());
    d.setFrame(position, f, u, r, KUtils::RowMatrix34::identity());
    d.setFov(fov);
    auto* cam = new MesherCameraDefault;
    cam->setView(d);
    return cam;
}

// Unit squares with lower corners (i, j), i in [x0, x1), j in [y0, y1), at height z, two
// triangles each, counter-clockwise seen from +z; keep(i, j) chooses the squares.
inline TrnModifiableMesh lattice(int x0, int x1, int y0, int y1, float z,
                                 const std::function<bool(int, int)>& keep) {
    TrnModifiableMesh m;
    std::map<std::pair<int, int>, int32_t> index;
    auto vertex = [&](int i, int j) {
        auto it = index.find({i, j});
        if (it != index.end()) {
            return it->second;
        }
        TrnModifiableMesh::Vertex v;
        v.position = {float(i), float(j), z};
        m.vertices.append(v);
        const int32_t n = int32_t(m.vertices.count - 1);
        index[{i, j}] = n;
        return n;
    };
    for (int j = y0; j < y1; ++j) {
        for (int i = x0; i < x1; ++i) {
            if (!keep(i, j)) {
                continue;
            }
            const int32_t a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i + 1, j + 1),
                          d = vertex(i, j + 1);
            m.triangles.append({{a, b, c}});
            m.triangles.append({{a, c, d}});
        }
    }
    m.buildAdjacency();
    return m;
}

// Water rising by half a cell per cell along x over mesh, for the detail normals: the field, the
// undisplaced positions where the vertices are, and unit normals up.
inline void risingWater(OceanParams& p, TrnModifiableMesh& mesh) {
    p.field = [](const Vector& q) { return Vector(0, 0, 0.5f * q.x); };
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        mesh.undisplaced.append(mesh.vertices.data[i].position);
        mesh.vertices.data[i].normal = {0, 0, 1};
    }
}

// Edges used by exactly one triangle, as vertex pairs.
inline std::vector<std::pair<int32_t, int32_t>> openEdges(const TrnModifiableMesh& m) {
    std::map<std::pair<int32_t, int32_t>, int> uses;
    for (int64_t i = 0; i < m.triangles.count; ++i) {
        const auto& t = m.triangles.data[i];
        for (int k = 0; k < 3; ++k) {
            const int32_t a = t.v[k], b = t.v[(k + 1) % 3];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    }
    std::vector<std::pair<int32_t, int32_t>> open;
    for (const auto& [e, n] : uses) {
        if (n == 1) {
            open.push_back(e);
        }
    }
    return open;
}

// Moller-Trumbore: whether the ray o + t d (t > 0) meets any triangle.
inline bool rayHitsMesh(const TrnModifiableMesh& m, Vector o, Vector d) {
    for (int64_t i = 0; i < m.triangles.count; ++i) {
        const auto& t = m.triangles.data[i];
        const Vector a = m.vertices.data[t.v[0]].position, b = m.vertices.data[t.v[1]].position,
                     c = m.vertices.data[t.v[2]].position;
        const Vector e1 = b - a, e2 = c - a, p = KUtils::cross(d, e2);
        const float det = KUtils::dot(e1, p);
        if (std::fabs(det) < 1e-12f) {
            continue;
        }
        const float inv = 1.0f / det;
        const Vector s = o - a;
        const float u = KUtils::dot(s, p) * inv;
        if (u < -1e-4f || u > 1.0001f) {
            continue;
        }
        const Vector q = KUtils::cross(s, e1);
        const float v = KUtils::dot(d, q) * inv;
        if (v < -1e-4f || u + v > 1.0001f) {
            continue;
        }
        if (KUtils::dot(e2, q) * inv > 0.0f) {
            return true;
        }
    }
    return false;
}

// Every triangle names a vertex of the mesh.
inline bool indicesValid(const TrnModifiableMesh& m) {
    for (int64_t i = 0; i < m.triangles.count; ++i) {
        for (const int32_t v : m.triangles.data[i].v) {
            if (v < 0 || v >= m.vertices.count) {
                return false;
            }
        }
    }
    return true;
}

// The sheet's small view: a 4 x 4 x 4 master grid seen from above at one cell a pixel, 24 x 20
// pixels from (-10, -8), over the patch of its liquid (cells -1 .. 4 at the level 2).
struct SheetScene {
    std::unique_ptr<OceanParams> params = oceanParams(grid(4, 4, 4));
    TrnModifiableMesh mesh = lattice(-1, 4, -1, 4, 2.0f, [](int, int) { return true; });
    SheetScene() { params->camera.adopt(new TopCamera(24, 20, 1.0f, {-10, -8, 0})); }
};

// The subdivision alone (mode 6, displaced, no horizon roughness) of a 4 x 4 grid's patch seen
// from above at four pixels a cell (64 x 64 pixels from (-4, -4)).
struct SubdivisionScene {
    std::unique_ptr<OceanParams> params = oceanParams(grid(4, 4, 4), 6);
    TrnModifiableMesh mesh = lattice(0, 4, 0, 4, 2.0f, [](int, int) { return true; });
    SubdivisionScene() {
        params->displacementOn = true;
        params->oceanHorizonRoughness = 0.0f;
        params->camera.adopt(new TopCamera(64, 64, 0.25f, {-4, -4, 0}));
    }
};

} // namespace oceanTesting
