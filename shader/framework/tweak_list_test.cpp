/*
 * Checks the pieces behind a shader's tweak list: the arrays that hold it, the enumerator that
 * walks it, the name table and the layout key. The array tests pin exact capacities and what
 * survives a growth. The name table tests force collisions, moves and rebuilds, then look every
 * key up again. The key tests compare against fixed hash values, so a change of byte order or hash
 * variant shows at once.
 */
#include "shader/framework/object_array.h"
#include "shader/framework/tweak_key.h"
#include "shader/framework/tweak_manager.h"
#include "shader/framework/tweak_name_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KovaShader;

// Counts the elements made, to see what each growth allocates.
struct Counted {
    static inline int made = 0;
    Counted() { ++made; }
    int v = 0;
};

TEST(ObjectArray, GrowthFollowsGrowByAndExact) {
    ObjectArray<Counted> a(100);
    // Each step starts from the array the previous one left. A growth makes a whole new block, so
    // going from 100 to 101 makes 200 elements, not 100, while going down to 50 makes none. The
    // exact step takes 250 instead of a multiple of 100.
    const struct {
        int n;
        bool exact;
        int capacity;
        int made;
    } steps[] = {{1, false, 100, 100},
                 {100, false, 100, 0},
                 {101, false, 200, 200},
                 {50, false, 200, 0},
                 {250, true, 250, 250}};
    for (const auto& s : steps) {
        Counted::made = 0;
        a.setCount(s.n, s.exact);
        EXPECT_EQ(a.count(), s.n);
        EXPECT_EQ(a.capacity(), s.capacity) << s.n;
        EXPECT_EQ(Counted::made, s.made) << s.n;
    }
    ObjectArray<Counted> doubling(0);
    doubling.setCount(3);
    EXPECT_EQ(doubling.capacity(), 3);
    // With a step of 0 the capacity doubles from 3 until 7 fits: 3, 6, 12.
    doubling.setCount(7);
    EXPECT_EQ(doubling.capacity(), 12);
    a.clear();
    EXPECT_EQ(a.count(), 0);
    EXPECT_EQ(a.capacity(), 0);
}

TEST(ObjectArray, ElementsSurviveGrowthAndOverflowChangesNothing) {
    ObjectArray<OSLTweak> a(100);
    a.setCount(2);
    a[1].name = "kept";
    a[1].type = TweakFloat;
    // Only a non-null mark to compare against; the test never dereferences it.
    a[1].map = reinterpret_cast<Texmap*>(&a);
    // 150 exceeds the capacity of 100, so the elements are copied into a new block.
    a.setCount(150);
    EXPECT_STREQ(a[1].name.c_str(), "kept");
    EXPECT_EQ(a[1].map, nullptr) << "a copied tweak has no map";
    // This count is 47 below the largest int. Both refused calls must leave the count of 150 and
    // the capacity of 200 as they were.
    EXPECT_THROW(a.setCount(2147483600), KUtils::ExceptionMsg);
    EXPECT_THROW(a.setCount(-1), KUtils::ExceptionMsg);
    EXPECT_EQ(a.count(), 150);
    EXPECT_EQ(a.capacity(), 200);
}

TEST(Entry16Array, ResizeDropsAndSetChecksTheIndex) {
    Entry16Array a;
    a.set(0, {{1, 2, 3, 4}});
    EXPECT_EQ(a.get(0), nullptr) << "no block yet";
    a.resize(2);
    a.set(1, {{1, 2, 3, 4}});
    // Size 2 allows the indices 0 and 1; both 2 and -1 are ignored.
    a.set(2, {{9, 9, 9, 9}});
    a.set(-1, {{9, 9, 9, 9}});
    ASSERT_NE(a.get(1), nullptr);
    EXPECT_EQ(a.get(1)->words[3], 4u);
    a.resize(1);
    EXPECT_EQ(a.size(), 2) << "never shrinks";
    EXPECT_EQ(a.get(1)->words[3], 4u);
    a.resize(3);
    EXPECT_EQ(a.get(1)->words[3], 0u) << "a new zero block";
}

class Manager : public TweakManager<OSLTweak> {
public:
    Manager() : TweakManager<OSLTweak>(0, 13) {}
    // Names are the prefix plus the index, such as t0 and t1, so another prefix gives the same
    // types under different names.
    void setTypes(const std::vector<int>& types, const char* prefix = "t") {
        tweaks.setCount(int(types.size()));
        for (size_t i = 0; i < types.size(); ++i) {
            tweaks[int(i)].type = types[i];
            tweaks[int(i)].name = (prefix + std::to_string(i)).c_str();
        }
    }
};

