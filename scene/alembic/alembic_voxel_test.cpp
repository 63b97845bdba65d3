/*
 * Checks how an AlembicVoxel source and its helper functions read an Alembic archive. Most tests
 * fill an ArchiveBuilder, open the result with archive(), and hand its property compounds or
 * object stacks to a TestSource. The collect calls come first because they fill the names and
 * transforms that the channel and world transform calls then use. Channels that a source fills are
 * held in Owned so that their data is freed. The last test needs no archive and checks how an
 * AlembicFileRecord numbers names.
 */
#include "scene/alembic/alembic_voxel.h"

#include "platform/alembic/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace KUtils;
using namespace Alembic::AbcTesting;

namespace {

// A source of a fixed kind with nothing of its own to build.
class TestSource final : public AlembicVoxel {
public:
    // The kind is chosen per test, so one class stands in for meshes, particles and hair. The
    // collect and add functions are called directly, which is why the box and voxel overrides can
    // stay empty.
    TestSource(AlembicFileRecord* file, uint32_t kind) : AlembicVoxel(file), m_kind(kind) {}
    uint32_t getKindFlags() override { return kindBits | m_kind; }
    void getBBox(Box& out, double, float) override { out = Box(); }
    MeshVoxel* buildVoxel(int32_t, double, float) override { return nullptr; }

private:
    uint32_t m_kind;
};

// Frees the channel when the scope ends. This also covers a failed ASSERT, which returns from the
// test early.
struct Owned {
    MeshChannel c;
    ~Owned() { c.freeData(); }
};

// Copies the table into a plain vector, so that one EXPECT_EQ compares order, count and contents
// together.
std::vector<std::string> strings(const Table<CharString, 100>& t) {
    std::vector<std::string> out;
    for (const CharString& s : t) {
        out.push_back(s.c_str());
    }
    return out;
}

// The stack of objects from the top down to path's last name.
std::vector<IObject> stackTo(const IArchive& archive, const std::vector<std::string>& path) {
    // The top object counts as an entry, so the stack is one longer than the path: {"a", "s"}
    // gives top, a, s.
    std::vector<IObject> stack{archive.getTop()};
    for (const std::string& name : path) {
        stack.push_back(stack.back().getChild(name));
    }
    return stack;
}

// Builds one transform sample with its operations in list order. The order matters, since the
// compatibility rules and the resulting matrix both depend on it.
XformSample ops(std::initializer_list<XformOp> list, bool inherits = true) {
    XformSample s;
    for (const XformOp& op : list) {
        s.addOp(op);
    }
    s.setInheritsXforms(inherits);
    return s;
}

XformOp rotZ(double degrees) {
    XformOp op(kRotateZOperation);
    op.setAngle(degrees);
    return op;
}

// The hint is a parameter because two samples with the same operation types can still be
// incompatible through their hints.
XformOp move(double x, double y, double z, uint8_t hint = kTranslateHint) {
    XformOp op(kTranslateOperation, hint);
    op.setVector(V3d(x, y, z));
    return op;
}

XformOp scale(double s) {
    XformOp op(kScaleOperation);
    op.setVector(V3d(s, s, s));
    return op;
}

// Rotation about z plus a translation along x, laid out for row vectors: the translation sits in
// row 3, and at 90 degrees the first row is (0, 1, 0), so x turns into y. The entries not set here
// keep the identity that M44d starts with.
XformOp matrixOp(double degreesZ, double tx) {
    const double r = degreesZ * M_PI / 180.0;
    M44d m;
    m[0][0] = std::cos(r);
    m[0][1] = std::sin(r);
    m[1][0] = -std::sin(r);
    m[1][1] = std::cos(r);
    m[3][0] = tx;
    XformOp op(kMatrixOperation);
    op.setMatrix(m);
    return op;
}

// Multiplies p as a row vector by the 3x3 part and then adds the offset, the same convention as
// applyTransform. The tolerance leaves room for rounding in sines and single precision values.
void expectPoint(const TraceTransform& t, Vector p, double x, double y, double z,
                 const char* what) {
    double out[3];
    for (int k = 0; k < 3; ++k) {
        out[k] = p.x * t.m.m[0][k] + p.y * t.m.m[1][k] + p.z * t.m.m[2][k] + t.offset[k];
    }
    EXPECT_NEAR(out[0], x, 1e-5) << what;
    EXPECT_NEAR(out[1], y, 1e-5) << what;
    EXPECT_NEAR(out[2], z, 1e-5) << what;
}

} // namespace

