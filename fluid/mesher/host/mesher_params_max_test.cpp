/*
 * Checks how displacement vectors are derived from a texture map and what the shade context handed
 * to that map answers. The displacement tests build a fixed grid with params(), attach a probe
 * map, evaluate at chosen points, then compare the resulting vector with what the probe recorded
 * from its context. The sampler tests bypass the displacement code: they fill a TextureSampler
 * through setup(), query it directly, and change its public fields to attach a mesh face or a
 * delegate. Maps are held by raw pointer, so each probe must stay alive while it is being
 * evaluated.
 */
#include "fluid/mesher/host/mesher_params_max.h"

#include "platform/host/host_core.h"

#include <gtest/gtest.h>

#include <atomic>

using KUtils::Vector;

namespace {

// A map that answers a fixed colour and records what its context said.
class ProbeMap : public Texmap {
public:
    explicit ProbeMap(Class_ID id = Class_ID(0x1234, 0x5678)) : id_(id) {}
    Class_ID ClassID() override { return id_; }
    AColor EvalColor(ShadeContext& sc) override {
        record(sc);
        return colour;
    }
    float EvalMono(ShadeContext& sc) override {
        record(sc);
        return mono;
    }
    AColor colour{0.5f, 0.5f, 0.0f, 1.0f};
    float mono = 0.5f;
    // Lets a test tell a zero displacement computed from the map from one where the map was
    // skipped.
    std::atomic<int> calls{0};
    // These records hold the latest evaluation only, so a test reads them before it evaluates
    // again.
    Point3 uvw, p;
    Class_ID contextClass;
    // -2 means the context carried no filter width, which keeps it apart from the -1 an
    // OceanTextureSampler holds until a width is set.
    float filterWidth = -2.0f;

private:
    void record(ShadeContext& sc) {
        calls.fetch_add(1);
        // With no mesh face attached the sampler answers its stored uvw for any channel, so
        // channel 1 shows the coordinates directly.
        uvw = sc.UVW(1);
        p = sc.P();
        contextClass = sc.ClassID();
        // A cross-cast: ShadeContext and OceanFilterWidth are separate bases of
        // OceanTextureSampler, so only the runtime type can tell whether the interface is there.
        // It yields null for a plain sampler.
        auto* f = dynamic_cast<KovaHost::OceanFilterWidth*>(&sc);
        filterWidth = f ? f->FilterWidth() : -2.0f;
    }
    Class_ID id_;
};

void expectNear(const Point3& got, const Point3& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-5f) << what;
    EXPECT_NEAR(got.y, want.y, 1e-5f) << what;
    EXPECT_NEAR(got.z, want.z, 1e-5f) << what;
}
void expectNear(const Vector& got, const Vector& want, const char* what) {
    expectNear(Point3(got.x, got.y, got.z), Point3(want.x, want.y, want.z), what);
}

// A 10 x 20 x 40 grid whose cells are 2 world units, world Z mapped to grid Y and world Y to
// grid -Z (a quarter turn about x), so the world axes have distinct grid images.
std::unique_ptr<MesherParamsMax> params() {
    auto p = std::make_unique<MesherParamsMax>();
    p->gridResolution[0] = 10;
    p->gridResolution[1] = 20;
    p->gridResolution[2] = 40;
    p->displacementOn = true;
    p->displacementMultiplier = 2.0f;
    // The two transforms are set by hand and must stay inverses of each other. World X shrinks by
    // 0.5 on the way in and grows by 2 on the way back, so a change to one needs the matching
    // change to the other.
    p->worldToGrid.c[0] = {0.5f, 0, 0};
    p->worldToGrid.c[1] = {0, 0, -0.5f};
    p->worldToGrid.c[2] = {0, 0.5f, 0};
    p->gridToWorld.c[0] = {2, 0, 0};
    p->gridToWorld.c[1] = {0, 0, 2};
    p->gridToWorld.c[2] = {0, -2, 0};
    return p;
}

