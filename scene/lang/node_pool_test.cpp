/*
 * Checks how pooled syntax tree nodes are made, reused and torn down, watching from outside the
 * bytes a pool's blocks occupy, its count of nodes in use, and the share counts of the strings and
 * arrays that nodes hold. The pool tests make nodes through the factories of a NodePoolSet and let
 * them go by release(), by clear(), or, for whole programs, by releaseForPoolClear() followed by
 * clear(). A local CharString or PtrArray often serves as the probe: its share count is back at 1
 * once no node holds it. The last tests cover NodeHolder, which owns a node for a scope, and
 * ElementSequence, which gathers list elements in blocks.
 */
#include "scene/lang/node_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Counted once per block on top of its elements, for the node pools and for ElementSequence alike;
// the exact byte checks below depend on it.
constexpr int64_t kBlockHeaderBytes = 32;

// The memoryBytes() expected of a pool with that many blocks. It measures PoolElement<X>, not X,
// because that is the unit a block is made of. Two blocks give 2 * (kBlockSize *
// sizeof(PoolElement<X>) + 32).
template <class X>
int64_t blockBytes(int blocks) {
    return blocks *
           (int64_t(NodePool<X>::kBlockSize) * int64_t(sizeof(PoolElement<X>)) + kBlockHeaderBytes);
}

} // namespace

TEST(NodePool, TheThousandAndFirstNodeMakesASecondBlock) {
    NodePoolSet pools;
    auto& numbers = pools.pool<NumberExpressionAST>();
    // Asking for a pool allocates nothing; the first block comes with the first node.
    EXPECT_EQ(numbers.blocks().memoryBytes(), 0);

    std::vector<NumberExpressionAST*> first;
    for (int i = 0; i < 1000; ++i) {
        first.push_back(pools.newNumber(i));
        // release() takes no argument, so a node has to carry the set it came from.
        EXPECT_EQ(first.back()->owner, &pools);
    }
    // A thousand nodes fill the first block exactly, so there must not be a second one yet.
    EXPECT_EQ(numbers.blocks().memoryBytes(), blockBytes<NumberExpressionAST>(1));
    // One block of 1000 consecutive elements.
    EXPECT_EQ(static_cast<PoolElement<NumberExpressionAST>*>(first[999]) -
                  static_cast<PoolElement<NumberExpressionAST>*>(first[0]),
              999);

    // Slots 0 to 999 are taken and nothing was released, so this node can only come from a new
    // block.
    NumberExpressionAST* extra = pools.newNumber(1000);
    EXPECT_EQ(numbers.blocks().memoryBytes(), blockBytes<NumberExpressionAST>(2));
    EXPECT_EQ(numbers.inUse(), 1001);
    // The first thousand did not move.
    for (int i = 0; i < 1000; ++i) {
        // ASSERT ends the test at the first wrong value instead of reporting up to a thousand
        // failures.
        ASSERT_EQ(first[i]->value, double(i));
    }
    EXPECT_EQ(extra->value, 1000.0);
}

// The free list works as a stack, and a released node comes back at the same address.
TEST(NodePool, LastReleasedIsFirstReused) {
    NodePoolSet pools;
    NumberExpressionAST* a = pools.newNumber(1);
    NumberExpressionAST* b = pools.newNumber(2);
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 2);

    a->release();
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 1);
    // The only free node is a, so the factory must return it; the value check that follows shows
    // that the old 1 was overwritten.
    EXPECT_EQ(pools.newNumber(3), a);
    EXPECT_EQ(a->value, 3.0);

    a->release();
    b->release();
    // Releasing a and then b leaves b at the head with a behind it, so the next two calls return
    // b, then a, and the list is empty.
    EXPECT_EQ(pools.pool<NumberExpressionAST>().freeHead(), b);
    EXPECT_EQ(pools.newNumber(4), b);
    EXPECT_EQ(pools.newNumber(5), a);
    EXPECT_EQ(pools.pool<NumberExpressionAST>().freeHead(), nullptr);
    // Reuse made no new block.
    EXPECT_EQ(pools.pool<NumberExpressionAST>().blocks().memoryBytes(),
              blockBytes<NumberExpressionAST>(1));
}