// The schema's sets are stored as uvB, uv and come back as uv, uvB. P would sort before uv by
// character code, so its place after uvB shows that parameters are appended and not merged into
// the sorted part.
TEST(AlembicVoxel, UVSetNamesSortTheSchemasThenAppendTwoComponentParameters) {
    ArchiveBuilder b;
    CompoundBuilder& g = b.top().addChild("m").geomSchema("AbcGeom_PolyMesh_v1");
    g.array<V2fTPTraits>("uvB", {{V2f(0, 0)}});
    g.array<V2fTPTraits>("uv", {{V2f(0, 0)}});
    // Has the same type as the two sets above but is not expected in the result, so being a
    // two-component array of the schema is not enough.
    g.array<V2fTPTraits>("u", {{V2f(0, 0)}});
    CompoundBuilder& params = g.compound(".arbGeomParams");
    params.geomParam<V2fTPTraits>("P", {{V2f(0, 0)}}, {}, kVertexScope);
    // Three components, so it must not be taken for a UV set. Q below has double components and
    // indices and still counts.
    params.array<V3fTPTraits>("N3", {{V3f(0, 0, 0)}});
    params.geomParam<V2dTPTraits>("Q", {{V2d(0, 0)}}, {{0}}, kFacevaryingScope);
    const IArchive archive = b.archive();
    const ICompoundProperty schema(archive.getTop().getChild("m").getProperties(), ".geom");
    const ICompoundProperty arb(schema, ".arbGeomParams");

    AlembicFileRecord file;
    TestSource source(&file, kSourceMesh);
    source.collectUVSetNames(schema, arb);
    EXPECT_EQ(strings(source.uvSetNames), (std::vector<std::string>{"uv", "uvB", "P", "Q"}));
}

// Sorts parameters into vector and scalar names by their element type. Colours count as vectors,
// including the four-byte tint, and the 16-bit integer b counts as a scalar.
TEST(AlembicVoxel, AttributeNamesByTypeWithVelocityLast) {
    ArchiveBuilder b;
    CompoundBuilder& params =
        b.top().addChild("m").geomSchema("AbcGeom_PolyMesh_v1").compound(".arbGeomParams");
    params.geomParam<C3fTPTraits>("Cd", {{C3f(1, 0, 0)}}, {}, kVertexScope);
    params.array<Float32TPTraits>("a", {{1.0f}});
    params.array<C4cTPTraits>("tint", {{C4c(1, 2, 3, 4)}});
    // Neither this two-component parameter nor the string below may show up in either list.
    params.array<V2fTPTraits>("st", {{V2f(0, 0)}});
    params.array<StringTPTraits>("label", {{"x"}});
    MetaData three;
    // The extent turns three floats into one element, which moves a Float32 parameter from the
    // scalar names to the vector names.
    three.set("arrayExtent", "3");
    params.array<Float32TPTraits>("triple", {{1.0f, 2.0f, 3.0f}}, 0, three);
    params.array<Int16TPTraits>("b", {{int16_t(2)}});
    const IArchive archive = b.archive();
    const ICompoundProperty arb(
        ICompoundProperty(archive.getTop().getChild("m").getProperties(), ".geom"),
        ".arbGeomParams");

    AlembicFileRecord file;
    TestSource source(&file, kSourceMesh);
    // Must be set before the names are collected, because it is what adds "velocity" after the
    // archive's own vectors.
    source.hasVelocities = 1;
    source.collectAttributeNames(arb);
    EXPECT_EQ(strings(source.vectorNames),
              (std::vector<std::string>{"Cd", "tint", "triple", "velocity"}));
    EXPECT_EQ(strings(source.scalarNames), (std::vector<std::string>{"a", "b"}));

    // An invalid compound is accepted and adds nothing. This source has no velocities set, so its
    // vector list stays empty as well.
    TestSource none(&file, kSourceMesh);
    none.collectAttributeNames(ICompoundProperty());
    EXPECT_TRUE(none.vectorNames.isEmpty() && none.scalarNames.isEmpty());
}

