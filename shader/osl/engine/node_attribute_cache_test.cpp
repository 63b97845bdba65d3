/*
 * Exercises the node attribute cache against an in-memory scene that plays both roles the cache
 * needs, the registry that turns names into keys and the reader that answers values for keys. A
 * getter call goes from the cache to the scene's resolve for an unknown name, then to its
 * readAttribute with the key. The scene counts its resolves, so the tests tell a cached name from
 * one asked for again by comparing that count before and after. Reference counts on the keys show
 * whether the cache gave back what it held. The last two tests cover the interned name constants
 * and the value record on their own.
 */
#include "shader/osl/engine/node_attribute_cache.h"

#include "shader/osl/engine/attribute_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace KovaOSL {
namespace {

using KUtils::AttributeKey;
using KUtils::AttributeValue;
using KUtils::CharString;

// A scene of named attributes: the registry resolves the names it has (keeping one reference
// to every key it made), the reader answers the value stored under the key's id.
class Scene final : public KUtils::AttributeRegistry, public NodeAttributeReader {
public:
    // Drops the scene's own reference to each key. The tests declare the cache after the scene, so
    // the cache is destroyed first and can still release its keys.
    ~Scene() {
        for (auto& [name, key] : keys)
            key->release();
    }
    // Ids are the position in values plus one, so the first value gets id 1 and id 0 is not handed
    // out. Names must be distinct: a second add would overwrite the key pointer and its reference
    // would never be released.
    void add(const std::string& name, const AttributeValue& value) {
        std::lock_guard<std::mutex> lock(mutex);
        const int32_t id = int32_t(values.size()) + 1;
        values.push_back(value);
        keys[name] = new AttributeKey(id);
    }
    // The returned key carries a reference added for the caller, who has to release it; an unknown
    // name gives null.
    AttributeKey* resolve(const CharString& name) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the lookup, so a failed resolve counts as well; the test of the missing
        // name relies on it.
        ++resolves;
        auto it = keys.find(name.c_str());
        if (it == keys.end())
            return nullptr;
        it->second->addRef();
        return it->second;
    }
    KUtils::AttributeRegistry* registry(const void*) override { return this; }
    int readAttribute(AttributeValue& value, const void*, AttributeKey* key) override {
        EXPECT_GE(key->refs(), 2) << "read without a hold"; // the registry's and the reader's
        std::lock_guard<std::mutex> lock(mutex);
        // Undoes the plus one of add: id 1 reads values[0].
        value.assign(values[size_t(key->id() - 1)]);
        return 1;
    }

    // Guards values and keys. The resolve count is atomic instead, because the tests read it
    // without taking the lock.
    std::mutex mutex;
    std::vector<AttributeValue> values;
    std::unordered_map<std::string, AttributeKey*> keys;
    std::atomic<int> resolves{0};
};

AttributeValue floatValue(float f) {
    AttributeValue v;
    v.kind = AttributeValue::kFloat;
    v.f[0] = f;
    return v;
}

TEST(NodeAttributeCache, SizesAndGrowth) {
    Scene scene;
    NodeAttributeCache cache(scene);
    EXPECT_EQ(cache.capacity(), 16u);
    EXPECT_EQ(cache.neighbourhood(), 4u);
    EXPECT_FLOAT_EQ(cache.maxLoad(), 0.8f);
    EXPECT_FLOAT_EQ(cache.minLoad(), 0.25f);
    for (int i = 0; i < 14; ++i)
        scene.add("a" + std::to_string(i), floatValue(float(i)));
    // Thirteen entries in 16 slots are a load of 0.8125, already above 0.8, yet the table is
    // expected to grow only with the next insertion.
    for (int i = 0; i < 13; ++i) {
        float f = 0;
        ASSERT_EQ(cache.getFloat(f, nullptr, OIIO::ustring("a" + std::to_string(i))), 1);
        EXPECT_EQ(f, float(i));
    }
    EXPECT_EQ(cache.capacity(), 16u);
    float f;
    cache.getFloat(f, nullptr, OIIO::ustring("a13")); // the fourteenth insertion
    EXPECT_EQ(cache.capacity(), 32u);
    EXPECT_EQ(cache.count(), 14u);
    // Clearing also gives up the growth: the capacity falls from 32 back to 16.
    cache.clear();
    EXPECT_EQ(cache.capacity(), 16u);
    EXPECT_EQ(cache.count(), 0u);
}

