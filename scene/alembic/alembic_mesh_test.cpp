/*
 * Checks the voxels and boxes that mesh sources make from Alembic objects, mostly on small
 * archives built in memory. Each test fills an ArchiveBuilder, takes the archive from it, puts
 * settings into an AlembicFileRecord, and passes the object to makeSource, which collects the
 * transforms before a voxel or box is asked for. The source goes on reading the record's settings
 * at each build, so the record has to outlive it. Results are compared channel by channel, by
 * numeric id, through ids and values.
 */
#include "kova_source_dir.h"
#include "scene/alembic/alembic_mesh.h"

#include "platform/alembic/testing.h"
#include "platform/alembic/walk.h"
#include "platform/alembic/writer/presets.h"
#include "scene/subdivision/mesh_voxel_mesh_info.h"
#include "scene/subdivision/polygon_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace KUtils;
using namespace Alembic::AbcTesting;
using Alembic::AbcCoreFactory::IFactory;

namespace {

// Deleter for voxels owned by a test. freeData needs the live object, so it runs before the
// delete. unique_ptr skips its deleter for a null pointer, so v needs no check even when
// buildVoxel returned nothing.
struct FreeVoxel {
    void operator()(MeshVoxel* v) const {
        v->freeData();
        delete v;
    }
};
using VoxelPtr = std::unique_ptr<MeshVoxel, FreeVoxel>;

// Goes down one child per name: {"x", "still"} gives /x/still, and an empty path gives the top
// object itself.
IObject objectAt(const IArchive& archive, const std::vector<std::string>& path) {
    IObject o = archive.getTop();
    for (const std::string& name : path) {
        o = o.getChild(name);
    }
    return o;
}

// The ancestors of o, top first, o last.
std::vector<IObject> stackOf(IObject o) {
    std::vector<IObject> stack;
    for (; o.valid(); o = o.getParent()) {
        // Putting each parent in front of its child turns the upward walk into top-first order.
        // The loop stops when getParent gives an invalid object.
        stack.insert(stack.begin(), o);
    }
    return stack;
}

// Wraps o in the schema object of MESH and makes the source ready for use. The source is given the
// address of file, not a copy, so in a test file is declared first and destroyed last.
template <class MESH>
std::unique_ptr<MESH> makeSource(AlembicFileRecord& file, const IObject& o) {
    auto source = std::make_unique<MESH>(&file, typename MESH::Object(o, kWrapExisting));
    // Only the collected transforms matter to the tests; the two times are dropped after the call.
    double start = kNoTime, end = -kNoTime;
    source->collectTransforms(stackOf(o), start, end);
    return source;
}

// Being a set, the result shows an id once even if two channels carry it. A test that cares about
// duplicates must count the channels itself.
std::set<int> ids(const MeshVoxel& v) {
    std::set<int> out;
    for (int i = 0; i < v.getNumChannels(); ++i) {
        out.insert(v.channel(i).id);
    }
    return out;
}

// Copies a channel's data as a vector of T. T must match what the channel stores, since the cast
// is unchecked. A missing channel or one without data gives an empty vector, so a caller that
// indexes the result relies on the channel being there.
template <class T>
std::vector<T> values(const MeshVoxel& v, uint16_t id) {
    const MeshChannel* c = v.getChannel(id);
    if (!c || !c->data) {
        return {};
    }
    const T* p = static_cast<const T*>(c->data);
    // dataSize is in bytes: three triangles of three int32 indices are 36 bytes, which gives 9
    // values.
    return std::vector<T>(p, p + c->dataSize() / sizeof(T));
}

// Five points and two faces, 0 1 2 3 and 1 4 2, sharing the edge 1-2. That makes seven corners
// and, once the quad is split, three triangles.
MeshSampleSpec quadAndTriangle() {
    return {
        {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}}, {0, 1, 2, 3, 1, 4, 2}, {4, 3}, {}};
}

} // namespace

