// The growth points of the family on digest keys, and differential runs of the string, pointer
// and digest members.
#include "core/hash_map.h"
#include "core/string_hash_map.h"
#include "core/testing/hash_map_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KUtils;
using KUtils::testing::mapIsSound;
using KUtils::testing::runDifferential;

namespace {

// A digest whose bytes spell n and a salt in different positions, so that keys differ in more
// than their first word.
Digest16 digestOf(uint32_t n, uint32_t salt = 0x5a5a5a5a) {
    Digest16 d;
    for (int i = 0; i < 4; ++i) {
        d.bytes[i] = uint8_t(n >> (8 * i));
        d.bytes[12 + i] = uint8_t(salt >> (8 * i));
        d.bytes[8 + i] = uint8_t((n * 2654435761u) >> (8 * i));
    }
    return d;
}

// Digests whose hash has the given home in a table of the given capacity.
std::vector<Digest16> digestsWithHome(uint32_t home, uint32_t capacity, int n) {
    std::vector<Digest16> keys;
    for (uint32_t k = 0; int(keys.size()) < n; ++k) {
        const Digest16 d = digestOf(k);
        if ((Digest16Hash{}(d) & (capacity - 1)) == home) {
            keys.push_back(d);
        }
    }
    return keys;
}

uint32_t digestHome(const DigestHashMap<int>::Slot& s) {
    return Digest16Hash{}(s.key);
}

} // namespace

TEST(DigestHashMap, HashIsLookup3OverTheSixteenBytes) {
    // hashlittle of 16 bytes: a, b, c = 0xdeadbeef + 16 plus the first three words, one
    // mix, then the fourth word and the final mix. Checked against the byte hash itself, and
    // a changed last byte must change the hash.
    Digest16 d = digestOf(7);
    EXPECT_EQ(Digest16Hash{}(d), hashLookup3(d.bytes, 16));
    const uint32_t before = Digest16Hash{}(d);
    d.bytes[15] ^= 1;
    EXPECT_NE(Digest16Hash{}(d), before);
}

TEST(DigestHashMap, LoadTestRunsFirstOnEveryInsertAndAPresentKeyKeepsItsValue) {
    DigestHashMap<int> map(10, 0.8f, 0.25f);
    ASSERT_EQ(map.capacity(), 16u);
    for (uint32_t k = 0; k < 13; ++k) {
        map.findOrInsert(digestOf(k), int(k));
    }
    // 13 / 16 = 0.8125 lies above 0.8 only after the 13th insert: still 16 buckets.
    EXPECT_EQ(map.capacity(), 16u);
    bool inserted = true;
    const uint32_t slot = map.findOrInsert(digestOf(3), 99, &inserted);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(map.capacity(), 32u) << "a present key still rehashes first";
    EXPECT_EQ(map.valueAt(slot), 3);
    EXPECT_EQ(map.window(), 4u);
    EXPECT_TRUE(mapIsSound(map, digestHome));
}

TEST(DigestHashMap, WindowWidensToThirtyTwoBeforeTheHalfLoadDoublesTheTable) {
    // 64 buckets (32 × 0.85 < 40 <= 64 × 0.85). Keys of one home can never be displaced, so
    // the k-th key needs a window above k - 1.
    DigestHashMap<int> map(40, 0.85f, 0.25f);
    ASSERT_EQ(map.capacity(), 64u);
    const auto same = digestsWithHome(5, 64, 33);
    struct After {
        int keys;
        uint32_t window;
        uint32_t capacity;
    };
    const After table[] = {{4, 4, 64},   {5, 8, 64},   {9, 12, 64}, {16, 16, 64},
                           {29, 32, 64}, {32, 32, 64}, {33, 4, 128}};
    int done = 0;
    for (const After& a : table) {
        for (; done < a.keys; ++done) {
            map.findOrInsert(same[size_t(done)], done);
        }
        EXPECT_EQ(map.capacity(), a.capacity) << a.keys << " keys";
        // After the doubling the keys split over two homes: the window starts again at 4 and
        // widens as the rehash needs.
        if (a.capacity == 64) {
            EXPECT_EQ(map.window(), a.window) << a.keys << " keys";
        }
        ASSERT_TRUE(mapIsSound(map, digestHome)) << a.keys << " keys";
    }

    // Below half load the window keeps widening instead.
    DigestHashMap<int> roomy(100, 0.8f, 0.25f);
    ASSERT_EQ(roomy.capacity(), 128u);
    const auto many = digestsWithHome(9, 128, 40);
    for (size_t i = 0; i < many.size(); ++i) {
        roomy.findOrInsert(many[i], int(i));
    }
    EXPECT_EQ(roomy.capacity(), 128u);
    EXPECT_EQ(roomy.window(), 40u);
    EXPECT_TRUE(mapIsSound(roomy, digestHome));
}

TEST(HashMapFamily, DifferentialRunsKeepBothInvariantsAfterEveryStep) {
    {
        SCOPED_TRACE("string keys");
        StringHashMap<int> map(10, 0.8f, 0.25f);
        struct Ops {
            static bool insert(StringHashMap<int>& m, const std::string& k, int v) {
                bool inserted = false;
                m.insert(k.c_str(), v, &inserted);
                return inserted;
            }
            static const int* find(StringHashMap<int>& m, const std::string& k) {
                return m.lookup(k.c_str());
            }
            static bool erase(StringHashMap<int>& m, const std::string& k) {
                return m.erase(k.c_str());
            }
            static uint32_t homeOf(const HashEntry<int>& s) { return s.hash; }
        };
        // The empty text (hash 0xdeadbeef) is one of the keys.
        runDifferential(
            map, Ops{}, [](int k) { return k == 0 ? std::string() : "k" + std::to_string(k); }, 700,
            12000, 1);
    }
    {
        SCOPED_TRACE("pointer keys");
        PointerHashMap<int> map(10, 0.8f, 0.25f);
        struct Ops {
            static bool insert(PointerHashMap<int>& m, uint64_t k, int v) {
                bool inserted = false;
                m.findOrInsert(k, v, &inserted);
                return inserted;
            }
            static const int* find(PointerHashMap<int>& m, uint64_t k) { return m.lookup(k); }
            static bool erase(PointerHashMap<int>& m, uint64_t k) { return m.erase(k); }
            static uint32_t homeOf(const PointerHashMap<int>::Slot& s) {
                return Key64Hash{}(s.key);
            }
        };
        // Heap-like addresses: 16-byte aligned, high half set.
        runDifferential(
            map, Ops{}, [](int k) { return 0x00007f0000000000ull + uint64_t(k) * 16; }, 700, 12000,
            2);
    }
    {
        SCOPED_TRACE("digest keys");
        DigestHashMap<int> map(10, 0.8f, 0.25f);
        struct Ops {
            static bool insert(DigestHashMap<int>& m, const Digest16& k, int v) {
                bool inserted = false;
                m.findOrInsert(k, v, &inserted);
                return inserted;
            }
            static const int* find(DigestHashMap<int>& m, const Digest16& k) { return m.lookup(k); }
            static bool erase(DigestHashMap<int>& m, const Digest16& k) { return m.erase(k); }
            static uint32_t homeOf(const DigestHashMap<int>::Slot& s) {
                return Digest16Hash{}(s.key);
            }
        };
        runDifferential(
            map, Ops{}, [](int k) { return digestOf(uint32_t(k)); }, 700, 12000, 3);
    }
}
