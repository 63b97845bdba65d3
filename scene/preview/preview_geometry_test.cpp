/*
 * Checks the preview's geometry forms, scene totals, material lookup and instance lists against
 * numbers worked out by hand. Small cases pair a FakeObject with a KvsceneDesc whose settings are
 * filled in directly. The others write scene text to a scratch folder, parse it and let an
 * enumeration or loadSceneFile fill the desc's maps, from which objects are looked up by name.
 * Settings and seeded totals have to be in place before the first query, because lists and boxes
 * are kept per time key and a later change could be answered from them.
 */
#include "scene/preview/preview_geometry.h"

#include "scene/lang/value.h"
#include "scene/preview/preview_cache.h"
#include "scene/preview/scene_enumeration.h"
#include "scene/preview/testing/preview_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;
using PBox = KUtils::Kvscene::Preview::Box;
using previewTesting::FakeObject;
using previewTesting::ScratchFolder;

namespace {

// Point i has x = i, so an expected x coordinate tells which source element survived a reduction.
// The i % 7 in y only spreads the points over a second axis.
PtrArray<Vector> grid(int n) {
    PtrArray<Vector> points = PtrArray<Vector>::make(n);
    for (int i = 0; i < n; ++i) {
        points[i] = Vector(float(i), float(i % 7), 0);
    }
    return points;
}

// A mesh of f triangles over v vertices, triangle i using (i, i+1, i+2) mod v.
std::unique_ptr<FakeObject> meshPlugin(int f, int v) {
    auto plugin = std::make_unique<FakeObject>("m", "GeomStaticMesh");
    plugin->set("vertices", Value(grid(v)));
    // Triangle i starts at vertex i as long as i < v, which lets a test read the source triangle
    // from the x of its first corner. The modulo keeps the indices valid when there are fewer
    // vertices than triangles, as in the mesh of 1,000 triangles over 100 vertices.
    PtrArray<int> faces = PtrArray<int>::make(3 * f);
    for (int i = 0; i < f; ++i) {
        for (int k = 0; k < 3; ++k) {
            faces[3 * i + k] = (i + k) % v;
        }
    }
    plugin->set("faces", Value(faces));
    return plugin;
}

// The faces are copied out as plain ints because the desc and the mesh are local to buildMesh and
// gone when the result is read.
struct MeshResult {
    int points;
    // Whole triples only: 62 indices give 20 triangles.
    int triangles;
    std::vector<int> faces;
};

// Builds one mesh at time 0 and returns its form. A new desc and mesh per call keep a form built
// under one previewMode or budget from answering for another, so the same plug-in can be passed
// repeatedly. The defaults are the budgeted mode.
MeshResult buildMesh(FakeObject& plugin, int64_t sceneTriangles, int previewMode = 2,
                     int budget = 1) {
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    desc.settings.previewMode = previewMode;
    desc.settings.budgetEnabled = budget;
    // Seeding the totals sets the scene size the budget works with. This desc has no scene
    // objects, so counting it could not give sceneTriangles.
    desc.sceneTotals[timeKey(0.0)] = SceneTotals{1, sceneTriangles};
    KvsceneGeomStaticMesh mesh(&desc, &plugin);
    const PtrArray<int> faces = mesh.getFaces(0.0);
    return {mesh.getPoints(0.0).count(), faces.count() / 3,
            std::vector<int>(faces.begin(), faces.end())};
}

} // namespace

