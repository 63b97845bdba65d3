/*
 * Runs blendFrames on small hand-built frames and compares the grid, the particles and the frame's
 * metadata with values worked out by hand. Sources come from frameOf and are filled by
 * setDenseChannel, addVelocity or addSystem; cellOf, floatsOf and idsOf read the result back.
 * Blend ties one output frame to its blend buffers and checks in its destructor that the frame
 * list ends as it began. The mode argument carries two choices, so 0x103 is particle selection
 * with no grid blending and 0x003 is matching by ID with no grid blending. Codes 3 to 6 come with
 * a finished frame, while code 2 means the blend was refused.
 */
#include "fluid/cache/frame_blend.h"

#include "fluid/cache/testing/frame_builder.h"
#include "fluid/util/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace cacheTesting;

namespace {

// The test owns the sources. They are declared before the Blend that reads them, so reverse
// destruction order takes the Blend down first.
std::unique_ptr<TorvaneFrameData> frameOf(int nx, int ny, int nz) {
    auto f = std::make_unique<TorvaneFrameData>();
    setSize(*f, nx, ny, nz);
    return f;
}

// Storage runs along x first, then y, then z: in a 4 x 3 x 2 grid, cell (1, 2, 1) is index (1 * 3
// + 2) * 4 + 1 = 21. There is no check for a missing slot, so call it only for a channel that the
// blend is known to have built.
float cellOf(TorvaneFrameData& f, int32_t k, int x, int y, int z) {
    const ChannelSlot& s = f.slots[k];
    const int32_t* n = f.gridSize;
    return s.data->values.data[(int64_t(z) * n[1] + y) * n[0] + x];
}

// One blend and the frame it made: listed ones are released, refused ones deleted.
struct Blend {
    FrameLoadResult result;
    // A raw pointer, because who frees it depends on the outcome: an accepted frame goes back
    // through the frame list, a refused one is deleted directly.
    TorvaneFrameData* frame = new TorvaneFrameData;
    // Starts as null pointers so that the destructor can hand over the whole array whether or not
    // the grid method filled an entry.
    float* buffers[32] = {};
    // Counted when the object is built, not when it runs. A second Blend in the same scope
    // therefore has to be constructed after the first one has run, or its expected count comes out
    // one short.
    int listedBefore = FrameDataArray::listed();

    // Call it once per object: the destructor expects exactly one newly listed frame. With
    // recompute left at true, the result does not depend on what the buffers held before.
    void run(TorvaneFrameData& first, TorvaneFrameData& last, float a, int32_t mode,
             bool recompute = true) {
        blendFrames(result, &first, &last, frame, a, mode, recompute, buffers, 0.0f);
    }
    // Every test that uses Blend gets these ownership checks for free, since they run as the
    // object leaves scope, including after a failed ASSERT.
    ~Blend() {
        if (result.code == 2) {
            EXPECT_EQ(FrameDataArray::listed(), listedBefore); // left out of the list
            delete frame;
        } else {
            // The list holds the single reference, so the release below must take the frame out of
            // the list again; the last expectation confirms it.
            EXPECT_EQ(frame->refCount, 1);
            EXPECT_EQ(FrameDataArray::listed(), listedBefore + 1);
            FrameDataArray::release(frame);
        }
        for (float* b : buffers) {
            KUtils::vfree(b);
        }
        EXPECT_EQ(FrameDataArray::listed(), listedBefore);
    }
};

// Fields whose three axes differ, so a transposed index fails.
float fieldA(int x, int y, int z) {
    // Cell (1, 2, 0) holds 22 and cell (2, 1, 0) holds 13, so swapping two axes changes the value
    // read.
    return 1.0f + float(x) + 10.0f * float(y) + 100.0f * float(z);
}
// The steps differ from fieldA's as well, so mixing up the two sources shows too: cell (2, 1, 0)
// holds 15 here against 13 there.
float fieldB(int x, int y, int z) {
    return 2.0f + 3.0f * float(x) + 7.0f * float(y) + 50.0f * float(z);
}

// A fraction of 0.25 tells the two weights apart, which 0.5 could not. Cell (0, 0, 0) must give
// 0.75 * 1 + 0.25 * 2 = 1.25; with the weights swapped it would be 1.75.
TEST(BlendAlignment, SameGridKeepsFirstsGridAndTransform) {
    auto first = frameOf(4, 3, 2);
    auto last = frameOf(4, 3, 2);
    // Both frames carry the same translation, so they stay aligned with each other, yet the value
    // must still turn up in the blended transform.
    first->gridTransform[9] = 0.5f;
    last->gridTransform[9] = 0.5f;
    setDenseChannel(*first, 2, fieldA);
    setDenseChannel(*last, 2, fieldB);
    Blend b;
    b.run(*first, *last, 0.25f, 0);
    ASSERT_EQ(b.result.code, 6);
    // The particle step's line break comes whether or not it has anything to say.
    EXPECT_EQ(std::string(b.result.message.c_str()), "\n");
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(b.frame->gridSize[a], first->gridSize[a]);
    }
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(b.frame->gridTransform[i], first->gridTransform[i]) << i;
    }
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_FLOAT_EQ(cellOf(*b.frame, 2, x, y, z),
                                0.75f * fieldA(x, y, z) + 0.25f * fieldB(x, y, z));
}

