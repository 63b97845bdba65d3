/*
 * Checks the mesh's map channels and render normals, the evaluation of modifier stacks, and the
 * walk over an object's dependents. The MeshChannels tests build small meshes on the stack and
 * need no scene. The Modifiers fixture builds a one-triangle object under a derived object, puts
 * it in a node of the shared HostCore scene, and evaluates it through the node or directly.
 * Results are compared with hand-computed coordinates, and pointer comparisons tell the base
 * object, the evaluated result and a handed-over copy apart.
 */
#include "platform/host/modifier.h"

#include "platform/host/host_core.h"
#include "platform/host/notify.h"
#include "platform/host/render_classes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using KovaHost::HostCore;

// Compares each component within 1e-5, so rounding in the matrix and normal arithmetic does not
// fail a test; what labels the failing check.
void expectNear(const Point3& got, const Point3& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-5f) << what;
    EXPECT_NEAR(got.y, want.y, 1e-5f) << what;
    EXPECT_NEAR(got.z, want.z, 1e-5f) << what;
}

// Two triangles of a unit square in z = 0, (0,0) (1,0) (1,1) and (0,0) (1,1) (0,1).
void square(Mesh& m, DWORD groupA, DWORD groupB) {
    m.setNumVerts(4);
    m.setVert(0, 0, 0, 0);
    m.setVert(1, 1, 0, 0);
    m.setVert(2, 1, 1, 0);
    m.setVert(3, 0, 1, 0);
    m.setNumFaces(2);
    // Both faces wind the same way, so both normals point along +z, and they share vertices 0 and
    // 2 on the diagonal.
    m.faces[0].setVerts(0, 1, 2);
    m.faces[0].setSmGroup(groupA);
    m.faces[1].setVerts(0, 2, 3);
    m.faces[1].setSmGroup(groupB);
}

TEST(MeshChannels, BarycentricWeightsInAndOutsideTheFace) {
    Mesh m;
    square(m, 1, 1);
    // The last row by hand: for p = (2,0,0) the signed area opposite vertex 0 is -1 and the one
    // opposite vertex 1 is 2, leaving 1 + 1 - 2 = 0 for vertex 2.
    const struct {
        Point3 p;
        Point3 want;
    } cases[] = {
        {{0, 0, 0}, {1, 0, 0}},
        {{1, 0, 0}, {0, 1, 0}},
        {{1, 1, 0}, {0, 0, 1}},
        {{0.75f, 0.25f, 0}, {0.25f, 0.5f, 0.25f}},
        {{0.75f, 0.25f, 3}, {0.25f, 0.5f, 0.25f}}, // off the plane: projected
        {{2, 0, 0}, {-1, 2, 0}},                   // outside: a negative weight
    };
    for (const auto& c : cases) {
        expectNear(m.BaryCoords(0, c.p), c.want, "face 0");
    }
    const float third = 1.0f / 3.0f;
    // The square has two faces, so index 7 takes the equal-weights fallback.
    expectNear(m.BaryCoords(7, {0, 0, 0}), {third, third, third}, "absent face");
}

TEST(MeshChannels, DeepCopyTakesTheChannelsOfTheMask) {
    Mesh from;
    square(from, 1, 2);
    from.setMapSupport(0);
    from.setNumMapVerts(0, 1);
    from.mapVerts(0)[0] = {0.5f, 0.5f, 0.5f};
    from.setMapSupport(1);
    from.setNumMapVerts(1, 4);
    from.mapVerts(1)[2] = {1, 1, 0};
    from.mapFaces(1)[1].setTVerts(0, 2, 3);
    // The first mask, 0x87, is 1 + 2 + 4 + 0x80: faces, vertices, texture channels and vertex
    // colour together. The other rows take one channel each.
    const struct {
        DWORD mask;
        int verts, faces;
        bool colour, uv;
    } cases[] = {
        {0x87, 4, 2, true, true},
        {GEOM_CHANNEL, 4, 0, false, false},
        {TOPO_CHANNEL, 0, 2, false, false},
        {TEXMAP_CHANNEL, 0, 0, false, true},
        {VERTCOLOR_CHANNEL, 0, 0, true, false},
    };
    for (const auto& c : cases) {
        // A fresh target for each mask, so whatever it holds afterwards came from that copy.
        Mesh to;
        to.DeepCopy(&from, c.mask);
        EXPECT_EQ(to.getNumVerts(), c.verts) << c.mask;
        EXPECT_EQ(to.getNumFaces(), c.faces) << c.mask;
        // Copying only texture channels still grows the list to two entries, but channel 0 stays
        // unsupported.
        EXPECT_EQ(bool(to.mapSupport(0)), c.colour) << c.mask;
        EXPECT_EQ(bool(to.mapSupport(1)), c.uv) << c.mask;
        if (c.uv) {
            EXPECT_EQ(to.mapFaces(1)[1].t[1], 2u);
            EXPECT_EQ(to.mapVerts(1)[2], Point3(1, 1, 0));
        }
    }
}

