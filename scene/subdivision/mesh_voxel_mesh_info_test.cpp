/*
 * Builds small voxels by hand, loads them into a description or fills one directly, and checks the
 * description's answers or the channels it stores back. Loading borrows the voxel's arrays, so a
 * voxel that is loaded is declared before its description and outlives it. The store tests go full
 * circle: they load, write back into the same voxel, then read the voxel's new channels. The
 * helpers below reduce channels to comparable records, so that one comparison checks the contents
 * and order of the channel list.
 */
#include "scene/subdivision/mesh_voxel_mesh_info.h"

#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/mesh_voxel.h"
#include "scene/subdivision/testing/mesh_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace KUtils;
using namespace subdivTesting;

namespace {

// A unit quad as two triangles sharing the hidden diagonal (0, 2).
const std::vector<float> kQuadVerts = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
// Counting edge e from corner e to the next corner, the diagonal is edge 2 of the first triangle
// and edge 0 of the second. The visibility masks that hide it are therefore 3 (binary 011) and 6
// (binary 110), which later tests use.
const std::vector<int32_t> kQuadFaces = {0, 1, 2, 0, 2, 3};

// Adds no face info, so a load treats the diagonal as visible; a test that wants one polygon has
// to add the masks 3 and 6 itself.
void addQuad(MeshVoxel& voxel) {
    addPoints(voxel, kChannelVertices, kQuadVerts);
    addTriples(voxel, kChannelFaces, kQuadFaces);
}

// The comparable part of a channel. The data pointer is left out because a store replaces the
// buffers, so addresses say nothing about equality. The field order matters: the expected tables
// fill it by position.
struct Record {
    uint16_t id;
    uint16_t related;
    uint32_t elementSize;
    uint32_t count;
    uint32_t flags;
    bool operator==(const Record&) const = default;
};

// Keeps the voxel's list order, so comparing two results also checks where a channel sits, not
// just that it exists.
std::vector<Record> records(const MeshVoxel& voxel) {
    std::vector<Record> out;
    for (int i = 0; i < voxel.getNumChannels(); ++i) {
        const MeshChannel& c = voxel.channel(i);
        out.push_back({c.id, c.relatedId, c.elementSize, c.elementCount, c.flags});
    }
    return out;
}

// Lets gtest print a readable record when a comparison fails. The stream is set back to decimal
// after the flags, otherwise the numbers of the next record would come out in hex.
std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{" << r.id << ", " << r.related << ", " << r.elementSize << ", " << r.count
              << ", 0x" << std::hex << r.flags << std::dec << "}";
}

// Gives null for a missing channel, so assert on the result before indexing it. The pointer goes
// straight into the channel's data and must be fetched again after a store.
const int32_t* ints(const MeshVoxel& voxel, uint16_t id) {
    const MeshChannel* c = voxel.getChannel(id);
    return c ? static_cast<const int32_t*>(c->data) : nullptr;
}

// Needs normals to be present: getNormals gives null before computeNormals and after clearNormals,
// and v is not checked.
Vector normalAt(MeshInfoBase& mesh, int v) {
    return mesh.getNormals()[v];
}

} // namespace

TEST(MeshVoxelMeshInfo, WithoutFaceInfoEveryEdgeIsVisibleAndEveryIdZero) {
    MeshVoxel voxel;
    addQuad(voxel);
    MeshVoxelMeshInfo mesh;
    mesh.loadFromVoxel(voxel);
    ASSERT_EQ(mesh.getNumVerts(), 4);
    ASSERT_EQ(mesh.getNumFaces(), 2);
    // Compares addresses, not values: equal pointers show that loading borrowed the voxel's arrays
    // instead of copying them.
    EXPECT_EQ(mesh.getVerts(), voxel.getVertices());
    EXPECT_EQ(mesh.getFaces(), voxel.getFaces());
    EXPECT_EQ(mesh.getNormalFaces(), mesh.getFaces());
    EXPECT_EQ(mesh.getNormals(), nullptr);
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(mesh.getMaterialIDs()[t], 0);
        for (int e = 0; e < 3; ++e) {
            EXPECT_NE(mesh.isEdgeVisible(t, e), 0) << t << "," << e;
        }
    }
    // With the diagonal visible from both sides the triangles stay separate polygons; hiding it
    // merges them into one, as the face record test below shows.
    EXPECT_EQ(mesh.getNumPolygons(), 2);
}

