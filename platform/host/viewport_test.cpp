/*
 * Checks the viewport layer against numbers worked out by hand: camera projection, pick-mode hit
 * testing, mesh picking and rendering, creation by mouse events, and the mesh display interface.
 * Most cases look through an orthographic camera 160 by 120 pixels and 8 units wide, so one unit
 * is 20 pixels and the origin lands on pixel position (80, 60). A hit test sets the render limits,
 * hands over a region, clears the hit code, sends geometry, then reads the code back. HostCore,
 * the module registry and the class directory are shared instances, so what a test leaves in them
 * can reach the next one.
 */
#include "platform/host/viewport.h"

#include "platform/host/create.h"
#include "platform/host/host_core.h"
#include "platform/host/mesh.h"
#include "platform/host/module.h"
#include "platform/host/object.h"
#include "platform/host/paramblock.h"
#include "platform/host/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using KovaHost::HostCore;

// Looks along +y with z up, which makes world x run right and world z run up the screen, while y
// is only depth. setUp must run after the fields are set and before projecting, because it derives
// the axes from them.
ViewCamera frontOrtho() {
    ViewCamera c;
    c.perspective = false;
    c.eye = Point3(0, -10, 0);
    c.target = Point3(0, 0, 0);
    c.orthoWidth = 8; // 20 pixels a unit
    c.width = 160;
    c.height = 120;
    std::string e;
    EXPECT_TRUE(c.setUp(e)) << e;
    return c;
}

TEST(Camera, PixelsOfWorldPoints) {
    ViewCamera persp;
    persp.eye = Point3(0, -10, 0);
    persp.fov = 90; // k = 80
    persp.width = 160;
    persp.height = 120;
    std::string e;
    ASSERT_TRUE(persp.setUp(e));
    const ViewCamera ortho = frontOrtho();
    // Worked rows: in ortho, (1, 0, 2) gives 80 + 1 * 20 = 100 and 60 - 2 * 20 = 20. In
    // perspective, (-10, 10, -7.5) lies 20 deep, so sx = 80 - 10 / 20 * 80 = 40 and sy = 60 + 7.5
    // / 20 * 80 = 90. The ortho point at y = -20 is behind the eye yet visible, since only
    // perspective clips by depth.
    const struct {
        const ViewCamera* camera;
        Point3 world;
        bool visible;
        double sx, sy;
    } cases[] = {
        {&ortho, {0, 0, 0}, true, 80, 60},   {&ortho, {1, 0, 2}, true, 100, 20},
        {&ortho, {-4, 5, -3}, true, 0, 120}, {&ortho, {4, -20, 3}, true, 160, 0},
        {&persp, {0, 0, 0}, true, 80, 60},   {&persp, {5, 0, 0}, true, 120, 60},
        {&persp, {0, 0, 5}, true, 80, 20},   {&persp, {-10, 10, -7.5}, true, 40, 90},
        {&persp, {0, -20, 0}, false, 0, 0}, // behind the eye
    };
    for (const auto& c : cases) {
        double sx = 0, sy = 0;
        const bool visible = c.camera->project(c.camera->toCamera(c.world), sx, sy);
        EXPECT_EQ(visible, c.visible) << c.world.x << "," << c.world.y << "," << c.world.z;
        // A rejected point has no screen position to compare, so the zeros in its row are fillers.
        if (visible) {
            EXPECT_NEAR(sx, c.sx, 1e-4);
            EXPECT_NEAR(sy, c.sy, 1e-4);
        }
    }
    ViewCamera bad = persp;
    // With eye and target equal there is no view direction to normalise.
    bad.target = bad.eye;
    EXPECT_FALSE(bad.setUp(e));
    bad = persp;
    // The view direction is +y too, so its cross product with up is zero and no right axis exists.
    bad.up = Point3(0, 1, 0);
    EXPECT_FALSE(bad.setUp(e));
}

