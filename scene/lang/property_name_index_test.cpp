/*
 * Checks that finding properties through the index gives the same answers as walking an object's
 * chain. Random but repeatable names are added to objects, and the results are compared with a
 * simple model or with a linear scan. The last test uses the index alone, without an object around
 * it.
 */
#include "scene/lang/property_name_index.h"

#include "scene/lang/ast.h"
#include "scene/lang/node_pool.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// The plain path the index stands in for: the chain searched one by one, newest first.
PropertyAST* scan(const ObjectAST& object, const std::string& name) {
    for (PropertyAST* p = object.firstProperty; p; p = p->next) {
        if (name == p->name.c_str()) {
            return p;
        }
    }
    return nullptr;
}

// The tests store numbers from 0 up, so -1 for null or another node kind never matches an expected
// value.
double numberOf(const PropertyAST* p) {
    auto* n = dynamic_cast<NumberExpressionAST*>(p ? p->value : nullptr);
    return n ? n->value : -1.0;
}

// Names that make a probe work: few distinct ones among many adds (merges), empty ones, long
// shared prefixes that differ in the last byte, one-byte names.
std::vector<std::string> hostileNames(std::mt19937& random, int count) {
    const std::string prefix(300, 'q');
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        switch (random() % 5) {
        case 0:
            names.push_back("p" + std::to_string(random() % 50));
            break;
        case 1:
            names.push_back(prefix + char('a' + random() % 26));
            break;
        case 2:
            // Draws from 1 to 255: a zero byte would end the C string and turn the name into an
            // empty one.
            names.push_back(std::string(1, char(1 + random() % 255)));
            break;
        case 3:
            names.push_back(random() % 4 ? "n" + std::to_string(random()) : std::string());
            break;
        default:
            // This range includes p0 to p49 from the first case, so the two can also produce the
            // same name.
            names.push_back("p" + std::to_string(random() % 5000));
        }
    }
    return names;
}

TEST(PropertyNameIndex, AddingAndFindingAgreeWithAScanOfTheChain) {
    // The fixed seed gives the same names on every run, so a failure can be repeated.
    std::mt19937 random(66);
    for (const int count : {10, 31, 32, 33, 200, 4000}) {
        NodePoolSet pools;
        ObjectAST* object = pools.newObject();
        const std::vector<std::string> names = hostileNames(random, count);
        std::vector<std::string> chain; // the plain path's chain, newest first
        std::vector<double> values;
        for (int i = 0; i < count; ++i) {
            const std::string& name = names[size_t(i)];
            object->addProperty(
                pools.newProperty(CharString(name.c_str()), pools.newNumber(i), CharString("f"), 1),
                0.0, 0.0);
            bool merged = false;
            // Adding x, y and x with the values 0, 1 and 2 leaves the model as y, x with 1, 2: a
            // repeated name changes its value but keeps its place.
            for (size_t k = 0; k < chain.size(); ++k) {
                if (chain[k] == name) {
                    values[k] = i; // the same time: the later value replaces the earlier
                    merged = true;
                }
            }
            if (!merged) {
                chain.insert(chain.begin(), name);
                values.insert(values.begin(), i);
            }
        }
        size_t k = 0;
        for (PropertyAST* p = object->firstProperty; p; p = p->next, ++k) {
            ASSERT_LT(k, chain.size());
            EXPECT_EQ(chain[k], p->name.c_str());
            EXPECT_EQ(values[k], numberOf(p)) << chain[k];
        }
        // The loop catches a chain longer than the model; this catches one that ends too early.
        EXPECT_EQ(k, chain.size()) << count;
        // A second draw mixes names that were added with others that were not, so misses are
        // compared as well as hits.
        for (const std::string& name : hostileNames(random, 2 * count)) {
            ASSERT_EQ(object->findProperty(CharString(name.c_str())), scan(*object, name))
                << count << " " << name;
        }
        // The object belongs to no program, so the test has to release it, and before pools goes
        // out of scope.
        object->release();
    }
}

// An object whose chain another object takes over, and the taker whose chain grows by merges,
// answer as their chains do.
TEST(PropertyNameIndex, ObjectsMergedIntoEachOtherStayFindable) {
    NodePoolSet pools;
    std::mt19937 random(7);
    ObjectAST* into = pools.newObject();
    ObjectAST* from = pools.newObject();
    const std::vector<std::string> names = hostileNames(random, 600);
    for (size_t i = 0; i < names.size(); ++i) {
        // Splits the 600 adds into 400 for into and 200 for from; names drawn more than once can
        // land in both and must merge below.
        ObjectAST* target = i % 3 ? into : from;
        target->addProperty(pools.newProperty(CharString(names[i].c_str()),
                                              pools.newNumber(double(i)), CharString("f"), 1),
                            0.0, 0.0);
    }
    // The argument is the one emptied: from receives the properties of into, despite the variable
    // names.
    from->mergeProperties(*into, 0.0, 0.0);
    EXPECT_EQ(into->firstProperty, nullptr);
    for (const std::string& name : hostileNames(random, 800)) {
        ASSERT_EQ(from->findProperty(CharString(name.c_str())), scan(*from, name)) << name;
        // An index that into built earlier no longer matches its chain head, which is now null, so
        // the lookup has to walk the empty chain instead of answering with properties that moved
        // away.
        ASSERT_EQ(into->findProperty(CharString(name.c_str())), nullptr) << name;
    }
    into->release();
    from->release();
}

TEST(PropertyNameIndex, AnIndexKeepsTheFirstOfANameAndFindsByTextUpToItsEnd) {
    NodePoolSet pools;
    PropertyNameIndex index(2);
    PropertyAST* first = pools.newProperty(CharString("x"), nullptr, CharString("f"), 1);
    PropertyAST* second = pools.newProperty(CharString("x"), nullptr, CharString("f"), 2);
    PropertyAST* unnamed = pools.newProperty(CharString(), nullptr, CharString("f"), 3);
    EXPECT_EQ(index.insert(first), first);
    // The two properties are separate nodes with equal text, so the first stays indexed and second
    // is not stored.
    EXPECT_EQ(index.insert(second), first);
    EXPECT_EQ(index.insert(unnamed), unnamed);
    EXPECT_EQ(index.find("x"), first);
    EXPECT_EQ(index.find(""), unnamed);
    EXPECT_EQ(index.find("x\0y"), first); // a C string's text ends at its NUL
    EXPECT_EQ(index.find("xy"), nullptr);
    EXPECT_EQ(index.count(), 2u);
    // The index only points to the properties and does not own them, so each is released here,
    // including second, which never got in.
    for (PropertyAST* p : {first, second, unnamed}) {
        p->release();
    }
}

} // namespace
