/*
 * Checks the hair and particle sources on small archives built in memory, plus one curve file from
 * the source tree. Most tests follow one path: an ArchiveBuilder describes the objects, hair() or
 * points() wraps one of them, and buildVoxel() or getBBox() is compared with numbers worked out by
 * hand. Channels are looked up by raw id, so the tests also pin the ids that the sources write.
 * The AlembicFileRecord holds the settings and is handed over by address, so it has to outlive the
 * source made from it.
 */
#include "kova_source_dir.h"
#include "scene/alembic/alembic_hair.h"

#include "platform/alembic/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace KUtils;
using namespace Alembic::AbcTesting;
using Alembic::AbcCoreFactory::IFactory;

namespace {

// A built voxel belongs to the caller, and its channel data is released by a separate call that
// has to come before the delete.
struct FreeVoxel {
    void operator()(MeshVoxel* v) const {
        v->freeData();
        delete v;
    }
};
using VoxelPtr = std::unique_ptr<MeshVoxel, FreeVoxel>;

// The set of channel ids, which lets a test state exactly what a build contains, with nothing
// missing and nothing extra.
std::set<int> ids(const MeshVoxel& v) {
    std::set<int> out;
    for (int i = 0; i < v.getNumChannels(); ++i) {
        out.insert(v.channel(i).id);
    }
    return out;
}

// Copies a channel's bytes out as a flat array of T. Vectors therefore come back as three floats
// each, so index 6 is the x of the third point. A missing channel gives an empty array, which the
// size checks in the tests catch.
template <class T>
std::vector<T> values(const MeshVoxel& v, uint16_t id) {
    const MeshChannel* c = v.getChannel(id);
    if (!c || !c->data) {
        return {};
    }
    const T* p = static_cast<const T*>(c->data);
    return std::vector<T>(p, p + c->dataSize() / sizeof(T));
}

// Wraps the object and gives the source its transforms, which the voxel's transform channel and
// the world bounds are taken from.
template <class SOURCE, class OBJECT>
std::unique_ptr<SOURCE> make(AlembicFileRecord& file, const IObject& o) {
    auto s = std::make_unique<SOURCE>(&file, OBJECT(o, kWrapExisting));
    std::vector<IObject> stack;
    for (IObject p = o; p.valid(); p = p.getParent()) {
        // Each parent goes in front, so the stack runs from the archive's top object down to o.
        stack.insert(stack.begin(), p);
    }
    double start = kNoTime, end = -kNoTime;
    s->collectTransforms(stack, start, end);
    return s;
}

std::unique_ptr<AlembicHair> hair(AlembicFileRecord& file, const IArchive& a, const char* name) {
    return make<AlembicHair, ICurves>(file, a.getTop().getChild(name));
}

std::unique_ptr<AlembicParticle> points(AlembicFileRecord& file, const IArchive& a,
                                        const char* name) {
    return make<AlembicParticle, IPoints>(file, a.getTop().getChild(name));
}

// Two strands of two vertices each (four points along x).
CompoundBuilder& twoStrands(ArchiveBuilder& b, const char* name) {
    CompoundBuilder& g = b.top().addChild(name).geomSchema("AbcGeom_Curve_v2");
    g.array<P3fTPTraits>("P", {{V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0), V3f(3, 0, 0)}});
    g.array<Int32TPTraits>("nVertices", {{2, 2}});
    return g;
}

} // namespace

