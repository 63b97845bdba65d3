// The OpenVDB importer through the module's binding, with OpenVDB itself reading the same
// fixture files as the oracle.
#include "core/thread_manager.h"
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/frame_import.h"
#include "fluid/cache/importers.h"
#include "fluid/cache/trilinear.h"
#include "fluid/cache/vdb_access.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace CacheIO;

namespace {

// OpenVDB lists a file's grids by name: surface before temperature.
const char* kDefaultMapping = "2,density;1,surface;1,temperature;4,vel.x;5,vel.y;6,vel.z;";
// Channel 1 has a single source here, temperature, while the default mapping names it for both
// surface and temperature. Tests that compare channel 1 with the temperature grid need this one.
const char* kFieldMapping = "2,density;1,temperature;4,vel.x;5,vel.y;6,vel.z;";

// The files are written once for the suite into a fresh temporary directory, while the importer
// binding is unloaded and loaded again around each test. Expected values come from oracle(), which
// reads the same file with the test's own OpenVDB calls and bypasses the importer.
class OpenVDBImporter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char name[] = "/tmp/vdb_fixtures_XXXXXX";
        // mkdtemp replaces the X's in the local array and returns a pointer to it; the assignment
        // copies the text, so dir stays valid after this function returns.
        dir = mkdtemp(name);
        // The writer is a helper, not under test: under ThreadSanitizer its grids built on TBB's
        // uninstrumented workers would be reported as races and fail the suite before it runs.
        const std::string cmd =
            "TSAN_OPTIONS=report_bugs=0 " + std::string(KOVA_VDB_FIXTURE_WRITER) + " " + dir;
        // A nonzero status means the fixture files cannot be relied on, so the suite stops here
        // instead of failing test by test.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // Registers OpenVDB's grid and transform types, which oracle() needs before it can read a
        // file.
        openvdb::initialize();
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    void SetUp() override {
        // Dropping whatever is loaded first makes the count returned by the next call that of a
        // fresh load.
        unloadImporterDlls();
        ASSERT_EQ(loadImporterDlls(2, KOVA_MODULES_DIR, "kova"), 2);
    }
    void TearDown() override { unloadImporterDlls(); }

    static std::string file(const char* name) { return dir + "/" + name; }
    // Reads one grid by name. The returned pointer shares ownership of the grid, so it remains
    // usable after the file is closed.
    static openvdb::GridBase::Ptr oracle(const char* fileName, const char* grid) {
        openvdb::io::File f(file(fileName));
        f.open();
        openvdb::GridBase::Ptr g = f.readGrid(grid);
        f.close();
        return g;
    }

    static std::string dir;
};
std::string OpenVDBImporter::dir;

// World bounds of the active box: the corners min and max + 1 in index space.
void worldBounds(const openvdb::GridBase& g, double out[6]) {
    const openvdb::CoordBBox b = g.evalActiveVoxelBoundingBox();
    for (int k = 0; k < 3; ++k) {
        // Start inverted, so that the first corner replaces both the minimum and the maximum.
        out[k] = 1e300;
        out[k + 3] = -1e300;
    }
    for (int c = 0; c < 8; ++c) {
        // The three bits of c choose the corner: c = 5 (binary 101) takes max x, min y and max z.
        // All eight are transformed because a rotation can carry any of them to a world extreme.
        // The + 1 is needed because the box's max is the last active voxel itself.
        const openvdb::Vec3d i(c & 1 ? b.max().x() + 1 : b.min().x(),
                               c & 2 ? b.max().y() + 1 : b.min().y(),
                               c & 4 ? b.max().z() + 1 : b.min().z());
        const openvdb::Vec3d w = g.transform().indexToWorld(i);
        for (int k = 0; k < 3; ++k) {
            out[k] = std::min(out[k], w[k]);
            out[k + 3] = std::max(out[k + 3], w[k]);
        }
    }
}

} // namespace

// Both lists are sorted and compared whole, so an additional exported symbol fails the test just
// as a missing one does.
TEST_F(OpenVDBImporter, ExportsExactlyTheEntryTable) {
    const std::vector<std::string> table = {
        "Initialize",           "ImportFrameVDB",      "importFrameVDBFromStream",
        "ReadVDBminMax",        "ReadVDBvoxel",        "WriteVDBvoxel",
        "SumVDBcube2x2",        "SumVDBcube3x3",       "MinMaxVDBcube2x2",
        "MinMaxVDBcube3x3",     "ForEachVDBvoxelPrep", "ForEachVDBvoxelStep",
        "ForEachVDBvoxelNext",  "ForEachVDBvoxelEnd",  "DeleteVDBgridData",
        "GetAvailableChannels", "ExportFrame"};
    // The library's own defined dynamic symbols, as the loader sees them.
    const std::string cmd = std::string("nm -D --defined-only ") + KOVA_VDB_MODULE;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char type = 0;
        char name[400];
        // The skipped first field does not count, so a full line gives 2: "1130 T Initialize"
        // yields T and Initialize. Absolute symbols (type A), such as version names, are not entry
        // points and are left out. The width 399 leaves room for the terminator.
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && type != 'A') {
            exported.push_back(name);
        }
    }
    pclose(p);
    std::sort(exported.begin(), exported.end());
    std::vector<std::string> expected = table;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exported, expected);
    EXPECT_TRUE(isOpenVDBImporterLoaded());
}