// Covers the choice between full, reduced and box form, and whether a reduced mesh keeps its
// points or gets new ones.
TEST(StaticMeshPreview, FormsAndBudget) {
    auto twelve = meshPlugin(12, 40);
    EXPECT_EQ(buildMesh(*twelve, 1000000).triangles, 12) << "12 triangles are never reduced";
    auto thirteen = meshPlugin(13, 40);
    // 1,000,000 over a budget of 100,000 is a factor of 10, so 13 triangles, one above the limit
    // for small meshes, must shrink.
    EXPECT_LT(buildMesh(*thirteen, 1000000).triangles, 13);
    EXPECT_EQ(buildMesh(*thirteen, 100000).triangles, 13) << "within the budget";

    // 250,000 in the scene, a budget of 100,000: g = 2.5, 400 of 1,000 kept.
    auto big = meshPlugin(1000, 5000);
    // K = 1000 / 2.5 = 400 triangles need 3K = 1200 corners, fewer than the 5000 vertices, so each
    // kept triangle gets three points of its own. The indices then simply count up, and triangle i
    // starts at index 3i.
    const MeshResult reduced = buildMesh(*big, 250000);
    ASSERT_EQ(reduced.triangles, 400);
    EXPECT_EQ(reduced.points, 1200) << "3K < vertices: vertices duplicated";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reduced.faces[size_t(3 * i)], 3 * i);
    }
    // The source triangles 0, 2, 5, 7, 10 behind them.
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    // Key 0 is what timeKey(0.0) gives. The mesh is built here by hand because buildMesh returns
    // the number of points but not their coordinates.
    desc.sceneTotals[0] = SceneTotals{1, 250000};
    KvsceneGeomStaticMesh mesh(&desc, big.get());
    const PtrArray<Vector> points = mesh.getPoints(0.0);
    // Kept triangle i comes from source floor(i * 2.5): 0, 2.5, 5, 7.5 and 10 round down to these
    // five.
    const int sources[] = {0, 2, 5, 7, 10};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(points[3 * i].x, float(sources[i])) << i;
    }

    // Here 3K = 1200 is not below the 100 vertices, so duplicating corners would cost more than
    // keeping the shared points.
    auto shared = meshPlugin(1000, 100);
    const MeshResult kept = buildMesh(*shared, 250000);
    EXPECT_EQ(kept.points, 100) << "3K >= vertices: the points stay as read";
    EXPECT_EQ(kept.triangles, 400);

    // previewMode 1 replaces the mesh by its box: 8 corners and 6 sides of two triangles each,
    // whatever the source size.
    const MeshResult box = buildMesh(*big, 0, 1);
    EXPECT_EQ(box.points, 8);
    EXPECT_EQ(box.triangles, 12);
    // Mode 1 without a valid box: the empty box's 8 corners; with a vertex at infinity, none.
    FakeObject noVertices("e", "GeomStaticMesh");
    const MeshResult emptyBox = buildMesh(noVertices, 0, 1);
    EXPECT_EQ(emptyBox.points, 8);
    EXPECT_EQ(emptyBox.triangles, 12);
    FakeObject infinite("i", "GeomStaticMesh");
    PtrArray<Vector> far = PtrArray<Vector>::make(3);
    // A single infinite coordinate is enough to make the box unusable, and the form then has
    // neither points nor faces. That differs from a mesh without vertices, which still yields 8
    // corners.
    far[1] = Vector(INFINITY, 0, 0);
    infinite.set("vertices", Value(far));
    const MeshResult infiniteBox = buildMesh(infinite, 0, 1);
    EXPECT_EQ(infiniteBox.points, 0);
    EXPECT_EQ(infiniteBox.triangles, 0);
    EXPECT_EQ(buildMesh(*big, 250000, 2, 0).triangles, 1000) << "budget off: full form";
}

// A reduced form fetches vertices through the indices, so it has to drop triangles with an index
// out of range. The full form does no such lookup and hands the indices on.
TEST(StaticMeshPreview, ReducedFormsSkipBadIndices) {
    auto plugin = meshPlugin(20, 100);
    PtrArray<int> faces = PtrArray<int>::make(3 * 20 + 2);
    for (int i = 0; i < 20; ++i) {
        faces[3 * i] = i;
        faces[3 * i + 1] = i + 1;
        faces[3 * i + 2] = i + 2;
    }
    // The two bad indices sit in different triangles: index 0 belongs to triangle 0 and index 6 to
    // triangle 2. One is negative and the other far beyond the 100 vertices, which covers both
    // ends of the range.
    faces[0] = -1;
    faces[6] = 1000000000;
    faces[60] = 5; // a trailing partial triple
    faces[61] = 6;
    plugin->set("faces", Value(faces));
    // 1,000,000,000 / 100,000 would be a factor of 10,000. It is limited to the triangle count F =
    // 20, so one triangle is selected.
    const MeshResult r = buildMesh(*plugin, 1000000000);
    EXPECT_EQ(r.triangles, 0) << "g = F leaves triangle 0 only, and it is bad";
    // 200,000 / 100,000 = 2 selects the ten sources 0, 2, ..., 18. Without the bad triangles 0 and
    // 2, eight remain.
    const MeshResult half = buildMesh(*plugin, 200000);
    // g = 2: sources 0, 2, 4, ...: 0 is dropped, 2 has the huge index, the others stay.
    EXPECT_EQ(half.triangles, 8);
    for (int index : half.faces) {
        EXPECT_GE(index, 0);
        EXPECT_LT(index, half.points);
    }
    // With scene totals of 0 the budget is not exceeded, so all 3 * 20 + 2 = 62 indices come back,
    // including the bad ones and the partial triple.
    const MeshResult full = buildMesh(*plugin, 0);
    EXPECT_EQ(full.faces.size(), 62u) << "full forms keep the indices as read";
}

