/*
 * Draws flat triangles and one-pixel lines into an image in memory, then saves it as a PNG. clear
 * comes first, since it sizes the colour and depth buffers that the drawing functions index.
 * Triangles test and update the depth of a pixel before colouring it through set; lines go through
 * set alone and leave the depth as it was. A line therefore covers what was drawn before it, but a
 * triangle drawn later can cover the line.
 */
#include "tools/kova/common/raster.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kovatool {

namespace {

uint8_t byteOf(float v) {
    return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

} // namespace

void RasterImage::clear(int w, int h) {
    width = w;
    height = h;
    // The depth starts infinite so that the first triangle of finite depth over a pixel passes the
    // nearer test.
    rgb.assign(size_t(w) * size_t(h) * 3, 40);
    depth.assign(size_t(w) * size_t(h), INFINITY);
}

void RasterImage::set(int x, int y, const RasterColour& c) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
    p[0] = byteOf(c.r);
    p[1] = byteOf(c.g);
    p[2] = byteOf(c.b);
}

void rasterTriangle(RasterImage& image, const double sx[3], const double sy[3], const double z[3],
                    const RasterColour& colour, bool perspective) {
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(sx[i]) || !std::isfinite(sy[i]) || !std::isfinite(z[i])) {
            return;
        }
    }
    // Twice the signed area: positive when the vertices run clockwise on screen, as (0,0), (16,0),
    // (0,16) do with 256. Zero means they lie on one line, and the weights below could not be
    // divided by it.
    double area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sy[1] - sy[0]) * (sx[2] - sx[0]);
    if (area == 0) {
        return;
    }
    // Swapping two vertices turns the winding round, so both faces of a triangle are drawn. Depths
    // are picked through order too, which keeps each with its vertex.
    int order[3] = {0, 1, 2};
    if (area < 0) {
        std::swap(order[1], order[2]);
        area = -area;
    }
    const double x[3] = {sx[order[0]], sx[order[1]], sx[order[2]]};
    const double y[3] = {sy[order[0]], sy[order[1]], sy[order[2]]};
    // Under perspective 1/z varies linearly across the screen and z does not. Halfway between
    // depths 2 and 4 the mean of 0.5 and 0.25 is 0.375, so the depth there is 2.67, not 3.
    const double d[3] = {perspective ? 1.0 / z[order[0]] : z[order[0]],
                         perspective ? 1.0 / z[order[1]] : z[order[1]],
                         perspective ? 1.0 / z[order[2]] : z[order[2]]};
    // Clamped before converting to integers: a huge coordinate never makes a huge loop.
    const int x0 =
        int(std::floor(std::clamp(std::min({x[0], x[1], x[2]}), 0.0, double(image.width))));
    // The upper bounds are exclusive: x from 2.3 to 5.1 visits columns 2 to 5. A triangle wholly
    // to one side clamps both bounds to the same border, and the loop is empty.
    const int x1 =
        int(std::ceil(std::clamp(std::max({x[0], x[1], x[2]}), 0.0, double(image.width))));
    const int y0 =
        int(std::floor(std::clamp(std::min({y[0], y[1], y[2]}), 0.0, double(image.height))));
    const int y1 =
        int(std::ceil(std::clamp(std::max({y[0], y[1], y[2]}), 0.0, double(image.height))));
    // Edge i runs from vertex i to i+1; with y down and positive area, inside is e >= 0. The
    // top-left rule keeps a pixel centre on an edge only for top or left edges.
    auto edge = [&](int i, double px, double py) {
        const int j = (i + 1) % 3;
        return (x[j] - x[i]) * (py - y[i]) - (y[j] - y[i]) * (px - x[i]);
    };
    // Neighbours of the same winding run along their shared edge in opposite directions, so a
    // centre exactly on it belongs to just one of them, leaving neither a gap nor an overlap.
    bool tl[3];
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const double dx = x[j] - x[i], dy = y[j] - y[i];
        // With y down and a positive area, the inside of edge i is where it is positive: a top
        // edge runs horizontally to the right, a left edge upwards.
        tl[i] = (dy == 0 && dx > 0) || dy < 0;
    }
    for (int py = y0; py < y1; ++py) {
        for (int px = x0; px < x1; ++px) {
            const double cx = px + 0.5, cy = py + 0.5;
            double w[3];
            bool inside = true;
            for (int i = 0; i < 3 && inside; ++i) {
                w[i] = edge(i, cx, cy);
                inside = w[i] > 0 || (w[i] == 0 && tl[i]);
            }
            if (!inside) {
                continue;
            }
            // w[i] weighs the vertex opposite edge i: vertex (i + 2) % 3.
            const double b0 = w[1] / area, b1 = w[2] / area, b2 = w[0] / area;
            // The three edge values add up to area, so the weights add up to 1. For (0,0), (16,0),
            // (0,16) and pixel (3,3), w is 56, 144, 56 and the weights are 0.5625, 0.21875,
            // 0.21875.
            const double depth = b0 * d[0] + b1 * d[1] + b2 * d[2];
            const double cam = perspective ? 1.0 / depth : depth;
            float& slot = image.depth[size_t(py) * size_t(image.width) + size_t(px)];
            // Strictly nearer: at equal depth the triangle drawn first stays.
            if (cam < slot) {
                slot = float(cam);
                image.set(px, py, colour);
            }
        }
    }
}

