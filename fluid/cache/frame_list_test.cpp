/*
 * Checks how a playback turns a scene time into a cache time, and how it loads, shares and drops
 * the frame found there. The mapping and grid scale functions are tested through plain values. The
 * fixture writes small frame files to a temporary folder and drives FramePlayback::loadFrame,
 * judging it by result code, frame pointer and reference count. In these tests code 6 comes with a
 * newly set frame, 1 with an unchanged state, 0 with nothing to load and 7 with a damaged file.
 * Playbacks share one process-wide frame list, so its length is compared before and after each
 * fixture test.
 */
#include "fluid/cache/frame_list.h"
#include "fluid/cache/testing/ixt_builder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <string>

using namespace cacheTesting;
namespace fs = std::filesystem;

namespace {

// Ticks per frame, so 240 ticks in the tables below is frame 1.5.
constexpr int kTicks = 160;

TEST(MapTimeToCacheFrame, Table) {
    struct Case {
        int mode;
        float speed;
        int offset, at, length, loadNearest, joint;
        float frameIndex;
        int time;     // ticks
        int expected; // ticks
        float weight;
        int partner;
    };
    // In mode 0 the result is (time - at) * speed + offset, in frames: (10 - 2) * 1 + 3 = 11. With
    // offset 5 and length 10 the range is 5 to 15: time 0 gives 3 and clamps to 5, time 40 gives
    // 43 and clamps to 15. Mode 1 returns frameIndex itself, 4.5 * 160 = 720. In mode 2 the time
    // wraps by the length, so 23 becomes 3.
    const Case cases[] = {
        // Mode 0: no length never clamps; offsets and start.
        {0, 1, 0, 0, 0, 0, 0, 0, -5 * kTicks, -5 * kTicks, -1, 0},
        {0, 1, 3, 2, 0, 0, 0, 0, 10 * kTicks, 11 * kTicks, -1, 0},
        {0, 0.5f, 0, 0, 0, 0, 0, 0, 3 * kTicks, 240, -1, 0},
        // Nearest clamping at both ends; without it the sentinel.
        {0, 1, 5, 2, 10, 1, 0, 0, 0, 5 * kTicks, -1, 0},
        {0, 1, 5, 2, 10, 1, 0, 0, 40 * kTicks, 15 * kTicks, -1, 0},
        {0, 1, 5, 2, 10, 0, 0, 0, 40 * kTicks, INT_MIN, -1, 0},
        {0, 1, 5, 2, 10, 0, 0, 0, 0, INT_MIN, -1, 0},
        // Mode 1 ignores speed, start and offset.
        {1, 3, 7, 9, 0, 0, 0, 4.5f, 99 * kTicks, 720, -1, 0},
        // Mode 2, length 10, joint 2: weights 1, 1/3, -1 at d = 0, 2, 3; partner offset + d + 10.
        {2, 1, 4, 0, 10, 0, 2, 0, 0, 4 * kTicks, 1.0f, 14},
        {2, 1, 4, 0, 10, 0, 2, 0, 2 * kTicks, 6 * kTicks, 1.0f / 3.0f, 16},
        {2, 1, 4, 0, 10, 0, 2, 0, 3 * kTicks, 7 * kTicks, -1, 0},
        {2, 1, 4, 0, 10, 0, 2, 0, 10 * kTicks, 4 * kTicks, 1.0f, 14}, // wraps to 0
        {2, 1, 0, 0, 10, 0, 0, 0, 23 * kTicks, 3 * kTicks, -1, 0},
        // Other modes pass d through.
        {5, 2, 7, 9, 10, 1, 2, 3, 12 * kTicks, 12 * kTicks, -1, 0},
    };
    for (const Case& c : cases) {
        PlaybackParams p;
        p.animMode = c.mode;
        p.playSpeed = c.speed;
        p.inputOffset = c.offset;
        p.playAt = c.at;
        p.inputLength = c.length;
        p.loadNearest = c.loadNearest;
        p.loopJoint = c.joint;
        p.frameIndex = c.frameIndex;
        // Neither start value occurs as an expected result in the table, so a call that leaves an
        // output unwritten fails the row.
        float w = 0;
        int partner = -9;
        EXPECT_EQ(mapTimeToCacheFrame(c.time, kTicks, true, p, &w, &partner), c.expected)
            << "mode " << c.mode << " time " << c.time;
        EXPECT_NEAR(w, c.weight, 1e-6) << "mode " << c.mode << " time " << c.time;
        EXPECT_EQ(partner, c.partner) << "mode " << c.mode << " time " << c.time;
    }
    // With the third argument false the time comes back unmapped, 100 in spite of speed 3, and
    // both outputs may be null.
    PlaybackParams p;
    p.playSpeed = 3;
    EXPECT_EQ(mapTimeToCacheFrame(100, kTicks, false, p, nullptr, nullptr), 100);
}

TEST(MapTimeToCacheFrame, HostileValuesAnswer) {
    PlaybackParams loop;
    loop.animMode = 2;
    loop.inputLength = 10;
    // Time 10 * kTicks is one past the loop and must wrap to 0. A plain C++ remainder of a
    // negative time is negative, so -1 and INT_MIN test that the wrap comes back up into the range
    // 0 to 1599.
    for (int time : {0, 10 * kTicks, -1, INT_MIN, INT_MAX}) {
        const int t = mapTimeToCacheFrame(time, kTicks, true, loop, nullptr, nullptr);
        EXPECT_GE(t, 0) << time;
        EXPECT_LT(t, 10 * kTicks) << time;
    }
    // These speeds push the product out of the int range, to zero, below zero or to NaN. No result
    // is compared: the calls have only to return.
    for (float speed : {1e30f, 0.0f, -3.0f, NAN}) {
        for (int length : {10, -5, 0}) {
            PlaybackParams p;
            p.playSpeed = speed;
            p.inputLength = length;
            for (int mode : {0, 2}) {
                p.animMode = mode;
                mapTimeToCacheFrame(12345, kTicks, true, p, nullptr, nullptr); // answers
            }
        }
    }
}

TEST(GridScale, Table) {
    float m[12];
    // The diagonal is 1 / 0.5 = 2, and without centring the translation stays 0.
    makeGridScale(0.5f, 10, 7, 4, 0, false, m);
    EXPECT_EQ(m[0], 2.0f);
    EXPECT_EQ(m[4], 2.0f);
    EXPECT_EQ(m[9], 0.0f);
    // With centring the translation is the middle of the 10 x 7 x 5 grid. Along y it is 3, not
    // 3.5, whereas z keeps its half at 2.5.
    makeGridScale(1.0f, 10, 7, 5, 0, true, m);
    EXPECT_EQ(m[0], 10.0f);
    EXPECT_EQ(m[8], 5.0f);
    EXPECT_EQ(m[9], 5.0f);
    EXPECT_EQ(m[10], 3.0f);
    EXPECT_EQ(m[11], 2.5f);
    makeGridScale(1.0f, 10, 7, 5, 1, true, m);
    EXPECT_EQ(m[5], 5.0f); // the z row moved up
    EXPECT_EQ(m[7], 7.0f);
}

// Native frames in a temp folder: frame number N, smoke in a 2 x 2 x 1 grid.
class Playback : public ::testing::Test {
protected:
    // mkdtemp replaces the X letters in place, so the name has to be a writable array. The
    // baseline is taken relative to whatever the process already has listed.
    void SetUp() override {
        char name[] = "/tmp/playback_XXXXXX";
        dir = mkdtemp(name);
        baseline = FrameDataArray::listed();
    }
    // Runs after the test body's local playbacks are destroyed, so a frame still listed beyond the
    // baseline means a reference that was never dropped.
    void TearDown() override {
        EXPECT_EQ(FrameDataArray::listed(), baseline);
        fs::remove_all(dir);
    }
    // Writes one frame file under the name the pattern resolves to. Tag 4 carries the frame number
    // and tag 8 the value that frameTime() returns. A damaged file lacks its last 3 bytes.
    std::string write(int frame, float value = 1.0f, bool damaged = false) {
        IxtBuilder b(5);
        b.tag(1).body.i32(0);
        b.tag(4).body.i32(frame);
        b.tag(8).body.f32(value);
        Bytes bytes = b.build();
        if (damaged) {
            bytes.resize(bytes.size() - 3);
        }
        char file[64];
        std::snprintf(file, sizeof file, "/fire_%04d.ixt", frame);
        const std::string p = dir + file;
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
    std::string pattern() const { return dir + "/fire_####.ixt"; }
    // Asks for a frame at its whole time, frame * ticks, unless timeTicks is 0 or more, in which
    // case that exact time is used and `frame` is ignored. The fractional test needs the second
    // form.
    int load(FramePlayback& p, int frame, int kind = 0, bool exact = true, int ticks = kTicks,
             int timeTicks = -1) {
        FrameLoadResult r;
        const float zero[3] = {0, 0, 0};
        p.loadFrame(r, timeTicks >= 0 ? timeTicks : frame * ticks, pattern().c_str(), 0, ticks,
                    zero, 1.0f, true, false, exact, 0, kind, "");
        return r.code;
    }

    std::string dir;
    int baseline = 0;
};

TEST_F(Playback, RepeatedRequestKeepsTheFrameAndTwoPlaybacksShareIt) {
    write(1);
    write(2);
    {
        FramePlayback a;
        ASSERT_EQ(load(a, 1), 6);
        TorvaneFrameData* first = a.currentFrame;
        EXPECT_EQ(first->frameNumber, 1);
        // The repeated request must keep the pointer as well as return 1, since a reload could
        // yield an equal frame at another address.
        EXPECT_EQ(load(a, 1), 1);
        EXPECT_EQ(a.currentFrame, first);
        FramePlayback b;
        ASSERT_EQ(load(b, 1), 6);
        EXPECT_EQ(b.currentFrame, first);
        // One reference for each playback, yet a single entry in the list. When `a` moves on to
        // frame 2 its reference goes and `b` alone keeps frame 1 alive.
        EXPECT_EQ(first->refCount, 2);
        EXPECT_EQ(FrameDataArray::listed(), baseline + 1);
        ASSERT_EQ(load(a, 2), 6);
        EXPECT_EQ(first->refCount, 1);
    }
    EXPECT_EQ(FrameDataArray::listed(), baseline); // both released: deleted and unlisted
}

TEST_F(Playback, NearestLoadingResolvingToTheSameFileKeepsTheFrame) {
    write(1);
    write(5);
    FramePlayback p;
    ASSERT_EQ(load(p, 1, 0, false), 6);
    TorvaneFrameData* f = p.currentFrame;
    // Frame 2 has no file. Nearest loading settles on frame 1, which is 1 away against 3 for frame
    // 5, and that is the file already held.
    EXPECT_EQ(load(p, 2, 0, false), 1);
    EXPECT_EQ(p.currentFrame, f);
    EXPECT_EQ(load(p, 5, 0, false), 6);
    EXPECT_EQ(p.currentFrame->frameNumber, 5);
}

TEST_F(Playback, RewrittenFileReloads) {
    write(1, 1.0f);
    FramePlayback a;
    ASSERT_EQ(load(a, 1), 6);
    TorvaneFrameData* old = a.currentFrame;
    EXPECT_EQ(old->frameTime(), 1.0);
    // Same second, other size and contents.
    IxtBuilder b(5);
    b.tag(4).body.i32(1);
    b.tag(8).body.f32(7.0f);
    b.chunk(1001, ByteSink().i32(3).raw({'n', 'e', 'w'}).bytes);
    const Bytes bytes = b.build();
    FILE* f = std::fopen((dir + "/fire_0001.ixt").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // `a` still holds the old frame, so it is listed under this very path. A lookup by path alone
    // would hand it to `c`; a different pointer and time 7 show that the change on disk was
    // noticed.
    FramePlayback c;
    ASSERT_EQ(load(c, 1), 6);
    EXPECT_NE(c.currentFrame, old);
    EXPECT_EQ(c.currentFrame->frameTime(), 7.0);
}

TEST_F(Playback, HeaderOnlyThenFull) {
    write(1);
    FramePlayback p;
    // Kind 3 loads the header alone. The full request after it can't be answered by that frame and
    // must load again, replacing it.
    ASSERT_EQ(load(p, 1, 3), 6);
    EXPECT_TRUE(p.currentFrame->flags & TorvaneFrameDataMinimal::kHeaderOnly);
    ASSERT_EQ(load(p, 1, 0), 6);
    EXPECT_FALSE(p.currentFrame->flags & TorvaneFrameDataMinimal::kHeaderOnly);
    EXPECT_EQ(load(p, 1, 3), 1); // a full frame answers a header request
}

TEST_F(Playback, FailuresRememberedUnlessMissing) {
    write(1, 1.0f, /*damaged*/ true);
    FramePlayback p;
    EXPECT_EQ(load(p, 1), 7);
    EXPECT_EQ(p.currentFrame, nullptr);
    // The second request for the damaged frame reports no change instead of failing again with 7.
    EXPECT_EQ(load(p, 1), 1);
    EXPECT_EQ(load(p, 3), 0); // missing: code 3, not remembered
    EXPECT_EQ(load(p, 3), 0);
    // Still frame 1's time, 160. Had the missing frame 3 been remembered, this would be 480.
    EXPECT_EQ(p.failureTime, 1 * kTicks);
}

TEST_F(Playback, FractionsBlendOnlyAbove1e5) {
    write(0);
    write(1);
    FramePlayback p;
    // A million ticks per frame makes tick 10 the fraction 1e-5 and tick 11 the fraction 1.1e-5.
    // At 160 ticks the smallest step would be 0.00625, too coarse to reach the limit.
    const int ticks = 1000000;
    EXPECT_EQ(load(p, 0, 0, true, ticks, 10), 6); // 1e-5: exact
    EXPECT_EQ(p.blendSourceA, nullptr);
    EXPECT_EQ(p.currentFrame->frameNumber, 0);
    // 1.1e-5: a blend of frames 0 and 1, listed beside its two sources.
    EXPECT_EQ(load(p, 0, 0, true, ticks, 11), 6);
    ASSERT_NE(p.currentFrame, nullptr);
    EXPECT_EQ(p.currentFrame->frameNumber, 0);
    ASSERT_NE(p.blendSourceB, nullptr);
    EXPECT_EQ(p.blendSourceB->frameNumber, 1);
    // rfind from position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(std::string(p.currentFrame->filePath.c_str()).rfind("blend 0.00 of ", 0), 0u);
    EXPECT_EQ(FrameDataArray::listed(), baseline + 3);
}

TEST_F(Playback, EmptyTemplateMakesAnEmptyFrameWithTheAxisSwapOnce) {
    FramePlayback p;
    FrameLoadResult r;
    const float size[3] = {4, 3, 2};
    // An empty template reads no file: the frame is built from the size and the spacing 0.5, which
    // gives the scale 1 / 0.5 = 2.
    p.loadFrame(r, 0, "", 0, kTicks, size, 0.5f, true, false, true, 0, 0, "");
    EXPECT_EQ(r.code, 6);
    ASSERT_NE(p.currentFrame, nullptr);
    EXPECT_TRUE(p.currentFrame->axisFlag);
    // Swapping the y and z rows with one negation leaves -2 and 2 off the diagonal. A second swap
    // would bring both back to the diagonal and leave 0 here.
    EXPECT_EQ(p.currentFrame->gridTransform[5], -2.0f); // -(old z row)
    EXPECT_EQ(p.currentFrame->gridTransform[7], 2.0f);
    EXPECT_TRUE(p.currentFrame->flags & TorvaneFrameDataMinimal::kPrivate);
    const float zero[3] = {0, 0, 0};
    FramePlayback q;
    // With no template and a zero size there is nothing to build, hence code 0.
    q.loadFrame(r, 0, "", 0, kTicks, zero, 1.0f, true, false, true, 0, 0, "");
    EXPECT_EQ(r.code, 0);
}

TEST_F(Playback, UpdateReloadsAPrivateFrameWhenATripleChanges) {
    write(1);
    FramePlayback p;
    FramePlayback other;
    ASSERT_EQ(load(p, 1), 6);
    ASSERT_EQ(load(other, 1), 6);
    const bool off[5] = {false, false, false, false, false};
    const float triples[5][3] = {{0, 0.5f, 0.1f}, {0.2f, 0.5f, 0.1f}, {}, {}, {}};
    // The triples are filled in but their switches are off, so nothing has to be reloaded.
    EXPECT_EQ(p.update(off, triples, 0, kTicks), 0);
    const bool smoke[5] = {false, true, false, false, false};
    EXPECT_EQ(p.update(smoke, triples, 0, kTicks), 1);
    ASSERT_NE(p.currentFrame, nullptr);
    // Smoothing changes the values of the frame, so `p` gets one of its own and `other` keeps the
    // shared one as loaded.
    EXPECT_NE(p.currentFrame, other.currentFrame);
    EXPECT_TRUE(p.currentFrame->flags & TorvaneFrameDataMinimal::kPrivate);
    // Switch 1 lands at channel index 2: bit 2 of the mask is 0x4, and the threshold is the first
    // number of triple 1.
    EXPECT_EQ(p.smoothMask, 0x4);
    EXPECT_EQ(p.smoothThreshold[2], 0.2f);
    EXPECT_EQ(p.update(smoke, triples, 0, kTicks), 0);
}

} // namespace
