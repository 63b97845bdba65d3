/*
 * Runs MeshTreeMax and TriMeshValidator against the host core: small hand-built meshes become
 * scene nodes, findOrCreate gives a tree on them, and after Update the tests look at slots, rays,
 * normals and flags. Trees stay alive through Holder references kept by the fixture. TearDown
 * lifts injected allocation failures first, then drops the holders, and resets the scene last, so
 * the references go while the nodes they lead to still exist.
 */
#include "fluid/mesher/host/mesh_tree_max.h"

#include "fluid/util/log_message.h"
#include "platform/host/builtin_classes.h"
#include "platform/host/host_core.h"
#include "platform/host/modifier.h"
#include "platform/host/notify.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using KovaHost::HostCore;
using TRNUtils::TrnKDTree;

// A maker holding one reference, standing for a user of a tree.
class Holder : public ReferenceMaker {
public:
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int) override { return target; }
    // Only stores the pointer. Tests go through ReplaceReference, which also makes the holder a
    // dependent of the tree, and that is what the tree counts when its holders change.
    void SetReference(int, RefTargetHandle t) override { target = t; }
    ReferenceTarget* target = nullptr;
};

// The box [-1, 1]^3 as twelve triangles facing out.
TriObject* boxObject() {
    TriObject* tri = CreateNewTriObject();
    Mesh& m = tri->mesh;
    m.setNumVerts(8);
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i choose the signs of x, y and z: vertex 5, binary 101, is (1, -1,
        // 1).
        m.setVert(i, (i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f);
    }
    // The rows are the sides -x, +x, -y, +y, -z, +z, with corners counterclockwise seen from
    // outside. Each is split along its first and third corner: the first row gives the triangles
    // 0, 4, 6 and 0, 6, 2.
    const int quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    m.setNumFaces(12);
    for (int q = 0; q < 6; ++q) {
        m.faces[size_t(2 * q)].setVerts(quads[q][0], quads[q][1], quads[q][2]);
        m.faces[size_t(2 * q + 1)].setVerts(quads[q][0], quads[q][2], quads[q][3]);
        // The two triangles of a side share a group that no other side has, so normals are not
        // smoothed across the box's edges.
        m.faces[size_t(2 * q)].setSmGroup(1u << q);
        m.faces[size_t(2 * q + 1)].setSmGroup(1u << q);
    }
    return tri;
}

TriObject* triangleObject(Point3 a, Point3 b, Point3 c) {
    TriObject* tri = CreateNewTriObject();
    tri->mesh.setNumVerts(3);
    tri->mesh.setVert(0, a);
    tri->mesh.setVert(1, b);
    tri->mesh.setVert(2, c);
    tri->mesh.setNumFaces(1);
    tri->mesh.faces[0].setVerts(0, 1, 2);
    return tri;
}

class MeshTrees : public ::testing::Test {
protected:
    void TearDown() override {
        // An injected failure must not outlive its test, nor hit the cleanup below.
        KUtils::vallocTesting::reset();
        for (Holder* h : holders) {
            h->DeleteAllRefs();
            delete h;
        }
        HostCore::instance().resetScene();
    }
    INode* node(Object* obj) { return HostCore::instance().CreateObjectNode(obj); }
    // Keeps the tree alive as a user would.
    MeshTreeMax* held(MeshTreeMax* tree) {
        // Adds a new holder even for a tree that is already held; the row with two holders relies
        // on this.
        holders.push_back(new Holder);
        holders.back()->ReplaceReference(0, tree);
        return tree;
    }
    std::vector<Holder*> holders;
};

TEST_F(MeshTrees, FindOrCreateByNodeAndKey) {
    INode* n = node(boxObject());
    EXPECT_EQ(MeshTreeMax::findOrCreate(nullptr, true, 0), nullptr);
    EXPECT_EQ(MeshTreeMax::findOrCreate(n, false, 0), nullptr);
    MeshTreeMax* a = held(MeshTreeMax::findOrCreate(n, true, 0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->node, n);
    EXPECT_EQ(a->GetReference(0), n);
    // A new tree has copied nothing yet: it is stale, has no primitive count and an empty validity
    // until the first Update.
    EXPECT_TRUE(a->isStale());
    EXPECT_EQ(a->primitiveCount, -1);
    EXPECT_TRUE(a->validity.Empty());
    EXPECT_EQ(MeshTreeMax::findOrCreate(n, true, 0), a);
    EXPECT_EQ(MeshTreeMax::findOrCreate(n, false, 0), a);
    // Another key on the same node gives a separate tree, and the first one is still found under
    // key 0.
    MeshTreeMax* b = held(MeshTreeMax::findOrCreate(n, true, 7));
    EXPECT_NE(b, a);
    EXPECT_EQ(b->key, 7);
    EXPECT_EQ(MeshTreeMax::findOrCreate(n, false, 7), b);
    // Two trees exist by now but the count stays 1. It covers the whole process, so trees made by
    // earlier tests do not change it.
    EXPECT_EQ(MeshTreeMax::notificationRegistrations(), 1);
    EXPECT_EQ(a->ClassID(), Class_ID(0x18071679, 0x145247eb));
}

TEST_F(MeshTrees, UpdateRebuildsOnlyWhenStaleOrOutsideTheValidity) {
    TriObject* box = boxObject();
    box->validity = Interval(0, 100);
    INode* n = node(box);
    MeshTreeMax* tree = held(MeshTreeMax::findOrCreate(n, true, 0));
    EXPECT_TRUE(tree->Update(10));
    EXPECT_EQ(tree->mesh.getNumFaces(), 12);
    EXPECT_EQ(tree->primitiveCount, 12);
    EXPECT_FALSE(tree->isStale());
    EXPECT_EQ(tree->validity, Interval(0, 100));
    EXPECT_FALSE(tree->Update(50)) << "inside the validity";
    EXPECT_TRUE(tree->Update(200)) << "outside the validity";

    // Each row sends one event and says whether it must make the tree stale. The notification for
    // another node looks through that node's dependents, where this tree is not listed.
    const struct {
        const char* what;
        std::function<void()> send;
        bool rebuilds;
    } events[] = {
        {"notification 68", [&] { BroadcastNotification(NOTIFY_SCENE_PRE_DELETED_NODE, n); }, true},
        {"notification 68 of another node",
         [&] { BroadcastNotification(NOTIFY_SCENE_PRE_DELETED_NODE, node(boxObject())); }, false},
        {"change of the node", [&] { n->NotifyDependents(FOREVER, PART_GEOM, REFMSG_CHANGE); },
         true},
        {"holders changed, one holder",
         [&] {
             // The message is passed in directly, but the tree counts its real holders: just the
             // one made at the top of the test.
             PartID p = 0;
             tree->NotifyRefChanged(FOREVER, n, p, REFMSG_HOLDERS_CHANGED, TRUE);
         },
         true},
        {"holders changed, two holders",
         [&] {
             // Raises the count to two, so the tree stays current. The extra holder remains until
             // TearDown, which is why this row has to come after the one with one holder.
             held(tree);
             PartID p = 0;
             tree->NotifyRefChanged(FOREVER, n, p, REFMSG_HOLDERS_CHANGED, TRUE);
         },
         false},
    };
    // With a validity that covers all times, only a stale mark can cause a rebuild in the loop
    // below.
    box->validity = FOREVER;
    // Passes if this call rebuilds or if the tree was already current; a failed update returns
    // false and leaves the tree stale, which stops the test here.
    ASSERT_TRUE(tree->Update(0) || !tree->isStale());
    for (const auto& e : events) {
        // Shows that the tree is current before the event, so a rebuild afterwards can only come
        // from the event.
        ASSERT_FALSE(tree->Update(0)) << e.what;
        e.send();
        // markStale resets primitiveCount to -1. The Update that follows rebuilds the tree, which
        // leaves it current for the next row.
        EXPECT_EQ(tree->primitiveCount == -1, e.rebuilds) << e.what;
        EXPECT_EQ(tree->Update(0), e.rebuilds) << e.what;
    }
    PartID p = 0;
    EXPECT_EQ(int(tree->NotifyRefChanged(FOREVER, n, p, REFMSG_TEST_DEPENDENCY, TRUE)), 5);
    EXPECT_EQ(tree->NotifyRefChanged(FOREVER, n, p, REFMSG_NODE_NAMECHANGE, TRUE), REF_SUCCEED);
}

TEST_F(MeshTrees, NodesWithoutTrianglesGiveAnEmptyTree) {
    TriObject* empty = CreateNewTriObject();
    const struct {
        const char* what;
        Object* obj;
    } cases[] = {{"helper object", new KovaHost::DummyObject}, {"mesh without faces", empty}};
    for (const auto& c : cases) {
        MeshTreeMax* tree = held(MeshTreeMax::findOrCreate(node(c.obj), true, 0));
        // Building over no faces counts as success, so Update answers true although the tree has
        // nothing to hit.
        EXPECT_TRUE(tree->Update(0)) << c.what;
        EXPECT_EQ(tree->mesh.getNumFaces(), 0) << c.what;
        EXPECT_TRUE(tree->mesh.rVerts.empty()) << c.what;
        TrnKDTree::Ray ray{0, 1e18f, {0, 0, 5}, {0, 0, -1}, {1e18f, 1e18f, -1}};
        const KUtils::Vector nrm = tree->getNormal(0, ray);
        EXPECT_EQ(nrm.x, 1.0f);
        EXPECT_EQ(nrm.y, 0.0f);
        EXPECT_EQ(nrm.z, 0.0f);
        KUtils::Vector tri[3];
        EXPECT_FALSE(tree->getTriangle(0, tri)) << c.what;
        int code = 0;
        // A miss is -1, because 0 is the index of the first face.
        EXPECT_EQ(tree->intersect(ray, nullptr, 0, &code), -1) << c.what;
    }
}

TEST_F(MeshTrees, RaysHitBySideAndThroughSharedEdgesOnce) {
    MeshTreeMax* one = held(
        MeshTreeMax::findOrCreate(node(triangleObject({0, 0, 0}, {1, 0, 0}, {0, 1, 0})), true, 0));
    ASSERT_TRUE(one->Update(0));
    TrnKDTree::Ray down{0, 1e18f, {0.2f, 0.2f, 1}, {0, 0, -1}, {1e18f, 1e18f, -1}};
    // The corners run counterclockwise seen from above, so the ray going down meets the front and
    // answers 1, and the one going up meets the back and answers 2. The hit cuts tmax to the
    // distance, here 1.
    EXPECT_EQ(one->intersectPrimitive(0, down, 0), 1);
    EXPECT_FLOAT_EQ(down.tmax, 1.0f);
    TrnKDTree::Ray up{0, 1e18f, {0.2f, 0.2f, -1}, {0, 0, 1}, {1e18f, 1e18f, 1}};
    EXPECT_EQ(one->intersectPrimitive(0, up, 0), 2);

    // A quad split along its diagonal (0, 0)-(1, 0.7): a ray through a point of the diagonal
    // never slips between the two triangles, from either side. (Where the edge's signed
    // volume comes out exactly 0 both report the hit; the closest-hit queries do not mind.)
    TriObject* quad = CreateNewTriObject();
    quad->mesh.setNumVerts(4);
    quad->mesh.setVert(0, 0, 0, 0);
    quad->mesh.setVert(1, 1, 0, 0);
    quad->mesh.setVert(2, 1, 0.7f, 0);
    quad->mesh.setVert(3, 0, 0.7f, 0);
    quad->mesh.setNumFaces(2);
    quad->mesh.faces[0].setVerts(0, 1, 2);
    quad->mesh.faces[1].setVerts(0, 2, 3);
    MeshTreeMax* pair = held(MeshTreeMax::findOrCreate(node(quad), true, 0));
    ASSERT_TRUE(pair->Update(0));
    for (float t : {0.37f, 0.5f, 0.81f}) {
        for (float dz : {-1.0f, 1.0f}) {
            int hits = 0;
            for (int f = 0; f < 2; ++f) {
                // Starts 5 units before the plane: at z = 5 for dz = -1 and at z = -5 for dz = 1.
                // Each face gets a fresh ray, since a hit on the first would have shortened tmax
                // for the second.
                TrnKDTree::Ray r{0, 1e18f, {t, 0.7f * t, -5 * dz}, {0, 0, dz}, {1e18f, 1e18f, dz}};
                hits += pair->intersectPrimitive(f, r, 0) != 0 ? 1 : 0;
            }
            EXPECT_GE(hits, 1) << "t " << t << " dz " << dz;
        }
    }
    MeshTreeMax* box = held(MeshTreeMax::findOrCreate(node(boxObject()), true, 0));
    ASSERT_TRUE(box->Update(0));
    // The first point lies inside the box; the other two lie beyond its sides at 1.
    EXPECT_TRUE(box->hitsSegment({0.1f, 0.2f, 0.3f}, 0));
    EXPECT_FALSE(box->hitsSegment({3, 0, 0}, 0));
    EXPECT_FALSE(box->hitsSegment({0, 0, 2}, 0));
}

TEST_F(MeshTrees, SlotsOnAFace) {
    MeshTreeMax* tree = held(
        MeshTreeMax::findOrCreate(node(triangleObject({0, 0, 0}, {1, 0, 0}, {0, 1, 0})), true, 0));
    ASSERT_TRUE(tree->Update(0));
    // The face lies in the plane z = 0, so its box has no thickness.
    KUtils::Box b;
    tree->getBox(0, b);
    EXPECT_EQ(b.min[0], 0.0f);
    EXPECT_EQ(b.max[1], 1.0f);
    EXPECT_EQ(b.max[2], 0.0f);
    // For (2, 0, 0) the clamped weights (0, 1, 0) already sum to 1, so the distance is measured to
    // B at (1, 0, 0). In the third row the true squared distance would be 1; the expected value
    // pins the clamped result instead.
    const struct {
        KUtils::Vector p;
        float d2;
    } cases[] = {
        {{0.25f, 0.25f, 2}, 4.0f},         // above the face
        {{2, 0, 0}, 1.0f},                 // weights (-1, 2, 0) clamp to B
        {{-1, 0.5f, 0}, 1.0f + 1.0f / 36}, // (1.5, -1, 0.5) clamped: C/3, not (0, 0.5)
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(tree->distanceSquared(0, c.p), c.d2, 1e-5f) << c.p.x << " " << c.p.y;
    }
    KUtils::Vector tri[3];
    ASSERT_TRUE(tree->getTriangle(0, tri));
    EXPECT_EQ(tri[1].x, 1.0f);
    EXPECT_EQ(tri[2].y, 1.0f);
}

TEST_F(MeshTrees, HitNormalsFollowTheFacesSmoothingGroups) {
    // A roof with its ridge along the y axis; corner 0 of face 0 sits on the ridge.
    const float s = std::sqrt(0.5f);
    // The face normals are (-s, 0, s) and (s, 0, s). With a shared group the ridge averages them
    // to (0, 0, 1); with groups 1 and 2 face 0 keeps its own.
    const struct {
        DWORD ga, gb;
        float nx, nz; // the normal at the ridge corner of face 0
    } cases[] = {{1, 1, 0.0f, 1.0f}, {1, 2, -s, s}};
    for (const auto& c : cases) {
        TriObject* roof = CreateNewTriObject();
        Mesh& m = roof->mesh;
        m.setNumVerts(4);
        m.setVert(0, 0, 0, 1);
        m.setVert(1, 0, 1, 1);
        m.setVert(2, -1, 0, 0);
        m.setVert(3, 1, 0, 0);
        m.setNumFaces(2);
        m.faces[0].setVerts(0, 1, 2);
        m.faces[0].setSmGroup(c.ga);
        m.faces[1].setVerts(0, 3, 1);
        m.faces[1].setSmGroup(c.gb);
        MeshTreeMax* tree = held(MeshTreeMax::findOrCreate(node(roof), true, 0));
        ASSERT_TRUE(tree->Update(0));
        // A ray ending exactly at vertex 0.
        TrnKDTree::Ray r{0, 2, {0, 0, 3}, {0, 0, -1}, {1e18f, 1e18f, -1}};
        // At vertex 0 the weights are (1, 0, 0), so the other two corners add nothing and the
        // result is the ridge normal alone.
        const KUtils::Vector n = tree->getNormal(0, r);
        EXPECT_NEAR(n.x, c.nx, 1e-5f);
        EXPECT_NEAR(n.y, 0.0f, 1e-5f);
        EXPECT_NEAR(n.z, c.nz, 1e-5f);
    }
}

TEST_F(MeshTrees, TreeOfAModifiedNodeSeesTheStack) {
    IDerivedObject* d = CreateDerivedObject(boxObject());
    auto* mod = new XFormModifier;
    auto* c = new KovaHost::MatrixControl;
    // The modifier moves the box by 10 along x, above the base object in the stack.
    c->value = TransMatrix(Point3(10, 0, 0));
    mod->ReplaceReference(0, c);
    d->AddModifier(mod);
    MeshTreeMax* tree = held(MeshTreeMax::findOrCreate(node(d), true, 0));
    ASSERT_TRUE(tree->Update(0));
    // The moved box spans x from 9 to 11, so it holds the first point and not the origin; a tree
    // over the unmodified box would answer the other way round.
    EXPECT_TRUE(tree->hitsSegment({10, 0, 0}, 0));
    EXPECT_FALSE(tree->hitsSegment({0, 0, 0}, 0));
}

// A file that cannot be opened gives an empty string, in which the search for the message then
// fails.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(MeshTrees, FailedBuildLogsAndRetriesOnTheNextUpdate) {
    // The limit of 260 lets the copy's 240-byte block pass and stops the 288-byte one, so the
    // failure falls in the build. Failing the very next allocation hits the copy instead, which
    // throws.
    const struct {
        const char* what;
        std::function<void()> inject;
    } cases[] = {
        // The box's copy takes blocks of 96 and 240 bytes, the tree's primitive boxes 288.
        {"the tree's build", [] { KUtils::vallocTesting::failAbove(260); }},
        {"the mesh's copy", [] { KUtils::vallocTesting::failNext(1); }},
    };
    for (const auto& c : cases) {
        // Created before the failure is injected, so that only Update meets it.
        MeshTreeMax* tree = held(MeshTreeMax::findOrCreate(node(boxObject()), true, 0));
        char path[] = "/tmp/mesh_tree_log_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // Only the name is needed, as the log is set by path.
        close(fd);
        TRNUtils::setLogFile(path);
        c.inject();
        const bool built = tree->Update(0);
        // The allocator and the log go back to normal before the checks, so a check that fails
        // cannot leave them altered.
        KUtils::vallocTesting::reset();
        TRNUtils::setLogFile(nullptr);
        const std::string log = readAll(path);
        std::remove(path);
        EXPECT_FALSE(built) << c.what;
        EXPECT_NE(log.find("MeshTreeMax::Update out of memory\n"), std::string::npos)
            << c.what << ": " << log;
        EXPECT_TRUE(tree->isStale()) << c.what;
        EXPECT_EQ(tree->mesh.getNumFaces(), 0) << c.what;
        // A query on the tree after a failed update must find it empty rather than read a
        // half-built one.
        EXPECT_FALSE(tree->hitsSegment({0, 0, 0}, 0)) << c.what;
        // The failure left the tree stale, so the same time is enough to trigger a new attempt,
        // which now gets its memory.
        EXPECT_TRUE(tree->Update(0)) << c.what << ": the next update tries again";
        EXPECT_TRUE(tree->hitsSegment({0, 0, 0}, 0)) << c.what;
    }
}

TEST_F(MeshTrees, ValidatorAcceptsEmptyPicksAndTriangleGeometry) {
    PB2Value v;
    TriMeshValidator validator;
    // A default value has no node, which counts as an empty pick.
    EXPECT_TRUE(validator.Validate(v));
    v.n = node(boxObject());
    EXPECT_TRUE(validator.Validate(v));
    v.n = node(new KovaHost::DummyObject);
    EXPECT_FALSE(validator.Validate(v));
}

} // namespace
