/*
 * Checks the map's order, counts and cell reuse on a short fixed sequence, then its contents
 * against std::multimap over 20000 random inserts and removals. Keys and values are small integers
 * cast to pointers, which works because the map stores and compares them without following them.
 * Both tests end by emptying the map, so the key count must come back to zero and, in the second,
 * the capacity to its start.
 */
#include "scene/lang/pointer_multi_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

using namespace KUtils;

namespace {

const void* ptr(uintptr_t n) {
    return reinterpret_cast<const void*>(n);
}

std::vector<uintptr_t> valuesOf(const PointerMultiMap& map, uintptr_t key) {
    std::vector<uintptr_t> values;
    map.forEachValue(ptr(key), [&](const void* v) { values.push_back(uintptr_t(v)); });
    return values;
}

TEST(PointerMultiMap, ValuesOfAKeyNewestFirstAfterTheSlotValue) {
    PointerMultiMap map;
    EXPECT_EQ(map.capacity(), 16u);
    map.insert(ptr(8), ptr(1));
    map.insert(ptr(8), ptr(2));
    map.insert(ptr(8), ptr(3));
    map.insert(ptr(16), ptr(4));
    EXPECT_EQ(valuesOf(map, 8), (std::vector<uintptr_t>{1, 3, 2}));
    EXPECT_EQ(map.keyCount(), 2u);
    EXPECT_EQ(map.valueCount(), 4u);
    // Four values under two keys: two lie in slots, so two cells are needed.
    EXPECT_EQ(map.cellsMade(), 2);

    struct Step {
        uintptr_t key, value;
        bool removed;
        std::vector<uintptr_t> left;
    };
    const Step steps[] = {
        {8, 9, false, {1, 3, 2}}, // not a value of the key
        {8, 3, true, {1, 2}},     // a chained value
        {8, 1, true, {2}},        // the slot's value: the first chained one takes its place
        {8, 2, true, {}},         // the last: the key goes
        {8, 2, false, {}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(map.remove(ptr(s.key), ptr(s.value)), s.removed) << s.value;
        EXPECT_EQ(valuesOf(map, s.key), s.left) << s.value;
    }
    EXPECT_EQ(map.keyCount(), 1u);
    EXPECT_EQ(map.valueCount(), 1u);
    EXPECT_FALSE(map.contains(ptr(8)));
    // One cell came back when 3 was unlinked, one when 2 moved into the slot; removing 2 from the
    // slot freed none.
    EXPECT_EQ(map.freeCells(), 2);

    // Released cells are reused before new ones are made.
    map.insert(ptr(16), ptr(5));
    map.insert(ptr(16), ptr(6));
    map.insert(ptr(16), ptr(7));
    // All three values are chained behind 4: two take the released cells and the third makes a new
    // one.
    EXPECT_EQ(map.cellsMade(), 3);
    EXPECT_EQ(map.freeCells(), 0);
    EXPECT_TRUE(map.removeKey(ptr(16)));
    EXPECT_EQ(map.freeCells(), 3);
    EXPECT_EQ(map.valueCount(), 0u);
    EXPECT_EQ(map.keyCount(), 0u);
}

TEST(PointerMultiMap, AgreesWithAMultimapThroughGrowthRemovalAndShrinking) {
    PointerMultiMap map;
    std::multimap<uintptr_t, uintptr_t> oracle;
    std::mt19937 random(7);
    // Keys spaced like allocations (multiples of 16) cluster in few home slots.
    auto randomKey = [&] { return uintptr_t(16 * (1 + random() % 400)); };
    for (int round = 0; round < 20000; ++round) {
        const uintptr_t key = randomKey();
        if (random() % 3) {
            // With five values, repeated pairs are common, and 0 checks that a null pointer counts
            // as a value like the others.
            const uintptr_t value = random() % 5;
            map.insert(ptr(key), ptr(value));
            oracle.insert({key, value});
        } else {
            const uintptr_t value = random() % 5;
            auto range = oracle.equal_range(key);
            auto hit = std::find_if(range.first, range.second,
                                    [&](auto& kv) { return kv.second == value; });
            const bool present = hit != range.second;
            if (present) {
                // Erasing by iterator drops one of several equal pairs, as remove does; erasing by
                // key would drop them all.
                oracle.erase(hit);
            }
            ASSERT_EQ(map.remove(ptr(key), ptr(value)), present) << round;
        }
    }
    EXPECT_EQ(map.valueCount(), oracle.size());
    size_t seen = 0;
    map.forEach([&](const void* key, const void* value) {
        ++seen;
        auto range = oracle.equal_range(uintptr_t(key));
        EXPECT_TRUE(std::any_of(range.first, range.second,
                                [&](auto& kv) { return kv.second == uintptr_t(value); }));
    });
    EXPECT_EQ(seen, oracle.size());

    const uint32_t grown = map.capacity();
    // oracle holds a repeated pair as often as it is still present, so each removal here must find
    // one.
    for (auto& [key, value] : oracle) {
        ASSERT_TRUE(map.remove(ptr(key), ptr(value)));
    }
    EXPECT_EQ(map.keyCount(), 0u);
    EXPECT_LT(map.capacity(), grown);
    EXPECT_EQ(map.capacity(), 16u); // never below what the initial size needs
}

} // namespace
