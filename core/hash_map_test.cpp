#include "core/hash_map.h"

#include "core/char_string.h"
#include "platform/kova/valloc.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <vector>

using namespace KUtils;

namespace {

// Every entry lies within the window of its home, with no empty slot on the way, and the
// count matches the occupied slots.
template <class Map, class HashOf>
void expectSound(const Map& map, HashOf hashOf) {
    const uint32_t mask = map.capacity() - 1;
    uint32_t occupied = 0;
    for (uint32_t s = 0; s < map.capacity(); ++s) {
        if (!map.isOccupied(s)) {
            continue;
        }
        ++occupied;
        const uint32_t home = hashOf(map.slotAt(s)) & mask;
        const uint32_t dist = (s - home) & mask;
        ASSERT_LT(dist, map.window()) << "slot " << s;
        for (uint32_t d = 0; d < dist; ++d) {
            ASSERT_TRUE(map.isOccupied((home + d) & mask)) << "hole before slot " << s;
        }
    }
    ASSERT_EQ(occupied, map.count());
}

// Keys of the given home in a table of the given capacity.
template <class Hash, class Key>
std::vector<Key> keysWithHome(uint32_t home, uint32_t capacity, int n, Key start = 0) {
    std::vector<Key> keys;
    for (Key k = start; int(keys.size()) < n; ++k) {
        if ((Hash{}(k) & (capacity - 1)) == home) {
            keys.push_back(k);
        }
    }
    return keys;
}

using IntMap = IntHashMap<int>;

} // namespace

TEST(HashMap, ConstructionSizesAndLoads) {
    struct Case {
        uint32_t size;
        float high;
        float low;
        uint32_t capacity;
        float keptHigh;
        float keptLow;
    };
    const Case cases[] = {
        {10, 0.8f, 0.25f, 16, 0.8f, 0.25f},   {0, 0.8f, 0.25f, 8, 0.8f, 0.25f},
        {6, 0.8f, 0.25f, 8, 0.8f, 0.25f},     {7, 0.8f, 0.25f, 16, 0.8f, 0.25f},
        {10, 0.9f, 0.25f, 16, 0.85f, 0.25f},  {10, 0.5f, 0.3f, 32, 0.5f, 0.2f},
        {100, 0.8f, 0.25f, 128, 0.8f, 0.25f}, {1000, 0.8f, 0.25f, 2048, 0.8f, 0.25f},
    };
    for (const Case& c : cases) {
        IntMap map(c.size, c.high, c.low);
        EXPECT_EQ(map.capacity(), c.capacity) << c.size << " at " << c.high;
        EXPECT_FLOAT_EQ(map.highLoad(), c.keptHigh);
        EXPECT_FLOAT_EQ(map.lowLoad(), c.keptLow);
        EXPECT_EQ(map.window(), 4u);
        EXPECT_EQ(map.count(), 0u);
        EXPECT_EQ(map.initialSize(), c.size);
    }
}

TEST(HashMap, DisplacementMovesTheFarthestEntryThatStaysInItsWindow) {
    IntMap map(10, 0.8f, 0.25f);
    ASSERT_EQ(map.capacity(), 16u);
    // Two keys at home 4 and two at home 5 fill slots 4 to 7.
    const auto home4 = keysWithHome<Key32Hash, int32_t>(4, 16, 3);
    const auto home5 = keysWithHome<Key32Hash, int32_t>(5, 16, 2);
    struct Step {
        int32_t key;
        uint32_t slot;
    };
    const Step steps[] = {{home4[0], 4}, {home4[1], 5}, {home5[0], 6}, {home5[1], 7}};
    for (const Step& s : steps) {
        EXPECT_EQ(map.findOrInsert(s.key, s.key), s.slot);
    }
    // A third key at home 4: slot 8 is 4 away, outside the window. The entry in slot 6
    // (home 5) moves to 8 and the new key takes slot 6.
    EXPECT_EQ(map.findOrInsert(home4[2], home4[2]), 6u);
    EXPECT_EQ(map.keyAt(8), home5[0]);
    EXPECT_EQ(map.window(), 4u);
    for (int32_t k : {home4[0], home4[1], home4[2], home5[0], home5[1]}) {
        ASSERT_LT(map.find(k), map.capacity());
        EXPECT_EQ(map.valueAt(map.find(k)), k);
    }
    expectSound(map, [](const auto& s) { return Key32Hash{}(s.key); });

    // Removing the key in slot 5 shifts the entries behind it back into the hole.
    map.erase(home4[1]);
    EXPECT_EQ(map.keyAt(5), home4[2]);
    EXPECT_EQ(map.keyAt(6), home5[1]);
    EXPECT_EQ(map.keyAt(7), home5[0]);
    EXPECT_FALSE(map.isOccupied(8));
    expectSound(map, [](const auto& s) { return Key32Hash{}(s.key); });
}

