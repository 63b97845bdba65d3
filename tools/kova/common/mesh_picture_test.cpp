#include "tools/kova/common/mesh_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using kovatool::MeshDrawing;
using kovatool::RasterImage;
using KUtils::Vector;

// An n x n grid of quads (two triangles each) over [0, size]^2 in the plane z = 0, moved by
// offset; its edges are the quads' sides and diagonals.
MeshDrawing grid(int n, float size, Vector offset = {}) {
    MeshDrawing d;
    for (int y = 0; y <= n; ++y) {
        for (int x = 0; x <= n; ++x) {
            d.points.push_back(Vector(size * float(x) / float(n), size * float(y) / float(n), 0) +
                               offset);
        }
    }
    const auto at = [n](int x, int y) { return y * (n + 1) + x; };
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            d.triangles.push_back({at(x, y), at(x + 1, y), at(x + 1, y + 1)});
            d.triangles.push_back({at(x, y), at(x + 1, y + 1), at(x, y + 1)});
            d.edges.emplace_back(at(x, y), at(x + 1, y));
            d.edges.emplace_back(at(x, y), at(x, y + 1));
            d.edges.emplace_back(at(x, y), at(x + 1, y + 1));
        }
    }
    return d;
}

struct Coverage {
    size_t drawn = 0;
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};

// The pixels that are not the background, and their box.
Coverage coverage(const RasterImage& image) {
    Coverage c;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* p = &image.rgb[(size_t(y) * size_t(image.width) + size_t(x)) * 3];
            if (p[0] != 40 || p[1] != 40 || p[2] != 40) {
                ++c.drawn;
                c.x0 = std::min(c.x0, x), c.y0 = std::min(c.y0, y);
                c.x1 = std::max(c.x1, x), c.y1 = std::max(c.y1, y);
            }
        }
    }
    return c;
}

TEST(MeshPicture, SmallMeshesAsEdgesLargeOnesAsShadedSurfacesWireOnRequest) {
    const MeshDrawing small = grid(4, 1);  // 48 edges
    const MeshDrawing large = grid(60, 1); // 10800 edges
    ASSERT_GT(large.edges.size(), kovatool::kWireEdgeLimit);
    EXPECT_FALSE(kovatool::drawsSurfaces(small, false));
    EXPECT_TRUE(kovatool::drawsSurfaces(large, false));
    EXPECT_FALSE(kovatool::drawsSurfaces(large, true));
    MeshDrawing edgesOnly = large;
    edgesOnly.triangles.clear();
    EXPECT_FALSE(kovatool::drawsSurfaces(edgesOnly, false));

    RasterImage shaded, wire;
    kovatool::drawMesh(large, false, shaded);
    kovatool::drawMesh(large, true, wire);
    ASSERT_EQ(shaded.width, kovatool::kMeshPictureSize);
    ASSERT_EQ(shaded.height, kovatool::kMeshPictureSize);
    // The grid's parallelogram seen from the three-quarter view, solid when shaded: every pixel
    // of the segment between two points well inside it is lit, all in one grey (one plane).
    const Coverage s = coverage(shaded);
    const int cx = (s.x0 + s.x1) / 2, cy = (s.y0 + s.y1) / 2;
    const uint8_t* centre = &shaded.rgb[(size_t(cy) * 512 + size_t(cx)) * 3];
    for (int dx = -20; dx <= 20; ++dx) {
        const uint8_t* p = &shaded.rgb[(size_t(cy) * 512 + size_t(cx + dx)) * 3];
        EXPECT_EQ(p[0], centre[0]) << dx;
        EXPECT_EQ(p[2], centre[2]) << dx;
    }
    EXPECT_GT(centre[0], 40);
    EXPECT_LT(centre[0], centre[2]); // the surfaces' blue-grey, not the edges' yellow
    // The wire drawing of the same grid is lines, with background between them.
    const Coverage w = coverage(wire);
    EXPECT_GT(w.drawn, 0u);
    EXPECT_LT(w.drawn, s.drawn);
}

// Far from the origin and tiny, or huge: the box is framed all the same, the drawing filling
// the picture but its 24-pixel margin.
TEST(MeshPicture, TheViewFramesTheBoxWhereverItIs) {
    const struct {
        float size;
        Vector offset;
    } cases[] = {{1, {0, 0, 0}}, {0.001f, {100, -100, 30}}, {1e6f, {-5e5f, 0, 0}}};
    for (const auto& c : cases) {
        RasterImage image;
        kovatool::drawMesh(grid(8, c.size, c.offset), false, image);
        const Coverage k = coverage(image);
        ASSERT_GT(k.drawn, 0u) << c.size;
        EXPECT_GE(std::min(k.x0, k.y0), 22) << c.size;
        EXPECT_LE(std::max(k.x1, k.y1), 512 - 22) << c.size;
        EXPECT_GE(std::max(k.x1 - k.x0, k.y1 - k.y0), 512 - 2 * 24 - 6) << c.size;
    }
}

// Indices outside the points, points that are not finite, and nothing at all: what can be
// drawn is drawn, the rest left out, nothing written outside the picture (ASan watches).
TEST(MeshPicture, BadIndicesAndPointsAreLeftOut) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int big = std::numeric_limits<int>::max();
    MeshDrawing d;
    d.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {nan, 0, 0}, {inf, 0, 0}, {3e38f, -3e38f, 0}};
    d.triangles = {{0, 1, 2}, {0, 1, 3}, {0, 4, 2}, {-1, 0, 1}, {0, big, 1}, {0, 1, 5}};
    d.edges = {{0, 1}, {1, 3}, {-7, 2}, {2, big}, {0, 5}};
    d.strands = {{0, 2}, {big, 0}, {4, 1}};
    d.dots = {0, 3, 4, -1, big, 5};
    for (bool surfaces : {false, true}) {
        if (surfaces) {
            d.edges.resize(kovatool::kWireEdgeLimit + 1, {0, 1});
        }
        ASSERT_EQ(kovatool::drawsSurfaces(d, false), surfaces);
        RasterImage image;
        kovatool::drawMesh(d, false, image);
        EXPECT_GT(coverage(image).drawn, 0u) << surfaces;
    }
    for (bool wire : {false, true}) {
        RasterImage image;
        kovatool::drawMesh(MeshDrawing{}, wire, image);
        EXPECT_EQ(coverage(image).drawn, 0u);
    }
}

} // namespace
