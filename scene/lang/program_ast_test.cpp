/*
 * Checks how a program combines object definitions and keeps its chain, name map and object set in
 * step. Objects are built from pooled nodes and handed to addObject, which links a new one or
 * merges it into the one of the same type and name and gives the incoming node back. The two times
 * passed along decide whether a repeated property replaces the plain value or becomes a key. The
 * tests then read the chains and tables directly, and some count pool nodes to see that what a
 * merge leaves over was returned.
 */
#include "scene/lang/ast.h"

#include "scene/lang/node_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KUtils;

namespace {

class ProgramFixture : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the program gives its nodes back while pools still
    // exists.
    ~ProgramFixture() override {
        if (program) {
            program->release();
        }
    }

    // Builds an object that belongs to no program yet; it must be given to addObject or released.
    // Properties are added at the head, so {{"q", 2}, {"p", 3}} gives the chain p, q.
    ObjectAST* object(const char* type, const char* name,
                      std::vector<std::pair<const char*, double>> properties = {}) {
        ObjectAST* node = pools.newObject();
        node->type = CharString(type);
        node->name = CharString(name);
        for (auto& [propertyName, value] : properties) {
            node->addProperty(pools.newProperty(CharString(propertyName), pools.newNumber(value),
                                                CharString("f"), 1),
                              0.0, 0.0);
        }
        return node;
    }

    // Answers -12345 for null or for a node that is not a number, a value the tests never store,
    // so a wrong node kind fails the comparison instead of crashing.
    static double number(ExpressionAST* e) {
        auto* n = dynamic_cast<NumberExpressionAST*>(e);
        return n ? n->value : -12345.0;
    }

    // (key time, value) of every key, in chain order.
    static std::vector<std::pair<double, double>> keysOf(ExpressionAST* e) {
        std::vector<std::pair<double, double>> keys;
        auto* interpolation = dynamic_cast<InterpolateExpressionAST*>(e);
        // Null and plain values both end here with an empty list, so a missing interpolation
        // differs from any expected keys.
        if (!interpolation) {
            return keys;
        }
        for (KeyList* key = interpolation->firstKey; key; key = key->next) {
            keys.push_back({number(key->keyTime), number(key->value)});
        }
        return keys;
    }

    // Sums the five node kinds the tests make. Only nodes from this fixture's pools count; a
    // ProgramAST made with new does not.
    int nodesInUse() {
        return pools.pool<ObjectAST>().inUse() + pools.pool<PropertyAST>().inUse() +
               pools.pool<NumberExpressionAST>().inUse() +
               pools.pool<InterpolateExpressionAST>().inUse() + pools.pool<KeyList>().inUse();
    }

    // Declared before program, since the nodes a program holds must have their pools for as long
    // as it lives.
    NodePoolSet pools;
    ProgramAST* program = new ProgramAST();
};