TEST(NodePool, ClearLeavesNoBlocks) {
    NodePoolSet pools;
    // The three pools are in different states: the number is already on its free list, while the
    // object and the string are still in use.
    pools.newNumber(1)->release();
    pools.newObject();
    pools.newString(CharString("a"), CharString("f"));
    EXPECT_GT(pools.pool<ObjectAST>().blocks().memoryBytes(), 0);

    // Node pointers obtained before this call dangle after it, so only the pools' own counters are
    // read.
    pools.clear();
    EXPECT_EQ(pools.pool<NumberExpressionAST>().blocks().memoryBytes(), 0);
    EXPECT_EQ(pools.pool<NumberExpressionAST>().freeHead(), nullptr);
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<ObjectAST>().blocks().memoryBytes(), 0);
    EXPECT_EQ(pools.pool<ObjectAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<StringExpressionAST>().blocks().memoryBytes(), 0);

    // The next factory call starts a fresh block.
    NumberExpressionAST* fresh = pools.newNumber(7);
    EXPECT_EQ(fresh->value, 7.0);
    EXPECT_EQ(pools.pool<NumberExpressionAST>().blocks().memoryBytes(),
              blockBytes<NumberExpressionAST>(1));
    // Counting starts again from zero, so the fresh node is the only one in use.
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 1);
}

TEST(NodePool, ClearTearsDownTreesStillInUse) {
    // Nodes that were never released: clearing must hand their children back to pools not yet
    // cleared and free heap nodes and strings (the sanitizer checks for leaks and stale use).
    NodePoolSet pools;
    // The properties and string nodes below share this one record, so a final count of 1 shows
    // that each of them let it go.
    CharString file("scene.kvs");
    for (int o = 0; o < 3; ++o) {
        ObjectAST* object = pools.newObject();
        object->name = CharString("box");
        object->type = CharString("Node");

        // Pooled and heap nodes alternate here: a pooled interpolation has pooled keys, their
        // values are heap lists, and the items of those lists are pooled again. Freeing a heap
        // list during the clear therefore gives nodes back to pools.
        InterpolateExpressionAST* interpolate = pools.newInterpolate();
        for (int k = 0; k < 3; ++k) {
            auto* item = new ListExpressionAST();
            item->addItem(pools.newTransform(
                pools.newMatrix(pools.newVector(3, pools.newNumber(k), nullptr, nullptr), nullptr,
                                nullptr),
                pools.newObjectReference(CharString("other"))));
            interpolate->addKey(pools.newNumber(k), item);
        }
        PropertyAST* animated = pools.newProperty(CharString("a"), interpolate, file, 1);
        PropertyAST* text =
            pools.newProperty(CharString("t"), pools.newString(CharString("hello"), file), file, 2);
        animated->next = text;
        // The referrer record is one more thing the property has to let go, beside its strings and
        // its value.
        animated->addReferrer(object, text);
        object->firstProperty = animated;
    }
    // An orphan property and a lone key chain.
    pools.newProperty(CharString("orphan"),
                      new BinaryExpressionAST(pools.newNumber(1), pools.newNumber(2), 16), file, 3);
    // Belongs to no interpolation, so only clearing the key pool itself can reach this key and the
    // negated number under it.
    KeyList* key = pools.newKeyList();
    key->value = pools.newNegated(pools.newNumber(1));

    pools.clear();
    EXPECT_EQ(file.shareCount(), 1);
    for (int64_t bytes : {pools.pool<ObjectAST>().blocks().memoryBytes(),
                          pools.pool<PropertyAST>().blocks().memoryBytes(),
                          pools.pool<KeyList>().blocks().memoryBytes(),
                          pools.pool<NumberExpressionAST>().blocks().memoryBytes(),
                          pools.pool<StringExpressionAST>().blocks().memoryBytes()}) {
        EXPECT_EQ(bytes, 0);
    }
}

TEST(NodePool, ClearSurvivesNestedInterpolationsInUse) {
    // A key whose value is another interpolation: tearing the key pool down releases the inner
    // interpolation, whose keys live in that same pool. The outer key comes first in the block,
    // so destroying the block last-first would reach the inner keys after their end.
    NodePoolSet pools;
    // Each round takes three key slots in turn: the outer key, then the two inner ones. Three
    // rounds place this pattern at several positions of the same block.
    for (int i = 0; i < 3; ++i) {
        InterpolateExpressionAST* outer = pools.newInterpolate();
        outer->addKey(pools.newNumber(0), nullptr);
        InterpolateExpressionAST* inner = pools.newInterpolate();
        inner->addKey(pools.newNumber(0), pools.newNumber(1));
        inner->addKey(pools.newNumber(1), pools.newNumber(2));
        // Linked in only now, so that the outer key left the pool before the inner keys did.
        // Building inner first and passing it to addKey would reverse the order this test is
        // about.
        outer->firstKey->value = inner;
        pools.newProperty(CharString("p"), outer, CharString("f"), 1);
    }
    pools.clear();
    EXPECT_EQ(pools.pool<KeyList>().blocks().memoryBytes(), 0);
    EXPECT_EQ(pools.pool<InterpolateExpressionAST>().inUse(), 0);
}