// First covers blended cells 0 to 3 and last covers 3 to 6, so only x = 3 has both sides. At (3,
// 0, 0) that gives 0.75 * 4 + 0.25 * 2 = 3.5.
TEST(BlendAlignment, LastMovedThreeCellsWidensTheUnionAndOffsetsLast) {
    auto first = frameOf(4, 2, 2);
    auto last = frameOf(4, 2, 2);
    last->gridTransform[9] = -3.0f; // last's cell 0 lies at object x = 3
    setDenseChannel(*first, 2, fieldA);
    setDenseChannel(*last, 2, fieldB);
    Blend b;
    b.run(*first, *last, 0.25f, 0);
    ASSERT_EQ(b.result.code, 6);
    EXPECT_EQ(b.frame->gridSize[0], 7);
    EXPECT_EQ(b.frame->gridSize[1], 2);
    EXPECT_EQ(b.frame->gridTransform[9], 0.0f); // firstOffset 0: first's translation
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 7; ++x) {
                // firstOffset.x 0, lastOffset.x -3; the side that misses the cell counts 0.
                const float v1 = x < 4 ? fieldA(x, y, z) : 0.0f;
                // The x - 3 is lastOffset applied by hand: blended cell 3 is cell 0 of last.
                const float v2 = x >= 3 ? fieldB(x - 3, y, z) : 0.0f;
                EXPECT_FLOAT_EQ(cellOf(*b.frame, 2, x, y, z), 0.75f * v1 + 0.25f * v2)
                    << x << " " << y << " " << z;
            }
}

// The mirror case of the test above: now first lies further along x, so the offset falls on first
// and last's cell 0 stays blended cell 0.
TEST(BlendAlignment, FirstMovedOffsetsFirstAndShiftsTheTransform) {
    auto first = frameOf(3, 1, 1);
    auto last = frameOf(3, 1, 1);
    first->gridTransform[9] = -2.0f; // first's cell 0 at object x = 2: shift +2
    setDenseChannel(*first, 2, fieldA);
    setDenseChannel(*last, 2, fieldB);
    Blend b;
    b.run(*first, *last, 0.5f, 0);
    ASSERT_EQ(b.result.code, 6);
    EXPECT_EQ(b.frame->gridSize[0], 5);
    EXPECT_EQ(b.frame->gridTransform[9], 0.0f); // -2 - firstOffset (-2)
    // Cells 0 and 1 belong to last alone and cells 3 and 4 to first alone, so each holds half of
    // one value. Cell 2 is first's cell 0 and last's cell 2: 0.5 * (1 + 8) = 4.5.
    const float expected[5] = {0.5f * fieldB(0, 0, 0), 0.5f * fieldB(1, 0, 0),
                               0.5f * (fieldA(0, 0, 0) + fieldB(2, 0, 0)), 0.5f * fieldA(1, 0, 0),
                               0.5f * fieldA(2, 0, 0)};
    for (int x = 0; x < 5; ++x) {
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 2, x, 0, 0), expected[x]) << x;
    }
}

