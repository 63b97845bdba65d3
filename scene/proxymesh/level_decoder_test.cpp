/*
 * Checks the level arithmetic on small numbers, then decodes whole voxels whose level channels are
 * built in memory from simple base meshes. levelBlock makes the bytes, load feeds them to a
 * MeshVoxel with either a fixed level or a View as the request, and expectConsistent checks that
 * the channels that come out agree with each other. Face counts serve as the measure of the level
 * reached, because each split turns one triangle into four. The last test takes the same kind of
 * block through a file and DefMeshFile, to show that the reader passes its settings on to the
 * decoder.
 */
#include "scene/proxymesh/level_decoder.h"

#include "scene/proxymesh/mesh_file.h"
#include "scene/proxymesh/mesh_voxel.h"
#include "scene/proxymesh/testing/level_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using namespace KUtils;
using namespace kvmeshTesting;

TEST(LevelArithmetic, PackRemapSplit) {
    // Times 100 the values are 250, 75 and 25, placed at bits 20, 10 and 0.
    EXPECT_EQ(packLevelValues(2.5f, 0.75f, 0.25f), (250u << 20) | (75u << 10) | 25u);
    // 10.24 gives 1024, one more than 10 bits hold, so it saturates just as 12.0 does.
    EXPECT_EQ(packLevelValues(10.24f, 12.0f, 0.0f), (1023u << 20) | (1023u << 10));
    EXPECT_EQ(packLevelValues(NAN, -1.0f, 0.0f), 0u);
    // floor(2.5) is 2 and the rest 0.5 adds one; below, 2.004 leaves 0.004, under the 0.01
    // threshold, and stays at 2. A level of 5 already lies above 2.5 and is kept.
    EXPECT_EQ(highestLevel(0, 2.5f), 3);
    EXPECT_EQ(highestLevel(0, 2.004f), 2);
    EXPECT_EQ(highestLevel(5, 2.5f), 5);
    struct Remap {
        float d, r;
    } remaps[] = {{0.4f, 0.0f}, {0.75f, 0.5f}, {1.5f, 1.5f}, {0.5f, 0.0f}, {2.3f, 2.3f}};
    for (const Remap& c : remaps) {
        EXPECT_FLOAT_EQ(remapLevelValue(c.d), c.r) << c.d;
    }
    EXPECT_EQ(splitValue(100, 200), 150u);
    EXPECT_EQ(splitValue(200, 300), 250u);
    EXPECT_EQ(splitValue(300, 100), 200u);
    // The sum 301 is odd: half of it is 150.5, and the result is cut down to 150, not rounded up.
    EXPECT_EQ(splitValue(101, 200), 150u);
}

// A load request with a fixed camera. It records the flag it is asked with, so a test can tell
// that the decoder consulted it and which flag was passed.
class View : public VoxelLoadRequest {
public:
    View(float x, float y, float z, float angle = 0.01f, float pixels = 1.0f)
        : m_view{x, y, z, 42.0f}, m_angle(angle), m_pixels(pixels) {}
    void getViewParams(float& angle, float& pixels, float viewpoint[4],
                       uint8_t flag) const override {
        angle = m_angle;
        pixels = m_pixels;
        std::memcpy(viewpoint, m_view, sizeof m_view);
        lastFlag = flag;
    }
    // Mutable because getViewParams is const; -1 means the decoder has not asked yet.
    mutable int lastFlag = -1;

private:
    float m_view[4];
    float m_angle, m_pixels;
};

// The base function fills empty arrays with the coarsest mesh. The count of levels includes that
// base: a quad of 2 triangles with 4 levels ends at 2 x 4 x 4 x 4 = 128 faces.
Bytes levelBlock(void (*base)(std::vector<std::array<float, 3>>&,
                              std::vector<std::array<int32_t, 3>>&),
                 int levels, bool compress = true) {
    std::vector<std::array<float, 3>> v;
    std::vector<std::array<int32_t, 3>> f;
    base(v, f);
    return voxelBlock(levelChannels(splitLevels(v, f, levels)), nullptr, compress);
}

// Sets the request before the load, which reads it from the voxel. The last argument is the
// decoder flag, 3 here, which ViewDependent expects to find in lastFlag.
ErrorCode load(MeshVoxel& voxel, const Bytes& block, int decode, const VoxelLoadRequest* view,
               float quality = 1.0f) {
    MemoryStream s(block);
    voxel.loadRequest = view;
    return voxel.load(s, 0.0f, decode, quality, 3);
}