// Releasing a string node does not drop its strings. The factory replaces them on reuse, and the
// share counts make each replacement visible.
TEST(NodePool, ReusedNodesKeepTheirStrings) {
    NodePoolSet pools;
    CharString folder("/scenes");
    CharString text("hello");
    StringExpressionAST* node = pools.newString(text, folder);
    EXPECT_EQ(node->isInline, 1);
    // One owner is the local handle, the other is the node.
    EXPECT_EQ(folder.shareCount(), 2);

    node->release();
    // Released, it still holds both strings.
    EXPECT_EQ(node->text.record(), text.record());
    EXPECT_EQ(folder.shareCount(), 2);

    // Reused with the same folder: the record is kept, no new reference.
    StringExpressionAST* again = pools.newString(CharString("other"), folder);
    ASSERT_EQ(again, node);
    EXPECT_EQ(again->sourceFolder.record(), folder.record());
    EXPECT_EQ(folder.shareCount(), 2);
    EXPECT_EQ(again->text, "other");
    // Taking the new text dropped the node's hold on the old one, which leaves the local handle.
    EXPECT_EQ(text.shareCount(), 1);

    // The long form keeps the old text for the evaluator to refill.
    again->release();
    StringExpressionAST* longForm = pools.newLongString(DeferredPayload{}, 1500, CharString("/x"));
    ASSERT_EQ(longForm, node);
    EXPECT_EQ(longForm->isInline, 0);
    EXPECT_EQ(longForm->textLength, 1500);
    EXPECT_EQ(longForm->text, "other");
    // The node now holds "/x" in its place, so the folder is back to its local handle.
    EXPECT_EQ(folder.shareCount(), 1);
}

// A reused node arrives with what its last user left in it. The factories reset links, counts and
// flags but leave some fields alone, so a caller that depends on one of those has to set it. The
// checks below show which fields fall on which side.
TEST(NodePool, FactoriesResetWhatReuseWouldLeak) {
    NodePoolSet pools;
    PropertyAST* property = pools.newProperty(CharString("p"), nullptr, CharString("f"), 4);
    // Never dereferenced here; it only has to differ from null.
    property->handle = reinterpret_cast<PropertyImpl*>(uintptr_t(0x10));
    // Linked to itself, so that a next left over from this use would turn a walk along the
    // properties into an endless loop.
    property->next = property;
    property->release();
    PropertyAST* reused = pools.newProperty(CharString("q"), nullptr, CharString("f"), 5);
    ASSERT_EQ(reused, property);
    EXPECT_EQ(reused->handle, nullptr);
    EXPECT_EQ(reused->next, nullptr);
    EXPECT_EQ(reused->referrers, nullptr);
    EXPECT_EQ(reused->name, "q");
    EXPECT_EQ(reused->line, 5);

    ObjectAST* object = pools.newObject();
    object->flags = ObjectAST::kExcluded;
    object->type = CharString("Node");
    object->release();
    ObjectAST* again = pools.newObject();
    ASSERT_EQ(again, object);
    EXPECT_EQ(again->flags, 0);
    EXPECT_EQ(again->type, "Node"); // left for the grammar to assign

    InterpolateExpressionAST* interpolate = pools.newInterpolate();
    interpolate->fractionalTime = 1;
    interpolate->baseTime = 2.5;
    interpolate->addKey(pools.newNumber(0), pools.newNumber(1));
    interpolate->release();
    InterpolateExpressionAST* fresh = pools.newInterpolate();
    ASSERT_EQ(fresh, interpolate);
    // The key went back to its pool at the release, so a firstKey left in place would point at a
    // node that is no longer this one's.
    EXPECT_EQ(fresh->firstKey, nullptr);
    EXPECT_EQ(fresh->keyCount, 0);
    // The factory does not touch baseTime: the 2.5 of the last use is still there, whereas an
    // element never used before starts at 0.0.
    EXPECT_EQ(fresh->baseTime, 2.5);

    TransformHexExpressionAST* hex = pools.newTransformHex(DeferredPayload{}, 64);
    EXPECT_EQ(hex->hasText, 1);
    hex->release();
    // Here release() itself resets the field, not the next factory call. The node can still be
    // read because releasing it does not free its block.
    EXPECT_EQ(hex->hasText, 0);
}

