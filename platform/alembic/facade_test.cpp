// The facade over a back end: the same bodies run over every way of getting an archive from an
// ArchiveBuilder (the in-memory reader here; files where a writer is at hand).
#include "platform/alembic/facade_test_backends.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace Alembic::AbcTesting;

// Each TEST_P body runs once for every entry of backends(), so a body may only state what holds
// both for the in-memory reader and for an archive written out and read back.
class Facade : public ::testing::TestWithParam<Backend> {
protected:
    // The builder is only read, so one builder can be opened without being changed. Many tests
    // call getTop() on the temporary this returns, which means an object must stay usable after
    // its IArchive handle is gone.
    IArchive open(const ArchiveBuilder& b) { return GetParam().open(b); }
};

// One square face in the plane z = 0: four positions, the corner order 0 1 2 3, and a single count
// of 4 that uses up all four corners. The last member stays empty. Several expectations below
// quote these numbers.
MeshSampleSpec quad() {
    return {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 3}, {4}, {}};
}

// outer (translate) / inner (rotate) / mesh with one face set; a sibling without digest.
ArchiveBuilder twoXformsAndAMesh() {
    ArchiveBuilder b;
    // The add calls return references into the tree that b owns, so nesting follows from which
    // reference is called. The xform samples hold one operation each.
    auto& outer = b.top().addXform("outer", {translate(1, 2, 3)});
    auto& inner = outer.addXform("inner", {rotateZ(90)});
    // The face set lists face 0, the only face a quad has. It becomes a child object of the mesh,
    // which the path and digest tests count on.
    inner.addPolyMesh("mesh", {quad()}).addFaceSet("top", {0});
    return b;
}

TEST_P(Facade, ObjectTreeNamesAndParents) {
    IArchive archive = open(twoXformsAndAMesh());
    ASSERT_TRUE(archive.valid());
    IObject top = archive.getTop();
    EXPECT_EQ(top.getName(), "ABC");
    // The top answers to two names: "ABC" as its own name, but "/" as its path. Child paths
    // therefore start with a single slash, "/outer".
    EXPECT_EQ(top.getFullName(), "/");
    ASSERT_EQ(top.getNumChildren(), 1u);
    EXPECT_EQ(top.getChildHeader(0).getName(), "outer");
    EXPECT_EQ(top.getChildHeader(0).getFullName(), "/outer");
    EXPECT_EQ(top.getChildHeader(0).getMetaData().get("schema"), "AbcGeom_Xform_v3");

    IObject outer(top, "outer");
    IObject inner(outer, "inner");
    IObject mesh(inner, "mesh");
    ASSERT_TRUE(mesh.valid());
    EXPECT_EQ(inner.getFullName(), "/outer/inner");
    EXPECT_EQ(mesh.getFullName(), "/outer/inner/mesh");
    EXPECT_EQ(mesh.getChildHeader(0).getFullName(), "/outer/inner/mesh/top");

    // The parent chain back to the top, then nothing.
    std::vector<std::string> chain;
    for (IObject o = mesh; o.valid(); o = o.getParent()) {
        chain.push_back(o.getFullName());
    }
    EXPECT_EQ(chain,
              (std::vector<std::string>{"/outer/inner/mesh", "/outer/inner", "/outer", "/"}));

    // A lookup by name answers null for a child that is not there, while a lookup by index throws.
    // As inner has one child, index 1 is the first one out of range.
    EXPECT_EQ(inner.getChildHeader("nope"), nullptr);
    EXPECT_THROW(inner.getChildHeader(1), Exception);
    EXPECT_THROW(IObject(inner, "nope"), Exception);
    // The quiet policy only spares the constructor from throwing. The result is an invalid object,
    // and asking it for anything but valid() here still throws, so callers must test it first.
    IObject quiet(inner, "nope", ErrorHandler::kQuietNoopPolicy);
    EXPECT_FALSE(quiet.valid());
    EXPECT_THROW(quiet.getFullName(), Exception);
    EXPECT_THROW(quiet.getNumChildren(), Exception);
    // An object made from a reader keeps its full name.
    IObject wrapped(mesh.getPtr(), kWrapExisting);
    EXPECT_EQ(wrapped.getFullName(), "/outer/inner/mesh");
}