TEST_F(OpenVDBImporter, ChannelsAndDefaultMapping) {
    ChannelList l;
    ASSERT_EQ(vdbEntries().getAvailableChannels(file("fixtures.vdb").c_str(), &l), 0);
    // Names are copied into std::string because the list is freed before the comparison.
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < l.size(); ++i) {
        got.emplace_back(l[i].name.c_str(), l[i].importerFlag);
    }
    freeChannelList(l);
    // The single Vec3 grid "vel" is listed as three scalar channels, and the level set "surface"
    // is the one entry with flag 1.
    const std::vector<std::pair<std::string, int>> expected = {{"density", 0},     {"surface", 1},
                                                               {"temperature", 0}, {"vel.x", 0},
                                                               {"vel.y", 0},       {"vel.z", 0}};
    EXPECT_EQ(got, expected);
    TRNUtils::TrnString text;
    EXPECT_STREQ(getCacheChannelList(text, file("fixtures.vdb").c_str()).c_str(), kDefaultMapping);
}

TEST_F(OpenVDBImporter, PlacementMatchesTheGridsWorldBounds) {
    struct Case {
        const char* file;
        const char* grid;
    };
    // The second file has an offset transform and a box with three different side lengths, so
    // swapped axes or a lost translation show up there even if the sphere's cube hides them.
    for (Case c : {Case{"fixtures.vdb", "density"}, Case{"placed.vdb", "density"}}) {
        TorvaneFrameData f;
        ASSERT_EQ(importFrameVDB(file(c.file).c_str(), &f, "2,density;", false, nullptr), 0);
        const openvdb::GridBase::Ptr g = oracle(c.file, c.grid);
        double expected[6];
        // For placed.vdb the active indices run from (0, 3, -2) to (6, 5, 1). With voxel size 0.5
        // and translation (1, 2, 3) the bounds are (1, 3.5, 2) and (4.5, 5, 4).
        worldBounds(*g, expected);
        float box[6];
        f.gridBox(box, false);
        for (int k = 0; k < 6; ++k) {
            EXPECT_NEAR(box[k], expected[k], 1e-5) << c.file << " " << k;
        }
        // Grid point 0 is the box minimum's world position.
        const openvdb::Vec3d w =
            g->transform().indexToWorld(g->evalActiveVoxelBoundingBox().min().asVec3d());
        for (int k = 0; k < 3; ++k) {
            // gridTransform takes a world position to grid space as a row vector: elements 0 to 8
            // are the 3x3 part, row by row, and 9 to 11 the translation. In placed.vdb the world
            // point (1, 3.5, 2) has to come out as (0, 0, 0).
            double p = f.gridTransform[9 + k];
            for (int r = 0; r < 3; ++r) {
                p += w[r] * f.gridTransform[r * 3 + k];
            }
            EXPECT_NEAR(p, 0.0, 1e-4) << c.file << " axis " << k;
        }
    }
    TorvaneFrameData placed;
    ASSERT_EQ(importFrameVDB(file("placed.vdb").c_str(), &placed, "2,density;", false, nullptr), 0);
    // The writer fills x 0 to 6, y 3 to 5 and z -2 to 1, both ends included, hence 7, 3 and 4
    // cells.
    EXPECT_EQ(placed.gridSize[0], 7);
    EXPECT_EQ(placed.gridSize[1], 3);
    EXPECT_EQ(placed.gridSize[2], 4);
}