TEST(NodePool, ClearReleasesEveryStringItsElementsHoldOnce) {
    // Every class that keeps strings, in use or released, over more than one block: a string
    // missed at clear keeps a second owner, one released twice ends with none (or a fault).
    CharString file("scene.kvs"), name("n"), type("Node"), text("t"), target("other");
    {
        NodePoolSet pools;
        // With blocks of 1000 this is 2007 rounds. The 669 rounds where i is divisible by 3
        // release their object and 1338 keep it, so the objects in use at the clear still spread
        // over more than one block.
        for (int i = 0; i < 2 * NodePool<ObjectAST>::kBlockSize + 7; ++i) {
            ObjectAST* object = pools.newObject();
            object->type = type;
            object->name = name;
            PropertyAST* property = pools.newProperty(name, pools.newString(text, file), file, i);
            PropertyAST* other = pools.newProperty(name, pools.newObjectReference(target), file, i);
            // The object owns the chain that starts at firstProperty, so releasing it lets go of
            // both properties and their values too.
            property->next = other;
            object->firstProperty = property;
            if (i % 3 == 0) {
                object->release(); // on the free lists, still holding its strings
            }
        }
        // Nothing but strings is left on the released nodes: the pools of released nodes
        // hold no children.
        EXPECT_GT(pools.pool<PropertyAST>().inUse(), 0);
        EXPECT_GT(type.shareCount(), 1);
        EXPECT_GT(target.shareCount(), 1);
        pools.clear();
        for (const CharString* s : {&file, &name, &type, &text, &target}) {
            EXPECT_EQ(s->shareCount(), 1) << s->c_str();
        }

        // The set is usable again after clear, and clears again.
        pools.newProperty(name, pools.newString(text, file), file, 1);
        // One owner is the local handle, the other the new string node.
        EXPECT_EQ(text.shareCount(), 2);
    }
    // The set was destroyed without a second clear() call, so its destructor had to let go of what
    // was made after the first. The type and target strings were not used again and need no second
    // look.
    for (const CharString* s : {&file, &name, &text}) {
        EXPECT_EQ(s->shareCount(), 1) << s->c_str();
    }
}

TEST(NodePool, ClearStillReleasesTheFewNodesInUse) {
    // One property still in use among many released ones: its value tree (a heap node with
    // pooled children, a string) and its referrer record must still be let go at clear.
    CharString file("f"), text("held");
    NodePoolSet pools;
    std::vector<PropertyAST*> released;
    // These fifty properties and their fifty numbers all go back below, so at the clear the free
    // nodes far outnumber those in use.
    for (int i = 0; i < 50; ++i) {
        released.push_back(pools.newProperty(CharString("p"), pools.newNumber(i), file, i));
    }
    PropertyAST* live = pools.newProperty(
        CharString("live"),
        new BinaryExpressionAST(pools.newString(text, file), pools.newNumber(2), 13), file, 99);
    // The record names a property that is released just below, so at the clear it points at a node
    // no longer in use.
    live->addReferrer(nullptr, released.front());
    for (PropertyAST* p : released) {
        p->release();
    }
    EXPECT_EQ(pools.pool<PropertyAST>().inUse(), 1);
    // The fifty numbers went back with their properties. The one left is the 2 inside the sum that
    // live holds.
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 1);

    pools.clear();
    EXPECT_EQ(text.shareCount(), 1);
    // Covers the live property and its string node as well as whatever the fifty released
    // properties still held.
    EXPECT_EQ(file.shareCount(), 1);
    EXPECT_EQ(pools.pool<StringExpressionAST>().inUse(), 0);
}

