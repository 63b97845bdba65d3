// The passes give the same result with any number of jobs.
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/kvscan/testing/kvscan_builder.h"
#include "materials/scanned/kvscan/testing/pass_jobs.h"
#include "materials/scanned/util/testing/log_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using KovaScan::DataHolder;
using KovaScan::LightShot;
using KUtils::Color;
using KUtils::Vector;

namespace {

// The destructor puts the job count back to 0 even when an ASSERT leaves a test early, so a forced
// count can't reach the next test.
struct JobCounts : ::testing::Test {
    ~JobCounts() override { KovaScan::testing::setPassJobs(0); }
    scanTesting::LogFile log;
};

// Two views, `lights` lights in elevation bands of the light table, 8 × 8 images.
std::string bandFile(const std::string& folder, int lights) {
    kvscanTesting::Calibration c;
    // The builder's own entries go first, because the loop below gives each direction cell exactly
    // one entry. That is why the start index of a cell equals the cell number.
    c.lightEntries.clear();
    c.viewEntries.clear();
    for (int cell = 0; cell < KovaScan::kDirectionCells; ++cell) {
        c.lightCells.push_back(cell);
        // The upper bits of the cell number choose the light. With 5 lights, an upper part of 51
        // gives 255 / 256 = 0 and 52 gives 260 / 256 = 1, so the bands change there.
        c.lightEntries.push_back({65000, uint8_t((cell >> 10) * lights / 256)});
        c.viewCells.push_back(cell);
        c.viewEntries.push_back({65000, 0});
    }
    kvscanTesting::Builder b;
    b.calibration(c);
    std::vector<std::vector<kvscanTesting::Rgb>> shots;
    // One shot more than there are lights: the shot at index lightCount is the reference shot that
    // the loader looks for. Red rises from 0.10 to 0.20 over the six shots of a five-light file,
    // so swapped shots would show.
    for (int i = 0; i <= lights; ++i) {
        const float v = 0.1f + 0.02f * float(i);
        shots.push_back({{v, 0.5f * v, 0.3f}});
    }
    b.shots(shots, 8, 8);
    b.endTag();
    const std::string path = folder + "/bands.kvscan";
    // EXPECT and not ASSERT, because a gtest ASSERT needs a function that returns void.
    EXPECT_TRUE(b.write(path));
    return path;
}

// Compares bits, with no tolerance, so a sum taken in another order fails even if it differs only
// in its last bit. The count n is in elements, not bytes.
template <class T>
bool sameBytes(const T* a, const T* b, size_t n) {
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}

} // namespace

// Load has already built the tables once. Copies of that result are the reference, and
// BuildInverse then runs again on the same holder with 1, 2 and 7 jobs.
TEST_F(JobCounts, InverseTablesAndProbabilities) {
    DataHolder h;
    ASSERT_TRUE(h.Load(bandFile(log.folder.string(), 5).c_str())) << log.text();
    ASSERT_EQ(h.lightCount, 5);
    const std::vector<uint16_t> buffer(h.lightProbabilityBuffer.data,
                                       h.lightProbabilityBuffer.data +
                                           h.lightProbabilityBuffer.count);
    std::vector<std::vector<KovaScan::PAIR>> tables;
    for (int j = 0; j < 5; ++j) {
        const auto& t = h.lightShots[j].inverseTable;
        tables.emplace_back(t.data, t.data + t.count);
    }
    for (int jobs : {1, 2, 7}) {
        SCOPED_TRACE(jobs);
        KovaScan::testing::setPassJobs(jobs);
        // Tables and buffer are emptied before each round, so the comparison sees what this round
        // built and not what an earlier one left behind.
        for (int j = 0; j < 5; ++j) {
            h.lightShots[j].inverseTable.Free();
        }
        h.lightProbabilityBuffer.Free();
        h.BuildInverse();
        // The count has to match before the bytes are compared, since sameBytes reads
        // buffer.size() elements from both sides.
        ASSERT_EQ(size_t(h.lightProbabilityBuffer.count), buffer.size());
        EXPECT_TRUE(sameBytes(h.lightProbabilityBuffer.data, buffer.data(), buffer.size()));
        for (int j = 0; j < 5; ++j) {
            const auto& t = h.lightShots[j].inverseTable;
            ASSERT_EQ(size_t(t.count), tables[size_t(j)].size());
            EXPECT_TRUE(sameBytes(t.data, tables[size_t(j)].data(), tables[size_t(j)].size()));
        }
    }
}

// The holder is filled by hand instead of from a file. The round with one job supplies the
// reference field and averages, and the rounds with 2 and 7 jobs must match them bit for bit.
TEST_F(JobCounts, ClearCoatFieldAndAverages) {
    DataHolder h;
    h.lightCount = 1;
    h.lights.SetSize(1, nullptr, true);
    h.lights[0] = KovaScan::LightInfo{Vector{0, 0, 1}, 1, 0, 0};
    h.views.SetSize(1, nullptr, true);
    h.views[0] = Vector{0, 0, 1};
    h.lightShots.SetSize(9);
    for (int i = 0; i < 9; ++i) {
        LightShot& s = h.lightShots[i];
        s.images.SetSize(1);
        ASSERT_TRUE(s.images[0].SetSize(70, 40, false));
        for (int k = 0; k < 70 * 40; ++k) {
            // Multiples of 0.1 are not exact in binary, so the red sum depends on the order of the
            // additions. Green is the shot number, which tells the nine averages apart.
            s.images[0].data[k] = Color{float(k % 13) * 0.1f, float(i), 0.5f};
        }
    }
    h.ccs.Add(KovaScan::PointF{0.5f, 2});
    h.ccs.Add(KovaScan::PointF{0.01f, 1});
    h.ccs.Add(KovaScan::PointF{3, 0.5f});
    std::vector<KovaScan::PointF> field;
    std::vector<Color> averages;
    for (int jobs : {1, 2, 7}) {
        SCOPED_TRACE(jobs);
        KovaScan::testing::setPassJobs(jobs);
        h.InitCCN();
        h.CalcPlain(false, true);
        ASSERT_EQ(h.ccn.cells(), 1024 * 1024);
        std::vector<Color> a;
        for (int i = 0; i < 9; ++i) {
            a.push_back(h.lightShots[i].averageColors[0]);
        }
        if (field.empty()) {
            field.assign(h.ccn.data, h.ccn.data + h.ccn.cells());
            averages = a;
            continue;
        }
        EXPECT_TRUE(sameBytes(h.ccn.data, field.data(), field.size()));
        EXPECT_TRUE(sameBytes(a.data(), averages.data(), a.size()));
    }
}