// Red and the horizontal channel are signed around 0.5, while blue 0 means no movement. For
// example, red 0 counts as -1; the grid image of world X is (0.5, 0, 0), giving -0.5, and the
// multiplier 2 makes it -1. The probe answers the same colour everywhere, so the vertex position
// has no influence.
TEST(DisplacementSampling, ColourChannelsAlongTheGridImagesOfTheWorldAxes) {
    const struct {
        const char* what;
        AColor colour;
        int worldUp;
        Vector want; // before the multiplier 2
    } cases[] = {
        {"grey with no blue: none", {0.5f, 0.5f, 0.0f, 1}, 2, {0, 0, 0}},
        {"blue: world +Z", {0.5f, 0.5f, 1.0f, 1}, 2, {0, 0.5f, 0}},
        {"red: signed world X", {0.0f, 0.5f, 0.0f, 1}, 2, {-0.5f, 0, 0}},
        {"green: signed world Y", {0.5f, 1.0f, 0.0f, 1}, 2, {0, 0, -0.5f}},
        {"Y up: blue drives world Y", {0.5f, 0.5f, 1.0f, 1}, 1, {0, 0, -0.5f}},
        {"Y up: green drives world Z", {0.5f, 1.0f, 0.0f, 1}, 1, {0, 0.5f, 0}},
    };
    for (const auto& c : cases) {
        auto p = params();
        ProbeMap map;
        map.colour = c.colour;
        p->displacementMap = &map;
        Vector out;
        p->displacementAtVertex(out, c.worldUp, {1, 2, 3}, 0.0f, 0);
        expectNear(out, c.want * 2.0f, c.what);
        // One vertex must cost exactly one map evaluation.
        EXPECT_EQ(map.calls.load(), 1) << c.what;
    }
}

TEST(DisplacementSampling, ScalarFieldsAndSkippedEvaluations) {
    auto p = params();
    ProbeMap map;
    map.mono = 0.75f;
    p->displacementMap = &map;
    // Switches from EvalColor to EvalMono: 0.75 times the multiplier 2 gives 1.5 on all three
    // axes, with no use of the world axes.
    p->scalarDisplacement = true;
    Vector out;
    p->displacementAtVertex(out, 2, {1, 2, 3}, 0.0f, 0);
    expectNear(out, {1.5f, 1.5f, 1.5f}, "mono times the multiplier");
    // A zero vector alone would not prove that the map was skipped, so the count is kept here and
    // must be unchanged after both cases below.
    const int calls = map.calls.load();
    p->displacementOn = false;
    p->displacementAtVertex(out, 2, {1, 2, 3}, 0.0f, 0);
    expectNear(out, {0, 0, 0}, "off");
    p->displacementOn = true;
    DisplacementFade fade;
    fade.fadeByLevel = true;
    fade.levelAxis = {0, 0, 1};
    fade.invLevelFadeDistance = 1.0f; // faded out at any height above 0
    p->displacementFade = &fade;
    p->displacementAtVertex(out, 2, {1, 0, 0}, 0.0f, 0);
    expectNear(out, {0, 0, 0}, "faded out");
    EXPECT_EQ(map.calls.load(), calls) << "no map evaluated when off or faded out";
}

TEST(DisplacementSampling, CoordinatesAndTheOceanSampler) {
    auto p = params();
    ProbeMap plain;
    p->displacementMap = &plain;
    Vector out;
    // The far corner divided by the resolution is (1, 1, 1). In world space grid x 10 becomes X
    // 20, grid y 20 becomes Z 40 and grid z 40 becomes Y -80. The detail size of 5 must not bring
    // in the ocean sampler, since this map has another class id.
    p->displacementAtVertex(out, 2, {10, 20, 40}, 5.0f, 0);
    expectNear(plain.uvw, {1, 1, 1}, "the far corner without channel 23");
    expectNear(plain.p, {20, -80, 40}, "the point in world space");
    EXPECT_EQ(plain.contextClass, Class_ID(0, 0));
    // This entry point sets no transforms, so P() answers the grid point itself; 5/10, 5/20 and
    // 10/40 give the coordinates.
    p->displacementAtGridPoint(out, {5, 5, 10});
    expectNear(plain.uvw, {0.5f, 0.25f, 0.25f}, "a grid point");
    expectNear(plain.p, {5, 5, 10}, "grid space without transforms");

    // The ocean sampler needs both this class id and a detail size above 0; the two calls below
    // differ only in the detail size.
    ProbeMap ocean(KovaHost::OCEAN_MAP_CLASS_ID);
    p->displacementMap = &ocean;
    p->footprintScale = 3.0f;
    p->displacementAtVertex(out, 2, {1, 1, 1}, 0.0f, 0);
    EXPECT_EQ(ocean.contextClass, Class_ID(0, 0)) << "detail size 0: a plain sampler";
    EXPECT_EQ(ocean.filterWidth, -2.0f);
    p->displacementAtVertex(out, 2, {1, 1, 1}, 0.5f, 0);
    EXPECT_EQ(ocean.contextClass, Class_ID(0x67dd67a2, 0x17a24835));
    // (0.5, 0, 0) in grid space is 1 world unit from the origin: 1 * 3.
    EXPECT_NEAR(ocean.filterWidth, 3.0f, 1e-5f);
}