void rasterLine(RasterImage& image, double x0, double y0, double x1, double y1,
                const RasterColour& colour) {
    // Liang-Barsky against [0, w) x [0, h), then Bresenham on the pixels.
    double t0 = 0, t1 = 1;
    const double dx = x1 - x0, dy = y1 - y0;
    const double p[4] = {-dx, dx, -dy, dy};
    // The small margin keeps the clipped end below the width, so in a 16-pixel image floor gives
    // column 15, not 16.
    const double q[4] = {x0, image.width - 1e-6 - x0, y0, image.height - 1e-6 - y0};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) {
                return;
            }
            continue;
        }
        // The line meets border i at fraction t. Entering borders raise t0 and leaving ones lower
        // t1: x from -8 to 24 across 16 pixels keeps about 0.25 to 0.75. If t0 passes t1, the line
        // misses the image.
        const double t = q[i] / p[i];
        if (p[i] < 0) {
            t0 = std::max(t0, t);
        } else {
            t1 = std::min(t1, t);
        }
    }
    if (t0 > t1 || !std::isfinite(t0) || !std::isfinite(t1)) {
        return;
    }
    int ax = int(std::floor(x0 + t0 * dx)), ay = int(std::floor(y0 + t0 * dy));
    const int bx = int(std::floor(x0 + t1 * dx)), by = int(std::floor(y0 + t1 * dy));
    const int sx = ax < bx ? 1 : -1, sy = ay < by ? 1 : -1;
    const int ddx = std::abs(bx - ax), ddy = -std::abs(by - ay);
    // ddy is held negative so that one error term serves all directions. Both steps below may
    // happen in one pass, which moves diagonally: (0,0) to (4,2) sets (0,0), (1,1), (2,1), (3,2),
    // (4,2).
    int err = ddx + ddy;
    for (;;) {
        image.set(ax, ay, colour);
        if (ax == bx && ay == by) {
            break;
        }
        const int e2 = 2 * err;
        if (e2 >= ddy) {
            err += ddy;
            ax += sx;
        }
        if (e2 <= ddx) {
            err += ddx;
            ay += sy;
        }
    }
}

bool writeRasterPng(const std::string& path, const RasterImage& image, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot create the file";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // The order matters: png_jmpbuf needs a valid png, so setjmp is tried last. An error in the
    // calls below returns to this condition with a non-zero value and takes the same cleanup.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        error = "the PNG could not be written";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(&image.rgb[size_t(y) * size_t(image.width) * 3]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // A failed flush at closing counts as a failed write; the comma expression sets the reason and
    // yields false.
    return std::fclose(f) == 0 || (error = "the PNG could not be written", false);
}

} // namespace kovatool
