/*
 * Runs the preview's gathering and drawing end to end on small frames built cell by cell, with a
 * drawer that records its input, a clock that can jump at each reading and an allocator that can
 * be told to fail. The fixture holds a cache slot that survives from one update to the next and
 * makes a new reader for each grid. Tests of the whole path call update() and compare the record
 * with values worked out by hand; the streamline tests load a reader and call the tracing
 * directly.
 */
#include "fluid/util/preview/preview_cache.h"

#include "fluid/cache/frame_data.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"
#include "platform/os/clock_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <vector>

namespace {

using namespace TRNUtils;

// What a drawer was given.
class Recorder : public ViewportDrawDelegator {
public:
    void begin(const PreviewSettings& s, const float t[12], int64_t p, int64_t l, bool n) override {
        settings = s;
        std::copy(t, t + 12, transform);
        points = p;
        lines = l;
        newData = n;
        pointEntries.clear();
        lineEntries.clear();
        pointCalls = lineCalls = 0;
        ended = false;
    }
    void drawPoints(const PointEntry* e, int32_t n) override {
        pointEntries.insert(pointEntries.end(), e, e + n);
        ++pointCalls;
    }
    void drawLines(const LineEntry* e, int32_t n) override {
        lineEntries.insert(lineEntries.end(), e, e + n);
        ++lineCalls;
    }
    void end() override { ended = true; }

    PreviewSettings settings;
    float transform[12] = {};
    // -1 tells a drawer that was never begun from one given an empty preview, for which begin
    // passes 0.
    int64_t points = -1, lines = -1;
    bool newData = false, ended = false;
    std::vector<PointEntry> pointEntries;
    std::vector<LineEntry> lineEntries;
    int pointCalls = 0, lineCalls = 0;
};

PreviewSettings smokeOnly() {
    PreviewSettings s;
    s.showTemperature = s.showRgb = 0;
    s.showSmoke = 1;
    s.autoRanges = 0;
    return s;
}

class PreviewGather : public ::testing::Test {
protected:
    // Runs before the first fixture object exists, so the variable is set when a WinThreadManager
    // member is constructed. Expectations such as 2,048 of 4,096 cells a thread count on two
    // workers.
    static void SetUpTestSuite() { setenv("KOVA_NUM_THREADS", "2", 1); }
    void SetUp() override { TRNUtils::setGlobalThreadManager(&manager); }
    // Runs even after a failed ASSERT, so a cache or a forced allocation failure does not reach
    // the next test. The cache goes first, while the thread manager is still installed.
    void TearDown() override {
        destroyPreviewCache(&cache);
        TRNUtils::releaseGlobalThreadManager();
        KUtils::vallocTesting::reset();
    }
    // The reader copies the size at construction: a fresh one for each grid.
    void grid(int nx, int ny, int nz) {
        // The size must be in the frame before the reader is made, because the reader's
        // constructor copies it. It copies the transform too, so a test sets gridTransform before
        // calling this.
        cacheTesting::setSize(frame, nx, ny, nz);
        reader = std::make_unique<PreviewDataReaderFrame>(&frame);
    }
    void channel(int id, const cacheTesting::CellFunction& f) {
        cacheTesting::setDenseChannel(frame, id, f);
    }
    // The first call in a test fills the null slot and later ones reuse that cache. Results 1 and
    // 3 come from the gathering, 2 from the drawing.
    int update(const PreviewSettings& s) {
        return updateAndDrawPreview(s, *reader, &cache, drawer);
    }

