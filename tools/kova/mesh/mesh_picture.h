// Pictures of proxy voxels for a person to look at: a voxel's visible triangle edges (hidden
// diagonals left out) or, for a large one, its shaded triangles, with hair strands and
// particles, through the shared mesh picture (tools/kova/common/mesh_picture.h).
#pragma once

#include "scene/proxymesh/mesh_voxel.h"

#include <string>
#include <vector>

namespace kovatool {

// Draws voxels into path, as edges when wire; false with a message in error when the file
// cannot be written.
bool writeVoxelPicture(const std::string& path, const std::vector<const KUtils::MeshVoxel*>& voxels,
                       bool wire, std::string& error);

} // namespace kovatool
