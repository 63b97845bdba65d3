#include "tools/kova/mesh/mesh_picture.h"

#include "tools/kova/common/png_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kovatool {

using namespace KUtils;

namespace {

constexpr int kSize = 512;
constexpr int kMargin = 24;

struct Canvas {
    std::vector<unsigned char> rgb = std::vector<unsigned char>(size_t(kSize) * kSize * 3, 255);

    void dot(int x, int y, const unsigned char colour[3]) {
        if (x < 0 || y < 0 || x >= kSize || y >= kSize) {
            return;
        }
        std::memcpy(&rgb[(size_t(y) * kSize + size_t(x)) * 3], colour, 3);
    }
    void line(float x0, float y0, float x1, float y1, const unsigned char colour[3]) {
        const int steps = int(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))) + 1;
        if (steps > 4 * kSize) {
            return; // off the picture by far: not drawn
        }
        for (int i = 0; i <= steps; ++i) {
            const float t = float(i) / float(steps);
            dot(int(std::lround(x0 + (x1 - x0) * t)), int(std::lround(y0 + (y1 - y0) * t)), colour);
        }
    }
};

// The three-quarter view: turned 35 degrees about z, then tilted 30 degrees towards the viewer.
struct View {
    float scale = 1, cx = 0, cy = 0;
    static void project(const Vector& p, float& x, float& y) {
        const float c = std::cos(0.61f), s = std::sin(0.61f);
        const float rx = c * p.x - s * p.y, ry = s * p.x + c * p.y;
        const float tc = std::cos(0.52f), ts = std::sin(0.52f);
        x = rx;
        y = -(tc * p.z + ts * ry);
    }
    void toPixels(const Vector& p, float& x, float& y) const {
        project(p, x, y);
        x = (x - cx) * scale + kSize * 0.5f;
        y = (y - cy) * scale + kSize * 0.5f;
    }
};

const Vector* points(const MeshVoxel& v, uint16_t id, uint32_t& count) {
    const MeshChannel* c = v.getLaidOutChannel(id);
    count = c && c->data ? c->elementCount : 0;
    return count ? static_cast<const Vector*>(c->data) : nullptr;
}

} // namespace

bool writeVoxelPicture(const std::string& path, const std::vector<const MeshVoxel*>& voxels,
                       std::string& error) {
    // Fit the view to every point drawn.
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (const MeshVoxel* v : voxels) {
        for (uint16_t id : {kChannelVertices, kChannelHairVertices, kChannelParticles}) {
            uint32_t n = 0;
            const Vector* p = points(*v, id, n);
            for (uint32_t i = 0; i < n; ++i) {
                float x, y;
                View::project(p[i], x, y);
                if (std::isfinite(x) && std::isfinite(y)) {
                    lo[0] = std::min(lo[0], x), lo[1] = std::min(lo[1], y);
                    hi[0] = std::max(hi[0], x), hi[1] = std::max(hi[1], y);
                }
            }
        }
    }
    View view;
    if (lo[0] <= hi[0]) {
        const float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], 1e-20f});
        view.scale = float(kSize - 2 * kMargin) / extent;
        view.cx = (lo[0] + hi[0]) * 0.5f;
        view.cy = (lo[1] + hi[1]) * 0.5f;
    }
    Canvas canvas;
    static const unsigned char kEdge[3] = {30, 60, 140}, kHair[3] = {150, 90, 20},
                               kParticle[3] = {200, 30, 30};
    for (const MeshVoxel* v : voxels) {
        uint32_t n = 0;
        const Vector* p = points(*v, kChannelVertices, n);
        const MeshChannel* faces = v->getLaidOutChannel(kChannelFaces);
        const MeshChannel* info = v->getLaidOutChannel(kChannelFaceInfo);
        if (p && faces && faces->data) {
            const auto* f = static_cast<const int32_t*>(faces->data);
            const auto* bits =
                info && info->data ? static_cast<const int32_t*>(info->data) : nullptr;
            const uint32_t withBits = bits ? std::min(info->elementCount, faces->elementCount) : 0;
            for (uint32_t t = 0; t < faces->elementCount; ++t) {
                for (int e = 0; e < 3; ++e) {
                    if (t < withBits && !(bits[3 * t + 1] & (1 << e))) {
                        continue; // a hidden edge
                    }
                    const int32_t a = f[3 * t + e], b = f[3 * t + (e + 1) % 3];
                    if (a < 0 || b < 0 || uint32_t(a) >= n || uint32_t(b) >= n) {
                        continue;
                    }
                    float x0, y0, x1, y1;
                    view.toPixels(p[a], x0, y0);
                    view.toPixels(p[b], x1, y1);
                    canvas.line(x0, y0, x1, y1, kEdge);
                }
            }
        }
        uint32_t hn = 0;
        const Vector* h = points(*v, kChannelHairVertices, hn);
        const MeshChannel* strands = v->getLaidOutChannel(kChannelHairStrands);
        if (h && strands && strands->data) {
            const auto* counts = static_cast<const int32_t*>(strands->data);
            uint64_t at = 0;
            for (uint32_t s = 0; s < strands->elementCount; ++s) {
                const int32_t k = counts[s];
                if (k < 0 || at + uint64_t(k) > hn) {
                    break;
                }
                for (int32_t i = 1; i < k; ++i) {
                    float x0, y0, x1, y1;
                    view.toPixels(h[at + uint64_t(i) - 1], x0, y0);
                    view.toPixels(h[at + uint64_t(i)], x1, y1);
                    canvas.line(x0, y0, x1, y1, kHair);
                }
                at += uint64_t(k);
            }
        }
        uint32_t pn = 0;
        const Vector* dots = points(*v, kChannelParticles, pn);
        for (uint32_t i = 0; i < pn; ++i) {
            float x, y;
            view.toPixels(dots[i], x, y);
            if (std::isfinite(x) && std::isfinite(y)) {
                canvas.dot(int(x), int(y), kParticle);
            }
        }
    }
    if (!writePngBytes(path.c_str(), kSize, kSize, 3, canvas.rgb.data()).empty()) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace kovatool
