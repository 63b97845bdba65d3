/*
 * Checks how MesherParams derives its values from settings, a grid and a displacement field, and
 * how DisplacementFade is filled and reset. ProbeParams stands in for the host: it answers from a
 * replaceable function and records each grid point requested, which lets the probe tests check
 * both the outcome and the number of samples. The fill and probeReady helpers pass fixed settings
 * so that a test varies only what it is about. The geometry tests use small grids whose expected
 * crop boxes, axes and water levels can be worked out by hand.
 */
#include "fluid/mesher/mesher_params.h"

#include "fluid/cache/frame_data.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <vector>

using KUtils::ColumnTransform;
using KUtils::RowMatrix34;
using KUtils::Vector;

namespace {

// Displacement from a function of the grid point, recording the points asked for.
class ProbeParams : public MesherParams {
public:
    // Zero everywhere unless a test replaces it, so a probe finds no significant sample and runs
    // to its limit.
    std::function<Vector(Vector)> field = [](Vector) { return Vector(); };
    std::vector<Vector> asked;
    void displacementAtGridPoint(Vector& out, const Vector& p) override {
        // Recorded before the field is evaluated, so the size of asked is the exact number of
        // samples drawn.
        asked.push_back(p);
        out = field(p);
    }
};

TEST(MesherParams, Defaults) {
    ProbeParams p;
    EXPECT_EQ(p.renderMode, 6);
    EXPECT_EQ(p.surfaceChannel, 1);
    EXPECT_EQ(p.surfaceLevel, 0.5f);
    EXPECT_FALSE(p.solidBelow);
    EXPECT_EQ(p.particleSize, 0.5f);
    EXPECT_EQ(p.oceanLevelPercent, 50.0f);
    EXPECT_EQ(p.oceanHorizonRoughness, 1.0f);
    EXPECT_TRUE(p.fadeByLevel);
    EXPECT_EQ(p.levelFadePercent, 20.0f);
    EXPECT_EQ(p.velocityFade, 20.0f);
    EXPECT_EQ(p.geometryFade, 20.0f);
    EXPECT_EQ(p.oceanTransitionZone, 0.1f);
    EXPECT_EQ(p.cacheStretchZone, 0.06f);
    EXPECT_TRUE(p.underwaterGlasses);
    EXPECT_EQ(p.subdivisionStep, 1.0f);
    // No camera is held until one is assigned, and the destructor has to cope with that empty
    // reference in nearly all of these tests.
    EXPECT_FALSE(p.camera);
    // Transforms start as the identity, so a point maps to itself before setup has run.
    EXPECT_EQ(p.worldToGrid.point({1, 2, 3}), Vector(1, 2, 3));
    EXPECT_FALSE(p.prefersBatch());
}

TEST(MesherParams, VertexDisplacementBaseAndBatch) {
    ProbeParams p;
    Vector pts[2] = {{1, 1, 1}, {2, 2, 2}};
    // Null detail sizes are allowed; the batch passes 0 for each point instead.
    p.displacementBatch(2, pts, nullptr, 2, 0);
    EXPECT_EQ(pts[1], Vector(0.5f, 0.5f, 0.0f));
    p.scalarDisplacement = true;
    Vector out{9, 9, 9};
    p.displacementAtVertex(out, 2, {1, 1, 1}, 0.0f, 3);
    EXPECT_EQ(out, Vector(0, 0, 0));
    Vector untouched{4, 4, 4};
    // With a count of 0 the loop never starts, so the point must keep its value.
    p.displacementBatch(2, &untouched, nullptr, 0, 0);
    EXPECT_EQ(untouched, Vector(4, 4, 4));
}

// Varies the mode and the two switches that affect each other and fixes the rest. The 150 is the
// extra ocean margin in percent, expected back as 1.5.
void fill(MesherParams& p, int mode, bool pureOcean, bool fadeByVel) {
    p.setDisplacementParams(mode, 2, 0.25f, false, 3, true, 0.7f, 40.0f, 0.5f, pureOcean, 2.0f,
                            150.0f, 0.2f, 0.06f, true, 30.0f, fadeByVel, 15.0f, true, 5.0f, true,
                            2.5f);
}

// The first two cases make the same request in different modes. Mode 4 refuses the pure ocean and
// so keeps the velocity fade; mode 5 accepts it and so loses the fade.
TEST(MesherParams, SetDisplacementParamsDerivations) {
    struct Case {
        int mode;
        bool pureOcean, fadeByVel;
        bool storedPure, storedFadeByVel;
    } cases[] = {
        {4, true, true, false, true},    {5, true, true, true, false},
        {6, true, false, true, false},   {5, false, true, false, true},
        {0, false, false, false, false},
    };
    for (const Case& c : cases) {
        ProbeParams p;
        fill(p, c.mode, c.pureOcean, c.fadeByVel);
        EXPECT_EQ(p.pureOcean, c.storedPure) << "mode " << c.mode;
        EXPECT_EQ(p.fadeByVelocity, c.storedFadeByVel) << "mode " << c.mode;
        EXPECT_FLOAT_EQ(p.oceanExtraMargin, 1.5f);
        EXPECT_EQ(p.surfaceChannel, 2);
        EXPECT_EQ(p.levelFadePercent, 30.0f);
        EXPECT_EQ(p.displacementMultiplier, 2.5f);
    }
}

// One row of the geometry table. The water level is in cells, and the one expected up axis serves
// both world and grid because the test's transforms are identities.
struct SetupCase {
    const char* what;
    int mode;
    bool solidBelow;
    bool vdb;
    Vector up;
    int expectUpAxis;
    int cropMin[3], cropMax[3];
    float waterLevel;
};

// All rows share a grid of 100 x 50 x 20 cells, a stretch zone of 0.06 and an ocean level of 50
// percent. With z up the water stands at 20 * 0.5 = 10 cells, with y up at 50 * 0.5 = 25. The crop
// margins are 6, 3 and 1 cells, so the maxima are 93, 46 and 18, except that the up axis runs to
// its last cell: 19 for z, 49 for y.
TEST(MesherParams, SetupGeometry) {
    const SetupCase cases[] = {
        {"ocean from a vdb", 5, false, true, {0, 0, 1}, 2, {6, 3, 1}, {93, 46, 19}, 10.0f},
        {"ocean without a vdb",
         6,
         false,
         false,
         {0, 0, 1},
         2,
         {INT_MAX, INT_MAX, INT_MAX},
         {INT_MIN, INT_MIN, INT_MIN},
         10.0f},
        {"mesh: air outside",
         4,
         false,
         true,
         {0, 0, 1},
         2,
         {INT_MAX, INT_MAX, INT_MAX},
         {INT_MIN, INT_MIN, INT_MIN},
         -10000.0f},
        {"mesh, solid below: liquid outside",
         4,
         true,
         false,
         {0, 0, 1},
         2,
         {INT_MAX, INT_MAX, INT_MAX},
         {INT_MIN, INT_MIN, INT_MIN},
         10000.0f},
        {"up axis y, the crop's up axis to the end",
         5,
         false,
         true,
         {0, 3, 1},
         1,
         {6, 3, 1},
         {93, 49, 18},
         25.0f},
        {"a tie goes to the lower index",
         5,
         false,
         false,
         {0, 1, 1},
         1,
         {INT_MAX, INT_MAX, INT_MAX},
         {INT_MIN, INT_MIN, INT_MIN},
         25.0f},
    };
    for (const SetupCase& c : cases) {
        ProbeParams p;
        p.setDisplacementParams(c.mode, 1, 0.5f, c.solidBelow, 0, false, 0.5f, 50.0f, 1.0f, false,
                                0, 0, 0.1f, 0.06f, true, 20, false, 20, false, 20, false, 0);
        const int32_t res[3] = {100, 50, 20};
        DisplacementFade fade;
        // The null frame forces the fallback resolution, and the identity transforms keep the up
        // vector's axis unchanged on its way to the grid.
        p.setup(nullptr, res, ColumnTransform::identity(), RowMatrix34::identity(), c.vdb, false,
                0.5f, &fade, c.up);
        EXPECT_EQ(p.gridUpAxis, c.expectUpAxis) << c.what;
        EXPECT_EQ(p.worldUpAxis, c.expectUpAxis) << c.what;
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(p.cropMin[a], c.cropMin[a]) << c.what << " axis " << a;
            EXPECT_EQ(p.cropMax[a], c.cropMax[a]) << c.what << " axis " << a;
        }
        EXPECT_FLOAT_EQ(p.waterLevelCells, c.waterLevel) << c.what;
        // Both flags are the inverse of solidBelow in every mode, the ocean ones included.
        EXPECT_EQ(p.keepBelowA, !c.solidBelow);
        EXPECT_EQ(p.keepBelowB, !c.solidBelow);
        EXPECT_EQ(p.displacementFade, &fade);
        EXPECT_EQ(p.subdivisionStep, 0.5f);
        EXPECT_FALSE(p.underwaterGlasses);
        EXPECT_EQ(p.isOceanMode, c.mode == 5 || c.mode == 6);
        EXPECT_EQ(p.isOceanMesh, c.mode == 5);
    }
}