TEST_P(Facade, SchemaMatching) {
    IArchive archive = open(twoXformsAndAMesh());
    IObject outer(archive.getTop(), "outer");
    IObject mesh(IObject(outer, "inner"), "mesh");
    EXPECT_TRUE(IXform::matches(outer.getMetaData(), kStrictMatching));
    EXPECT_FALSE(IPolyMesh::matches(outer.getMetaData(), kStrictMatching));
    // With kNoMatching the schema name is not compared at all, so even an xform passes as a mesh.
    // A match of this kind says nothing about whether the schema can be opened.
    EXPECT_TRUE(IPolyMesh::matches(outer.getMetaData(), kNoMatching));
    EXPECT_TRUE(IPolyMesh::matches(mesh.getHeader()));
    // Neither object carries one of these three schemas, so the default matching must turn down
    // all six combinations.
    for (const MetaData& md : {outer.getMetaData(), mesh.getMetaData()}) {
        EXPECT_FALSE(ISubD::matches(md));
        EXPECT_FALSE(ICurves::matches(md));
        EXPECT_FALSE(IPoints::matches(md));
    }
    // kWrapExisting makes the typed object out of the given object itself; without it the second
    // argument would be the name of a child to look up.
    IPolyMesh wrapped(mesh, kWrapExisting);
    ASSERT_TRUE(wrapped.valid());
    // An xform has no ".geom": quiet gives an invalid schema, the default policy throws.
    EXPECT_FALSE(IPolyMesh(outer, kWrapExisting, ErrorHandler::kQuietNoopPolicy).valid());
    EXPECT_THROW(IPolyMesh(outer, kWrapExisting), Exception);
}

TEST_P(Facade, PolyMeshSampleAndFaceSets) {
    IArchive archive = open(twoXformsAndAMesh());
    IPolyMesh mesh(IObject(IObject(IObject(archive.getTop(), "outer"), "inner"), "mesh"),
                   kWrapExisting);
    const IPolyMeshSchema& schema = mesh.getSchema();
    EXPECT_EQ(schema.getNumSamples(), 1u);
    // A single sample has nothing to differ from, so the topology counts as constant.
    EXPECT_EQ(schema.getTopologyVariance(), kConstantTopology);
    IPolyMeshSchema::Sample s = schema.getValue();
    ASSERT_TRUE(s.valid());
    ASSERT_EQ(s.getPositions()->size(), 4u);
    EXPECT_EQ((*s.getPositions())[2], V3f(1, 1, 0));
    EXPECT_EQ(s.getFaceCounts()->size(), 1u);
    EXPECT_EQ((*s.getFaceIndices())[3], 3);
    // The builder was given no bounds, so they have to come from the positions: the largest x and
    // y are 1 and every z is 0.
    EXPECT_EQ(s.getSelfBounds().max, V3d(1, 1, 0));
    EXPECT_EQ(s.getVelocities(), nullptr);

    std::vector<std::string> names;
    schema.getFaceSetNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"top"});
    IFaceSet set = schema.getFaceSet("top");
    ASSERT_TRUE(set.valid());
    EXPECT_EQ((*set.getSchema().getValue().getFaces())[0], 0);
    // A face set asked for by a name the mesh lacks throws, unlike the null of getChildHeader, so
    // getFaceSetNames is the way to find out first.
    EXPECT_THROW(schema.getFaceSet("bottom"), Exception);
}

TEST_P(Facade, TopologyVariance) {
    MeshSampleSpec moved = quad();
    // Only a position changes; counts and indices stay those of quad(). That is what separates
    // "moving" from "changing", where the triangle has three indices instead of four.
    moved.positions[0].z = 1;
    MeshSampleSpec triangle{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 2}, {3}, {}};
    ArchiveBuilder b;
    b.top().addPolyMesh("still", {quad()});
    b.top().addPolyMesh("moving", {quad(), moved});
    b.top().addPolyMesh("changing", {quad(), triangle});
    IObject top = open(b).getTop();
    const std::pair<const char*, MeshTopologyVariance> cases[] = {
        {"still", kConstantTopology},
        {"moving", kHomogenousTopology},
        {"changing", kHeterogenousTopology},
    };
    // The variance comes from comparing samples: one sample is constant, equal counts and indices
    // with other positions are homogenous, and differing counts or indices are heterogenous.
    for (const auto& [name, variance] : cases) {
        EXPECT_EQ(IPolyMesh(IObject(top, name), kWrapExisting).getSchema().getTopologyVariance(),
                  variance)
            << name;
    }
}

