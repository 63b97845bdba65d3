/*
 * Checks the transparency map from its entry conditions down to its effect on a march. Tests of
 * optimizeVolumetrics need grids of at least 5000000 cells to get past the size gate, while the
 * marking rules are checked on small grids by running MTBuildTranspMap directly or calling its
 * range and decision methods. Expected marks come from a brute-force scan of the smoke function,
 * and block queries to the importer are replaced by recording fakes. Those fakes sit in a table
 * shared beyond the test, which therefore has to be saved first and put back at the end.
 */
#include "fluid/volume/transparency_map.h"

#include "fluid/cache/vdb_access.h"
#include "fluid/volume/illuminator.h"
#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/global_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

// Sizes the map for the shader's grid and runs the marking job with that many threads.
void buildMapDirectly(VolumeShader& s, int threads) {
    // The job relies on its caller for this set-up: it reads the cell count from the map and
    // writes into arrays that must already hold cellCount / 32 + 1 words, zeroed. No gate,
    // progress callback or final scan is involved, so the marks can be inspected even when there
    // are none.
    TransparencyMap& map = s.transparencyMap;
    map.cellCount = s.cellCount();
    const uint32_t zero = 0;
    const int32_t unlocked = 0;
    map.bits.setSize(map.cellCount / 32 + 1, &zero, true);
    map.workerCounters.setSize(map.cellCount / 32 + 1, &unlocked, true);
    MTBuildTranspMap job(s);
    job.init(threads);
    job.split(map.cellCount);
    job.run(0, nullptr);
}

// Same layout as the job writes: cell 70 is bit 6 of word 2.
bool isMarked(const VolumeShader& s, int64_t i) {
    return (s.transparencyMap.bits.data[i >> 5] >> (i & 31)) & 1u;
}

// The result tells the gate's decision apart: 0 means refused before building, 2 means the job
// ran.
int buildOn(int nx, int ny, int nz, bool volumetric) {
    VolumeShader s;
    const int size[3] = {nx, ny, nz};
    s.setGridSize(size);
    if (volumetric) {
        s.flags |= kVolFlagVolumetric;
    }
    // No channels and no requests: the jobs mark nothing, so a built map is dropped (2).
    return s.optimizeVolumetrics(2);
}

} // namespace

// Each limit is tried on both sides. The volumetric flag raises the minimum from 5000000 to
// 15000000 cells, and 1000000001 is one past the maximum either way. The 1000 x 1000 x 5 case
// shows that the product counts, not a single axis.
TEST(TransparencyMap, SizeGates) {
    const struct {
        int nx, ny, nz;
        bool volumetric;
        int result;
    } cases[] = {
        {4999999, 1, 1, false, 0},   {5000000, 1, 1, false, 2}, {1000, 1000, 5, false, 2},
        {14999999, 1, 1, true, 0},   {15000000, 1, 1, true, 2}, {1000000001, 1, 1, false, 0},
        {1000000001, 1, 1, true, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildOn(c.nx, c.ny, c.nz, c.volumetric), c.result) << c.nx << " " << c.volumetric;
    }
}

// Each shader breaks one condition only. Its grid has exactly the minimum 5000000 cells, so the
// size gate cannot be what refuses it.
TEST(TransparencyMap, RefusalsLeaveAnExistingMap) {
    const uint32_t refusing[] = {kVolFlagFireTexmap,    kVolFlagFireOpacityTexmap,
                                 kVolFlagSmokeTexmap,   kVolFlagSmokeOpacityTexmap,
                                 kVolFlagSurfaceTexmap, kVolFlagIsosurface,
                                 kVolFlagDisplaced};
    auto withMap = [](VolumeShader& s) {
        const int size[3] = {5000000, 1, 1};
        s.setGridSize(size);
        // A count of 64 with 3 words (64 / 32 + 1) differs from what a pass over this grid would
        // set, so a rebuild or a clear would show up in untouched.
        s.transparencyMap.cellCount = 64;
        const uint32_t word = 0xa5a5a5a5u;
        s.transparencyMap.bits.setSize(3, &word);
    };
    auto untouched = [](const VolumeShader& s) {
        return s.transparencyMap.cellCount == 64 && s.transparencyMap.bits.count == 3 &&
               s.transparencyMap.bits.data[2] == 0xa5a5a5a5u;
    };
    for (uint32_t f : refusing) {
        VolumeShader s;
        withMap(s);
        s.flags |= f;
        EXPECT_EQ(s.optimizeVolumetrics(1), 0) << std::hex << f;
        EXPECT_TRUE(untouched(s)) << std::hex << f;
    }
    VolumeShader box;
    withMap(box);
    // Samplers 1 and 2 are the accepted ones; 0 stands for the rest.
    box.params.sampler = 0;
    EXPECT_EQ(box.optimizeVolumetrics(1), 0);
    EXPECT_TRUE(untouched(box));
    VolumeShader moving;
    withMap(moving);
    moving.params.nodeMotion = true;
    EXPECT_EQ(moving.optimizeVolumetrics(1), 0);
    EXPECT_TRUE(untouched(moving));
    VolumeShader off;
    withMap(off);
    off.params.optVolPass = 0;
    EXPECT_EQ(off.optimizeVolumetrics(1), 0);
    EXPECT_TRUE(untouched(off));
}