// Covers each place a width can come from, with a multiplier of 2 that separates diameters from
// radii. A width or pscale of 0.2 is a diameter, 0.2 * 2 / 2 = 0.2, while .radius gives 0.2 * 2 =
// 0.4. Two values per curve or one constant don't match four vertices, and the multiplier becomes
// the radius.
TEST(AlembicHair, RadiusFromWidthsRadiusOrPscale) {
    ArchiveBuilder b;
    twoStrands(b, "widths")
        .geomParam<Float32TPTraits>("width", {{0.2f, 0.4f, 0.6f, 0.8f}}, {}, kVertexScope);
    twoStrands(b, "radius")
        .compound(".arbGeomParams")
        .array<Float32TPTraits>(".radius", {{0.2f, 0.4f, 0.6f, 0.8f}});
    twoStrands(b, "pscale")
        .compound(".arbGeomParams")
        .array<Float32TPTraits>("pscale", {{0.2f, 0.4f, 0.6f, 0.8f}});
    twoStrands(b, "perCurve")
        .geomParam<Float32TPTraits>("width", {{0.2f, 0.4f}}, {}, kUniformScope);
    twoStrands(b, "constant").geomParam<Float32TPTraits>("width", {{0.2f}}, {}, kConstantScope);
    const IArchive archive = b.archive();
    struct Case {
        const char* name;
        std::vector<float> radii; // multiplier 2
    };
    const Case cases[] = {
        {"widths", {0.2f, 0.4f, 0.6f, 0.8f}}, {"radius", {0.4f, 0.8f, 1.2f, 1.6f}},
        {"pscale", {0.2f, 0.4f, 0.6f, 0.8f}}, {"perCurve", {2, 2, 2, 2}},
        {"constant", {2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        AlembicFileRecord file;
        file.settings.hairWidthMultiplier = 2.0f;
        auto h = hair(file, archive, c.name);
        VoxelPtr v(h->buildVoxel(0, 0.0, 0.04f));
        ASSERT_TRUE(v) << c.name;
        const std::vector<float> r = values<float>(*v, 16);
        ASSERT_EQ(r.size(), 4u) << c.name;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(r[i], c.radii[i]) << c.name << " " << i;
        }
        // Faces of a hair source are its strands, so four vertices in two strands give 2.
        EXPECT_EQ(h->getNumFaces(0.0), 2);
    }
}

// The strand counts must be present, not negative, and add up to no more than the four points.
// Fewer is allowed, and the spare vertex stays in the position channel.
TEST(AlembicHair, StrandCountsAgainstThePoints) {
    struct Case {
        const char* what;
        std::vector<int32_t> counts;
        bool built;
    };
    const Case cases[] = {
        {"fewer than the points", {2, 1}, true},
        {"exactly the points", {3, 1}, true},
        {"more than the points", {3, 2}, false},
        {"negative", {5, -1}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        ArchiveBuilder b;
        CompoundBuilder& g = b.top().addChild("h").geomSchema("AbcGeom_Curve_v2");
        g.array<P3fTPTraits>("P", {{V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0), V3f(3, 0, 0)}});
        g.array<Int32TPTraits>("nVertices", {c.counts});
        const IArchive archive = b.archive();
        AlembicFileRecord file;
        auto h = hair(file, archive, "h");
        VoxelPtr v(h->buildVoxel(0, 0.0, 0.04f));
        EXPECT_EQ(v != nullptr, c.built) << c.what;
        if (v) {
            EXPECT_EQ(values<int32_t>(*v, 15), c.counts) << c.what;
            // All four points are kept, also for {2, 1}, which uses just three of them.
            EXPECT_EQ(v->getChannel(14)->elementCount, 4u);
            // The ownership bit tells how the data is held and not what it describes, so it is
            // masked out before comparing.
            EXPECT_EQ(v->getChannel(15)->flags & ~kChannelOwned, uint32_t(kChannelHairData2));
            EXPECT_EQ(v->getChannel(21)->flags & ~kChannelOwned, uint32_t(kChannelHairData1));
        }
    }
}

// Fixes the channel sets of preview and full builds. The hair preview has positions and strand
// counts, the particle preview positions and radii, next to the transform and voxel index. Hair
// also shows channel 52, because setIndex is given.
TEST(AlembicHair, PreviewBuildsCarryOnlyTheStrands) {
    ArchiveBuilder b;
    twoStrands(b, "h").geomParam<Float32TPTraits>("width", {{0.2f, 0.4f, 0.6f, 0.8f}}, {},
                                                  kVertexScope);
    auto& pts = b.top().addChild("p").geomSchema("AbcGeom_Points_v1");
    pts.array<P3fTPTraits>("P", {{V3f(0, 0, 0), V3f(1, 0, 0)}});
    pts.array<Uint64TPTraits>(".pointIds", {{1, 2}});
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    file.settings.previewBuild = 1;
    auto h = hair(file, archive, "h");
    h->setIndex = 3;
    VoxelPtr hv(h->buildVoxel(0, 0.0, 0.04f));
    ASSERT_TRUE(hv);
    EXPECT_EQ(ids(*hv), (std::set<int>{14, 15, 47, 50, 52}));
    auto p = points(file, archive, "p");
    VoxelPtr pv(p->buildVoxel(1, 0.0, 0.04f));
    ASSERT_TRUE(pv);
    EXPECT_EQ(ids(*pv), (std::set<int>{30, 31, 47, 50}));

    // Settings are read at each build through the file record, so the same source now gives a full
    // voxel. It has no displacement channel: with a single sample and no velocities there is
    // nothing to derive one from.
    file.settings.previewBuild = 0;
    VoxelPtr full(p->buildVoxel(1, 0.0, 0.04f));
    EXPECT_EQ(ids(*full), (std::set<int>{30, 31, 34, 35, 47, 50}));
}

TEST(AlembicHair, HeterogeneousStrandsMoveAlongTheirVelocities) {
    // Sample 0: one strand of four; sample 1: two of two, the points 10 further on. The next
    // sample would say 10, the velocities say 1 per second.
    ArchiveBuilder b;
    // One sample per second starting at 0, so sample 1 lies at 1.0.
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0, 0.0));
    CompoundBuilder& g = b.top().addChild("h").geomSchema("AbcGeom_Curve_v2");
    const std::vector<V3f> p0{V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0), V3f(3, 0, 0)};
    const std::vector<V3f> p1{V3f(10, 0, 0), V3f(11, 0, 0), V3f(12, 0, 0), V3f(13, 0, 0)};
    g.array<P3fTPTraits>("P", {p0, p1}, ts);
    g.array<Int32TPTraits>("nVertices", {{4}, {2, 2}}, ts);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    g.array<V3fTPTraits>(".velocities",
                         {std::vector<V3f>(4, V3f(1, 0, 0)),
                          {V3f(1, 0, 0), V3f(1, 0, 0), V3f(nan, 0, 0), V3f(1, 0, 0)}},
                         ts);
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    auto h = hair(file, archive, "h");
    // Changing strand counts rule out blending, so the build reads one sample and shifts it along
    // the velocities.
    EXPECT_EQ(h->interpolate, 0);
    // 0.25 s before sample 1: its points moved back by 0.25.
    VoxelPtr v(h->buildVoxel(0, 0.75, 0.5f));
    ASSERT_TRUE(v);
    const std::vector<float> d = values<float>(*v, 17);
    ASSERT_EQ(d.size(), 12u);
    // 1 per second over 0.5 s gives 0.5. A difference between the two samples would have shown up
    // as a far larger number.
    EXPECT_FLOAT_EQ(d[0], 0.5f) << "velocity times the interval, not the next sample";
    EXPECT_FLOAT_EQ(d[6], 0.0f) << "a NaN velocity gives no displacement";
    const std::vector<float> p = values<float>(*v, 14);
    // Sample 1 has this point at 10, and the requested time is 0.25 s earlier: 10 + 0.5 * (-0.25 /
    // 0.5) = 9.75.
    EXPECT_FLOAT_EQ(p[0], 9.75f);
    EXPECT_EQ(values<int32_t>(*v, 15), (std::vector<int32_t>{2, 2}));
}

