/*
 * Checks which samples selectSamples picks and with what weight, using tables of times run against
 * uniform and cyclic samplings. One test goes through selectSamplesFor on a property of an archive
 * built in memory, so that the property's own sampling and count feed the same rule. The remaining
 * tests cover the zero test for weights and the conversion of a matrix to a TraceTransform.
 */
#include "scene/alembic/sample_selection.h"

#include "platform/alembic/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace KUtils;
using Alembic::AbcCoreAbstract::TimeSampling;
using Alembic::AbcCoreAbstract::TimeSamplingType;

namespace {

// One call and its expected result. A selector made from a time reports a requested index of -1,
// so firstTime is compared only in rows whose first is -1, which are the nearest-mode ones.
struct Row {
    const char* what;
    int32_t mode;
    double t;
    bool interpolate;
    int64_t first; // -1: by time
    double firstTime;
    int64_t second;
    double weight;
};

void runTable(const TimeSampling& ts, int64_t n, std::initializer_list<Row> rows) {
    for (const Row& r : rows) {
        // Adds the row's name to a failure message, since all rows share the same expectations.
        SCOPED_TRACE(r.what);
        const SampleSelection s = selectSamples(r.mode, r.t, r.interpolate, ts, n);
        EXPECT_EQ(s.first.getRequestedIndex(), r.first);
        if (r.first == -1) {
            EXPECT_NEAR(s.first.getRequestedTime(), r.firstTime, 1e-9);
        }
        EXPECT_EQ(s.second.getRequestedIndex(), r.second);
        EXPECT_NEAR(s.weight, r.weight, 1e-6);
    }
}

} // namespace

TEST(SampleSelection, TwoSamplesAFrameApart) {
    // Samples lie at 0 and 1/24, so interpolating at 0.01 gives 0.01 * 24 = 0.24, and taking the
    // later sample instead gives the negative offset 0.01 - 1/24.
    const TimeSampling ts(1.0 / 24, 0.0);
    runTable(ts, 2,
             {
                 {"bracketing, interpolating", 0, 0.01, true, 0, 0, 1, 0.24},
                 {"bracketing, not interpolating", 0, 0.01, false, 1, 0, 1, 0.01 - 1.0 / 24},
                 {"near sample 0, interpolating", 0, 0.00005, true, 0, 0, 0, 0},
                 {"near sample 0", 0, 0.00005, false, 0, 0, 0, 0},
                 {"before, interpolating", 0, -0.5, true, 0, 0, 0, 0},
                 {"before", 0, -0.5, false, 0, 0, 0, -0.5},
                 {"after, interpolating", 0, 2.0, true, 1, 0, 1, 0},
                 {"after", 0, 2.0, false, 1, 0, 1, 2.0 - 1.0 / 24},
                 {"nearest 0.01", 1, 0.01, false, -1, 0, 1, 0.01},
                 {"nearest 0.03", 1, 0.03, true, -1, 1.0 / 24, 1, 0.03 - 1.0 / 24},
                 {"nearest halfway", 1, 1.0 / 48, false, -1, 0, 1, 1.0 / 48},
                 {"time mode 2 brackets", 2, 0.01, true, 0, 0, 1, 0.24},
             });
    // alpha 0.99995 snaps to the later sample.
    runTable(TimeSampling(1.0, 0.0), 2, {{"alpha snap", 0, 0.99995, true, 1, 0, 1, 0}});
    // One sample (and a count of 0, asked as 1): always sample 0.
    for (int64_t n : {int64_t(1), int64_t(0)}) {
        // The only sample is at time 0: interpolating leaves nothing to blend and the weight is 0,
        // otherwise the weight is the full offset 0.5.
        runTable(ts, n,
                 {{"one sample, interpolating", 0, 0.5, true, 0, 0, 0, 0},
                  {"one sample", 0, 0.5, false, 0, 0, 0, 0.5}});
    }
}

TEST(SampleSelection, CyclicSampling) {
    // Times 1, 2, 3 per cycle of 3: samples at 1, 2, 3, 4, 5, 6.
    const TimeSampling ts(TimeSamplingType(3, 3.0), {1.0, 2.0, 3.0});
    // Indices run on across cycles: 4.5 lies between index 3 at time 4 and index 4 at time 5. Time
    // 7 is past the last sample at 6, which leaves an offset of 1.
    runTable(ts, 6,
             {
                 {"first cycle", 0, 1.25, true, 0, 0, 1, 0.25},
                 {"second cycle", 0, 4.5, true, 3, 0, 4, 0.5},
                 {"second cycle, not interpolating", 0, 4.5, false, 4, 0, 4, -0.5},
                 {"before", 0, 0.5, false, 0, 0, 0, -0.5},
                 {"after", 0, 7.0, false, 5, 0, 5, 1.0},
                 {"nearest", 1, 5.4, false, -1, 5.0, 5, 0.4},
             });
}

TEST(SampleSelection, ThroughAPropertyOfTheMemoryArchive) {
    using namespace Alembic::AbcTesting;
    ArchiveBuilder b;
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0 / 24, 0.0));
    // Two samples of one point each; only their count and times matter to the selection.
    b.top().properties().array<P3fTPTraits>("P", {{V3f(0, 0, 0)}, {V3f(1, 0, 0)}}, ts);
    const IArchive archive = b.archive();
    const IP3fArrayProperty p(archive.getTop().getProperties(), "P");
    const SampleSelection s = selectSamplesFor(0, 0.01, true, p);
    EXPECT_EQ(s.first.getRequestedIndex(), 0);
    EXPECT_EQ(s.second.getRequestedIndex(), 1);
    EXPECT_NEAR(s.weight, 0.24, 1e-9);
}

TEST(SampleSelection, WeightsThatCountAsZero) {
    struct Case {
        double w;
        bool zero;
    };
    // The bound is 1e-6 for small weights and 1e-6 of the weight for large ones, so 1e300 is far
    // above its bound of 1e294. NaN fails the >= comparison, and the negation makes it zero.
    const Case cases[] = {{5e-7, true},
                          {-5e-7, true},
                          {2e-6, false},
                          {0.0, true},
                          {std::numeric_limits<double>::quiet_NaN(), true},
                          {1e300, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(weightIsZero(c.w), c.zero) << c.w;
    }
}

TEST(SampleSelection, MatrixToTraceTransform) {
    Imath::M44d m;
    // The 9s here and the 7 in the last row fill the fourth column; none of them may show up in
    // the result.
    m[0][0] = 1, m[0][1] = 2, m[0][2] = 3, m[0][3] = 9;
    m[1][0] = 4, m[1][1] = 5, m[1][2] = 6, m[1][3] = 9;
    m[2][0] = 7, m[2][1] = 8, m[2][2] = 0.1, m[2][3] = 9;
    m[3][0] = 1, m[3][1] = 2, m[3][2] = 3.000000001, m[3][3] = 7;
    TraceTransform t;
    toTraceTransform(m, t);
    EXPECT_EQ(t.m.m[0], Vector(1, 2, 3));
    EXPECT_EQ(t.m.m[1], Vector(4, 5, 6));
    // The matrix holds 0.1 as a double, so the expected value is the one rounded to float.
    EXPECT_EQ(t.m.m[2], Vector(7, 8, 0.1f));
    EXPECT_EQ(t.offset, DVector(1, 2, 3.000000001)) << "the offset keeps double precision";
}