TEST(TransparencyMap, SmokeEverywhereMarksNothing) {
    GlobalPool pool;
    const int n[3] = {250, 200, 100}; // 5,000,000 cells: a multiple of 32
    // A uniform 0.01 gives each cell a positive transparency bound, so no cell is invisible and
    // the result is 2 with the map dropped. The cell count being a multiple of 32 also sends the
    // final scan through its spare word, which has no valid bits.
    auto frame = makeDenseFrame(n[0], n[1], n[2], {{2, [](int, int, int) { return 0.01f; }}});
    VolumeShader s;
    setGrid(s, n[0], n[1], n[2]);
    bindChannel(s, kSlotTransparency, *frame, 2);
    // The diffuse flag makes the job gather the transparency channel whatever requestMask holds.
    s.flags |= kVolFlagDiffuse;
    s.params.sampler = 1;
    EXPECT_EQ(s.optimizeVolumetrics(-1), 2);
    EXPECT_EQ(s.transparencyMap.cellCount, 0);
    EXPECT_EQ(s.transparencyMap.bits.count, 0);
}

TEST(TransparencyMap, SmokeBallMarksTheClearNeighbourhoods) {
    // The marking job straight on a small grid (the pass's size gate is tested above).
    const int n[3] = {40, 30, 21};
    // The ball reaches at most 6 cells from its centre (20, 14, 10), so it lies wholly inside the
    // grid with clear cells on every side.
    auto inBall = [](int x, int y, int z) {
        const int dx = x - 20, dy = y - 14, dz = z - 10;
        return dx * dx + dy * dy + dz * dz < 7 * 7;
    };
    auto frame =
        makeDenseFrame(n[0], n[1], n[2],
                       {{2, [&](int x, int y, int z) { return inBall(x, y, z) ? 1.0f : 0.0f; }}});
    for (int sampler : {1, 2}) {
        VolumeShader s;
        setGrid(s, n[0], n[1], n[2]);
        bindChannel(s, kSlotTransparency, *frame, 2);
        s.flags |= kVolFlagDiffuse;
        s.params.sampler = sampler;
        buildMapDirectly(s, 1);
        int64_t wrong = 0, marked = 0;
        for (int z = 0; z < n[2]; ++z) {
            for (int y = 0; y < n[1]; ++y) {
                for (int x = 0; x < n[0]; ++x) {
                    // Brute force: marked when no cell of the block a sample reads holds smoke.
                    bool clear = true;
                    // The spherical block starts one cell lower, so its marks keep a wider
                    // distance from the ball on the upper side than the linear ones.
                    const int lo = sampler == 2 ? -1 : 0;
                    for (int c = lo; c <= 1 && clear; ++c) {
                        for (int b = lo; b <= 1 && clear; ++b) {
                            for (int a = lo; a <= 1 && clear; ++a) {
                                // Clamping repeats the border cell, which leaves the same set of
                                // cells as the shortened block in gatherCellRanges.
                                clear = !inBall(std::clamp(x + a, 0, n[0] - 1),
                                                std::clamp(y + b, 0, n[1] - 1),
                                                std::clamp(z + c, 0, n[2] - 1));
                            }
                        }
                    }
                    const bool m = isMarked(s, x + int64_t(n[0]) * (y + int64_t(n[1]) * z));
                    // A mismatch counts in both directions: a mark too many would hide smoke, a
                    // mark too few would only waste samples.
                    wrong += m != clear;
                    marked += m;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "sampler " << sampler;
        // Guards against a pass in which nothing was marked at all.
        EXPECT_GT(marked, 0);
    }
}

// Smoke fills only the x = 0 layer and the RGB channels are all 0, so two cells give one smoky and
// one clear set of bounds for the decision methods.
TEST(TransparencyMap, CellDecisions) {
    auto frame = makeDenseFrame(4, 4, 4,
                                {{2, [](int x, int, int) { return x == 0 ? 1.0f : 0.0f; }},
                                 {7, [](int, int, int) { return 0.0f; }},
                                 {8, [](int, int, int) { return 0.0f; }},
                                 {9, [](int, int, int) { return 0.0f; }}});
    VolumeShader s;
    setGrid(s, 4, 4, 4);
    bindChannel(s, kSlotTransparency, *frame, 2);
    bindChannel(s, kSlotRed, *frame, 7);
    bindChannel(s, kSlotGreen, *frame, 8);
    bindChannel(s, kSlotBlue, *frame, 9);
    s.params.sampler = 1;
    MTBuildTranspMap job(s);
    const unsigned mask = kReqTransparency | kReqColorMask;
    // The last cell along x reads only itself with the linear sampler.
    const int last[3] = {3, 1, 1};
    // The upper end is clamped to 3, so the block along x is cell 3 alone and misses the smoke at
    // x = 0.
    const CellRanges r = job.gatherCellRanges(last, mask);
    EXPECT_EQ(r.transparencyMax, 0.0f);
    const int first[3] = {0, 1, 1};
    // This block covers x = 0 and 1, so its transparency bounds are 0 and 1.
    const CellRanges f = job.gatherCellRanges(first, mask);
    EXPECT_EQ(f.transparencyMax, 1.0f);
    EXPECT_EQ(f.emissionMin, 0.0f) << "a channel not gathered is 0";
    // Fire with its own opacity and RGB colour: zero RGB but visible smoke stays unmarked.
    s.flags |= kVolFlagEmission;
    // Mode 2 without a fire opacity table judges fire by the RGB bounds. These are 0 in both
    // cells, so only the smoke separates the two results.
    s.params.fireOpacityMode = 2;
    EXPECT_FALSE(job.invisible(f));
    EXPECT_TRUE(job.invisible(r));
    // With a table that is zero over the range the smoke is clear; NaN entries count as 0.
    std::vector<float> lut(8000, 0.0f);
    // Bounds 0 to 1 map to entries 0 to 7999, so the NaN in the last entry is within the tested
    // range.
    lut[7999] = NAN;
    s.transparencyLut = lut.data();
    EXPECT_TRUE(job.smokeRangeClear(f));
    // One non-zero entry inside the range is enough, and its sign does not matter.
    lut[4000] = -1.0f;
    EXPECT_FALSE(job.smokeRangeClear(f));
    CellRanges empty = f;
    // Swapped bounds give indices 7999 down to 0, so the loop over the table never runs and the
    // range counts as clear.
    empty.transparencyMin = 1.0f;
    empty.transparencyMax = 0.0f;
    EXPECT_TRUE(job.smokeRangeClear(empty)) << "a range with no entry";
}

namespace {

// The importer's block ranges, recorded: the cell asked for and which block.
struct FakeBlockRanges {
    // Static because the table entries are plain functions with no object to write to; each check
    // clears it first.
    static inline std::vector<std::string> calls;
    // Widens the bounds it is given instead of overwriting them. From the inverted start in
    // gatherCellRanges the result is exactly -2 to 2, and cube3 likewise gives -3 to 3, so the
    // bounds reveal which query answered.
    static void cube2(void* handle, int32_t id, const int32_t c[3], float* mn, float* mx) {
        record("2x2", handle, id, c);
        *mn = std::min(*mn, -2.0f);
        *mx = std::max(*mx, 2.0f);
    }
    static void cube3(void* handle, int32_t id, const int32_t c[3], float* mn, float* mx) {
        record("3x3", handle, id, c);
        *mn = std::min(*mn, -3.0f);
        *mx = std::max(*mx, 3.0f);
    }
    // Logs its name alone, so that the number of voxel reads can be counted.
    static float voxel(void*, int32_t, int64_t) {
        calls.push_back("voxel");
        return 0.5f;
    }
    static void record(const char* what, void* handle, int32_t id, const int32_t c[3]) {
        calls.push_back(std::string(what) + " " +
                        std::to_string(reinterpret_cast<uintptr_t>(handle)) + " " +
                        std::to_string(id) + " " + std::to_string(c[0]) + "," +
                        std::to_string(c[1]) + "," + std::to_string(c[2]));
    }
};

} // namespace

// A channel the importer holds is ranged by the importer's own block query (2 x 2 x 2 for the
// linear sampler, 3 x 3 x 3 for the spherical one) at the cell, not voxel by voxel.
TEST(TransparencyMap, ImporterHeldChannelsTakeTheImportersBlockRange) {
    // The changes below go into the table that gatherCellRanges itself reads, so the old contents
    // are kept for the end of the test.
    CacheIO::VdbEntryTable saved = CacheIO::vdbEntries();
    CacheIO::vdbEntries().minMaxCube2x2 = FakeBlockRanges::cube2;
    CacheIO::vdbEntries().minMaxCube3x3 = FakeBlockRanges::cube3;
    CacheIO::vdbEntries().readVoxel = FakeBlockRanges::voxel;
    auto* d = new ChannelData;
    d->external = true;
    // The count of 1 stands for held, which is reset once the shader's slot shares the channel.
    d->refs = 1;
    // The log prints the handle in decimal, so 0x40 appears as 64 in the expected calls.
    d->gridHandle = reinterpret_cast<void*>(uintptr_t(0x40));
    d->gridId = 5;
    d->size[0] = d->size[1] = d->size[2] = 4;
    VolumeShader s;
    setGrid(s, 4, 4, 4);
    ChannelSlot held;
    held.data = d;
    held.present = true;
    s.channels[kSlotTransparency].share(held);
    held.reset();
    MTBuildTranspMap job(s);
    const int cell[3] = {1, 1, 1};
    struct Case {
        // Sampler 0 is included because everything other than 2 takes the 2 x 2 x 2 query.
        int sampler;
        const char* call;
        float range;
    } cases[] = {
        {1, "2x2 64 5 1,1,1", 2.0f}, {2, "3x3 64 5 1,1,1", 3.0f}, {0, "2x2 64 5 1,1,1", 2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sampler);
        FakeBlockRanges::calls.clear();
        s.params.sampler = c.sampler;
        const CellRanges r = job.gatherCellRanges(cell, kReqTransparency);
        // Comparing the whole log also proves that no voxel was read beside the block query.
        EXPECT_EQ(FakeBlockRanges::calls, std::vector<std::string>{c.call});
        EXPECT_EQ(r.transparencyMin, -c.range);
        EXPECT_EQ(r.transparencyMax, c.range);
    }
    // While the importer is not bound the voxels are read one by one.
    CacheIO::vdbEntries() = CacheIO::VdbEntryTable{};
    CacheIO::vdbEntries().readVoxel = FakeBlockRanges::voxel;
    FakeBlockRanges::calls.clear();
    s.params.sampler = 1;
    const CellRanges r = job.gatherCellRanges(cell, kReqTransparency);
    // Cell (1, 1, 1) covers 1 to 2 on each axis, hence 2 x 2 x 2 = 8 reads.
    EXPECT_EQ(FakeBlockRanges::calls.size(), 8u);
    EXPECT_EQ(r.transparencyMax, 0.5f);
    CacheIO::vdbEntries() = saved;
    s.channels[kSlotTransparency].reset();
}

// Smoke starts at x = 201. With the linear block, cells 0 to 199 see none and are marked, while
// cell 200 reaches into 201 and stays unmarked.
TEST(TransparencyMap, TheMarchSkipsMarkedCells) {
    GlobalPool pool;
    auto frame =
        makeDenseFrame(250, 200, 100, {{2, [](int x, int, int) { return x > 200 ? 1.0f : 0.0f; }}});
    VolumeShader s;
    setGrid(s, 250, 200, 100);
    bindChannel(s, kSlotTransparency, *frame, 2);
    s.flags |= kVolFlagDiffuse;
    s.flags &= ~kVolFlagJitter;
    s.params.sampler = 1;
    // Only result 1 keeps a map, so anything else would leave the march below with no marks to
    // use.
    ASSERT_EQ(s.optimizeVolumetrics(-1), 1);
    EXPECT_EQ(s.transparencyMap.cellCount, 5000000);
    EXPECT_EQ(s.transparencyMap.bits.count, 5000000 / 32 + 1)
        << "a multiple of 32 gets one more word";
    VolumeShader::Illuminator il;
    MarchState st;
    initMarchState(st, GridRay::make({0, 100, 50}, {1, 0, 0}, 0, 250), &s, true);
    // The ray runs along x through the whole grid at y = 100, z = 50, crossing the marked stretch
    // before it meets smoke.
    ASSERT_EQ(s.marchRay(st, &il, 0.0f, true, nullptr), 1);
    EXPECT_GT(st.samplePoint[0], 199.0f) << "the first hit is where the smoke begins";
}