    KovaOS::FakeClock clock;
    // Declared after the clock it refers to: members are destroyed in reverse order, so the scope
    // ends before the clock goes.
    KovaOS::ClockScope scope{clock};
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    TorvaneFrameData frame;
    std::unique_ptr<PreviewDataReaderFrame> reader;
    PreviewVoxelCache* cache = nullptr;
    Recorder drawer;
};

TEST_F(PreviewGather, PointsAndLinesOfASmallGrid) {
    // 6 x 5 x 4 cells; object to grid: scale 2, offset (1, 2, 3), so a cell (x, y, z) is drawn
    // at ((x - 1) / 2, (y - 2) / 2, (z - 3) / 2). Smoke x / 5 (accepted from x = 1); velocity
    // (20, 0, 0) in the cells with z = 3 (lines there).
    const float t[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3};
    std::copy(t, t + 12, frame.gridTransform);
    grid(6, 5, 4);
    channel(2, [](int x, int, int) { return float(x) / 5.0f; });
    channel(4, [](int, int, int z) { return z == 3 ? 20.0f : 0.0f; });
    channel(5, [](int, int, int) { return 0.0f; });
    channel(6, [](int, int, int) { return 0.0f; });
    PreviewSettings s = smokeOnly();
    s.showVelocity = 1;
    s.velocityRange[0] = 10;
    s.velocityRange[1] = 40;
    ASSERT_EQ(update(s), 0);
    using Point = std::tuple<float, float, float, uint32_t>;
    std::vector<Point> want, got;
    std::vector<std::tuple<float, float, float, uint32_t, float>> wantLines, gotLines;
    auto pack = [](float r, float g, float b) {
        auto c = [](float v) { return uint32_t(std::min(255.0f, std::floor(256.0f * v))); };
        return c(r) | c(g) << 8 | c(b) << 16;
    };
    for (int z = 0; z < 4; ++z) {
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 6; ++x) {
                const float v = float(x) / 5.0f;
                const float p[3] = {(x - 1) / 2.0f, (y - 2) / 2.0f, (z - 3) / 2.0f};
                // smoke grey 0.2 -> 0.8 over [0.01, 1]; velocity black -> (0.5, 0, 0.5)
                const float g = 0.2f + 0.6f * (v - 0.01f) / 0.99f;
                const bool smoke = x >= 1;
                if (z == 3) {
                    const float w = (20.0f - 10.0f) / 30.0f;
                    const int n = smoke ? 2 : 1;
                    // A cell's colour is the mean over its accepted channels. For x = 5, z = 3 the
                    // grey is 0.8 and w is 1/3, so red is (0.8 + 0.167) / 2 = 0.483, packed as
                    // 123, and green is 0.4, packed as 102. At x = 0 the velocity stands alone
                    // with n = 1.
                    const float r = ((smoke ? g : 0.0f) + 0.5f * w) / float(n);
                    const float gg = (smoke ? g : 0.0f) / float(n);
                    // 3 x 20 / 40 cells before the inverse: 0.75 object units
                    wantLines.emplace_back(p[0], p[1], p[2], pack(r, gg, r), 0.75f);
                } else if (smoke) {
                    want.emplace_back(p[0], p[1], p[2], pack(g, g, g));
                }
            }
        }
    }
    for (const PointEntry& e : drawer.pointEntries) {
        got.emplace_back(e.position[0], e.position[1], e.position[2], e.colour);
    }
    for (const LineEntry& e : drawer.lineEntries) {
        gotLines.emplace_back(e.position[0], e.position[1], e.position[2], e.colour, e.vector[0]);
    }
    // The order of the entries depends on which worker filled its chunk when, so both sides are
    // sorted. Positions come first in the tuple and differ for each cell, so a colour one step off
    // cannot pair the wrong cells.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    std::sort(wantLines.begin(), wantLines.end());
    std::sort(gotLines.begin(), gotLines.end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_FLOAT_EQ(std::get<0>(got[i]), std::get<0>(want[i])) << i;
        EXPECT_FLOAT_EQ(std::get<2>(got[i]), std::get<2>(want[i])) << i;
        // colours within one step of 256 (float rounding of the blend)
        for (int ch = 0; ch < 3; ++ch) {
            const int a = int((std::get<3>(got[i]) >> (8 * ch)) & 0xFF);
            const int b = int((std::get<3>(want[i]) >> (8 * ch)) & 0xFF);
            EXPECT_NEAR(a, b, 1) << i;
        }
    }
    ASSERT_EQ(gotLines.size(), wantLines.size());
    for (size_t i = 0; i < gotLines.size(); ++i) {
        EXPECT_FLOAT_EQ(std::get<0>(gotLines[i]), std::get<0>(wantLines[i])) << i;
        EXPECT_FLOAT_EQ(std::get<4>(gotLines[i]), std::get<4>(wantLines[i])) << i;
        for (int ch = 0; ch < 3; ++ch) {
            const int a = int((std::get<3>(gotLines[i]) >> (8 * ch)) & 0xFF);
            const int b = int((std::get<3>(wantLines[i]) >> (8 * ch)) & 0xFF);
            EXPECT_NEAR(a, b, 1) << i;
        }
    }
    EXPECT_EQ(drawer.points, int64_t(want.size()));
    EXPECT_EQ(drawer.lines, int64_t(wantLines.size()));
    EXPECT_EQ(drawer.transform[9], 1.0f); // T, as the frame has it
    EXPECT_TRUE(drawer.newData);
    EXPECT_TRUE(drawer.ended);
}