TEST(AlembicVoxel, MaterialPathsAreTheFirstSamplesStrings) {
    ArchiveBuilder b;
    CompoundBuilder& params =
        b.top().addChild("m").geomSchema("AbcGeom_PolyMesh_v1").compound(".arbGeomParams");
    params.array<StringTPTraits>("shop_materialpath", {{"/mat/a", "/mat/b"}});
    // A second string parameter without strings, which must not disturb the two paths taken from
    // shop_materialpath.
    params.array<StringTPTraits>("other", {{}});
    const IArchive archive = b.archive();
    const ICompoundProperty arb(
        ICompoundProperty(archive.getTop().getChild("m").getProperties(), ".geom"),
        ".arbGeomParams");
    AlembicFileRecord file;
    TestSource source(&file, kSourceMesh);
    source.collectMaterialPaths(arb);
    ASSERT_TRUE(source.materialPaths());
    ASSERT_EQ(source.materialPaths()->size(), 2u);
    EXPECT_STREQ((*source.materialPaths())[1].c_str(), "/mat/b");

    // Without parameters materialPaths() stays null, so callers have to test it before use.
    TestSource without(&file, kSourceMesh);
    without.collectMaterialPaths(ICompoundProperty());
    EXPECT_FALSE(without.materialPaths());
}

TEST(AlembicVoxel, CollectTransformsNearestFirstWideningTheTimeRange) {
    ArchiveBuilder b;
    // Samples of "a" fall at 1 and 1 + 1/24, inside the range that the other objects give, so they
    // move neither end.
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0 / 24, 1.0));
    auto& a = b.top().addXform("a", {translate(1, 0, 0), translate(2, 0, 0)}, ts);
    auto& s = a.addXform("s", {translate(0, 1, 0)});
    // Has no transform samples, so it is left out of the collected list, which keeps 3 transforms
    // out of 4.
    auto& empty = s.addXform("empty", {});
    const uint32_t late = b.addTimeSampling(TimeSampling(1.0, 5.0));
    empty.setVisibility({1, 0, 1}, late); // samples at 5, 6, 7
    auto& c = empty.addXform("c", {rotateZ(0), rotateZ(90)});
    c.addChild("mesh");
    const IArchive archive = b.archive();

    AlembicFileRecord file;
    TestSource source(&file, kSourceMesh);
    // An inverted range that contains nothing. collectTransforms widens it in place, so the first
    // time it meets replaces both ends.
    double start = kNoTime, end = -kNoTime;
    source.collectTransforms(stackTo(archive, {"a", "s", "empty", "c", "mesh"}), start, end);
    ASSERT_EQ(source.transforms().size(), 3u);
    EXPECT_EQ(source.transforms()[0].getName(), "c");
    EXPECT_EQ(source.transforms()[1].getName(), "s");
    EXPECT_EQ(source.transforms()[2].getName(), "a");
    EXPECT_EQ(source.transformStatic, 0);
    EXPECT_DOUBLE_EQ(start, 0.0) << "c's default sampling starts at 0";
    EXPECT_DOUBLE_EQ(end, 7.0) << "the sample-less transform's visibility still counts";

    TestSource still(&file, kSourceMesh);
    // Set back before the next call, since the range passed in is widened and not restarted.
    start = kNoTime;
    end = -kNoTime;
    still.collectTransforms(stackTo(archive, {"a", "s"}), start, end);
    EXPECT_EQ(still.transforms().size(), 2u);
    // "s" has a single sample, but "a" above it has two, and one animated transform is enough to
    // make the whole chain non-static.
    EXPECT_EQ(still.transformStatic, 0);
    TestSource one(&file, kSourceMesh);
    start = kNoTime;
    end = -kNoTime;
    // A stack without the parent "a", so that the single-sample transform is judged alone.
    std::vector<IObject> onlyS{archive.getTop().getChild("a").getChild("s")};
    one.collectTransforms(onlyS, start, end);
    EXPECT_EQ(one.transformStatic, 1);
    EXPECT_TRUE(one.isStatic());
}