TEST_F(OpenVDBImporter, ValuesAndSamplesMatchOpenVDB) {
    TorvaneFrameData f;
    ASSERT_EQ(importFrameVDB(file("fixtures.vdb").c_str(), &f, kFieldMapping, false, nullptr), 0);
    EXPECT_TRUE(f.flags & TorvaneFrameDataMinimal::kComplete);
    auto density = openvdb::gridPtrCast<openvdb::FloatGrid>(oracle("fixtures.vdb", "density"));
    auto vel = openvdb::gridPtrCast<openvdb::Vec3SGrid>(oracle("fixtures.vdb", "vel"));
    // Cell (0, 0, 0) of the frame is this index in the OpenVDB grid, so lo is added to a cell
    // before the oracle is asked.
    const openvdb::Coord lo = density->evalActiveVoxelBoundingBox().min();
    auto acc = density->getConstAccessor();
    auto vacc = vel->getConstAccessor();
    ChannelSlot* smoke = f.getChannel(2);
    // Channel 3 is not in the mapping; getChannel supplies it from the velocity components, and
    // the loop checks it against the length of the vector.
    ChannelSlot* speed = f.getChannel(3);
    ASSERT_TRUE(smoke->present && smoke->data->external);
    ASSERT_TRUE(speed->present);
    // A fixed seed gives the same cells on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        const int32_t cell[3] = {int32_t(rng() % uint32_t(f.gridSize[0])),
                                 int32_t(rng() % uint32_t(f.gridSize[1])),
                                 int32_t(rng() % uint32_t(f.gridSize[2]))};
        const openvdb::Coord c = lo + openvdb::Coord(cell[0], cell[1], cell[2]);
        float v[2];
        // Starts at channel 1 and reads two, so v[0] is temperature and v[1] density.
        ASSERT_TRUE(f.cellValues(cell, 1, 2, v));
        EXPECT_EQ(v[1], acc.getValue(c)) << c;
        // Temperature was written on the density's active voxels only.
        EXPECT_NEAR(v[0], acc.isValueOn(c) ? 300.0f + 700.0f * acc.getValue(c) : 0.0f, 1e-3) << c;
        // Cells are stored with x running fastest, then y, then z. In a 19^3 grid, cell (2, 3, 4)
        // is (4 * 19 + 3) * 19 + 2 = 1503.
        const int64_t index =
            (int64_t(cell[2]) * f.gridSize[1] + cell[1]) * f.gridSize[0] + cell[0];
        EXPECT_NEAR(speed->data->valueAt(index), vacc.getValue(c).length(), 1e-5) << c;

        // The random fraction stays below 1, so the point lies before the last grid point on each
        // axis and its eight surrounding corners are inside the box. Points outside are the
        // subject of the next test.
        const float p[3] = {float(rng() % 10000) / 10000.0f * float(f.gridSize[0] - 1),
                            float(rng() % 10000) / 10000.0f * float(f.gridSize[1] - 1),
                            float(rng() % 10000) / 10000.0f * float(f.gridSize[2] - 1)};
        float s = 0.0f;
        ASSERT_TRUE(f.sampleChannels(p, 2, 1, &s));
        // Sample positions count from the box minimum, whereas BoxSampler, OpenVDB's trilinear
        // sampler, takes positions in index space.
        const openvdb::Vec3R ip(p[0] + lo.x(), p[1] + lo.y(), p[2] + lo.z());
        EXPECT_NEAR(s, openvdb::tools::BoxSampler::sample(acc, ip), 1e-5);
    }
}

// An importer-held channel samples exactly as a dense copy of its values, inside the grid (the
// importer's whole-block sums), on its edges and beyond (corners reading the background),
// plain and weighted by the density.
TEST_F(OpenVDBImporter, ExternalSamplesEqualDenseCopies) {
    TorvaneFrameData f;
    ASSERT_EQ(importFrameVDB(file("fixtures.vdb").c_str(), &f, kFieldMapping, false, nullptr), 0);
    ChannelSlot external[2];
    ChannelSlot dense[2];
    for (int i = 0; i < 2; ++i) {
        external[i].share(*f.getChannel(2 - i)); // density, then temperature
        ASSERT_TRUE(external[i].present && external[i].data->external);
        // The dense slot gets its own storage of the same size, filled cell by cell through
        // valueAt, so the two sets differ in where the values are held and not in the values.
        ASSERT_TRUE(dense[i].allocate(f.gridSize));
        for (int64_t c = 0; c < dense[i].data->cellCount(); ++c) {
            dense[i].data->values.data[c] = external[i].data->valueAt(c);
        }
    }
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        float p[3];
        for (int a = 0; a < 3; ++a) {
            const float n = float(f.gridSize[a]);
            // One point in five has whole coordinates, where the interpolation weights become 0 or
            // 1. With n = 19 these run from -1 to 20, while the last grid point is 18; the other
            // points are spread over -2 to 20.
            p[a] = i % 5 == 0 ? float(int(rng() % uint32_t(n + 3)) - 1)
                              : std::uniform_real_distribution<float>(-2.0f, n + 1.0f)(rng);
        }
        // Both pairs start from the same odd value, so an element written on one side and left
        // alone on the other is noticed.
        float e[2] = {-7, -7}, d[2] = {-7, -7};
        // Bit c of the two masks stands for element c of the slot array: 3u asks for both channels
        // plain. The later pair of calls passes 2u in the second mask, which weights the
        // temperature by the density, so there element 1 alone is compared.
        sampleChannelsTrilinear(external, p, e, 2, 3u, 0u, 0);
        sampleChannelsTrilinear(dense, p, d, 2, 3u, 0u, 0);
        // Equality is exact on purpose: the importer's block sums and the dense path have to round
        // alike, not just come close.
        ASSERT_EQ(e[0], d[0]) << i;
        ASSERT_EQ(e[1], d[1]) << i;
        for (int c = 0; c < 2; ++c) { // one channel alone, on its own path
            float one = -7;
            sampleChannelsTrilinear(external + c, p, &one, 1, 1u, 0u, 0);
            ASSERT_EQ(one, d[c]) << i;
        }
        sampleChannelsTrilinear(external, p, e, 2, 0u, 2u, 0);
        sampleChannelsTrilinear(dense, p, d, 2, 0u, 2u, 0);
        ASSERT_EQ(e[1], d[1]) << i;
    }
    for (int i = 0; i < 2; ++i) {
        external[i].reset();
        dense[i].reset();
    }
}