TEST(TweakEnumerator, WalksSeeksAndEndsOnThree) {
    Manager m;
    m.setTypes({TweakFloat, TweakColor, TweakInt});
    EXPECT_EQ(m.getTweakCount(), 3);
    std::unique_ptr<TweakEnumerator> e(m.createTweakEnumerator());
    EXPECT_EQ(e->index(), -1);
    EXPECT_EQ(e->current(), nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(e->next());
        EXPECT_EQ(e->current(), &m.tweaks[i]);
    }
    EXPECT_FALSE(e->next());
    EXPECT_EQ(e->current(), nullptr);
    // A failed seek still moves the position, here to 3, so the test seeks back to 0 before asking
    // for an element.
    EXPECT_FALSE(e->seek(3));
    EXPECT_TRUE(e->seek(0));
    EXPECT_EQ(e->current(), &m.tweaks[0]);
    EXPECT_EQ(e->reset(), -1);
    // The enumerator took its count of 3 when it was made, so the fourth tweak stays outside its
    // walk.
    m.tweaks.setCount(4);
    int seen = 0;
    while (e->next()) {
        ++seen;
    }
    EXPECT_EQ(seen, 3) << "tweaks added later are not walked";
    Manager empty;
    std::unique_ptr<TweakEnumerator> none(empty.createTweakEnumerator());
    EXPECT_FALSE(none->next());
}

// Gives every key home 7 at any capacity, since the smallest table has 8 buckets and the mask
// keeps 7 whole.
uint32_t constantHash(std::string_view) {
    return 7;
}

TEST(TweakNameTable, CreateSizesAndKeepsTheFirstRecord) {
    TweakNameTable t;
    // 8 buckets at load 0.8 hold 6.4 keys, too few for 10; 16 hold 12.8. The minimum stays 0.25
    // because 0.4 * 0.8 = 0.32 is larger.
    t.create(10, 0.8, 0.25);
    EXPECT_EQ(t.capacity(), 16);
    EXPECT_DOUBLE_EQ(t.maxLoad(), 0.8);
    EXPECT_DOUBLE_EQ(t.minLoad(), 0.25);
    EXPECT_EQ(t.neighbourhood(), 4);
    t.insert("roughness", makeTweakRecord(3, TweakFloat));
    const auto* again = t.insert("roughness", makeTweakRecord(9, TweakColor));
    EXPECT_EQ(recordIndex(again->record), 3);
    EXPECT_EQ(recordType(again->record), TweakFloat);
    EXPECT_EQ(t.size(), 1);
    EXPECT_EQ(t.find("rough"), nullptr);
    // The extremes of both fields: the index fills its 16 bits and the type must come back
    // negative from its unsigned half.
    const auto* file = t.insert("/QS", makeTweakRecord(0xFFFF, -1));
    EXPECT_EQ(recordIndex(file->record), 0xFFFF);
    EXPECT_EQ(recordType(file->record), -1);
    t.clear();
    EXPECT_EQ(t.find("roughness"), nullptr);
    t.insert("x", 0);
    EXPECT_EQ(t.capacity(), 16) << "recreated from the recorded size";
}

TEST(TweakNameTable, ManyKeysForcedClustersAndALongName) {
    TweakNameTable t;
    t.create(10, 0.8, 0.25);
    // Starting at 16 buckets, the table must double repeatedly, ending with at least 16384, so the
    // lookups below also cover keys carried through rebuilds.
    for (int i = 0; i < 10000; ++i) {
        t.insert("tweak" + std::to_string(i), makeTweakRecord(i, i % 20));
    }
    EXPECT_EQ(t.size(), 10000);
    for (int i = 0; i < 10000; ++i) {
        const auto* b = t.find("tweak" + std::to_string(i));
        ASSERT_NE(b, nullptr) << i;
        EXPECT_EQ(recordIndex(b->record), i & 0xFFFF);
    }
    // Every key in one home: the window widens until each has a place.
    TweakNameTable same(&constantHash);
    same.create(10, 0.8, 0.25);
    // No earlier key can be moved to make room, as all share one home. The 33rd key meets a window
    // of 32 and 32 of 64 buckets full, so the table doubles instead of widening.
    for (int i = 0; i < 300; ++i) {
        same.insert("k" + std::to_string(i), uint64_t(i));
    }
    for (int i = 0; i < 300; ++i) {
        const auto* b = same.find("k" + std::to_string(i));
        ASSERT_NE(b, nullptr) << i;
        EXPECT_EQ(b->record, uint64_t(i));
    }
    same.insert("k5", 999);
    EXPECT_EQ(same.size(), 300);
    // A name of 1 MiB, to show that key length is not bounded by a fixed buffer.
    const std::string big(1 << 20, 'n');
    t.insert(big, 1);
    ASSERT_NE(t.find(big), nullptr);
}

