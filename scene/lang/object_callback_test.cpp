/*
 * Checks what runObjectCallbacks does to exclusion flags, to object names and to the references
 * that name renamed objects. The fixture plays the part of a parse: add() enters an object in both
 * the program and the table of new nodes, and referTo() gives an object a reference value and
 * reports it to the tracker. A test then runs the callbacks over that table and looks at the
 * program and the reference nodes.
 */
#include "scene/lang/object_callback.h"

#include "scene/lang/node_pool.h"
#include "scene/lang/reference_tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Renames and excludes by table; records the calls.
class TableCallback final : public ObjectCallback {
public:
    std::map<std::string, std::string> renames;
    std::vector<std::string> excluded;
    std::vector<std::string> calls;

    // The old name is saved first because both lookups go by it, while *name may change in
    // between. A name listed in excluded makes the comparison false, which returns as 0 and
    // excludes the object.
    int onObject(const CharString* type, CharString* name, Object*) override {
        const std::string old = name->c_str();
        calls.push_back(std::string(type->c_str()) + " " + old);
        auto hit = renames.find(old);
        if (hit != renames.end()) {
            *name = CharString(hit->second.c_str());
        }
        return std::find(excluded.begin(), excluded.end(), old) == excluded.end();
    }
};

class CallbackFixture : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the pools still exist when the program gives its
    // nodes back.
    ~CallbackFixture() override { program->release(); }

    ObjectAST* add(const char* type, const char* name) {
        ObjectAST* node = pools.newObject();
        node->type = CharString(type);
        node->name = CharString(name);
        program->addObject(node, 0, 0);
        // The callback step walks this table, not the program, so an object missing here is never
        // shown to the callback.
        nodes.append(node);
        return node;
    }

    // A property of owner whose value references object (tracked as the grammar does).
    PropertyReferenceAST* referTo(ObjectAST* owner, const char* object, bool tracked = true) {
        auto* reference = new PropertyReferenceAST(CharString(object), CharString("p"));
        if (tracked) {
            tracker.registerReference(reference);
        }
        // Called for an untracked reference too. As it was never registered, a later rename passes
        // it by.
        tracker.propertyDone(reference);
        owner->addProperty(pools.newProperty(CharString("r"), reference, CharString("f"), 1), 0, 0);
        tracker.objectDone(owner, true);
        return reference;
    }

    NodePoolSet pools;
    ProgramAST* program = new ProgramAST();
    ReferenceTracker tracker;
    ObjectNodeTable nodes;
};

TEST_F(CallbackFixture, ExcludesRenamesAndReachesTrackedReferences) {
    ObjectAST* a = add("Node", "a");
    ObjectAST* b = add("Node", "b");
    ObjectAST* c = add("Mesh", "c");
    PropertyReferenceAST* tracked = referTo(b, "a");
    PropertyReferenceAST* untracked = referTo(c, "a", false); // as an indexed reference is
    ObjectReferenceAST* bare = pools.newObjectReference(CharString("a"));
    tracker.registerReference(bare);
    tracker.propertyDone(bare);
    c->addProperty(pools.newProperty(CharString("o"), bare, CharString("f"), 1), 0, 0);
    tracker.objectDone(c, true);

    TableCallback callback;
    callback.renames = {{"a", "z"}};
    callback.excluded = {"b"};
    runObjectCallbacks(&tracker, *program, &callback, nodes);

    // One call per object in table order, each with the name from before the rename.
    EXPECT_EQ(callback.calls, (std::vector<std::string>{"Node a", "Node b", "Mesh c"}));
    EXPECT_EQ(a->flags & ObjectAST::kExcluded, 0);
    EXPECT_EQ(b->flags & ObjectAST::kExcluded, ObjectAST::kExcluded);
    EXPECT_EQ(program->findObject("a"), nullptr);
    EXPECT_EQ(program->findObject("z"), a);
    EXPECT_STREQ(tracked->objectName.c_str(), "z");
    EXPECT_STREQ(bare->objectName.c_str(), "z");
    // Keeps the old name although the program no longer has an object called "a".
    EXPECT_STREQ(untracked->objectName.c_str(), "a");
}

TEST_F(CallbackFixture, TheLaterRenameOfANameWins) {
    add("Node", "a");
    add("Light", "a");
    ObjectAST* user = add("Node", "u");
    PropertyReferenceAST* reference = referTo(user, "a");

    // The callback sees the two a's in turn and names them x, then y.
    class Sequence final : public ObjectCallback {
    public:
        // Advances only on an object named "a": the first finds 0 and becomes x, the second finds
        // 1 and becomes y. The object u leaves it alone.
        int next = 0;
        int onObject(const CharString*, CharString* name, Object*) override {
            if (*name == "a") {
                *name = CharString(next++ ? "y" : "x");
            }
            return 1;
        }
    } callback;
    runObjectCallbacks(&tracker, *program, &callback, nodes);
    // The table of renames has one entry for "a": x is stored first and then replaced by y. The
    // objects themselves keep their separate new names.
    EXPECT_STREQ(reference->objectName.c_str(), "y");
    EXPECT_EQ(program->findObject("x")->type, CharString("Node"));
    EXPECT_EQ(program->findObject("y")->type, CharString("Light"));
}

TEST_F(CallbackFixture, AReplacedValueIsForgotten) {
    // A later definition at the same time releases the earlier value; the rename must not
    // touch its (deleted) reference nodes.
    add("Node", "a");
    ObjectAST* user = add("Node", "u");
    auto* first = new PropertyReferenceAST(CharString("a"), CharString("p"));
    tracker.registerReference(first);
    tracker.propertyDone(first);
    user->addProperty(pools.newProperty(CharString("r"), first, CharString("f"), 1), 0, 0);
    tracker.objectDone(user, true);

    auto* second = new PropertyReferenceAST(CharString("a"), CharString("q"));
    tracker.registerReference(second);
    tracker.propertyDone(second);
    ObjectAST* again = pools.newObject();
    again->type = CharString("Node");
    again->name = CharString("u");
    again->addProperty(pools.newProperty(CharString("r"), second, CharString("f"), 2), 0, 0);
    // Has to come before addObject, which releases the value; afterwards the tracker would hold a
    // pointer to a deleted node.
    tracker.forgetValue(user, user->findProperty(CharString("r"))->value);
    // The program already has a "u", so the new definition is merged into it and the existing node
    // is returned.
    EXPECT_EQ(program->addObject(again, 0, 0), user); // releases first
    tracker.objectDone(user, false);
    // Only the value with second is left; the one with first was forgotten.
    EXPECT_EQ(tracker.expressions().valueCount(), 1u);

    TableCallback callback;
    callback.renames = {{"a", "b"}};
    runObjectCallbacks(&tracker, *program, &callback, nodes);
    EXPECT_STREQ(second->objectName.c_str(), "b");
}

TEST_F(CallbackFixture, NoCallbackChangesNothing) {
    ObjectAST* a = add("Node", "a");
    // Without a callback the function returns before its loop, so flags and names stay as they
    // were.
    runObjectCallbacks(&tracker, *program, nullptr, nodes);
    EXPECT_EQ(a->flags, 0);
    EXPECT_EQ(program->findObject("a"), a);
}

} // namespace