// The largest width, 1.0, is a diameter and gives a margin of 0.5 on each side: x from 0 - 0.5 to
// 3 + 0.5, and y up to 1 + 0.5. The point with a NaN x has a finite y of 50, which must not get in
// either, so the point is rejected as a whole.
TEST(AlembicHair, PreciseBoundsSkipNaNPointsAndGrowByTheRadius) {
    ArchiveBuilder b;
    CompoundBuilder& g = b.top().addChild("h").geomSchema("AbcGeom_Curve_v2");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    g.array<P3fTPTraits>("P", {{V3f(0, 0, 0), V3f(nan, 50, 0), V3f(2, 1, 0), V3f(3, 0, 0)}});
    g.array<Int32TPTraits>("nVertices", {{2, 2}});
    g.geomParam<Float32TPTraits>("width", {{0.2f, 0.2f, 1.0f, 0.2f}}, {}, kVertexScope);
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    // Forces the walk over the points, which is the path under test; this object has no stored
    // box.
    file.settings.boundsMode = kBoundsOverInterval;
    auto h = hair(file, archive, "h");
    Box box;
    h->getBBox(box, 0.0, 0.04f);
    EXPECT_FLOAT_EQ(box.min[0], -0.5f) << "grown by the largest radius, 0.5";
    EXPECT_FLOAT_EQ(box.max[0], 3.5f);
    EXPECT_FLOAT_EQ(box.max[1], 1.5f) << "the NaN point's 50 is left out";
}