// Position 0 contributes to the box but is not among the drawn points. The rest are taken from
// position 1 on with a step that brings large systems down to 10,000 points.
TEST(ParticlePreview, SelectionRadiiAndBox) {
    struct Case {
        // Number of source positions, followed by the radii given and the two expected counts.
        int positions;
        int radii; // -1: none; -2: no radii and no radius
        int points;
        int keptRadii;
    };
    // 10001 positions leave 1 to 10000 at step 1. 20001 need step 2, giving 1, 3, ..., 19999,
    // again 10,000 points. A single position leaves no point at all, yet still one radius and a
    // box.
    const Case cases[] = {{10001, -1, 10000, 1}, {20001, -1, 10000, 1}, {1, -1, 0, 1},
                          {5, 5, 4, 4},          {5, 3, 4, 1},          {3, -2, 2, 1}};
    for (const Case& c : cases) {
        FakeObject plugin("p", "GeomParticleSystem");
        PtrArray<Vector> positions = grid(c.positions);
        // Far outside the grid, so the box minimum shows whether position 0 was included.
        positions[0] = Vector(-100, 0, 0);
        plugin.set("positions", Value(positions));
        if (c.radii >= 0) {
            PtrArray<float> radii = PtrArray<float>::make(c.radii);
            // Radii that match the positions in length are kept per drawn point: 5 radii for 5
            // positions give 4. With 3 radii for 5 positions no pairing exists, and one common
            // radius remains.
            for (int i = 0; i < c.radii; ++i) {
                radii[i] = 0.5f + float(i);
            }
            plugin.set("radii", Value(radii));
        } else if (c.radii == -1) {
            plugin.set("radius", Value(2.0));
        }
        KvsceneDesc desc;
        desc.settings.animationMode = 2;
        KvsceneGeomParticleSystem particles(&desc, &plugin);
        const PBox box = particles.getBoundingBox(0.0);
        const PtrArray<Vector> points = particles.getPoints(0.0);
        const PtrArray<float> radii = particles.getRadii(0.0);
        EXPECT_EQ(points.count(), c.points) << c.positions;
        EXPECT_EQ(radii.count(), c.keptRadii) << c.positions;
        // The radius that widens the box at position 0: the single "radius" of 2, the default of 1
        // when nothing is set, or radii[0] = 0.5. With 2 the box starts at -100 - 2 = -102.
        const float r0 = c.radii == -1 ? 2.0f : (c.radii == -2 ? 1.0f : 0.5f);
        EXPECT_EQ(box.pmin.x, -100.0f - r0) << "position 0 counts in the box";
        if (c.positions == 20001) {
            EXPECT_EQ(points[0].x, 1.0f) << "the odd positions: 1, 3, ...";
            EXPECT_EQ(points[9999].x, 19999.0f);
        }
        if (c.positions == 10001) {
            EXPECT_EQ(points[0].x, 1.0f);
        }
        if (c.radii == 3) {
            EXPECT_EQ(radii[0], 0.5f) << "another length: (radii[0])";
        }
    }
}

// The same desc and plug-in are changed step by step, and a new hair object is made after each
// change so that no form built under the former values can answer.
TEST(HairAndPlanePreview, DefaultsMasksAndThinning) {
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    FakeObject plugin("h", "GeomMayaHair");
    plugin.set("hair_vertices", Value(grid(10)));
    KvsceneGeomMayaHair hair(&desc, &plugin);
    // Vertices without strand counts cannot be divided into strands, so a two-point stand of its
    // own is returned while the box stays invalid.
    EXPECT_FALSE(hair.getBoundingBox(0.0).isValid()) << "no counts: the default strand";
    const PtrArray<Vector> strand = hair.getStrandPoints(0.0);
    ASSERT_EQ(strand.count(), 2);
    EXPECT_EQ(strand[1], Vector(0, 1, 0));

    PtrArray<int> counts = PtrArray<int>::make(4);
    // The counts add up to the 10 vertices of the grid. The strands start at vertices 0, 2, 5 and
    // 6.
    const int c[] = {2, 3, 1, 4};
    std::copy(c, c + 4, counts.begin());
    plugin.set("num_hair_vertices", Value(counts));
    // Four strands with a limit of 2 mean every second one, beginning with the second: those with
    // 3 and 4 vertices. The first kept point is vertex 2, because the skipped strand of two
    // vertices must still advance the offset.
    desc.settings.maxFaces = 2;
    KvsceneGeomMayaHair thinned(&desc, &plugin);
    EXPECT_TRUE(thinned.getBoundingBox(0.0).isValid());
    const PtrArray<int> kept = thinned.getStrandCounts(0.0);
    ASSERT_EQ(kept.count(), 2);
    EXPECT_EQ(kept[0], 3);
    EXPECT_EQ(kept[1], 4);
    EXPECT_EQ(thinned.getStrandPoints(0.0)[0].x, 2.0f);

    // With this mask the hair delivers neither box nor points, not even the default strand.
    desc.settings.loadMask = 2;
    KvsceneGeomMayaHair masked(&desc, &plugin);
    EXPECT_FALSE(masked.getBoundingBox(0.0).isValid());
    EXPECT_TRUE(masked.getStrandPoints(0.0).isEmpty());

    FakeObject planePlugin("g", "GeomPlane");
    // The size of 500 has no effect on the preview: the plane stays a square from -10 to 10 with
    // two triangles, here asked for at time 3.
    planePlugin.set("size", Value(500.0));
    KvsceneGeomPlane plane(&desc, &planePlugin);
    EXPECT_EQ(plane.getBoundingBox(3.0), PBox(Vector(-10, -10, 0), Vector(10, 10, 0)));
    EXPECT_EQ(plane.getPoints(3.0).count(), 4);
    EXPECT_EQ(plane.getFaces(3.0).count(), 6);
}