// Grids are only lined up by a whole-frame shift, so a difference in the 3 x 3 part of the
// transforms has to end in a refusal. The three cases are a doubled diagonal, a quarter turn and a
// matrix with no inverse, the last one placed in first.
TEST(BlendAlignment, DifferentScaleOrRotationAnswers2) {
    struct Case {
        const char* what;
        bool inFirst;
        float m[9];
    };
    const Case cases[] = {
        {"cell size", false, {2, 0, 0, 0, 2, 0, 0, 0, 2}},
        {"rotation", false, {0, 1, 0, -1, 0, 0, 0, 0, 1}},
        {"singular first", true, {1, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        auto first = frameOf(2, 2, 2);
        auto last = frameOf(2, 2, 2);
        setDenseChannel(*first, 2, fieldA);
        setDenseChannel(*last, 2, fieldB);
        // Only the first nine numbers are replaced; the translation in entries 9 to 11 stays equal
        // in both frames, so the refusal can only come from the matrix.
        std::copy(c.m, c.m + 9, (c.inFirst ? first : last)->gridTransform);
        // Lives outside the inner block so that the text can still be read once the Blend has been
        // destroyed.
        fluidTesting::LogCapture log(false);
        {
            Blend b;
            b.run(*first, *last, 0.5f, 0);
            EXPECT_EQ(b.result.code, 2) << c.what;
            EXPECT_FALSE(b.frame->slots[2].present) << c.what; // nothing built
        }
        EXPECT_NE(log.text().find("Blending frames with different scale!\n"), std::string::npos)
            << c.what;
    }
}

// The translations cover different ways for a distance to be unusable: 1e9 still fits an int32 but
// would make a union about a billion cells long, 1e30 is far beyond the integer range, and NaN
// compares false with everything.
TEST(BlendAlignment, GridsTooFarApartAnswer2WithoutAllocating) {
    auto first = frameOf(2, 2, 2);
    auto last = frameOf(2, 2, 2);
    setDenseChannel(*first, 2, fieldA);
    setDenseChannel(*last, 2, fieldB);
    for (float t : {1e9f, -1e9f, 1e30f, NAN}) {
        last->gridTransform[9] = t;
        Blend b;
        b.run(*first, *last, 0.5f, 0);
        EXPECT_EQ(b.result.code, 2) << t;
    }
}

// Channel 10 exists only in first and channel 1 only in last. Neither may appear at half strength,
// and the mask must name channel 2 alone.
TEST(BlendMethods, ChannelInOneSourceOnlyIsAbsentAndMaskIsTheIntersection) {
    auto first = frameOf(2, 2, 1);
    auto last = frameOf(2, 2, 1);
    setDenseChannel(*first, 2, fieldA);
    setDenseChannel(*last, 2, fieldB);
    setDenseChannel(*first, 10, fieldA);
    setDenseChannel(*last, 1, fieldB);
    Blend b;
    b.run(*first, *last, 0.5f, 0);
    ASSERT_EQ(b.result.code, 6);
    EXPECT_TRUE(b.frame->slots[2].present);
    EXPECT_FALSE(b.frame->slots[10].present);
    EXPECT_FALSE(b.frame->slots[1].present);
    EXPECT_EQ(b.frame->channelMask, 1 << 2);
}

// Colour is weighted by how much smoke each frame contributes, not by the fraction alone. For
// channel 7 in cell 0 that is 0.25 * 7 + 0.75 * 70 = 54.25, where a plain linear blend would give
// 38.5.
TEST(BlendMethods, ColourFollowsTheSmokeAndIsZeroWithoutIt) {
    auto first = frameOf(2, 1, 1);
    auto last = frameOf(2, 1, 1);
    // Cell 0: smoke 1 and 3; cell 1: no smoke in either.
    setDenseChannel(*first, 2, [](int x, int, int) { return x == 0 ? 1.0f : 0.0f; });
    setDenseChannel(*last, 2, [](int x, int, int) { return x == 0 ? 3.0f : 0.0f; });
    for (int k = 7; k <= 9; ++k) {
        setDenseChannel(*first, k, [k](int, int, int) { return float(k); });
        setDenseChannel(*last, k, [k](int, int, int) { return float(10 * k); });
    }
    Blend b;
    b.run(*first, *last, 0.5f, 0);
    ASSERT_EQ(b.result.code, 6);
    for (int k = 7; k <= 9; ++k) {
        // s1 = 0.5, s2 = 1.5: weights 0.25 and 0.75.
        EXPECT_FLOAT_EQ(cellOf(*b.frame, k, 0, 0, 0), 0.25f * float(k) + 0.75f * float(10 * k));
        // Both smoke weights are 0 in this cell, so there is nothing to normalise by; an exact 0
        // is expected instead of NaN.
        EXPECT_EQ(cellOf(*b.frame, k, 1, 0, 0), 0.0f);
    }
}

// Methods 1 and 2 both need velocity. Lacking it is no refusal: the frame is still built with
// linear values, and code 5 reports the change of method. Cell (2, 1, 0) gives (13 + 15) / 2 = 14.
TEST(BlendMethods, VelocityMethodWithoutVelocityFallsBackToLinearWith5) {
    auto first = frameOf(3, 2, 1);
    auto last = frameOf(3, 2, 1);
    setDenseChannel(*first, 2, fieldA);
    setDenseChannel(*last, 2, fieldB);
    for (int method : {1, 2}) {
        fluidTesting::LogCapture log(false);
        Blend b;
        b.run(*first, *last, 0.5f, method);
        EXPECT_EQ(b.result.code, 5) << method;
        EXPECT_NE(log.text().find("Frame Blending - could not expand the Grid Velocity channel, "
                                  "falling back to Interpolation!\n"),
                  std::string::npos);
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 2, 2, 1, 0), 0.5f * (fieldA(2, 1, 0) + fieldB(2, 1, 0)));
    }
}