TEST(HashMap, FailedDisplacementWidensTheWindow) {
    IntMap map(10, 0.8f, 0.25f);
    // Six keys of one home: nothing can move, so the window widens to 8.
    const auto same = keysWithHome<Key32Hash, int32_t>(9, 16, 6);
    for (int32_t k : same) {
        map.findOrInsert(k, 1);
    }
    EXPECT_EQ(map.capacity(), 16u);
    EXPECT_EQ(map.window(), 8u);
    for (int32_t k : same) {
        EXPECT_LT(map.find(k), map.capacity());
    }
    expectSound(map, [](const auto& s) { return Key32Hash{}(s.key); });
}

TEST(HashMap, ManyCollisionsPastTheWidestWindowDoubleTheTable) {
    // 40 keys with equal low hash bits: once the window passes 31 at half load the table must
    // double instead of widening further.
    IntMap map(40, 0.85f, 0.25f);
    const uint32_t capacity = map.capacity();
    const auto same = keysWithHome<Key32Hash, int32_t>(0, capacity, 40);
    for (int32_t k : same) {
        map.findOrInsert(k, k);
    }
    EXPECT_GT(map.capacity(), capacity);
    for (int32_t k : same) {
        ASSERT_LT(map.find(k), map.capacity());
        EXPECT_EQ(map.valueAt(map.find(k)), k);
    }
    EXPECT_EQ(map.find(same.back() + 1), map.capacity());
    expectSound(map, [](const auto& s) { return Key32Hash{}(s.key); });
}

TEST(HashMap, ShrinksOnlyWhileTheInitialSizeStillFits) {
    IntMap map(10, 0.8f, 0.25f);
    for (int k = 0; k < 14; ++k) {
        map.findOrInsert(k, k);
    }
    ASSERT_EQ(map.capacity(), 32u);
    struct Step {
        uint32_t countAfter;
        uint32_t capacity;
    };
    // 7 / 32 < 0.25 and 16 × 0.8 >= 10: halves. 3 / 16 < 0.25 but 8 × 0.8 < 10: stays.
    const Step steps[] = {{13, 32}, {8, 32}, {7, 16}, {3, 16}, {0, 16}};
    int next = 0;
    for (const Step& s : steps) {
        while (map.count() > s.countAfter) {
            ASSERT_TRUE(map.erase(next++));
        }
        EXPECT_EQ(map.capacity(), s.capacity) << "count " << s.countAfter;
        for (int k = next; k < 14; ++k) {
            ASSERT_LT(map.find(k), map.capacity());
        }
    }
    EXPECT_FALSE(map.erase(100));
}