TEST(HitTesting, RegionsAgainstPrimitives) {
    ViewExp view(frontOrtho());
    GraphicsWindow* gw = view.getGW();
    IPoint2 centre(80, 60);
    HitRegion point;
    MakeHitRegion(point, POINT_RGN, TRUE, 4, &centre);
    // Draws a horizontal segment the given number of pixels above the region's centre and reports
    // whether it hit. Dividing by 20 turns pixels into world z: 3.9 becomes 0.195, which projects
    // to sy = 56.1, just within the epsilon of 4.
    auto segmentAt = [&](float pixelsAbove, DWORD limits) {
        gw->setRndLimits(limits);
        gw->setHitRegion(&point);
        gw->clearHitCode();
        Point3 s[2] = {Point3(-1, 0, pixelsAbove / 20), Point3(1, 0, pixelsAbove / 20)};
        gw->segment(s, 1);
        return gw->checkHitCode() != FALSE;
    };
    EXPECT_TRUE(segmentAt(3.9f, GW_PICK));
    EXPECT_FALSE(segmentAt(4.1f, GW_PICK));
    EXPECT_FALSE(segmentAt(0.0f, GW_ZBUFFER)); // drawn outside pick mode: never a hit
    // The smallest distance is kept.
    gw->setRndLimits(GW_PICK);
    // The point region set by the last segmentAt call is still in force; only the hit state is
    // cleared. The segments pass 3 and 1 pixels from the centre, and the farther goes first so
    // that the second has to lower the distance.
    gw->clearHitCode();
    Point3 far[2] = {Point3(-1, 0, 0.15f), Point3(1, 0, 0.15f)};
    Point3 near[2] = {Point3(-1, 0, 0.05f), Point3(1, 0, 0.05f)};
    gw->segment(far, 1);
    gw->segment(near, 1);
    EXPECT_EQ(gw->getHitDistance(), 1u);
    // Triangles: inside hits; outside and beyond epsilon of its visible edges misses.
    const int edges[3] = {1, 1, 1};
    // On screen the corners are (60, 80), (100, 80) and (80, 40). The centre is about 8.9 pixels
    // from the nearest edge, beyond epsilon, so the hit has to come from the interior.
    const Point3 tri[3] = {Point3(-1, 0, -1), Point3(1, 0, -1), Point3(0, 0, 1)};
    gw->clearHitCode();
    gw->pickTriangle(tri, edges);
    EXPECT_TRUE(gw->checkHitCode());
    const Point3 away[3] = {Point3(2, 0, 2), Point3(3, 0, 2), Point3(2.5f, 0, 3)};
    gw->clearHitCode();
    gw->pickTriangle(away, edges);
    EXPECT_FALSE(gw->checkHitCode());
    // A rectangle crossing a segment hits only when crossing is asked for.
    IPoint2 corners[2] = {IPoint2(70, 50), IPoint2(90, 70)};
    for (int crossing : {TRUE, FALSE}) {
        HitRegion rect;
        MakeHitRegion(rect, RECT_RGN, crossing, 0, corners);
        gw->setHitRegion(&rect);
        gw->clearHitCode();
        Point3 across[2] = {Point3(-2, 0, 0), Point3(2, 0, 0)}; // sticks out on both sides
        gw->segment(across, 1);
        EXPECT_EQ(gw->checkHitCode() != FALSE, crossing == TRUE);
        gw->clearHitCode();
        Point3 inside[2] = {Point3(-0.2f, 0, 0), Point3(0.2f, 0, 0)};
        gw->segment(inside, 1);
        EXPECT_TRUE(gw->checkHitCode()); // wholly inside: a hit either way
    }
}