// Usable widths and an untouched multiplier lead to the stored box, which is why the result
// follows its 10 and not the points' 3. Extents of 10, 2 and 4 grow by 0.5, 0.1 and 0.2 on each
// side, and the hair radius is not added.
TEST(AlembicHair, HairMarginGrowsStoredBoundsByFivePercent) {
    ArchiveBuilder b;
    twoStrands(b, "h")
        .geomParam<Float32TPTraits>("width", {{0.2f, 0.4f, 0.6f, 0.8f}}, {}, kVertexScope)
        .scalar<Box3dTPTraits>(".selfBnds", {Box3d(V3d(0, 0, 0), V3d(10, 2, 4))});
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    file.settings.hairMargin = 1;
    auto h = hair(file, archive, "h");
    Box box;
    h->getBBox(box, 0.0, 0.04f);
    const float expected[6] = {-0.5f, -0.1f, -0.2f, 10.5f, 2.1f, 4.2f};
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(box.min[k], expected[k]) << k;
        EXPECT_FLOAT_EQ(box.max[k], expected[3 + k]) << k;
    }
}

// Strand 0 takes index 1. Strand 1 has index 7, which names none of the two paths, and strand 2
// lies past the end of the index sample, so both take path 0.
TEST(AlembicHair, MaterialPathIndicesStayInside) {
    ArchiveBuilder b;
    CompoundBuilder& g = b.top().addChild("h").geomSchema("AbcGeom_Curve_v2");
    g.array<P3fTPTraits>("P", {std::vector<V3f>(6, V3f(0, 0, 0))});
    g.array<Int32TPTraits>("nVertices", {{2, 2, 2}});
    // Two paths, an index sample of two entries for three strands, one naming no path.
    g.compound(".arbGeomParams")
        .geomParam<StringTPTraits>("shop_materialpath", {{"/m/a", "/m/b"}}, {{1, 7}},
                                   kUniformScope);
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    auto h = hair(file, archive, "h");
    // Without collected paths the build would skip channel 53, so this has to hold before the
    // values mean anything.
    ASSERT_TRUE(h->materialPaths());
    VoxelPtr v(h->buildVoxel(0, 0.0, 0.04f));
    ASSERT_TRUE(v);
    EXPECT_EQ(values<int32_t>(*v, 53), (std::vector<int32_t>{1, 0, 0}));
}

// Also covers both places where UVs are found: "uv" sits on the schema itself, the other two among
// the extra parameters.
TEST(AlembicHair, UVsPerVertexOrRepeatedOverEachStrand) {
    // Two strands of two vertices. A uniform set gives each strand's value to all its vertices;
    // a set whose count fits neither the strands nor the vertices is dropped.
    ArchiveBuilder b;
    CompoundBuilder& g = twoStrands(b, "h");
    g.geomParam<V2fTPTraits>("uv", {{V2f(0.25f, 0.5f), V2f(0.75f, 1.0f)}}, {}, kUniformScope);
    g.compound(".arbGeomParams")
        .geomParam<V2fTPTraits>("uvPoints", {{V2f(0, 0), V2f(0.1f, 0), V2f(0.2f, 0), V2f(0.3f, 0)}},
                                {}, kVertexScope)
        .geomParam<V2fTPTraits>("uvShort", {{V2f(1, 1), V2f(2, 2), V2f(3, 3)}}, {}, kVertexScope);
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    auto h = hair(file, archive, "h");
    // All three names are collected, also that of the set which doesn't fit; its count is checked
    // only when a voxel is built.
    ASSERT_EQ(h->uvSetNames.count(), 3);
    VoxelPtr v(h->buildVoxel(0, 0.0, 0.04f));
    ASSERT_TRUE(v);
    // Maps each name to its channel id, so the test doesn't depend on the order in which the sets
    // were collected.
    std::map<std::string, int> channelOf;
    for (int j = 0; j < h->uvSetNames.count(); ++j) {
        channelOf[h->uvSetNames[j].c_str()] = 1000 + j;
    }
    // Each strand's value appears twice, once per vertex, with a third component of 0.
    EXPECT_EQ(values<float>(*v, uint16_t(channelOf["uv"])),
              (std::vector<float>{0.25f, 0.5f, 0, 0.25f, 0.5f, 0, 0.75f, 1, 0, 0.75f, 1, 0}));
    EXPECT_EQ(values<float>(*v, uint16_t(channelOf["uvPoints"])),
              (std::vector<float>{0, 0, 0, 0.1f, 0, 0, 0.2f, 0, 0, 0.3f, 0, 0}));
    EXPECT_EQ(v->getChannel(uint16_t(channelOf["uvShort"])), nullptr)
        << "three values for two strands of four vertices";
}

