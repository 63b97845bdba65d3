// The stand-in host's viewport picture: render items as flat-shaded triangles with a z-buffer,
// then each object's legacy Display primitives as one-pixel lines on top, over a dark
// background; written as an 8-bit RGB PNG.
#pragma once

#include "platform/host/viewport.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kovahost {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::vector<float> depth;
    void clear(int w, int h);
    void set(int x, int y, const Point3& colour);
};

// Draws every displayed node of the scene at t into image; when record is given, prints the
// primitive record of each node's Display on it.
void drawView(ViewExp& view, TimeValue t, Image& image, FILE* record);

// Pixels of a triangle given in screen space with camera depths (for the tests).
void rasterTriangle(Image& image, const double sx[3], const double sy[3], const double z[3],
                    const Point3& colour, bool perspective);
// A line in screen space, clipped to the image.
void rasterLine(Image& image, double x0, double y0, double x1, double y1, const Point3& colour);

bool writePng(const std::string& path, const Image& image, std::string& error);

} // namespace kovahost
