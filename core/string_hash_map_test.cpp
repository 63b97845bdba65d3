#include "core/string_hash_map.h"

#include "core/char_string.h"
#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

namespace {

// A copy of text in a block of exactly its size, with no NUL after it: a read past its end
// shows under ASan.
std::unique_ptr<char[]> exactCopy(std::string_view text) {
    std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
    text.copy(copy.get(), text.size());
    return copy;
}

// Keys "c<n>" whose hash has the given home in a table of the given capacity and the given
// top seven bits (the slot tag).
std::vector<std::string> textKeysWithHomeAndTag(uint32_t home, uint32_t capacity, uint32_t tag,
                                                size_t n) {
    std::vector<std::string> keys;
    for (uint32_t i = 0; keys.size() < n; ++i) {
        const std::string key = "c" + std::to_string(i);
        const uint32_t hash = hashLookup3(key.data(), int(key.size()));
        if ((hash & (capacity - 1)) == home && hash >> 25 == tag) {
            keys.push_back(key);
        }
    }
    return keys;
}

} // namespace

// A stored key is compared with a text up to the end of either: texts holding a NUL, prefixes
// and extensions, each in a block of exactly its size (the stored key with its NUL).
TEST(StringHashMap, TextComparisonReadsNeitherPastItsEnd) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view stored; // without its NUL
        std::string_view text;
        bool equal;
    };
    const Case cases[] = {
        {"ab", "ab", true},
        {"", "", true},
        {"ab", "ab\0cd"sv, false},
        {"ab", "ab\0"sv, false},
        {"ab", "a", false},
        {"ab", "abc", false},
        {"abc", "ab", false},
        {"", "\0"sv, false},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345678X", false},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz0123456789", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + std::string(c.text));
        const std::unique_ptr<char[]> stored(new char[c.stored.size() + 1]);
        c.stored.copy(stored.get(), c.stored.size());
        stored[c.stored.size()] = '\0';
        const std::unique_ptr<char[]> text = exactCopy(c.text);
        EXPECT_EQ((hashDetail::TextKey{text.get(), c.text.size(), false}.equals(stored.get())),
                  c.equal);
        if (c.text.find('\0') == std::string_view::npos) {
            const std::string terminated(c.text);
            EXPECT_EQ((hashDetail::TextKey{terminated.c_str(), terminated.size(), true}.equals(
                          stored.get())),
                      c.equal);
        }
    }
}

// The find of a text with its length answers as the C-string find and as a model map: random
// inserts and erases over keys sharing home and tag (a window that widens past one tag group),
// prefixes and extensions of each other, the empty key and keys of several lookup3 rounds; the
// texts probed sit in blocks of exactly their size with no NUL after them.
TEST(StringHashMap, FindWithTheLengthAnswersAsTheCStringFind) {
    StringHashMap<int> map(40, 0.85f, 0.25f);
    const uint32_t capacity = map.capacity();
    ASSERT_EQ(capacity, 64u);
    std::vector<std::string> pool = textKeysWithHomeAndTag(60, capacity, 0x2a, 20);
    for (const char* key : {"", "k", "k1", "k12", "k123", "k1234"}) {
        pool.push_back(key);
    }
    for (size_t n : {11, 12, 13, 24, 25, 37, 64}) {
        pool.push_back(std::string(n, 'x'));
        pool.push_back(std::string(n - 1, 'x') + "y");
    }
    // Absent texts near the keys: NULs inside or after a key, one character more.
    std::vector<std::string> absent;
    for (const std::string& key : pool) {
        absent.push_back(key + '\0');
        absent.push_back(key + "\0z");
        absent.push_back('\0' + key);
        absent.push_back(key + "!");
    }

    std::mt19937 random(4321);
    std::unordered_map<std::string, int> model;
    auto expectAgreement = [&](int step) {
        for (const std::string& key : pool) {
            const std::unique_ptr<char[]> text = exactCopy(key);
            const uint32_t slot = map.find(std::string_view(text.get(), key.size()));
            ASSERT_EQ(slot, map.find(key.c_str())) << key << " at step " << step;
            const auto it = model.find(key);
            ASSERT_EQ(slot < map.capacity(), it != model.end()) << key << " at step " << step;
            if (it != model.end()) {
                ASSERT_EQ(map.entry(slot).value, it->second);
            }
        }
        for (const std::string& text : absent) {
            if (model.count(text) == 0) {
                const std::unique_ptr<char[]> copy = exactCopy(text);
                ASSERT_EQ(map.find(std::string_view(copy.get(), text.size())), map.capacity())
                    << step;
            }
        }
    };
    for (int step = 0; step < 1500; ++step) {
        const std::string& key = pool[random() % pool.size()];
        if (random() % 3 != 0) {
            bool inserted = false;
            map.insert(key.c_str(), step, &inserted);
            ASSERT_EQ(inserted, model.emplace(key, step).second);
        } else {
            ASSERT_EQ(map.erase(key.c_str()), model.erase(key) == 1);
        }
        expectAgreement(step);
    }
    EXPECT_EQ(map.capacity(), capacity);
    EXPECT_GT(map.window(), 16u); // the colliding keys' window spans tag groups
    EXPECT_EQ(map.find(std::string_view()), map.find(""));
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