TEST(HashMap, AgreesWithAModelUnderRandomInsertsAndRemovals) {
    std::mt19937 random(12345);
    ShortHashMap<int> map(10, 0.8f, 0.25f);
    std::map<uint16_t, int> model;
    for (int step = 0; step < 20000; ++step) {
        // A small key space keeps collisions and removals frequent; phases grow and shrink.
        const bool growing = (step / 2000) % 2 == 0;
        const uint16_t key = uint16_t(random() % 600);
        if (random() % 3 != 0 ? growing : !growing) {
            bool inserted = false;
            map.findOrInsert(key, step, &inserted);
            EXPECT_EQ(inserted, model.emplace(key, step).second);
        } else {
            EXPECT_EQ(map.erase(key), model.erase(key) == 1);
        }
        if (step % 97 == 0) {
            expectSound(map, [](const auto& s) { return Key16Hash{}(s.key); });
        }
    }
    ASSERT_EQ(map.count(), model.size());
    for (const auto& [key, value] : model) {
        ASSERT_LT(map.find(key), map.capacity());
        EXPECT_EQ(map.valueAt(map.find(key)), value);
    }
}

TEST(HashMap, EveryShortKeyFits) {
    ShortHashMap<uint32_t> map;
    for (uint32_t k = 0; k < 65536; ++k) {
        map[uint16_t(k)] = k * 7;
    }
    EXPECT_EQ(map.count(), 65536u);
    for (uint32_t k = 0; k < 65536; ++k) {
        ASSERT_EQ(*map.lookup(uint16_t(k)), k * 7);
    }
    expectSound(map, [](const auto& s) { return Key16Hash{}(s.key); });
}

TEST(HashMap, KeyHashes) {
    const int32_t key32 = -2;
    EXPECT_EQ(Key32Hash{}(key32), hashword(reinterpret_cast<const uint32_t*>(&key32), 1, 0));
    const unsigned char bytes[2] = {0x34, 0x12};
    EXPECT_EQ(Key16Hash{}(0x1234), hashlittle(bytes, 2, 0));
}

TEST(HashMap, IntMapValuesAreCopiedAndReleased) {
    struct Named {
        CharString name;
        int number = 0;
    };
    CharString name("name");
    {
        IntHashMap<Named> map;
        for (int k = 0; k < 100; ++k) {
            map.findOrInsert(k, Named{name, k});
        }
        EXPECT_EQ(name.shareCount(), 101);
        // A value of the map itself, inserted while the insert regrows the table.
        for (int k = 100; k < 200; ++k) {
            map.findOrInsert(k, map.valueAt(map.find(k - 100)));
        }
        EXPECT_EQ(name.shareCount(), 201);
        EXPECT_EQ(map.valueAt(map.find(150)).number, 50);
        map.erase(3);
        EXPECT_EQ(name.shareCount(), 200);
        IntHashMap<Named> copy(map);
        EXPECT_EQ(name.shareCount(), 399);
        EXPECT_EQ(copy.valueAt(copy.find(150)).number, 50);
    }
    EXPECT_EQ(name.shareCount(), 1);
}

TEST(HashMap, ClearedMapRebuildsOnTheNextInsert) {
    IntMap map(100, 0.8f, 0.25f);
    for (int k = 0; k < 50; ++k) {
        map[k] = k;
    }
    map.clear();
    EXPECT_EQ(map.count(), 0u);
    EXPECT_EQ(map.capacity(), 0u);
    EXPECT_EQ(map.find(7), map.capacity());
    EXPECT_FALSE(map.erase(7));
    map[7] = 70;
    EXPECT_EQ(map.capacity(), 128u);
    EXPECT_EQ(*map.lookup(7), 70);
}

namespace {

// A value whose copy changes the default-allocation setting and then fails.
struct FailingCopy {
    int payload = 0;
    FailingCopy() noexcept = default;
    FailingCopy(const FailingCopy& other) : payload(other.payload) {}
    FailingCopy(FailingCopy&&) noexcept = default;
    FailingCopy& operator=(FailingCopy&&) noexcept = default;
    FailingCopy& operator=(const FailingCopy& other) {
        if (other.payload < 0) {
            vallocSetDefaultAllocations(77);
            throw std::runtime_error("copy failed");
        }
        payload = other.payload;
        return *this;
    }
};

} // namespace

