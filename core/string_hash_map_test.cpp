#include "core/string_hash_map.h"

#include "core/char_string.h"
#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

using namespace KUtils;

TEST(StringHashMap, ConstructionClampsTheLoads) {
    struct Case {
        float high;
        float low;
        float keptHigh;
        float keptLow;
    };
    const Case cases[] = {
        {0.8f, 0.25f, 0.8f, 0.25f},
        {0.9f, 0.25f, 0.85f, 0.25f},
        {0.8f, 0.5f, 0.8f, 0.32f}, // min(0.4 × high, low)
    };
    for (const Case& c : cases) {
        StringHashMap<CharString> map(10, c.high, c.low);
        EXPECT_EQ(map.capacity(), 16u);
        EXPECT_FLOAT_EQ(map.highLoad(), c.keptHigh);
        EXPECT_FLOAT_EQ(map.lowLoad(), c.keptLow);
        EXPECT_EQ(map.window(), 4u);
        EXPECT_EQ(map.initialSize(), 10u);
    }
}

TEST(StringHashMap, InsertFindAndKeepTheFirstValue) {
    StringHashMap<CharString> map(10, 0.8f, 0.25f);
    char key[] = "alpha";
    bool inserted = false;
    const uint32_t slot = map.insert(key, CharString("first"), &inserted);
    EXPECT_TRUE(inserted);
    key[0] = 'X'; // the map holds its own copy of the key
    EXPECT_EQ(map.find("alpha"), slot);
    EXPECT_EQ(map.find(key), map.capacity());
    EXPECT_EQ(map.entry(slot).hash, hashLookup3("alpha", 5));

    EXPECT_EQ(map.insert("alpha", CharString("second"), &inserted), slot);
    EXPECT_FALSE(inserted);
    EXPECT_STREQ(map.entry(slot).value.ptr(), "first");
    map.entry(slot).value = "replaced";
    EXPECT_STREQ(map.lookup("alpha")->ptr(), "replaced");

    // Prefixes and extensions are other keys; a null key is the empty one.
    for (const char* other : {"alph", "alphab", "Alpha", ""}) {
        EXPECT_EQ(map.find(other), map.capacity()) << other;
    }
    map.insert(nullptr, CharString("empty"));
    EXPECT_STREQ(map.lookup("")->ptr(), "empty");
    EXPECT_EQ(map.count(), 2u);
}

TEST(StringHashMap, BorrowedKeysAreTheCallersText) {
    StringHashMap<int, StringKeys::Borrowed> names(10, 0.8f, 0.25f);
    const CharString name("object");
    const uint32_t slot = names.insert(name.ptr(), 3);
    EXPECT_EQ(names.entry(slot).key, name.ptr());
    EXPECT_EQ(*names.lookup("object"), 3);
    EXPECT_TRUE(names.erase("object"));
    EXPECT_EQ(names.find("object"), names.capacity());
}

TEST(StringHashMap, AgreesWithAModelAndShrinks) {
    std::mt19937 random(99);
    StringHashMap<CharString> map(10, 0.8f, 0.25f);
    std::map<std::string, std::string> model;
    uint32_t largest = 0;
    for (int step = 0; step < 6000; ++step) {
        const bool growing = step < 3000;
        const std::string key = "key" + std::to_string(random() % 800);
        if ((random() % 4 != 0) == growing) {
            const std::string value = std::to_string(step);
            bool inserted = false;
            map.insert(key.c_str(), CharString(value.c_str()), &inserted);
            EXPECT_EQ(inserted, model.emplace(key, value).second);
        } else {
            EXPECT_EQ(map.erase(key.c_str()), model.erase(key) == 1);
        }
        largest = std::max(largest, map.capacity());
    }
    ASSERT_EQ(map.count(), model.size());
    for (const auto& [key, value] : model) {
        const CharString* found = map.lookup(key.c_str());
        ASSERT_NE(found, nullptr) << key;
        EXPECT_STREQ(found->ptr(), value.c_str());
    }
    // After the removals the table is smaller than at its largest, but never below what the
    // initial size needs.
    EXPECT_LT(map.capacity(), largest);
    while (map.count() > 0) {
        const std::string key = model.begin()->first;
        model.erase(model.begin());
        ASSERT_TRUE(map.erase(key.c_str()));
    }
    EXPECT_EQ(map.capacity(), 16u);
}

TEST(StringHashMap, FreeStorageReleasesKeysAndValues) {
    const int64_t before = vallocTesting::figures().liveBlocks;
    CharString shared("value");
    {
        StringHashMap<CharString> map(10, 0.8f, 0.25f);
        for (int i = 0; i < 100; ++i) {
            map.insert(("name" + std::to_string(i)).c_str(), shared);
        }
        EXPECT_EQ(shared.shareCount(), 101);
        map.freeStorage();
        EXPECT_EQ(shared.shareCount(), 1);
        EXPECT_EQ(map.count(), 0u);
        EXPECT_EQ(map.find("name1"), map.capacity());
        map.insert("again", shared); // rebuilt as it was made
        EXPECT_EQ(map.capacity(), 16u);
    }
    EXPECT_EQ(shared.shareCount(), 1);
    shared.release();
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before);
}

TEST(StringHashMap, RefusedKeyCopyLeavesTheMapAsItWas) {
    StringHashMap<CharString> map;
    map.insert("kept", CharString("k"));
    const std::string longKey(500, 'q');
    vallocTesting::failAbove(400);
    EXPECT_THROW(map.insert(longKey.c_str(), CharString()), ExceptionMsg);
    vallocTesting::reset();
    EXPECT_EQ(map.count(), 1u);
    EXPECT_EQ(map.find(longKey.c_str()), map.capacity());
    EXPECT_LT(map.find("kept"), map.capacity());
}

TEST(HashEntry, MoveFromTakesKeyHashAndValue) {
    CharString value("v");
    HashEntry<CharString> source;
    source.key = "k";
    source.hash = 1234;
    source.value = value;
    HashEntry<CharString> destination;
    destination.moveFrom(source);
    EXPECT_STREQ(destination.key, "k");
    EXPECT_EQ(destination.hash, 1234u);
    EXPECT_EQ(destination.value.record(), value.record());
    EXPECT_EQ(value.shareCount(), 2);
    EXPECT_EQ(source.key, nullptr);
    EXPECT_EQ(source.value.record(), nullptr);
}

TEST(StringHashSet, KeepsTheCallersPointers) {
    KUtils::StringHashSet set;
    std::string a = "top.kvscene";
    EXPECT_TRUE(set.insert(a.c_str()));
    EXPECT_FALSE(set.insert("top.kvscene"));
    EXPECT_TRUE(set.contains("top.kvscene"));
    EXPECT_FALSE(set.contains("other.kvscene"));
    EXPECT_EQ(set.count(), 1u);
    EXPECT_TRUE(set.erase("top.kvscene"));
    EXPECT_FALSE(set.contains("top.kvscene"));
    set.insert(a.c_str());
    set.clear();
    EXPECT_EQ(set.count(), 0u);
    EXPECT_TRUE(set.insert(a.c_str()));
}