TEST_F(PreviewGather, GathersOnlyWhenTheDataOrTheSettingsChange) {
    grid(4, 4, 4);
    channel(2, [](int x, int, int) { return 0.5f; });
    PreviewSettings s = smokeOnly();
    ASSERT_EQ(update(s), 0);
    EXPECT_TRUE(drawer.newData);
    ASSERT_EQ(update(s), 0);
    EXPECT_FALSE(drawer.newData); // the same chunks drawn again
    EXPECT_EQ(drawer.points, 64);
    // Each single-word change gathers again.
    for (int w = 0; w < 71; w += 7) {
        PreviewSettings c = s;
        int32_t word = c.word(w);
        // Flips the lowest bit of one 32-bit word, for a float the smallest possible step, so the
        // comparison of settings has to be exact. Each c starts from s, so the changes do not add
        // up.
        word ^= 1;
        std::memcpy(reinterpret_cast<char*>(&c) + 4 * w, &word, 4);
        if (w == 63 || w == 64) { // downsampling, section axis: keep them sensible
            continue;
        }
        ASSERT_NE(update(c), 3) << w;
        EXPECT_TRUE(drawer.newData) << w;
        // Going back to s is a change as well, measured against the settings gathered last.
        ASSERT_EQ(update(s), 0);
        EXPECT_TRUE(drawer.newData) << w;
    }
}

TEST_F(PreviewGather, AllChannelsThreshold) {
    grid(4, 1, 1);
    channel(1, [](int x, int, int) { return x < 2 ? 2000.0f : 0.0f; }); // temperature in x 0, 1
    channel(2, [](int x, int, int) { return x % 2 ? 0.5f : 0.0f; });    // smoke in x 1, 3
    PreviewSettings s = smokeOnly();
    s.showTemperature = 1;
    s.allChannels = 1;
    ASSERT_EQ(update(s), 0);
    ASSERT_EQ(drawer.pointEntries.size(), 1u); // only x = 1 has both
    EXPECT_EQ(drawer.pointEntries[0].position[0], 1.0f);
    s.allChannels = 0;
    ASSERT_EQ(update(s), 0);
    EXPECT_EQ(drawer.pointEntries.size(), 3u);
    // One channel shown: as without the setting.
    s.showTemperature = 0;
    s.allChannels = 1;
    ASSERT_EQ(update(s), 0);
    EXPECT_EQ(drawer.pointEntries.size(), 2u);
    // Smoke, velocity and forces: velocity and forces count once (threshold 1); forces with
    // |F| = 0 accepted give the second channel of every smoky cell.
    s.showVelocity = s.showForces = 1;
    // The frame reader clears its force slots, so each cell counts as |F| = 0, which a range
    // starting at 0 accepts. That adds one to each count but no vector: x = 1 and 3 reach 2 and
    // stay points, x = 0 and 2 stop at 1 and are left out.
    s.forceRange[0] = 0;
    ASSERT_EQ(update(s), 0);
    EXPECT_EQ(drawer.pointEntries.size(), 2u);
}

TEST_F(PreviewGather, TimeLimitMakesThePreviewCoarser) {
    grid(16, 16, 16); // 2,048 cells a thread
    channel(2, [](int, int, int) { return 0.5f; });
    PreviewSettings s = smokeOnly();
    clock.setThreadCpuStep(0.25); // every reading 250 ms later
    EXPECT_EQ(update(s), 1);
    PreviewSettings back;
    ASSERT_TRUE(copyPreviewSettings(&cache, back));
    // The step up is in the cache's settings; the caller's s still holds downsampling 0 and is
    // passed again below.
    EXPECT_EQ(back.downsampling, 1);
    EXPECT_EQ(cache->points.filledChunks(), 0);
    // With the automatic reduction off, the same clock steps stop neither the gathering nor the
    // drawing.
    s.autoReduction = 0;
    EXPECT_EQ(update(s), 0);
    EXPECT_EQ(drawer.points, 16 * 16 * 16);
}