// Output channels lie in range and hold finite positions.
void expectConsistent(const MeshVoxel& v) {
    const MeshChannel* p = v.getLaidOutChannel(0);
    const MeshChannel* f = v.getLaidOutChannel(1);
    // A failed ASSERT leaves this helper but not the calling test; here it keeps the lines below
    // from using a null channel.
    ASSERT_TRUE(p && f);
    const auto* pos = static_cast<const Vector*>(p->data);
    for (uint32_t i = 0; i < p->elementCount; ++i) {
        ASSERT_TRUE(std::isfinite(pos[i].x) && std::isfinite(pos[i].y) && std::isfinite(pos[i].z));
    }
    const auto* idx = static_cast<const int32_t*>(f->data);
    for (uint32_t i = 0; i < 3 * f->elementCount; ++i) {
        ASSERT_GE(idx[i], 0);
        // Cast to unsigned, a negative index becomes a huge one, so one comparison covers both
        // ends of the range.
        ASSERT_LT(uint32_t(idx[i]), p->elementCount);
    }
    const MeshChannel* uv = v.getLaidOutChannel(1000);
    const MeshChannel* uf = v.getLaidOutChannel(2000);
    // A map channel may be missing or have no faces, but if it has some there must be one for each
    // mesh face.
    if (uv && uf && uf->elementCount) {
        ASSERT_EQ(uf->elementCount, f->elementCount);
        const auto* m = static_cast<const int32_t*>(uf->data);
        for (uint32_t i = 0; i < 3 * uf->elementCount; ++i) {
            ASSERT_LT(uint32_t(m[i]), uv->elementCount);
        }
    }
    for (int i = 0; i < v.getNumChannels(); ++i) {
        const MeshChannel& c = v.channel(i);
        if (c.id >= 30000 && c.id <= 37039) {
            // Encoded channels may stay in the list after decoding, but must no longer point at
            // data.
            EXPECT_EQ(c.data, nullptr);
        }
        if (c.id <= 6 || (c.id >= 1000 && c.id < 1100) || (c.id >= 2000 && c.id < 2100)) {
            // An output channel without data has to say so with a count of 0, or a reader trusting
            // the count would follow a null pointer.
            EXPECT_TRUE(c.data || c.elementCount == 0) << c.id;
        }
    }
}

TEST(LevelDecoding, FixedLevel) {
    std::vector<std::array<float, 3>> v;
    std::vector<std::array<int32_t, 3>> f;
    quad(v, f);
    const LevelMesh mesh = splitLevels(v, f, 4);
    const std::vector<Channel> channels = levelChannels(mesh);
    const Bytes block = voxelBlock(channels, nullptr, true);
    MeshVoxel two;
    ASSERT_TRUE(load(two, block, 2, nullptr).isSuccess());
    const Channel* level2 = nullptr;
    for (const Channel& c : channels) {
        level2 = c.id == 30002 ? &c : level2;
    }
    ASSERT_EQ(two.getChannel(0)->elementCount, level2->count);
    EXPECT_EQ(0, std::memcmp(two.getChannel(0)->data, level2->data.data(), level2->data.size()));
    // Level 2 is two splits past the base: 2 x 4 x 4 = 32 faces.
    EXPECT_EQ(two.getNumFaces(), 32u);
    EXPECT_EQ(two.getChannel(2000)->elementCount, 32u);
    EXPECT_EQ(two.getChannel(1000)->elementCount, uint32_t(mesh.vertices.size()));
    expectConsistent(two);
    MeshVoxel finest;
    // The block holds levels 0 to 3, so a request for level 9 is held to the finest one and does
    // not fail.
    ASSERT_TRUE(load(finest, block, 9, nullptr).isSuccess());
    EXPECT_EQ(finest.getNumFaces(), 128u);
    // Decoded channels are slices of the one block, 8-byte aligned; the level channels are gone
    // from the memory figure.
    const auto* base = static_cast<const char*>(finest.dataBlock());
    for (int i = 0; i < finest.getNumChannels(); ++i) {
        const MeshChannel& c = finest.channel(i);
        if (c.data) {
            EXPECT_EQ((static_cast<const char*>(c.data) - base) % 8, 0);
            EXPECT_LE(uint64_t(static_cast<const char*>(c.data) - base) + c.dataSize(),
                      finest.dataBlockSize());
        }
    }
    uint64_t held = MeshVoxel::fixedOverhead();
    for (int i = 0; i < finest.getNumChannels(); ++i) {
        // Each channel costs its header even when its data is gone; padding between the aligned
        // slices is not part of the sum.
        held += sizeof(MeshChannel) + (finest.channel(i).data ? finest.channel(i).dataSize() : 0);
    }
    EXPECT_EQ(finest.getMemoryUsage(), held);
}