// With the grid method off, this looks at the rest of the frame: numbers, times, flags, paths and
// the particle box. The fraction 0.75 makes it visible which source each value leans on.
TEST(BlendMethods, Method3MakesNoGridChannelsButFinishesTheFrame) {
    auto first = frameOf(2, 2, 2);
    auto last = frameOf(2, 2, 2);
    setDenseChannel(*first, 2, fieldA);
    setDenseChannel(*last, 2, fieldB);
    first->frameNumber = 10;
    last->frameNumber = 12;
    first->setFrameTime(10.0);
    last->setFrameTime(12.0);
    first->setBlendedValue(1.0);
    last->setBlendedValue(3.0);
    first->setInfoValue(7);
    last->setInfoValue(9);
    // The expected step is 0.75 * 0.5 = 0.375. Interpolating the two steps would give 0.3125, so
    // the values tell the two rules apart.
    first->timeStep = 0.5f;
    last->timeStep = 0.25f;
    // Bit 0x1 is set in both sources, 0x10 in first only and 0x4 in last only. The result must
    // keep 0x1 and 0x4 and drop 0x10.
    first->flags = 0x1 | 0x10;
    last->flags = 0x1 | 0x4;
    // Set in first only and left alone in last, so the result shows that first's setting is
    // enough.
    first->flushOnClose = true;
    last->cacheDescription.assign("from last");
    first->filePath.assign("/nonexistent/a.ixt");
    last->filePath.assign("/nonexistent/b.ixt");
    for (int i = 0; i < 6; ++i) {
        first->particleBox[i] = float(i);
        last->particleBox[i] = float(i + 2);
    }
    Blend b;
    b.run(*first, *last, 0.75f, 3);
    ASSERT_EQ(b.result.code, 6);
    TorvaneFrameData& f = *b.frame;
    for (int k = 0; k < 32; ++k) {
        EXPECT_FALSE(f.slots[k].present) << k;
    }
    EXPECT_EQ(f.frameNumber, 11); // trunc(0.25 * 10 + 0.75 * 12) = trunc(11.5)
    EXPECT_DOUBLE_EQ(f.frameTime(), 11.5);
    EXPECT_DOUBLE_EQ(f.frameTimeB(), 11.5);
    EXPECT_DOUBLE_EQ(f.blendedValue(), 2.5);
    EXPECT_EQ(f.infoValue(), 7);
    EXPECT_FLOAT_EQ(f.timeStep, 0.375f); // a x first's step, not an interpolation
    EXPECT_EQ(f.flags & 0x15u, 0x1u | 0x4u);
    EXPECT_TRUE(f.flushOnClose);
    // The mask is the intersection even though no slot was built, so a set bit alone does not
    // prove that the frame holds data.
    EXPECT_EQ(f.channelMask, first->channelMask & last->channelMask);
    EXPECT_EQ(std::string(f.cacheDescription.c_str()), "from last");
    EXPECT_EQ(std::string(f.filePath.c_str()),
              "blend 0.75 of /nonexistent/a.ixt + /nonexistent/b.ixt");
    EXPECT_EQ(f.fileTime, 0);
    // With a size of 1, the record walk in loadFileChannel has nothing to visit, because it runs
    // only while its position is below the size minus one.
    EXPECT_EQ(f.compressedSize, 1);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(f.particleBox[i], 0.25f * float(i) + 0.75f * float(i + 2));
    }
    // One empty source box leaves the box empty.
    for (int i = 0; i < 6; ++i) {
        // A minimum above the maximum marks a box as empty. Mixing those numbers in would give
        // corners near 0.75e20 in place of the marker, so the marker has to be passed on
        // unchanged.
        last->particleBox[i] = i < 3 ? 1e20f : -1e20f;
    }
    Blend c;
    c.run(*first, *last, 0.75f, 3);
    EXPECT_EQ(c.frame->particleBox[0], 1e20f);
    EXPECT_EQ(c.frame->particleBox[5], -1e20f);
}

// Frames with velocity along x (cells per frame times the time step) and smoke.
void addVelocity(TorvaneFrameData& f, float vx) {
    // The three components are set together because speed, channel 3, is derived only when 4, 5
    // and 6 are all present.
    setDenseChannel(f, 4, [vx](int, int, int) { return vx; });
    setDenseChannel(f, 5, [](int, int, int) { return 0.0f; });
    setDenseChannel(f, 6, [](int, int, int) { return 0.0f; });
}

// Last's value at cell x equals first's at x - 1, so the search should point one cell back and
// fraction a should land at x - a. For x = 5 and a = 0.25 the result is 4.75, plus 0.01 for y = 1.
// Velocity is zero throughout, so it does not hide the shift found in the smoke.
TEST(BlendMethods, VelocityMatchingFindsAShiftedRampAndReusesItsSources) {
    auto first = frameOf(12, 2, 2);
    auto last = frameOf(12, 2, 2);
    first->timeStep = 1.0f;
    addVelocity(*first, 0.0f);
    addVelocity(*last, 0.0f);
    // last's ramp is first's moved one cell along x.
    setDenseChannel(*first, 2, [](int x, int y, int) { return float(x) + 0.01f * float(y); });
    setDenseChannel(*last, 2, [](int x, int y, int) { return float(x) - 1.0f + 0.01f * float(y); });
    FrameLoadResult r;
    // Kept outside the lambda because the second blend depends on the sources the first one stored
    // here. Blend is not used since it covers a single run.
    float* buffers[32] = {};
    // The counter belongs to the process and other tests raise it too, so only the difference from
    // this value means anything.
    const int before = MTCalcBlendSource::passes.load();
    // The searches argument is the total since the start of the test, not the number made by this
    // call.
    auto check = [&](float a, bool recompute, int searches) {
        auto* blended = new TorvaneFrameData;
        blendFrames(r, first.get(), last.get(), blended, a, 1, recompute, buffers, 0.0f);
        ASSERT_EQ(r.code, 6);
        EXPECT_EQ(MTCalcBlendSource::passes.load() - before, searches);
        ASSERT_NE(buffers[2], nullptr);
        // Cells near the ends are left out: at x = 0 last holds about -1, a value first has
        // nowhere, so no exact source exists there.
        for (int x = 3; x < 9; ++x) {
            // The source of cell x is x - 1 in first: the result is first's ramp at x - a.
            EXPECT_NEAR(cellOf(*blended, 2, x, 1, 1), float(x) - a + 0.01f, 1e-3f) << x;
        }
        FrameDataArray::release(blended);
    };
    check(0.5f, true, 5); // channels 2, 3 (derived speed) and 4..6
    // Still 5 searches: with recompute off, another fraction between the same frames must come
    // from the stored sources alone.
    check(0.25f, false, 5);
    for (float* b : buffers) {
        KUtils::vfree(b);
    }
}

