// The one mesh that kova mesh polygons and kova mesh subdivide work on: voxel F:I of a kvmesh
// file, copied into a voxel of the command's own, or an OBJ file built into a voxel the way
// kova mesh convert builds one.
#pragma once

#include "scene/proxymesh/mesh_voxel.h"

#include <memory>
#include <string>

namespace KUtils {
class MeshVoxelMeshInfo;
}

namespace kovatool {

struct MeshInput {
    std::unique_ptr<KUtils::MeshVoxel> voxel;
    // The OBJ's first object name, or "voxel F:I".
    std::string name;
};

// "F:I", two non-negative integers.
bool parseVoxelId(const std::string& text, int& frame, int& index);

// Loads path (a kvmesh file with frame and index, or an OBJ file); false with a message in
// error ("FILE: ...") when the file or the voxel cannot be had.
bool loadMeshInput(const std::string& path, int frame, int index, MeshInput& out,
                   std::string& error);

// loadMeshInput, then the mesh description of the voxel in mesh; also false ("FILE: empty mesh
// description") when the description has no triangles, as when they index past the vertices.
bool loadMeshDescription(const std::string& path, int frame, int index, MeshInput& out,
                         KUtils::MeshVoxelMeshInfo& mesh, std::string& error);

} // namespace kovatool