TEST(AlembicMesh, QuadAndTriangleGiveFanTrianglesWithFaceRecords) {
    ArchiveBuilder b;
    b.top().addPolyMesh("mesh", {quadAndTriangle()});
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
    mesh->defaultMaterialId = 7;
    mesh->defaultObjectId = 3;
    // Faces are counted as triangles here: two from the quad and one from the triangle.
    EXPECT_EQ(mesh->getNumFaces(0.0), 3);
    EXPECT_EQ(mesh->getKindFlags(), uint32_t(kSourceMesh));
    EXPECT_STREQ(mesh->getFullName().c_str(), "/mesh");
    // A mesh without face sets still counts as one set.
    EXPECT_EQ(mesh->getNumSets(), 1);

    VoxelPtr v(mesh->buildVoxel(4, 0.0, 1.0f / 24));
    ASSERT_TRUE(v);
    EXPECT_EQ(ids(*v), (std::set<int>{0, 1, 6, 9, 47, 50}));
    // By default the corner order of the file is turned round before the fan is made. The quad 0 1
    // 2 3 becomes 3 2 1 0 and splits into 3 2 1 and 3 1 0; the triangle 1 4 2 becomes 2 4 1.
    EXPECT_EQ(values<int32_t>(*v, 1), (std::vector<int32_t>{3, 2, 1, 3, 1, 0, 2, 4, 1}));
    // Three numbers per triangle, the second being edge bits and the third the material id. A bit
    // is set where the edge belongs to the polygon's outline. Triangle 3 2 1 has its diagonal 1-3
    // as last edge, so bits 0 and 1 give 3; triangle 3 1 0 has it as first edge, so bits 1 and 2
    // give 6; the lone triangle has all three, 7.
    EXPECT_EQ(values<int32_t>(*v, 6), (std::vector<int32_t>{0, 3, 7, 0, 6, 7, 0, 7, 7}));
    // Channel 9 holds the object id set above, and channel 50 the voxel index passed to
    // buildVoxel.
    EXPECT_EQ(values<int32_t>(*v, 9), (std::vector<int32_t>{3}));
    EXPECT_EQ(values<int32_t>(*v, 50), (std::vector<int32_t>{4}));
    EXPECT_EQ(v->getChannel(0)->relatedId, 1);
    EXPECT_EQ(v->getChannel(0)->elementCount, 5u);
    EXPECT_EQ(v->voxelIndex, 4);
    EXPECT_EQ(mesh->triangleCount, 3);
    // Corners as the file has them, 4 + 3, not the 9 corners of the triangles.
    EXPECT_EQ(mesh->faceVertexCount, 7);
}

TEST(AlembicMesh, BadFacesMakeNoVoxel) {
    struct Case {
        const char* what;
        MeshSampleSpec spec;
    };
    // One bad index or negative count refuses the whole mesh, even when the first face is good, as
    // in the {3, -2} case. A count that is too large is treated differently: only that face is
    // dropped, see UniformChannelsWalkOnlyTheKeptFaces. The last case is a single face of two
    // corners, which yields no triangle.
    const Case cases[] = {
        {"index past the vertices", {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 3}, {3}, {}}},
        {"negative index", {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, -1, 2}, {3}, {}}},
        {"negative count", {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 2}, {3, -2}, {}}},
        {"no triangles", {{{0, 0, 0}, {1, 0, 0}}, {0, 1}, {2}, {}}},
    };
    for (const Case& c : cases) {
        ArchiveBuilder b;
        b.top().addPolyMesh("mesh", {c.spec});
        const IArchive archive = b.archive();
        AlembicFileRecord file;
        auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
        EXPECT_EQ(mesh->buildVoxel(0, 0.0, 0.04f), nullptr) << c.what;
    }
}

