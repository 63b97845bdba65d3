#include "core/u64_hash_map.h"

#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

std::vector<uint64_t> keysWithHome(uint32_t home, uint32_t capacity, int n) {
    std::vector<uint64_t> keys;
    for (uint64_t k = 0x100000000ull; int(keys.size()) < n; ++k) {
        if ((hashKey64(k) & (capacity - 1)) == home) {
            keys.push_back(k);
        }
    }
    return keys;
}

// The probe as a loop over the slots themselves: from the home, slot by slot, up to the
// window or the first slot whose own empty mark is set.
uint32_t slotBySlotFind(const U64HashMap& map, uint64_t key) {
    const uint32_t mask = map.capacity() - 1;
    uint32_t s = hashKey64(key) & mask;
    for (uint32_t i = 0; i < map.window(); ++i, s = (s + 1) & mask) {
        if (map.slotAt(s).empty) {
            break;
        }
        if (map.slotAt(s).key == key) {
            return s;
        }
    }
    return map.capacity();
}

} // namespace

// find (which answers a key at its home before it reads the tag group) answers what the
// slot-by-slot probe answers: keys crowding one home, erased homes whose slots keep their old
// key, random keys in and out, and after random erases.
TEST(U64HashMap, FindAnswersAsTheSlotBySlotProbe) {
    U64HashMap map(40, 0.85f, 0.25f);
    const uint32_t capacity = map.capacity();
    std::vector<uint64_t> probes = keysWithHome(capacity - 1, capacity, 24);
    for (size_t i = 0; i + 4 < probes.size(); ++i) {
        map.findOrInsert(probes[i], CharString("c"));
    }
    ASSERT_EQ(map.capacity(), capacity);
    auto agrees = [&](const char* when) {
        for (uint64_t key : probes) {
            ASSERT_EQ(map.find(key), slotBySlotFind(map, key)) << when << " key " << key;
        }
    };
    agrees("crowded home");
    // The home's own entry goes: its slot keeps the key, the tag says empty or another key.
    ASSERT_TRUE(map.erase(probes[0]));
    agrees("home erased");
    map.findOrInsert(probes[0], CharString("again"));
    agrees("home key back");

    std::mt19937_64 random(4242);
    U64HashMap grown(10, 0.8f, 0.25f);
    std::vector<uint64_t> keys;
    for (int i = 0; i < 4000; ++i) {
        keys.push_back(i % 5 == 0 ? uint64_t(i) << 32 : random());
    }
    probes = keys;
    for (int step = 0; step < 8000; ++step) {
        const uint64_t key = keys[size_t(random() % keys.size())];
        if (step % 3 != 0) {
            grown.findOrInsert(key, CharString("v"));
        } else {
            grown.erase(key);
        }
        if (step % 1000 == 0) {
            for (uint64_t k : probes) {
                ASSERT_EQ(grown.find(k), slotBySlotFind(grown, k)) << "step " << step;
            }
        }
    }
    for (uint64_t k : probes) {
        ASSERT_EQ(grown.find(k), slotBySlotFind(grown, k));
    }
}

TEST(U64HashMap, FourteenthKeyDoublesTheTable) {
    U64HashMap map(10, 0.8f, 0.25f);
    ASSERT_EQ(map.capacity(), 16u);
    for (uint64_t k = 1; k <= 13; ++k) {
        map.findOrInsert(k * 1000003, CharString("x"));
        ASSERT_EQ(map.capacity(), 16u) << k << " keys";
    }
    // 13 / 16 > 0.8: the next insert doubles before placing its key.
    map.findOrInsert(14 * 1000003, CharString("y"));
    EXPECT_EQ(map.capacity(), 32u);
    EXPECT_EQ(map.count(), 14u);
    for (uint64_t k = 1; k <= 14; ++k) {
        EXPECT_LT(map.find(k * 1000003), map.capacity());
    }
}

TEST(U64HashMap, CollidingKeysAreFoundThroughDisplacementAndRehash) {
    U64HashMap map(10, 0.8f, 0.25f);
    // Keys that share a home in 16 slots, and keys of the next homes that displacement may
    // move; then enough others to force rehashes.
    std::vector<uint64_t> keys = keysWithHome(3, 16, 5);
    for (uint64_t k : keysWithHome(4, 16, 3)) {
        keys.push_back(k);
    }
    for (uint64_t k = 1; k <= 200; ++k) {
        keys.push_back(k << 40);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        map.findOrInsert(keys[i], CharString(std::to_string(i).c_str()));
        for (size_t j = 0; j <= i; j += 7) {
            ASSERT_LT(map.find(keys[j]), map.capacity()) << j << " after " << i;
        }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint32_t slot = map.find(keys[i]);
        ASSERT_LT(slot, map.capacity());
        EXPECT_EQ(map.keyAt(slot), keys[i]);
        EXPECT_STREQ(map.valueAt(slot).ptr(), std::to_string(i).c_str());
    }
    EXPECT_EQ(map.find(0x5555), map.capacity());
    EXPECT_EQ(map.find(keys[0] + 1), map.capacity());
}

TEST(U64HashMap, SharesStoredStringsAndReleasesThemOnClear) {
    const int64_t before = vallocTesting::figures().liveBlocks;
    {
        CharString name("tag name");
        U64HashMap map;
        map.findOrInsert(7, name);
        bool inserted = true;
        map.findOrInsert(7, CharString("other"), &inserted);
        EXPECT_FALSE(inserted);
        EXPECT_EQ(map.valueAt(map.find(7)).record(), name.record());
        EXPECT_EQ(name.shareCount(), 2);

        // The subscript inserts an empty value.
        CharString& fresh = map[8];
        EXPECT_EQ(fresh.ptr(), nullptr);
        fresh = "eight";
        EXPECT_STREQ(map[8].ptr(), "eight");
        EXPECT_EQ(map.count(), 2u);

        U64HashMap copy(map);
        EXPECT_EQ(name.shareCount(), 3);
        map.clear();
        EXPECT_EQ(name.shareCount(), 2);
        EXPECT_EQ(map.find(7), map.capacity());
        EXPECT_STREQ(copy[8].ptr(), "eight");

        // Cleared, it is built again as it was made.
        map.findOrInsert(9, name);
        EXPECT_EQ(map.capacity(), 16u);
    }
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before);
}

TEST(U64HashMap, KeepsTheDefaultAllocationSettingAsItFoundIt) {
    const int saved = vallocGetDefaultAllocationsEnable();
    for (int setting : {0, 1}) {
        vallocSetDefaultAllocations(setting);
        U64HashMap map;
        for (uint64_t k = 0; k < 100; ++k) {
            map.findOrInsert(k, CharString("v"));
        }
        map.erase(5);
        map.clear();
        EXPECT_EQ(vallocGetDefaultAllocationsEnable(), setting);
    }
    vallocSetDefaultAllocations(saved);
}

TEST(U64HashMap, HandsOverToTheMemoryTracker) {
    MemoryTracker* tracker = getGlobalMemoryTracker();
    ASSERT_NE(tracker, nullptr);
    const int before = vallocTesting::builtinTrackerFigures().tagNameHandOvers;
    U64HashMap names(10, 0.8f, 0.25f);
    names[42] = "geometry";
    tracker->setTagNames(names);
    EXPECT_EQ(vallocTesting::builtinTrackerFigures().tagNameHandOvers, before + 1);
}