TEST(NodeAttributeCache, TypedGettersAndMisses) {
    Scene scene;
    // The pair of signs tells truncation from the alternatives: 2.7 would round to 3, and -2.7
    // would floor to -3, while the expected results are 2 and -2.
    scene.add("f", floatValue(2.7f));
    scene.add("neg", floatValue(-2.7f));
    AttributeValue colour;
    colour.kind = AttributeValue::kColor;
    colour.f[0] = 0.25f, colour.f[1] = 0.5f, colour.f[2] = 0.75f;
    scene.add("c", colour);
    AttributeValue text;
    text.kind = AttributeValue::kText;
    text.text = "hello";
    scene.add("t", text);
    AttributeValue both = text;
    both.kind = AttributeValue::kTextInt;
    both.integer = 42;
    scene.add("ti", both);
    NodeAttributeCache cache(scene);
    int i = -1;
    float f = -1, rgb[3] = {};
    OIIO::ustring s("x");
    const OIIO::ustring F("f"), N("neg"), C("c"), T("t"), TI("ti");
    EXPECT_EQ(cache.getInt(i, nullptr, F), 1);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(cache.getInt(i, nullptr, N), 1);
    EXPECT_EQ(i, -2); // toward zero
    EXPECT_EQ(cache.getColor(rgb, nullptr, F), 0);
    EXPECT_EQ(cache.getColor(rgb, nullptr, C), 1);
    EXPECT_EQ(rgb[2], 0.75f);
    // A colour asked for as a string still answers 1, whereas a float asked for as a colour
    // answers 0 above.
    EXPECT_EQ(cache.getString(s, nullptr, C), 1);
    EXPECT_EQ(s, OIIO::ustring(""));
    EXPECT_EQ(cache.getString(s, nullptr, T), 1);
    EXPECT_EQ(s, OIIO::ustring("hello"));
    // Text alone has no number to give, so getInt answers 0; the kTextInt value below serves all
    // three of getInt, getFloat and getString.
    EXPECT_EQ(cache.getInt(i, nullptr, T), 0);
    EXPECT_EQ(cache.getInt(i, nullptr, TI), 1);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(cache.getFloat(f, nullptr, TI), 1);
    EXPECT_EQ(f, 42.0f);
    EXPECT_EQ(cache.getString(s, nullptr, TI), 1);
    EXPECT_EQ(s, OIIO::ustring("hello"));

    // The reads above have already resolved names, so the checks below compare against this count
    // rather than against zero.
    const int before = scene.resolves;
    EXPECT_EQ(cache.getFloat(f, nullptr, OIIO::ustring("")), 0);
    EXPECT_EQ(cache.getString(s, nullptr, OIIO::ustring()), 0);
    EXPECT_EQ(scene.resolves, before); // an empty name never reaches the registry
    const OIIO::ustring missing("missing");
    EXPECT_EQ(cache.getFloat(f, nullptr, missing), 0);
    EXPECT_EQ(cache.getFloat(f, nullptr, missing), 0);
    EXPECT_EQ(scene.resolves, before + 2); // not cached: asked again
    EXPECT_EQ(cache.getFloat(f, nullptr, F), 1);
    EXPECT_EQ(scene.resolves, before + 2); // cached: not asked
}