TEST(AlembicVoxel, WorldTransformComposesNearestFirstAndStopsAtANonInheritingSample) {
    ArchiveBuilder b;
    auto& outer = b.top().addXform("outer", {translate(10, 0, 0)});
    auto& mid = outer.addXform("mid", {ops({rotZ(90)})});
    auto& empty = mid.addXform("empty", {});
    auto& inner = empty.addXform("inner", {translate(1, 0, 0)});
    inner.addChild("mesh");
    auto& cut = mid.addXform("cut", {ops({move(0, 0, 5)}, false)});
    cut.addChild("mesh");
    const IArchive archive = b.archive();

    AlembicFileRecord file;
    double start = kNoTime, end = -kNoTime;
    TestSource none(&file, kSourceMesh);
    // With no transforms collected the world transform is the identity.
    EXPECT_EQ(none.getWorldTransform(0.0), TraceTransform::identity());

    // (0,0,0) -> inner (1,0,0) -> rotated (0,1,0) -> outer (10,1,0).
    TestSource source(&file, kSourceMesh);
    source.collectTransforms(stackTo(archive, {"outer", "mid", "empty", "inner", "mesh"}), start,
                             end);
    expectPoint(source.getWorldTransform(0.0), Vector(0, 0, 0), 10, 1, 0, "origin");
    // The unit point goes to (2,0,0) through inner, to (0,2,0) through the rotation and to
    // (10,2,0) through outer. The empty transform between them changes nothing.
    expectPoint(source.getWorldTransform(0.0), Vector(1, 0, 0), 10, 2, 0, "unit x");

    TestSource stopped(&file, kSourceMesh);
    // The time range is not checked in this test, so start and end are simply passed on from the
    // call above.
    stopped.collectTransforms(stackTo(archive, {"outer", "mid", "cut", "mesh"}), start, end);
    std::vector<TransformStep> steps;
    const TraceTransform t = composeWorldTransform(stopped.transforms(), 0, 0.0, &steps);
    // If the walk went on past the cut, the point would be rotated to (0,1,5) and then moved to
    // (10,1,5).
    expectPoint(t, Vector(1, 0, 0), 1, 0, 5, "nothing above the cut applies");
    // The transform that does not inherit is applied itself and recorded as a step; the walk ends
    // after it, before mid and outer.
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].inherits);
}

TEST(AlembicVoxel, WorldTransformBlendsByRotationOrEntryWise) {
    ArchiveBuilder b;
    // Halfway between 0 and 90 degrees: compatible stacks turn by 45 degrees; a rotation after
    // a scale cannot be blended as one and its entries are averaged.
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0 / 24, 0.0));
    b.top().addXform("good", {ops({rotZ(0), scale(1)}), ops({rotZ(90), scale(1)})}, ts);
    b.top().addXform("bad", {ops({scale(1), rotZ(0)}), ops({scale(1), rotZ(90)})}, ts);
    b.top().addXform("cut", {ops({move(0, 0, 0)}, true), ops({move(2, 0, 0)}, false)}, ts);
    const IArchive archive = b.archive();
    // Halfway between the samples at 0 and 1/24, so both get a weight of one half.
    const double half = 0.5 / 24.0;
    const double c = std::sqrt(0.5);
    struct Case {
        const char* name;
        double x, y;
    };
    // Turning by 45 degrees takes (1,0,0) to (0.7071, 0.7071, 0). Averaging the entries of the 0
    // and 90 degree matrices gives (0.5, 0.5, 0), which is shorter than 1, so the two ways of
    // blending cannot be mistaken for each other.
    const Case cases[] = {{"good", c, c}, {"bad", 0.5, 0.5}};
    for (const Case& k : cases) {
        const std::vector<IXform> xforms{IXform(archive.getTop().getChild(k.name), kWrapExisting)};
        std::vector<TransformStep> steps;
        const TraceTransform t = composeWorldTransform(xforms, 0, half, &steps);
        expectPoint(t, Vector(1, 0, 0), k.x, k.y, 0, k.name);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_TRUE(steps[0].blended);
    }
    // On a sample: one sample read.
    std::vector<TransformStep> steps;
    composeWorldTransform({IXform(archive.getTop().getChild("good"), kWrapExisting)}, 0, 1.0 / 24,
                          &steps);
    EXPECT_FALSE(steps[0].blended);
    // Either blended sample inheriting keeps the walk going.
    steps.clear();
    composeWorldTransform({IXform(archive.getTop().getChild("cut"), kWrapExisting)}, 0, half,
                          &steps);
    EXPECT_TRUE(steps[0].inherits);
}

