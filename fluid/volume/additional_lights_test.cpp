/*
 * Runs calcAdditionalLights on small synthetic fire grids and checks the number, place, brightness
 * and order of the lights, then tests the sort and the append by themselves. FireShader supplies
 * the grid, a linear emission ramp and a progress object that can be aborted at a chosen pass. Log
 * output is captured so the reported counts can be checked. Allocation failures are armed just
 * before the call they are meant for and reset after it, as that state is shared.
 */
#include "fluid/volume/additional_lights.h"
#include "fluid/volume/volume_shader.h"

#include "core/progress_callback.h"
#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/scripted_shader.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

// Reports an abort for as long as the flag is set; FireShader raises it from progressTitle.
class AbortingProgress : public KUtils::ProgressCallback {
public:
    int32_t pollAbort() override { return aborted ? 1 : 0; }
    bool aborted = false;
};

// A fire shader over a frame: the emission ramp's entry i is grey i / 8000, the smoke plays no
// part (fire opacity mode 1), and every coarse cell that emits at all makes a light.
class FireShader : public ScriptedShader {
public:
    // The shader keeps the frame and the ramp as members because the channel and emissionLut refer
    // to them. The ramp must not be resized after this.
    FireShader(int nx, int ny, int nz, CellFunction fire)
        : frame(makeDenseFrame(nx, ny, nz, {{1, std::move(fire)}})), ramp(8000) {
        for (int i = 0; i < 8000; ++i) {
            ramp[size_t(i)] = Color{float(i) / 8000, float(i) / 8000, float(i) / 8000};
        }
        setGrid(*this, nx, ny, nz);
        bindChannel(*this, kSlotEmission, *frame, 1);
        emissionLut = ramp.data();
        flags |= kVolFlagEmission;
        params.fireOpacityMode = 1;
        // The threshold becomes 0 and the test in work() is strict, so a cell without emission
        // still makes no light.
        params.selfIllumMinPow = 0.0f;
        params.gridReductInv = 1.0f;
    }
    KUtils::ProgressCallback* getProgress() override { return &progress; }
    void progressTitle(const char* text) override {
        titles.push_back(text);
        // The title is announced before a pass does its work, so matching "pass 1" or "pass 2"
        // aborts at the start of that pass.
        if (!abortAt.empty() && std::strstr(text, abortAt.c_str())) {
            progress.aborted = true;
        }
    }

    std::unique_ptr<TorvaneFrameData> frame;
    std::vector<Color> ramp;
    AbortingProgress progress;
    std::string abortAt;
    std::vector<std::string> titles;
};

float sum(const FireLightProps& p) {
    return p.color.r + p.color.g + p.color.b;
}

// A list with one recognisable light: a radius of -7 cannot result from axis lengths, so finding
// it again proves the list was not replaced.
FireLightArray marker() {
    FireLightArray a;
    FireLightProps p;
    p.radius = -7.0f;
    a.append(p);
    return a;
}

} // namespace

// The 13th coarse cell covers only half its width, but still emits and makes a light.
TEST(AdditionalLights, CoarseGridAndPositions) {
    // Reduction 1: eight cells a coarse cell along each axis, so 100 cells give 13 (12.5 up).
    FireShader s(100, 3, 1, [](int, int, int) { return 0.5f; });
    fluidTesting::LogCapture log(false);
    FireLightArray out;
    EXPECT_FALSE(s.calcAdditionalLights(0, out, 0, 1));
    ASSERT_EQ(out.count, 13);
    EXPECT_EQ(log.occurrences("Additional lights created: 13\n"), 1);
    std::vector<float> xs;
    for (const FireLightProps& p : out) {
        xs.push_back(p.position.x);
        EXPECT_EQ(p.position.y, 0.0f);
        EXPECT_NEAR(p.radius, 3 * 0.21346667f * 8, 1e-5f);
    }
    // Equally bright lights come out in no promised order, so the positions are sorted before they
    // are compared.
    std::sort(xs.begin(), xs.end());
    for (int k = 0; k < 13; ++k) {
        EXPECT_NEAR(xs[size_t(k)], 8.0f * k, 1e-4f);
    }
    EXPECT_EQ(s.titles, (std::vector<std::string>{"Calculating additional lights, pass 1",
                                                  "Calculating additional lights, pass 2"}));
}