namespace {

// Member order matters, as destruction runs backwards: the desc with its preview objects goes
// first, then the parser whose plug-ins those objects point to, then the folder with the scene
// file.
struct LoadedScene {
    ScratchFolder folder;
    ParserPtr parser;
    KvsceneDesc desc;

    // Finds scene objects such as nodes, lights and Instancer. A missing name gives null rather
    // than adding an entry to the map.
    KvsceneObjectBase* object(const char* name) {
        KvsceneObjectBase** o = desc.objectMap.lookup(name);
        return o ? *o : nullptr;
    }
    // Instancer2 and similar plug-ins are geometry that a node refers to, so they are found in
    // geometryMap. Null means the name is unknown or its geometry is not an instancer.
    KvsceneInstancer* instancer(const char* name) {
        KvsceneObjectDataBase** g = desc.geometryMap.lookup(name);
        return g ? dynamic_cast<KvsceneInstancer*>(*g) : nullptr;
    }
};

// Parses text and enumerates it into a new desc. The scene lives on the heap because the preview
// objects keep the address of its desc, which must not change when the result is returned. The
// mode is set before enumeration so that objects are created under it.
std::unique_ptr<LoadedScene> loadScene(const std::string& text, int mode = 2) {
    auto s = std::make_unique<LoadedScene>();
    s->desc.settings.animationMode = mode;
    s->parser = previewTesting::parseScene(s->folder, "scene.kvscene", text);
    CbEnumKvscene walk(&s->desc, nullptr, &s->desc, nullptr);
    s->parser->enumerateObjects(&walk, 0);
    return s;
}

// Scene text of a pure translation: identity columns and the offset (x, y, z).
std::string at(double x, double y, double z) {
    return "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(" +
           std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "))";
}

// Two triangles over three points whose box runs from -1 to 1 on each axis. Expected boxes are
// therefore the offset plus or minus 1, and expected triangle totals twice the mesh count.
const char kCube[] = "GeomStaticMesh cube { vertices = ListVector(Vector(-1, -1, -1), "
                     "Vector(1, 1, 1), Vector(1, -1, 1)); faces = ListInt(0, 1, 2, 0, 2, 1); }\n";

} // namespace

// A node's box is that of its geometry after the node's transform and those of its parents.
TEST(PreviewBoxes, NodesInWorldSpace) {
    auto s =
        loadScene(std::string(kCube) + "Node n { geometry = cube; transform = " + at(10, 0, 0) +
                  "; }\nNode hidden { geometry = cube; visible = 0; }\n");
    EXPECT_EQ(s->object("n")->getBoundingBox(0.0), PBox(Vector(9, -1, -1), Vector(11, 1, 1)));
    EXPECT_EQ(isVisible(s->object("hidden"), 0.0), 0);
    const SceneTotals totals = getSceneTotals(&s->desc, 0.0);
    EXPECT_EQ(totals.meshes, 1) << "the invisible node does not count";
    EXPECT_EQ(totals.triangles, 2);

    // Under a nested-scene parent moved by (0, 5, 0).
    KvsceneObjectKovaScene parent(&s->desc, s->parser->findObject("n"), nullptr);
    // Parent and child both read their transform from plug-in n, so its offset applies twice: 10 +
    // 10 = 20, and x runs from 19 to 21. The geometry is assigned by hand since this child did not
    // come from the enumeration.
    KvsceneObjectNode child(&s->desc, s->parser->findObject("n"), &parent);
    child.geometryObject = *s->desc.geometryMap.lookup("cube");
    EXPECT_EQ(child.getBoundingBox(0.0), PBox(Vector(19, -1, -1), Vector(21, 1, 1)));
}

// Light sizes are read at the requested time. The radius goes from 1 at time 0 to 3 at time 2,
// hence 2 at time 1. The v_size that the rectangle does not set reads as 0.
TEST(PreviewLights, SizesPerTime) {
    auto s = loadScene("LightSphere s { radius = interpolate((0, 1), (2, 3)); }\n"
                       "LightRectangle r { u_size = 2; }\nLightSpot p { coneAngle = 0.5; }\n");
    auto* sphere = dynamic_cast<KvsceneObjectLightSphere*>(s->object("s"));
    EXPECT_EQ(sphere->getRadius(0.0), 1.0f);
    EXPECT_EQ(sphere->getRadius(1.0), 2.0f);
    auto* rect = dynamic_cast<KvsceneObjectLightRectangle*>(s->object("r"));
    EXPECT_EQ(rect->getUSize(0.0), 2.0f);
    EXPECT_EQ(rect->getVSize(0.0), 0.0f);
    EXPECT_EQ(dynamic_cast<KvsceneObjectLightSpot*>(s->object("p"))->getSizeParam(0.0), 0.5f);
}

