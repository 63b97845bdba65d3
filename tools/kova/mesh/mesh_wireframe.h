// Pictures of mesh descriptions for the kova mesh commands, through the shared mesh picture
// (tools/kova/common/mesh_picture.h): the given edges as lines, or for a large mesh its shaded
// triangles.
#pragma once

#include "scene/lang/trace_transform.h"

#include <string>
#include <utility>
#include <vector>

namespace KUtils {
class MeshInfoSubdiv;
}

namespace kovatool {

using MeshEdge = std::pair<int, int>;

// The outline edges of the description's polygons (consecutive vertices of each loop).
std::vector<MeshEdge> polygonOutlineEdges(KUtils::MeshInfoSubdiv& mesh);
// The visible edges of the description's triangles, each shared edge once.
std::vector<MeshEdge> visibleTriangleEdges(KUtils::MeshInfoSubdiv& mesh);

// Draws the description's triangles, or the edges between its vertices when it is small or
// wire is set (indices outside them are skipped), and writes the PNG; false with a message in
// error when the file cannot be written.
bool writeWireframePng(const std::string& path, KUtils::MeshInfoSubdiv& mesh,
                       const std::vector<MeshEdge>& edges, bool wire, std::string& error);

} // namespace kovatool