TEST(HashMap, DefaultAllocationSettingSurvivesAFailingCopy) {
    const int saved = vallocGetDefaultAllocationsEnable();
    vallocSetDefaultAllocations(0);
    OpenHashMap<int32_t, FailingCopy, Key32Hash, true> map;
    FailingCopy good;
    good.payload = 5;
    map.findOrInsert(1, good);
    EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 0);

    FailingCopy bad;
    bad.payload = -1;
    EXPECT_THROW(map.findOrInsert(2, bad), std::runtime_error);
    EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 0);
    // The failed insert left nothing behind.
    EXPECT_EQ(map.count(), 1u);
    EXPECT_EQ(map.find(2), map.capacity());
    EXPECT_EQ(map.valueAt(map.find(1)).payload, 5);

    // Without the guard the change would stand.
    OpenHashMap<int32_t, FailingCopy, Key32Hash, false> unguarded;
    EXPECT_THROW(unguarded.findOrInsert(2, bad), std::runtime_error);
    EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 77);
    vallocSetDefaultAllocations(saved);
}

TEST(HashTable64, FindSlotOfPointerKeys) {
    PointerHashMap<int32_t> objectIndex(10, 0.8f, 0.25f);
    int records[40];
    for (int i = 0; i < 40; ++i) {
        objectIndex[uint64_t(reinterpret_cast<uintptr_t>(&records[i]))] = i;
    }
    for (int i = 0; i < 40; ++i) {
        const uint32_t slot = HashTable64::findSlot(objectIndex, &records[i]);
        ASSERT_LT(slot, objectIndex.capacity());
        EXPECT_EQ(objectIndex.valueAt(slot), i);
    }
    int other = 0;
    EXPECT_EQ(HashTable64::findSlot(objectIndex, &other), objectIndex.capacity());
    EXPECT_EQ(HashTable64::findSlot(objectIndex, uint64_t(0)), objectIndex.capacity());
}

TEST(IntPairHashMap, SizingHashAndHalvingOnErase) {
    IntPairHashMap<int> map(10, 0.8f, 0.25f);
    EXPECT_EQ(map.capacity(), 16u);
    EXPECT_EQ(map.window(), 4u);
    const uint32_t words[2] = {7, uint32_t(-3)};
    EXPECT_EQ(IntPairHash{}(IntPair{7, -3}), hashword(words, 2, 0));
    EXPECT_NE(IntPairHash{}(IntPair{1, 2}), IntPairHash{}(IntPair{2, 1}));

    for (int k = 0; k < 20; ++k) {
        map.findOrInsert(IntPair{k, k + 1}, k);
    }
    ASSERT_EQ(map.capacity(), 32u);
    // A present key keeps its value.
    bool inserted = true;
    map.findOrInsert(IntPair{3, 4}, 99, &inserted);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(*map.lookup(IntPair{3, 4}), 3);
    EXPECT_EQ(map.find(IntPair{4, 3}), map.capacity());
    // 7 / 32 is below 0.25 and 16 slots still hold 10 entries at 0.8.
    for (int k = 0; k < 13; ++k) {
        ASSERT_TRUE(map.erase(IntPair{k, k + 1}));
    }
    EXPECT_EQ(map.count(), 7u);
    EXPECT_EQ(map.capacity(), 16u);
    for (int k = 13; k < 20; ++k) {
        ASSERT_NE(map.lookup(IntPair{k, k + 1}), nullptr);
        EXPECT_EQ(*map.lookup(IntPair{k, k + 1}), k);
    }
}

TEST(IntPairHashMap, AgreesWithAModelUnderRandomOperations) {
    std::mt19937 random(777);
    IntPairHashMap<int> map(10, 0.8f, 0.25f);
    std::map<std::pair<int, int>, int> model;
    for (int step = 0; step < 20000; ++step) {
        const bool growing = (step / 2500) % 2 == 0;
        const IntPair key{int(random() % 40) - 20, int(random() % 40)};
        const std::pair<int, int> modelKey(key.first, key.second);
        if (random() % 3 != 0 ? growing : !growing) {
            bool inserted = false;
            map.findOrInsert(key, step, &inserted);
            EXPECT_EQ(inserted, model.emplace(modelKey, step).second);
        } else {
            EXPECT_EQ(map.erase(key), model.erase(modelKey) == 1);
        }
        if (step % 101 == 0) {
            expectSound(map, [](const auto& s) { return IntPairHash{}(s.key); });
        }
    }
    ASSERT_EQ(map.count(), model.size());
    for (const auto& [key, value] : model) {
        const int* found = map.lookup(IntPair{key.first, key.second});
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, value);
    }
}