TEST(MeshChannels, NewFacesGetMapFacesOfSupportedChannels) {
    Mesh m;
    // Support is switched on while there are no faces, so the map faces counted below can only
    // come from setNumFaces.
    m.setMapSupport(1);
    m.setNumFaces(3);
    ASSERT_NE(m.mapFaces(1), nullptr);
    EXPECT_EQ(m.maps[1].tf.size(), 3u);
    // Channel 2 lies past the end of the list and -1 before it; both count as unsupported.
    EXPECT_EQ(m.mapFaces(2), nullptr);
    EXPECT_FALSE(m.mapSupport(-1));
}

TEST(MeshChannels, RenderNormalsFollowSmoothingGroups) {
    // A roof: two faces meeting at a ridge along x = 0 at 90 degrees, normals
    // (-1, 0, 1)/sqrt2 and (1, 0, 1)/sqrt2.
    auto roof = [](Mesh& m, DWORD ga, DWORD gb) {
        m.setNumVerts(4);
        m.setVert(0, 0, 0, 1);
        m.setVert(1, 0, 1, 1);
        m.setVert(2, -1, 0, 0);
        m.setVert(3, 1, 0, 0);
        m.setNumFaces(2);
        // Vertices 0 and 1 form the ridge and belong to both faces; 2 and 3 belong to one face
        // each.
        m.faces[0].setVerts(0, 1, 2);
        m.faces[0].setSmGroup(ga);
        m.faces[1].setVerts(0, 3, 1);
        m.faces[1].setSmGroup(gb);
    };
    const float s = std::sqrt(0.5f);
    {
        Mesh m;
        roof(m, 1, 3); // groups share bit 0: one normal at the ridge
        m.buildRenderNormals();
        ASSERT_EQ(m.rVerts.size(), 4u);
        EXPECT_EQ(m.getRVert(0).normalCount(), 1);
        // The x parts of the two normals cancel, and normalising the sum leaves (0,0,1).
        expectNear(m.getRVert(0).rn.getNormal(), {0, 0, 1}, "shared ridge");
        expectNear(m.getRVert(2).rn.getNormal(), {-s, 0, s}, "one face");
    }
    // Groups 1 and 2 share no bit, and a face with group 0 never joins another, not even one that
    // also has group 0.
    for (auto groups : {std::pair<DWORD, DWORD>{1, 2}, {0, 0}}) {
        Mesh m;
        roof(m, groups.first, groups.second); // no shared bit, or no groups: a normal each
        m.buildRenderNormals();
        const RVertex& r = m.getRVert(0);
        // The ern entries read below exist only when the vertex has more than one normal, hence
        // the ASSERT. They stand in face order.
        ASSERT_EQ(r.normalCount(), 2);
        expectNear(r.ern[0].getNormal(), {-s, 0, s}, "first face");
        expectNear(r.ern[1].getNormal(), {s, 0, s}, "second face");
        EXPECT_EQ(r.ern[1].getSmGroup(), groups.second);
    }
}

class Modifiers : public ::testing::Test {
protected:
    // The nodes go into a scene shared by the whole process, so it is emptied after each test.
    void TearDown() override { HostCore::instance().resetScene(); }