TEST(LevelDecoding, MissingReplacementAndRawBase) {
    // One triangle: its 12-byte base faces are raw, the level faces compressed.
    std::vector<std::array<float, 3>> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<std::array<int32_t, 3>> f = {{0, 1, 2}};
    std::vector<Channel> channels = levelChannels(splitLevels(v, f, 3));
    MeshVoxel one;
    ASSERT_TRUE(load(one, voxelBlock(channels, nullptr, true), 2, nullptr).isSuccess());
    // Two splits of one triangle give 4 x 4 = 16 faces.
    EXPECT_EQ(one.getNumFaces(), 16u);
    expectConsistent(one);
    // Without the level-2 normals, channel 4 decodes empty.
    std::erase_if(channels, [](const Channel& c) { return c.id == 30130; });
    MeshVoxel missing;
    ASSERT_TRUE(load(missing, voxelBlock(channels, nullptr, true), 2, nullptr).isSuccess());
    EXPECT_EQ(missing.getChannel(4)->elementCount, 0u);
    EXPECT_EQ(missing.getChannel(4)->data, nullptr);
    // The absent normals cost just their own channel; the faces still reach level 2.
    EXPECT_EQ(missing.getNumFaces(), 16u);
}

TEST(LevelDecoding, ViewDependent) {
    const Bytes block = levelBlock(quad, 4);
    // From this far away no edge earns a split, so the 2 base triangles and their 4 corners come
    // out.
    View far(0.5f, 0.5f, 1e9f);
    MeshVoxel base;
    ASSERT_TRUE(load(base, block, 0, &far).isSuccess());
    EXPECT_EQ(base.getNumFaces(), 2u);
    EXPECT_EQ(base.getChannel(0)->elementCount, 4u);
    EXPECT_EQ(far.lastFlag, 3);
    expectConsistent(base);
    View near(0.5f, 0.5f, 0.1f);
    MeshVoxel fine;
    ASSERT_TRUE(load(fine, block, 0, &near, 1e-6f).isSuccess());
    EXPECT_EQ(fine.getNumFaces(), 128u);
    expectConsistent(fine);
    // A vertex at the viewpoint has full detail.
    View at(0.0f, 0.0f, 0.0f);
    MeshVoxel corner;
    ASSERT_TRUE(load(corner, block, 0, &at).isSuccess());
    // Just a lower bound: the test does not fix how far refinement spreads from the one corner at
    // the viewpoint.
    EXPECT_GT(corner.getNumFaces(), 2u);
    expectConsistent(corner);
}

TEST(LevelDecoding, RandomViewsStayConsistent) {
    std::mt19937 rng(3);
    // The grid spans 0 to 16 in x and y, so these viewpoints fall inside it and up to 3 units
    // outside on either side.
    std::uniform_real_distribution<float> pos(-3.0f, 19.0f), q(0.01f, 3.0f);
    const Bytes blocks[] = {levelBlock(quad, 4), levelBlock(tetrahedron, 3),
                            levelBlock([](auto& v, auto& f) { grid(16, v, f); }, 3)};
    // round % 3 takes the three blocks in turn, 20 views for each.
    for (int round = 0; round < 60; ++round) {
        View view(pos(rng), pos(rng), pos(rng) * 0.3f, 0.02f, 1.0f);
        MeshVoxel v;
        ASSERT_TRUE(load(v, blocks[round % 3], 0, &view, q(rng)).isSuccess());
        expectConsistent(v);
    }
}

