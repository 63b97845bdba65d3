/*
 * Builds small example scenes through the ArchiveBuilder. buildPreset() picks a function by name,
 * and that function adds objects below the top object; the "all" preset runs the others on the
 * same builder and adds a mesh with many attributes. Animated parts get their time sampling from
 * frames(), and the meshes share the vertex and face numbering of cube(), on which creases, face
 * sets and per-face values rely.
 */
#include "platform/alembic/writer/presets.h"

#include <cmath>

namespace Alembic::AbcTesting {

namespace {

constexpr double kFps = 24.0;

// `size` is half the edge length, and `z` shifts the cube along z. The three bits of a vertex
// number choose the signs of x, y and z: vertex 5 is binary 101 and lies at (+, -, +).
MeshSampleSpec cube(float size, float z = 0.0f) {
    MeshSampleSpec m;
    for (int i = 0; i < 8; ++i) {
        m.positions.emplace_back(i & 1 ? size : -size, i & 2 ? size : -size,
                                 (i & 4 ? size : -size) + z);
    }
    // Four indices per face, in the order z-, z+, y-, y+, x-, x+. Vertices 2, 6, 7 and 3 share the
    // y bit, so face 3 is the top one; the face sets and per-face attributes below count on this
    // order.
    m.faceIndices = {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5};
    m.faceCounts = {4, 4, 4, 4, 4, 4};
    return m;
}

// Uniform sampling that starts one frame in: sample 0 is at 1/24 s and sample 23 at 1 s. Each
// animated part calls this for itself, and the round-trip test expects equal samplings to end up
// as one.
uint32_t frames(ArchiveBuilder& b) {
    return b.addTimeSampling(TimeSampling(1.0 / kFps, 1.0 / kFps));
}

void cubeAnim(ArchiveBuilder& b, ObjectBuilder& parent) {
    uint32_t ts = frames(b);
    std::vector<XformSample> motion;
    // Moves 0.25 in x and turns 15 degrees per frame, ending at 5.75 and 345 degrees. A 25th frame
    // would complete the turn. The translation is added first, and the test reads it as channel 0.
    for (int f = 0; f < 24; ++f) {
        XformSample s;
        XformOp t(kTranslateOperation);
        t.setVector(V3d(0.25 * f, 0, 0));
        XformOp r(kRotateYOperation);
        r.setAngle(15.0 * f);
        s.addOp(t);
        s.addOp(r);
        motion.push_back(s);
    }
    parent.addXform("cube_xform", motion, ts).addPolyMesh("cube", {cube(1.0f)});
}

void subdCreases(ObjectBuilder& parent) {
    ObjectBuilder& o = parent.addChild("subd_cube");
    CompoundBuilder& g = o.geomSchema(ISubDSchema::getSchemaTitle());
    MeshSampleSpec c = cube(1.0f);
    // The outer braces list samples and the inner ones the values of a sample, so these properties
    // have one sample each.
    g.array<P3fTPTraits>("P", {c.positions});
    g.array<Int32TPTraits>(".faceIndices", {c.faceIndices});
    g.array<Int32TPTraits>(".faceCounts", {c.faceCounts});
    // The pairs 0-1, 1-3 and 3-2 are three of the four edges of the z- face. The lengths below
    // must add up to the six indices here, and there is one sharpness per crease.
    g.array<Int32TPTraits>(".creaseIndices", {{0, 1, 1, 3, 3, 2}});
    g.array<Int32TPTraits>(".creaseLengths", {{2, 2, 2}});
    g.array<Float32TPTraits>(".creaseSharpnesses", {{2.0f, 2.0f, 2.0f}});
    // Vertex 7 is the (+, +, +) corner.
    g.array<Int32TPTraits>(".cornerIndices", {{7}});
    g.array<Float32TPTraits>(".cornerSharpnesses", {{10.0f}});
    g.scalar<StringTPTraits>(".scheme", {"catmull-clark"});
    g.scalar<Int32TPTraits>(".interpolateBoundary", {1});
    // Written by hand to match cube(1.0f), so it has to change along with that size.
    g.scalar<Box3dTPTraits>(".selfBnds", {Box3d(V3d(-1), V3d(1))});
}

void hair(ArchiveBuilder& b, ObjectBuilder& parent) {
    uint32_t ts = frames(b);
    ObjectBuilder& o = parent.addChild("hair");
    CompoundBuilder& g = o.geomSchema(ICurvesSchema::getSchemaTitle());
    const int strands = 4;
    const int perStrand = 5;
    std::vector<std::vector<V3f>> p;
    std::vector<std::vector<V3f>> v;
    std::vector<Box3d> bounds;
    for (int f = 0; f < 3; ++f) {
        std::vector<V3f> points;
        std::vector<V3f> velocities;
        Box3d box;
        for (int s = 0; s < strands; ++s) {
            for (int k = 0; k < perStrand; ++k) {
                // The sway grows with the frame and with the height on the strand: roots (k = 0)
                // stand still, and the tip (k = 4) has moved by 0.4 at frame 2.
                float sway = 0.05f * static_cast<float>(f * k);
                points.emplace_back(static_cast<float>(s) * 0.5f + sway,
                                    static_cast<float>(k) * 0.4f, 0.0f);
                // The sway gained per frame times the frame rate, in units per second, so that
                // velocities agree with the positions: 0.05 * 4 * 24 = 4.8 at the tip.
                velocities.emplace_back(0.05f * static_cast<float>(k) * static_cast<float>(kFps),
                                        0.0f, 0.0f);
                box.extendBy(V3d(points.back()));
            }
        }
        p.push_back(points);
        v.push_back(velocities);
        bounds.push_back(box);
    }
    std::vector<float> widths;
    for (int s = 0; s < strands; ++s) {
        for (int k = 0; k < perStrand; ++k) {
            // Tapers from 0.1 at the root to 0.02 at the tip. The order, strand by strand, must be
            // that of the points.
            widths.push_back(0.1f - 0.02f * static_cast<float>(k));
        }
    }
    g.array<P3fTPTraits>("P", p, ts);
    // Parentheses matter here: this is four entries of 5, while braces would make the two entries
    // 4 and 5. The single sample serves the three frames of positions.
    g.array<Int32TPTraits>("nVertices", {std::vector<int32_t>(strands, perStrand)}, ts);
    g.scalarBytes("curveBasisAndType", DataType(kUint8POD, 4),
                  {{kLinear, kNonPeriodic, kNoBasis, 1}}, ts);
    g.geomParam<Float32TPTraits>("width", {widths}, {}, kVertexScope, ts);
    g.array<V3fTPTraits>(".velocities", v, ts);
    g.scalar<Box3dTPTraits>(".selfBnds", bounds, ts);
}

void points(ArchiveBuilder& b, ObjectBuilder& parent) {
    uint32_t ts = frames(b);
    ObjectBuilder& o = parent.addChild("particles");
    CompoundBuilder& g = o.geomSchema(IPointsSchema::getSchemaTitle());
    std::vector<std::vector<V3f>> p;
    std::vector<std::vector<uint64_t>> ids;
    std::vector<std::vector<float>> widths;
    std::vector<Box3d> bounds;
    // Frame f holds ids f .. f + 4: id f is born at f, id f - 1 died.
    for (int f = 0; f < 4; ++f) {
        std::vector<V3f> at;
        std::vector<uint64_t> id;
        std::vector<float> w;
        Box3d box;
        for (int i = f; i < f + 5; ++i) {
            // x depends on the id alone, so a particle keeps its x from frame to frame while y
            // rises by 0.1. The count stays at five, but slot 0 holds another id in each frame;
            // points must be matched by id and not by position in the array.
            at.emplace_back(static_cast<float>(i), static_cast<float>(f) * 0.1f, 0.0f);
            id.push_back(static_cast<uint64_t>(i));
            w.push_back(0.2f);
            box.extendBy(V3d(at.back()));
        }
        p.push_back(at);
        ids.push_back(id);
        widths.push_back(w);
        bounds.push_back(box);
    }
    g.array<P3fTPTraits>("P", p, ts);
    g.array<Uint64TPTraits>(".pointIds", ids, ts);
    g.geomParam<Float32TPTraits>(".widths", widths, {}, kVaryingScope, ts);
    g.scalar<Box3dTPTraits>(".selfBnds", bounds, ts);
}

void instances(ObjectBuilder& parent) {
    // Both meshes get the same data and differ only in the parent's translation, so that their
    // digests can be compared.
    parent.addXform("left", {translate(-2, 0, 0)}).addPolyMesh("mesh", {cube(0.5f)});
    parent.addXform("right", {translate(2, 0, 0)}).addPolyMesh("mesh", {cube(0.5f)});
    // The source is the full path of the transform above, so renaming "left" breaks the instance.
    parent.addChild("left_again").setInstanceSource("/left");
}

void everything(ArchiveBuilder& b, ObjectBuilder& top) {
    cubeAnim(b, top);
    subdCreases(top);
    hair(b, top);
    points(b, top);
    instances(top);
    ObjectBuilder& mesh =
        top.addXform("dressed", {translate(0, 3, 0)}).addPolyMesh("mesh", {cube(1.0f)});
    // Face 3 is the y+ side of the cube. The two sets together cover the six faces without
    // overlap.
    mesh.addFaceSet("top_faces", {3});
    mesh.addFaceSet("side_faces", {0, 1, 2, 4, 5});
    // The compound that addPolyMesh has already filled; the attributes below are added next to its
    // positions.
    CompoundBuilder& g = mesh.properties().child(".geom");
    std::vector<V2f> corners;
    std::vector<uint32_t> cornerIndex;
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < 4; ++k) {
            // Yields 0, 1, 2, 3 six times: 24 face corners share the four uv values below.
            cornerIndex.push_back(static_cast<uint32_t>(k));
        }
    }
    corners = {V2f(0, 0), V2f(1, 0), V2f(1, 1), V2f(0, 1)};
    g.geomParam<V2fTPTraits>("uv", {corners}, {cornerIndex}, kFacevaryingScope);
    CompoundBuilder& arb = g.compound(".arbGeomParams");
    // The number of values follows the scope: one for constant, six for uniform (one per face) and
    // eight for vertex (one per cube vertex). Indexed parameters need that many indices instead.
    arb.geomParam<C3fTPTraits>("Cd", {{C3f(1, 0, 0)}}, {}, kConstantScope);
    arb.geomParam<Float32TPTraits>("kovaUserWeight", {std::vector<float>(6, 0.5f)}, {},
                                   kUniformScope);
    arb.geomParam<Int32TPTraits>("kovaUserId", {std::vector<int32_t>(8, 7)}, {}, kVertexScope);
    // Faces 0, 1 and 4 take "/mat/red"; faces 2, 3 and 5 take "/mat/blue".
    arb.geomParam<StringTPTraits>("shop_materialpath", {{"/mat/red", "/mat/blue"}},
                                  {{0, 0, 1, 1, 0, 1}}, kUniformScope);
    g.array<Int32TPTraits>(".materialids", {{0, 0, 1, 1, 2, 2}});
    CompoundBuilder& user = g.compound(".userProperties");
    user.scalar<StringTPTraits>("kovaUserNote", {"made by kova alembic gen"});
    user.scalar<Float64TPTraits>("kovaUserScale", {2.0});
    mesh.setVisibility({1});
}

} // namespace

// Must be kept in step with the branches of buildPreset(): the round-trip test walks this list, so
// a name without a branch throws there, and a branch without a name is not covered by it.
std::vector<std::string> presetNames() {
    return {"cube-anim", "subd-creases", "hair", "points", "instances", "all"};
}

void buildPreset(const std::string& name, ArchiveBuilder& b) {
    // Set before the name is checked, so a builder given an unknown name already carries both
    // entries when the call throws.
    b.metaData().set("_ai_Application", "kova alembic gen");
    b.metaData().set("kovaPreset", name);
    ObjectBuilder& top = b.top();
    if (name == "cube-anim") {
        cubeAnim(b, top);
    } else if (name == "subd-creases") {
        subdCreases(top);
    } else if (name == "hair") {
        hair(b, top);
    } else if (name == "points") {
        points(b, top);
    } else if (name == "instances") {
        instances(top);
    } else if (name == "all") {
        everything(b, top);
    } else {
        Util::fail("no preset \"" + name + "\"");
    }
}

} // namespace Alembic::AbcTesting