    // A node holding a derived object over a one-triangle object, with the given modifiers.
    INode* nodeWith(std::initializer_list<XFormModifier*> mods) {
        TriObject* tri = CreateNewTriObject();
        tri->mesh.setNumVerts(3);
        tri->mesh.setVert(0, 0, 0, 0);
        tri->mesh.setVert(1, 1, 0, 0);
        tri->mesh.setVert(2, 0, 1, 0);
        tri->mesh.setNumFaces(1);
        tri->mesh.faces[0].setVerts(0, 1, 2);
        base = tri;
        derived = CreateDerivedObject(tri);
        int i = 0;
        for (XFormModifier* m : mods) {
            // Rising indices put the first modifier at the top of the stack, so the list in a test
            // reads from top to bottom.
            derived->AddModifier(m, i++);
        }
        return HostCore::instance().CreateObjectNode(derived);
    }
    static XFormModifier* xform(const Matrix3& gizmo, const Matrix3& centre) {
        auto* m = new XFormModifier;
        auto* g = new KovaHost::MatrixControl;
        g->value = gizmo;
        auto* c = new KovaHost::MatrixControl;
        c->value = centre;
        // Reference 0 is the gizmo and 1 the centre, the order XFormModifier expects.
        m->ReplaceReference(0, g);
        m->ReplaceReference(1, c);
        return m;
    }
    TriObject* base = nullptr;
    IDerivedObject* derived = nullptr;
};

TEST_F(Modifiers, StackAppliesEnabledModifiersFromTheBottomUp) {
    const Matrix3 scale2 = ScaleMatrix(Point3(2, 2, 2));
    const Matrix3 move = TransMatrix(Point3(10, 0, 0));
    // The move is given as the centre and the scale below as the gizmo, so both controllers are
    // exercised.
    XFormModifier* top = xform(Matrix3(), move);
    XFormModifier* bottom = xform(scale2, Matrix3());
    XFormModifier* off = xform(TransMatrix(Point3(0, 0, 100)), Matrix3());
    off->DisableMod();
    INode* n = nodeWith({top, off, bottom});
    EXPECT_EQ(derived->SuperClassID(), 2u);
    EXPECT_EQ(derived->NumModifiers(), 3);
    // A disabled modifier keeps its place in the stack and still counts.
    EXPECT_EQ(derived->GetModifier(1), off);
    const ObjectState& os = n->EvalWorldState(0);
    ASSERT_NE(os.obj, nullptr);
    ASSERT_NE(os.obj, base);
    const Mesh& m = static_cast<TriObject*>(os.obj)->mesh;
    // Scaled first (bottom), then moved (top); the disabled one does nothing.
    expectNear(m.verts[1], {12, 0, 0}, "vertex 1");
    // (0,1,0) is scaled to (0,2,0), then moved to (10,2,0). Applied top first, it would end at
    // (20,2,0).
    expectNear(m.verts[2], {10, 2, 0}, "vertex 2");
    // The base object keeps its own mesh.
    expectNear(base->mesh.verts[1], {1, 0, 0}, "base");
    // Converting to its own type returns the same object, the case in which
    // IDerivedObject::ConvertToType has to make a copy.
    EXPECT_EQ(os.obj->ConvertToType(0, triObjectClassID), os.obj);
}

TEST_F(Modifiers, WithoutEnabledModifiersTheBaseObjectIsTheResult) {
    XFormModifier* off = xform(TransMatrix(Point3(0, 0, 100)), Matrix3());
    off->DisableMod();
    INode* n = nodeWith({off});
    // Comparing pointers shows that the base object itself is returned, not an equal copy.
    EXPECT_EQ(n->EvalWorldState(0).obj, base);
}

TEST_F(Modifiers, ConvertingTheDerivedObjectHandsOverACopy) {
    nodeWith({xform(TransMatrix(Point3(1, 0, 0)), Matrix3())});
    ASSERT_TRUE(derived->CanConvertToType(triObjectClassID));
    Object* copy = derived->ConvertToType(0, triObjectClassID);
    ASSERT_NE(copy, nullptr);
    // Eval returns the result the derived object owns, so the converted object has to be a
    // different one.
    ASSERT_NE(copy, derived->Eval(0).obj);
    expectNear(static_cast<TriObject*>(copy)->mesh.verts[0], {1, 0, 0}, "moved");
    // The caller owns the copy and deletes it; the derived object's own result is unaffected.
    copy->DeleteThis();
}