TEST_P(Facade, PropertyDigests) {
    ArchiveBuilder b = twoXformsAndAMesh();
    // Same samples as the nested mesh, but with another name, another parent and no face set. The
    // digests must still agree, so a properties digest may depend on none of those three.
    b.top().addPolyMesh("same", {quad()});
    auto other = quad();
    other.positions[0].x = 5;
    b.top().addPolyMesh("other", {other});
    // With the digest cleared, getPropertiesHash must return false instead of handing out a
    // computed one.
    b.top().addChild("none").clearPropertiesHash();
    Digest given;
    given.d[0] = 0xab;
    // A digest set by hand takes the place of the computed one and has to come back unchanged from
    // both back ends.
    b.top().addChild("given").setPropertiesHash(given);
    IArchive archive = open(b);
    IObject top = archive.getTop();
    Digest mesh;
    Digest same;
    Digest differ;
    ASSERT_TRUE(IObject(IObject(IObject(top, "outer"), "inner"), "mesh").getPropertiesHash(mesh));
    ASSERT_TRUE(IObject(top, "same").getPropertiesHash(same));
    ASSERT_TRUE(IObject(top, "other").getPropertiesHash(differ));
    EXPECT_EQ(mesh, same);
    EXPECT_NE(mesh, differ);
    Digest d;
    EXPECT_FALSE(IObject(top, "none").getPropertiesHash(d));
    ASSERT_TRUE(IObject(top, "given").getPropertiesHash(d));
    EXPECT_EQ(d, given);
}

TEST_P(Facade, Visibility) {
    ArchiveBuilder b;
    b.top().addChild("deferred").setVisibility({-1});
    b.top().addChild("hidden").setVisibility({0});
    b.top().addChild("visible").setVisibility({1});
    // Two samples half a second apart starting at 0: visible at time 0, hidden at time 0.5.
    b.top().addChild("animated").setVisibility({1, 0}, b.addTimeSampling(TimeSampling(0.5, 0)));
    b.top().addChild("unset");
    IObject top = open(b).getTop();
    const struct {
        const char* name;
        bool valid;
        // For "unset" this is the fallback: there is no visibility property, yet GetVisibility
        // still answers, with deferred. Only the validity of the property tells it apart from an
        // object that stores -1.
        ObjectVisibility value;
    } cases[] = {{"deferred", true, kVisibilityDeferred},
                 {"hidden", true, kVisibilityHidden},
                 {"visible", true, kVisibilityVisible},
                 {"unset", false, kVisibilityDeferred}};
    for (const auto& c : cases) {
        IObject o(top, c.name);
        EXPECT_EQ(GetVisibilityProperty(o).valid(), c.valid) << c.name;
        EXPECT_EQ(GetVisibility(o), c.value) << c.name;
    }
    IObject animated(top, "animated");
    IVisibilityProperty p = GetVisibilityProperty(animated);
    ASSERT_EQ(p.getNumSamples(), 2u);
    EXPECT_EQ(p.getTimeSampling()->getSampleTime(1), 0.5);
    EXPECT_EQ(GetVisibility(animated, ISampleSelector(0.5)), kVisibilityHidden);
    // Time 0.1 lies closer to sample 0 than to sample 1 at 0.5, so the value is still 1, visible.
    EXPECT_EQ(GetVisibility(animated, ISampleSelector(0.1)), kVisibilityVisible);
}

