/*
 * Tests the time and interval key on its own and inside the open-addressing map. The first two
 * tests pin down how signed zeros and NaN compare and hash, then confirm that the map follows the
 * same rules. The last one hands the map to the shared differential checker with keys shaped like
 * render requests.
 */
#include "scene/alembic/time_interval_hash_map.h"

#include "core/testing/hash_map_checks.h"
#include "scene/lang/farmhash64.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace KUtils;

namespace {

struct Box {
    float values[6];
};

// Recomputes a slot's home from its key, which gives the checker a value independent of where the
// map placed the entry.
uint32_t timeHome(const TimeIntervalHashMap<int>::Slot& s) {
    return TimeIntervalHash{}(s.key);
}

} // namespace

TEST(TimeIntervalHashMap, ZeroOfEitherSignIsOneKey) {
    TimeIntervalHashMap<Box> map(10, 0.8f, 0.25f);
    bool inserted = false;
    map.findOrInsert({0.0, 1.0f}, Box{{1, 2, 3, 4, 5, 6}}, &inserted);
    EXPECT_TRUE(inserted);
    // An equal key returns the existing slot and leaves its value alone, so 1 is read back and not
    // 9.
    const uint32_t slot = map.findOrInsert({-0.0, 1.0f}, Box{{9, 9, 9, 9, 9, 9}}, &inserted);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(map.valueAt(slot).values[0], 1.0f);
    map.findOrInsert({0.5, -0.0f}, Box{}, &inserted);
    EXPECT_TRUE(inserted);
    // A result below the capacity is a hit; a missing key yields the capacity itself, as the NaN
    // test checks.
    EXPECT_LT(map.find({0.5, 0.0f}), map.capacity());
    EXPECT_EQ(map.count(), 2u);
    // The hash takes the 8 bytes of the time and the 4 of the interval apart.
    const double t = 0.25;
    const float i = 0.5f;
    EXPECT_EQ(TimeIntervalHash{}({t, i}), uint32_t(hashString64(&t, 8) ^ hashString64(&i, 4)));
    // Swapping the two numbers must matter, although the two hashes are joined by a symmetric XOR:
    // the widths differ, 8 bytes against 4.
    EXPECT_NE(TimeIntervalHash{}({0.25, 0.5f}), TimeIntervalHash{}({0.5, 0.25f}));
}

TEST(TimeIntervalHashMap, NaNMembersMatchOnlyNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        TimeInterval a, b;
        bool equal;
    };
    const Case cases[] = {
        {{nan, 1.0f}, {nan, 1.0f}, true},  {{nan, 1.0f}, {0.0, 1.0f}, false},
        {{0.0, 1.0f}, {nan, 1.0f}, false}, {{1.0, nanf}, {1.0, 0.0f}, false},
        {{1.0, nanf}, {1.0, nanf}, true},  {{1.0, 2.0f}, {1.0, 2.5f}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal)
            << c.a.time << "," << c.a.interval << " vs " << c.b.time << "," << c.b.interval;
    }
    // NaN is hashed as +0, so a NaN key shares the home of the zero key but not its entry.
    EXPECT_EQ(TimeIntervalHash{}({nan, 1.0f}), TimeIntervalHash{}({0.0, 1.0f}));
    TimeIntervalHashMap<int> map(10, 0.8f, 0.25f);
    map.findOrInsert({0.0, 1.0f}, 7);
    // The probe meets the zero key at the shared home, and only the comparison tells the two
    // apart.
    EXPECT_EQ(map.find({nan, 1.0f}), map.capacity());
    map.findOrInsert({nan, 1.0f}, 8);
    EXPECT_EQ(map.count(), 2u);
    EXPECT_EQ(*map.lookup({0.0, 1.0f}), 7);
    EXPECT_EQ(*map.lookup({nan, 1.0f}), 8);
}

TEST(TimeIntervalHashMap, DifferentialRunKeepsBothInvariantsAfterEveryStep) {
    TimeIntervalHashMap<int> map(10, 0.8f, 0.25f);
    // Adapts the map to the operations the checker calls; insert reports whether the key was new.
    struct Ops {
        static bool insert(TimeIntervalHashMap<int>& m, TimeInterval k, int v) {
            bool inserted = false;
            m.findOrInsert(k, v, &inserted);
            return inserted;
        }
        static const int* find(TimeIntervalHashMap<int>& m, TimeInterval k) { return m.lookup(k); }
        static bool erase(TimeIntervalHashMap<int>& m, TimeInterval k) { return m.erase(k); }
        static uint32_t homeOf(const TimeIntervalHashMap<int>::Slot& s) { return timeHome(s); }
    };
    // Frame times at 24 fps with a few shutter intervals, as render requests come.
    KUtils::testing::runDifferential(
        map, Ops{},
        [](int k) {
            // k / 4 is an integer division picking the frame and k % 4 the interval, so each k has
            // its own key: k = 7 gives time 1/24 and interval 1.5/24 = 0.0625.
            return TimeInterval{(k / 4) / 24.0, 0.5f / 24.0f * float(k % 4)};
        },
        700, 12000, 4);
}