// Grids imported and released over and over: live handles keep reading their values, and a
// released handle reads as an empty grid, however many grids came and went before.
TEST_F(OpenVDBImporter, HandlesThroughManyImportsAndReleases) {
    TorvaneFrameData kept;
    ASSERT_EQ(importFrameVDB(file("fixtures.vdb").c_str(), &kept, "2,density;", false, nullptr), 0);
    ChannelData* k = kept.getChannel(2)->data;
    int64_t probe = 0;
    // A released handle reads as 0, so the probe has to be a cell whose live value is not 0;
    // otherwise the two states could not be told apart.
    while (probe < k->cellCount() && k->valueAt(probe) == 0.0f) {
        ++probe;
    }
    ASSERT_LT(probe, k->cellCount());
    const float value = k->valueAt(probe);
    // The kept frame stays alive through all rounds while another import of the same file comes
    // and goes beside it. Both have the same cell layout, so one probe index serves for both.
    for (int round = 0; round < 150; ++round) {
        void* handle = nullptr;
        {
            TorvaneFrameData f;
            ASSERT_EQ(
                importFrameVDB(file("fixtures.vdb").c_str(), &f, kFieldMapping, false, nullptr), 0);
            // The raw handle is carried out of the scope, where the frame's destructor releases
            // the grid behind it.
            handle = f.getChannel(2)->data->gridHandle;
            ASSERT_EQ(readVDBvoxel(handle, 2, probe), value) << round;
        }
        ASSERT_EQ(readVDBvoxel(handle, 2, probe), 0.0f) << round; // released
        ASSERT_EQ(k->valueAt(probe), value) << round;
    }
}

// Slabs filled by the pool's workers give the caller's arrays, every value and active flag,
// at full resolution and downsampled.
TEST_F(OpenVDBImporter, DensifiedOnPoolWorkersAsOnTheCallingThread) {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    // Lists the linear indices of a channel's active cells in the order the importer visits them.
    // The calls go in a fixed order: Prep opens the iterator, here as job 0 of 1, Step reports the
    // current cell or false at the end, Next moves on, and End closes it.
    auto activeCells = [](ChannelData* d) {
        std::vector<int64_t> cells;
        const uint64_t it = forEachVDBvoxelPrep(d->gridHandle, d->gridId, 0, 1);
        float v;
        int32_t x, y, z;
        while (forEachVDBvoxelStep(d->gridHandle, d->gridId, it, v, x, y, z)) {
            cells.push_back((int64_t(z) * d->size[1] + y) * d->size[0] + x);
            forEachVDBvoxelNext(d->gridHandle, d->gridId, it, 1, v);
        }
        forEachVDBvoxelEnd(d->gridHandle, d->gridId, it);
        return cells;
    };
    for (const char* limit : {"", "1000"}) {
        SCOPED_TRACE(limit);
        setenv("KOVA_OPENVDB_MAX_CELLS", limit, 1);
        TorvaneFrameData caller, pooled;
        // The results are kept in a and b and asserted after the variable is removed. A failed
        // ASSERT returns from the test at once and would leave the limit set for the tests that
        // follow.
        const int32_t a =
            importFrameVDB(file("fixtures.vdb").c_str(), &caller, kFieldMapping, false, nullptr);
        const int32_t b =
            importFrameVDB(file("fixtures.vdb").c_str(), &pooled, kFieldMapping, false, &manager);
        unsetenv("KOVA_OPENVDB_MAX_CELLS");
        ASSERT_EQ(a, 0);
        ASSERT_EQ(b, 0);
        // With the limit at 1000 the 19 cells of an axis become 10, hence the lower bound of 8 for
        // that pass.
        ASSERT_GT(caller.gridSize[2], *limit ? 8 : 16); // several slabs or layers
        for (int32_t id : {1, 2, 4, 5, 6}) {
            SCOPED_TRACE(id);
            ChannelData* x = caller.getChannel(id)->data;
            ChannelData* y = pooled.getChannel(id)->data;
            ASSERT_TRUE(x && y && y->external);
            const int64_t n = x->cellCount();
            ASSERT_EQ(y->cellCount(), n);
            // Differences are counted and reported once per channel, so a broken import does not
            // print a message for each cell.
            int64_t differing = 0;
            for (int64_t c = 0; c < n; ++c) {
                differing += x->valueAt(c) != y->valueAt(c) ? 1 : 0;
            }
            EXPECT_EQ(differing, 0);
            const std::vector<int64_t> active = activeCells(x);
            // Two empty lists would compare equal, so the list has to hold something before the
            // comparison means anything.
            EXPECT_FALSE(active.empty());
            EXPECT_EQ(active, activeCells(y));
        }
    }
}

