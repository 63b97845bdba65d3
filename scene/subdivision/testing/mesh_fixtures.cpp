/*
 * Builds the inputs of the subdivision tests and reads their results back as plain vectors. The
 * add functions reduce typed lists to addChannel, which copies raw bytes into a voxel channel;
 * fillMesh instead passes arrays to a mesh description's setters and rebuilds its polygons, after
 * which polygonVerts and polygonTriangles copy the loops out for comparison.
 */
#include "scene/subdivision/testing/mesh_fixtures.h"

#include "scene/subdivision/polygon_list.h"

#include <cstring>

using namespace KUtils;

namespace subdivTesting {

void addChannel(MeshVoxel& voxel, uint16_t id, uint16_t related, uint32_t flags,
                uint32_t elementSize, const void* data, uint32_t count) {
    MeshChannel channel;
    channel.init(elementSize, count, id, related, flags, true);
    // An empty vector may hand over a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (count) {
        std::memcpy(channel.data, data, size_t(elementSize) * count);
    }
    voxel.addChannel(channel);
}

void addPoints(MeshVoxel& voxel, uint16_t id, const std::vector<float>& xyz, uint16_t related,
               uint32_t flags) {
    // 12 bytes are three floats, so the element count is a third of the list; leftover values are
    // dropped.
    addChannel(voxel, id, related, flags, 12, xyz.data(), uint32_t(xyz.size() / 3));
}

void addTriples(MeshVoxel& voxel, uint16_t id, const std::vector<int32_t>& values, uint16_t related,
                uint32_t flags) {
    addChannel(voxel, id, related, flags, 12, values.data(), uint32_t(values.size() / 3));
}

void addInts(MeshVoxel& voxel, uint16_t id, const std::vector<int32_t>& values, uint32_t flags) {
    addChannel(voxel, id, 0, flags, 4, values.data(), uint32_t(values.size()));
}

void addFloats(MeshVoxel& voxel, uint16_t id, const std::vector<float>& values, uint32_t flags) {
    addChannel(voxel, id, 0, flags, 4, values.data(), uint32_t(values.size()));
}

PtrArray<Vector> points(const std::vector<float>& xyz) {
    PtrArray<Vector> a = PtrArray<Vector>::make(int(xyz.size() / 3));
    for (int i = 0; i < a.count(); ++i) {
        a[i] = Vector(xyz[size_t(3 * i)], xyz[size_t(3 * i + 1)], xyz[size_t(3 * i + 2)]);
    }
    return a;
}

PtrArray<int> visibilityWords(const std::vector<int>& bits) {
    const int triangles = int(bits.size());
    // Ten triangles of three bits fill 30 bits of a word. Triangle 12 lands in word 1, shifted by
    // 6. The + 1 gives even an empty list one word.
    PtrArray<int> words = PtrArray<int>::make(triangles / 10 + 1);
    for (int i = 0; i < words.count(); ++i) {
        words[i] = 0;
    }
    for (int t = 0; t < triangles; ++t) {
        words[t / 10] =
            int(uint32_t(words[t / 10]) | (uint32_t(bits[size_t(t)] & 7) << (3 * (t % 10))));
    }
    return words;
}

void fillMesh(MeshVoxelMeshInfo& mesh, const std::vector<float>& xyz, const std::vector<int>& faces,
              const std::vector<int>& visibility, const std::vector<int>& starts) {
    mesh.setVerts(points(xyz));
    mesh.setFaces(array(faces));
    if (!visibility.empty()) {
        mesh.setEdgeVisibility(visibilityWords(visibility));
    }
    if (!starts.empty()) {
        mesh.setPolygonStarts(array(starts));
    }
    // Comes last because the rebuild reads what the setters stored.
    mesh.rebuildPolygons();
}

std::vector<std::vector<int>> polygonVerts(MeshInfoSubdiv& mesh) {
    std::vector<std::vector<int>> out;
    for (int i = 0; i < mesh.getNumPolygons(); ++i) {
        const Polygon& p = mesh.getPolygons()[i];
        out.emplace_back(p.verts, p.verts + p.numVerts);
    }
    return out;
}

std::vector<std::vector<int>> polygonTriangles(MeshInfoSubdiv& mesh) {
    std::vector<std::vector<int>> out;
    for (int i = 0; i < mesh.getNumPolygons(); ++i) {
        const Polygon& p = mesh.getPolygons()[i];
        // A loop of n vertices covers n - 2 triangles.
        out.emplace_back(p.faces, p.faces + p.numVerts - 2);
    }
    return out;
}

} // namespace subdivTesting