TEST(HostMesh, SelectAndBoxesSkipBadFaces) {
    Mesh mesh;
    mesh.setNumVerts(8);
    for (int i = 0; i < 8; ++i) {
        // The bits of the index choose the corner: bit 0 is x, bit 1 is y and bit 2 is z. Vertices
        // 0, 1, 4 and 5 therefore share y = -0.5.
        mesh.setVert(i, (i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f);
    }
    mesh.setNumFaces(3);
    mesh.faces[0].setVerts(0, 1, 5); // the front (y = -0.5) face
    mesh.faces[1].setVerts(5, 4, 0);
    mesh.faces[2].setVerts(0, 1, 99); // names no vertex: skipped everywhere
    for (Face& f : mesh.faces) {
        f.setEdgeVisFlags(1, 1, 1);
    }
    // The box is flat in y because it takes in just the vertices that valid faces use; the four at
    // y = +0.5 belong to no face.
    const Box3 box = mesh.getBoundingBox();
    EXPECT_EQ(box.pmin, Point3(-0.5f, -0.5f, -0.5f));
    EXPECT_EQ(box.pmax, Point3(0.5f, -0.5f, 0.5f));
    ViewExp view(frontOrtho());
    GraphicsWindow* gw = view.getGW();
    gw->setRndLimits(GW_PICK);
    // The front face covers x from 70 to 90 on screen, so 80 is inside and 100 is 10 pixels past
    // the edge, more than epsilon allows.
    for (const auto& [x, hits] : {std::pair{80, true}, std::pair{100, false}}) {
        IPoint2 p(x, 60);
        HitRegion r;
        MakeHitRegion(r, POINT_RGN, TRUE, 4, &p);
        gw->clearHitCode();
        EXPECT_EQ(mesh.select(gw, nullptr, &r) != FALSE, hits) << x;
    }
    gw->setRndLimits(GW_ZBUFFER);
    gw->clearRecord();
    mesh.render(gw);
    int triangles = 0;
    for (const auto& e : gw->events()) {
        triangles += e.kind == GraphicsWindow::Event::Triangle;
    }
    EXPECT_EQ(triangles, 2);
}

// Loads the fixture module for each test and looks up its class afterwards, as the directory is
// searched by name. The camera looks straight down, since creation points are found on the plane z
// = 0 and a front view's rays would run parallel to it.
class Creation : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_NE(KovaHost::ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error), nullptr)
            << error;
        desc = KovaHost::ClassDirectory::instance().findByName(u"FixtureBox")->desc;
        camera.perspective = false;
        camera.eye = Point3(0, 0, 10);
        camera.target = Point3(0, 0, 0);
        camera.up = Point3(0, 1, 0);
        camera.orthoWidth = 8;
        camera.width = 160;
        camera.height = 120;
        ASSERT_TRUE(camera.setUp(error));
    }
    void TearDown() override { KovaHost::ModuleRegistry::instance().unloadAll(); }
    ClassDesc* desc = nullptr;
    ViewCamera camera;
};

TEST_F(Creation, ClicksPlaceAndDragsSizeTheBox) {
    // Taken before any creation, so that the equal count below shows the abandoned objects were
    // freed.
    const long before = KovaHost::testing::hostHeapLiveBlocks();
    ViewExp view(camera);
    std::string error;
    using E = KovaHost::MouseEvent;
    // An abort after point 0, and events that run out, leave nothing.
    EXPECT_EQ(KovaHost::createByMouse(
                  desc, &view, {E{MOUSE_POINT, {79, 59}}, E{MOUSE_ABORT, {0, 0}}}, "", error),
              nullptr);
    EXPECT_EQ(KovaHost::createByMouse(desc, &view, {E{MOUSE_POINT, {79, 59}}}, "", error), nullptr);
    EXPECT_TRUE(HostCore::instance().nodes().empty());
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before);
    // Pixel (79, 59) has its centre at (79.5, 59.5): x = -0.5 / 20, y = +0.5 / 20 on z = 0.
    INode* n = KovaHost::createByMouse(desc, &view,
                                       {E{MOUSE_FREEMOVE, {10, 10}}, E{MOUSE_POINT, {79, 59}},
                                        E{MOUSE_MOVE, {119, 59}}, E{MOUSE_POINT, {119, 59}}},
                                       "", error);
    ASSERT_NE(n, nullptr) << error;
    EXPECT_EQ(std::u16string(n->GetName()), u"FixtureBox001");
    const Point3 at = n->GetNodeTM(0).GetTrans();
    EXPECT_NEAR(at.x, -0.025f, 1e-5f);
    EXPECT_NEAR(at.y, 0.025f, 1e-5f);
    EXPECT_NEAR(at.z, 0.0f, 1e-5f);
    // The cast is unchecked: the fixture's class must derive from SimpleObject2. The pointer went
    // from column 79 to 119 on the same row, and 40 / 20 gives 2 units.
    auto* box = static_cast<SimpleObject2*>(n->GetObjectRef());
    EXPECT_NEAR(box->pblock2->GetFloat(0), 2.0f, 1e-5f); // 40 pixels of drag
    EXPECT_NEAR(box->pblock2->GetFloat(1), 0.001f, 1e-6f);
    // The three creations share this view, and between them they send a single free move.
    EXPECT_EQ(view.snapPreviews().size(), 1u);
}

} // namespace

