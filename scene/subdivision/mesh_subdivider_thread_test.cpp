// The subdivider's items on several pool threads (also run under ThreadSanitizer).
#include "core/thread_manager.h"
#include "scene/subdivision/mesh_subdivider.h"
#include "scene/subdivision/mesh_subdivider_impl.h"
#include "scene/subdivision/mesh_voxel_mesh_info.h"
#include "scene/subdivision/testing/mesh_fixtures.h"
#include "scene/subdivision/testing/recording_reporter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace KUtils;
using namespace subdivTesting;

namespace {

// A 4 x 4 grid of quads with four map channels, each on faces of its own.
void gridMesh(MeshVoxelMeshInfo& mesh) {
    // The vertices run row by row, five to a row, so point (i, j) has index j * 5 + i. The height
    // (i * j) % 3 * 0.25 takes the values 0, 0.25 and 0.5, which keeps the grid from being flat.
    std::vector<float> xyz;
    for (int j = 0; j <= 4; ++j) {
        for (int i = 0; i <= 4; ++i) {
            xyz.insert(xyz.end(), {float(i), float(j), float((i * j) % 3) * 0.25f});
        }
    }
    std::vector<int> faces, bits;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            const int a = j * 5 + i;
            faces.insert(faces.end(), {a, a + 1, a + 6, a, a + 6, a + 5});
            // Bit e stands for edge e, from corner e to the next. 3 hides edge 2 of the first
            // triangle and 6 hides edge 0 of the second, which are both the diagonal from a to a +
            // 6.
            bits.insert(bits.end(), {3, 6});
        }
    }
    fillMesh(mesh, xyz, faces, bits);
    for (int n = 0; n < 4; ++n) {
        std::vector<float> uv(xyz);
        for (float& v : uv) {
            // Each channel is scaled differently, so results that land in the wrong channel change
            // the bytes compared later.
            v *= float(n + 1);
        }
        mesh.addMapChannel(MeshVoxelMapChannel(n, false, points(uv), array(faces)));
    }
}

// Raw bytes are joined in a fixed order, so the comparison is exact, with no tolerance for
// rounding.
std::vector<uint8_t> bytesOf(MeshVoxelMeshInfo& mesh) {
    std::vector<uint8_t> out;
    auto add = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    add(mesh.getVerts(), size_t(mesh.getNumVerts()) * sizeof(Vector));
    add(mesh.getFaces(), size_t(mesh.getNumFaces()) * 3 * sizeof(int));
    for (int n = 0; n < mesh.getNumMapChannels(); ++n) {
        MapChannelBase& c = *mesh.getMapChannel(n);
        add(c.getMapVerts(), size_t(c.getNumMapVerts()) * sizeof(Vector));
        add(c.getMapFaces(), size_t(c.getNumMapFaces()) * 3 * sizeof(int));
    }
    return out;
}

// Each call builds its own mesh because the result is read back from the same object that went in.
std::vector<uint8_t> subdivideOn(int threads, ThreadManager* pool) {
    MeshVoxelMeshInfo mesh;
    gridMesh(mesh);
    RecordingReporter reporter;
    SubdivisionRequest r;
    r.mesh = &mesh;
    r.level = 2;
    r.mapBoundaryMode = 1;
    r.smoothMapChannels = 1;
    r.reporter = &reporter;
    MeshInfoSubdividerImpl impl;
    impl.runThreads = threads;
    impl.setup(r);
    EXPECT_TRUE(impl.subdivide(pool));
    EXPECT_TRUE(reporter.messages.empty());
    return bytesOf(mesh);
}

} // namespace

TEST(MeshSubdividerThreads, MapChannelsOnEightThreadsMatchOneThread) {
    ThreadManager* pool = createThreadManager();
    const std::vector<uint8_t> one = subdivideOn(1, pool);
    const std::vector<uint8_t> eight = subdivideOn(8, pool);
    // Two empty results would also compare equal, so the next check means something only when
    // there are bytes.
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one, eight);
    deleteThreadManager(pool);
    // Without a pool the subdivider makes and removes its own.
    EXPECT_EQ(subdivideOn(8, nullptr), one);
}