TEST_F(ProgramFixture, DefinitionsAtTwoTimesBecomeKeysAndAtOneTimeReplace) {
    struct Case {
        double time;
        std::vector<std::pair<double, double>> keys; // empty: a plain value
        double plain;
    };
    // The earlier time is 0 in each case. A distance of 0.0005 is below the 0.001 limit and
    // replaces; exactly 0.001 is not below it and makes keys. At -3 the absolute distance of 3
    // counts, so going back in time makes keys too.
    const Case cases[] = {
        {1.0, {{0, 1}, {1, 2}}, 0},
        {0.0005, {}, 2},
        {0.001, {{0, 1}, {0.001, 2}}, 0},
        {-3.0, {{0, 1}, {-3, 2}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        // Each case has a program of its own, so that releasing it must bring the pools back to
        // zero nodes; the fixture's program stays empty here.
        ProgramAST* p = new ProgramAST();
        ObjectAST* first = object("Node", "a", {{"p", 1}});
        EXPECT_EQ(p->addObject(first, 0.0, 0.0), first);
        // The answer is the object already there, not the one passed in, which has been released
        // by then and must not be used again.
        EXPECT_EQ(p->addObject(object("Node", "a", {{"p", 2}}), 0.0, c.time), first);
        EXPECT_EQ(p->objectCount, 1);
        ASSERT_NE(first->firstProperty, nullptr);
        EXPECT_EQ(first->firstProperty->next, nullptr);
        ExpressionAST* value = first->firstProperty->value;
        if (c.keys.empty()) {
            EXPECT_EQ(value->isInterpolated(), 0);
            EXPECT_EQ(number(value), c.plain);
        } else {
            EXPECT_EQ(keysOf(value), c.keys);
            // keysOf follows the links and never reads keyCount, so the counter needs its own
            // check.
            EXPECT_EQ(static_cast<InterpolateExpressionAST*>(value)->keyCount, 2);
        }
        p->release();
        EXPECT_EQ(nodesInUse(), 0); // the replaced value and the merged object went back
    }
}

TEST_F(ProgramFixture, FurtherKeysAppendAfterTheLastInTimeOrder) {
    ObjectAST* a = object("Node", "a", {{"p", 30}});
    // Nothing is merged on the first add, so its times go unused; the value 30 gets a key time
    // only when the next definition arrives.
    program->addObject(a, 0.0, 3.0);
    program->addObject(object("Node", "a", {{"p", 10}}), 3.0, 1.0);
    // The value is an interpolation by now, so only the time 2 matters; the time before, 1, would
    // be used just for turning a plain value into a key.
    program->addObject(object("Node", "a", {{"p", 20}}), 1.0, 2.0);
    auto* interpolation = static_cast<InterpolateExpressionAST*>(a->firstProperty->value);
    // The first definition is keyed at the time before the second (3), then 1 and 2.
    EXPECT_EQ(keysOf(interpolation),
              (std::vector<std::pair<double, double>>{{3, 30}, {1, 10}, {2, 20}}));
    // Merging appends in order of arrival and leaves the sorting to this call.
    interpolation->sortKeys();
    EXPECT_EQ(keysOf(interpolation),
              (std::vector<std::pair<double, double>>{{1, 10}, {2, 20}, {3, 30}}));
    // Appending goes through lastKey, so this holds only if sorting also moved lastKey to the key
    // at 3. Were it still on the key at 2, the new key would overwrite that key's link and the one
    // at 3 would drop out of the chain.
    program->addObject(object("Node", "a", {{"p", 5}}), 2.0, 0.5);
    auto keys = keysOf(interpolation);
    EXPECT_EQ(keys.back(), (std::pair<double, double>{0.5, 5}));
    // Four keys were added, and the walk has to meet as many as the counter says.
    EXPECT_EQ(interpolation->keyCount, int(keys.size()));
    EXPECT_EQ(interpolation->lastKey->next, nullptr);
}

TEST_F(ProgramFixture, IncomingInterpolationsSpliceTheirKeys) {
    // A merged interpolation gives its keys to the value's interpolation, which a plain value
    // first becomes (keyed at the time before).
    ObjectAST* a = object("Node", "a");
    InterpolateExpressionAST* own = pools.newInterpolate();
    own->addKey(pools.newNumber(0), pools.newNumber(1));
    a->addProperty(pools.newProperty(CharString("p"), own, CharString("f"), 1), 0, 0);
    program->addObject(a, 0, 0);

    ObjectAST* b = object("Node", "a");
    InterpolateExpressionAST* incoming = pools.newInterpolate();
    incoming->addKey(pools.newNumber(5), pools.newNumber(50));
    incoming->addKey(pools.newNumber(6), pools.newNumber(60));
    b->addProperty(pools.newProperty(CharString("p"), incoming, CharString("f"), 1), 0, 0);
    program->addObject(b, 0, 0); // same time, but the current value is an interpolation

    // The existing interpolation node is kept and extended, so pointers to it stay valid across
    // the merge.
    EXPECT_EQ(a->firstProperty->value, own);
    EXPECT_EQ(keysOf(own), (std::vector<std::pair<double, double>>{{0, 1}, {5, 50}, {6, 60}}));
    EXPECT_EQ(own->keyCount, 3);
    // The emptied incoming interpolation went back to its pool with b's property.
    EXPECT_EQ(pools.pool<InterpolateExpressionAST>().inUse(), 1);

    ObjectAST* c = object("Node", "c", {{"q", 7}});
    program->addObject(c, 0, 0);
    ObjectAST* d = object("Node", "c");
    InterpolateExpressionAST* nested = pools.newInterpolate();
    nested->addKey(pools.newNumber(0), pools.newNumber(8));
    d->addProperty(pools.newProperty(CharString("q"), nested, CharString("f"), 1), 0, 0);
    // The plain 7 is first keyed at the time before, 1, in a new interpolation. The key of nested
    // then follows with its own time 0; the time 2 is not used, because spliced keys keep theirs.
    program->addObject(d, 1, 2);
    auto* outer = dynamic_cast<InterpolateExpressionAST*>(c->firstProperty->value);
    ASSERT_NE(outer, nullptr);
    // The result is a newly made node: nested only hands over its keys and is then released with
    // its property.
    ASSERT_NE(outer, nested);
    EXPECT_EQ(outer->keyCount, 2);
    EXPECT_EQ(number(outer->firstKey->keyTime), 1);
    EXPECT_EQ(number(outer->firstKey->value), 7);
    EXPECT_EQ(number(outer->lastKey->value), 8);
}

TEST_F(ProgramFixture, PropertiesOfAMergedObjectJoinTheExisting) {
    ObjectAST* a = object("Node", "a", {{"p", 1}});
    program->addObject(a, 0, 0);
    ObjectNodeTable touched;
    // The incoming chain is p, q and is taken from the head: p finds its namesake and its 3
    // replaces the 1, then q is new and goes in front. Only objects that receive a merge are
    // recorded in touched.
    EXPECT_EQ(program->addObject(object("Node", "a", {{"q", 2}, {"p", 3}}), 0, 0, &touched), a);
    ASSERT_EQ(touched.count(), 1);
    EXPECT_EQ(touched[0], a);
    std::vector<std::string> names;
    for (PropertyAST* p = a->firstProperty; p; p = p->next) {
        names.push_back(p->name.c_str());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"q", "p"})); // new ones at the head
    EXPECT_EQ(number(a->findProperty(CharString("p"))->value), 3);
}