// Three bits per triangle put ten triangles in a word, so 25 triangles need three words, the last
// one partly filled.
TEST(MeshVoxelMeshInfo, VisibilityIsPackedTenTrianglesAWord) {
    MeshVoxel voxel;
    std::vector<float> xyz(3 * 3, 0.0f);
    std::vector<int32_t> faces, info;
    for (int t = 0; t < 25; ++t) {
        faces.insert(faces.end(), {0, 1, 2});
        // A face record is three ints, with the edge mask second and the material id third. Ids
        // that differ per triangle reveal a wrong stride or offset.
        info.insert(info.end(), {0, t == 12 ? 4 : 0, 100 + t});
    }
    addPoints(voxel, kChannelVertices, xyz);
    addTriples(voxel, kChannelFaces, faces);
    addTriples(voxel, kChannelFaceInfo, info, 0, kChannelPerFace);
    MeshVoxelMeshInfo mesh;
    mesh.loadFromVoxel(voxel);
    ASSERT_EQ(mesh.edgeVisibility().count(), 3);
    EXPECT_EQ(mesh.edgeVisibility()[0], 0);
    // Triangle 12 is in word 12 / 10 = 1 at position 12 % 10 = 2, so its bits start at 6. Its mask
    // 4 is bit 2, which lands on bit 8.
    EXPECT_EQ(mesh.edgeVisibility()[1], 1 << 8);
    EXPECT_EQ(mesh.edgeVisibility()[2], 0);
    // The answer is the edge's bit within the triangle's mask, 4 for edge 2, not 1. Callers should
    // test for nonzero.
    EXPECT_EQ(mesh.isEdgeVisible(12, 2), 4);
    EXPECT_EQ(mesh.isEdgeVisible(12, 1), 0);
    EXPECT_EQ(mesh.getMaterialIDs()[24], 124);
}

TEST(MeshVoxelMeshInfo, CreasesAndCornersComeOnlyAsPairs) {
    MeshVoxel voxel;
    addQuad(voxel);
    // Crease edges without a values channel: the load has to drop them, while the corner pair
    // below is complete and is kept.
    addInts(voxel, kChannelCreaseEdges, {0, 1});
    addInts(voxel, kChannelCornerVertices, {2});
    addFloats(voxel, kChannelCornerValues, {3.5f});
    MeshVoxelMeshInfo mesh;
    mesh.loadFromVoxel(voxel);
    EXPECT_EQ(mesh.getCreaseEdges().count(), 0);
    EXPECT_EQ(mesh.getCreaseSharpness().count(), 0);
    ASSERT_EQ(mesh.getCornerVerts().count(), 1);
    EXPECT_EQ(mesh.getCornerVerts()[0], 2);
    EXPECT_EQ(mesh.getCornerSharpness()[0], 3.5f);
    // Borrowed from the voxel: no owner block.
    EXPECT_EQ(mesh.getCornerVerts().mode(), 0);
    EXPECT_EQ(mesh.floatQueryA(), 0.0f);
    EXPECT_EQ(mesh.floatQueryB(), 0.0f);
    mesh.setAuxIntArray(array<int>({4, 5}));
    EXPECT_EQ(mesh.getAuxIntArray().count(), 2);
}

TEST(MeshVoxelMeshInfo, MapChannelsInListOrderAndBadOnesLeftOut) {
    MeshVoxel voxel;
    addQuad(voxel);
    // The channel number is the id minus 1000. Naming the mesh's face channel as the related one
    // makes the map use the geometry's own triangles. Adding 1003 before 1001 shows that list
    // order counts, not number order.
    addPoints(voxel, 1003, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, kChannelFaces);
    addPoints(voxel, 1001, {0, 0, 0, 1, 0, 0, 1, 1, 0}, 2001);
    addTriples(voxel, 2001, {0, 1, 2, 0, 2, 1});
    addPoints(voxel, 1005, {0, 0, 0}, 2005); // its face channel is missing
    addPoints(voxel, 1006, {0, 0, 0, 1, 1, 1}, 2006);
    addTriples(voxel, 2006, {0, 1, 2}); // 2 indexes past the two map vertices
    MeshVoxelMeshInfo mesh;
    mesh.loadFromVoxel(voxel);
    ASSERT_EQ(mesh.getNumMapChannels(), 2);
    EXPECT_EQ(mesh.getMapChannel(0)->getChannelNumber(), 3);
    EXPECT_EQ(mesh.getMapChannel(0)->getMapFaces(), mesh.getFaces());
    EXPECT_TRUE(static_cast<MeshVoxelMapChannel*>(mesh.getMapChannel(0))->sharesGeometryFaces());
    EXPECT_EQ(mesh.getMapChannel(1)->getChannelNumber(), 1);
    EXPECT_EQ(mesh.getMapChannel(1)->getNumMapVerts(), 3);
    EXPECT_EQ(mesh.getMapChannel(1)->getNumMapFaces(), 2);
    EXPECT_EQ(mesh.getMapChannel(1)->mapChannelNoOpA(), 0);
    // An index past either end gives null, so the two channels left out on load leave no gaps in
    // the numbering.
    EXPECT_EQ(mesh.getMapChannel(2), nullptr);
    EXPECT_EQ(mesh.getMapChannel(-1), nullptr);
}