TEST(TweakNameTable, MovedKeysStayFound) {
    // Keys whose homes crowd one region: placing later keys moves earlier ones.
    TweakNameTable t;
    t.create(10, 0.8, 0.25);
    std::vector<std::string> names;
    for (int i = 0; names.size() < 12; ++i) {
        std::string n = "c" + std::to_string(i);
        // The mask 15 fits the 16 buckets made above, so these homes are 0, 1 and 2. Twelve keys
        // never pass the 0.8 load, so the homes stay the same throughout.
        if ((TweakNameTable::defaultHash(n) & 15) < 3) {
            names.push_back(n);
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        t.insert(names[i], i);
        // Looking up all earlier names after each insertion shows which one made a key
        // unreachable.
        for (size_t j = 0; j <= i; ++j) {
            const auto* b = t.find(names[j]);
            ASSERT_NE(b, nullptr) << names[j] << " after " << i;
            EXPECT_EQ(b->record, j);
        }
    }
}

TEST(TweakKey, HashesBytesByFnv1) {
    Manager m;
    std::unique_ptr<TweakEnumerator> e(m.createTweakEnumerator());
    const TweakKey empty(nullptr, e.get(), 0);
    // Without tweaks the layout still holds the leading byte, here 0, so one hashing round is
    // expected.
    EXPECT_EQ(empty.layoutHash(), (0x811c9dc5u * 16777619u) ^ 0u);
    EXPECT_EQ(empty.identityHash(), 0x811c9dc5u);
    EXPECT_EQ(TweakKey(u"", e.get(), 0).identityHash(), 0x811c9dc5u);

    m.setTypes({TweakFloat, TweakColor, TweakTexture});
    // A new enumerator is needed, because the first one was made over an empty list and would walk
    // nothing.
    e.reset(m.createTweakEnumerator());
    const TweakKey key(u"/QS", e.get(), 0);
    // The hashed bytes are 0, 2, 12, 14: the leading number, then float, colour and texture.
    EXPECT_EQ(key.layoutHash(), 0x8b9ad70du) << "FNV-1 (FNV-1a would give 0x73d28e2d)";
    // The hashed bytes are 2F 00 51 00 53 00, two for each character.
    EXPECT_EQ(key.identityHash(), 0x0bbb52eeu);
    EXPECT_EQ(TweakKey(u"/s/\u00e9.osl", e.get(), 0).identityHash(), 0xa34160a1u)
        << "the UTF-16 bytes, not the UTF-8 ones (0x9df4d306)";
    EXPECT_EQ(key.value(), (uint64_t(0x8b9ad70du) << 32) | 0x0bbb52eeu);

    Manager other;
    other.setTypes({TweakFloat, TweakColor, TweakTexture}, "different");
    std::unique_ptr<TweakEnumerator> oe(other.createTweakEnumerator());
    const TweakKey otherKey(u"/other.osl", oe.get(), 0);
    EXPECT_TRUE(TweakKey::sameLayout(key, otherKey));
    EXPECT_FALSE(key == otherKey);
    // The enumerator made earlier sees this change, since it looks each element up when asked.
    other.tweaks[2].type = TweakString;
    EXPECT_FALSE(TweakKey::sameLayout(key, TweakKey(u"/QS", oe.get(), 0)));
    EXPECT_NE(TweakKey(u"/QS", e.get(), 300).layoutHash(),
              TweakKey(u"/QS", e.get(), 0).layoutHash());
    EXPECT_EQ(TweakKey(u"/QS", e.get(), 300).layoutHash(),
              TweakKey(u"/QS", e.get(), 127).layoutHash())
        << "clamped to 127";
}

} // namespace