namespace {

// While armed, a value whose copies and releases change the default-allocation setting, as
// freeing a shared record through the renderer core may.
bool g_changerArmed = false;
struct SettingChanger {
    int payload = 0;
    SettingChanger() noexcept = default;
    explicit SettingChanger(int p) noexcept : payload(p) {}
    SettingChanger(const SettingChanger& other) noexcept : payload(other.payload) {
        vallocSetDefaultAllocations(55);
    }
    SettingChanger(SettingChanger&&) noexcept = default;
    SettingChanger& operator=(SettingChanger&&) noexcept = default;
    SettingChanger& operator=(const SettingChanger& other) noexcept {
        payload = other.payload;
        vallocSetDefaultAllocations(55);
        return *this;
    }
    ~SettingChanger() {
        if (payload && g_changerArmed) {
            vallocSetDefaultAllocations(66);
        }
    }
};

} // namespace

// The values the maps copy from, outlasting the test.
const std::vector<SettingChanger>& values() {
    static const std::vector<SettingChanger> v = [] {
        std::vector<SettingChanger> out;
        for (int k = 0; k < 140; ++k) {
            out.emplace_back(k);
        }
        return out;
    }();
    return v;
}

TEST(HashMap, EveryGuardedOperationLeavesTheSettingAsItFoundIt) {
    using Map = OpenHashMap<int32_t, SettingChanger, Key32Hash, true>;
    const int saved = vallocGetDefaultAllocationsEnable();
    values();
    g_changerArmed = true;
    const struct {
        const char* name;
        void (*operation)(Map&);
    } cases[] = {
        // 40 inserts rehash a map made for 10 several times, moving every entry each time.
        {"inserts",
         [](Map& m) {
             for (int k = 100; k < 140; ++k) {
                 m.findOrInsert(k, values()[size_t(k)]);
             }
         }},
        {"subscript", [](Map& m) { m[200].payload = 3; }},
        {"erase", [](Map& m) { m.erase(7); }},
        {"copy",
         [](Map& m) {
             Map copy(m);
             EXPECT_EQ(copy.count(), m.count());
         }},
        {"clear", [](Map& m) { m.clear(); }},
    };
    for (const auto& c : cases) {
        vallocSetDefaultAllocations(0);
        {
            Map map;
            for (int k = 1; k <= 12; ++k) {
                map.findOrInsert(k, values()[size_t(k)]);
            }
            ASSERT_EQ(vallocGetDefaultAllocationsEnable(), 0) << c.name;
            c.operation(map);
            EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 0) << c.name;
        }
        EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 0) << c.name << ", destroyed";
    }
    g_changerArmed = false;
    vallocSetDefaultAllocations(saved);
}