TEST(NodePool, FreshElementsAfterReuseStartValueInitialised) {
    // Released nodes come back last first; once the free list is empty the blocks hand out
    // elements never used, which start empty even in the fields the factories keep.
    NodePoolSet pools;
    std::vector<ObjectAST*> objects;
    // Uses up the first block, so that once the released nodes are taken again the next object
    // must come from a second one.
    for (int i = 0; i < NodePool<ObjectAST>::kBlockSize; ++i) {
        objects.push_back(pools.newObject());
        objects.back()->name = CharString("o");
        objects.back()->type = CharString("Node");
    }
    // Released in rising order, so they come back as 999, 500, 10.
    for (int i : {10, 500, 999}) {
        objects[size_t(i)]->release();
    }
    EXPECT_EQ(pools.newObject(), objects[999]);
    EXPECT_EQ(pools.newObject(), objects[500]);
    EXPECT_EQ(pools.newObject(), objects[10]);
    EXPECT_EQ(objects[10]->name, "o"); // a reused node keeps its strings

    ObjectAST* fresh = pools.newObject(); // the first of a second block
    EXPECT_EQ(pools.pool<ObjectAST>().blocks().memoryBytes(), blockBytes<ObjectAST>(2));
    EXPECT_EQ(fresh->owner, &pools);
    // A null record, where a reused node would still show "o" and "Node".
    EXPECT_EQ(fresh->name.record(), nullptr);
    EXPECT_EQ(fresh->type.record(), nullptr);
    EXPECT_EQ(fresh->findProperty(CharString("p")), nullptr);

    // No interpolation is released here, so there is no free node and the one after this loop
    // comes from a new block. Its zeros show that it is not one of the nodes set to 1 and 4.0
    // here, since the factory would have kept their 4.0.
    for (int i = 0; i < NodePool<InterpolateExpressionAST>::kBlockSize; ++i) {
        InterpolateExpressionAST* used = pools.newInterpolate();
        used->fractionalTime = 1;
        used->baseTime = 4.0;
    }
    InterpolateExpressionAST* next = pools.newInterpolate();
    EXPECT_EQ(next->fractionalTime, 0);
    EXPECT_EQ(next->baseTime, 0.0);
    EXPECT_EQ(next->owner, &pools);
}

// reachesHeapNodes() tells whether a tree holds a node made with new, at any depth. A wrong false
// would be costly: the teardown before a clear leaves purely pooled trees standing, so a heap node
// hidden in one would not be freed at that step.
TEST(NodePool, FactoriesKnowWhetherAHeapNodeStandsBelow) {
    NodePoolSet pools;
    // Counts as a heap node itself, although both its operands are pooled. The vector that takes
    // it below becomes its owner.
    auto* heap = new BinaryExpressionAST(pools.newNumber(1), pools.newNumber(2), 13);
    auto heapChild = [] { return new ListExpressionAST(); };
    struct Case {
        const char* what;
        ExpressionAST* node;
        bool heapBelow;
    };
    // Null children do not count as heap nodes. An interpolation answers true even when just made
    // and empty: its keys are added after the factory call, so the factory cannot know what they
    // will hold.
    const Case cases[] = {
        {"number", pools.newNumber(1), false},
        {"vector of numbers", pools.newVector(3, pools.newNumber(1), nullptr, pools.newNumber(2)),
         false},
        {"negated vector", pools.newNegated(pools.newVector(3, nullptr, nullptr, nullptr)), false},
        {"vector over a sum", pools.newVector(3, pools.newNumber(1), nullptr, heap), true},
        {"matrix two levels above",
         pools.newMatrix(nullptr, pools.newVector(5, new NumberExpressionAST(1), nullptr, nullptr),
                         nullptr),
         true},
        {"transform three levels above",
         pools.newTransform(nullptr, pools.newNegated(pools.newNegated(new ListExpressionAST()))),
         true},
        {"acolor of pooled leaves",
         pools.newAColor(pools.newString(CharString("s"), CharString("f")),
                         pools.newObjectReference(CharString("o")), pools.newObjectID(7),
                         pools.newTransformHex(DeferredPayload{}, 0)),
         false},
        {"interpolation", pools.newInterpolate(), true},
        {"heap list", new ListTypeExpressionAST<int>(), true},
        {"chain of pooled sums",
         pools.newBinary(pools.newBinary(pools.newNumber(1), pools.newNumber(3), 13),
                         pools.newNumber(2), 14),
         false},
        {"pooled sum over a heap sum",
         pools.newBinary(pools.newNumber(1),
                         new BinaryExpressionAST(pools.newNumber(2), pools.newNumber(3), 16), 15),
         true},
        {"vector over a pooled sum below a heap node",
         pools.newVector(3, pools.newBinary(heapChild(), nullptr, 13), nullptr, nullptr), true},
        {"negated heap list", pools.newNegated(new ListTypeExpressionAST<Color>()), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reachesHeapNodes(c.node), c.heapBelow) << c.what;
        // Each case owns its whole tree. It is released while the pools still exist, because heap
        // nodes such as the sums have pooled children to give back.
        c.node->release();
    }
    EXPECT_FALSE(reachesHeapNodes(nullptr));
}

