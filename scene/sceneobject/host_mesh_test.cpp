#include "platform/host/viewport.h"
#include "scene/sceneobject/host_mesh_cap.h"
#include "scene/sceneobject/kova_scene_object.h"
#include "scene/sceneobject/testing/scene_object_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace KovaScene;
using namespace KovaScene::testing;

namespace {

const char kTriangle[] = "GeomStaticMesh tri {\n"
                         "  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), "
                         "Vector(0, 1, 0));\n"
                         "  faces = ListInt(0, 1, 2);\n}\n";

// An "Instancer2" of count records of node, each moved by x = 10 i.
std::string instancer2(const std::string& name, const std::string& node, int count) {
    std::string text = "Instancer2 " + name + " {\n  instances = List(0";
    for (int i = 0; i < count; ++i) {
        text += ", List(" + std::to_string(i) + ", " + offsetTransform(10 * i, 0, 0) +
                ", Vector(0, 0, 0), " + node + ")";
    }
    return text + ");\n}\n";
}

// An object instancer of count records of node.
std::string objectInstancer(const std::string& name, const std::string& node, int count) {
    std::string text = "Instancer " + name + " {\n  instances = List(0";
    for (int i = 0; i < count; ++i) {
        text += ", List(" + std::to_string(i) + ", " + offsetTransform(0, 10 * i, 0) + ", 0, " +
                node + ")";
    }
    return text + ");\n}\n";
}

// Every face names vertices of the mesh.
void expectFacesInside(const Mesh& mesh) {
    for (const Face& f : mesh.faces) {
        for (DWORD v : f.v) {
            EXPECT_LT(v, DWORD(mesh.getNumVerts()));
        }
    }
}

class HostMesh : public SceneObjectFiles {
protected:
    void TearDown() override {
        hostMeshCap() = HostMeshCap();
        SceneObjectFiles::TearDown();
    }
    void build(const std::string& body) {
        use(body);
        object->BuildMesh(0);
        EXPECT_FALSE(object->meshDirty());
        expectFacesInside(object->mesh);
    }
};

} // namespace

TEST(HostMeshCap, TheDefaultsBoundTheThirtyTwoBitCounts) {
    const HostMeshCap cap;
    EXPECT_EQ(cap.faces, 20000000);
    EXPECT_EQ(cap.vertices, 60000000);
}

TEST_F(HostMesh, UnitsPastTheCapAreLeftOutWhole) {
    // Five triangle nodes, an object instancer of four records of a hidden triangle node, and
    // one node whose "Instancer2" geometry holds four triangles: units of one triangle and one
    // unit of four.
    std::string body = std::string(kTriangle) +
                       nodeWith("source", "tri", kIdentity, "  visible = 0;\n") +
                       objectInstancer("copies", "source", 4) + instancer2("rows", "source", 4) +
                       nodeWith("row_node", "rows");
    for (int i = 0; i < 5; ++i) {
        body += nodeWith("n" + std::to_string(i), "tri", offsetTransform(0, 0, i));
    }
    struct Case {
        int64_t faces, vertices;
        int expectedFaces;
    };
    const Case cases[] = {
        {20000000, 60000000, 13}, // everything
        {13, 1000, 13},           // all of it exactly at the cap
        {9, 1000, 9},             // as many as fit, in whichever order they come
        {3, 1000, 3},             // single triangles or records of the instancer, up to the cap
        {1000, 7, 2},             // two triangles' vertices
        {0, 1000, 0},
    };
    for (const Case& c : cases) {
        hostMeshCap() = HostMeshCap{c.faces, c.vertices};
        object->setMeshDirty(true);
        build(body);
        EXPECT_EQ(object->mesh.getNumFaces(), c.expectedFaces) << c.faces << " " << c.vertices;
        EXPECT_EQ(object->mesh.getNumVerts(), 3 * c.expectedFaces) << c.faces << " " << c.vertices;
        EXPECT_LE(object->mesh.getNumFaces(), c.faces);
        EXPECT_LE(object->mesh.getNumVerts(), c.vertices);
    }
}