TEST_F(OpenVDBImporter, ResampledGridSharesTheReferenceSpace) {
    TorvaneFrameData f;
    ASSERT_EQ(
        importFrameVDB(file("mixed.vdb").c_str(), &f, "2,density;1,temperature;", false, nullptr),
        0);
    auto coarse = openvdb::gridPtrCast<openvdb::FloatGrid>(oracle("mixed.vdb", "temperature"));
    auto density = oracle("mixed.vdb", "density");
    const openvdb::Coord lo = density->evalActiveVoxelBoundingBox().min();
    f.getChannel(1);
    // Inside the coarse grid the field is linear: the resampled value is the world field.
    const int32_t cell[3] = {f.gridSize[0] / 2, f.gridSize[1] / 2, f.gridSize[2] / 2};
    float v = 0.0f;
    ASSERT_TRUE(f.cellValues(cell, 1, 1, &v));
    const openvdb::Vec3d w = density->transform().indexToWorld(
        (lo + openvdb::Coord(cell[0], cell[1], cell[2])).asVec3d());
    // World space links the two grids: density index (4, 0, 2) is world (0.4, 0, 0.2), which is
    // coarse index (2, 0, 1).
    const openvdb::Vec3d ci = coarse->transform().worldToIndex(w);
    // The writer stored 2x + z at each coarse voxel, and trilinear interpolation reproduces a
    // linear field up to rounding. Coarse index (2, 0, 1) therefore gives 5.
    EXPECT_NEAR(v, 2.0 * ci.x() + ci.z(), 1e-3);
}

// Over the cell limit (lowered here to 1000: the 19^3 density box has 6859) the grid comes in
// at 1/2 per axis, 10^3 cells, each the mean of its block; the last block of an axis is one
// voxel thick.
TEST_F(OpenVDBImporter, BoxesOverTheCellLimitAreDownsampled) {
    setenv("KOVA_OPENVDB_MAX_CELLS", "1000", 1);
    TorvaneFrameData f;
    const int32_t r =
        importFrameVDB(file("fixtures.vdb").c_str(), &f, "2,density;", false, nullptr);
    // Removed before the first ASSERT on the result, so that a failure here cannot lower the limit
    // for later tests.
    unsetenv("KOVA_OPENVDB_MAX_CELLS");
    ASSERT_EQ(r, 0);
    auto density = openvdb::gridPtrCast<openvdb::FloatGrid>(oracle("fixtures.vdb", "density"));
    const openvdb::CoordBBox box = density->evalActiveVoxelBoundingBox();
    ASSERT_EQ(box.dim(), openvdb::Coord(19, 19, 19));
    // 19 voxels in blocks of 2 make 9 full blocks and one left over, so 10 cells.
    EXPECT_EQ(f.gridSize[0], 10);
    EXPECT_EQ(f.gridSize[1], 10);
    EXPECT_EQ(f.gridSize[2], 10);
    // This flag marks a downsampled frame; the import at full resolution at the end of the test
    // must leave it clear.
    EXPECT_TRUE(f.flags & 0x2u);
    auto acc = density->getConstAccessor();
    ChannelSlot* smoke = f.getChannel(2);
    ASSERT_TRUE(smoke->present);
    for (int32_t z : {0, 4, 9})
        for (int32_t y : {0, 5, 9})
            for (int32_t x : {0, 3, 9}) {
                double sum = 0.0;
                int n = 0;
                for (int dz = 0; dz < 2; ++dz)
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            const openvdb::Coord c =
                                box.min() + openvdb::Coord(2 * x + dx, 2 * y + dy, 2 * z + dz);
                            // Cell 9 covers offsets 18 and 19, and 19 is past the box. Its mean is
                            // taken over the voxels inside: 4 for cell (9, 0, 0) and a single one
                            // for (9, 9, 9). Dividing by 8 throughout would darken the border.
                            if (box.isInside(c)) {
                                sum += acc.getValue(c);
                                ++n;
                            }
                        }
                const int32_t cell[3] = {x, y, z};
                float v = 0.0f;
                ASSERT_TRUE(f.cellValues(cell, 2, 1, &v));
                EXPECT_NEAR(v, sum / n, 1e-5) << x << " " << y << " " << z;
                // The cell's point is its block's centre: index min + 2 i + 0.5.
                const openvdb::Vec3d w = density->transform().indexToWorld(
                    box.min().asVec3d() + openvdb::Vec3d(2 * x + 0.5, 2 * y + 0.5, 2 * z + 0.5));
                for (int k = 0; k < 3; ++k) {
                    // The transform must count in coarse cells: the world point of index min + 6.5
                    // has to map to 3. This also holds in the last layer, where cell 9 sits at min
                    // + 18.5 although voxel 18 alone feeds it.
                    double g = f.gridTransform[9 + k];
                    for (int row = 0; row < 3; ++row) {
                        g += w[row] * f.gridTransform[row * 3 + k];
                    }
                    EXPECT_NEAR(g, cell[k], 1e-4) << k;
                }
            }
    // Under the limit nothing changes.
    TorvaneFrameData plain;
    ASSERT_EQ(importFrameVDB(file("fixtures.vdb").c_str(), &plain, "2,density;", false, nullptr),
              0);
    EXPECT_EQ(plain.gridSize[0], 19);
    EXPECT_FALSE(plain.flags & 0x2u);
}