TEST(AlembicMesh, ReversedWindingKeepsQuadsWhole) {
    ArchiveBuilder b;
    b.top().addPolyMesh("mesh",
                        {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 3}, {4}, {}}});
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    file.settings.meshFlags = kAlembicReverseWinding;
    auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
    VoxelPtr v(mesh->buildVoxel(0, 0.0, 0.04f));
    ASSERT_TRUE(v);
    // With the flag the triangles run in the file's order, 1 2 3 and 0 1 3. The quad is still cut
    // along 1-3, as it is without the flag.
    EXPECT_EQ(values<int32_t>(*v, 1), (std::vector<int32_t>{1, 2, 3, 0, 1, 3}));
    // Bits 0 and 1 (3) for 1 2 3, whose last edge is the diagonal; bits 0 and 2 (5) for 0 1 3,
    // whose middle edge is. The material is -1 because no default id was set.
    EXPECT_EQ(values<int32_t>(*v, 6), (std::vector<int32_t>{0, 3, -1, 0, 5, -1}));
    MeshVoxelMeshInfo info;
    info.loadFromVoxel(*v);
    // The clear bits on 1-3 mark it as an inner edge, so the two triangles must come back as one
    // polygon of four vertices.
    info.rebuildPolygons();
    ASSERT_EQ(info.polygonList().count(), 1);
    EXPECT_EQ(info.polygonList().polygons()[0].numVerts, 4);
}

