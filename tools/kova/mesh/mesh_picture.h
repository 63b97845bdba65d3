// Line pictures of proxy voxels for a person to look at: a 512 x 512 PNG of a voxel's visible
// triangle edges (hidden diagonals left out), hair strands and particles, from a fixed
// three-quarter view fitted to what is drawn.
#pragma once

#include "scene/proxymesh/mesh_voxel.h"

#include <string>
#include <vector>

namespace kovatool {

// Draws voxels into path; false with a message in error when the file cannot be written.
bool writeVoxelPicture(const std::string& path, const std::vector<const KUtils::MeshVoxel*>& voxels,
                       std::string& error);

} // namespace kovatool
