// Checks shared by the tests of the hash-map family's members: the two placement invariants and
// a differential run against std::map.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace KUtils::testing {

// Every used slot lies fewer than window() slots after its home, no empty slot lies between a
// used slot and its home, and count() matches the used slots. homeOf(slot) is the key's hash.
template <class Map, class HashOf>
::testing::AssertionResult mapIsSound(const Map& map, HashOf homeOf) {
    const uint32_t mask = map.capacity() - 1;
    uint32_t used = 0;
    for (uint32_t s = 0; s < map.capacity(); ++s) {
        if (!map.isOccupied(s)) {
            continue;
        }
        ++used;
        const uint32_t home = uint32_t(homeOf(map.slotAt(s))) & mask;
        const uint32_t dist = (s - home) & mask;
        if (dist >= map.window()) {
            return ::testing::AssertionFailure()
                   << "slot " << s << " lies " << dist << " from its home, window " << map.window();
        }
        for (uint32_t d = 0; d < dist; ++d) {
            if (!map.isOccupied((home + d) & mask)) {
                return ::testing::AssertionFailure() << "empty slot before slot " << s;
            }
        }
    }
    if (used != map.count()) {
        return ::testing::AssertionFailure() << used << " used slots, count " << map.count();
    }
    return ::testing::AssertionSuccess();
}

// Random inserts, finds and erases over keyOf(0 .. keySpace - 1), in phases that grow and
// shrink the map, checked against std::map after every step. Ops provides
//   insert(map, key, value) -> bool inserted, find(map, key) -> const int* value or null,
//   erase(map, key) -> bool, homeOf(slot).
template <class Map, class Ops, class KeyOf>
void runDifferential(Map& map, Ops ops, KeyOf keyOf, int keySpace, int steps, uint32_t seed) {
    std::mt19937 random(seed);
    std::map<int, int> model;
    for (int step = 0; step < steps; ++step) {
        const bool growing = (step / 1500) % 2 == 0;
        const int k = int(random() % uint32_t(keySpace));
        const uint32_t op = random() % 4;
        if (op == 0) {
            const int* found = ops.find(map, keyOf(k));
            const auto it = model.find(k);
            ASSERT_EQ(found != nullptr, it != model.end()) << "step " << step;
            if (found) {
                ASSERT_EQ(*found, it->second) << "step " << step;
            }
        } else if ((op != 1) == growing) {
            const bool inserted = ops.insert(map, keyOf(k), step);
            ASSERT_EQ(inserted, model.emplace(k, step).second) << "step " << step;
        } else {
            ASSERT_EQ(ops.erase(map, keyOf(k)), model.erase(k) == 1) << "step " << step;
        }
        ASSERT_TRUE(mapIsSound(map, ops.homeOf)) << "step " << step;
        ASSERT_EQ(map.count(), model.size()) << "step " << step;
    }
    for (const auto& [k, value] : model) {
        const int* found = ops.find(map, keyOf(k));
        ASSERT_NE(found, nullptr) << k;
        EXPECT_EQ(*found, value) << k;
    }
}

} // namespace KUtils::testing
