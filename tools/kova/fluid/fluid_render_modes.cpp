/*
 * Draws two orthographic test pictures of volume grids along one of the main axes. Both functions
 * deal the picture's rows to threads, give each pixel one ray or segment through its centre, and
 * keep a running total per row. Since no pixel, total or illuminator is shared between rows, no
 * locks are needed. The row totals are added up after the threads have joined, in row order, so
 * the mean does not depend on the thread count.
 */
#include "tools/kova/fluid/fluid_render_modes.h"

#include "fluid/volume/volume_instances_tree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <thread>

namespace kovatool {

using namespace TrnVolume;

namespace {

// Rows dealt to threads round-robin; each row's function writes its own pixels.
void forRows(int height, int threads, const std::function<void(int)>& row) {
    // Zero or a negative count means one thread, and 64 is the most.
    threads = std::max(1, std::min(threads, 64));
    if (threads == 1) {
        for (int j = 0; j < height; ++j) {
            row(j);
        }
        return;
    }
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        // k is captured by value because the loop changes it while the threads run. With 3
        // threads, thread 1 takes rows 1, 4, 7 and so on.
        pool.emplace_back([&, k] {
            for (int j = k; j < height; j += threads) {
                row(j);
            }
        });
    }
    // The threads hold references to row and to this function's locals, so they must all end
    // before it returns.
    for (std::thread& t : pool) {
        t.join();
    }
}

struct Axes {
    int axis, u, v;
};
// The two image axes follow the view axis in cyclic order: 'x' gives 0, 1, 2 and 'y' gives 1, 2,
// 0. Any letter but x, y or z would index outside the three components.
Axes axesOf(const ViewOptions& o) {
    const int axis = o.axis - 'x';
    return {axis, (axis + 1) % 3, (axis + 2) % 3};
}

} // namespace

ViewResult renderIsosurface(const VolumeShader& shader, const ViewOptions& o) {
    ViewResult result;
    result.rgb.assign(size_t(o.width) * size_t(o.height) * 3, 0.0f);
    std::vector<double> misses(size_t(o.height), 0.0);
    const Axes ax = axesOf(o);
    const float n[3] = {float(shader.gridSize[0]), float(shader.gridSize[1]),
                        float(shader.gridSize[2])};
    Vector dir;
    dir[ax.axis] = o.negative ? -1.0f : 1.0f;
    forRows(o.height, o.threads, [&](int j) {
        for (int i = 0; i < o.width; ++i) {
            Vector origin;
            // Pixel centres are spread over the grid: with 4 pixels across 8 cells, pixel 0 looks
            // through 1.0. Rows count downwards while v points up, so row 0 of 4 lies at 7.0.
            origin[ax.u] = (float(i) + 0.5f) / float(o.width) * n[ax.u];
            origin[ax.v] = (1.0f - (float(j) + 0.5f) / float(o.height)) * n[ax.v];
            origin[ax.axis] = o.negative ? n[ax.axis] : 0.0f;
            float t0 = 0.0f, t1 = 0.0f;
            float* px = &result.rgb[(size_t(j) * size_t(o.width) + size_t(i)) * 3];
            GridRay ray;
            float normal[3] = {0, 0, 0};
            // The comma expression builds the ray only once clipToGrid has succeeded and filled in
            // t0 and t1.
            if (clipToGrid(shader, origin, dir, t0, t1) &&
                (ray = GridRay::make(origin, dir, t0, t1),
                 shader.intersectIsosurface(ray, normal, 3, 0.25f, 0.0f, nullptr))) {
                const float len = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] +
                                            normal[2] * normal[2]);
                for (int k = 0; k < 3; ++k) {
                    // A normal of zero length still counts as a hit and gives mid grey.
                    px[k] = len > 0.0f ? 0.5f + 0.5f * normal[k] / len : 0.5f;
                }
            } else {
                misses[size_t(j)] += 1.0;
            }
        }
    });
    double total = 0.0;
    for (double m : misses) {
        total += m;
    }
    result.meanTransmittance = total / double(std::max(1, o.width * o.height));
    return result;
}

ViewResult renderSegments(const std::vector<const VolumeShader*>& copies,
                          const std::vector<GridPlacement>& placements, const ViewOptions& o) {
    ViewResult result;
    result.rgb.assign(size_t(o.width) * size_t(o.height) * 3, 0.0f);
    std::vector<double> rowT(size_t(o.height), 0.0);
    if (copies.empty() || copies.size() != placements.size()) {
        return result;
    }
    // The world box of every copy.
    Vector lo{FLT_MAX, FLT_MAX, FLT_MAX}, hi{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (size_t c = 0; c < copies.size(); ++c) {
        for (int a = 0; a < 3; ++a) {
            const float from = placements[c].corner[a];
            const float to = from + float(copies[c]->gridSize[a]) * placements[c].cell;
            lo[a] = std::min(lo[a], from);
            hi[a] = std::max(hi[a], to);
        }
    }
    const Axes ax = axesOf(o);
    const float along = o.negative ? -1.0f : 1.0f;
    forRows(o.height, o.threads, [&](int j) {
        // One illuminator per row, because its randomState changes with each pixel and threads
        // must not share it.
        DirectionalIlluminator il(copies.front(), o.toLight, 1.0f);
        double sumT = 0.0;
        for (int i = 0; i < o.width; ++i) {
            Vector p0, p1;
            p0[ax.u] = p1[ax.u] =
                lo[ax.u] + (float(i) + 0.5f) / float(o.width) * (hi[ax.u] - lo[ax.u]);
            p0[ax.v] = p1[ax.v] =
                lo[ax.v] + (1.0f - (float(j) + 0.5f) / float(o.height)) * (hi[ax.v] - lo[ax.v]);
            // The segment runs in the view direction, so a negative view swaps its near and far
            // ends.
            p0[ax.axis] = along > 0 ? lo[ax.axis] : hi[ax.axis];
            p1[ax.axis] = along > 0 ? hi[ax.axis] : lo[ax.axis];
            // Seeding by pixel index keeps the picture the same for any thread count.
            il.randomState = uint32_t(j) * uint32_t(o.width) + uint32_t(i);
            float colour[3] = {0, 0, 0}, alpha[3] = {0, 0, 0};
            float* px = &result.rgb[(size_t(j) * size_t(o.width) + size_t(i)) * 3];
            if (o.colour) {
                VolumeInstancesTree::shadeSegment(nullptr, p0, p1, colour, alpha, &il, 0.0f,
                                                  copies.data(), int(copies.size()), false, 1.0f,
                                                  0);
                for (int k = 0; k < 3; ++k) {
                    px[k] = colour[k];
                }
            } else {
                VolumeInstancesTree::shadeSegment(nullptr, p0, p1, nullptr, alpha, &il, 0.0f,
                                                  copies.data(), int(copies.size()), false, 1.0f,
                                                  0);
                for (int k = 0; k < 3; ++k) {
                    // Without colour the picture shows what passes through: alpha 0.3 gives 0.7.
                    px[k] = 1.0f - alpha[k];
                }
            }
            sumT += 1.0 - (alpha[0] + alpha[1] + alpha[2]) / 3.0;
        }
        rowT[size_t(j)] = sumT;
    });
    double total = 0.0;
    for (double t : rowT) {
        total += t;
    }
    result.meanTransmittance = total / double(std::max(1, o.width * o.height));
    return result;
}

} // namespace kovatool