TEST_F(Modifiers, KeyedControllerNarrowsTheValidity) {
    auto* m = xform(Matrix3(), Matrix3());
    auto* keyed = static_cast<KovaHost::MatrixControl*>(m->GetReference(0));
    // The x offset runs from 0 at time 0 to 2 at 4800, so at 2400 it is 1.
    keyed->keys = {{0, Matrix3()}, {4800, TransMatrix(Point3(2, 0, 0))}};
    nodeWith({m});
    const Interval v = derived->ObjectValidity(2400);
    // Between two differing keys the matrix changes with time, so the result holds for that one
    // instant only.
    EXPECT_EQ(v.Start(), 2400);
    EXPECT_EQ(v.End(), 2400);
    const ObjectState os = derived->Eval(2400);
    expectNear(static_cast<TriObject*>(os.obj)->mesh.verts[0], {1, 0, 0}, "half way");
}

// What the viewport draws of a node is the render items of its evaluated object: through a
// modifier stack, the modified triangle object's mesh.
TEST_F(Modifiers, TheModifiedMeshIsWhatTheViewportDraws) {
    INode* n = nodeWith({xform(Matrix3(), TransMatrix(Point3(5, 0, 0)))});
    Object* shown = n->EvalWorldState(0).obj;
    // With an enabled modifier the node shows the derived object's result, so the items below come
    // from the modified mesh.
    ASSERT_NE(shown, base);
    DisplayContext context{0};
    NodeContext nc{n};
    RenderItemContainer items;
    ASSERT_TRUE(shown->UpdatePerNodeItems(context, nc, items));
    ASSERT_EQ(items.GetNumberOfRenderItems(), 1);
    const Mesh* m = items.GetRenderItem(0).mesh;
    ASSERT_TRUE(m);
    ASSERT_EQ(m->faces.size(), 1u);
    expectNear(m->verts[1], {6, 0, 0}, "moved");
}

// An editable mesh under a modifier: converted with its texture vertices as map channel 1.
TEST_F(Modifiers, AnEditableMeshIsModifiedWithItsTextureChannel) {
    auto* em = new KovaHost::EditableMesh;
    square(em->mesh, 1, 1);
    em->uvs = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // The texture faces use the same corner indices as the square's faces, so each texture vertex
    // matches a mesh vertex.
    em->uvFaces = {{0, 1, 2}, {0, 2, 3}};
    IDerivedObject* d = CreateDerivedObject(em);
    d->AddModifier(xform(Matrix3(), TransMatrix(Point3(0, 0, 3))), 0);
    INode* n = HostCore::instance().CreateObjectNode(d);
    auto* tri = dynamic_cast<TriObject*>(n->EvalWorldState(0).obj);
    ASSERT_TRUE(tri);
    expectNear(tri->mesh.verts[2], {1, 1, 3}, "moved");
    ASSERT_TRUE(tri->mesh.mapSupport(1));
    ASSERT_EQ(tri->mesh.maps[1].tf.size(), 2u);
    // The last corner of the second texture face is index 3, which shows that the indices survive
    // both the conversion and the copy into the result.
    EXPECT_EQ(tri->mesh.maps[1].tf[1].t[2], 3u);
    expectNear(tri->mesh.maps[1].tv[2], {1, 1, 0}, "uv");
    DisplayContext context{0};
    NodeContext nc{n};
    RenderItemContainer items;
    // Asked directly, without the modifier stack, the editable mesh supplies a render item of its
    // own.
    ASSERT_TRUE(em->UpdatePerNodeItems(context, nc, items));
    EXPECT_EQ(items.GetNumberOfRenderItems(), 1) << "the mesh object draws itself too";
}

TEST(Dependents, IteratorWalksTheDependentsInOrder) {
    TriObject* tri = CreateNewTriObject();
    IDerivedObject* a = CreateDerivedObject(tri);
    IDerivedObject* b = CreateDerivedObject(tri);
    DependentIterator it(tri);
    // Dependents come back in the order they took their reference, which CreateDerivedObject does
    // through ReferenceObject.
    EXPECT_EQ(it.Next(), a);
    EXPECT_EQ(it.Next(), b);
    EXPECT_EQ(it.Next(), nullptr);
    it.Reset();
    EXPECT_EQ(it.Next(), a);
    // A null target gives an iterator that is finished from the start.
    DependentIterator none(nullptr);
    EXPECT_EQ(none.Next(), nullptr);
    // This test has no fixture and puts nothing in a scene, so it deletes its derived objects
    // itself.
    a->DeleteMe();
    b->DeleteMe();
}

} // namespace