// With two lights and one view the divisor has two cells. The slice count must stay at eight
// whatever the pass job count is, so both rounds have to draw the same texels.
TEST_F(JobCounts, ZoneDivisorsUseEightSlices) {
    DataHolder h;
    h.lightCount = 2;
    h.lights.SetSize(2, nullptr, true);
    h.lights[0] = KovaScan::LightInfo{Vector{0, 0, 1}, 1, 0, 0};
    h.lights[1] = KovaScan::LightInfo{Vector{0.6f, 0, 0.8f}, 1, 0, 0};
    h.views.SetSize(1, nullptr, true);
    h.views[0] = Vector{0, 0, 1};
    h.lightShots.SetSize(3);
    for (int i = 0; i < 3; ++i) {
        LightShot& s = h.lightShots[i];
        s.images.SetSize(1);
        ASSERT_TRUE(s.images[0].SetSize(64, 64, false));
        for (int k = 0; k < 64 * 64; ++k) {
            s.images[0].data[k] = Color{float(k % 61), float(k / 61 + i), 1};
        }
    }
    // A 200 × 160 zone map: zone 1 on every texel but a stripe, far more than 1000 a slice.
    h.smoothModel.zones.SetSize(2);
    ASSERT_TRUE(h.smoothModel.zoneMap.SetSize(200, 160, false));
    // Zone 1 has 180 of the 200 columns, so a slice of 20 rows holds 3600 of its texels and is cut
    // to 1000. Zone 0 has 400 a slice, which stays under the cap and adds up to 3200, so the 8000
    // in the log can come from zone 1 alone.
    for (int k = 0; k < 200 * 160; ++k) {
        h.smoothModel.zoneMap.data[k] = (k % 200) < 20 ? 0 : 1;
    }
    std::vector<Color> first;
    for (int jobs : {1, 8}) {
        SCOPED_TRACE(jobs);
        KovaScan::testing::setPassJobs(jobs);
        // The forced flag makes the second round compute again; without it the well-sized divisor
        // of the first round would be kept.
        h.smoothModel.CalcContDivizor(h, true);
        const KovaScan::Img& d = h.smoothModel.zones[1].divisor;
        ASSERT_EQ(d.cells(), 2);
        if (first.empty()) {
            first.assign(d.data, d.data + 2);
            continue;
        }
        EXPECT_TRUE(sameBytes(d.data, first.data(), 2));
    }
    // 8 slices of 20 rows, 1000 texels each.
    EXPECT_NE(log.text().find("with 8000 zmap pixels found\n"), std::string::npos) << log.text();
}

TEST_F(JobCounts, ThreeHundredLightsBuildAndMoreDoNot) {
    // The count above the limit goes first. The log keeps growing over both rounds, so the warning
    // written for 301 lights is still found by the check after 300.
    for (int n : {301, 300}) {
        SCOPED_TRACE(n);
        DataHolder h;
        h.lightCount = n;
        h.lights.SetSize(n, nullptr, true);
        for (int i = 0; i < n; ++i) {
            h.lights[i] = KovaScan::LightInfo{Vector{0, 0, 1}, 1, 0, 0};
        }
        h.views.SetSize(1, nullptr, true);
        h.views[0] = Vector{0, 0, 1};
        h.lightShots.SetSize(n);
        for (int i = 0; i < n; ++i) {
            h.lightShots[i].images.SetSize(1);
            ASSERT_TRUE(h.lightShots[i].images[0].SetSize(1, 1, false));
            h.lightShots[i].images[0].data[0] = Color{0.5f, 0.5f, 0.5f};
        }
        // Light 0 everywhere.
        h.lightBlendTable.entries.SetSize(1, nullptr, true);
        h.lightBlendTable.entries[0] = KovaScan::WTBL{65000, 0, 0};
        h.lightBlendTable.cellStart.SetSize(KovaScan::kDirectionCells, nullptr, true);
        std::memset(h.lightBlendTable.cellStart.data, 0,
                    sizeof(int32_t) * KovaScan::kDirectionCells);
        h.BuildInverse();
        const bool built = n <= 300;
        // The buffer has one value per light and direction cell when it is built, and stays empty
        // above 300 lights.
        EXPECT_EQ(h.lightProbabilityBuffer.count, built ? n * KovaScan::kDirectionCells : 0);
        EXPECT_EQ(h.lightShots[0].inverseTable.count, built ? 1 : 0);
        EXPECT_EQ(h.lightShots[n - 1].transferColors.count, built ? n : 0);
        EXPECT_EQ(log.text().find("WARNING9!!! The light count is bigger than the light "
                                  "probability buffer, no adaptivesampler can be used!!!\n") !=
                      std::string::npos,
                  true);
    }
}
