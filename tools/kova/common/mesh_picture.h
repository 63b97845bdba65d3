// Pictures of meshes for a person to look at, shared by every command that draws one: a 512 x 512
// PNG from a three-quarter view (z up) that frames the box of the points. A small mesh, or any
// mesh when wire is asked for, is drawn as its edges, nearer edges brighter; above
// kWireEdgeLimit edges a wireframe is a solid blob of lines, so the triangles are drawn as
// shaded surfaces through the z-buffered rasteriser instead. Strands and particles are drawn
// as lines and dots over either.
#pragma once

#include "core/trace_types.h"
#include "tools/kova/common/raster.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kovatool {

// What is drawn; indices refer to points, and those outside it (or at a point that is not
// finite) leave their triangle, edge, strand segment or dot out.
struct MeshDrawing {
    std::vector<KUtils::Vector> points;
    std::vector<std::array<int, 3>> triangles; // the surfaces
    std::vector<std::pair<int, int>> edges;    // the wireframe
    std::vector<std::pair<int, int>> strands;  // strand segments, always drawn as lines
    std::vector<int> dots;                     // particles
};

constexpr size_t kWireEdgeLimit = 4000;
constexpr int kMeshPictureSize = 512;

// True when the drawing shows surfaces: not wire, triangles given and more than
// kWireEdgeLimit edges.
bool drawsSurfaces(const MeshDrawing& drawing, bool wire);

// Draws into image (kMeshPictureSize square).
void drawMesh(const MeshDrawing& drawing, bool wire, RasterImage& image);

// Draws and writes path; false with the reason in error when it cannot be written.
bool writeMeshPicture(const std::string& path, const MeshDrawing& drawing, bool wire,
                      std::string& error);

} // namespace kovatool