TEST(LevelDecoding, NoVertexLeftPending) {
    // Off the origin, a vertex left at half a midpoint would fall outside the base's box.
    std::vector<std::array<float, 3>> v;
    std::vector<std::array<int32_t, 3>> f;
    grid(4, v, f);
    // Moves the 4 x 4 grid to 100..104 in x and y and onto the plane z = 50. The midpoint of 100
    // and 101 is 100.5; left at half, it would be 50.25 and fail the checks below.
    for (auto& p : v) {
        p[0] += 100.0f;
        p[1] += 100.0f;
        p[2] = 50.0f;
    }
    const Bytes block = voxelBlock(levelChannels(splitLevels(v, f, 4)), nullptr, true);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(95.0f, 110.0f);
    for (int round = 0; round < 40; ++round) {
        View view(pos(rng), pos(rng), 50.0f + pos(rng) - 95.0f, 0.05f, 1.0f);
        MeshVoxel m;
        ASSERT_TRUE(load(m, block, 0, &view).isSuccess());
        expectConsistent(m);
        const MeshChannel* c = m.getLaidOutChannel(0);
        const auto* p = static_cast<const Vector*>(c->data);
        for (uint32_t i = 0; i < c->elementCount; ++i) {
            ASSERT_GE(p[i].x, 100.0f) << round << " vertex " << i;
            ASSERT_LE(p[i].x, 104.0f);
            ASSERT_GE(p[i].y, 100.0f);
            // Exact comparison is right here: the midpoint of 50 and 50 has no rounding error.
            ASSERT_EQ(p[i].z, 50.0f);
        }
    }
}

TEST(LevelDecoding, HostileInput) {
    std::vector<std::array<float, 3>> v;
    std::vector<std::array<int32_t, 3>> f;
    quad(v, f);
    BlockFields fields;
    // Stored uncompressed, so that a changed word reaches the decoder as it is instead of spoiling
    // a compressed stream.
    const Bytes block = voxelBlock(levelChannels(splitLevels(v, f, 3)), &fields, false);
    View near(0.5f, 0.5f, 0.2f);
    // A step of 7 makes the cuts fall at every alignment within a word, not just between fields.
    for (size_t n = 0; n < block.size(); n += 7) {
        const Bytes cut(block.begin(), block.begin() + long(n));
        MeshVoxel a;
        EXPECT_TRUE(load(a, cut, 0, &near).isError());
    }
    // Mutated words all over the block: counts, indices, sizes, level counts.
    std::mt19937 rng(11);
    int decoded = 0;
    for (int round = 0; round < 400; ++round) {
        Bytes edited = block;
        const size_t at = 4 * (rng() % (edited.size() / 4));
        const uint32_t values[] = {0, 1, 2, 3, 7, 0x7FFFFFFF, 0xFFFFFFFF, uint32_t(rng())};
        const uint32_t value = values[rng() % 8];
        std::memcpy(edited.data() + at, &value, 4);
        // Each changed block is decoded twice, once by view and once at the fixed level 2, since
        // the two take different paths.
        for (const VoxelLoadRequest* request : {static_cast<const VoxelLoadRequest*>(&near),
                                                static_cast<const VoxelLoadRequest*>(nullptr)}) {
            MeshVoxel m;
            if (load(m, edited, 2, request).isSuccess()) {
                ++decoded;
                if (m.getLaidOutChannel(0) && m.getLaidOutChannel(1)) {
                    const MeshChannel* p = m.getLaidOutChannel(0);
                    const auto* idx = static_cast<const int32_t*>(m.getLaidOutChannel(1)->data);
                    for (uint32_t i = 0; request && i < 3 * m.getNumFaces(); ++i) {
                        ASSERT_LT(uint32_t(idx[i]), p->elementCount);
                    }
                }
            }
        }
    }
    // If every changed block were refused, the index checks above would never run and the test
    // would prove nothing.
    EXPECT_GT(decoded, 0);
}

TEST(LevelDecoding, ThroughTheReader) {
    Voxel voxel;
    voxel.block = levelBlock(quad, 4);
    TempDir dir;
    const std::string path = dir.write("levels.kvmesh", kvmeshFile({{voxel}}));
    DefMeshFile file;
    ASSERT_TRUE(file.init(path.c_str()).isSuccess());
    file.setDecodeSwitch(2);
    MeshVoxel* fixed = file.getVoxelByIndex(0, nullptr);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->getNumFaces(), 32u);
    // Without this release the record would stay loaded, and the next get would return the same
    // 32-face voxel whatever its request.
    file.releaseVoxel(fixed, nullptr);
    View near(0.5f, 0.5f, 0.1f);
    file.setDecoderFlag(9);
    file.setLevelQuality(1e-6f);
    // The decode switch is still 2, yet 128 faces come out: a view request takes precedence over
    // the fixed level.
    MeshVoxel* viewed = file.getVoxelWithRequest(0, nullptr, &near);
    ASSERT_TRUE(viewed);
    EXPECT_EQ(viewed->getNumFaces(), 128u);
    EXPECT_EQ(near.lastFlag, 9);
    file.releaseVoxel(viewed, nullptr);
}

} // namespace