// Mixes plain nodes, instancers and a cycle. The first element of an instances list is a number
// and not an entry. Instancer is a scene object by itself, while Instancer2 counts through the
// node that uses it as geometry.
TEST(SceneTotals, CountsInstancesAndEnds) {
    auto s =
        loadScene(std::string(kCube) +
                  "Node n { geometry = cube; }\n"
                  "GeomMayaHair hair { hair_vertices = ListVector(Vector(0,0,0)); }\n"
                  "Node h { geometry = hair; }\nGeomPlane plane {}\nNode p { geometry = plane; }\n"
                  "Instancer i { instances = List(0, List(0, " +
                  at(1, 0, 0) + ", 0, n), List(1, " + at(2, 0, 0) +
                  ", 0, n, n)); }\n"
                  "Node self { geometry = loop; }\n"
                  "Instancer2 loop { instances = List(0, List(0, " +
                  at(0, 0, 0) + ", 0, self, n)); }\n");
    // Hair and plane add no meshes. Instancer i holds n once in its first entry and twice in its
    // second, as one entry may name several nodes. The cycle must end instead of descending
    // through self again.
    const SceneTotals totals = getSceneTotals(&s->desc, 0.0);
    // n once, the instancer three times, self: n once, its own instance counts nothing.
    EXPECT_EQ(totals.meshes, 1 + 3 + 1);
    EXPECT_EQ(totals.triangles, 2 * 5);
    // The box of the self-instancing node ends too.
    EXPECT_TRUE(s->object("self")->getBoundingBox(0.0).isValid());
}

