/*
 * Checks the defaults of the Alembic file settings and which fields applySettings copies for a
 * given record version. The version test applies a filled record to fresh settings at every
 * version from 257 to 265, so a field copied too early or too late shows up as a mismatch.
 */
#include "scene/alembic/alembic_settings.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace KUtils;

TEST(AlembicSettings, Defaults) {
    const AlembicFileSettings s;
    // Start above end marks an empty range, so the first min and max against a real sample time
    // replace both.
    EXPECT_EQ(s.startTime, 3.4028234663852886e38);
    EXPECT_EQ(s.endTime, -3.4028234663852886e38);
    EXPECT_EQ(s.fps, 24.0f);
    EXPECT_EQ(s.currentFrame, 1.0f);
    EXPECT_EQ(s.faceSetMode, 1);
    EXPECT_EQ(s.transformsSwitch, 1);
    EXPECT_EQ(s.smoothingAngle, 30.0f);
    EXPECT_EQ(s.previewTriangles, 10000);
    EXPECT_EQ(s.previewStrands, 1000);
    EXPECT_EQ(s.previewParticles, 20000);
    const int32_t subdivision[5] = {0, 1, 1, 0, 1};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s.subdivision[i], subdivision[i]) << i;
    }
    EXPECT_EQ(s.subSamples, 1);
    EXPECT_EQ(s.motionCentre, 0.5f);
}

namespace {

// A record with every field away from its default.
MeshFileSettings fullRecord(int32_t version, float* out) {
    MeshFileSettings r;
    r.version = version;
    r.sortSwitch = 1;
    r.meshFlags = 6;
    r.output = out;
    r.velocityAttribute = "vel";
    r.previewText = CharString("preview");
    r.subdivisionSwitch = 1;
    // The values 7 to 11 share nothing with the defaults 0 and 1, so a copied entry is
    // recognisable.
    for (int i = 0; i < 5; ++i) {
        r.subdivision[i] = 7 + i;
    }
    r.instancingSwitch = 1;
    // The magnitude is 2 but the sign is negative, so the bounds switch is reached only if the
    // sign is ignored.
    r.velocityMultiplier = -2.0f;
    r.motionSampling = 1;
    r.subSamples = 3;
    r.motionDuration = 0.5f;
    r.motionCentre = 0.25f;
    r.hairMargin = 1;
    r.timeMode = 1;
    r.velocitySource = 2;
    return r;
}

} // namespace

TEST(AlembicSettings, RecordVersionBoundsWhatIsCopied) {
    struct Case {
        int32_t version;
        bool velocityName, subdivision, instancing, multiplier, motion, hair, timeMode, source;
    };
    // Each row turns on one more group than the row before; 257 lies just below the first gate and
    // gets the ungated fields only.
    const Case cases[] = {
        {257, false, false, false, false, false, false, false, false},
        {258, true, false, false, false, false, false, false, false},
        {259, true, true, false, false, false, false, false, false},
        {260, true, true, true, false, false, false, false, false},
        {261, true, true, true, true, false, false, false, false},
        {262, true, true, true, true, true, false, false, false},
        {263, true, true, true, true, true, true, false, false},
        {264, true, true, true, true, true, true, true, false},
        {265, true, true, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        AlembicFileSettings s;
        // The out pointer must receive this value, which differs from the initial 0 of out.
        s.frameOffset = -24.0f;
        float out = 0.0f;
        applySettings(s, fullRecord(c.version, &out));
        // The "any" fields.
        EXPECT_EQ(s.sortSwitch, 1);
        EXPECT_EQ(s.meshFlags, 6);
        EXPECT_EQ(out, -24.0f);
        // A null pointer tells a string that was never assigned from one that was.
        EXPECT_EQ((s.velocityAttribute.ptr() == nullptr), !c.velocityName);
        EXPECT_EQ(s.subdivisionSwitch, c.subdivision ? 1 : 0);
        // Entry 1 is 7 + 1 = 8 when copied and 1 by default.
        EXPECT_EQ(s.subdivision[1], c.subdivision ? 8 : 1);
        EXPECT_EQ((s.previewText.ptr() == nullptr), !c.subdivision);
        EXPECT_EQ(s.instancingSwitch, c.instancing ? 1 : 0);
        EXPECT_EQ(s.velocityMultiplier, c.multiplier ? -2.0f : 1.0f);
        // |-2| > 1 switches the bounds to the motion interval.
        EXPECT_EQ(s.boundsMode, c.multiplier ? 1 : 0);
        EXPECT_EQ(s.subSamples, c.motion ? 3 : 1);
        EXPECT_EQ(s.motionCentre, c.motion ? 0.25f : 0.5f);
        EXPECT_EQ(s.hairMargin, c.hair ? 1 : 0);
        EXPECT_EQ(s.timeMode, c.timeMode ? 1 : 0);
        EXPECT_EQ(s.velocitySource, c.source ? 2 : 0);
    }
    // A multiplier of magnitude 1 or less leaves the bounds mode alone.
    AlembicFileSettings s;
    // Mode 2 differs from the default 0 and from the 1 the switch writes, so either overwrite
    // would show.
    s.boundsMode = 2;
    // Version 261 is the first that reads the multiplier, and the null output takes the path
    // without a frame-offset write.
    MeshFileSettings r = fullRecord(261, nullptr);
    r.velocityMultiplier = -1.0f;
    applySettings(s, r);
    EXPECT_EQ(s.boundsMode, 2);
}
