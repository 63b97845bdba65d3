// Level-encoded voxels for tests, made independently of the decoder: a base mesh split n - 1
// times by edge midpoints (children 4t: (a, ab, ca), 4t + 1: (ab, b, bc), 4t + 2: (ca, bc, c),
// 4t + 3: (ab, bc, ca)), with nested vertex and normal prefixes, face information and one map
// channel, as channels for the byte builder.
#pragma once

#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <array>
#include <vector>

namespace kvmeshTesting {

struct LevelMesh {
    std::vector<std::array<float, 3>> vertices; // of the finest level (levels are prefixes)
    std::vector<size_t> vertexCounts;           // per level
    std::vector<std::vector<std::array<int32_t, 3>>> faces; // per level
};

// The levels of a base mesh.
LevelMesh splitLevels(const std::vector<std::array<float, 3>>& vertices,
                      const std::vector<std::array<int32_t, 3>>& faces, int levels);

// A quad (two triangles), a tetrahedron and a size x size grid in the z = 0 plane.
void quad(std::vector<std::array<float, 3>>& v, std::vector<std::array<int32_t, 3>>& f);
void tetrahedron(std::vector<std::array<float, 3>>& v, std::vector<std::array<int32_t, 3>>& f);
void grid(int size, std::vector<std::array<float, 3>>& v, std::vector<std::array<int32_t, 3>>& f);

// The channels of a level-encoded voxel of mesh: base channels 0, 1, 4, 5, 6, 1000, 2000, the
// size channel (every base vertex size `size`) and the level channels.
std::vector<Channel> levelChannels(const LevelMesh& mesh, float size = 1.0f);

} // namespace kvmeshTesting