// Two scenes whose instance paths are far too many to walk: one must not overflow the sum, the
// other must not be expanded path by path.
TEST(SceneTotals, ChainsSaturateAndLatticesEnd) {
    std::string chain = std::string(kCube) + "Node n0 { geometry = cube; }\n";
    std::string entries;
    // Builds the 1000 entries once with a placeholder for the node, which is then filled in for
    // each level.
    for (int i = 0; i < 1000; ++i) {
        entries += ", List(" + std::to_string(i) + ", " + at(0, 0, 0) + ", 0, PREV)";
    }
    for (int i = 1; i <= 30; ++i) {
        std::string e = entries;
        const std::string prev = "n" + std::to_string(i - 1);
        // The search resumes at the replaced spot. The inserted name does not contain the
        // placeholder, so the loop ends.
        for (size_t p = e.find("PREV"); p != std::string::npos; p = e.find("PREV", p)) {
            e.replace(p, 4, prev);
        }
        chain += "Instancer2 g" + std::to_string(i) + " { instances = List(0" + e + "); }\n";
        // Only the last node of the chain above n0 is visible. The huge total shows that a node
        // reached through an instancer counts even though its own "visible" is 0.
        chain += "Node n" + std::to_string(i) + " { geometry = g" + std::to_string(i) +
                 "; visible = " + (i == 30 ? "1" : "0") + "; }\n";
    }
    auto s = loadScene(chain);
    const SceneTotals totals = getSceneTotals(&s->desc, 0.0);
    // 30 levels of 1000 instances make 1000^30 = 10^90 meshes, far beyond 2^63 - 1, so the sum has
    // to stop at that value rather than wrap.
    EXPECT_EQ(totals.meshes, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(totals.triangles, std::numeric_limits<int64_t>::max());

    std::string lattice = std::string(kCube) + "Node a0 { geometry = cube; }\n"
                                               "Node b0 { geometry = cube; }\n";
    // Both nodes of a level instance both nodes of the level below, so the number of paths doubles
    // with each level while there are just two instancers per level.
    for (int i = 1; i <= 30; ++i) {
        const std::string a = "a" + std::to_string(i - 1);
        const std::string b = "b" + std::to_string(i - 1);
        const std::string list = "List(0, List(0, " + at(0, 0, 0) + ", 0, " + a + ", " + b + "))";
        for (const char* side : {"a", "b"}) {
            const std::string name = side + std::to_string(i);
            lattice += "Instancer2 " + name + "_g { instances = " + list + "; }\n";
            lattice += "Node " + name + " { geometry = " + name + "_g; visible = 0; }\n";
        }
    }
    auto l = loadScene(lattice);
    // The counter is read before and after, so expansions made while loading are not charged to
    // this query.
    const int64_t before = l->desc.totalsExpansions;
    const SceneTotals latticeTotals = getSceneTotals(&l->desc, 0.0);
    // Each of the 60 instancers expanded once, not once per path (2^30 of them).
    EXPECT_LE(l->desc.totalsExpansions - before, 60);
    EXPECT_EQ(latticeTotals.meshes, 2) << "only a0 and b0 are visible";
}

// The chain top, stats, plain mixes two wrapper types. The wrapper that refers to itself has to
// end through the limit, since it never reaches a material.
TEST(PreviewMaterials, WrapperChains) {
    std::string text = "MtlSingleBRDF plain {}\nMtlRenderStats stats { base_mtl = plain; }\n"
                       "MtlWrapper top { base_material = stats; }\n"
                       "MtlWrapper self { base_material = self; }\n"
                       "MtlWrapper w1 { base_material = plain; }\n";
    for (int i = 2; i <= 5; ++i) {
        text += "MtlWrapper w" + std::to_string(i) + " { base_material = w" +
                std::to_string(i - 1) + "; }\n";
    }
    text += "MtlMulti multi {}\nLightOmni notmaterial {}\n";
    auto s = loadScene(text);
    // Turns a null result into the text "none", so a failure prints names and no null pointer is
    // followed.
    const auto resolve = [&](const char* name) {
        KvsceneObjectMaterial* m = resolvePreviewMaterial(&s->desc, s->parser->findObject(name));
        return m ? std::string(m->plugin->getName()) : std::string("none");
    };
    EXPECT_EQ(resolve("top"), "plain");
    // w4, w3, w2 and w1 are the four wrappers, and plain is the fifth object. Starting from w5
    // would take a fifth wrapper.
    EXPECT_EQ(resolve("w4"), "plain") << "four wrappers are followed";
    EXPECT_EQ(resolve("w5"), "none") << "the plain material would be the sixth object";
    EXPECT_EQ(resolve("self"), "none");
    EXPECT_EQ(resolve("multi"), "multi");
    EXPECT_EQ(resolve("notmaterial"), "none");
    EXPECT_EQ(resolvePreviewMaterial(&s->desc, nullptr), nullptr);
}

// Lists are not blended between keys: the last key at or before t applies, so 2.5 gives the list
// of key 2. After the last key its list stays in force.
TEST(PreviewInstances, KeyedListsAtTimes) {
    ScratchFolder folder;
    ParserPtr parser = previewTesting::parseScene(
        folder, "keys.kvscene",
        "Instancer i { instances = interpolate((1, List(1, 10)), (2, List(2, 20)), "
        "(3, List(3, 30))); }\n");
    Property* instances = parser->findObject("i")->findProperty("instances");
    // Without several keys the lookups below would not exercise the choice by time.
    ASSERT_GT(instances->getKeyCount(), 1);
    // Element 0 of a list is its leading number, so the payload is element 1. No payload is
    // negative, which leaves -1 free to mean an empty list.
    const auto first = [&](double t) {
        const PtrArray<Value> list = getInstancesAtTime(instances, t);
        return list.isEmpty() ? -1.0 : list[1].getNumber();
    };
    EXPECT_EQ(first(0.5), -1.0) << "before the keys";
    EXPECT_EQ(first(1.0), 10.0);
    EXPECT_EQ(first(2.5), 20.0);
    EXPECT_EQ(first(3.0), 30.0);
    EXPECT_EQ(first(9.0), 30.0);
}

// With use_additional_params an entry carries a fourth number and the values belonging to it
// before its nodes. Here 34 is followed by 99 and the material red. With use_visibility one more
// number stands just before the nodes.
TEST(PreviewInstancers, EntryLayouts) {
    auto s = loadScene(std::string(kCube) +
                       "Node n { geometry = cube; }\nMtlSingleBRDF red {}\n"
                       "Instancer2 flags { use_additional_params = 1; instances = List(0, "
                       "List(7, " +
                       at(1, 0, 0) +
                       ", 0, 34, 99, red, n)); }\n"
                       "Node fn { geometry = flags; }\n"
                       "Instancer2 vis { use_additional_params = 1; use_visibility = 1; "
                       "instances = List(0, List(7, " +
                       at(1, 0, 0) +
                       ", 0, 34, 99, red, 1, n), "
                       "List(8, " +
                       at(1, 0, 0) +
                       ", 0, 34, 99, red, 0, n), List(9), 5, "
                       "List(10, " +
                       at(0, 0, 0) +
                       ", 0, 4294967295)); }\n"
                       "Node vn { geometry = vis; }\n");
    InstanceList list;
    s->instancer("flags")->getInstances(list, 0.0);
    // One record shows that 99 and red were consumed as extra values and not taken for nodes.
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list[0].id, 7);
    ASSERT_NE(list[0].material, nullptr);
    EXPECT_STREQ(list[0].material->plugin->getName(), "red");
    EXPECT_EQ(list[0].object, s->object("n"));
    InstanceList visible;
    // Of the five entries, 8 has visibility 0, 9 lacks a transform, 5 is not a list and 10 ends
    // right after its fourth number. Each is skipped without stopping the reading of the others.
    s->instancer("vis")->getInstances(visible, 0.0);
    ASSERT_EQ(visible.count(), 1) << "visibility 0, short and malformed entries are skipped";
    EXPECT_EQ(visible[0].id, 7);
}