TEST_F(PreviewGather, ChunksAndBlocks) {
    const struct {
        int cells;
        int64_t chunks;
        int allocated;
    } cases[] = {{4096, 1, 16}, {4097, 2, 16}, {16 * 4096 + 1, 17, 32}};
    // The grid is a single row, taken by one worker: 4,096 points fill one chunk, one more opens a
    // second, and 65,537 need 17 chunks and so a second block of 16. Two workers sharing the row
    // would spread 4,096 points over two chunks.
    for (const auto& c : cases) {
        destroyPreviewCache(&cache);
        grid(c.cells, 1, 1);
        frame.releaseAllSlots();
        channel(2, [](int, int, int) { return 0.5f; });
        PreviewDataReaderFrame r(&frame);
        ASSERT_EQ(updateAndDrawPreview(smokeOnly(), r, &cache, drawer), 0) << c.cells;
        EXPECT_EQ(cache->points.filledChunks(), c.chunks) << c.cells;
        EXPECT_EQ(cache->points.chunksAllocated, c.allocated) << c.cells;
        EXPECT_EQ(drawer.points, c.cells);
        EXPECT_EQ(drawer.pointCalls, c.chunks);
    }
}

TEST_F(PreviewGather, SectionOutsideTheGridDrawsNothing) {
    grid(4, 4, 4);
    channel(2, [](int, int, int) { return 0.5f; });
    PreviewSettings s = smokeOnly();
    s.sectionAxis = 2;
    // Grid levels run from 0 to 3; a plane past them is an empty preview and not a failure.
    s.sectionLevel = 9;
    EXPECT_EQ(update(s), 0);
    EXPECT_EQ(drawer.points, 0);
    s.sectionLevel = 1; // the plane z = 1
    EXPECT_EQ(update(s), 0);
    EXPECT_EQ(drawer.points, 16);
    for (const PointEntry& e : drawer.pointEntries) {
        EXPECT_EQ(e.position[2], 1.0f);
    }
}

TEST_F(PreviewGather, OutOfMemoryRetriesCoarser) {
    grid(8, 8, 8);
    channel(2, [](int, int, int) { return 0.5f; });
    PreviewSettings s = smokeOnly();
    // No chunk block can be had: 40 attempts, each one step coarser, then 3.
    KUtils::vallocTesting::failAbove(sizeof(PointChunk) * 8);
    EXPECT_EQ(update(s), 3);
    PreviewSettings back;
    ASSERT_TRUE(copyPreviewSettings(&cache, back));
    EXPECT_EQ(back.downsampling, 40);
    KUtils::vallocTesting::reset();
    EXPECT_EQ(update(s), 0);
    EXPECT_EQ(drawer.points, 512);
    // No cache can be made.
    PreviewVoxelCache* other = nullptr;
    // The next allocation is the cache's own; the slot must stay null when it fails.
    KUtils::vallocTesting::failNext(1);
    EXPECT_EQ(updateAndDrawPreview(s, *reader, &other, drawer), 3);
    EXPECT_EQ(other, nullptr);
}

TEST_F(PreviewGather, DrawingTimeLimit) {
    // Rows y 0..2 smoke points (3 chunks), rows 3, 4 velocity lines (2 chunks).
    grid(4096, 5, 1);
    channel(2, [](int, int, int) { return 0.5f; });
    // One row is 4,096 cells and fills one chunk, whether of points or of lines. Speed 100 gives
    // the lines; at speed 0 the rows 0 to 2 show smoke alone.
    channel(4, [](int, int y, int) { return y >= 3 ? 100.0f : 0.0f; });
    channel(5, [](int, int, int) { return 0.0f; });
    channel(6, [](int, int, int) { return 0.0f; });
    PreviewSettings s = smokeOnly();
    s.showVelocity = 1;
    ASSERT_EQ(update(s), 0);
    EXPECT_EQ(drawer.pointCalls, 3);
    EXPECT_EQ(drawer.lineCalls, 2);
    clock.setThreadCpuStep(0.05); // 50 ms a reading: the second chunk passes 80 ms
    EXPECT_EQ(drawPreviewCache(*cache, drawer), 2);
    EXPECT_EQ(drawer.pointCalls, 2);
    EXPECT_EQ(drawer.lineCalls, 1);     // the first line chunk still drawn
    EXPECT_EQ(drawer.points, 3 * 4096); // begin has the counts
    // The drawing limit raises the cache's downsampling by one step, as the gathering limit does.
    EXPECT_EQ(cache->settings.downsampling, 1);
}