TEST(AlembicMesh, MaterialIdsFromMaterialIdsOrFaceSetNames) {
    const MeshSampleSpec four{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                              {0, 1, 2, 0, 2, 3, 1, 2, 3, 0, 1, 3},
                              {3, 3, 3, 3},
                              {}};
    // With face-set names on, the digits at the end of the name give the id: a12 gives 12 and c0
    // gives 0. A name without a usable number gets the default id plus the index of its set: b012
    // gives 5 + 1 = 6 and plain gives 5 + 3 = 8. A .materialids array with one value per face wins
    // over the names.
    struct Case {
        const char* what;
        std::vector<int32_t> materialIds;
        int32_t faceSetMode;
        std::vector<int32_t> expected;
    };
    // Face sets in order: a12 {0}, b012 {1}, c0 {2}, plain {3, 9}; default material id 5.
    const Case cases[] = {
        {"face-set names", {}, 1, {12, 6, 0, 8}},
        {"face sets off", {}, 0, {5, 5, 5, 5}},
        {"short .materialids ignored", {1, 2, 3}, 1, {12, 6, 0, 8}},
        {".materialids", {1, 2, 3, 4}, 1, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        ArchiveBuilder b;
        auto& m = b.top().addPolyMesh("mesh", {four});
        m.addFaceSet("a12", {0});
        m.addFaceSet("b012", {1});
        m.addFaceSet("c0", {2});
        // Face 9 does not exist in this mesh of four faces; the entry must do no harm, and face 3
        // must still get its id.
        m.addFaceSet("plain", {3, 9});
        if (!c.materialIds.empty()) {
            m.properties().child(".geom").array<Int32TPTraits>(".materialids", {c.materialIds});
        }
        const IArchive archive = b.archive();
        AlembicFileRecord file;
        file.settings.faceSetMode = c.faceSetMode;
        auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
        mesh->defaultMaterialId = 5;
        EXPECT_EQ(mesh->getNumSets(), 4);
        EXPECT_STREQ(mesh->getFaceSetName(1).c_str(), "b012");
        VoxelPtr v(mesh->buildVoxel(0, 0.0, 0.04f));
        ASSERT_TRUE(v) << c.what;
        const std::vector<int32_t> records = values<int32_t>(*v, 6);
        ASSERT_EQ(records.size(), 12u);
        for (size_t t = 0; t < 4; ++t) {
            // The material is the third number of a record. Each face is a triangle, so record t
            // belongs to face t.
            EXPECT_EQ(records[3 * t + 2], c.expected[t]) << c.what << " face " << t;
        }
    }
}

TEST(FaceSetNumber, TrailingDigits) {
    struct Case {
        const char* name;
        int32_t number;
    };
    // -1 means that the name gives no number. That is so without digits at the end, with a leading
    // zero as in mat012, and when the value does not fit into 32 bits. A single 0 is a valid
    // number.
    const Case cases[] = {{"mat12", 12}, {"mat012", -1}, {"mat0", 0},
                          {"mat", -1},   {"7", 7},       {"x99999999999", -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(faceSetNumber(c.name), c.number) << c.name;
    }
}

TEST(AlembicMesh, UVSetsNormalsAndUserChannelsWithTheirIndices) {
    ArchiveBuilder b;
    auto& m = b.top().addPolyMesh("mesh", {quadAndTriangle()});
    CompoundBuilder& g = m.properties().child(".geom");
    // Face-varying uv through indices (7 corners, 3 values); "uvBad" points past its values.
    g.geomParam<V2fTPTraits>("uv", {{V2f(0, 0), V2f(1, 0), V2f(0, 1)}}, {{0, 1, 2, 0, 1, 2, 0}},
                             kFacevaryingScope);
    // Corner 5 asks for value 9 of 2. One such index drops the whole set, so neither 1001 nor 2001
    // appears among the ids below.
    g.geomParam<V2fTPTraits>("uvBad", {{V2f(0, 0), V2f(1, 0)}}, {{0, 1, 1, 0, 1, 9, 0}},
                             kFacevaryingScope);
    // File normals, one per vertex.
    g.geomParam<N3fTPTraits>(
        "N", {{V3f(0, 0, 1), V3f(0, 0, 1), V3f(0, 0, 1), V3f(0, 0, 1), V3f(0, 0, 1)}}, {},
        kVertexScope);
    CompoundBuilder& arb = g.compound(".arbGeomParams");
    arb.geomParam<C3fTPTraits>("Cd", {{C3f(1, 0, 0), C3f(0, 1, 0)}}, {}, kUniformScope);
    const IArchive archive = b.archive();

    AlembicFileRecord file;
    file.registerMapChannel("Cd"); // number 0
    file.settings.meshFlags = kAlembicNegateNormals;
    auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
    VoxelPtr v(mesh->buildVoxel(0, 0.0, 0.04f));
    ASSERT_TRUE(v);
    // uv is set 0, uvBad set 1 (dropped); Cd is map channel 0 (1000 + 0 as well), per face.
    EXPECT_EQ(ids(*v), (std::set<int>{0, 1, 4, 6, 9, 47, 50, 1000, 2000}))
        << "the user channel 1000 collides with uv set 0 and both are kept";
    // The set from ids cannot show that two channels share an id, so the channels are counted one
    // by one.
    int uvChannels = 0;
    for (int i = 0; i < v->getNumChannels(); ++i) {
        const MeshChannel& c = v->channel(i);
        if (c.id == 1000) {
            ++uvChannels;
            EXPECT_EQ(c.relatedId, 2000);
        }
        if (c.id == 2000) {
            // Holds for both index channels: elements are triangles, not corners, and the mesh has
            // three.
            EXPECT_EQ(c.elementCount, 3u);
        }
    }
    EXPECT_EQ(uvChannels, 2);
    const MeshChannel* n = v->getChannel(4);
    EXPECT_EQ(n->relatedId, 1) << "per-vertex normals go through channel 1";
    // Element 2 is the z of the first normal, 1 in the file.
    EXPECT_EQ(values<float>(*v, 4)[2], -1.0f) << "negated";
}

// A crafted face count far past the indices is dropped by the triangulation, and a per-face
// channel walks only the faces it kept: the build stays within the archive's own size instead of
// asking for gigabytes.
TEST(AlembicMesh, UniformChannelsWalkOnlyTheKeptFaces) {
    ArchiveBuilder b;
    // The first face uses up all three indices, so nothing is left for the second, which claims
    // 2147483632 corners.
    const MeshSampleSpec crafted{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, {3, 0x7ffffff0}, {}};
    auto& m = b.top().addPolyMesh("mesh", {crafted});
    CompoundBuilder& arb = m.properties().child(".geom").compound(".arbGeomParams");
    arb.geomParam<C3fTPTraits>("Cd", {{C3f(1, 0, 0), C3f(0, 1, 0)}}, {}, kUniformScope);
    arb.geomParam<StringTPTraits>("shop_materialpath", {{"/mat/a", "/mat/b"}}, {}, kUniformScope);
    const IArchive archive = b.archive();

    AlembicFileRecord file;
    file.registerMapChannel("Cd");
    auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
    VoxelPtr v(mesh->buildVoxel(0, 0.0, 0.04f));
    ASSERT_TRUE(v);
    ASSERT_NE(v->getChannel(1), nullptr);
    EXPECT_EQ(v->getChannel(1)->elementCount, 1u) << "one triangle: the second face is dropped";
    const MeshChannel* cd = v->getChannel(1000);
    ASSERT_NE(cd, nullptr);
    const MeshChannel* cdIndex = v->getChannel(cd->relatedId);
    ASSERT_NE(cdIndex, nullptr);
    EXPECT_EQ(cdIndex->elementCount, 1u);
    // A per-face value is indexed at each corner: the one kept triangle names colour 0 three
    // times, and colour 1 is not used.
    EXPECT_EQ(values<int32_t>(*v, cd->relatedId), (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(values<int32_t>(*v, 53), (std::vector<int32_t>{0})) // the material-path channel
        << "one material path, for the one triangle";
}

TEST(AlembicMesh, NormalsByMode) {
    ArchiveBuilder b;
    b.top().addPolyMesh("mesh", {quadAndTriangle()});
    const IArchive archive = b.archive();
    struct Case {
        int32_t mode;
        float angle;
        bool normals;
    };
    // The archive has no normals of its own, so any found here were computed. Mode 2 depends on
    // the smoothing angle and makes none at 0; mode 0 makes none even at 30 degrees.
    const Case cases[] = {{2, 0.0f, false}, {2, 30.0f, true}, {1, 30.0f, true}, {0, 30.0f, false}};
    for (const Case& c : cases) {
        AlembicFileRecord file;
        file.settings.normalsMode = c.mode;
        file.settings.smoothingAngle = c.angle;
        auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
        VoxelPtr v(mesh->buildVoxel(0, 0.0, 0.04f));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->getChannel(4) != nullptr, c.normals) << c.mode << " " << c.angle;
    }
}

TEST(AlembicMesh, InstancesCarryOnlyTheirLinks) {
    ArchiveBuilder b;
    b.top().addPolyMesh("mesh", {quadAndTriangle()});
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
    // Setting instanceSource makes the voxel a link to another one: points, indices and face
    // records (0, 1 and 6) are left out. Channel 48 carries the source's index and 52 the set
    // index.
    mesh->instanceSource = 3;
    mesh->setIndex = 2;
    VoxelPtr v(mesh->buildVoxel(1, 0.0, 0.04f));
    ASSERT_TRUE(v);
    EXPECT_EQ(ids(*v), (std::set<int>{47, 48, 50, 52}));
    EXPECT_EQ(values<int32_t>(*v, 48), (std::vector<int32_t>{3}));
    EXPECT_EQ(values<int32_t>(*v, 52), (std::vector<int32_t>{2}));
}

TEST(AlembicMesh, SubdivisionLevelSubdividesSurfacesOnly) {
    ArchiveBuilder b;
    const std::vector<V3f> quad{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    b.top().addPolyMesh("poly", {{quad, {0, 1, 2, 3}, {4}, {}}});
    // The subdivision surface is put together property by property, on the same quad as the
    // polygon mesh, so that only the kind of object differs between the two.
    CompoundBuilder& g = b.top().addChild("subd").geomSchema("AbcGeom_SubD_v1");
    g.array<P3fTPTraits>("P", {quad});
    g.array<Int32TPTraits>(".faceIndices", {{0, 1, 2, 3}});
    g.array<Int32TPTraits>(".faceCounts", {{4}});
    g.array<Int32TPTraits>(".creaseIndices", {{0, 1}});
    g.array<Float32TPTraits>(".creaseSharpnesses", {{2.5f}});
    g.array<Int32TPTraits>(".cornerIndices", {{2}});
    g.array<Float32TPTraits>(".cornerSharpnesses", {{1.5f}});
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    file.settings.subdivision[1] = 1;
    auto poly = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"poly"}));
    auto subd = makeSource<AlembicSubDMesh>(file, objectAt(archive, {"subd"}));
    VoxelPtr p(poly->buildVoxel(0, 0.0, 0.04f));
    VoxelPtr s(subd->buildVoxel(1, 0.0, 0.04f));
    ASSERT_TRUE(p && s);
    // Two triangles are just the split quad, so the level was not applied to the polygon mesh.
    EXPECT_EQ(p->getNumFaces(), 2u) << "the switch is off";
    EXPECT_GT(s->getNumFaces(), 2u) << "a subdivision surface follows its level alone";

    // The same source is built again, which works because settings are read at each build. At
    // level 0 the surface stays as it is, and its creases and corners come through as written:
    // edge 0-1 with 2.5 and vertex 2 with 1.5.
    file.settings.subdivision[1] = 0;
    VoxelPtr flat(subd->buildVoxel(1, 0.0, 0.04f));
    ASSERT_TRUE(flat);
    EXPECT_EQ(values<int32_t>(*flat, kChannelCreaseEdges), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(values<float>(*flat, kChannelCreaseValues), (std::vector<float>{2.5f}));
    EXPECT_EQ(values<int32_t>(*flat, kChannelCornerVertices), (std::vector<int32_t>{2}));
    EXPECT_EQ(values<float>(*flat, kChannelCornerValues), (std::vector<float>{1.5f}));
}

namespace {

// A triangle at t = 0 and a quad at t = 1 (heterogeneous), each vertex moving (1, 0, 0) per
// second.
void heterogeneous(ArchiveBuilder& b, const char* name) {
    // One second per sample starting at 0, so sample i lies at t = i.
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0, 0.0));
    // Both samples have four points and four velocities, though the triangle uses only three of
    // them. Only the faces differ between the samples, not the point count.
    const std::vector<V3f> v4(4, V3f(1, 0, 0));
    b.top().addPolyMesh(name,
                        {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2}, {3}, v4},
                         {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 3}, {4}, v4}},
                        ts);
}

} // namespace