// First's x velocity is infinite or NaN and last's is NaN, so no cell offers a usable direction.
// The smoke must still be the plain average, for instance (2 + 5) / 2 = 3.5 at x = 1, with no NaN
// leaking into it.
TEST(BlendMethods, NonFiniteVelocityTakesTheLinearValue) {
    for (int method : {1, 2}) {
        auto first = frameOf(4, 1, 1);
        auto last = frameOf(4, 1, 1);
        first->timeStep = 1.0f;
        last->timeStep = 1.0f;
        setDenseChannel(*first, 4, [](int x, int, int) { return x == 1 ? NAN : INFINITY; });
        setDenseChannel(*first, 5, [](int, int, int) { return 0.0f; });
        setDenseChannel(*first, 6, [](int, int, int) { return 0.0f; });
        addVelocity(*last, NAN);
        setDenseChannel(*first, 2, fieldA);
        setDenseChannel(*last, 2, fieldB);
        fluidTesting::LogCapture log(false);
        Blend b;
        b.run(*first, *last, 0.5f, method);
        // Either code is accepted, as the point of the test is the values and not how the method
        // reports them.
        EXPECT_TRUE(b.result.code == 6 || b.result.code == 5) << method;
        for (int x = 0; x < 4; ++x) {
            EXPECT_FLOAT_EQ(cellOf(*b.frame, 2, x, 0, 0),
                            0.5f * (fieldA(x, 0, 0) + fieldB(x, 0, 0)))
                << method << " " << x;
        }
    }
}

// A velocity of 0.4 stays under half a cell, so no tracing is expected where both frames overlap.
// First covers blended cells 0 to 3 and last 2 to 5. Unlike the linear method, a cell covered by
// one frame takes that frame's value at full strength.
TEST(BlendMethods, PreciseTracingBelowHalfACellIsLinearAndKeepsFirstsValueOutsideLast) {
    auto first = frameOf(4, 2, 1);
    auto last = frameOf(4, 2, 1);
    last->gridTransform[9] = -2.0f; // last two cells further along x
    first->timeStep = last->timeStep = 1.0f;
    addVelocity(*first, 0.4f);
    addVelocity(*last, 0.4f);
    setDenseChannel(*first, 2, fieldA);
    setDenseChannel(*last, 2, fieldB);
    fluidTesting::LogCapture log(false);
    Blend b;
    b.run(*first, *last, 0.25f, 2);
    ASSERT_EQ(b.result.code, 6);
    // Neither source has the advection origin channels, which costs a warning but keeps code 6.
    EXPECT_NE(log.text().find("Frame Blending - could not expand the Grid Advection Origin "
                              "channel, blend quality may suffer!\n"),
              std::string::npos);
    ASSERT_EQ(b.frame->gridSize[0], 6);
    for (int y = 0; y < 2; ++y) {
        // Covered by first only: first's full value; by last only: last's.
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 2, 0, y, 0), fieldA(0, y, 0));
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 2, 5, y, 0), fieldB(3, y, 0));
        // Both: the linear value.
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 2, 2, y, 0),
                        0.75f * fieldA(2, y, 0) + 0.25f * fieldB(0, y, 0));
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 4, 2, y, 0), 0.4f);
    }
}

// Fuel is a ramp, so the sampling positions can be read from its value: at x = 5 it is 0.75 * 4 +
// 0.25 * 6 = 4.5. Smoke is 1 in both frames, so temperature is weighted by 0.75 and 0.25 alone:
// 0.75 * 5 + 0.25 * 9 = 6.
TEST(BlendMethods, PreciseTracingSamplesAlongTheBlendedVelocity) {
    auto first = frameOf(12, 1, 1);
    auto last = frameOf(12, 1, 1);
    first->timeStep = last->timeStep = 1.0f;
    addVelocity(*first, 2.0f);
    addVelocity(*last, 2.0f);
    setDenseChannel(*first, 2, [](int, int, int) { return 1.0f; });
    setDenseChannel(*last, 2, [](int, int, int) { return 1.0f; });
    setDenseChannel(*first, 10, [](int x, int, int) { return float(x); });
    setDenseChannel(*last, 10, [](int x, int, int) { return float(x); });
    setDenseChannel(*first, 1, [](int, int, int) { return 5.0f; });
    setDenseChannel(*last, 1, [](int, int, int) { return 9.0f; });
    Blend b;
    b.run(*first, *last, 0.5f, 2);
    ASSERT_EQ(b.result.code, 6);
    // m = 0.75, o = 0.25, d = 2 cells: fuel m (x - 1) + o (x + 1); temperature smoke-weighted.
    for (int x = 2; x < 10; ++x) {
        // The loop stops short of both ends so that the samples at x - 1 and x + 1 stay inside the
        // 12 cells.
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 10, x, 0, 0), float(x) - 0.5f) << x;
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 2, x, 0, 0), 1.0f) << x;
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 1, x, 0, 0), 6.0f) << x;
        EXPECT_FLOAT_EQ(cellOf(*b.frame, 3, x, 0, 0), 2.0f) << x;
    }
}