// An ocean map whose coordinates come from a map of its own: the filter width is how far that
// map's value moves between the two probe samplers, not the world distance.
TEST(DisplacementSampling, TheOceanFilterWidthFollowsTheMapsCoordinateSource) {
    // Coordinates of 7 x u along x, 100 along y whatever the context.
    class Coordinates : public Texmap {
    public:
        Class_ID ClassID() override { return Class_ID(0x4321, 1); }
        AColor EvalColor(ShadeContext& sc) override {
            ++calls;
            // The constant 100 cancels out when two evaluations are subtracted, so only the change
            // in u can reach the filter width.
            return AColor(7.0f * sc.UVW(1).x, 100.0f, 0.0f, 1.0f);
        }
        int calls = 0;
    };
    class CoordinatedOcean : public ProbeMap {
    public:
        // The ocean class id selects the filter width path, and sub-map 0 is where the coordinates
        // are taken from.
        CoordinatedOcean() : ProbeMap(KovaHost::OCEAN_MAP_CLASS_ID) {}
        int NumSubTexmaps() override { return 1; }
        Texmap* GetSubTexmap(int i) override { return i == 0 ? &coordinates : nullptr; }
        Coordinates coordinates;
    };
    auto p = params();
    CoordinatedOcean ocean;
    p->displacementMap = &ocean;
    p->footprintScale = 3.0f;
    Vector out;
    p->displacementAtVertex(out, 2, {1, 1, 1}, 0.5f, 0);
    // One evaluation for each of the two probe samplers.
    EXPECT_EQ(ocean.coordinates.calls, 2);
    // u moves by 0.5 x 0.01: 7 x 0.005 x 3.
    EXPECT_NEAR(ocean.filterWidth, 0.105f, 1e-5f);

    // Without a map, the context's own coordinates: its point in world space.
    TextureSampler sc;
    // Moves x by 10 and leaves the rest, so the point's x of 1 is expected as 11 and its y of 2
    // stays 2.
    KUtils::ColumnTransform toWorld;
    toWorld.t = {10, 0, 0};
    sc.setup({0, 0, 0}, {1, 2, 3}, 0, &toWorld, nullptr, nullptr);
    float v[3];
    evalTexmapAtContext(v, sc, nullptr);
    EXPECT_NEAR(v[0], 11.0f, 1e-5f);
    EXPECT_NEAR(v[1], 2.0f, 1e-5f);
    evalTexmapAtContext(v, sc, &ocean.coordinates);
    // The point's own y is 2, so 100 shows that the given map was evaluated instead of the
    // context's coordinates.
    EXPECT_EQ(v[1], 100.0f);
}