// The generator has a fixed seed, so each run sees the same names. The values stay below 100000,
// which a float holds exactly, so comparing with == is sound.
TEST(NodeAttributeCache, ManyRandomNamesAgainstAMap) {
    Scene scene;
    std::mt19937 random(7);
    std::vector<std::string> names;
    std::unordered_map<std::string, float> expected;
    for (int i = 0; i < 100000; ++i) {
        std::string name;
        const int length = 1 + int(random() % 24);
        for (int k = 0; k < length; ++k)
            name += char(1 + random() % 255); // any byte but the terminator
        // Repeats do occur, since about one name in 24 is a single byte with 255 choices. Skipping
        // them keeps one value per name in the map, the list and the scene.
        if (expected.count(name))
            continue;
        expected[name] = float(i);
        names.push_back(name);
        scene.add(name, floatValue(float(i)));
    }
    NodeAttributeCache cache(scene);
    for (const std::string& n : names) {
        float f = -1;
        ASSERT_EQ(cache.getFloat(f, nullptr, OIIO::ustring(n)), 1);
        ASSERT_EQ(f, expected[n]);
    }
    EXPECT_EQ(cache.count(), names.size());
    const int resolved = scene.resolves;
    // Reads every seventh name again. An entry lost while the table grew would be resolved anew
    // and move the count checked below.
    for (size_t k = 0; k < names.size(); k += 7) {
        float f = -1;
        ASSERT_EQ(cache.getFloat(f, nullptr, OIIO::ustring(names[k])), 1);
        ASSERT_EQ(f, expected[names[k]]);
    }
    EXPECT_EQ(scene.resolves, resolved); // every one a hit
}

TEST(NodeAttributeCache, ReadersRaceAWriterAndAClear) {
    Scene scene;
    // The names interned up front: OpenImageIO's own table is not what is under test.
    std::vector<OIIO::ustring> names;
    for (int i = 0; i < 200; ++i) {
        scene.add("n" + std::to_string(i), floatValue(float(i)));
        names.push_back(OIIO::ustring("n" + std::to_string(i)));
    }
    {
        // The inner block ends the cache's life before the reference counts are checked, so the
        // keys held at the end are released too.
        NodeAttributeCache cache(scene);
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        // Each thread takes its own copy of t, because the loop variable changes and goes away
        // while the threads run.
        for (int t = 0; t < 4; ++t)
            readers.emplace_back([&, t] {
                for (int round = 0; !stop; ++round) {
                    // 7 shares no factor with 200, so each thread walks through all the names,
                    // from its own start: thread 1 reads 13, 20, 27 and so on.
                    const int i = (round * 7 + t * 13) % 200;
                    float f = -1;
                    if (cache.getFloat(f, nullptr, names[size_t(i)]) != 1 || f != float(i))
                        ++wrong;
                }
            });
        for (int k = 0; k < 50; ++k) {
            cache.clear();
            std::this_thread::yield();
        }
        // Has to come before the joins, as the readers loop until they see it.
        stop = true;
        for (std::thread& t : readers)
            t.join();
        EXPECT_EQ(wrong, 0);
    }
    // A count above 1 would mean that a reader or a clear lost track of a hold. The map is read
    // without the lock because the threads have been joined.
    for (auto& [name, key] : scene.keys)
        EXPECT_EQ(key->refs(), 1) << name; // only the registry's own reference is left
}

TEST(AttributeNames, IdentityOfTheConstants) {
    const AttributeNames& names = attributeNames();
    EXPECT_EQ(&names, &attributeNames());
    EXPECT_EQ(OIIO::ustring("camera:fov"), names.cameraFov);
    EXPECT_EQ(OIIO::ustring("camera:fov").c_str(), names.cameraFov.c_str()); // one interned text
    // Names are compared with their case.
    EXPECT_NE(OIIO::ustring("camera:FOV"), names.cameraFov);
    EXPECT_EQ(names.cameraScreenWindow, OIIO::ustring("camera:screen_window"));
    EXPECT_EQ(names.exportWireColor, OIIO::ustring("_osl_export_wireColor"));
}

TEST(AttributeValueRecord, AssignAndClear) {
    AttributeValue a;
    a.kind = AttributeValue::kTextInt;
    a.text = "t";
    a.integer = 5;
    AttributeValue b;
    b.assign(a);
    EXPECT_EQ(b.kind, AttributeValue::kTextInt);
    EXPECT_STREQ(b.text.c_str(), "t");
    EXPECT_EQ(b.integer, 5);
    // A kind outside the known ones, 9 here, is not copied: b becomes kNone although it held a
    // kTextInt before.
    AttributeValue bad;
    bad.kind = 9;
    b.assign(bad);
    EXPECT_EQ(b.kind, AttributeValue::kNone);
    b.assign(floatValue(1.5f));
    EXPECT_EQ(b.f[0], 1.5f);
    b.clear();
    EXPECT_EQ(b.kind, AttributeValue::kNone);
}

} // namespace
} // namespace KovaOSL
