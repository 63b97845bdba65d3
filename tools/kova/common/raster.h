// The z-buffered rasteriser of the host stand-in's viewport pictures, also behind the shaded
// mesh pictures: flat-coloured triangles kept where they are nearest, one-pixel lines, over a
// dark background; written as an 8-bit RGB PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovatool {

// Red, green and blue, each 0..1 (clamped when written).
struct RasterColour {
    float r = 0, g = 0, b = 0;
};

struct RasterImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // width * height * 3, rows from the top
    std::vector<float> depth; // width * height camera depths, infinite where nothing was drawn
    // w x h pixels of the background, nothing drawn.
    void clear(int w, int h);
    // One pixel; outside the image, nothing.
    void set(int x, int y, const RasterColour& colour);
};

// The pixels of a triangle given in screen space (x right, y down, pixel centres at + 0.5) with
// camera depths z, smaller nearer; a pixel is kept where the triangle is nearer than what is
// there. perspective: depths are interpolated as 1/z. Coordinates that are not finite draw
// nothing; coordinates far outside the image cost no more than the image.
void rasterTriangle(RasterImage& image, const double sx[3], const double sy[3], const double z[3],
                    const RasterColour& colour, bool perspective);
// A line in screen space, clipped to the image; drawn over everything.
void rasterLine(RasterImage& image, double x0, double y0, double x1, double y1,
                const RasterColour& colour);

// false, with the reason in error, when the file cannot be written.
bool writeRasterPng(const std::string& path, const RasterImage& image, std::string& error);

} // namespace kovatool