namespace {

TEST(MeshDisplay, TheRetainedModeInterfaceAddsTheMeshAsARenderItem) {
    Mesh mesh;
    mesh.setNumVerts(3);
    mesh.setNumFaces(1);
    mesh.faces[0].setVerts(0, 1, 2);
    auto* display =
        static_cast<MeshDisplayInterface*>(mesh.GetInterface(MESH_DISPLAY_INTERFACE_ID));
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->GetID(), Interface_ID(0x177B2945, 0x776A1F62));
    EXPECT_EQ(mesh.GetInterface(Interface_ID(1, 2)), nullptr);
    DisplayContext dc{320};
    GenerateMeshRenderItemsContext context;
    context.GenerateDefaultContext(dc);
    EXPECT_EQ(context.time(), 320);
    // A null node is enough here: the removal is recorded under whatever pointer is passed, and
    // the render item must carry that same one-entry list.
    INode* node = nullptr;
    context.RemoveInvisibleMeshElementDescriptions(node);
    EXPECT_EQ(context.removals().size(), 1u);
    NodeContext nc{node};
    RenderItemContainer items;
    EXPECT_TRUE(display->PrepareDisplay(context));
    EXPECT_TRUE(display->GetRenderItems(context, nc, items));
    ASSERT_EQ(items.GetNumberOfRenderItems(), 1);
    EXPECT_EQ(items.GetRenderItem(0).mesh, &mesh);
    EXPECT_EQ(items.GetRenderItem(0).invisibleRemovedFor, std::vector<INode*>{node});
}

// The limits are left without GW_PICK on purpose: select must still find the triangle under the
// centre, and the window must show its old limits afterwards.
TEST(MeshDisplay, SelectionIsAPickWhateverTheLimits) {
    Mesh mesh;
    mesh.setNumVerts(3);
    mesh.setVert(0, -1, 0, -1);
    mesh.setVert(1, 1, 0, -1);
    mesh.setVert(2, 0, 0, 1);
    mesh.setNumFaces(1);
    mesh.faces[0].setVerts(0, 1, 2);
    ViewExp view(frontOrtho());
    GraphicsWindow* gw = view.getGW();
    gw->setRndLimits(GW_ZBUFFER);
    HostCore& core = HostCore::instance();
    INode* node = core.CreateObjectNode(nullptr);
    // The node's material takes its diffuse colour from the wire colour, each channel divided by
    // 255, so 51 becomes 0.2.
    node->SetWireColor(KovaHost::wireRGB(255, 0, 51));
    ASSERT_EQ(node->NumMtls(), 1);
    EXPECT_EQ(node->Mtls()->Kd, Color(1, 0, 0.2f));
    IPoint2 centre(80, 60);
    HitRegion r;
    MakeHitRegion(r, POINT_RGN, TRUE, 4, &centre);
    gw->clearHitCode();
    EXPECT_TRUE(mesh.select(gw, node->Mtls(), &r, HIT_ABORTONHIT, node->NumMtls()));
    EXPECT_EQ(gw->getRndLimits(), GW_ZBUFFER);
    EXPECT_EQ(mesh.lastSelect().materials, node->Mtls());
    EXPECT_EQ(mesh.lastSelect().numMaterials, 1);
    EXPECT_EQ(mesh.lastSelect().abortOnHit, HIT_ABORTONHIT);
    // The test never calls setHitRegion, so this shows that select handed its own region to the
    // window.
    EXPECT_EQ(gw->hitRegion().pt.x, 80);
    // The node lives in the shared scene, and the creation test expects an empty node list.
    core.resetScene();
}

} // namespace