// Thinning depends on the whole scene's mesh total, not on the length of one instancer's list, so
// even ten entries are thinned in a large scene.
TEST(PreviewInstancers, ThinningAndCaching) {
    std::string entries;
    for (int i = 0; i < 10; ++i) {
        entries += ", List(" + std::to_string(i + 1) + ", " + at(i, 0, 0) + ", 0, n)";
    }
    const std::string text = std::string(kCube) +
                             "Node n { geometry = cube; }\n"
                             "Instancer inst { instances = List(0" +
                             entries + "); }\n";
    auto s = loadScene(text);
    s->desc.settings.maxPreviewInstances = 10000;
    // 25,000 meshes against a limit of 10,000 give the step 25000 / 10000 = 2, rounded down.
    s->desc.sceneTotals[timeKey(1.00001)] = SceneTotals{25000, 0};
    auto* inst = dynamic_cast<KvsceneObjectInstancer*>(s->object("inst"));
    InstanceList list;
    inst->getInstances(list, 1.00001);
    ASSERT_EQ(list.count(), 5) << "k = 2: entries 2, 4, 6, 8, 10";
    EXPECT_EQ(list[0].id, 2);
    EXPECT_EQ(list[4].id, 10);
    // The ten entries sit at x = 0 to 9, so with the cube's margin of 1 the box spans -1 to 10.
    // Entry 1 at x = 0 is thinned away but still counts here.
    const PBox box = inst->getBoundingBox(1.00004);
    EXPECT_EQ(box.pmin.x, -1.0f) << "the box covers every entry";
    EXPECT_EQ(box.pmax.x, 10.0f);
    EXPECT_EQ(inst->instanceLists.count(), 1u) << "1.00001 and 1.00004 share key 10000";

    // Sets both modes to 1: previewMode turns thinning off and animationMode decides that no list
    // is kept.
    auto boxes = loadScene(text, 1);
    boxes->desc.settings.previewMode = 1;
    auto* all = dynamic_cast<KvsceneObjectInstancer*>(boxes->object("inst"));
    InstanceList every;
    all->getInstances(every, 0.0);
    EXPECT_EQ(every.count(), 10) << "previewMode 1 records every entry";
    EXPECT_EQ(all->instanceLists.count(), 0u) << "mode 1 keeps no list";

    auto mode2 = loadScene(text, 2);
    auto* two = dynamic_cast<KvsceneObjectInstancer*>(mode2->object("inst"));
    // Asking for a box also builds the instance list of that time, which is what the counts below
    // look at.
    two->getBoundingBox(1.0);
    two->getBoundingBox(2.0);
    // animationMode 2 keeps the list of the latest time only, while the much smaller boxes remain
    // for both times. animationMode 0 keeps the lists of both.
    EXPECT_EQ(two->instanceLists.count(), 1u);
    EXPECT_NE(two->instanceLists.lookup(timeKey(2.0)), nullptr);
    // The qualified name selects the box map of the KvsceneInstancer base.
    EXPECT_EQ(two->KvsceneInstancer::boundingBoxes.count(), 2u);
    auto mode0 = loadScene(text, 0);
    auto* zero = dynamic_cast<KvsceneObjectInstancer*>(mode0->object("inst"));
    zero->getBoundingBox(1.0);
    zero->getBoundingBox(2.0);
    EXPECT_EQ(zero->instanceLists.count(), 2u);
}

// The fourth number 8 is followed by a string, which becomes the record's user attributes.
TEST(PreviewInstancers, UserAttributesAreShared) {
    auto s = loadScene(std::string(kCube) +
                       "Node n { geometry = cube; }\n"
                       "Instancer inst { use_additional_params = 1; instances = List(0, "
                       "List(1, " +
                       at(0, 0, 0) + ", 0, 8, \"tag=1\", n)); }\n");
    s->desc.settings.keepUserAttributes = 1;
    auto* inst = dynamic_cast<KvsceneObjectInstancer*>(s->object("inst"));
    InstanceList a;
    inst->getInstances(a, 0.0);
    ASSERT_EQ(a.count(), 1);
    EXPECT_STREQ(a[0].userAttributes.c_str(), "tag=1");
    InstanceList b;
    inst->getInstances(b, 0.0);
    // Equal records, not just equal text, show that the second call reuses the string instead of
    // building another one.
    EXPECT_EQ(b[0].userAttributes.record(), a[0].userAttributes.record());
}