TEST(MeshVoxelMeshInfo, MaskedPreviewVoxelWithMoreFaceRecordsThanTrianglesLoads) {
    MeshVoxel voxel;
    addQuad(voxel);
    // Three records for two triangles: the third, with id 9, must be ignored and must not make the
    // load fail.
    addTriples(voxel, kChannelFaceInfo, {0, 3, 7, 0, 6, 8, 0, 7, 9}, 0, kChannelPerFace);
    MeshVoxelMeshInfo mesh;
    mesh.loadFromVoxel(voxel);
    ASSERT_EQ(mesh.getNumFaces(), 2);
    EXPECT_EQ(mesh.getMaterialIDs()[0], 7);
    EXPECT_EQ(mesh.getMaterialIDs()[1], 8);
    EXPECT_EQ(mesh.edgeVisibility().count(), 1);
    // Triangle 0 uses bits 0 to 2 and triangle 1 bits 3 to 5, so the word is 3 + 48 = 51.
    EXPECT_EQ(mesh.edgeVisibility()[0], 3 | (6 << 3));
    EXPECT_EQ(mesh.getNumPolygons(), 1);
}

TEST(MeshVoxelMeshInfo, TriangleIndexingPastTheVerticesGivesTheEmptyDescription) {
    MeshVoxel voxel;
    // 24 floats make eight vertices, so 7 is the last valid index and the 8 below is one too far.
    // The first triangle is valid, yet the whole description must come out empty.
    addPoints(voxel, kChannelVertices, std::vector<float>(24, 0.0f));
    addTriples(voxel, kChannelFaces, {0, 1, 2, 5, 8, 7});
    MeshVoxelMeshInfo mesh;
    mesh.loadFromVoxel(voxel);
    EXPECT_EQ(mesh.getNumVerts(), 0);
    EXPECT_EQ(mesh.getNumFaces(), 0);
    EXPECT_EQ(mesh.getNumPolygons(), 0);
    EXPECT_EQ(mesh.getMaterialIDs(), nullptr);

    MeshVoxel negative;
    addPoints(negative, kChannelVertices, std::vector<float>(9, 0.0f));
    addTriples(negative, kChannelFaces, {0, -1, 2});
    MeshVoxelMeshInfo second;
    second.loadFromVoxel(negative);
    EXPECT_EQ(second.getNumFaces(), 0);

    // Vertices without a face channel also give the empty description, so the three vertices are
    // not kept.
    MeshVoxel withoutFaces;
    addPoints(withoutFaces, kChannelVertices, std::vector<float>(9, 0.0f));
    MeshVoxelMeshInfo third;
    third.loadFromVoxel(withoutFaces);
    EXPECT_EQ(third.getNumVerts(), 0);
}

TEST(MeshVoxelMeshInfo, VisibilityReadsStopAtAShortArray) {
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, kQuadVerts, std::vector<int>(3 * 25, 0));
    // One word holds triangles 0 to 9, all hidden here. Triangles 12 and 24 lie past the array and
    // must answer visible without reading beyond it. Once the array is cleared, triangle 5 is
    // visible too.
    mesh.setEdgeVisibility(array<int>({0}));
    EXPECT_EQ(mesh.isEdgeVisible(5, 0), 0);
    EXPECT_NE(mesh.isEdgeVisible(12, 0), 0);
    EXPECT_NE(mesh.isEdgeVisible(24, 2), 0);
    mesh.clearEdgeVisibility();
    EXPECT_NE(mesh.isEdgeVisible(5, 0), 0);
}