TEST(AdditionalLights, OneCellGridLightsFromItsWorldCorner) {
    FireShader s(1, 1, 1, [](int, int, int) { return 1.0f; });
    // World-to-grid: halve, then move by (-5, -6, -7): grid (0, 0, 0) is world (10, 12, 14).
    GridTM w;
    // Clears all three axes first, so that only the diagonal set below is non-zero.
    for (int a = 0; a < 3; ++a) {
        w.axis[a] = Vector{};
    }
    w.axis[0].x = w.axis[1].y = w.axis[2].z = 0.5f;
    w.t = {-5, -6, -7};
    // Going back to world space undoes the halving and the shift: (0 + 5) * 2 = 10 for x, and
    // likewise 12 and 14.
    s.setTransforms(w, w, GridTM::identity());
    fluidTesting::LogCapture log(false);
    FireLightArray out;
    EXPECT_FALSE(s.calcAdditionalLights(0, out, 0, 1));
    ASSERT_EQ(out.count, 1);
    EXPECT_NEAR(out[0].position.x, 10.0f, 1e-5f);
    EXPECT_NEAR(out[0].position.y, 12.0f, 1e-5f);
    EXPECT_NEAR(out[0].position.z, 14.0f, 1e-5f);
    // One full cell of the 512 a coarse cell stands for, times the reduction 8.
    EXPECT_NEAR(out[0].color.r, 7999.0f / 8000 / 512 * 8, 1e-6f);
    // One grid step is 2 world units long, so the three axis lengths add up to 6, twice the sum
    // for unit axes.
    EXPECT_NEAR(out[0].radius, 3 * 2.0f * 0.21346667f * 8, 1e-4f);
}

// Finding no lights is a success: unlike a refusal it replaces the old list, here with an empty
// one.
TEST(AdditionalLights, NoEmissionEmptiesTheList) {
    FireShader s(16, 16, 16, [](int, int, int) { return 0.0f; });
    fluidTesting::LogCapture log(false);
    FireLightArray out = marker();
    EXPECT_FALSE(s.calcAdditionalLights(0, out, 0, 2));
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(log.occurrences("Additional lights created: 0\n"), 1);
}

TEST(AdditionalLights, MaxLightsKeepsTheBrightest) {
    // Twelve single emitting cells, each on a coarse cell's corner, of rising brightness.
    FireShader s(96, 1, 1,
                 [](int x, int, int) { return x % 8 == 0 ? float(x / 8 + 1) / 13.0f : 0.0f; });
    fluidTesting::LogCapture log(false);
    FireLightArray all, five;
    EXPECT_FALSE(s.calcAdditionalLights(0, all, 0, 3));
    ASSERT_EQ(all.count, 12);
    EXPECT_FALSE(s.calcAdditionalLights(5, five, 0, 3));
    ASSERT_EQ(five.count, 5);
    EXPECT_EQ(log.occurrences("Additional lights created: 5\n"), 1);
    for (int k = 0; k < 5; ++k) {
        // Brightest first: the cells at x = 88, 80, ..., 56.
        EXPECT_NEAR(five[k].position.x, 88.0f - 8.0f * k, 1e-4f) << k;
        // Both runs compute the same cells in the same way, so the sums can be compared exactly.
        EXPECT_EQ(sum(five[k]), sum(all[k]));
    }
}

// A refusal answers false and an abort true, but in both cases the marker must still be in the
// list and no count may be logged.
TEST(AdditionalLights, RefusalsAndAbortsLeaveTheListAlone) {
    fluidTesting::LogCapture log(false);
    {
        FireShader s(8, 8, 8, [](int, int, int) { return 1.0f; });
        s.flags &= ~kVolFlagGridSet;
        FireLightArray out = marker();
        EXPECT_FALSE(s.calcAdditionalLights(0, out, 0, 1));
        // Without a grid the call returns before announcing a pass.
        EXPECT_TRUE(s.titles.empty());
        ASSERT_EQ(out.count, 1);
    }
    for (const char* at : {"pass 1", "pass 2"}) {
        FireShader s(40, 40, 8, [](int, int, int) { return 1.0f; });
        s.abortAt = at;
        FireLightArray out = marker();
        EXPECT_TRUE(s.calcAdditionalLights(0, out, 0, 2)) << at;
        ASSERT_EQ(out.count, 1);
        EXPECT_EQ(out[0].radius, -7.0f);
    }
    {
        // 13 x 13 x 1 coarse colours cannot be had.
        FireShader s(100, 100, 1, [](int, int, int) { return 1.0f; });
        FireLightArray out = marker();
        // Armed only after the shader and marker have their memory. The 169 coarse colours, each
        // at least three floats, need 2028 bytes or more, which is over the limit.
        KUtils::vallocTesting::failAbove(1000);
        EXPECT_FALSE(s.calcAdditionalLights(0, out, 0, 1));
        KUtils::vallocTesting::reset();
        EXPECT_EQ(out.count, 1);
        // Only the first title was announced, so the call stopped before pass 2.
        EXPECT_EQ(s.titles.size(), 1u);
    }
    EXPECT_EQ(log.occurrences("Additional lights created"), 0);
}

