#include "fluid/cache/frame_list.h"
#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/cos_spectrum.h"
#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/scripted_shader.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

// A shader over a surface channel (slot 3) holding radius - distance from a centre: inside
// (above level 0) within the sphere.
struct SphereShader {
    explicit SphereShader(int n, float radius, Vector centre)
        : frame(makeDenseFrame(n, n, n, {{2, [=](int x, int y, int z) {
                                              const Vector d =
                                                  Vector(float(x), float(y), float(z)) - centre;
                                              return radius - length(d);
                                          }}})) {
        setGrid(shader, n, n, n);
        bindChannel(shader, kSlotSurface, *frame, 2);
        bindChannel(shader, kSlotTransparency, *frame, 2);
        shader.params.surfLevel = 0.0f;
        shader.params.displ2d = 1;
    }
    std::unique_ptr<TorvaneFrameData> frame;
    ScriptedShader shader;
};

int count(const std::vector<std::string>& calls, const std::string& what) {
    return int(std::count(calls.begin(), calls.end(), what));
}

bool finite(const Vector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

TEST(Displacement, SphereNormalsPointOutwards) {
    const Vector c{10.0f, 11.0f, 9.5f};
    SphereShader s(24, 6.0f, c);
    s.shader.setConstantMap(kMapDisplacement, {0.5f, 0.5f, 0.5f, 1});
    EXPECT_FALSE(s.shader.prepareDisplacement(false));
    EXPECT_TRUE(s.shader.flags & kVolFlagDisplaced);
    ASSERT_EQ(s.shader.displacementShift.count, 24 * 24 * 24);
    int surfaceCells = 0;
    for (int z = 0; z < 24; ++z) {
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) {
                const Vector p{float(x), float(y), float(z)};
                const float r = length(p - c);
                if (std::fabs(r - 6.0f) > 0.9f) {
                    continue;
                }
                ++surfaceCells;
                const int64_t i = x + 24 * (y + 24 * z);
                const Vector nrm = s.shader.displacementShift.data[i];
                ASSERT_NEAR(length(nrm), 1.0f, 1e-4f);
                EXPECT_GT(dot(nrm, (p - c) * (1.0f / r)), 0.9f) << x << " " << y << " " << z;
                // The smoothed surface point lies near the sphere.
                const float rp = length(s.shader.displacement.data[i] - c);
                EXPECT_NEAR(rp, 6.0f, 2.0f);
            }
        }
    }
    EXPECT_GT(surfaceCells, 300);
    const std::vector<std::string> calls = s.shader.callLog();
    for (int pass = 1; pass <= 4; ++pass) {
        EXPECT_EQ(count(calls, "progressTitle Calculating displacement (level 2), pass " +
                                   std::to_string(pass)),
                  1);
    }
    EXPECT_EQ(count(calls, "progressEnd"), 1);
}

// A cell at a grid border is its own missing neighbour: inside cell 0 of a 4 x 1 x 1 row sees no
// crossing on its -x side and its difference there uses its own value, so every normal points
// along +x. Were the row wrapped, cell 0's difference would vanish and cell 3 would point -x.
TEST(Displacement, BorderCellsAreTheirOwnNeighbours) {
    const float values[4] = {1, -1, -1, -1};
    auto frame = makeDenseFrame(4, 1, 1, {{2, [&](int x, int, int) { return values[x]; }}});
    ScriptedShader s;
    setGrid(s, 4, 1, 1);
    bindChannel(s, kSlotSurface, *frame, 2);
    s.params.surfLevel = 0.0f;
    s.params.displ2d = 1;
    s.setConstantMap(kMapDisplacement, {1, 1, 1, 1});
    EXPECT_FALSE(s.prepareDisplacement(true));
    ASSERT_EQ(s.displacementShift.count, 4);
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(s.displacementShift.data[x], Vector(1, 0, 0)) << x;
        // The surface points are weighted means of cells 0 and 1.
        const Vector d = s.displacement.data[x];
        EXPECT_GE(d.x, 0.0f) << x;
        EXPECT_LE(d.x, 1.0f) << x;
        EXPECT_EQ(d.y, 0.0f);
        EXPECT_EQ(d.z, 0.0f);
    }
}