TEST(AlembicMesh, WithoutInterpolationPointsMoveAlongTheirVelocities) {
    ArchiveBuilder b;
    heterogeneous(b, "mesh");
    const IArchive archive = b.archive();
    struct Case {
        double time;
        float shift;
    };
    // Interval 0.5 s: displacements 0.5; 0.25 s after the sample read, 0.25 s before it.
    const Case cases[] = {{1.25, 0.25f}, {0.75, -0.25f}, {1.0, 0.0f}};
    for (const Case& c : cases) {
        AlembicFileRecord file;
        auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
        // The changing faces rule out blending the two samples, so one sample is read and its
        // points are shifted instead.
        EXPECT_EQ(mesh->interpolate, 0);
        VoxelPtr v(mesh->buildVoxel(0, c.time, 0.5f));
        ASSERT_TRUE(v);
        EXPECT_EQ(mesh->triangleCount, 2) << "the quad of sample 1";
        // Velocity 1 times the interval of 0.5 s; it does not depend on how far the sample is from
        // the time asked for.
        EXPECT_FLOAT_EQ(values<float>(*v, 7)[0], 0.5f);
        // Element 3 is the x of vertex 1, which is 1 in the file. At 0.75 sample 1 is read 0.25 s
        // early, so the vertex is moved back to 0.75.
        EXPECT_FLOAT_EQ(values<float>(*v, 0)[3], 1.0f + c.shift) << c.time;
    }
}