// A packed colour channel (0x00RRGGBB words) held by the importer, written through its voxel
// entry, splits into the three colour channels on request.
TEST_F(OpenVDBImporter, PackedColourHeldByTheImporterSplits) {
    TorvaneFrameData f;
    // Mapping the float grid to channel 18 gives a slot whose storage the importer holds; its
    // density values are then overwritten with colour words.
    ASSERT_EQ(importFrameVDB(file("placed.vdb").c_str(), &f, "18,density;", false, nullptr), 0);
    ChannelSlot& packed = f.slots[18];
    ASSERT_TRUE(packed.present && packed.data && packed.data->external);
    const int64_t cells = packed.data->cellCount();
    // Spreads different bytes over the 84 cells. Cell 1 gets 40503 = 0x009E37: red 0, green 158,
    // blue 55.
    auto word = [](int64_t i) { return uint32_t((i * 40503u) & 0xffffffu); };
    for (int64_t i = 0; i < cells; ++i) {
        const uint32_t w = word(i);
        float bits;
        // The word's bits are copied unchanged into the float. A numeric conversion would store
        // another bit pattern, and the split reads the bits.
        std::memcpy(&bits, &w, 4);
        CacheIO::writeVDBvoxel(packed.data->gridHandle, packed.data->gridId, i, bits);
    }
    for (int k = 7; k <= 9; ++k) {
        // Requested after all words are written, since the split is made from what the packed
        // channel holds.
        ChannelSlot* c = f.getChannel(k);
        ASSERT_TRUE(c->present) << k;
        // Channel 7 takes bits 16 to 23, channel 8 bits 8 to 15 and channel 9 bits 0 to 7. For
        // cell 1 channel 8 is 158 * 0.003921569, about 0.62.
        const int shift = 16 - 8 * (k - 7);
        for (int64_t i = 0; i < cells; ++i) {
            EXPECT_FLOAT_EQ(c->data->valueAt(i), float((word(i) >> shift) & 255u) * 0.003921569f)
                << k << " " << i;
        }
    }
}