TEST_F(HostMesh, InstancerRecordsPastTheCapAreLeftOutOneByOne) {
    // A lone node whose "Instancer2" geometry places four triangles: the records that fit stay.
    const std::string body = std::string(kTriangle) +
                             nodeWith("source", "tri", kIdentity, "  visible = 0;\n") +
                             instancer2("rows", "source", 4) + nodeWith("row_node", "rows");
    struct Case {
        int64_t faces, vertices;
        int expectedFaces;
    };
    const Case cases[] = {{4, 1000, 4}, {2, 1000, 2}, {1000, 5, 1}, {0, 1000, 0}};
    for (const Case& c : cases) {
        hostMeshCap() = HostMeshCap{c.faces, c.vertices};
        object->setMeshDirty(true);
        build(body);
        EXPECT_EQ(object->mesh.getNumFaces(), c.expectedFaces) << c.faces << " " << c.vertices;
        EXPECT_EQ(object->mesh.getNumVerts(), 3 * c.expectedFaces) << c.faces << " " << c.vertices;
    }
}

TEST_F(HostMesh, AnInstancer2InsideAnInstancer2AddsNothing) {
    // outer's records: a triangle node, and a node whose geometry is itself an "Instancer2".
    build(std::string(kTriangle) + nodeWith("leaf", "tri", kIdentity, "  visible = 0;\n") +
          instancer2("inner", "leaf", 3) +
          nodeWith("inner_node", "inner", kIdentity, "  visible = 0;\n") +
          "Instancer2 outer {\n  instances = List(0, List(0, " + offsetTransform(0, 0, 7) +
          ", Vector(0, 0, 0), leaf), List(1, " + kIdentity +
          ", Vector(0, 0, 0), inner_node));\n}\n" + nodeWith("outer_node", "outer"));
    ASSERT_EQ(object->mesh.getNumVerts(), 3);
    EXPECT_EQ(object->mesh.getNumFaces(), 1);
    EXPECT_EQ(object->mesh.verts[0], Point3(0, 0, 7));
}

TEST_F(HostMesh, HairWidensTheBoxOnlyWhileDrawn) {
    const std::string body = std::string(kTriangle) + nodeWith("m", "tri") +
                             "GeomMayaHair fur {\n  hair_vertices = ListVector(Vector(0, 0, 0), "
                             "Vector(0, 0, 9), Vector(-4, 0, 0), Vector(-4, 0, 2));\n"
                             "  num_hair_vertices = ListInt(2, 2);\n}\n" +
                             nodeWith("furry", "fur", offsetTransform(0, 0, 1));
    struct Case {
        int drawHair;
        Box3 box;
    };
    const Case cases[] = {{1, Box3(Point3(-4, 0, 0), Point3(1, 1, 10))},
                          {0, Box3(Point3(0, 0, 0), Point3(1, 1, 0))}};
    for (const Case& c : cases) {
        block()->SetValue(pb_drawHair, 0, c.drawHair);
        object->setMeshDirty(true);
        build(body);
        EXPECT_EQ(object->mesh.getNumVerts(), 3) << c.drawHair;
        EXPECT_EQ(object->mesh.getNumFaces(), 1) << c.drawHair;
        EXPECT_EQ(object->localBox().pmin, c.box.pmin) << c.drawHair;
        EXPECT_EQ(object->localBox().pmax, c.box.pmax) << c.drawHair;
    }
    // Hair alone: a box, no mesh.
    block()->SetValue(pb_drawHair, 0, 1);
    build("GeomMayaHair fur {\n  hair_vertices = ListVector(Vector(0, 0, 0), Vector(0, 0, 9));\n"
          "  num_hair_vertices = ListInt(2);\n}\n" +
          nodeWith("furry", "fur"));
    EXPECT_EQ(object->mesh.getNumVerts(), 0);
    EXPECT_EQ(object->mesh.getNumFaces(), 0);
    EXPECT_FALSE(object->localBox().IsEmpty());
}

TEST_F(HostMesh, BrokenFileKeepsTheMeshAndTheFlag) {
    build(std::string(kTriangle) + nodeWith("m", "tri"));
    ASSERT_EQ(object->mesh.getNumFaces(), 1);
    const Box3 box = object->localBox();
    // A file that no longer parses: no preview, nothing changes, and the next build tries again.
    const std::string path = use("GeomStaticMesh tri { vertices = ");
    object->BuildMesh(0);
    EXPECT_TRUE(object->meshDirty());
    EXPECT_EQ(object->mesh.getNumFaces(), 1);
    EXPECT_EQ(object->localBox().pmax, box.pmax);
    // Mended, the file fills the mesh at the next build.
    write(std::filesystem::path(path).filename().string(),
          std::string(kTriangle) + nodeWith("m", "tri") +
              nodeWith("m2", "tri", offsetTransform(0, 0, 4)));
    object->BuildMesh(0);
    EXPECT_FALSE(object->meshDirty());
    EXPECT_EQ(object->mesh.getNumFaces(), 2);
    EXPECT_EQ(object->localBox().pmax, Point3(1, 1, 4));
}