// A system with stored channels: positions, optional velocities, IDs and ages.
struct Particles {
    // Three floats per particle. The particle count comes from this array, so the other arrays
    // need an entry for each particle or must be left empty.
    std::vector<float> positions;
    std::vector<float> velocities;
    std::vector<int64_t> ids;
    std::vector<float> ages;
};

// An empty array leaves its channel out altogether, which is how the tests make a system without
// IDs, ages or velocities. The channel numbers are 0 for positions, 1 for velocities, 3 for ages
// and 10 for IDs.
TorvaneFramePartSys* addSystem(TorvaneFrameData& f, const char* name, const Particles& p) {
    const auto n = int32_t(p.positions.size() / 3);
    TorvaneFramePartSys* s = addParticleSystem(f, name, n);
    setParticleChannel(*s, 0, 0, bytesOf(p.positions.data(), p.positions.size() * 4));
    if (!p.velocities.empty()) {
        setParticleChannel(*s, 1, 0, bytesOf(p.velocities.data(), p.velocities.size() * 4));
    }
    if (!p.ids.empty()) {
        setParticleChannel(*s, 10, 0, bytesOf(p.ids.data(), p.ids.size() * 8));
    }
    if (!p.ages.empty()) {
        setParticleChannel(*s, 3, 0, bytesOf(p.ages.data(), p.ages.size() * 4));
    }
    return s;
}

// Gives count times the channel's words per particle, so positions come back as three floats each.
// A missing channel gives an empty vector, which a test must rule out before indexing.
std::vector<float> floatsOf(TorvaneFramePartSys* s, int c) {
    const auto* d = static_cast<const float*>(s->channelData(c, false));
    const int k = particleStorageWords(c);
    return d ? std::vector<float>(d, d + int64_t(s->count) * k) : std::vector<float>();
}
// IDs are 64-bit and cannot go through floatsOf, which would read each one as two floats.
std::vector<int64_t> idsOf(TorvaneFramePartSys* s) {
    const auto* d = static_cast<const int64_t*>(s->channelData(10, false));
    return d ? std::vector<int64_t>(d, d + s->count) : std::vector<int64_t>();
}