TEST(AlembicVoxel, TransformChannelHoldsBothEndsOfTheInterval) {
    ArchiveBuilder b;
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0 / 24, 0.0));
    b.top().addXform("x", {translate(0, 0, 0), translate(24, 0, 0)}, ts).addChild("mesh");
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    TestSource source(&file, kSourceMesh);
    double start = kNoTime, end = -kNoTime;
    source.collectTransforms(stackTo(archive, {"x", "mesh"}), start, end);
    Owned keys;
    // The interval runs from 0 to half a sample step. The transform moves from 0 to 24 over a
    // whole step, so the second key must lie at 12.
    ASSERT_TRUE(source.addTransformChannel(keys.c, 0.0, 0.5f / 24));
    ASSERT_EQ(keys.c.elementCount, 2u);
    double x0 = 0, x1 = 0;
    // The keys are 64 bytes apart, and the x offset is a double at byte 40 of each. A change to
    // the layout of the keys must be followed here.
    std::memcpy(&x0, static_cast<const char*>(keys.c.data) + 40, 8);
    std::memcpy(&x1, static_cast<const char*>(keys.c.data) + 64 + 40, 8);
    EXPECT_DOUBLE_EQ(x0, 0.0);
    // The interval is given in single precision, so the second key is compared with a tolerance
    // where the first one is exact.
    EXPECT_NEAR(x1, 12.0, 1e-6);
}