// Loads a scene whose instancer brings in a second file, and checks the order of the records: all
// objects under transform 0, then all under transform 1, and so on.
TEST(RayserverInstancer, RecordsIdsAndBox) {
    ScratchFolder folder;
    folder.write("crowd.kvscene", std::string(kCube) +
                                      "Node a { geometry = cube; transform = " + at(10, 0, 0) +
                                      "; }\nNode b { geometry = cube; }\n"
                                      "LightSphere l {}\n");
    const std::string crowd = folder.at("crowd.kvscene");
    // Four vectors make one transform: three columns and an offset. The three offsets are (0, 0,
    // 0), (0, 5, 0) and (0, 9, 0).
    const std::string three =
        "ListVector(Vector(1,0,0), Vector(0,1,0), Vector(0,0,1), Vector(0,0,0), "
        "Vector(1,0,0), Vector(0,1,0), Vector(0,0,1), Vector(0,5,0), "
        "Vector(1,0,0), Vector(0,1,0), Vector(0,0,1), Vector(0,9,0))";
    folder.write("top.kvscene", "MtlSingleBRDF red {}\nMtlSingleBRDF blue {}\n"
                                "GeomRayserverInstancer rs { file = \"" +
                                    crowd + "\"; transforms_vector = " + three +
                                    "; user_attributes_ascii = ListString(\"u0\", \"u1\", \"u2\"); "
                                    "shaders = List(red, blue); shader_indexes = ListInt(1, 0, 1); "
                                    "}\nNode n { geometry = rs; }\n"
                                    "GeomRayserverInstancer plain { file = \"" +
                                    crowd + "\"; }\nNode m { geometry = plain; }\n");
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    // loadSceneFile takes the path from the desc's file stamp, so it must be set first, and both
    // files have to be written by then.
    desc.fileStamp = FileStamp(CharString(folder.at("top.kvscene").c_str()));
    ASSERT_GT(loadSceneFile(&desc, nullptr, nullptr), 0);
    auto* rs = dynamic_cast<KvsceneRayserverInstancer*>(*desc.geometryMap.lookup("rs"));
    // The nodes a and b are contained, the light is not.
    ASSERT_EQ(rs->containedObjects.count(), 2);
    InstanceList list;
    rs->getInstances(list, 0.0);
    ASSERT_EQ(list.count(), 6);
    // The id is g times the number of contained objects, so both records of a transform share it:
    // 0, 2 and 4 for two objects.
    const int ids[] = {0, 0, 2, 2, 4, 4};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(list[i].id, ids[i]) << i;
    }
    EXPECT_EQ(list[0].transform.offset.x, 10.0) << "transform g after the object's own";
    EXPECT_EQ(list[2].transform.offset.y, 5.0);
    // Transform g's user attributes (without keepUserAttributes) and shader_indexes[g]'s
    // material, on both of its records.
    ASSERT_EQ(desc.settings.keepUserAttributes, 0);
    KvsceneObjectMaterial* red = *desc.materialMap.lookup("red");
    KvsceneObjectMaterial* blue = *desc.materialMap.lookup("blue");
    // shader_indexes 1, 0, 1 into the list (red, blue) give blue, red, blue.
    const struct {
        const char* attributes;
        KvsceneObjectMaterial* material;
    } perRecord[] = {{"u0", blue}, {"u0", blue}, {"u1", red},
                     {"u1", red},  {"u2", blue}, {"u2", blue}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(list[i].userAttributes.c_str(), perRecord[i].attributes) << i;
        EXPECT_EQ(list[i].material, perRecord[i].material) << i;
    }

    auto* plain = dynamic_cast<KvsceneRayserverInstancer*>(*desc.geometryMap.lookup("plain"));
    InstanceList one;
    plain->getInstances(one, 0.0);
    ASSERT_EQ(one.count(), 2) << "no transforms_vector: one identity";
    // The node moved by (10, 0, 0) under the identity: the instancer's box is the node's.
    KvsceneObjectBase* moved = nullptr;
    for (KvsceneNodeBase* object : plain->containedObjects) {
        if (std::string(object->plugin->getName()) == "a") {
            moved = dynamic_cast<KvsceneObjectBase*>(object);
        }
    }
    ASSERT_NE(moved, nullptr);
    PBox both = moved->getBoundingBox(0.0);
    // Element 1 is taken as node b, which relies on the objects keeping their file order. The
    // union of a's x range 9 to 11 and b's -1 to 1 ends at 11.
    both.add(dynamic_cast<KvsceneObjectBase*>(plain->containedObjects[1])->getBoundingBox(0.0));
    EXPECT_EQ(plain->getBoundingBox(0.0), both);
    EXPECT_EQ(both.pmax.x, 11.0f);
}

// The cap has to limit the work over objects and transforms together, as neither count alone is
// large.
TEST(RayserverInstancer, RecordCap) {
    // 10^4 sources under 10^4 transforms: 10^8 pairs, at most 10^6 records.
    FakeObject plugin("rs", "GeomRayserverInstancer");
    PtrArray<Vector> vectors = PtrArray<Vector>::make(4 * 10000);
    for (int g = 0; g < 10000; ++g) {
        vectors[4 * g] = Vector(1, 0, 0);
        vectors[4 * g + 1] = Vector(0, 1, 0);
        vectors[4 * g + 2] = Vector(0, 0, 1);
        vectors[4 * g + 3] = Vector(float(g), 0, 0);
    }
    plugin.set("transforms_vector", Value(vectors));
    FakeObject nodePlugin("n", "Node");
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    // previewMode 1 asks for every record, so the cap and not the thinning is what limits the
    // list.
    desc.settings.previewMode = 1;
    KvsceneRayserverInstancer rs(&desc, &plugin);
    std::vector<std::unique_ptr<KvsceneObjectNode>> nodes;
    for (int i = 0; i < 10000; ++i) {
        nodes.push_back(std::make_unique<KvsceneObjectNode>(&desc, &nodePlugin, &rs));
        // The vector nodes owns the objects, and the instancer is handed plain pointers to them.
        rs.containedObjects.append(nodes.back().get());
    }
    InstanceList list;
    rs.getInstances(list, 0.0);
    EXPECT_LE(list.count(), int(kMaxInstanceRecords));
    // The lower bound rules out a result thinned far more than needed, with room for one record
    // less than the cap.
    EXPECT_GE(list.count(), int(kMaxInstanceRecords) - 1);
    // The nodes are destroyed before rs, so the lists that rs keeps are dropped while the objects
    // they refer to still exist.
    rs.instanceLists.clear();
}