TEST(NodePool, AProgramLetGoBeforeClearLeavesOnlyPooledTreesInUse) {
    // At a parser's reset the program frees its heap nodes wherever they stand, gives its
    // objects, properties and keys back, and leaves trees of pooled nodes to the clear.
    CharString file("f"), text("kept");
    // Each heap list below shares this array, so its count less one is the number of lists still
    // alive.
    PtrArray<int> shared = PtrArray<int>::make(3);
    {
        NodePoolSet pools;
        auto list = [&shared] {
            auto* node = new ListTypeExpressionAST<int>();
            node->isInline = 1;
            node->elements = shared;
            return node;
        };
        auto vector = [&pools](ExpressionAST* x) {
            return pools.newVector(3, x, pools.newNumber(0), pools.newNumber(0));
        };
        auto* program = new ProgramAST();
        ObjectAST* a = pools.newObject();
        a->type = CharString("Node");
        a->name = CharString("a");
        // Of the five values only the first consists of pooled nodes throughout. The others carry
        // a heap list: below a sum in a vector, two levels down, as the value itself, and in a key
        // of an interpolation.
        const std::pair<const char*, ExpressionAST*> values[] = {
            {"pooled", pools.newTransform(pools.newMatrix(vector(pools.newNumber(1)),
                                                          vector(pools.newNumber(2)),
                                                          vector(pools.newNumber(3))),
                                          pools.newString(text, file))},
            {"sumBelow", vector(new BinaryExpressionAST(pools.newNumber(1), list(), 13))},
            {"listTwoBelow", pools.newNegated(vector(list()))},
            {"list", list()},
            {"keys", [&] {
                 InterpolateExpressionAST* keys = pools.newInterpolate();
                 keys->addKey(pools.newNumber(0), vector(list()));
                 keys->addKey(pools.newNumber(1), pools.newNumber(2));
                 return keys;
             }()},
        };
        for (const auto& [name, value] : values) {
            a->addProperty(pools.newProperty(CharString(name), value, file, 1), 0.0, 0.0);
        }
        program->addObject(a, 0.0, 0.0);
        auto* b = new ObjectAST(); // a heap object goes the ordinary way
        b->name = CharString("b");
        b->firstProperty = pools.newProperty(CharString("v"), vector(list()), file, 2);
        program->addObject(b, 0.0, 0.0);
        // The local handle plus five lists: four under a and one under b.
        EXPECT_EQ(shared.shareCount(), 6);

        // Takes the place of release(), so program, a and b must not be used after it.
        program->releaseForPoolClear();
        // All five lists are gone although the pools have not been cleared yet.
        EXPECT_EQ(shared.shareCount(), 1);
        for (int32_t inUse :
             {pools.pool<ObjectAST>().inUse(), pools.pool<PropertyAST>().inUse(),
              pools.pool<KeyList>().inUse(), pools.pool<InterpolateExpressionAST>().inUse(),
              pools.pool<NegatedExpressionAST>().inUse()}) {
            EXPECT_EQ(inUse, 0);
        }
        // The first value alone: a transform, its matrix, three vectors of three numbers.
        EXPECT_EQ(pools.pool<TransformExpressionAST>().inUse(), 1);
        EXPECT_EQ(pools.pool<MatrixExpressionAST>().inUse(), 1);
        EXPECT_EQ(pools.pool<VectorExpressionAST>().inUse(), 3);
        // Three for each remaining vector. Numbers that stood beside or below a heap node, such as
        // the 1 in the sum, have been given back.
        EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 9);
        // The string node of the first value is still in use and holds the text until the clear.
        EXPECT_EQ(text.shareCount(), 2);
        pools.clear();
        EXPECT_EQ(text.shareCount(), 1);
        EXPECT_EQ(file.shareCount(), 1);
    }
    EXPECT_EQ(shared.shareCount(), 1);
}

namespace {

// Random programs of every pooled class and heap nodes at any depth, all of whose strings and
// list arrays share the records of the given ones.
struct RandomProgram {
    CharString text{"text"}, name{"target"}, file{"f"};
    PtrArray<int> elements = PtrArray<int>::make(2);