// Uses an object transform and a node transform that both move points, so composing them in the
// wrong order or leaving one out changes the expected coordinates.
TEST(MesherParams, SetupTakesTheFramesGridAndComposesTransforms) {
    TorvaneFrameData frame;
    frame.gridSize[0] = 10;
    frame.gridSize[1] = 20;
    frame.gridSize[2] = 30;
    // Object to grid: scale 2, then move by (1, 2, 3).
    const float m[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3};
    // The nine linear terms come first and the translation last, the layout rowsFromFloats is
    // given.
    std::copy(m, m + 12, frame.gridTransform);
    RowMatrix34 node; // object to world: move by (100, 0, 0)
    node.row[3] = {100, 0, 0};
    const int32_t fallback[3] = {1, 1, 1};
    ProbeParams p;
    // No settings were passed, so pureOcean still has its default of false and the frame's grid is
    // eligible.
    p.setup(&frame, fallback, ColumnTransform::identity(), node, false, true, 1.0f, nullptr,
            {0, 0, 1});
    EXPECT_EQ(p.gridResolution[1], 20);
    EXPECT_EQ(p.frameData, &frame);
    // Grid point (1, 2, 3) is the object origin, world (100, 0, 0).
    const Vector w = p.gridToWorld.point({1, 2, 3});
    EXPECT_NEAR(w.x, 100.0f, 1e-5f);
    EXPECT_NEAR(w.y, 0.0f, 1e-5f);
    // World (101, 1, 1) is object (1, 1, 1) once the node's move is undone; doubling and adding
    // (1, 2, 3) gives grid (3, 4, 5).
    const Vector g = p.worldToGrid.point({101, 1, 1});
    EXPECT_NEAR(g.x, 3.0f, 1e-5f);
    EXPECT_NEAR(g.z, 5.0f, 1e-5f);

    // A pure ocean keeps the fallback grid.
    ProbeParams ocean;
    ocean.setDisplacementParams(5, 1, 0.5f, false, 0, false, 0.5f, 50, 1, true, 0, 0, 0.1f, 0.06f,
                                true, 20, false, 20, false, 20, false, 0);
    // Same frame and fallback as above, so the pure ocean switch alone accounts for the different
    // grid.
    ocean.setup(&frame, fallback, ColumnTransform::identity(), node, false, true, 1.0f, nullptr,
                {0, 0, 1});
    EXPECT_EQ(ocean.gridResolution[1], 1);
    EXPECT_EQ(ocean.frameData, nullptr);
}