TEST_F(OpenVDBImporter, Codes) {
    TorvaneFrameData f;
    // A file that cannot be opened and a grid whose transform is not affine both give 5; a
    // readable file in which no mapped grid is found gives 9.
    EXPECT_EQ(importFrameVDB((dir + "/missing.vdb").c_str(), &f, "2,density;", false, nullptr), 5);
    EXPECT_EQ(importFrameVDB(file("frustum.vdb").c_str(), &f, "2,density;", false, nullptr), 5);
    EXPECT_EQ(importFrameVDB(file("fixtures.vdb").c_str(), &f, "2,nothing;", false, nullptr), 9);
    EXPECT_EQ(importFrameVDB(file("fixtures.vdb").c_str(), &f, "", false, nullptr), 9);

    // One matching grid is enough for success. The missing one shows in the cleared kComplete
    // flag, not in the return code.
    ASSERT_EQ(
        importFrameVDB(file("fixtures.vdb").c_str(), &f, "2,density;7,absent;", false, nullptr), 0);
    EXPECT_FALSE(f.flags & TorvaneFrameDataMinimal::kComplete);

    TorvaneFrameData info;
    ASSERT_EQ(importFrameVDB(file("fixtures.vdb").c_str(), &info, kDefaultMapping, true, nullptr),
              0);
    // 0x76 is binary 1110110: bits 1, 2, 4, 5 and 6, the channels of the default mapping. With the
    // info argument true the frame gets its mask and size but no channel data.
    EXPECT_EQ(info.channelMask, 0x76);
    EXPECT_EQ(info.gridSize[0], f.gridSize[0]);
    EXPECT_EQ(info.slots[2].data, nullptr);

    // By extension, with the default mapping.
    TorvaneFrameData byExt;
    EXPECT_EQ(importFrameByExtension(&byExt, file("fixtures.vdb").c_str(), kDefaultMapping, 4.0,
                                     true, false, false),
              0);
    EXPECT_EQ(byExt.frameTime(), 0.0); // complete: the frame keeps its own time

    // The heap refusing large blocks, as for a file that declares more than memory holds.
    TorvaneFrameData starved;
    KUtils::vallocTesting::failAbove(64 << 10);
    const int32_t code =
        importFrameVDB(file("fixtures.vdb").c_str(), &starved, kDefaultMapping, false, nullptr);
    // Lifted directly after the import, so that later allocations are no longer refused.
    KUtils::vallocTesting::reset();
    EXPECT_EQ(code, 8);
}

TEST_F(OpenVDBImporter, DamagedFilesGive5) {
    std::ifstream in(file("fixtures.vdb"), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<char>> bad;
    for (int k = 0; k < 64; ++k) {
        // Truncated copies from 0/64 up to 63/64 of the file, the first one empty. They take
        // indices 0 to 63 of bad, which the check below relies on.
        bad.emplace_back(bytes.begin(), bytes.begin() + long(bytes.size() * size_t(k) / 64));
    }
    for (size_t at : {size_t(0), size_t(8), size_t(20), bytes.size() / 3}) {
        std::vector<char> flipped = bytes;
        for (size_t i = at; i < at + 8 && i < flipped.size(); ++i) {
            // Inverting all bits guarantees that each of the eight bytes really changes, whatever
            // it held.
            flipped[i] = char(~flipped[i]);
        }
        bad.push_back(flipped);
    }
    const std::string path = dir + "/bad.vdb";
    for (size_t i = 0; i < bad.size(); ++i) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the importer opens it. Opening truncates, so nothing remains of the
        // previous, longer case.
        std::ofstream(path, std::ios::binary).write(bad[i].data(), long(bad[i].size()));
        TorvaneFrameData f;
        const int32_t r = importFrameVDB(path.c_str(), &f, kDefaultMapping, false, nullptr);
        // Flipped bytes may land where they go unnoticed or alter just a grid's name, so 0 and 9
        // are accepted for them. A truncated file must not succeed.
        EXPECT_TRUE(r == 5 || r == 0 || r == 9) << i << ": " << r;
        if (i < 64) {
            EXPECT_NE(r, 0) << i;
        }
        ChannelList l;
        // The code is not checked here; listing a damaged file has to return and leave a list that
        // can be freed.
        vdbEntries().getAvailableChannels(path.c_str(), &l);
        freeChannelList(l);
    }
}