    // Builds a program of 40 objects from the seed. The same seed repeats the same program within
    // one build, which lets two teardowns be compared; since the order in which call arguments are
    // evaluated is up to the compiler, another compiler may build different trees.
    ProgramAST* build(NodePoolSet& pools, uint32_t seed) {
        std::mt19937 random(seed);
        auto pick = [&random](int n) { return int(random() % uint32_t(n)); };
        // A std::function because the lambda has to call itself through its own name.
        std::function<ExpressionAST*(int)> node = [&](int depth) -> ExpressionAST* {
            // One child in five is null, so the teardowns also meet missing operands at every kind
            // of parent.
            auto child = [&] { return pick(5) == 0 ? nullptr : node(depth + 1); };
            // From depth 4 on only cases 0 to 3 are drawn. Those have no children, which is what
            // ends the recursion.
            switch (depth > 3 ? pick(4) : pick(15)) {
            case 0:
                return pools.newNumber(pick(9));
            case 1:
                return pools.newString(text, file);
            case 2:
                return pools.newObjectReference(name);
            case 3: {
                auto* list = new ListTypeExpressionAST<int>();
                list->isInline = 1;
                list->elements = elements;
                return list;
            }
            case 4:
                return pools.newVector(3, child(), child(), child());
            case 5:
                return pools.newAColor(child(), child(), child(), child());
            case 6:
                return pools.newMatrix(child(), child(), child());
            case 7:
                return pools.newNegated(child());
            case 8:
                return pools.newTransform(child(), child());
            case 9:
                return new BinaryExpressionAST(child(), child(), 13);
            case 10: {
                InterpolateExpressionAST* keys = pools.newInterpolate();
                // Makes one to three keys: pick(3) gives 0 to 2, and the loop still runs at 0.
                for (int k = pick(3); k >= 0; --k) {
                    keys->addKey(pools.newNumber(k), child());
                }
                return keys;
            }
            case 11:
                return pools.newObjectID(7);
            case 13:
                return pools.newBinary(child(), child(), 14);
            case 14: {
                // A chain down the left side, pooled and heap nodes mixed.
                ExpressionAST* chain = child();
                // Adds one to six links. Each link puts the chain so far on its left without
                // raising depth, so a tree can grow taller than the depth limit alone would allow.
                for (int n = pick(6); n >= 0; --n) {
                    chain = pick(2) ? pools.newBinary(chain, child(), 13)
                                    : new BinaryExpressionAST(chain, child(), 16);
                }
                return chain;
            }
            // Reached by 12, the one number of the fifteen that has no case of its own.
            default:
                return pools.newTransformHex(DeferredPayload{}, 0);
            }
        };
        auto* program = new ProgramAST();
        for (int o = 0; o < 40; ++o) {
            ObjectAST* object = pick(8) == 0 ? new ObjectAST() : pools.newObject();
            object->type = CharString("Node");
            // The names 0 to 39 are distinct, as are the property names within an object, so no
            // later definition replaces an earlier one.
            object->name = CharString(std::to_string(o).c_str());
            for (int p = pick(6); p > 0; --p) {
                const std::string property = "p" + std::to_string(p);
                PropertyAST* made =
                    pools.newProperty(CharString(property.c_str()), node(0), file, p);
                // About one property in six gets a referrer record, here one that names the
                // property itself, so that teardown has such records to free.
                if (pick(6) == 0) {
                    made->addReferrer(object, made);
                }
                object->addProperty(made, 0.0, 0.0);
            }
            program->addObject(object, 0.0, 0.0);
        }
        return program;
    }
    // To be called once the pools are cleared: a count of 1 means that only this struct's own
    // handle is left. The stage tells in a failure message which teardown went wrong.
    void expectAllLetGo(const char* stage) const {
        for (const CharString* s : {&text, &name, &file}) {
            EXPECT_EQ(s->shareCount(), 1) << stage << ": " << s->c_str();
        }
        EXPECT_EQ(elements.shareCount(), 1) << stage;
    }
};

} // namespace

TEST(NodePool, ReleaseForPoolClearEndsAsReleaseDoesOnRandomPrograms) {
    // The same random programs torn down the ordinary way and the way of a parser's reset:
    // both end with every string and array let go once; before the clear the reset's way has
    // already freed every heap node and given back what a later parse would reuse.
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        // Outlives both pool sets. The first teardown is checked to end with counts of 1, so the
        // second starts from the same state.
        RandomProgram shared;
        {
            NodePoolSet pools;
            shared.build(pools, seed)->release();
            EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 0);
            EXPECT_EQ(pools.pool<StringExpressionAST>().inUse(), 0);
            pools.clear();
            shared.expectAllLetGo("release");
        }
        {
            NodePoolSet pools;
            shared.build(pools, seed)->releaseForPoolClear();
            // Lists are heap nodes here, so this count shows before the clear that each of them
            // was freed.
            EXPECT_EQ(shared.elements.shareCount(), 1);
            // Numbers and strings are left out, unlike after release() above: trees made only of
            // pooled nodes may still be in use at this point.
            for (int32_t inUse :
                 {pools.pool<ObjectAST>().inUse(), pools.pool<PropertyAST>().inUse(),
                  pools.pool<KeyList>().inUse(), pools.pool<InterpolateExpressionAST>().inUse()}) {
                EXPECT_EQ(inUse, 0);
            }
            pools.clear();
            shared.expectAllLetGo("releaseForPoolClear");
        }
    }
}