// Runs the hair source on an archive read from disk through the factory. Its widths come from the
// schema and have one value per vertex, so each radius must be half the width that the Alembic API
// returns directly.
TEST(AlembicHair, PublicCurves) {
    IFactory factory;
    const IArchive archive =
        factory.getArchive(std::string(KOVA_SOURCE_DIR) + "/platform/alembic/testdata/curves1.abc");
    AlembicFileRecord file;
    auto h = hair(file, archive, "really_long_curves_name");
    // Shows that the schema's own widths were chosen, since .radius would have left this at 0.
    EXPECT_EQ(h->widthsAreDiameters, 1);
    VoxelPtr v(h->buildVoxel(0, 0.0, 0.04f));
    ASSERT_TRUE(v);
    // The file's own counts (its points hold garbage, but 12 of them).
    EXPECT_EQ(values<int32_t>(*v, 15), (std::vector<int32_t>{8, 4}));
    // Opened a second time through the plain API, to compare against the file's values and not
    // against numbers copied into the test.
    const ICurves curves(archive.getTop().getChild("really_long_curves_name"), kWrapExisting);
    const auto widths =
        curves.getSchema().getWidthsParam().getValueProperty().getValue(ISampleSelector(0.0));
    const std::vector<float> r = values<float>(*v, 16);
    ASSERT_EQ(r.size(), 12u);
    ASSERT_EQ(widths->size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_FLOAT_EQ(r[i], (*widths)[i] * 0.5f) << i;
    }
}

namespace {

// Two samples a second apart; ids as given.
void pointSet(ArchiveBuilder& b, const char* name, const std::vector<std::vector<V3f>>& p,
              const std::vector<std::vector<uint64_t>>& ids,
              const std::vector<std::vector<V3f>>& vel) {
    // A spacing of one second lets the velocities and the sample differences in the tests be read
    // directly as units per second.
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0, 0.0));
    CompoundBuilder& g = b.top().addChild(name).geomSchema("AbcGeom_Points_v1");
    g.array<P3fTPTraits>("P", p, ts);
    g.array<Uint64TPTraits>(".pointIds", ids, ts);
    // With no velocities given the property is not written at all, which differs from writing an
    // empty one.
    if (!vel.empty()) {
        g.array<V3fTPTraits>(".velocities", vel, ts);
    }
}

} // namespace

// The three sets separate the ways a displacement is found. A single id sample makes the ids
// constant and the order stable; two different ones make it unstable. The velocities point along z
// and the sample motion along y, so the axis of the result shows which source was used.
TEST(AlembicParticle, DisplacementByOrderStability) {
    const std::vector<V3f> a{V3f(0, 0, 0), V3f(1, 0, 0)};
    const std::vector<V3f> a10{V3f(0, 10, 0), V3f(1, 10, 0)};
    const std::vector<V3f> three{V3f(0, 0, 0), V3f(1, 0, 0), V3f(2, 0, 0)};
    const std::vector<V3f> vel2(2, V3f(0, 0, 2));
    const std::vector<V3f> vel3(3, V3f(0, 0, 2));
    ArchiveBuilder b;
    pointSet(b, "stable", {a, a10}, {{1, 2}}, {vel2, vel2});
    pointSet(b, "grows", {a, three}, {{1, 2}}, {vel2, vel3});
    pointSet(b, "born", {a, three}, {{1, 2}, {1, 2, 3}}, {vel2, vel3});
    const IArchive archive = b.archive();
    struct Case {
        const char* name;
        double time;
        int32_t stable;
        float d[3];     // displacement of particle 0 over 0.5 s
        float p0y, p0z; // particle 0 after the build
    };
    const Case cases[] = {
        // Interpolated a quarter of the way to y = 10; at t + 0.5 = 0.75 it is 5 further.
        {"stable", 0.25, 1, {0, 5.0f, 0}, 2.5f, 0.0f},
        // Constant ids, but 3 points at t + 0.5: velocities.
        {"grows", 0.75, 1, {0, 0, 1}, 0.0f, 0.0f},
        // Ids change: sample 1 read 0.25 s early, moved back along the velocities.
        {"born", 0.75, 0, {0, 0, 1}, 0.0f, -0.5f},
    };
    for (const Case& c : cases) {
        AlembicFileRecord file;
        auto p = points(file, archive, c.name);
        // Checked first, because the expected positions and displacements below depend on it.
        EXPECT_EQ(p->stableOrder, c.stable) << c.name;
        VoxelPtr v(p->buildVoxel(0, c.time, 0.5f));
        ASSERT_TRUE(v) << c.name;
        const std::vector<float> d = values<float>(*v, 32);
        ASSERT_GE(d.size(), 3u) << c.name;
        for (int k = 0; k < 3; ++k) {
            // For the stable set the points stand at y = 2.5 at 0.25 and at 7.5 at 0.75, which is
            // 5 further. The other two take 2 per second over 0.5 s, which is 1 along z.
            EXPECT_FLOAT_EQ(d[size_t(k)], c.d[k]) << c.name << " " << k;
        }
        const std::vector<float> pos = values<float>(*v, 30);
        EXPECT_FLOAT_EQ(pos[1], c.p0y) << c.name;
        // Only the unstable set is shifted: 1 * (-0.25 / 0.5) = -0.5. The stable ones were read at
        // the requested time already.
        EXPECT_FLOAT_EQ(pos[2], c.p0z) << c.name;
        EXPECT_EQ(v->getChannel(30)->flags & ~kChannelOwned, uint32_t(kChannelParticleData));
    }
}

