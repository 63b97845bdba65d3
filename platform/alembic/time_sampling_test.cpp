/*
 * Checks how TimeSampling maps a time to a sample index for uniform, cyclic and acyclic times.
 * Tables of cases go through check, which asks for the floor, ceil and near index of one time and
 * compares them with the expected ones. The cases pin down a small tolerance: a time 5e-6 before a
 * sample counts as being on it, 2e-5 before does not. They also fix clamping at both ends.
 */
#include "platform/alembic/reader_model.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Alembic::AbcCoreAbstract::TimeSampling;
using Alembic::AbcCoreAbstract::TimeSamplingType;

enum Rule { kFloor, kCeil, kNear };

// One query with its expected answers. n is the sample count passed to the lookup and may differ
// from the number of stored times.
struct Case {
    const char* what;
    double t;
    int64_t n;
    int64_t floor, ceil, nearest;
};

void check(const TimeSampling& ts, const Case& c) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ts.getFloorIndex(c.t, c.n).first, c.floor) << "floor";
    EXPECT_EQ(ts.getCeilIndex(c.t, c.n).first, c.ceil) << "ceil";
    EXPECT_EQ(ts.getNearIndex(c.t, c.n).first, c.nearest) << "near";
}

TEST(TimeSampling, UniformSelection) {
    const double tpc = 1.0 / 24.0;
    TimeSampling ts(TimeSamplingType(tpc), {1.0});
    EXPECT_DOUBLE_EQ(ts.getSampleTime(0), 1.0);
    EXPECT_DOUBLE_EQ(ts.getSampleTime(24), 2.0);
    const double t3 = 1.0 + 3 * tpc;
    const Case cases[] = {
        {"at sample 3", t3, 10, 3, 3, 3},
        {"a hair below sample 3", t3 - 5e-6, 10, 3, 3, 3},
        {"just below sample 3, past the tolerance", t3 - 2e-5, 10, 2, 3, 3},
        {"a third of the way from 3 to 4", t3 + tpc / 3, 10, 3, 4, 3},
        {"two thirds of the way from 3 to 4", t3 + 2 * tpc / 3, 10, 3, 4, 4},
        {"halfway: the tie goes to the earlier", t3 + tpc / 2, 10, 3, 4, 3},
        {"before the first", 0.0, 10, 0, 0, 0},
        {"after the last", 5.0, 10, 9, 9, 9},
        {"at the last", 1.0 + 9 * tpc, 10, 9, 9, 9},
        {"one sample", 3.0, 1, 0, 0, 0},
        {"no samples", 3.0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        check(ts, c);
    }
    // check compares indices only, so the time of an empty query is tested here: 0.0, not the
    // first stored time 1.0.
    EXPECT_EQ(ts.getFloorIndex(3.0, 0), std::make_pair(int64_t{0}, 0.0));
}

TEST(TimeSampling, CyclicSelection) {
    // Three times per cycle of length 3.0: index 3 is the first slot of the second cycle, at 1.0 +
    // 3.0 = 4.0.
    TimeSampling ts(TimeSamplingType(3, 3.0), {1.0, 2.0, 3.0});
    EXPECT_TRUE(ts.getTimeSamplingType().isCyclic());
    const double times[] = {1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 7; ++i) {
        EXPECT_DOUBLE_EQ(ts.getSampleTime(i), times[i]) << i;
    }
    const Case cases[] = {
        {"time 4 is index 3", 4.0, 7, 3, 3, 3},
        {"a hair below 4", 4.0 - 5e-6, 7, 3, 3, 3},
        {"just below 4", 4.0 - 2e-5, 7, 2, 3, 3},
        {"between 4 and 5, nearer 5", 4.7, 7, 3, 4, 4},
        {"before", -1.0, 7, 0, 0, 0},
        {"after", 100.0, 7, 6, 6, 6},
    };
    for (const Case& c : cases) {
        check(ts, c);
    }
}

TEST(TimeSampling, AcyclicSelection) {
    TimeSampling ts(TimeSamplingType::acyclic(), {0.0, 0.5, 2.0});
    EXPECT_TRUE(ts.getTimeSamplingType().isAcyclic());
    EXPECT_EQ(ts.getTimeSamplingType().getTimePerCycle(),
              std::numeric_limits<double>::max() / 32.0);
    // Spacing is uneven, so nearest goes by distance: 1.0 is 0.5 away from sample 1 but 1.0 away
    // from sample 2.
    const Case cases[] = {
        {"at 0.5", 0.5, 3, 1, 1, 1},
        {"a hair below 2", 2.0 - 5e-6, 3, 2, 2, 2},
        {"just below 2", 2.0 - 2e-5, 3, 1, 2, 2},
        {"between 0.5 and 2, nearer 0.5", 1.0, 3, 1, 2, 1},
        {"between 0.5 and 2, nearer 2", 1.5, 3, 1, 2, 2},
        {"between 0 and 0.5: tie", 0.25, 3, 0, 1, 0},
        {"before", -3.0, 3, 0, 0, 0},
        {"after", 9.0, 3, 2, 2, 2},
        {"more samples asked than times stored", 9.0, 50, 2, 2, 2},
        {"one sample", 1.0, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        check(ts, c);
    }
    // Acyclic times do not repeat, so an index past the three stored ones has no time.
    EXPECT_THROW(ts.getSampleTime(3), Alembic::Util::Exception);
}

TEST(TimeSampling, RefusesNoStoredTimes) {
    EXPECT_THROW(TimeSampling(TimeSamplingType(1.0), {}), Alembic::Util::Exception);
}

} // namespace