TEST(NodeHolder, ReleasesOnlyWhatItOwns) {
    NodePoolSet pools;
    NumberExpressionAST* kept = pools.newNumber(1);
    {
        NodeHolder<NumberExpressionAST> holder(kept);
        EXPECT_TRUE(holder.owned());
        // Hands the node back without releasing it, so neither the reset nor the end of the scope
        // touches it.
        EXPECT_EQ(holder.disown(), kept);
        holder.reset();
        EXPECT_EQ(holder.get(), nullptr);
    }
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 1);

    {
        // The end of the scope releases the negated node and, through it, its number, which leaves
        // kept as the only number in use.
        NodeHolder<ExpressionAST> holder(pools.newNegated(pools.newNumber(2)));
        EXPECT_EQ(pools.pool<NegatedExpressionAST>().inUse(), 1);
    }
    EXPECT_EQ(pools.pool<NegatedExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 1);

    // The sum takes kept as its operand, so kept goes when the sum is released.
    NodeHolder<ExpressionAST> holder(new BinaryExpressionAST(kept, nullptr, 13));
    holder.reset(pools.newNumber(3)); // the first node is released on the way
    // The 3 was made before reset() ran, so for a moment two numbers were in use; releasing the
    // sum gave kept back.
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 1);
    holder.reset();
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 0);
}

TEST(ElementSequence, GathersListsAndKeepsItsBlocks) {
    ElementSequence<int> ints;
    // Fills two blocks and half of a third.
    for (int i = 0; i < 2500; ++i) {
        ints.add(i);
    }
    EXPECT_EQ(ints.count(), 2500);
    const int64_t held = ints.sequence().memoryBytes();
    // Three blocks of 1000 elements each: with 4-byte ints, 3 * (4000 + 32) = 12096 bytes.
    EXPECT_EQ(held, 3 * (1000 * int64_t(sizeof(int)) + kBlockHeaderBytes));

    PtrArray<int> array = ints.toArray();
    ASSERT_EQ(array.count(), 2500);
    EXPECT_EQ(array[0], 0);
    // Elements 999 and 1000 lie on either side of a block boundary, yet must be neighbours in the
    // array.
    EXPECT_EQ(array[999], 999);
    EXPECT_EQ(array[1000], 1000);
    EXPECT_EQ(array[2499], 2499);

    // The next list reuses the blocks.
    ints.restart();
    EXPECT_EQ(ints.count(), 0);
    ints.add(7);
    ints.add(8);
    // restart() sets the count back but frees nothing, so the two new elements need no memory.
    EXPECT_EQ(ints.sequence().memoryBytes(), held);
    PtrArray<int> next = ints.toArray();
    ASSERT_EQ(next.count(), 2);
    EXPECT_EQ(next[1], 8);
    EXPECT_EQ(array[1], 1); // the first list's array is its own

    // A list without elements must give an array of count 0, not the two elements left in the
    // block.
    ints.restart();
    EXPECT_EQ(ints.toArray().count(), 0);
}

TEST(ElementSequence, StringElementsAreShared) {
    CharString a("alpha");
    {
        ElementSequence<CharString> strings;
        strings.add(a);
        strings.add(CharString("beta"));
        PtrArray<CharString> array = strings.toArray();
        ASSERT_EQ(array.count(), 2);
        EXPECT_EQ(array[0].record(), a.record());
        EXPECT_EQ(array[1], "beta");
        // The owners are the local handle, the element in the sequence and the element in the
        // array.
        EXPECT_EQ(a.shareCount(), 3);

        ElementSequence<Vector> vectors;
        vectors.add(Vector(1, 2, 3));
        EXPECT_EQ(vectors.toArray()[0], Vector(1, 2, 3));
    }
    // Freeing the blocks released the strings they held.
    EXPECT_EQ(a.shareCount(), 1);
}