TEST(Displacement, FarFromTheSurfaceTheWeightIsTooSmall) {
    // A small sphere in one corner of a 64-wide grid: the far corner's smoothed weight is below
    // 1e-6, which gives a zero normal and a zero point.
    SphereShader s(64, 3.0f, {4, 4, 4});
    s.shader.setConstantMap(kMapDisplacement, {1, 1, 1, 1});
    EXPECT_FALSE(s.shader.prepareDisplacement(true));
    const int64_t far = 63 + 64 * (63 + 64 * 63);
    EXPECT_EQ(s.shader.displacement.data[far], Vector{});
    EXPECT_EQ(s.shader.displacementShift.data[far], Vector{});
    for (int64_t i = 0; i < s.shader.displacement.count; ++i) {
        ASSERT_TRUE(finite(s.shader.displacement.data[i]));
        ASSERT_TRUE(finite(s.shader.displacementShift.data[i]));
    }
}

TEST(Displacement, NoInsideCellLeavesTheArrays) {
    SphereShader s(8, -1.0f, {4, 4, 4}); // radius below 0: nothing is inside
    const Vector marker{7, 8, 9};
    s.shader.displacement.setSize(3, &marker);
    s.shader.setConstantMap(kMapDisplacement, {1, 1, 1, 1});
    EXPECT_FALSE(s.shader.calcDisplacement(kMapDisplacement, true, false));
    EXPECT_FALSE(s.shader.flags & kVolFlagDisplaced);
    ASSERT_EQ(s.shader.displacement.count, 3);
    EXPECT_EQ(s.shader.displacement.data[2], marker);
    // The whole preparation still marks the displacement prepared.
    EXPECT_FALSE(s.shader.prepareDisplacement(false));
    EXPECT_TRUE(s.shader.flags & kVolFlagDisplaced);
    EXPECT_EQ(s.shader.displacement.count, 3);
}

TEST(Displacement, KindsThatComputeLittle) {
    struct Case {
        int displ2d;
        bool arraysEmpty;
        bool mapRead;
    };
    const Case cases[] = {{0, true, false}, {3, false, false}};
    for (const Case& c : cases) {
        SphereShader s(8, 3.0f, {4, 4, 4});
        s.shader.params.displ2d = c.displ2d;
        const Vector marker{1, 2, 3};
        s.shader.displacement.setSize(2, &marker);
        s.shader.setConstantMap(kMapDisplacement, {1, 1, 1, 1});
        EXPECT_FALSE(s.shader.prepareDisplacement(false));
        EXPECT_TRUE(s.shader.flags & kVolFlagDisplaced) << c.displ2d;
        EXPECT_EQ(s.shader.displacement.count == 0, c.arraysEmpty) << c.displ2d;
        EXPECT_EQ(count(s.shader.callLog(), "evalTexmap 6") > 0, c.mapRead) << c.displ2d;
    }
    // Without map 6 the arrays are emptied.
    SphereShader none(8, 3.0f, {4, 4, 4});
    const Vector marker{1, 2, 3};
    none.shader.displacement.setSize(2, &marker);
    EXPECT_FALSE(none.shader.prepareDisplacement(false));
    EXPECT_EQ(none.shader.displacement.count, 0);
    EXPECT_FALSE(none.shader.flags & kVolFlagDisplaced);
}

TEST(Displacement, SurfaceFromTextureMapIgnoresTheEarlierLevels) {
    SphereShader s(12, 0.0f, {6, 6, 6});
    s.shader.flags |= kVolFlagSurfaceTexmap;
    // Map 3's mean colour is the surface: a ball of radius 4.
    s.shader.setMap(kMapSurface, [](const Vector&, const Vector& p) {
        const float v = 4.0f - length(p - Vector(6, 6, 6));
        return AColor{v, v, v, 1};
    });
    s.shader.setConstantMap(kMapDisplacementA, {1, 1, 1, 1});
    s.shader.setConstantMap(kMapDisplacementB, {1, 1, 1, 1});
    s.shader.setConstantMap(kMapDisplacement, {1, 1, 1, 1});
    EXPECT_FALSE(s.shader.prepareDisplacement(false));
    const std::vector<std::string> calls = s.shader.callLog();
    EXPECT_EQ(count(calls, "evalTexmap 4"), 0);
    EXPECT_EQ(count(calls, "evalTexmap 5"), 0);
    EXPECT_EQ(count(calls, "evalTexmap 3"), 12 * 12 * 12);
    EXPECT_TRUE(s.shader.flags & kVolFlagDisplaced);
    // The normal beside the ball's +x side points along +x.
    const Vector n = s.shader.displacementShift.data[10 + 12 * (6 + 12 * 6)];
    EXPECT_GT(n.x, 0.9f);
}