TEST(MeshVoxelMeshInfo, NormalsAreAreaWeightedUnitVectors) {
    MeshVoxelMeshInfo one;
    fillMesh(one, {0, 0, 0, 2, 0, 0, 0, 2, 0}, {0, 1, 2});
    one.computeNormals();
    for (int v = 0; v < 3; ++v) {
        EXPECT_EQ(normalAt(one, v), Vector(0, 0, 1));
    }

    // Triangle A (area 0.5) faces +z, triangle B (area 2) faces +x; vertex 0 is shared.
    MeshVoxelMeshInfo two;
    fillMesh(two, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 2}, {0, 1, 2, 0, 3, 4});
    two.computeNormals();
    const Vector n = normalAt(two, 0);
    // Weighting by area gives 0.5 * (0, 0, 1) + 2 * (1, 0, 0) = (2, 0, 0.5), which normalizes to
    // (4, 0, 1) / sqrt(17). Without weights x and z would be equal.
    EXPECT_NEAR(n.x, 4.0 / std::sqrt(17.0), 1e-6);
    EXPECT_NEAR(n.y, 0.0, 1e-6);
    EXPECT_NEAR(n.z, 1.0 / std::sqrt(17.0), 1e-6);

    // A vertex that no triangle uses keeps the zero normal.
    MeshVoxelMeshInfo unused;
    fillMesh(unused, {0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5}, {0, 1, 2});
    unused.computeNormals();
    EXPECT_EQ(normalAt(unused, 3), Vector(0, 0, 0));
    // Normalizing a zero sum would divide by zero and give NaN, so the length has to be checked
    // first.
    EXPECT_FALSE(std::isnan(normalAt(unused, 3).x));
    unused.clearNormals();
    EXPECT_EQ(unused.getNormals(), nullptr);
}

TEST(MeshVoxelMeshInfo, StoreToVoxelWritesTheChannelTable) {
    const uint32_t perVertex = kChannelOwned | kChannelPerVertex;
    const uint32_t indexList = kChannelOwned | kChannelIndexList;
    const uint32_t perFace = kChannelOwned | kChannelPerFace;
    struct Case {
        const char* name;
        bool sorted;
        std::vector<Record> expected;
    };
    // Both cases store the same channels and differ in order. Unsorted, the geometry comes first
    // and the whole-object channels follow in their old relative order, although 54 was added
    // before the quad. Sorted, the list runs by ascending id. Map channel 1002 relates to channel
    // 1 and so has no face channel 2002, while 1000 brings its own 2000.
    const Case cases[] = {
        {"unsorted",
         false,
         {{0, 1, 12, 4, perVertex},
          {1, 0, 12, 2, indexList},
          {6, 0, 12, 2, perFace},
          {4, 1, 12, 4, perVertex},
          {1002, 1, 12, 4, perVertex},
          {1000, 2000, 12, 3, perVertex},
          {2000, 0, 12, 2, indexList},
          {7, 1, 12, 4, perVertex},
          {54, 0, 4, 2, kChannelWholeObject | kChannelOwned},
          {47, 0, 64, 1, kChannelWholeObject | kChannelOwned},
          {12, 0, 4, 1, kChannelWholeObject | kChannelOwned}}},
        {"sorted",
         true,
         {{0, 1, 12, 4, perVertex},
          {1, 0, 12, 2, indexList},
          {4, 1, 12, 4, perVertex},
          {6, 0, 12, 2, perFace},
          {7, 1, 12, 4, perVertex},
          {12, 0, 4, 1, kChannelWholeObject | kChannelOwned},
          {47, 0, 64, 1, kChannelWholeObject | kChannelOwned},
          {54, 0, 4, 2, kChannelWholeObject | kChannelOwned},
          {1000, 2000, 12, 3, perVertex},
          {1002, 1, 12, 4, perVertex},
          {2000, 0, 12, 2, indexList}}},
    };
    for (const Case& c : cases) {
        MeshVoxel voxel;
        addFloats(voxel, kChannelSetNames, {1, 2}, kChannelWholeObject);
        addQuad(voxel);
        addTriples(voxel, kChannelFaceInfo, {0, 3, 5, 0, 6, 9}, 0, kChannelPerFace);
        addPoints(voxel, 1002, kQuadVerts, kChannelFaces);
        addPoints(voxel, 1000, {0, 0, 0, 1, 0, 0, 1, 1, 0}, 2000);
        addTriples(voxel, 2000, {0, 1, 2, 0, 2, 1});
        addPoints(voxel, kChannelVelocities, std::vector<float>(12, 0.5f));
        const std::vector<uint8_t> key(64, 1);
        addChannel(voxel, kChannelTransforms, 0, kChannelWholeObject, 64, key.data(), 1);
        // Creases, corners and holes are added without the whole-object flag, and neither expected
        // table contains them after the store.
        addInts(voxel, kChannelCreaseEdges, {0, 1});
        addFloats(voxel, kChannelCreaseValues, {2});
        addInts(voxel, kChannelCornerVertices, {3});
        addFloats(voxel, kChannelCornerValues, {2});
        addInts(voxel, kChannelHoles, {0});
        addInts(voxel, kChannelMeshSets, {7}, kChannelWholeObject);
        if (c.sorted) {
            voxel.sortChannels();
        }
        {
            MeshVoxelMeshInfo mesh;
            mesh.loadFromVoxel(voxel);
            // Writes into the voxel the description borrows from, so the content must be copied
            // before the old channels are released.
            mesh.storeToVoxel(voxel);
        }
        EXPECT_EQ(records(voxel), c.expected) << c.name;
        EXPECT_EQ(voxel.isSorted(), c.sorted) << c.name;
        const int32_t* info = ints(voxel, kChannelFaceInfo);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(std::vector<int32_t>(info, info + 6), (std::vector<int32_t>{0, 3, 5, 0, 6, 9}));
        const int32_t* faces = ints(voxel, kChannelFaces);
        EXPECT_EQ(std::vector<int32_t>(faces, faces + 6), kQuadFaces);
        const auto* normals = static_cast<const Vector*>(voxel.getChannel(kChannelNormals)->data);
        // The voxel had no normals channel, so the store computed these. The quad lies in the z =
        // 0 plane and winds counterclockwise, hence +z at each corner.
        for (int v = 0; v < 4; ++v) {
            EXPECT_EQ(normals[v], Vector(0, 0, 1)) << c.name;
        }
    }
}