// A frame's sizes come from its file: a cell count past 64 bits (2^21 x 2^21 x 2^22 wraps to 0,
// 2^31-1 cubed to a positive number) is no grid, and the fallback stays.
TEST(MesherParams, SetupRefusesAFrameWhoseCellCountOverflows) {
    // The row with a zero size fails the test for positive sizes rather than the overflow test.
    // Each refused row must leave both the frame pointer null and the fallback's 3 cells.
    struct Case {
        int32_t size[3];
        bool taken;
    } cases[] = {
        {{1 << 21, 1 << 21, 1 << 22}, false},
        {{INT32_MAX, INT32_MAX, INT32_MAX}, false},
        {{INT32_MAX, INT32_MAX, 2}, true}, // 2^63 - 2^33 + 2: still a count
        {{8, 8, 0}, false},
    };
    const int32_t fallback[3] = {3, 3, 3};
    for (const Case& c : cases) {
        // The third size differs in every row, so it is enough to identify a failing case.
        SCOPED_TRACE(c.size[2]);
        TorvaneFrameData frame;
        std::copy(c.size, c.size + 3, frame.gridSize);
        const float m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        // An identity, so that the accepted frame has a transform setup can invert.
        std::copy(m, m + 12, frame.gridTransform);
        ProbeParams p;
        p.setup(&frame, fallback, ColumnTransform::identity(), RowMatrix34::identity(), false,
                false, 1.0f, nullptr, {0, 0, 1});
        EXPECT_EQ(p.frameData, c.taken ? &frame : nullptr);
        EXPECT_EQ(p.gridResolution[2], c.taken ? c.size[2] : 3);
    }
}