// With a multiplier of 3, a width of 0.5 is a diameter and gives 0.75, while a pscale of 0.5 is
// taken as a radius and gives 1.5; for hair it would be halved. A single width for two particles
// doesn't match, and both get the multiplier itself.
TEST(AlembicParticle, RadiusRules) {
    ArchiveBuilder b;
    // Returns the builder by reference, so that each case can chain its own width property onto
    // the common points.
    auto add = [&](const char* name) -> CompoundBuilder& {
        CompoundBuilder& g = b.top().addChild(name).geomSchema("AbcGeom_Points_v1");
        g.array<P3fTPTraits>("P", {{V3f(0, 0, 0), V3f(1, 0, 0)}});
        g.array<Uint64TPTraits>(".pointIds", {{1, 2}});
        return g;
    };
    add("widths").array<Float32TPTraits>(".widths", {{0.5f, 1.0f}});
    add("pscale").compound(".arbGeomParams").array<Float32TPTraits>("pscale", {{0.5f, 1.0f}});
    add("constant").array<Float32TPTraits>(".widths", {{0.5f}});
    const IArchive archive = b.archive();
    struct Case {
        const char* name;
        float r0, r1; // multiplier 3
    };
    const Case cases[] = {{"widths", 0.75f, 1.5f}, {"pscale", 1.5f, 3.0f}, {"constant", 3, 3}};
    for (const Case& c : cases) {
        AlembicFileRecord file;
        file.settings.particleWidthMultiplier = 3.0f;
        auto p = points(file, archive, c.name);
        VoxelPtr v(p->buildVoxel(0, 0.0, 0.04f));
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(values<float>(*v, 31), (std::vector<float>{c.r0, c.r1})) << c.name;
    }
}

// The same points and stored box are placed once at the top and once under a transform that moves
// 10 along x per second. Widths are present and the multiplier is left alone, so the stored box is
// used and no radius is added to it.
TEST(AlembicParticle, StoredBoundsCoverTheIntervalUnderAnAnimatedTransform) {
    ArchiveBuilder b;
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0, 0.0));
    auto fill = [](CompoundBuilder& g) {
        g.array<P3fTPTraits>("P", {{V3f(0, 0, 0), V3f(1, 1, 1)}});
        g.array<Uint64TPTraits>(".pointIds", {{1, 2}});
        g.array<Float32TPTraits>(".widths", {{0.1f, 0.1f}});
        g.scalar<Box3dTPTraits>(".selfBnds", {Box3d(V3d(0, 0, 0), V3d(1, 1, 1))});
    };
    fill(b.top().addChild("still").geomSchema("AbcGeom_Points_v1"));
    auto& x = b.top().addXform("x", {translate(0, 0, 0), translate(10, 0, 0)}, ts);
    fill(x.addChild("moved").geomSchema("AbcGeom_Points_v1"));
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    auto still = points(file, archive, "still");
    auto moved =
        make<AlembicParticle, IPoints>(file, archive.getTop().getChild("x").getChild("moved"));
    Box a, c;
    still->getBBox(a, 0.0, 0.5f);
    moved->getBBox(c, 0.0, 0.5f);
    EXPECT_FLOAT_EQ(a.max[0], 1.0f);
    // Half a second in, the transform has moved by 5, so the unit box ends at 5 + 1 = 6. The
    // minimum stays at 0 because the box at the start of the interval is part of the union.
    EXPECT_FLOAT_EQ(c.max[0], 6.0f) << "the box at t + 0.5 under the moved transform";
    EXPECT_FLOAT_EQ(c.min[0], 0.0f);
}