TEST(MeshVoxelMeshInfo, StoredChannelsOwnTheirData) {
    auto voxel = std::make_unique<MeshVoxel>();
    addQuad(*voxel);
    addPoints(*voxel, 1000, kQuadVerts, kChannelFaces);
    {
        auto mesh = std::make_unique<MeshVoxelMeshInfo>();
        mesh->loadFromVoxel(*voxel);
        mesh->storeToVoxel(*voxel);
    }
    // The old channels are gone and the description destroyed: everything read now is the
    // new channels' own data (ASan reports any read of freed memory).
    int64_t sum = 0;
    for (int i = 0; i < voxel->getNumChannels(); ++i) {
        const MeshChannel& c = voxel->channel(i);
        EXPECT_TRUE(c.flags & kChannelOwned) << c.id;
        const auto* bytes = static_cast<const uint8_t*>(c.data);
        // Reading the bytes is what matters here; the sum gives the loop a result that is used,
        // and the nonzero coordinates make it positive.
        for (uint64_t b = 0; b < c.dataSize(); ++b) {
            sum += bytes[b];
        }
    }
    EXPECT_GT(sum, 0);
}

TEST(MeshVoxelMeshInfo, StoreWithoutVelocitiesVisibilityOrNormals) {
    MeshVoxel voxel;
    addQuad(voxel);
    addTriples(voxel, kChannelFaceInfo, {0, 3, 5, 0, 6, 9}, 0, kChannelPerFace);
    addPoints(voxel, kChannelVelocities, std::vector<float>(9, 0.5f)); // 3 for 4 vertices
    MeshVoxelMeshInfo mesh;
    mesh.loadFromVoxel(voxel);
    // The load keeps the short array as it is. The store then writes no velocity channel, since
    // three values cannot match four vertices.
    EXPECT_EQ(mesh.getVelocities().count(), 3);
    mesh.clearEdgeVisibility();
    mesh.storeToVoxel(voxel);
    EXPECT_EQ(voxel.getChannel(kChannelVelocities), nullptr);
    const int32_t* info = ints(voxel, kChannelFaceInfo);
    // Without visibility words the mask is 7, all three edges visible, in place of the loaded 3
    // and 6. The material ids are unaffected by the clearing.
    EXPECT_EQ(info[1], 7);
    EXPECT_EQ(info[4], 7);
    EXPECT_EQ(info[5], 9);
    const auto* normals = static_cast<const Vector*>(voxel.getChannel(kChannelNormals)->data);
    EXPECT_EQ(normals[2], Vector(0, 0, 1));
}