// Objects with many properties are indexed by name: every name still finds the first property
// of that name in the chain, repeated names merge, and a merge into such an object finds them.
TEST_F(ProgramFixture, ManyPropertiesStayFindableAndMergeByName) {
    constexpr int kCount = 5000;
    ObjectAST* a = object("Node", "a");
    for (int i = 0; i < kCount; ++i) {
        const std::string name = std::string("p").append(std::to_string(i));
        a->addProperty(
            pools.newProperty(CharString(name.c_str()), pools.newNumber(i), CharString("f"), 1),
            0.0, 0.0);
    }
    // Repeated at the same time: the later value wins.
    for (int i = 0; i < kCount; i += 7) {
        const std::string name = std::string("p").append(std::to_string(i));
        a->addProperty(
            pools.newProperty(CharString(name.c_str()), pools.newNumber(-i), CharString("f"), 1),
            0.0, 0.0);
    }
    a->addProperty(pools.newProperty(CharString(), pools.newNumber(1), CharString("f"), 1), 0, 0);
    program->addObject(a, 0, 0);
    // A later definition at another time keys every third property.
    ObjectAST* later = object("Node", "a");
    // No name repeats within this object, so the times given here have no effect; those passed to
    // addObject below decide the merge.
    for (int i = 0; i < kCount; i += 3) {
        const std::string name = std::string("p").append(std::to_string(i));
        later->addProperty(pools.newProperty(CharString(name.c_str()), pools.newNumber(i + 0.5),
                                             CharString("f"), 1),
                           1.0, 1.0);
    }
    program->addObject(later, 0, 1);

    int chain = 0;
    for (PropertyAST* p = a->firstProperty; p; p = p->next) {
        ++chain;
    }
    // The one beyond kCount is the property without a name; repeated and later definitions merged
    // into existing ones.
    EXPECT_EQ(chain, kCount + 1);
    for (int i = 0; i < kCount; ++i) {
        const std::string name = std::string("p").append(std::to_string(i));
        PropertyAST* p = a->findProperty(CharString(name.c_str()));
        ASSERT_NE(p, nullptr) << name;
        ASSERT_STREQ(p->name.c_str(), name.c_str());
        // Traced for three names: p7 was negated and stays the plain -7; p3 has the keys (0, 3)
        // and (1, 3.5); p21 is a multiple of both, so its keys are (0, -21) and (1, 21.5).
        const double value = i % 7 ? i : -i;
        if (i % 3) {
            EXPECT_EQ(number(p->value), value) << name;
        } else {
            EXPECT_EQ(keysOf(p->value),
                      (std::vector<std::pair<double, double>>{{0, value}, {1, i + 0.5}}))
                << name;
        }
    }
    EXPECT_EQ(a->findProperty(CharString("p5000")), nullptr);
    EXPECT_NE(a->findProperty(CharString("")), nullptr); // an absent name equals an empty one
    EXPECT_EQ(a->findProperty(CharString("")), a->findProperty(CharString()));
}