// Leaves p ready to be probed: displacement on, mode 4, a 64 x 32 x 16 grid and the given
// multiplier. The settings go in before setup, which reads them. The node transform is the
// identity, so the first column of worldToGrid has length cellsPerUnit, the factor the probe
// applies to a grey field.
ProbeParams* probeReady(ProbeParams& p, float multiplier, float cellsPerUnit) {
    p.setDisplacementParams(4, 1, 0.5f, false, 0, false, 0.5f, 50, 1, false, 0, 0, 0.1f, 0.06f,
                            true, 20, false, 20, false, 20, true, multiplier);
    const int32_t res[3] = {64, 32, 16};
    ColumnTransform objToGrid; // cellsPerUnit cells a world unit
    for (int a = 0; a < 3; ++a) {
        // Clears the default identity column first, leaving the diagonal term as its only entry.
        objToGrid.c[a] = Vector();
        objToGrid.c[a][a] = cellsPerUnit;
    }
    p.setup(nullptr, res, objToGrid, RowMatrix34::identity(), false, false, 1, nullptr, {0, 0, 1});
    return &p;
}

// Pins the exact sample positions, since a change to the hash, the generator or the order in which
// its outputs go to x, y and z could alter which fields are judged grey. Coordinates range over 0
// to 63, 0 to 31 and 0 to 15.
TEST(MesherParams, ProbeSamplesTheSequence) {
    ProbeParams p;
    probeReady(p, 1.0f, 1.0f);
    p.probeDisplacementUniformity(nullptr, RowMatrix34::identity(), 2, false);
    ASSERT_EQ(p.asked.size(), 1000u); // all zero: every sample drawn
    // The first points of the hash and generator over a 64 x 32 x 16 grid, worked out apart.
    const Vector want[5] = {{10.447752f, 4.63860464f, 11.9779205f},
                            {22.0210705f, 24.0558796f, 14.1343613f},
                            {33.5943871f, 12.4731512f, 1.29080236f},
                            {45.1677055f, 0.890425205f, 3.44724345f},
                            {56.7410278f, 20.3076992f, 5.60368443f}};
    for (int j = 0; j < 5; ++j) {
        SCOPED_TRACE(j);
        EXPECT_FLOAT_EQ(p.asked[j].x, want[j].x);
        EXPECT_FLOAT_EQ(p.asked[j].y, want[j].y);
        EXPECT_FLOAT_EQ(p.asked[j].z, want[j].z);
    }
    EXPECT_TRUE(p.scalarDisplacement);
}

// The sample count is compared for equality, although the field is called maxSamples. A grey field
// stops at its 10th significant sample, a coloured one at its first, and a zero field uses all
// 1000. Grey results scale the multiplier from 2 to 2 * 4 = 8; a coloured result leaves it at 2.
TEST(MesherParams, ProbeOutcomes) {
    struct Case {
        const char* what;
        std::function<Vector(Vector)> field;
        bool scalar;
        float multiplier;
        size_t maxSamples;
    } cases[] = {
        {"grey", [](Vector) { return Vector(0.3f, 0.3f, 0.3f); }, true, 2.0f * 4.0f, 10},
        {"all zero", [](Vector) { return Vector(); }, true, 8.0f, 1000},
        {"one colour sample", [](Vector) { return Vector(0.3f, 0.4f, 0.3f); }, false, 2.0f, 1},
        {"within 1 percent", [](Vector) { return Vector(0.302f, 0.3f, 0.299f); }, true, 8.0f, 10},
    };
    for (const Case& c : cases) {
        ProbeParams p;
        // Runs anew for each case, because the probe changes the multiplier in place.
        probeReady(p, 2.0f, 4.0f);
        p.field = c.field;
        p.probeDisplacementUniformity(nullptr, RowMatrix34::identity(), 2, false);
        EXPECT_EQ(p.scalarDisplacement, c.scalar) << c.what;
        EXPECT_NEAR(p.displacementMultiplier, c.multiplier, 1e-5f) << c.what;
        EXPECT_EQ(p.asked.size(), c.maxSamples) << c.what;
    }
    // Non-grey after a run of zeros: stops at the first significant sample.
    ProbeParams late;
    probeReady(late, 2.0f, 4.0f);
    int calls = 0;
    // The first 19 calls return zero and the 20th returns (1, 0, 0). Its sum is 1, so the
    // difference of 1 between x and y far exceeds the tolerance of 0.01 and the probe ends there.
    late.field = [&calls](Vector) { return ++calls < 20 ? Vector() : Vector(1, 0, 0); };
    late.probeDisplacementUniformity(nullptr, RowMatrix34::identity(), 2, false);
    EXPECT_FALSE(late.scalarDisplacement);
    EXPECT_EQ(late.asked.size(), 20u);
}

