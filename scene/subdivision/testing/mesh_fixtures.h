// Test fixtures of the subdivision library: voxels built channel by channel in memory (plain
// copies into owned channel blocks, never through the description's own store), and mesh
// descriptions filled through their setters.
#pragma once

#include "scene/proxymesh/mesh_voxel.h"
#include "scene/subdivision/mesh_voxel_mesh_info.h"

#include <cstdint>
#include <vector>

namespace subdivTesting {

// Appends an owned channel holding a copy of count elements of elementSize bytes.
void addChannel(KUtils::MeshVoxel& voxel, uint16_t id, uint16_t related, uint32_t flags,
                uint32_t elementSize, const void* data, uint32_t count);
void addPoints(KUtils::MeshVoxel& voxel, uint16_t id, const std::vector<float>& xyz,
               uint16_t related = 1, uint32_t flags = 1);
void addTriples(KUtils::MeshVoxel& voxel, uint16_t id, const std::vector<int32_t>& values,
                uint16_t related = 0, uint32_t flags = 2);
void addInts(KUtils::MeshVoxel& voxel, uint16_t id, const std::vector<int32_t>& values,
             uint32_t flags = 0);
void addFloats(KUtils::MeshVoxel& voxel, uint16_t id, const std::vector<float>& values,
               uint32_t flags = 0);

template <class T>
KUtils::PtrArray<T> array(const std::vector<T>& values) {
    KUtils::PtrArray<T> a = KUtils::PtrArray<T>::make(int(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        a[int(i)] = values[i];
    }
    return a;
}
KUtils::PtrArray<KUtils::Vector> points(const std::vector<float>& xyz);
// Packed visibility words from three bits per triangle.
KUtils::PtrArray<int> visibilityWords(const std::vector<int>& bitsPerTriangle);

// A description over owned copies of vertices and triangles with the given visibility bits (an
// empty list keeps every edge visible) and polygon starts; its polygons are rebuilt.
void fillMesh(KUtils::MeshVoxelMeshInfo& mesh, const std::vector<float>& xyz,
              const std::vector<int>& faces, const std::vector<int>& visibility = {},
              const std::vector<int>& starts = {});

// The vertex loops of a polygon list, and its triangle lists.
std::vector<std::vector<int>> polygonVerts(KUtils::MeshInfoSubdiv& mesh);
std::vector<std::vector<int>> polygonTriangles(KUtils::MeshInfoSubdiv& mesh);

} // namespace subdivTesting