TEST_F(PreviewGather, Streamlines) {
    PreviewSettings s = smokeOnly();
    s.showSmoke = 0;
    s.showStreamlines = 1;
    s.streamlineSpeedRange[0] = 0.5f;
    s.streamlineSpeedRange[1] = 2.0f;
    const struct {
        int nx, nz, down, steps;
        std::vector<uint32_t> indices;
    } cases[] = {
        // Velocity (1, 0, 0): lines of 4, 3 and 2 points; the last seed's one point dropped.
        {4, 1, 0, 10, {0, 1, 2, 3, ~0u, 4, 5, 6, ~0u, 7, 8, ~0u}},
        // Steps 5: at most 5 points (seeds 0 and 3 of a stride of 3 in an 8-cell row).
        {8, 1, 2, 5, {0, 1, 2, 3, 4, ~0u, 5, 6, 7, 8, 9, ~0u, 10, 11, ~0u}},
        // Two threads each tracing one 3-point line (seeds z = 0 and z = 3, stride 3).
        {3, 4, 2, 10, {0, 1, 2, ~0u, 3, 4, 5, ~0u}},
    };
    // An index names a point and ~0u ends a line. In the first case the seeds x = 0, 1, 2 and 3
    // walk to x = 3 in steps of one cell and give 4, 3, 2 and 1 points; the single point is left
    // out, so the numbering ends at 8.
    for (const auto& c : cases) {
        frame.releaseAllSlots();
        grid(c.nx, 1, c.nz);
        channel(4, [](int, int, int) { return 1.0f; });
        channel(5, [](int, int, int) { return 0.0f; });
        channel(6, [](int, int, int) { return 0.0f; });
        PreviewDataReaderFrame r(&frame);
        PreviewSettings t = s;
        t.downsampling = c.down;
        t.streamlineSteps = c.steps;
        // load() asks the frame for the channels that the reader's settings show, so these go in
        // first. Calling the tracing directly skips the update that would otherwise load.
        r.settings = t;
        ASSERT_TRUE(r.load());
        PreviewVoxelCache local;
        local.settings = t;
        ASSERT_EQ(gatherPreviewStreamlines(local, r, t), 0);
        const std::vector<uint32_t> got(local.streamlineIndices.data,
                                        local.streamlineIndices.data +
                                            local.streamlineIndices.count);
        EXPECT_EQ(got, c.indices) << c.nx;
        // Each point takes two Vec3, so point i sits at elements 2i and 2i + 1, and the first case
        // has 18 elements for 9 points.
        const int64_t points =
            int64_t(std::count_if(got.begin(), got.end(), [](uint32_t i) { return i != ~0u; }));
        EXPECT_EQ(local.streamlineVertices.count, 2 * points) << c.nx;
        EXPECT_EQ(local.streamlineVertices[1].x, 1.0f); // the velocity after the position
    }
    // A seed outside the speed range gives no line.
    PreviewDataReaderFrame r(&frame);
    PreviewSettings slow = s;
    slow.streamlineSpeedRange[0] = 1.5f;
    r.settings = slow;
    ASSERT_TRUE(r.load());
    PreviewVoxelCache none;
    ASSERT_EQ(gatherPreviewStreamlines(none, r, slow), 0);
    EXPECT_EQ(none.streamlineIndices.count, 0);
}

TEST_F(PreviewGather, StreamlinesOnAPlaneStayInTheSlab) {
    grid(4, 1, 3);
    channel(4, [](int, int, int) { return 1.0f; });
    channel(5, [](int, int, int) { return 0.0f; });
    // Tilts the line out of the plane: the speed is sqrt(1.04) = 1.02, so a step of one cell
    // raises z by 0.2 / 1.02 = 0.196.
    channel(6, [](int, int, int) { return 0.2f; });
    PreviewSettings s = smokeOnly();
    s.showSmoke = 0;
    s.showStreamlines = 1;
    s.streamlineSpeedRange[0] = 0.5f;
    s.streamlineSpeedRange[1] = 2.0f;
    s.streamlineSteps = 10;
    s.sectionAxis = 2;
    s.sectionLevel = 1;
    reader->settings = s;
    ASSERT_TRUE(reader->load());
    PreviewVoxelCache local;
    local.settings = s;
    ASSERT_EQ(gatherPreviewStreamlines(local, *reader, s), 0);
    ASSERT_GT(local.streamlineVertices.count, 0);
    // Steps over the velocity after each position. The slab reaches half a cell to either side of
    // z = 1.
    for (int64_t i = 0; i < local.streamlineVertices.count; i += 2) {
        EXPECT_GT(local.streamlineVertices[i].z, 0.5f);
        EXPECT_LT(local.streamlineVertices[i].z, 1.5f);
    }
    // z 1, 1.196, 1.392: three points from the first seed (a step of one cell along v)
    EXPECT_EQ(local.streamlineIndices[3], ~0u);
}

} // namespace