// Covers the three fates of a particle: matched in both frames, only in first, only in last. At
// 0.3, first's share fades to about 140 of 200 and last's has grown to about 60. The ID ranges do
// not overlap, so an ID alone tells where a particle came from.
TEST(BlendParticles, MatchedIdsInterpolateAndOneSidedOnesSurviveByTheirHash) {
    auto first = frameOf(8, 8, 8);
    auto last = frameOf(8, 8, 8);
    first->timeStep = 0.5f;
    first->setInfoValue(1); // first before last: one-sided particles of first need no age
    last->setInfoValue(2);
    first->setFrameTime(0.0);
    last->setFrameTime(1.0);
    Particles p1, p2;
    // ID 5 in both, then 200 IDs in first only and 200 in last only (unsorted).
    p1.positions = {1, 2, 3};
    p1.velocities = {0, 0, 0};
    p1.ids = {5};
    p2.positions = {3, 4, 5};
    p2.velocities = {0, 0, 0};
    p2.ids = {5};
    p2.ages = {0.0f};
    for (int i = 0; i < 200; ++i) {
        // These IDs run downwards from 2393 to 1000 behind the 5, so the source is out of order
        // and the ordered result below must come from sorting.
        p1.ids.push_back(1000 + 7 * (199 - i));
        p1.positions.insert(p1.positions.end(), {1, 1, 1});
        // With a time step of 0.5, a speed of 2 moves the missing end from 1 to 2 along x, so the
        // blend gives 0.7 * 1 + 0.3 * 2 = 1.3.
        p1.velocities.insert(p1.velocities.end(), {2, 0, 0});
        p2.ids.push_back(50000 + 3 * i);
        p2.positions.insert(p2.positions.end(), {6, 6, 6});
        p2.velocities.insert(p2.velocities.end(), {0, 2, 0});
        // With T = 1 and a = 0.3 the test reads 0.9 > 0.3, so the y velocity of 2 must not move
        // these particles away from 6.
        p2.ages.push_back(0.1f); // born after first: T - age > a T, not extrapolated
    }
    addSystem(*first, "Smoke", p1);
    addSystem(*last, "Smoke", p2);
    addSystem(*last, "OnlyInLast", p2);
    const float a = 0.3f;
    std::vector<int64_t> survivors;
    // The blend is repeated to show that survival depends on the ID and not on a random state,
    // since particles would otherwise flicker between fractions.
    for (int run = 0; run < 2; ++run) {
        Blend b;
        b.run(*first, *last, a, 0x000);
        ASSERT_EQ(b.result.code, 6);
        ASSERT_EQ(b.frame->allParticleSystemCount(), 1); // the system only in last is dropped
        TorvaneFramePartSys* s = b.frame->particleSystem(0);
        EXPECT_EQ(std::string(s->name()), "Smoke");
        const std::vector<int64_t> ids = idsOf(s);
        const std::vector<float> pos = floatsOf(s, 0);
        ASSERT_EQ(ids.size(), size_t(s->count));
        int fromFirst = 0, fromLast = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            const float* q = &pos[3 * i];
            if (ids[i] == 5) {
                EXPECT_FLOAT_EQ(q[0], 0.7f * 1 + 0.3f * 3);
                EXPECT_FLOAT_EQ(q[2], 0.7f * 3 + 0.3f * 5);
            } else if (ids[i] < 50000) {
                ++fromFirst;
                // A particle of first survives while its hash is at least a, and one of last while
                // its hash is at least 1 - a. Raising a thus removes the former and admits the
                // latter one by one.
                EXPECT_GE(idHash01(ids[i]), a);
                // Extrapolated: the missing end is 1 + 0.5 x 2 along x.
                EXPECT_FLOAT_EQ(q[0], 0.7f * 1.0f + 0.3f * 2.0f) << ids[i];
                EXPECT_FLOAT_EQ(q[1], 1.0f);
            } else {
                ++fromLast;
                EXPECT_GE(idHash01(ids[i]), 1.0f - a);
                EXPECT_FLOAT_EQ(q[1], 6.0f); // stays where last has it
            }
            if (i > 0) {
                EXPECT_LT(ids[i - 1], ids[i]); // merged in ID order
            }
        }
        // About 1 - a and a of them survive.
        EXPECT_NEAR(fromFirst, 140, 30);
        EXPECT_NEAR(fromLast, 60, 30);
        if (run == 0) {
            survivors = ids;
        } else {
            EXPECT_EQ(ids, survivors); // the same IDs on every run
        }
    }
}

// ID 1 is only in first and ID 3 only in last. With no velocity there is no way to extrapolate
// their missing end, so only ID 2 remains.
TEST(BlendParticles, WithoutVelocityOneSidedParticlesDisappear) {
    auto first = frameOf(4, 4, 4);
    auto last = frameOf(4, 4, 4);
    Particles p1, p2;
    p1.positions = {1, 1, 1, 2, 2, 2};
    p1.ids = {1, 2};
    p2.positions = {3, 3, 3, 2, 2, 2};
    p2.ids = {2, 3};
    addSystem(*first, "S", p1);
    addSystem(*last, "S", p2);
    Blend b;
    b.run(*first, *last, 0.5f, 0x003);
    ASSERT_EQ(b.result.code, 6);
    TorvaneFramePartSys* s = b.frame->particleSystem(0);
    ASSERT_EQ(s->count, 1);
    EXPECT_EQ(idsOf(s), std::vector<int64_t>{2});
}

// System A lacks IDs in last's partner only on first's side and B the other way round, so either
// side must be enough for code 3. Both names are collected in one message.
TEST(BlendParticles, MissingIdOrAgeChannelsGiveCodes3And4) {
    auto first = frameOf(4, 4, 4);
    auto last = frameOf(4, 4, 4);
    setDenseChannel(*first, 2, fieldA);
    setDenseChannel(*last, 2, fieldB);
    Particles noId;
    noId.positions = {1, 1, 1};
    Particles withId = noId;
    withId.ids = {1};
    addSystem(*first, "A", noId);
    addSystem(*last, "A", withId);
    addSystem(*first, "B", withId);
    addSystem(*last, "B", noId);
    {
        // Scoped so that this blend is released, and its list checks are done, before the next one
        // is built.
        Blend b;
        b.run(*first, *last, 0.5f, 0x000);
        EXPECT_EQ(b.result.code, 3);
        EXPECT_EQ(std::string(b.result.message.c_str()), "\nA, B");
        EXPECT_TRUE(b.frame->slots[2].present); // the grid is blended all the same
    }
    auto f2 = frameOf(4, 4, 4);
    auto l2 = frameOf(4, 4, 4);
    addSystem(*f2, "C", withId);
    addSystem(*l2, "C", withId);
    Blend b;
    // Selection needs ages as well as IDs. The system is still listed in the result, but with no
    // particles.
    b.run(*f2, *l2, 0.5f, 0x103);
    EXPECT_EQ(b.result.code, 4);
    EXPECT_EQ(std::string(b.result.message.c_str()), "\nC");
    EXPECT_EQ(b.frame->particleSystem(0)->count, 0);
}