// The object set tells objects apart by type and name, while the name map holds one object per
// name. Sharing a name is therefore allowed, and the map's entry has to be handed on when its
// holder goes.
TEST_F(ProgramFixture, NamesSharedByObjectsOfDifferentTypes) {
    ObjectAST* node = object("Node", "x");
    ObjectAST* light = object("Light", "x");
    ObjectAST* mesh = object("Mesh", "x");
    program->addObject(node, 0, 0);
    EXPECT_EQ(program->addObject(light, 0, 0), light); // another type: a second object
    program->addObject(mesh, 0, 0);
    EXPECT_EQ(program->objectCount, 3);
    EXPECT_EQ(program->findObject("x"), node); // the first added keeps the name
    EXPECT_EQ(program->objectSet.find("Light", "x"), light);

    // Removing the name's holder passes the name to the earliest remaining one.
    program->removeObject(node);
    // With node gone the chain is light, mesh, and the earliest of them inherits the name.
    EXPECT_EQ(program->findObject("x"), light);
    EXPECT_EQ(program->objectSet.find("Node", "x"), nullptr);
    program->removeObject(mesh); // not the holder: the name stays
    EXPECT_EQ(program->findObject("x"), light);

    // Renaming the holder away leaves the name to the others as well.
    ObjectAST* again = object("Node", "x");
    program->addObject(again, 0, 0);
    // The chain is light, again at this point, so x passes to again before light is entered under
    // y.
    program->renameObject(light, CharString("y"));
    EXPECT_EQ(program->findObject("x"), again);
    EXPECT_EQ(program->findObject("y"), light);

    program->removeObject(again);
    program->removeObject(light);
    EXPECT_EQ(program->findObject("x"), nullptr);
    EXPECT_EQ(program->findObject("y"), nullptr);
    EXPECT_EQ(program->objectCount, 0);
    EXPECT_EQ(program->lastObject, nullptr);
    // Both tables must be empty as well: an entry left behind would point to a released node.
    EXPECT_EQ(program->nameMap.count(), 0u);
    EXPECT_EQ(program->objectSet.count(), 0u);
}

TEST_F(ProgramFixture, RemovalUnlinksAndFreesTheName) {
    std::vector<ObjectAST*> nodes;
    for (int i = 0; i < 5; ++i) {
        std::string name = std::string("o").append(std::to_string(i));
        nodes.push_back(object("Node", name.c_str(), {{"p", double(i)}}));
        program->addObject(nodes.back(), 0, 0);
    }
    // The three removals take the different unlinking paths: o2 has neighbours on both sides, o4
    // moves lastObject back to o3, and o0 leaves o1 without a previous node.
    program->removeObject(nodes[2]); // middle
    program->removeObject(nodes[4]); // last
    program->removeObject(nodes[0]); // first
    EXPECT_EQ(program->lastObject, nodes[3]);
    EXPECT_EQ(nodes[3]->previous, nodes[1]);
    EXPECT_EQ(nodes[1]->next, nodes[3]);
    EXPECT_EQ(nodes[1]->previous, nullptr);
    EXPECT_EQ(program->objectCount, 2);
    EXPECT_EQ(program->findObject("o2"), nullptr);

    ObjectAST* fresh = object("Node", "o2", {{"p", 9}});
    // Had the removal left o2 in the object set, this add would have merged into the released
    // node.
    EXPECT_EQ(program->addObject(fresh, 0, 0), fresh); // a new object, not a merge
    EXPECT_EQ(program->findObject("o2"), fresh);
    EXPECT_EQ(number(fresh->firstProperty->value), 9);
    EXPECT_EQ(program->findObject(nullptr), nullptr);
}