namespace {

// The probe as a loop over the slots themselves: from the home, slot by slot, up to the
// window or the first slot whose own empty mark is set.
uint32_t slotBySlotFind(const IntMap& map, int32_t key) {
    const uint32_t mask = map.capacity() - 1;
    uint32_t s = Key32Hash{}(key)&mask;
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

// find agrees with the slot-by-slot probe for every probe key, and the table's own occupancy
// with the slots' empty marks.
::testing::AssertionResult findsAsSlotBySlot(const IntMap& map,
                                             const std::vector<int32_t>& probes) {
    for (uint32_t s = 0; s < map.capacity(); ++s) {
        if (map.isOccupied(s) == bool(map.slotAt(s).empty)) {
            return ::testing::AssertionFailure() << "slot " << s << " occupancy disagrees";
        }
    }
    for (int32_t key : probes) {
        if (map.find(key) != slotBySlotFind(map, key)) {
            return ::testing::AssertionFailure()
                   << "key " << key << ": " << map.find(key) << " vs " << slotBySlotFind(map, key);
        }
    }
    return ::testing::AssertionSuccess();
}

// Keys whose whole hash shares the given home and top seven bits.
std::vector<int32_t> keysWithHomeAndTop(uint32_t home, uint32_t capacity, uint32_t top, int n) {
    std::vector<int32_t> keys;
    for (int32_t k = 0; int(keys.size()) < n; ++k) {
        const uint32_t h = Key32Hash{}(k);
        if ((h & (capacity - 1)) == home && (h >> 25) == top) {
            keys.push_back(k);
        }
    }
    return keys;
}

} // namespace

// The probe compares only the slots whose hash tag is the key's, 16 tags at a time; it must
// answer what the plain slot-by-slot probe answers on hostile tables: wide windows spanning
// several tag groups and one of exactly one group, homes at the table's end (tags wrap), keys
// sharing home and tag, the 8-slot table (smaller than a tag group), and random inserts and
// erases.
TEST(HashMap, TaggedProbeAnswersAsTheSlotBySlotProbe) {
    struct Case {
        const char* name;
        uint32_t initialSize;
        uint32_t home; // of the colliding keys
        int colliding;
        bool sameTop;        // the colliding keys share the hash's top bits too
        uint32_t window = 0; // the window the inserts must widen to, when checked
    };
    const Case cases[] = {
        {"eight slots, full home run", 3, 5, 5, false},
        {"window of one whole group", 40, 20, 15, false, 16},
        {"window of one whole group at the end", 40, 60, 15, false, 16},
        {"window past one group", 40, 3, 30, false},
        {"home at the end, wrapping", 40, 63, 30, false},
        {"same home and tag", 40, 60, 12, true},
        {"same home and tag at the end", 10, 15, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntMap map(c.initialSize, 0.85f, 0.25f);
        const uint32_t capacity = map.capacity();
        const std::vector<int32_t> keys =
            c.sameTop ? keysWithHomeAndTop(c.home, capacity, 0x33, c.colliding + 4)
                      : keysWithHome<Key32Hash, int32_t>(c.home, capacity, c.colliding + 4);
        for (int i = 0; i < c.colliding; ++i) {
            map.findOrInsert(keys[size_t(i)], i);
        }
        ASSERT_EQ(map.capacity(), capacity);
        if (c.window) {
            ASSERT_EQ(map.window(), c.window);
        }
        // The last four keys are absent but probe the same run.
        std::vector<int32_t> probes = keys;
        for (int32_t k = -50; k < 50; ++k) {
            probes.push_back(k);
        }
        ASSERT_TRUE(findsAsSlotBySlot(map, probes));
        for (int i = 0; i < c.colliding; ++i) {
            ASSERT_LT(map.find(keys[size_t(i)]), capacity) << i;
        }
        // Erasing from the middle of the run shifts entries back; the tags follow them.
        for (int i = 0; i < c.colliding; i += 3) {
            ASSERT_TRUE(map.erase(keys[size_t(i)]));
            ASSERT_TRUE(findsAsSlotBySlot(map, probes)) << "after erasing " << i;
        }
        const IntMap copy(map);
        ASSERT_TRUE(findsAsSlotBySlot(copy, probes)) << "copy";
    }

    std::mt19937 random(777);
    IntMap map(10, 0.8f, 0.25f);
    std::vector<int32_t> probes;
    for (int32_t k = 0; k < 3000; ++k) {
        probes.push_back(k);
    }
    for (int step = 0; step < 6000; ++step) {
        const bool growing = (step / 1000) % 2 == 0;
        const int32_t key = int32_t(random() % 3000);
        if ((random() % 4 != 0) == growing) {
            map.findOrInsert(key, step);
        } else {
            map.erase(key);
        }
        if (step % 250 == 0) {
            ASSERT_TRUE(findsAsSlotBySlot(map, probes)) << "step " << step;
        }
    }
    ASSERT_TRUE(findsAsSlotBySlot(map, probes));
}