TEST_F(HostMesh, AChangedFileWaitsForThePathOrTheAxisSwitch) {
    const std::string path = use(std::string(kTriangle) + nodeWith("m", "tri"));
    object->BuildMesh(0);
    ASSERT_EQ(object->mesh.getNumFaces(), 1);
    write(std::filesystem::path(path).filename().string(),
          std::string(kTriangle) + nodeWith("m", "tri") + nodeWith("m2", "tri"));
    object->BuildMesh(0);
    EXPECT_EQ(object->mesh.getNumFaces(), 1);
    block()->SetValue(pb_animSpeed, 0, 2.0f);
    object->BuildMesh(0);
    EXPECT_EQ(object->mesh.getNumFaces(), 1);
    block()->SetValue(pb_flipAxis, 0, 0);
    object->BuildMesh(0);
    EXPECT_EQ(object->mesh.getNumFaces(), 2);
}

TEST_F(HostMesh, TheMeshAndTheViewportShareOneLoad) {
    const std::string path =
        use(std::string(kTriangle) + nodeWith("m", "tri") + "LightSphere s {\n  radius = 1;\n}\n");
    ViewCamera camera;
    std::string error;
    ASSERT_TRUE(camera.setUp(error));
    camera.retainedMode = false;
    ViewExp view(camera);
    object->BuildMesh(0);
    object->Display(0, node, &view, 0);
    IPoint2 p(320, 240);
    object->HitTest(0, node, POINT_RGN, TRUE, 0, &p, &view);
    DisplayContext context{0};
    object->PrepareDisplay(context);
    object->Display(160, node, &view, 0);
    EXPECT_EQ(previewCache().loadCount(path.c_str()), 1);
}

TEST_F(HostMesh, InstancesComposeInstancerThenRecordThenNode) {
    // Vertex (1, 2, 3) of a node moved by x 5, instanced by a record that turns a quarter about
    // z and moves by x 10, under an instancer scaled by 2 and raised by 100.
    const std::string mesh =
        "GeomStaticMesh tri {\n  vertices = ListVector(Vector(1, 2, 3), Vector(0, 0, 0), "
        "Vector(1, 0, 0));\n  faces = ListInt(0, 1, 2);\n}\n" +
        nodeWith("n", "tri", offsetTransform(5, 0, 0), "  visible = 0;\n");
    const std::string turn =
        "Transform(Matrix(Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1)), Vector(10, 0, 0))";
    const std::string scale =
        "Transform(Matrix(Vector(2, 0, 0), Vector(0, 2, 0), Vector(0, 0, 2)), Vector(0, 0, 100))";
    // An object instancer has no transform of its own: in a nested file it takes the file's,
    // and so does the node it instances. The node's (6, 2, 3), the file's (12, 4, 106), the
    // record's (6, 12, 106), the instancer's (12, 24, 312).
    const std::string nested =
        write("nested.kvscene", mesh + "Instancer copies {\n  instances = List(0, List(0, " + turn +
                                    ", 0, n));\n}\n");
    // An "Instancer2" geometry is placed by its node: the node's (6, 2, 3), the record's
    // (8, 6, 3), the holder's (16, 12, 106).
    const std::string geometry = mesh + "Instancer2 rows {\n  instances = List(0, List(0, " + turn +
                                 ", Vector(0, 0, 0), n));\n}\n" + nodeWith("holder", "rows", scale);
    struct Case {
        std::string body;
        Point3 expected;
    };
    const Case cases[] = {
        {"KovaScene inner {\n  filepath = \"" + nested + "\";\n  transform = " + scale + ";\n}\n",
         Point3(12, 24, 312)},
        {geometry, Point3(16, 12, 106)},
    };
    for (const Case& c : cases) {
        object->setMeshDirty(true);
        build(c.body);
        ASSERT_EQ(object->mesh.getNumVerts(), 3);
        EXPECT_EQ(object->mesh.verts[0], c.expected);
    }
}