TEST(AlembicMesh, DisplacementSources) {
    const std::vector<V3f> quad{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const std::vector<V3f> moved{{0, 0, 2}, {1, 0, 2}, {1, 1, 2}, {0, 1, 2}};
    const std::vector<V3f> five{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 5}};
    // The sources differ in axis or size, so the result tells which one was used: the next sample
    // moves 2 in z, the velocities 4 in y, the colours 8 in z.
    const std::vector<V3f> vel(4, V3f(0, 4, 0));
    struct Case {
        const char* what;
        std::vector<MeshSampleSpec> samples;
        const char* extraName; // an arbGeomParam of four-float colours (0, 0, 8, 1)
        const char* velocityAttribute;
        float multiplier;
        float expected[3]; // displacement of vertex 0 over 1 s (t + 1 reaches sample 1)
    };
    // The next sample wins over velocities as long as its point count is the same; five points
    // against four make the build fall back to them. A named attribute wins over the velocities.
    // The multiplier acts on the difference between samples too, not just on velocities.
    const Case cases[] = {
        {"next sample",
         {{quad, {0, 1, 2, 3}, {4}, vel}, {moved, {0, 1, 2, 3}, {4}, vel}},
         nullptr,
         "",
         1.0f,
         {0, 0, 2}},
        {"next sample doubled",
         {{quad, {0, 1, 2, 3}, {4}, vel}, {moved, {0, 1, 2, 3}, {4}, vel}},
         nullptr,
         "",
         2.0f,
         {0, 0, 4}},
        {"another point count: velocities",
         {{quad, {0, 1, 2, 3}, {4}, vel}, {five, {0, 1, 2, 3}, {4}, {}}},
         nullptr,
         "",
         1.0f,
         {0, 4, 0}},
        {"one sample: velocities", {{quad, {0, 1, 2, 3}, {4}, vel}}, nullptr, "", 1.0f, {0, 4, 0}},
        {"\"v\" as colours", {{quad, {0, 1, 2, 3}, {4}, {}}}, "v", "", 1.0f, {0, 0, 8}},
        {"the named attribute first",
         {{quad, {0, 1, 2, 3}, {4}, vel}},
         "myVel",
         "myVel",
         1.0f,
         {0, 0, 8}},
    };
    for (const Case& c : cases) {
        ArchiveBuilder b;
        const uint32_t ts = b.addTimeSampling(TimeSampling(1.0, 0.0));
        auto& m = b.top().addPolyMesh("mesh", c.samples, ts);
        if (c.extraName) {
            m.properties()
                .child(".geom")
                .compound(".arbGeomParams")
                .array<C4fTPTraits>(c.extraName, {std::vector<C4f>(4, C4f(0, 0, 8, 1))});
        }
        const IArchive archive = b.archive();
        AlembicFileRecord file;
        file.settings.velocityMultiplier = c.multiplier;
        file.settings.velocityAttribute = c.velocityAttribute;
        auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
        VoxelPtr v(mesh->buildVoxel(0, 0.0, 1.0f));
        ASSERT_TRUE(v) << c.what;
        const std::vector<float> d = values<float>(*v, 7);
        // Four vertices of three floats. For the colour sources this also means that the fourth
        // component is left out.
        ASSERT_EQ(d.size(), 12u) << c.what;
        for (int k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(d[size_t(k)], c.expected[k]) << c.what << " component " << k;
        }
    }
}