TEST_P(Facade, XformOpsAndMatrix) {
    XformSample s;
    // The hint does not alter the operation's effect on the matrix; it is set here to see that it
    // survives storage, as the value 1 read back below.
    XformOp t(kTranslateOperation, kScalePivotTranslationHint);
    t.setVector(V3d(1, 2, 3));
    XformOp r(kRotateOperation);
    r.setAxisAngle(V3d(0, 0, 1), 90);
    XformOp m(kMatrixOperation);
    // Row by row: a uniform scale of 2 with the translation 10, 20, 30 in the last row. Those
    // three are therefore channels 12, 13 and 14 of the operation.
    M44d scaleMove(2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 10, 20, 30, 1);
    m.setMatrix(scaleMove);
    s.addOp(t);
    s.addOp(r);
    s.addOp(m);
    s.setInheritsXforms(false);
    ArchiveBuilder b;
    b.top().addXform("x", {s});
    IXform x(IObject(open(b).getTop(), "x"), kWrapExisting);
    ASSERT_TRUE(x.valid());
    const IXformSchema& schema = x.getSchema();
    EXPECT_EQ(schema.getNumSamples(), 1u);
    EXPECT_EQ(schema.getNumOps(), 3u);
    EXPECT_FALSE(schema.isConstantIdentity());
    XformSample read = schema.getValue();
    ASSERT_EQ(read.getNumOps(), 3u);
    EXPECT_EQ(read[0].getType(), kTranslateOperation);
    EXPECT_EQ(read[0].getHint(), 1);
    EXPECT_EQ(read[1].getType(), kRotateOperation);
    EXPECT_EQ(read[2].getType(), kMatrixOperation);
    // A translation has 3 channels, a rotation 4 (axis and angle) and a matrix 16, so 23 in all. A
    // reader that splits the channels wrongly shifts each later operation.
    EXPECT_EQ(read.getNumOpChannels(), 3u + 4u + 16u);
    EXPECT_EQ(read[2].getChannelValue(12), 10);
    EXPECT_EQ(read[2].getChannelValue(13), 20);
    EXPECT_EQ(read[2].getChannelValue(14), 30);
    EXPECT_FALSE(read.getInheritsXforms());
    EXPECT_FALSE(schema.getInheritsXforms());
    // Worked out by hand: matrix * rotate * translate, row vectors.
    const M44d expected(0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, -19, 12, 33, 1);
    // Following the last row: (10, 20, 30) turned by 90 degrees about z is (-20, 10, 30), and
    // moving it by (1, 2, 3) gives (-19, 12, 33). The first row (2, 0, 0) turns into (0, 2, 0).
    // Another multiplication order would give other numbers.
    M44d got = read.getMatrix();
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // The comparison needs a tolerance because the cosine of 90 degrees, computed in
            // floating point, is tiny but not exactly zero.
            EXPECT_NEAR(got[i][j], expected[i][j], 1e-12) << i << "," << j;
        }
    }
}

TEST_P(Facade, XformWithoutOpsIsIdentity) {
    ArchiveBuilder b;
    // Samples without operations still count as samples: two go in and two must come out, each
    // with the identity as its matrix.
    b.top().addXform("plain", {XformSample(), XformSample()});
    b.top().addXform("unsampled", {});
    IObject top = open(b).getTop();
    IXform plain(IObject(top, "plain"), kWrapExisting);
    EXPECT_EQ(plain.getSchema().getNumSamples(), 2u);
    EXPECT_TRUE(plain.getSchema().isConstantIdentity());
    // The index_t matters: it selects by sample index, whereas a floating-point argument is taken
    // as a time.
    EXPECT_EQ(plain.getSchema().getValue(ISampleSelector(index_t{1})).getMatrix(), M44d());
    IXform unsampled(IObject(top, "unsampled"), kWrapExisting);
    // An xform that was never sampled can still be wrapped; it just reports zero samples.
    EXPECT_EQ(unsampled.getSchema().getNumSamples(), 0u);
}

