// Wavefront OBJ meshes for the kova mesh commands: reading polygons with their texture
// coordinates, objects and materials; turning them into kvmesh voxels (fans whose inner edges
// are hidden, so that the polygons can be rebuilt); writing voxels back as OBJ triangles. Also
// an in-memory MeshInterface over built voxels, so that the library's writer can save them.
#pragma once

#include "scene/proxymesh/mesh_file.h"
#include "scene/proxymesh/mesh_voxel.h"

#include <memory>
#include <string>
#include <vector>

namespace kovatool {

struct ObjPolygon {
    std::vector<int> vertices; // 0-based
    std::vector<int> uvs;      // 0-based, one per vertex, or empty
    int material = 0;
    int object = 0;
};

struct ObjMesh {
    std::vector<KUtils::Vector> vertices;
    std::vector<KUtils::Vector> uvs; // u, v, 0
    std::vector<ObjPolygon> polygons;
    std::vector<std::string> objects;   // by object id, in order of their first face
    std::vector<std::string> materials; // usemtl names in order of appearance
};

// Reads path; on a malformed line answers false with error "FILE:LINE: MESSAGE". Objects take
// the names of o and g lines; faces before any name belong to an object named after the file.
bool readObj(const std::string& path, ObjMesh& mesh, std::string& error);

// A voxel with the box and flags of its table record.
struct BuiltVoxel {
    std::unique_ptr<KUtils::MeshVoxel> voxel;
    KUtils::Box box;
    uint32_t flags = KUtils::kVoxelMesh;
};

// One mesh voxel per object (or per voxelFaces triangles of it, when above 0), each with its
// set table naming the object, then a preview voxel holding the name tables and at most
// previewFaces triangles (every k-th, k the smallest that fits).
std::vector<BuiltVoxel> buildVoxels(const ObjMesh& mesh, int voxelFaces, int previewFaces);

// A mesh voxel of the fan triangulation of polygons (all of mesh's when the list is empty).
BuiltVoxel buildMeshVoxel(const ObjMesh& mesh, const std::vector<int>& polygons);

// Writes the triangles of voxels (map channel 0 as vt) as one OBJ file, one object per voxel
// named by names (or "voxel I"). False with a message in error when the file cannot be written
// or a voxel's indices run outside its vertices.
bool writeObj(const std::string& path, const std::vector<const KUtils::MeshVoxel*>& voxels,
              const std::vector<std::string>& names, std::string& error);

// A one-frame source over built voxels.
class VoxelListSource : public KUtils::MeshInterface {
public:
    explicit VoxelListSource(std::vector<BuiltVoxel> voxels) : m_voxels(std::move(voxels)) {}
    int getNumVoxels() override { return int(m_voxels.size()); }
    KUtils::Box getVoxelBBox(KUtils::Box& out, int index) override;
    uint32_t getVoxelFlags(int index) override;
    KUtils::MeshVoxel* getVoxelByIndex(int index, uint64_t* memory) override;
    void releaseVoxel(KUtils::MeshVoxel*, uint64_t* memory) override;
    std::vector<BuiltVoxel>& voxels() { return m_voxels; }

private:
    std::vector<BuiltVoxel> m_voxels;
};

// True when path ends in ".obj" (any case).
bool isObjPath(const std::string& path);

} // namespace kovatool
