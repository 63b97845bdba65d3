#include "tools/kova/mesh/mesh_wireframe.h"

#include "core/image/float_image_buffer.h"
#include "scene/subdivision/mesh_info.h"
#include "scene/subdivision/polygon_list.h"
#include "tools/kova/common/png_writer.h"

#include <algorithm>
#include <cmath>

namespace kovatool {

using KUtils::Vector;

namespace {

constexpr int kSize = 512;
constexpr float kMargin = 24.0f;

struct Projected {
    float x, y, depth;
};

// Yaw 35 degrees about the vertical (y) axis, then pitch 30 degrees down.
Projected project(Vector p) {
    const float yaw = 35.0f * 3.14159265f / 180.0f;
    const float pitch = 30.0f * 3.14159265f / 180.0f;
    const float x1 = std::cos(yaw) * p.x - std::sin(yaw) * p.z;
    const float z1 = std::sin(yaw) * p.x + std::cos(yaw) * p.z;
    const float y2 = std::cos(pitch) * p.y - std::sin(pitch) * z1;
    const float z2 = std::sin(pitch) * p.y + std::cos(pitch) * z1;
    return {x1, y2, z2};
}

void plot(std::vector<float>& rgb, int x, int y, float shade) {
    if (x < 0 || y < 0 || x >= kSize || y >= kSize) {
        return;
    }
    float* px = &rgb[(size_t(y) * kSize + size_t(x)) * 3];
    px[0] = std::max(px[0], 0.95f * shade);
    px[1] = std::max(px[1], 0.85f * shade);
    px[2] = std::max(px[2], 0.45f * shade);
}

void drawLine(std::vector<float>& rgb, Projected a, Projected b, float shadeA, float shadeB) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    const int steps = std::max(1, int(std::ceil(std::max(std::fabs(dx), std::fabs(dy)))));
    for (int i = 0; i <= steps; ++i) {
        const float t = float(i) / float(steps);
        plot(rgb, int(std::lround(a.x + t * dx)), int(std::lround(a.y + t * dy)),
             shadeA + t * (shadeB - shadeA));
    }
}

} // namespace

std::vector<MeshEdge> polygonOutlineEdges(KUtils::MeshInfoSubdiv& mesh) {
    std::vector<MeshEdge> edges;
    for (int i = 0; i < mesh.getNumPolygons(); ++i) {
        const KUtils::Polygon& p = mesh.getPolygons()[i];
        for (int k = 0; k < p.numVerts; ++k) {
            const int a = p.verts[k], b = p.verts[(k + 1) % p.numVerts];
            edges.emplace_back(std::min(a, b), std::max(a, b));
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

std::vector<MeshEdge> visibleTriangleEdges(KUtils::MeshInfoSubdiv& mesh) {
    std::vector<MeshEdge> edges;
    const int* f = mesh.getFaces();
    for (int t = 0; t < mesh.getNumFaces(); ++t) {
        for (int e = 0; e < 3; ++e) {
            if (mesh.isEdgeVisible(t, e)) {
                const int a = f[3 * t + e], b = f[3 * t + (e + 1) % 3];
                edges.emplace_back(std::min(a, b), std::max(a, b));
            }
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

bool writeWireframePng(const std::string& path, KUtils::MeshInfoSubdiv& mesh,
                       const std::vector<MeshEdge>& edges, std::string& error) {
    const std::vector<Vector> points(mesh.getVerts(), mesh.getVerts() + mesh.getNumVerts());
    std::vector<Projected> projected;
    projected.reserve(points.size());
    float minX = 1e30f, minY = 1e30f, minZ = 1e30f, maxX = -1e30f, maxY = -1e30f, maxZ = -1e30f;
    for (const Vector& p : points) {
        const Projected q = project(p);
        projected.push_back(q);
        if (std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.depth)) {
            minX = std::min(minX, q.x), maxX = std::max(maxX, q.x);
            minY = std::min(minY, q.y), maxY = std::max(maxY, q.y);
            minZ = std::min(minZ, q.depth), maxZ = std::max(maxZ, q.depth);
        }
    }
    const float extent = std::max({maxX - minX, maxY - minY, 1e-20f});
    const float scale = maxX >= minX ? (kSize - 2 * kMargin) / extent : 1.0f;
    const float centreX = 0.5f * (minX + maxX), centreY = 0.5f * (minY + maxY);
    for (Projected& q : projected) {
        q.x = kSize * 0.5f + (q.x - centreX) * scale;
        q.y = kSize * 0.5f - (q.y - centreY) * scale; // picture rows run downwards
    }
    // Nearer edges brighter.
    auto shade = [&](const Projected& q) {
        const float range = maxZ - minZ;
        return range > 0.0f ? 1.0f - 0.55f * (q.depth - minZ) / range : 1.0f;
    };
    std::vector<float> rgb(size_t(kSize) * kSize * 3, 0.0f);
    for (const MeshEdge& e : edges) {
        if (e.first < 0 || e.second < 0 || size_t(e.first) >= points.size() ||
            size_t(e.second) >= points.size()) {
            continue;
        }
        const Projected& a = projected[size_t(e.first)];
        const Projected& b = projected[size_t(e.second)];
        if (!std::isfinite(a.x + a.y + b.x + b.y)) {
            continue;
        }
        drawLine(rgb, a, b, shade(a), shade(b));
    }
    KUtils::FloatImageBuffer image;
    image.setSize(kSize, kSize);
    if (!image.allocMem()) {
        error = "cannot allocate the picture";
        return false;
    }
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const float* px = &rgb[(size_t(y) * kSize + size_t(x)) * 3];
            const float background = 0.1f;
            const float rgba[4] = {std::max(px[0], background), std::max(px[1], background),
                                   std::max(px[2], background * 1.2f), 1.0f};
            image.setPixelFloat(unsigned(x), unsigned(y), rgba);
        }
    }
    const std::string failure = writePng8(path.c_str(), image);
    if (!failure.empty()) {
        error = "cannot write " + path + ": " + failure;
        return false;
    }
    return true;
}

} // namespace kovatool