TEST_P(Facade, TypedMatchingAndGeomParams) {
    ArchiveBuilder b;
    CompoundBuilder& g = b.top().addChild("thing").properties();
    g.array<P3fTPTraits>("P", {{V3f(1, 2, 3)}});
    // Three values shared by four corners: indices 0 1 2 2 make the last two corners use the same
    // value, (1, 1).
    g.geomParam<V2fTPTraits>("uv", {{V2f(0, 0), V2f(1, 0), V2f(1, 1)}}, {{0, 1, 2, 2}},
                             kFacevaryingScope);
    // An empty index list means the values are not indexed, so this parameter must come back
    // without an index property.
    g.geomParam<N3fTPTraits>("N", {{V3f(0, 0, 1)}}, {}, kVertexScope);
    ICompoundProperty props = IObject(open(b).getTop(), "thing").getProperties();
    const PropertyHeader& p = *props.getPropertyHeader("P");
    // P3f and V3f both hold three floats and differ only in what the metadata says they mean.
    // Strict matching compares that meaning, kNoMatching only the data type, so C4f with its four
    // floats fails even then.
    EXPECT_TRUE(IP3fArrayProperty::matches(p, kStrictMatching));
    EXPECT_FALSE(IV3fArrayProperty::matches(p, kStrictMatching));
    EXPECT_TRUE(IV3fArrayProperty::matches(p, kNoMatching));
    EXPECT_FALSE(IC4fArrayProperty::matches(p, kNoMatching));
    EXPECT_FALSE(IP3fGeomParam::matches(*props.getPropertyHeader("uv"), kNoMatching));
    // Opening follows the same rules as matches(): by default the different meaning is an error,
    // kNoMatching lets it through, and the quiet policy turns the error into an invalid property.
    EXPECT_THROW(IV3fArrayProperty(props, "P"), Exception);
    EXPECT_TRUE(IV3fArrayProperty(props, "P", kNoMatching).valid());
    EXPECT_FALSE(IV3fArrayProperty(props, "P", ErrorHandler::kQuietNoopPolicy).valid());

    const PropertyHeader& uv = *props.getPropertyHeader("uv");
    // An indexed parameter is stored as a compound, which has no data type of its own. The
    // metadata entries podName and podExtent supply it, and let V2f match while V3f is refused.
    ASSERT_TRUE(uv.isCompound());
    EXPECT_EQ(uv.getMetaData().get("podName"), "float32_t");
    EXPECT_EQ(uv.getMetaData().get("podExtent"), "2");
    EXPECT_TRUE(IV2fGeomParam::matches(uv, kNoMatching));
    EXPECT_FALSE(IV3fGeomParam::matches(uv, kNoMatching));
    IV2fGeomParam uvs(props, "uv", kNoMatching);
    ASSERT_TRUE(uvs.valid());
    EXPECT_TRUE(uvs.isIndexed());
    EXPECT_EQ(uvs.getScope(), kFacevaryingScope);
    EXPECT_EQ(uvs.getNumSamples(), 1u);
    IV2fGeomParam::Sample us = uvs.getIndexedValue();
    EXPECT_EQ(us.getVals()->size(), 3u);
    ASSERT_EQ(us.getIndices()->size(), 4u);
    EXPECT_EQ((*us.getIndices())[3], 2u);
    EXPECT_TRUE(uvs.getIndexProperty().valid());

    IN3fGeomParam normals(props, "N");
    ASSERT_TRUE(normals.valid());
    EXPECT_FALSE(normals.isIndexed());
    EXPECT_EQ(normals.getScope(), kVertexScope);
    EXPECT_FALSE(normals.getIndexProperty().valid());
    // getIndexedValue also works on a parameter that is not indexed, so callers need no separate
    // path to reach the values.
    EXPECT_EQ((*normals.getIndexedValue().getVals())[0], V3f(0, 0, 1));
    EXPECT_FALSE(IN3fGeomParam(props, "missing", ErrorHandler::kQuietNoopPolicy).valid());
}

TEST(GeometryScope, FromMetaData) {
    const std::pair<const char*, GeometryScope> cases[] = {
        {"con", kConstantScope}, {"uni", kUniformScope},     {"var", kVaryingScope},
        {"vtx", kVertexScope},   {"fvr", kFacevaryingScope}, {"face", kUnknownScope},
    };
    // Only the five short codes are recognised. Other text, such as "face", and metadata without
    // the key both give kUnknownScope instead of an error.
    for (const auto& [text, scope] : cases) {
        MetaData md;
        md.set("geoScope", text);
        EXPECT_EQ(GetGeometryScope(md), scope) << text;
    }
    EXPECT_EQ(GetGeometryScope(MetaData()), kUnknownScope);
}