TEST(AdditionalLights, JobCountsGiveTheSameLights) {
    FireShader s(48, 40, 24,
                 [](int x, int y, int z) { return float((x * 7 + y * 3 + z) % 11) / 10; });
    fluidTesting::LogCapture log(false);
    FireLightArray one, eight;
    s.calcAdditionalLights(0, one, 0, 1);
    s.calcAdditionalLights(0, eight, 0, 8);
    ASSERT_EQ(one.count, eight.count);
    ASSERT_GT(one.count, 0);
    // Several jobs collect the lights in another order, and ties may then sort differently. Adding
    // the position to the key gives both lists one common order; the minus sign puts the brightest
    // first.
    auto key = [](const FireLightProps& p) {
        return std::make_tuple(-sum(p), p.position.x, p.position.y, p.position.z);
    };
    std::vector<FireLightProps> a(one.begin(), one.end()), b(eight.begin(), eight.end());
    auto less = [&](const FireLightProps& p, const FireLightProps& q) { return key(p) < key(q); };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(key(a[k]), key(b[k])) << k;
    }
}

TEST(SortFireLights, OrdersLikeASortByTheCompare) {
    // A fixed seed makes each run use the same records.
    std::mt19937 rng(7);
    std::vector<int> counts;
    // The sizes 0 to 13 cover both sides of the limit of 6 for the exchange sort: 7 splits into 3
    // and 4, and 13 into 6 and 7, where 7 splits again. The 1000 added below gives a deeper
    // recursion.
    for (int n = 0; n <= 13; ++n) {
        counts.push_back(n);
    }
    counts.push_back(1000);
    for (int n : counts) {
        LightSort a;
        std::vector<FireLightProps> reference;
        for (int k = 0; k < n; ++k) {
            FireLightProps p;
            // Few distinct sums, so ties are common; the position tells records apart.
            p.color = {float(rng() % 5), float(rng() % 3), 0.0f};
            p.position = {float(k), 0, 0};
            a.append(p);
            reference.push_back(p);
        }
        sortFireLights(a, 0, 0, nullptr);
        // compare(y, x) is true when x is brighter than y, so the swapped arguments make the
        // reference run from brightest to dimmest.
        std::stable_sort(
            reference.begin(), reference.end(),
            [&](const FireLightProps& x, const FireLightProps& y) { return a.compare(y, x); });
        ASSERT_EQ(a.count, n);
        // Equal sums compared as sets: the sums in order, and each run of equal sums holding the
        // same records.
        for (int k = 0; k < n;) {
            // Finds the end e of the run of equal sums that starts at k; the next round goes on
            // from there.
            int e = k;
            while (e < n && sum(reference[size_t(e)]) == sum(reference[size_t(k)])) {
                ++e;
            }
            std::vector<float> got, want;
            for (int j = k; j < e; ++j) {
                EXPECT_EQ(sum(a[j]), sum(reference[size_t(k)])) << n << " at " << j;
                got.push_back(a[j].position.x);
                want.push_back(reference[size_t(j)].position.x);
            }
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << n;
            k = e;
        }
    }
}

// Sorts only indexes 1 to 8. The 9 and the 0 outside that range already stand where they belong,
// so the whole array should then fall from 9 to 0. The scratch buffer has exactly the 8 records
// the range needs.
TEST(SortFireLights, SubrangeAndGivenScratch) {
    LightSort a;
    const float sums[] = {9, 1, 2, 3, 4, 5, 6, 7, 8, 0};
    for (float v : sums) {
        FireLightProps p;
        p.color = {v, 0, 0};
        a.append(p);
    }
    std::vector<FireLightProps> scratch(8);
    sortFireLights(a, 1, 8, scratch.data());
    const float want[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(a[k].color.r, want[k]) << k;
    }
}

TEST(AdditionalLights, AFailedGrowthKeepsTheLights) {
    FireLightArray a;
    FireLightProps p;
    // The first append reserves max(8, 0 / 4) = 8 places, so eight lights fill the array exactly
    // and the ninth has to allocate.
    for (int k = 0; k < 8; ++k) {
        p.radius = float(k);
        ASSERT_TRUE(appendFireLight(a, p));
    }
    ASSERT_EQ(a.count, a.capacity);
    KUtils::vallocTesting::failNext(1);
    EXPECT_FALSE(appendFireLight(a, p));
    KUtils::vallocTesting::reset();
    ASSERT_EQ(a.count, 8);
    EXPECT_EQ(a[7].radius, 7.0f);
    // After the failure the array can still be used: the same append now grows it and succeeds.
    EXPECT_TRUE(appendFireLight(a, p));
    EXPECT_EQ(a.count, 9);
}