TEST(TextureSamplerSlots, Table) {
    TextureSampler sc;
    KUtils::ColumnTransform toWorld;
    toWorld.t = {10, 0, 0};
    KUtils::ColumnTransform toObject;
    toObject.c[0] = {2, 0, 0};
    toObject.c[1] = {0, 2, 0};
    toObject.c[2] = {0, 0, 2};
    // Minimum corner first, then maximum. The point (1, 2, 4) lies a quarter of the way along each
    // axis, so each relative coordinate is 0.25 x 2 - 1 = -0.5. The object scale of 2 cancels
    // because it applies to both differences; scaling the point alone would give 0.
    const float box[6] = {0, 0, 0, 4, 8, 16};
    sc.setup({0.1f, 0.2f, 0.3f}, {1, 2, 4}, 7, &toWorld, &toObject, box);
    // Identity and neutral answers.
    EXPECT_EQ(sc.ClassID(), Class_ID(0, 0));
    EXPECT_EQ(OceanTextureSampler().ClassID(), Class_ID(0x67dd67a2, 0x17a24835));
    EXPECT_EQ(OceanTextureSampler().FilterWidth(), -1.0f);
    EXPECT_EQ(sc.InMtlEditor(), 0);
    EXPECT_EQ(sc.Antialias(), 0);
    EXPECT_EQ(sc.FaceNumber(), 0);
    EXPECT_EQ(sc.ProjType(), 1);
    EXPECT_EQ(sc.CurTime(), 7) << "the sample mode";
    EXPECT_EQ(sc.Light(0), nullptr);
    EXPECT_EQ(sc.NodeID(), -1);
    EXPECT_EQ(sc.Node(), nullptr);
    EXPECT_EQ(sc.GetEvalObject(), nullptr);
    EXPECT_EQ(sc.GetIOR(), 1.0f);
    EXPECT_EQ(sc.GetSampleSizeScale(), 1.0f);
    EXPECT_EQ(sc.Curve(), 0.0f);
    EXPECT_EQ(sc.RayDiam(), 0.0f);
    EXPECT_EQ(sc.CamFarRange(), 0.0f);
    EXPECT_EQ(sc.Execute(1), 0);
    // These are fields of the base context, which a map can read without going through a virtual
    // call.
    EXPECT_EQ(sc.mode, 0);
    EXPECT_EQ(sc.doMaps, 1);
    EXPECT_EQ(sc.filterMaps, 1);
    EXPECT_EQ(sc.shadow, 1);
    EXPECT_EQ(sc.globContext, nullptr);
    expectNear(sc.ReflectVector(), {0, 0, 1}, "reflect");
    expectNear(sc.UVWNormal(), {0, 0, 1}, "uvw normal");
    expectNear(sc.CamPos(), {0, 0, 0}, "camera");
    expectNear(sc.BarycentricCoords(), {0, 0, 0}, "barycentric");
    // The map argument is ignored, so null is fine here; the answer is opaque black.
    const AColor env = sc.EvalEnvironMap(nullptr, Point3());
    EXPECT_EQ(env.a, 1.0f);
    EXPECT_EQ(env.r, 0.0f);
    // Normal and view: set and answered.
    sc.SetNormal(Point3(0, 1, 0));
    expectNear(sc.Normal(), {0, 1, 0}, "normal");
    expectNear(sc.OrigNormal(), {0, 1, 0}, "orig normal");
    expectNear(sc.GNormal(), {0, 1, 0}, "g normal");
    sc.SetView(Point3(1, 0, 0));
    expectNear(sc.V(), {1, 0, 0}, "view");
    expectNear(sc.OrigView(), {1, 0, 0}, "orig view");
    // Points and boxes.
    expectNear(sc.P(), {11, 2, 4}, "point to world");
    expectNear(sc.PObj(), {2, 4, 8}, "point to object");
    // A fixed unit box, not the 4 x 8 x 16 box given to setup().
    expectNear(sc.ObjectBox().Max(), {1, 1, 1}, "object box");
    // (p - min) * 2 / (max - min) - 1, both rotated (scaled) by the object transform.
    expectNear(sc.PObjRelBox(), {-0.5f, -0.5f, -0.5f}, "relative to the box");
    // Texture coordinates without a mesh: uvw in every channel.
    for (int ch : {0, 1, 2, 99}) {
        expectNear(sc.UVW(ch), {0.1f, 0.2f, 0.3f}, "uvw");
    }
    // Points pass through unchanged without a delegate, through it with one.
    expectNear(sc.PointTo(Point3(1, 2, 3), REF_WORLD), {1, 2, 3}, "no delegate");
    // The shift of 100 along z makes a forwarded call visible in the result.
    class Shift : public ShadeContext {
    public:
        Point3 PointTo(const Point3& p, RefFrame) override { return p + Point3(0, 0, 100); }
    } shift;
    sc.delegate = &shift;
    expectNear(sc.PointTo(Point3(1, 2, 3), REF_WORLD), {1, 2, 103}, "delegate");
    sc.SetGBufferID(9);
    EXPECT_EQ(sc.out.gbufId, 9);
}

TEST(TextureSamplerSlots, MapChannelsOfAnAttachedFace) {
    Mesh mesh;
    mesh.setNumVerts(3);
    mesh.setNumFaces(1);
    mesh.faces[0].setVerts(0, 1, 2);
    mesh.setMapSupport(1);
    mesh.setNumMapVerts(1, 3);
    mesh.mapVerts(1)[0] = {0, 0, 0};
    mesh.mapVerts(1)[1] = {1, 0, 0};
    mesh.mapVerts(1)[2] = {0, 1, 0};
    // The map face lists its vertices in reverse, unlike the mesh face, so using the wrong index
    // list shows. The weights 0.5, 0.25, 0.25 apply to map vertices 2, 1, 0 and give (0.25, 0.5,
    // 0); the order 0, 1, 2 would give (0.25, 0.25, 0).
    mesh.mapFaces(1)[0].setTVerts(2, 1, 0);
    TextureSampler sc;
    sc.setup({0.5f, 0.25f, 0.25f}, {0, 0, 0}, 0, nullptr, nullptr, nullptr);
    sc.mesh = &mesh;
    // A mesh alone is not enough: faceIndex is still -1, so the stored uvw is answered.
    expectNear(sc.UVW(1), {0.5f, 0.25f, 0.25f}, "no face attached yet: uvw");
    sc.faceIndex = 0;
    expectNear(sc.UVW(1), {0.25f, 0.5f, 0}, "weighted map vertices");
    expectNear(sc.UVW(2), {0, 0, 0}, "a channel the mesh lacks");
    // The mesh has only face 0, so an index past the end must answer zero rather than read the
    // face array.
    sc.faceIndex = 4;
    expectNear(sc.UVW(1), {0, 0, 0}, "a face the mesh lacks");
}

} // namespace