TEST(MesherParams, ProbeDoesNothingWhileDisplacementIsOff) {
    ProbeParams p;
    probeReady(p, 2.0f, 4.0f);
    // Switched off after probeReady, which turns it on.
    p.displacementOn = false;
    DisplacementFade fade;
    // A marker value: the call below asks for the fade to be configured, so 77 survives only if
    // the early return comes before that step as well as before the sampling.
    fade.geometryFade = 77.0f;
    p.displacementFade = &fade;
    p.probeDisplacementUniformity(nullptr, RowMatrix34::identity(), 2, true);
    EXPECT_TRUE(p.asked.empty());
    EXPECT_EQ(p.displacementMultiplier, 2.0f);
    EXPECT_EQ(fade.geometryFade, 77.0f);
}

// Traces the fade widths through 50 cells at 2 a unit, which is 25 world units. A level fade of 20
// percent is 5 units with inverse 0.2, and a velocity fade of 4 gives 0.25. The last case lacks
// the channel for bit 5, so the velocity switch goes off while its inverse is still stored.
TEST(DisplacementFade, ConfigureClampsAndChecksVelocityChannels) {
    TorvaneFrameData frame;
    frame.channelMask = (1 << 4) | (1 << 6); // no velocity y
    const int32_t res[3] = {10, 10, 50};
    ColumnTransform objToGrid; // 2 cells a unit
    for (int a = 0; a < 3; ++a) {
        objToGrid.c[a] = Vector();
        objToGrid.c[a][a] = 2.0f;
    }
    struct Case {
        const char* what;
        float levelFade, velocityFade;
        TorvaneFrameData* frame;
        bool byVelocityAfter;
        float invLevel, invVelocity;
    } cases[] = {
        {"ordinary widths", 20.0f, 4.0f, nullptr, true, 0.2f, 0.25f},
        {"zero widths clamp to 1000", 0.0f, 0.0f, nullptr, true, 1000.0f, 1000.0f},
        {"negative widths clamp to 0", -10.0f, -1.0f, nullptr, true, 0.0f, 0.0f},
        {"a frame without velocity y", 20.0f, 4.0f, &frame, false, 0.2f, 0.25f},
    };
    for (const Case& c : cases) {
        // A new record for each case, because configuring with a switch off would leave the fields
        // behind that switch untouched.
        DisplacementFade fade;
        MesherParams::configureDisplacementFade(&fade, c.frame, 40.0f, c.levelFade, c.velocityFade,
                                                3.0f, true, true, res, objToGrid,
                                                RowMatrix34::identity(), 2);
        EXPECT_EQ(fade.fadeByVelocity, c.byVelocityAfter) << c.what;
        EXPECT_NEAR(fade.invLevelFadeDistance, c.invLevel, 1e-5f) << c.what;
        EXPECT_NEAR(fade.invVelocityFade, c.invVelocity, 1e-5f) << c.what;
        // 50 cells at 2 a unit: 25 world units up; 40 percent of it.
        EXPECT_NEAR(fade.levelHeight, 10.0f, 1e-5f) << c.what;
        EXPECT_EQ(fade.levelAxis, Vector(0, 0, 1)) << c.what;
        EXPECT_EQ(fade.geometryFade, 3.0f);
        EXPECT_EQ(fade.frameData, c.frame);
    }
    // The second half covers reset: switches, inverse widths and the measurer are cleared, while
    // the axis set here must survive.
    DisplacementFade fade;
    fade.levelAxis = {1, 2, 3};
    fade.fadeByLevel = true;
    fade.invVelocityFade = 4;
    int dummy = 0;
    // Any address will do, since reset overwrites the pointer without reading through it or
    // calling the release hook.
    fade.distanceMeasurer = &dummy;
    EXPECT_EQ(DisplacementFade::reset(&fade), &fade);
    EXPECT_FALSE(fade.fadeByLevel);
    EXPECT_EQ(fade.invVelocityFade, 0.0f);
    EXPECT_EQ(fade.distanceMeasurer, nullptr);
    EXPECT_EQ(fade.levelAxis, Vector(1, 2, 3));
}

// The count goes from 1 to 2 when the camera is assigned and back to 1 at the end of the inner
// scope, which shows that the parameters give up their own hold and leave the other one alive.
TEST(MesherParams, DestructorReleasesTheCamera) {
    SharedRef<MesherCamera> cam;
    ASSERT_TRUE(cam.adopt(new MesherCameraDefault));
    {
        ProbeParams p;
        p.camera = cam;
        EXPECT_EQ(cam.holders(), 2);
    }
    EXPECT_EQ(cam.holders(), 1);
}

} // namespace