TEST_P(Facade, SamplesRepeatsAndSelection) {
    ArchiveBuilder b;
    // One sample per unit of time from 10 on, so sample i lies at 10 + i and the six samples of
    // "n" span 10 to 15.
    uint32_t ts = b.addTimeSampling(TimeSampling(TimeSamplingType(1.0), {10.0}));
    CompoundBuilder& c = b.top().addChild("o").properties();
    // Samples 0..5: 0 0 1 2 2 2 -> first changed 2, last changed 3.
    c.scalar<Int32TPTraits>("n", {0, 0, 1, 2, 2, 2}, ts);
    // The empty string in the middle must keep its place; a reader that dropped it would return
    // two strings and move "bc" to index 1.
    c.array<StringTPTraits>("names", {{"a", "", "bc"}, {"d"}});
    c.array<Float32TPTraits>("none", {});
    c.scalar<StringTPTraits>("label", {"hello"});
    ICompoundProperty props = IObject(open(b).getTop(), "o").getProperties();
    IInt32Property n(props, "n");
    EXPECT_EQ(n.getNumSamples(), 6u);
    EXPECT_EQ(n.getFirstChangedIndex(), 2u);
    EXPECT_EQ(n.getLastChangedIndex(), 3u);
    EXPECT_FALSE(n.isConstant());
    const int32_t expected[] = {0, 0, 1, 2, 2, 2};
    // Indices 1, 4 and 5 repeat the sample before them. They must be readable like the others,
    // whichever stored sample answers for them.
    for (index_t i = 0; i < 6; ++i) {
        EXPECT_EQ(n.getValue(ISampleSelector(i)), expected[i]) << i;
    }
    // Time 12.2 falls between sample 2 at 12 and sample 3 at 13: the floor gives the value 1, the
    // ceiling 2.
    EXPECT_EQ(n.getValue(ISampleSelector(12.2, ISampleSelector::kFloorIndex)), 1);
    EXPECT_EQ(n.getValue(ISampleSelector(12.2, ISampleSelector::kCeilIndex)), 2);
    // A time past the end is clamped to the last sample, but an index outside 0 to 5 throws.
    EXPECT_EQ(n.getValue(ISampleSelector(99.0)), 2);
    EXPECT_THROW(n.getValue(ISampleSelector(index_t{6})), Exception);
    EXPECT_THROW(n.getValue(ISampleSelector(index_t{-2})), Exception);

    IStringArrayProperty names(props, "names");
    auto first = names.getValue();
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ((*first)[1], "");
    EXPECT_EQ((*first)[2], "bc");
    EXPECT_EQ(names.getValue(ISampleSelector(index_t{1}))->size(), 1u);
    EXPECT_EQ(IStringProperty(props, "label").getValue(), "hello");

    IFloatArrayProperty none(props, "none");
    // A property without samples opens and counts as constant, but there is no value to read, so
    // getValue throws.
    EXPECT_EQ(none.getNumSamples(), 0u);
    EXPECT_TRUE(none.isConstant());
    EXPECT_THROW(none.getValue(), Exception);

    // A typed read of another plain type is refused.
    EXPECT_THROW(IFloatProperty(props, "n"), Exception);
    EXPECT_THROW(IInt32ArrayProperty(props, "n"), Exception);
    ArraySamplePtr raw;
    // The untyped property hands out a sample of whatever type is stored; the check then happens
    // when the typed wrapper is put around it.
    IArrayProperty(props, "names").get(raw);
    EXPECT_THROW(TypedArraySample<Int32TPTraits>{raw}, Exception);
}

TEST_P(Facade, SampleKeysAreHashesOfTheValues) {
    ArchiveBuilder b;
    b.top().addChild("o").properties().array<Int32TPTraits>("v", {{1, 2, 3}});
    IInt32ArrayProperty v(IObject(open(b).getTop(), "o").getProperties(), "v");
    Digest key;
    v.getKey(key);
    const int32_t values[] = {1, 2, 3};
    // The hash covers just the 12 bytes of the three integers, without a size or dimensions, so
    // the key stored in front of a sample is not part of its own input.
    EXPECT_EQ(key, Alembic::Util::murmur3_x64_128(values, sizeof values));
}

TEST_P(Facade, EightThreadsReadOneArray) {
    ArchiveBuilder b;
    std::vector<std::vector<float>> samples;
    for (int s = 0; s < 4; ++s) {
        std::vector<float> v(1000);
        for (size_t i = 0; i < v.size(); ++i) {
            // Each element encodes its sample and position, so sample 3 ends in 3999 and a read
            // that mixes up samples shows. Floats hold integers of this size exactly.
            v[i] = static_cast<float>(s * 1000 + static_cast<int>(i));
        }
        samples.push_back(v);
    }
    b.top().addChild("o").properties().array<Float32TPTraits>("v", samples);
    IFloatArrayProperty v(IObject(open(b).getTop(), "o").getProperties(), "v");
    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. Each
        // thread writes only its own element of bad, so the counters need no lock.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // The offset t makes neighbouring threads read different samples in the same
                // round, while threads four apart ask for the same one.
                index_t s = (t + round) % 4;
                auto sample = v.getValue(ISampleSelector(s));
                if (sample->size() != 1000 ||
                    (*sample)[999] != static_cast<float>(s * 1000 + 999)) {
                    ++bad[static_cast<size_t>(t)];
                }
            }
        });
    }
    // All threads must be joined before bad is read, and before the vector goes away, since
    // destroying a joinable std::thread ends the program.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(bad, std::vector<int>(8, 0));
}

