/*
 * Builds small triangle meshes, splits them into nested levels and packs the result into channels
 * for tests. A base shape fills a vertex and a face list, splitLevels turns these into a
 * LevelMesh, and levelChannels writes that mesh out through the three channel helpers. New
 * vertices are only appended, so one vertex array serves the whole mesh and a level is described
 * by its count and its own faces. The order of vertices and faces therefore carries meaning and
 * must stay stable.
 */
#include "scene/proxymesh/testing/level_builder.h"

#include <algorithm>
#include <map>
#include <utility>

namespace kvmeshTesting {

// With levels at 1 or below only the base mesh comes back. A quad at levels = 2 goes from 4
// vertices and 2 faces to 9 and 8, as its 5 distinct edges add one midpoint apiece.
LevelMesh splitLevels(const std::vector<std::array<float, 3>>& vertices,
                      const std::vector<std::array<int32_t, 3>>& faces, int levels) {
    LevelMesh m;
    m.vertices = vertices;
    m.vertexCounts.push_back(vertices.size());
    m.faces.push_back(faces);
    for (int k = 1; k < levels; ++k) {
        std::map<std::pair<int32_t, int32_t>, int32_t> mids;
        auto mid = [&](int32_t a, int32_t b) {
            // The ordered pair gives (a, b) and (b, a) one key, so triangles sharing an edge share
            // its midpoint and no crack opens between them.
            const auto key = std::minmax(a, b);
            auto it = mids.find(key);
            if (it != mids.end()) {
                return it->second;
            }
            std::array<float, 3> p;
            for (int c = 0; c < 3; ++c) {
                p[c] = (m.vertices[size_t(a)][c] + m.vertices[size_t(b)][c]) * 0.5f;
            }
            m.vertices.push_back(p);
            const int32_t index = int32_t(m.vertices.size() - 1);
            mids.emplace(key, index);
            return index;
        };
        std::vector<std::array<int32_t, 3>> next;
        for (const auto& t : m.faces.back()) {
            const int32_t a = t[0], b = t[1], c = t[2];
            // The order of these calls fixes the numbering. In the quad, triangle (0, 1, 2)
            // creates 4, 5 and 6, then (0, 2, 3) reuses 6 for edge 0-2 and creates 7 and 8.
            const int32_t ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
            next.push_back({a, ab, ca});
            next.push_back({ab, b, bc});
            next.push_back({ca, bc, c});
            next.push_back({ab, bc, ca});
        }
        // Appended only after the loop, because growing m.faces could move the list the loop is
        // reading.
        m.faces.push_back(next);
        m.vertexCounts.push_back(m.vertices.size());
    }
    return m;
}

void quad(std::vector<std::array<float, 3>>& v, std::vector<std::array<int32_t, 3>>& f) {
    v = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    f = {{0, 1, 2}, {0, 2, 3}};
}

// The faces are wound counterclockwise as seen from outside.
void tetrahedron(std::vector<std::array<float, 3>>& v, std::vector<std::array<int32_t, 3>>& f) {
    v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    f = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
}

void grid(int size, std::vector<std::array<float, 3>>& v, std::vector<std::array<int32_t, 3>>& f) {
    v.clear();
    f.clear();
    for (int j = 0; j <= size; ++j) {
        for (int i = 0; i <= size; ++i) {
            v.push_back({float(i), float(j), 0});
        }
    }
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) {
            // Rows hold size + 1 vertices. For size 2, cell i = 1, j = 1 gives a = 4, b = 5, c = 8
            // and d = 7.
            const int32_t a = j * (size + 1) + i, b = a + 1, c = a + size + 2, d = a + size + 1;
            f.push_back({a, b, c});
            f.push_back({a, c, d});
        }
    }
}

namespace {

// Writes only the first count points, which is how a level's prefix is cut from the full array;
// count must not exceed p.size().
Channel pointChannel(uint16_t id, uint16_t related, uint32_t flags,
                     const std::vector<std::array<float, 3>>& p, size_t count) {
    ByteWriter w;
    for (size_t i = 0; i < count; ++i) {
        w.f32(p[i][0]);
        w.f32(p[i][1]);
        w.f32(p[i][2]);
    }
    return Channel{id, related, flags, 12, uint32_t(count), w.bytes};
}

Channel faceChannel(uint16_t id, const std::vector<std::array<int32_t, 3>>& f) {
    ByteWriter w;
    for (const auto& t : f) {
        w.u32(uint32_t(t[0]));
        w.u32(uint32_t(t[1]));
        w.u32(uint32_t(t[2]));
    }
    return Channel{id, 0, 2, 12, uint32_t(f.size()), w.bytes};
}

Channel infoChannel(uint16_t id, size_t count, int level) {
    ByteWriter w;
    for (size_t t = 0; t < count; ++t) {
        w.u32(0);
        w.u32(7);
        // Differs between levels and between neighbouring triangles: triangle 7 of level 2 gets
        // 2002.
        w.u32(uint32_t(level * 1000 + int(t % 5)));
    }
    return Channel{id, 0, 8, 12, uint32_t(count), w.bytes};
}

} // namespace

std::vector<Channel> levelChannels(const LevelMesh& m, float size) {
    const int levels = int(m.faces.size());
    std::vector<std::array<float, 3>> normals, uvs;
    for (const auto& p : m.vertices) {
        normals.push_back({0, 0, 1});
        uvs.push_back({p[0], p[1], 0});
    }
    std::vector<Channel> c;
    // The level count sits in the top six bits, so it must stay below 64; three levels give 3 <<
    // 26 with bit 0 set.
    c.push_back(pointChannel(0, 1, 1u | uint32_t(levels) << 26, m.vertices, m.vertexCounts[0]));
    c.push_back(faceChannel(1, m.faces[0]));
    c.push_back(pointChannel(4, 5, 1, normals, m.vertexCounts[0]));
    c.push_back(faceChannel(5, m.faces[0]));
    c.push_back(infoChannel(6, m.faces[0].size(), 0));
    // Holds the points of the finest level at once, since the loop below adds none for the map.
    c.push_back(pointChannel(1000, 2000, 1, uvs, uvs.size()));
    c.push_back(faceChannel(2000, m.faces[0]));
    ByteWriter sizes;
    for (size_t i = 0; i < m.vertexCounts[0]; ++i) {
        sizes.f32(size);
    }
    c.push_back(Channel{30000, 0, 0, 4, uint32_t(m.vertexCounts[0]), sizes.bytes});
    for (int k = 1; k < levels; ++k) {
        // The id ranges of the first five kinds lie 64 apart, so k below 64 cannot run into the
        // next range. Level 2 uses 30002, 30066, 30130, 30194, 30258 and 30642.
        const uint16_t id = uint16_t(30000 + k);
        c.push_back(
            pointChannel(id, uint16_t(30064 + k), 1, m.vertices, m.vertexCounts[size_t(k)]));
        c.push_back(faceChannel(uint16_t(30064 + k), m.faces[size_t(k)]));
        c.push_back(pointChannel(uint16_t(30128 + k), uint16_t(30192 + k), 1, normals,
                                 m.vertexCounts[size_t(k)]));
        c.push_back(faceChannel(uint16_t(30192 + k), m.faces[size_t(k)]));
        c.push_back(infoChannel(uint16_t(30256 + k), m.faces[size_t(k)].size(), k));
        c.push_back(faceChannel(uint16_t(30640 + k), m.faces[size_t(k)]));
    }
    return c;
}

} // namespace kvmeshTesting
