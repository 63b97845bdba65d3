// Wireframe pictures of meshes for the kova mesh commands: edges drawn as lines into a
// 512 x 512 picture from a fixed three-quarter view fitted to the mesh's box, written as PNG.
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

// Draws the edges between the description's vertices (indices outside them are skipped) and
// writes the PNG; false with a message in error when the file cannot be written.
bool writeWireframePng(const std::string& path, KUtils::MeshInfoSubdiv& mesh,
                       const std::vector<MeshEdge>& edges, std::string& error);

} // namespace kovatool