TEST(XformSamplesCompatible, OperationOrderHintsAndMatrices) {
    XformOp bad(kTranslateOperation);
    struct Case {
        const char* what;
        XformSample a, b;
        bool compatible;
    };
    // For translations, rotations and scales the values differ within a pair on purpose: order,
    // type, count and hint decide, not the numbers. For a matrix the values count: the pair is
    // compatible if either the translation or the rotation agrees, so 30 against 31 degrees
    // together with 1 against 4 is refused.
    const Case cases[] = {
        {"translate rotate scale", ops({move(1, 0, 0), rotZ(10), scale(2)}),
         ops({move(2, 0, 0), rotZ(20), scale(3)}), true},
        {"translate after rotate", ops({rotZ(10), move(1, 0, 0)}), ops({rotZ(20), move(2, 0, 0)}),
         false},
        {"rotate after scale", ops({scale(2), rotZ(10)}), ops({scale(3), rotZ(20)}), false},
        {"pivot hint", ops({move(1, 0, 0, kRotatePivotPointHint)}),
         ops({move(2, 0, 0, kRotatePivotPointHint)}), false},
        {"different counts", ops({move(1, 0, 0)}), ops({move(1, 0, 0), move(1, 0, 0)}), false},
        {"different types", ops({rotZ(10)}), ops({scale(2)}), false},
        {"matrix after translate", ops({move(1, 0, 0), matrixOp(0, 0)}),
         ops({move(1, 0, 0), matrixOp(0, 0)}), true},
        {"matrix after rotate", ops({rotZ(1), matrixOp(0, 0)}), ops({rotZ(1), matrixOp(0, 0)}),
         false},
        {"matrix after matrix", ops({matrixOp(0, 0), matrixOp(0, 0)}),
         ops({matrixOp(0, 0), matrixOp(0, 0)}), false},
        {"scale after matrix", ops({matrixOp(0, 0), scale(1)}), ops({matrixOp(0, 0), scale(1)}),
         false},
        {"equal translations, other rotations", ops({matrixOp(0, 1)}), ops({matrixOp(80, 1)}),
         true},
        {"other translations, equal rotations", ops({matrixOp(30, 1)}), ops({matrixOp(30, 4)}),
         true},
        {"other translations and rotations", ops({matrixOp(30, 1)}), ops({matrixOp(31, 4)}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xformSamplesCompatible(c.a, c.b), c.compatible) << c.what;
    }
    // A scaled frame orthonormalises to the same rotation; a flat one is degenerate.
    M44d scaled;
    scaled[0][0] = 3;
    scaled[1][1] = 3;
    scaled[2][2] = 3;
    // The translation differs from the 0 it is compared with, so the pair can pass only through
    // equal rotations, which requires the scale of 3 to be taken out first.
    scaled[3][0] = 5;
    M44d flat = scaled;
    // Leaves the third row with zero length, so it has no direction that could be normalised.
    flat[2][2] = 0;
    XformOp s(kMatrixOperation), f(kMatrixOperation);
    s.setMatrix(scaled);
    f.setMatrix(flat);
    EXPECT_TRUE(xformSamplesCompatible(ops({s}), ops({matrixOp(0, 0)})));
    EXPECT_FALSE(xformSamplesCompatible(ops({f}), ops({matrixOp(0, 0)})));
}

TEST(AlembicVoxel, UserMapChannelsByKind) {
    ArchiveBuilder b;
    CompoundBuilder& params =
        b.top().addChild("m").geomSchema("AbcGeom_PolyMesh_v1").compound(".arbGeomParams");
    params.array<C3fTPTraits>("Cd", {{C3f(1, 2, 3), C3f(4, 5, 6)}});
    params.array<Float32TPTraits>("a", {{1.0f, 2.0f}});
    // On the hair source with its single vertex the roles swap: b fits, while a and c are left
    // out.
    params.array<Float32TPTraits>("b", {{3.0f}}); // another count: left out on a mesh
    params.array<Float32TPTraits>("c", {{5.0f, 6.0f}});
    MetaData two;
    two.set("arrayExtent", "2");
    params.array<Float32TPTraits>("pair", {{1.0f, 2.0f, 3.0f, 4.0f}}, 0, two);
    const IArchive archive = b.archive();
    const ICompoundProperty arb(
        ICompoundProperty(archive.getTop().getChild("m").getProperties(), ".geom"),
        ".arbGeomParams");

    AlembicFileRecord file;
    // Takes number 0, so that the file's numbers differ from the source's own channel indices. Cd
    // is index 0 in the source but number 1 in the file, which gives the id 1001.
    file.registerMapChannel("unused");
    file.registerMapChannel("Cd");
    file.registerMapChannel("pair");
    // Three scalars share one channel under a single name that is built from theirs. The source
    // finds the channel by this exact text, separators and trailing space included.
    file.registerMapChannel("r_a; g_b; b_c; ");

    struct Case {
        uint32_t kind;
        int32_t vertices;
        uint32_t flags;
        std::vector<Vector> packed; // channel 2: a, b, c
    };
    // A scalar whose count does not fit leaves zeros in its component: on the mesh a = {1, 2} and
    // c = {5, 6} with b missing give (1,0,5) and (2,0,6).
    const Case cases[] = {
        {kSourceMesh, 0, kChannelPerVertex, {Vector(1, 0, 5), Vector(2, 0, 6)}},
        {kSourceParticles, 2, kChannelParticleData, {Vector(1, 0, 5), Vector(2, 0, 6)}},
        {kSourceHair, 1, kChannelPerVertex, {Vector(0, 3, 0)}},
    };
    for (const Case& k : cases) {
        TestSource source(&file, k.kind);
        // Must be set for hair and particles before channels are added. The mesh case leaves it at
        // 0 and still gets two elements.
        source.vertexCount = k.vertices;
        source.collectAttributeNames(arb);
        // Counts names, not usable data: Cd, pair and the packed scalars. Hair also reports 3
        // although two of them then fail to be added.
        ASSERT_EQ(source.getNumUserMapChannels(), 3) << k.kind;
        Owned cd, pair, packed;
        const bool hasCd = source.addUserMapChannel(cd.c, arb, 0.0, 0, nullptr, nullptr);
        EXPECT_EQ(hasCd, k.kind != kSourceHair) << "two colours need two hair vertices";
        if (hasCd) {
            EXPECT_EQ(cd.c.id, 1001);
            // The ownership bit tells who frees the data and not what the channel holds, so it is
            // masked out of the comparison.
            EXPECT_EQ(cd.c.flags & ~kChannelOwned, k.flags);
            ASSERT_EQ(cd.c.elementCount, 2u);
            EXPECT_EQ(static_cast<const Vector*>(cd.c.data)[1], Vector(4, 5, 6));
        }
        const bool hasPair = source.addUserMapChannel(pair.c, arb, 0.0, 1, nullptr, nullptr);
        EXPECT_EQ(hasPair, k.kind != kSourceHair);
        if (hasPair) {
            EXPECT_EQ(pair.c.id, 1002);
            ASSERT_EQ(pair.c.elementCount, 2u);
            // The elements are (1,2) and (3,4); the component that a pair does not have is filled
            // with zero.
            EXPECT_EQ(static_cast<const Vector*>(pair.c.data)[1], Vector(3, 4, 0));
        }
        ASSERT_TRUE(source.addUserMapChannel(packed.c, arb, 0.0, 2, nullptr, nullptr)) << k.kind;
        EXPECT_EQ(packed.c.id, 1003);
        ASSERT_EQ(packed.c.elementCount, k.packed.size());
        for (size_t i = 0; i < k.packed.size(); ++i) {
            EXPECT_EQ(static_cast<const Vector*>(packed.c.data)[i], k.packed[i])
                << k.kind << " " << i;
        }
    }

    // A name the file does not know, and "velocity" on a source with its own velocities.
    TestSource source(&file, kSourceMesh);
    source.hasVelocities = 1;
    // The names are appended by hand, without collectAttributeNames, to fix which index holds
    // which name.
    source.vectorNames.append(CharString("velocity"));
    source.vectorNames.append(CharString("nowhere"));
    // Gives "velocity" a number in the file, so that index 0 is refused because of the source's
    // own velocities and not for want of a number.
    file.registerMapChannel("velocity");
    Owned none;
    EXPECT_FALSE(source.addUserMapChannel(none.c, arb, 0.0, 0, nullptr, nullptr));
    EXPECT_FALSE(source.addUserMapChannel(none.c, arb, 0.0, 1, nullptr, nullptr));
    EXPECT_FALSE(source.addUserMapChannel(none.c, ICompoundProperty(), 0.0, 0, nullptr, nullptr));
}

TEST(AlembicFileRecord, NamesGetTheirNumbersOnce) {
    AlembicFileRecord file;
    EXPECT_EQ(file.registerMapChannel("a"), 0);
    EXPECT_EQ(file.registerMapChannel("b"), 1);
    EXPECT_EQ(file.registerMapChannel("a"), 0);
    EXPECT_EQ(file.findMapChannel("b"), 1);
    EXPECT_EQ(file.findMapChannel("c"), -1);
    // The repeated "a" added no entry.
    EXPECT_EQ(file.mapChannelNames.count(), 2);
    // UV sets are numbered apart from map channels, so the first one gets 0 although two map
    // channels exist.
    EXPECT_EQ(file.registerUVSet("uv"), 0);
    // Numbers stop at 998, so value channel 1000 + m never reaches the index channels' 2000.
    for (int k = 2; k < 1100; ++k) {
        // "a" and "b" hold 0 and 1, so the name made from k gets the number k until the limit.
        file.registerMapChannel(("n" + std::to_string(k)).c_str());
    }
    EXPECT_EQ(file.mapChannelNames.count(), 999);
    EXPECT_EQ(file.findMapChannel("n998"), 998);
    // Refused at the limit, and a refused name leaves nothing behind to be found.
    EXPECT_EQ(file.findMapChannel("n999"), -1);
    EXPECT_EQ(file.registerMapChannel("a"), 0) << "a known name keeps its number";
}