// An abort in any pass: true, one progressEnd, flag 0x20 clear and the pass's temporaries
// freed. 16^3 cells give one update in passes 1, 2 and 4 and six in pass 3.
TEST(Displacement, AbortInEachPass) {
    struct Case {
        int abortAfter; // updates answered before the abort
        bool surfaceTexmap;
        int pass; // the pass that sees the abort
    };
    const Case cases[] = {{0, false, 1}, {0, true, 1}, {1, false, 2},
                          {4, false, 3}, {7, true, 3}, {8, false, 4}};
    const auto makeShader = [](SphereShader& s, bool surfaceTexmap) {
        s.shader.setConstantMap(kMapDisplacement, {1, 1, 1, 1});
        if (surfaceTexmap) {
            s.shader.flags |= kVolFlagSurfaceTexmap;
            s.shader.setMap(kMapSurface, [](const Vector&, const Vector& p) {
                const float v = 5.0f - length(p - Vector(8, 8, 8));
                return AColor{v, v, v, 1};
            });
        }
    };
    {
        // What lives for the process (the spectrum's elements and jobs) is made by a whole run.
        SphereShader warm(16, 5.0f, {8, 8, 8});
        makeShader(warm, false);
        ASSERT_FALSE(warm.shader.prepareDisplacement(false));
    }
    for (const Case& c : cases) {
        // Counted around the shader's whole life: its call log allocates too.
        const int64_t live = KUtils::vallocTesting::figures().liveBlocks;
        {
            SphereShader s(16, 5.0f, {8, 8, 8});
            makeShader(s, c.surfaceTexmap);
            s.shader.abortAfter = c.abortAfter;
            EXPECT_TRUE(s.shader.prepareDisplacement(false)) << c.abortAfter;
            EXPECT_FALSE(s.shader.flags & kVolFlagDisplaced) << c.abortAfter;
            const std::vector<std::string> calls = s.shader.callLog();
            EXPECT_EQ(count(calls, "progressEnd"), 1) << c.abortAfter;
            std::string lastTitle;
            for (const std::string& call : calls) {
                if (call.rfind("progressTitle", 0) == 0) {
                    lastTitle = call;
                }
            }
            EXPECT_EQ(lastTitle, "progressTitle Calculating displacement (level 2), pass " +
                                     std::to_string(c.pass))
                << c.abortAfter;
        }
        EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, live) << c.abortAfter;
    }
}

TEST(Displacement, HostileTextureValuesMoveNothing) {
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        SphereShader s(10, 3.0f, {5, 5, 5});
        s.shader.flags |= kVolFlagSurfaceTexmap;
        s.shader.setMap(kMapSurface, [bad](const Vector&, const Vector& p) {
            const float v = p.x == 5.0f ? bad : 3.0f - length(p - Vector(5, 5, 5));
            return AColor{v, v, v, 1};
        });
        s.shader.setMap(kMapDisplacement, [bad](const Vector&, const Vector&) {
            return AColor{bad, 1, 0, 1};
        });
        EXPECT_FALSE(s.shader.prepareDisplacement(false));
        for (int64_t i = 0; i < s.shader.displacement.count; ++i) {
            ASSERT_TRUE(finite(s.shader.displacement.data[i])) << bad;
            ASSERT_TRUE(finite(s.shader.displacementShift.data[i])) << bad;
        }
        // The inverse map of vectors that are not numbers maps every cell to itself.
        s.shader.params.displ2d = 2;
        s.shader.buildInverseDisplacement(kMapDisplacement);
        ASSERT_EQ(s.shader.displacement.count, 1000);
        EXPECT_EQ(s.shader.displacement.data[123], Vector(3, 2, 1));
    }
}

TEST(Displacement, InverseVectorMap) {
    struct Case {
        float shift; // every cell moved by (shift, 0, 0)
        int x;       // a cell of the row y = 2, z = 1
        float sourceX;
    };
    const Case cases[] = {
        {1.0f, 5, 4.0f},   // hit directly: the cell one to the left lands here
        {1.0f, 0, -1.0f},  // not reached: cell 1's source shifted by -1
        {1.4f, 3, 1.6f},   // 1.6 + 1.4 lands exactly on 3
        {10.0f, 5, 5.0f},  // nothing hit within two cells: itself
        {10.0f, 8, -2.0f}, // cell 10, two cells away, is hit from 0
    };
    for (const Case& c : cases) {
        SphereShader s(12, 3.0f, {6, 6, 6});
        s.shader.params.displ2d = 2;
        const float shift = c.shift;
        s.shader.setMap(kMapDisplacement, [shift](const Vector&, const Vector&) {
            return AColor{shift, 0, 0, 1};
        });
        s.shader.buildInverseDisplacement(kMapDisplacement);
        ASSERT_EQ(s.shader.displacement.count, 12 * 12 * 12);
        EXPECT_EQ(s.shader.displacementShift.count, 0);
        const Vector d = s.shader.displacement.data[c.x + 12 * (2 + 12 * 1)];
        EXPECT_NEAR(d.x, c.sourceX, 1e-5f) << c.shift << " " << c.x;
        EXPECT_EQ(d.y, 2.0f);
        EXPECT_EQ(d.z, 1.0f);
    }
}

