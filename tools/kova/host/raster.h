// The stand-in host's viewport picture: render items as flat-shaded triangles with a z-buffer,
// then each object's legacy Display primitives as one-pixel lines on top, over a dark
// background; written as an 8-bit RGB PNG. The rasteriser itself is tools/kova/common/raster.h.
#pragma once

#include "platform/host/viewport.h"
#include "tools/kova/common/raster.h"

#include <cstdio>
#include <string>

namespace kovahost {

// The picture a view is drawn into.
using Image = kovatool::RasterImage;

// Draws every displayed node of the scene at t into image; when record is given, prints the
// primitive record of each node's Display on it.
void drawView(ViewExp& view, TimeValue t, Image& image, FILE* record);

inline void rasterTriangle(Image& image, const double sx[3], const double sy[3], const double z[3],
                           const Point3& colour, bool perspective) {
    kovatool::rasterTriangle(image, sx, sy, z, {colour.x, colour.y, colour.z}, perspective);
}
inline void rasterLine(Image& image, double x0, double y0, double x1, double y1,
                       const Point3& colour) {
    kovatool::rasterLine(image, x0, y0, x1, y1, {colour.x, colour.y, colour.z});
}
inline bool writePng(const std::string& path, const Image& image, std::string& error) {
    return kovatool::writeRasterPng(path, image, error);
}

} // namespace kovahost