TEST_P(Facade, Instances) {
    ArchiveBuilder b;
    auto& source = b.top().addXform("source", {translate(1, 0, 0)});
    source.addPolyMesh("mesh", {quad()});
    b.top().addChild("copy").setInstanceSource("/source");
    b.top().addChild("lost").setInstanceSource("/nowhere");
    // loopB does not exist yet when loopA names it. A source is just a path until the whole tree
    // is there, so the order of the add calls does not matter.
    b.top().addChild("loopA").setInstanceSource("/loopB");
    b.top().addChild("loopB").setInstanceSource("/loopA");
    IObject top = open(b).getTop();
    IObject copy(top, "copy");
    EXPECT_TRUE(copy.isInstanceRoot());
    EXPECT_EQ(copy.instanceSourcePath(), "/source");
    EXPECT_EQ(copy.getName(), "copy");
    ASSERT_EQ(copy.getNumChildren(), 1u);
    IObject mesh = copy.getChild(0);
    // The shared child is reported under the path it was reached by, "/copy/mesh", not under
    // "/source/mesh".
    EXPECT_EQ(mesh.getFullName(), "/copy/mesh");
    EXPECT_TRUE(IPolyMesh::matches(mesh.getHeader()));
    EXPECT_TRUE(copy.getProperties().getPropertyHeader(".xform") != nullptr);
    EXPECT_FALSE(IObject(top, "source").isInstanceRoot());
    // A source that is missing or leads back to itself must not stop the archive from opening. The
    // object still counts as an instance root but has neither children nor properties.
    for (const char* broken : {"lost", "loopA", "loopB"}) {
        IObject o(top, broken);
        EXPECT_TRUE(o.isInstanceRoot()) << broken;
        EXPECT_EQ(o.getNumChildren(), 0u) << broken;
        EXPECT_EQ(o.getProperties().getNumProperties(), 0u) << broken;
    }
}

// The backend's name becomes the suffix of each test name, so it must be unique and use only
// characters GoogleTest accepts there, which rules out spaces.
INSTANTIATE_TEST_SUITE_P(Backends, Facade, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

TEST(ArchiveBuilder, RefusesInconsistentData) {
    ArchiveBuilder b;
    CompoundBuilder& c = b.top().addChild("o").properties();
    // 12 bytes are three floats, not four.
    EXPECT_THROW(
        c.arrayBytes("a", DataType(kFloat32POD, 1), {std::vector<uint8_t>(12)}, {Dimensions(4)}),
        Exception);
    // One sample but no dimensions: the two lists have to match in length.
    EXPECT_THROW(c.arrayBytes("b", DataType(kFloat32POD, 1), {std::vector<uint8_t>(12)}, {}),
                 Exception);
    // Two doubles take 16 bytes, and only 8 are given.
    EXPECT_THROW(c.scalarBytes("c", DataType(kFloat64POD, 2), {std::vector<uint8_t>(8)}),
                 Exception);
    // The two bytes hold no zero to end the one string that the dimensions promise.
    EXPECT_THROW(c.arrayBytes("d", DataType(kStringPOD, 1), {{'a', 'b'}}, {Dimensions(1)}),
                 Exception);
    c.scalar<Int32TPTraits>("n", {1});
    // Names are unique within a compound; the second "n" is refused although its type is the same.
    EXPECT_THROW(c.scalar<Int32TPTraits>("n", {2}), Exception);
    // A slash separates the parts of a full path, so a name containing one could not be told from
    // two nested objects.
    EXPECT_THROW(b.top().addChild("a/b"), Exception);
    // Sampling index 7 was never added, but this call accepts it; the check waits until build(),
    // when all samplings are known. It comes last because b cannot be built afterwards.
    c.scalar<Int32TPTraits>("late", {1}, 7);
    EXPECT_THROW(b.build(), Exception);
}

} // namespace