TEST_F(OpenVDBImporter, VoxelEntriesUnderConcurrentJobs) {
    TorvaneFrameData f;
    ASSERT_EQ(importFrameVDB(file("fixtures.vdb").c_str(), &f, "2,density;1,temperature;", false,
                             nullptr),
              0);
    // Both channels are fetched before the threads start; the jobs then work on the data pointers
    // alone.
    ChannelData* d = f.getChannel(1)->data;
    ChannelData* s = f.getChannel(2)->data;
    const int64_t n = d->cellCount();
    std::vector<std::thread> jobs;
    std::atomic<int64_t> reads{0};
    for (int j = 0; j < 8; ++j) {
        jobs.emplace_back([&, j] {
            // Writer j owns cells j, j + 8, j + 16 and so on, so no two writers touch the same
            // cell, though neighbouring cells belong to different threads.
            for (int64_t c = j; c < n; c += 8) {
                d->setValue(c, float(c));
            }
        });
        jobs.emplace_back([&] {
            double sum = 0.0;
            for (int64_t c = 0; c < n; c += 3) {
                sum += s->valueAt(c);
            }
            // The density has positive cells, so each of the eight readers adds 1 unless its reads
            // went wrong.
            reads += sum > 0.0 ? 1 : 0;
        });
    }
    for (std::thread& t : jobs) {
        t.join();
    }
    EXPECT_EQ(reads.load(), 8);
    // 97 leaves remainder 1 when divided by 8, so successive samples fall to writers 0, 1, 2 and
    // onwards in turn, and none of the eight goes unchecked.
    for (int64_t c = 0; c < n; c += 97) {
        EXPECT_EQ(d->valueAt(c), float(c));
    }

    // Four iteration jobs visit every active cell of the density exactly once.
    auto density = openvdb::gridPtrCast<openvdb::FloatGrid>(oracle("fixtures.vdb", "density"));
    // Atomics cannot be moved, so the vector gets its full size here and is not grown later.
    std::vector<std::atomic<int>> visits(static_cast<size_t>(n));
    jobs.clear();
    for (int j = 0; j < 4; ++j) {
        jobs.emplace_back([&, j] {
            // Four iterators are open on one grid at once. The job number and job count go into
            // Prep and the count again into Next as the stride, so the jobs interleave over the
            // active cells.
            const uint64_t it = forEachVDBvoxelPrep(s->gridHandle, s->gridId, j, 4);
            float v;
            int32_t x, y, z;
            while (forEachVDBvoxelStep(s->gridHandle, s->gridId, it, v, x, y, z)) {
                const int64_t c = (int64_t(z) * s->size[1] + y) * s->size[0] + x;
                visits[size_t(c)]++;
                forEachVDBvoxelNext(s->gridHandle, s->gridId, it, 4, v);
            }
            forEachVDBvoxelEnd(s->gridHandle, s->gridId, it);
        });
    }
    for (std::thread& t : jobs) {
        t.join();
    }
    int64_t visited = 0;
    for (auto& v : visits) {
        EXPECT_LE(v.load(), 1);
        visited += v.load();
    }
    // The limit of one visit per cell and the total are needed together: in the sum alone, a cell
    // visited twice could hide one that was missed.
    EXPECT_EQ(visited, int64_t(density->activeVoxelCount()));

    // A released grid freed twice, and an unknown handle, are harmless.
    void* handle = s->gridHandle;
    deleteVDBgridData(handle, 2);
    deleteVDBgridData(handle, 2);
    EXPECT_EQ(readVDBvoxel(handle, 2, 0), 0.0f);
    // The grid is already gone, so the frame must not keep the stale handle when it is destroyed.
    s->gridHandle = nullptr;
}

// The unload path with the importer's and OpenVDB's worker threads alive: the library stays
// mapped, so a thread that still runs its code after the unload (or a frame freed later) finds
// it there, and a second load binds the same library again.
TEST_F(OpenVDBImporter, UnloadKeepsTheLibraryMappedForItsThreads) {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    // Both pools are declared before the frames and the reader thread that use them, so they are
    // destroyed after them.
    KUtils::WinThreadManager readerPool{KUtils::getGlobalMemoryTracker()};
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // A reader of its own, importing on a pool of its own next to the main thread's reads.
    std::thread reader([&] {
        while (!stop.load()) {
            TorvaneFrameData f;
            if (importFrameVDB(file("fixtures.vdb").c_str(), &f, kFieldMapping, false,
                               &readerPool) == 0) {
                reads.fetch_add(1);
            }
        }
    });
    // Held by pointer so that the frame can be destroyed at a chosen moment, after the unload.
    auto kept = std::make_unique<TorvaneFrameData>();
    ASSERT_EQ(
        importFrameVDB(file("fixtures.vdb").c_str(), kept.get(), kFieldMapping, false, &manager),
        0);
    // OpenVDB's own scheduler started by a grid read in this process.
    openvdb::io::File f(file("fixtures.vdb"));
    f.open();
    f.readGrid("density");
    f.close();
    // Two finished imports show that the reader's pool has run importer code before the unload is
    // tried.
    while (reads.load() < 2) {
        std::this_thread::yield();
    }
    stop = true;
    // The reader calls through the binding, so it has to be finished before the unload; the two
    // pools stay alive across it.
    reader.join();
    unloadImporterDlls();
    // RTLD_NOLOAD returns a handle only if the library is already mapped and does not load it. The
    // handle adds a reference, which dlclose gives back.
    void* still = dlopen(KOVA_VDB_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(still, nullptr) << "the importer was unmapped by its unload";
    dlclose(still);
    // The frame read before the unload is freed after it, through the importer's code.
    kept.reset();
    ASSERT_EQ(loadImporterDlls(2, KOVA_MODULES_DIR, "kova"), 2);
    TorvaneFrameData again;
    EXPECT_EQ(importFrameVDB(file("fixtures.vdb").c_str(), &again, kFieldMapping, false, &manager),
              0);
}