// Both frames hold the same 100 IDs, and the ages 1 and 2 serve as tags that show which frame a
// particle was taken from. Positions must be copied whole, never mixed.
TEST(BlendParticles, SelectionTakesEachParticleFromOneFrame) {
    auto first = frameOf(4, 4, 4);
    auto last = frameOf(4, 4, 4);
    last->gridTransform[9] = -1.0f; // positions move into the blended grid through object space
    Particles p1, p2;
    for (int i = 0; i < 100; ++i) {
        p1.ids.push_back(i);
        p1.positions.insert(p1.positions.end(), {1, 1, 1});
        p1.ages.push_back(1);
        p2.ids.push_back(i);
        p2.positions.insert(p2.positions.end(), {2, 2, 2});
        p2.ages.push_back(2);
    }
    addSystem(*first, "S", p1);
    addSystem(*last, "S", p2);
    const float a = 0.4f;
    Blend b;
    b.run(*first, *last, a, 0x103);
    ASSERT_EQ(b.result.code, 6);
    TorvaneFramePartSys* s = b.frame->particleSystem(0);
    const std::vector<int64_t> ids = idsOf(s);
    const std::vector<float> pos = floatsOf(s, 0);
    const std::vector<float> ages = floatsOf(s, 3);
    std::set<int64_t> fromFirst, fromLast;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ages[i] == 1.0f) {
            fromFirst.insert(ids[i]);
            EXPECT_FLOAT_EQ(pos[3 * i], 1.0f);
        } else {
            fromLast.insert(ids[i]);
            EXPECT_FLOAT_EQ(pos[3 * i], 3.0f); // last's 2 is object 3: blended cell 3
            EXPECT_FLOAT_EQ(pos[3 * i + 1], 2.0f);
        }
    }
    for (int64_t id = 0; id < 100; ++id) {
        // Each ID comes from exactly one frame.
        EXPECT_NE(fromFirst.count(id), fromLast.count(id)) << id;
        // A hash above the fraction selects first, so last's share grows as a rises from 0 to 1.
        EXPECT_EQ(fromFirst.count(id) == 1, idHash01(id) > a) << id;
    }
}

// The particle sits at the same place in both frames, so it stays there at any fraction. The
// stored channel is a constant 0.5, which makes a rebuilt channel easy to tell from a linear
// blend.
TEST(BlendParticles, LiquidSystemRebuildsTheLiquidChannel) {
    auto first = frameOf(8, 8, 8);
    auto last = frameOf(8, 8, 8);
    setDenseChannel(*first, 1, [](int, int, int) { return 0.5f; });
    setDenseChannel(*last, 1, [](int, int, int) { return 0.5f; });
    Particles p;
    p.ids = {1};
    p.positions = {4.5f, 4.0f, 4.0f};
    addSystem(*first, "Liquid", p);
    addSystem(*last, "Liquid", p);
    Blend b;
    b.run(*first, *last, 0.5f, 0x000);
    ASSERT_EQ(b.result.code, 6);
    // One particle half a cell from cell (4, 4, 4): 1 - 0.25 in half-cell units.
    EXPECT_FLOAT_EQ(cellOf(*b.frame, 1, 4, 4, 4), 0.75f);
    EXPECT_FLOAT_EQ(cellOf(*b.frame, 1, 0, 0, 0), 0.0f); // not the linear 0.5
}

// The blended count is the mean of 10 and 20, but with no positions there is nothing to rebuild
// the liquid from. The grid's own blend must then stand, and the blend still counts as a success.
TEST(BlendParticles, LiquidSystemWithoutPositionsIsSkippedWithAWarning) {
    auto first = frameOf(4, 4, 4);
    auto last = frameOf(4, 4, 4);
    setDenseChannel(*first, 1, [](int, int, int) { return 0.5f; });
    setDenseChannel(*last, 1, [](int, int, int) { return 0.5f; });
    // Count-only systems: the blended one keeps a count and no channels.
    addParticleSystem(*first, "Liquid", 10);
    addParticleSystem(*last, "Liquid", 20);
    fluidTesting::LogCapture log(false);
    Blend b;
    b.run(*first, *last, 0.5f, 0x000);
    ASSERT_EQ(b.result.code, 6);
    EXPECT_EQ(b.frame->particleSystem(0)->count, 15);
    EXPECT_NE(log.text().find("[WARNING] Particle system Liquid has no positions\n"),
              std::string::npos);
    EXPECT_FLOAT_EQ(cellOf(*b.frame, 1, 1, 1, 1), 0.5f); // the linear blend
}

TEST(IdHash01, StaysInTheUnitRange) {
    for (int64_t id :
         {int64_t(0), int64_t(1), int64_t(-1), INT64_MAX, INT64_MIN, int64_t(0x123456789abcLL)}) {
        const float h = idHash01(id);
        EXPECT_GE(h, 0.0f) << id;
        EXPECT_LE(h, 1.0f) << id;
    }
    // The two IDs differ in bit 32 alone, so particles whose IDs lie a multiple of 2^32 apart
    // survive or vanish together.
    EXPECT_EQ(idHash01(0x100000005LL), idHash01(5)); // the low 32 bits only
}

} // namespace