TEST(AlembicMesh, VelocityAliasSharesTheDisplacements) {
    ArchiveBuilder b;
    MeshSampleSpec s = quadAndTriangle();
    s.velocities.assign(5, V3f(1, 0, 0));
    b.top().addPolyMesh("mesh", {s});
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    file.registerMapChannel("x");
    // Registered second, so its number is 1 and its id 1001. The name x only takes number 0.
    file.registerMapChannel("velocity");
    auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"mesh"}));
    VoxelPtr v(mesh->buildVoxel(0, 0.0, 0.5f));
    ASSERT_TRUE(v);
    const MeshChannel* alias = v->getChannel(1001);
    ASSERT_TRUE(alias);
    // The alias points at the buffer of channel 7 instead of a copy. It must not carry the owned
    // flag, or two channels would claim the same memory.
    EXPECT_EQ(alias->data, v->getChannel(7)->data);
    EXPECT_EQ(alias->flags & kChannelOwned, 0u);
}

TEST(AlembicMesh, BoundsFollowTransformsAndMotion) {
    ArchiveBuilder b;
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0, 0.0));
    // The transform moves 10 per second in x, while the mesh below it has a single sample. This is
    // why positionsStatic is 1 and transformStatic 0.
    auto& x = b.top().addXform("x", {translate(0, 0, 0), translate(10, 0, 0)}, ts);
    x.addPolyMesh("still", {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 2}, {3}, {}}});
    heterogeneous(b, "moving");
    const IArchive archive = b.archive();

    for (int32_t mode : {0, int32_t(kBoundsOverInterval)}) {
        AlembicFileRecord file;
        file.settings.boundsMode = mode;
        auto still = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"x", "still"}));
        EXPECT_EQ(still->positionsStatic, 1);
        EXPECT_EQ(still->transformStatic, 0);
        Box box;
        still->getBBox(box, 0.0, 0.5f);
        EXPECT_FLOAT_EQ(box.min[0], 0.0f) << mode;
        // The points reach x = 1, and half a second of transform adds 5. The minimum stays 0
        // because the box also covers the start of the interval. Both bounds modes must agree
        // here.
        EXPECT_FLOAT_EQ(box.max[0], 6.0f) << mode << ": W1 moves the points by 5";
        EXPECT_FLOAT_EQ(box.max[1], 1.0f) << mode;
    }

    // Between the samples without interpolation: sample 1 read 0.25 s early, so the points
    // start 0.25 back and end 0.25 on (displacement 0.5 over the 0.5 s interval).
    AlembicFileRecord file;
    file.settings.boundsMode = kBoundsOverInterval;
    auto moving = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"moving"}));
    const Box box = moving->getMotionBounds(0.75, 0.5f);
    EXPECT_FLOAT_EQ(box.min[0], -0.25f);
    // The right edge starts at 1 - 0.25 = 0.75 and ends at 0.75 + 0.5 = 1.25; the left edge is
    // lowest at the start, at -0.25.
    EXPECT_FLOAT_EQ(box.max[0], 1.25f);
}

