/*
 * Collects voxels into one MeshDrawing and has writeMeshPicture draw it. Triangles, edges, strands
 * and dots refer by index to a point list shared by all voxels, so addVoxel appends a voxel's
 * points first and shifts its indices by the place where they start. writeVoxelPicture then merges
 * repeated edges before drawing.
 */
#include "tools/kova/mesh/mesh_picture.h"

#include "tools/kova/common/mesh_picture.h"

#include <algorithm>

namespace kovatool {

using namespace KUtils;

namespace {

// The result is null exactly when count is 0, so callers need to test only one of them.
const Vector* points(const MeshVoxel& v, uint16_t id, uint32_t& count) {
    const MeshChannel* c = v.getLaidOutChannel(id);
    count = c && c->data ? c->elementCount : 0;
    return count ? static_cast<const Vector*>(c->data) : nullptr;
}

// Appends n points; answers the index of the first, or -1 when the drawing has no room for them
// as int indices.
int append(MeshDrawing& drawing, const Vector* p, uint32_t n) {
    if (drawing.points.size() + n > size_t(INT32_MAX)) {
        return -1;
    }
    const int first = int(drawing.points.size());
    drawing.points.insert(drawing.points.end(), p, p + n);
    return first;
}

void addVoxel(MeshDrawing& drawing, const MeshVoxel& v) {
    uint32_t n = 0;
    const Vector* p = points(v, kChannelVertices, n);
    const MeshChannel* faces = v.getLaidOutChannel(kChannelFaces);
    const MeshChannel* info = v.getLaidOutChannel(kChannelFaceInfo);
    // -1 stands for no vertices as well as for no room; either way the triangles are skipped,
    // while hair and particles are still tried.
    const int base = p ? append(drawing, p, n) : -1;
    if (base >= 0 && faces && faces->data) {
        const auto* f = static_cast<const int32_t*>(faces->data);
        const auto* bits = info && info->data ? static_cast<const int32_t*>(info->data) : nullptr;
        // Triangles beyond the end of the info channel have no bits and show all three edges.
        const uint32_t withBits = bits ? std::min(info->elementCount, faces->elementCount) : 0;
        const auto valid = [n](int32_t i) { return i >= 0 && uint32_t(i) < n; };
        for (uint32_t t = 0; t < faces->elementCount; ++t) {
            const int32_t* tri = f + 3 * size_t(t);
            // Checked apart from the edges: a triangle with one bad corner is not filled, yet the
            // edge between its two good corners can still be drawn.
            if (valid(tri[0]) && valid(tri[1]) && valid(tri[2])) {
                drawing.triangles.push_back({base + tri[0], base + tri[1], base + tri[2]});
            }
            for (int e = 0; e < 3; ++e) {
                // Bit e belongs to the edge from corner e to the next one: bits 3 draw 0-1 and 1-2
                // and hide 2-0.
                if (t < withBits && !(bits[3 * size_t(t) + 1] & (1 << e))) {
                    continue; // a hidden edge
                }
                const int32_t a = tri[e], b = tri[(e + 1) % 3];
                if (valid(a) && valid(b)) {
                    // The smaller index goes first, so that neighbours walking the edge in
                    // opposite directions produce equal pairs.
                    drawing.edges.emplace_back(base + std::min(a, b), base + std::max(a, b));
                }
            }
        }
    }
    uint32_t hn = 0;
    const Vector* h = points(v, kChannelHairVertices, hn);
    const MeshChannel* strands = v.getLaidOutChannel(kChannelHairStrands);
    const int hairBase = h && strands && strands->data ? append(drawing, h, hn) : -1;
    if (hairBase >= 0) {
        const auto* counts = static_cast<const int32_t*>(strands->data);
        uint64_t at = 0;
        for (uint32_t s = 0; s < strands->elementCount; ++s) {
            const int32_t k = counts[s];
            // A strand starts where the previous ones end, so after a bad count no later strand
            // can be placed. The 64-bit sum cannot wrap here.
            if (k < 0 || at + uint64_t(k) > hn) {
                break;
            }
            // k points make k - 1 segments: counts 3 and 2 give 0-1, 1-2 and 3-4, with nothing
            // joining the strands.
            for (int32_t i = 1; i < k; ++i) {
                const int a = hairBase + int(at) + i - 1;
                drawing.strands.emplace_back(a, a + 1);
            }
            at += uint64_t(k);
        }
    }
    uint32_t pn = 0;
    const Vector* dots = points(v, kChannelParticles, pn);
    const int dotBase = dots ? append(drawing, dots, pn) : -1;
    for (uint32_t i = 0; dotBase >= 0 && i < pn; ++i) {
        drawing.dots.push_back(dotBase + int(i));
    }
}

} // namespace

bool writeVoxelPicture(const std::string& path, const std::vector<const MeshVoxel*>& voxels,
                       bool wire, std::string& error) {
    MeshDrawing drawing;
    for (const MeshVoxel* v : voxels) {
        addVoxel(drawing, *v);
    }
    // An edge two triangles share is drawn, and counted, once.
    std::sort(drawing.edges.begin(), drawing.edges.end());
    // unique removes only adjacent equals, hence the sort before it.
    drawing.edges.erase(std::unique(drawing.edges.begin(), drawing.edges.end()),
                        drawing.edges.end());
    if (!writeMeshPicture(path, drawing, wire, error)) {
        error = "cannot write " + path + ": " + error;
        return false;
    }
    return true;
}

} // namespace kovatool