TEST(MeshVoxelMeshInfo, SharingMapChannelWithOtherFacesGetsItsOwnFaceChannel) {
    MeshVoxel voxel;
    addQuad(voxel);
    addPoints(voxel, 1004, kQuadVerts, kChannelFaces);
    MeshVoxelMeshInfo mesh;
    mesh.loadFromVoxel(voxel);
    // The second triangle has the same corners as the mesh's {0, 2, 3} but starts at another one.
    // The channel was loaded as sharing the geometry's faces, so a store that relied on that alone
    // would assign map vertices to the wrong corners. It must write face channel 2004 instead.
    mesh.getMapChannel(0)->setMapFaces(array<int>({0, 1, 2, 2, 3, 0}));
    mesh.storeToVoxel(voxel);
    ASSERT_NE(voxel.getChannel(1004), nullptr);
    EXPECT_EQ(voxel.getChannel(1004)->relatedId, 2004);
    ASSERT_NE(voxel.getChannel(2004), nullptr);
    const int32_t* faces = ints(voxel, 2004);
    EXPECT_EQ(std::vector<int32_t>(faces, faces + 6), (std::vector<int32_t>{0, 1, 2, 2, 3, 0}));
}

TEST(MeshVoxelMeshInfo, StoredFaceRecordsAnswerAsTheDescriptionDoes) {
    // 23 triangles (three visibility words), with word and id arrays of every shape a setter
    // can leave: none, too short, exact, longer; each record holds what isEdgeVisible and
    // getMaterialIDs answer for its triangle.
    constexpr int kTriangles = 23;
    std::vector<float> xyz;
    std::vector<int> faces;
    for (int t = 0; t < kTriangles; ++t) {
        xyz.insert(xyz.end(), {float(t), 0, 0, float(t) + 1, 0, 0, float(t), 1, 0});
        faces.insert(faces.end(), {3 * t, 3 * t + 1, 3 * t + 2});
    }
    // A fixed seed gives the same words and ids on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // -1 stands for no array and 0 for an empty one. One word reaches triangle 9, three words hold
    // 30 triangles and so suffice for 23, and four are more than needed.
    for (const int words : {-1, 0, 1, 3, 4}) {
        for (const int idCount : {-1, 5, kTriangles, kTriangles + 4}) {
            MeshVoxelMeshInfo mesh;
            fillMesh(mesh, xyz, faces);
            if (words < 0) {
                mesh.clearEdgeVisibility();
            } else {
                std::vector<int> values(static_cast<size_t>(words));
                for (int& w : values) {
                    // Keeps the low 30 bits, ten groups of three; the top two bits of a word
                    // belong to no triangle.
                    w = int(random() & 0x3FFFFFFFu);
                }
                mesh.setEdgeVisibility(array(values));
            }
            std::vector<int> ids;
            if (idCount >= 0) {
                for (int i = 0; i < idCount; ++i) {
                    // Ids run from -10 to 39, so negative ones must also be stored unchanged.
                    ids.push_back(int(random() % 50) - 10);
                }
                mesh.setMaterialIDs(array(ids));
            } else {
                mesh.setMaterialIDs(PtrArray<int>());
            }
            std::vector<int32_t> expected;
            for (int t = 0; t < kTriangles; ++t) {
                int bits = 0;
                for (int e = 0; e < 3; ++e) {
                    // Turns any nonzero answer into the edge's own bit, so a triangle past the end
                    // of the words gets mask 7.
                    bits |= mesh.isEdgeVisible(t, e) ? 1 << e : 0;
                }
                expected.insert(expected.end(),
                                {0, bits, t < int(ids.size()) ? ids[size_t(t)] : 0});
            }
            MeshVoxel voxel;
            // The voxel starts empty and nothing was loaded from it, so the records come from the
            // description alone.
            mesh.storeToVoxel(voxel);
            const int32_t* info = ints(voxel, kChannelFaceInfo);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(std::vector<int32_t>(info, info + 3 * kTriangles), expected)
                << words << " words, " << idCount << " ids";
        }
    }
}