TEST(AlembicMesh, RealArchives) {
    const std::string data = std::string(KOVA_SOURCE_DIR) + "/platform/alembic/testdata/";
    IFactory factory;
    {
        const IArchive archive = factory.getArchive(data + "cube.abc");
        AlembicFileRecord file;
        auto cube = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"cube1", "cube1Shape"}));
        VoxelPtr v(cube->buildVoxel(0, 1.0, 0.04f));
        ASSERT_TRUE(v);
        // Six quads split in two, over eight shared points.
        EXPECT_EQ(v->getNumFaces(), 12u);
        EXPECT_EQ(v->getChannel(0)->elementCount, 8u);
        Box at1, at2;
        // An interval of 0 gives the box at a single moment, so the two boxes can be compared as
        // scales.
        cube->getBBox(at1, 1.0, 0.0f);
        cube->getBBox(at2, 2.0, 0.0f);
        EXPECT_FLOAT_EQ(at2.max[0], 2.0f * at1.max[0]) << "scale 2 at t = 1, 4 at t = 2";
    }
    {
        // The public uv/N mesh names vertex 7 of its 7 points: no voxel rather than a read
        // past channel 0; its UV set is still found.
        const IArchive archive = factory.getArchive(data + "polyMesh1.abc");
        AlembicFileRecord file;
        auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"meshy"}));
        EXPECT_EQ(mesh->buildVoxel(0, 0.0, 0.04f), nullptr);
        ASSERT_EQ(mesh->uvSetNames.count(), 1);
        EXPECT_STREQ(mesh->uvSetNames[0].c_str(), "uv");
    }
}

TEST(AlembicMesh, DressedExampleMesh) {
    ArchiveBuilder b;
    buildPreset("all", b);
    const IArchive archive = b.archive();
    AlembicFileRecord file;
    auto mesh = makeSource<AlembicPolyMesh>(file, objectAt(archive, {"dressed", "mesh"}));
    VoxelPtr v(mesh->buildVoxel(0, 0.0, 0.04f));
    ASSERT_TRUE(v);
    // Only the presence of these ids is checked, so the preset may carry further channels without
    // breaking the test.
    const std::set<int> got = ids(*v);
    for (int id : {1000, 2000, 53}) {
        EXPECT_TRUE(got.count(id)) << id;
    }
    // Channel 53 has one entry per triangle, as in UniformChannelsWalkOnlyTheKeptFaces.
    EXPECT_EQ(v->getChannel(53)->elementCount, 12u);
    EXPECT_EQ(v->getChannel(1000)->relatedId, 2000);
}