TEST(Displacement, BakeReplacesTheFirstFourSlots) {
    // An earlier level with displ2d 3: the channels resampled at the cell moved by -t.
    auto frame = makeDenseFrame(8, 8, 8, {{2, [](int x, int, int) { return float(x); }}});
    ScriptedShader s;
    setGrid(s, 8, 8, 8);
    bindChannel(s, kSlotTransparency, *frame, 2);
    bindChannel(s, kSlotSurface, *frame, 2);
    s.params.displ2d = 3;
    s.params.sampler = 1;
    s.setConstantMap(kMapDisplacementA, {-2, 0, 0, 1}); // samples two cells further along +x
    EXPECT_FALSE(s.calcDisplacement(kMapDisplacementA, false, false));
    ASSERT_TRUE(s.channels[kSlotTransparency].present);
    EXPECT_EQ(s.channels[kSlotTransparency].data, s.displacedChannels[2].data);
    EXPECT_EQ(s.channelFrames[2], nullptr);
    const float* v = s.channels[kSlotTransparency].values();
    EXPECT_NEAR(v[3 + 8 * (4 + 8 * 4)], 5.0f, 1e-4f);
    EXPECT_FALSE(s.flags & kVolFlagDisplaced);
    // The frame's own channel is untouched.
    EXPECT_EQ(frame->getChannel(2)->values()[3 + 8 * (4 + 8 * 4)], 3.0f);
}

TEST(Displacement, ChannelReferences) {
    fluidTesting::LogCapture log(false);
    const int listed = FrameDataArray::listed();
    auto* frame = new TorvaneFrameData;
    frame->gridSize[0] = frame->gridSize[1] = frame->gridSize[2] = 2;
    ASSERT_TRUE(frame->slots[2].allocate(frame->gridSize));
    ASSERT_EQ(FrameDataArray::addRef(frame, true), frame);
    ChannelData* data = frame->slots[2].data;
    const int32_t dataRefs = data->refs.load();
    {
        ScriptedShader s;
        s.setChannelRef(frame, 2, frame->slots[2]);
        EXPECT_EQ(frame->refCount, 2);
        EXPECT_EQ(data->refs.load(), dataRefs + 1);
        EXPECT_EQ(s.channelFrames[2], frame);
        // Binding again drops the old hold first.
        s.setChannelRef(frame, 2, frame->slots[2]);
        EXPECT_EQ(frame->refCount, 2);
        EXPECT_EQ(data->refs.load(), dataRefs + 1);
        for (int k = 0; k < kChannelSlotCount; ++k) {
            s.setChannelRef(frame, k, frame->slots[2]);
        }
        EXPECT_EQ(frame->refCount, 1 + kChannelSlotCount);
        // An empty source empties the slot.
        s.setChannelRef(frame, 7, ChannelSlot{});
        EXPECT_FALSE(s.channels[7].present);
        EXPECT_EQ(s.channelFrames[7], nullptr);
        EXPECT_EQ(frame->refCount, kChannelSlotCount);
        s.releaseMapRefs();
        EXPECT_EQ(frame->refCount, 1);
        EXPECT_EQ(data->refs.load(), dataRefs);
        for (const ChannelSlot& c : s.channels) {
            EXPECT_FALSE(c.present);
        }
        s.setChannelRef(nullptr, 4, frame->slots[2]); // a slot without a frame
        EXPECT_EQ(frame->refCount, 1);
        s.setChannelRef(frame, -1, frame->slots[2]); // no such slot
        s.setChannelRef(frame, kChannelSlotCount, frame->slots[2]);
        EXPECT_EQ(frame->refCount, 1);
    }
    EXPECT_EQ(data->refs.load(), dataRefs);
    FrameDataArray::release(frame);
    EXPECT_EQ(FrameDataArray::listed(), listed);
}