TEST_F(ProgramFixture, ManyObjectsStayFindableThroughGrowthAndShrinking) {
    std::vector<ObjectAST*> nodes;
    for (int i = 0; i < 300; ++i) {
        std::string name = std::string("n").append(std::to_string(i));
        nodes.push_back(object(i % 2 ? "Node" : "Mesh", name.c_str()));
        program->addObject(nodes.back(), 0, 0);
    }
    // Takes out 100 of the 300 objects, spread over both types, so that the survivors are looked
    // up in tables with many entries removed.
    for (int i = 0; i < 300; i += 3) {
        program->removeObject(nodes[i]);
    }
    for (int i = 0; i < 300; ++i) {
        std::string name = std::string("n").append(std::to_string(i));
        // Pointers of removed objects are still in nodes but must not be followed; null is
        // expected in their place.
        ObjectAST* expected = i % 3 ? nodes[i] : nullptr;
        EXPECT_EQ(program->findObject(name.c_str()), expected) << name;
        EXPECT_EQ(program->objectSet.find(i % 2 ? "Node" : "Mesh", name.c_str()), expected);
    }
    for (int i = 0; i < 300; ++i) {
        if (i % 3) {
            program->removeObject(nodes[i]);
        }
    }
    EXPECT_EQ(program->objectCount, 0);
    // A bound instead of an exact size: what matters is that the map gave up the room it needed
    // for 300 names.
    EXPECT_LE(program->nameMap.capacity(), 16u); // shrunk back
}

TEST_F(ProgramFixture, RenameMovesTheNodeInBothTables) {
    ObjectAST* a = object("Node", "a", {{"p", 1}});
    program->addObject(a, 0, 0);
    // Both tables find an entry by the node's current name, so the node has to leave them before
    // its name changes and enter them again afterwards.
    program->renameObject(a, CharString("b"));
    EXPECT_EQ(program->findObject("a"), nullptr);
    EXPECT_EQ(program->findObject("b"), a);
    EXPECT_EQ(program->objectSet.find("Node", "a"), nullptr);
    // A later definition of Node b merges into the renamed node; Node a is new.
    EXPECT_EQ(program->addObject(object("Node", "b", {{"q", 2}}), 0, 0), a);
    ObjectAST* newA = object("Node", "a");
    EXPECT_EQ(program->addObject(newA, 0, 0), newA);
}

TEST_F(ProgramFixture, MergeFromMovesEverythingAndLeavesTheSourceEmpty) {
    ObjectAST* a = object("Node", "a", {{"p", 1}});
    program->addObject(a, 0, 0);

    ProgramAST* later = new ProgramAST();
    ObjectAST* b = object("Node", "b");
    ObjectAST* c = object("Node", "c");
    later->addObject(b, 0, 0);
    later->addObject(object("Node", "a", {{"p", 2}}), 0, 0);
    later->addObject(c, 0, 0);
    // Eight nodes here: four objects, two properties and two numbers. After the merge there are
    // eleven: three objects, one property, four numbers, one interpolation and two key cells.
    const int before = nodesInUse();

    ObjectNodeTable touched;
    program->mergeFrom(*later, 0, 1, &touched);
    EXPECT_EQ(later->objectCount, 0);
    EXPECT_EQ(later->lastObject, nullptr);
    EXPECT_EQ(later->findObject("b"), nullptr);
    EXPECT_EQ(later->objectSet.count(), 0u);
    // The source no longer holds any object, so releasing it must not touch the nodes that moved
    // to program.
    later->release();
    // Only the merged object node and its property went back (the value moved into a key;
    // an interpolation, a key list cell per key and one number per key time were made).
    EXPECT_EQ(nodesInUse(), before - 2 + 1 + 2 + 2);

    ASSERT_EQ(touched.count(), 1);
    EXPECT_EQ(touched[0], a);
    EXPECT_EQ(keysOf(a->firstProperty->value),
              (std::vector<std::pair<double, double>>{{0, 1}, {1, 2}}));
    // New objects at the end of the chain, the last defined first.
    EXPECT_EQ(program->objectCount, 3);
    // The source chain b, a, c is taken from its end: c is appended, a merges into the existing
    // object, and b comes last, which gives a, c, b.
    EXPECT_EQ(program->lastObject, b);
    EXPECT_EQ(b->previous, c);
    EXPECT_EQ(c->previous, a);
    EXPECT_EQ(program->findObject("c"), c);
}

} // namespace
