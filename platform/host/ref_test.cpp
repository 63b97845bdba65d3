/*
 * Checks the reference graph from the outside: small probe targets are linked through
 * ReplaceReference, then a message is sent or something is deleted, and the tests compare
 * dependents, slots and the order of calls. Probes append their names to one shared list, which
 * the fixture empties before each test. The fixture also compares the number of live host heap
 * blocks before and after a test, so a target that is never freed fails the test even when its own
 * expectations hold. Tests therefore delete their outermost makers or leave them to nodes that go
 * with the scene reset.
 */
#include "platform/host/ref.h"

#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

// Names in call order. Only REFMSG_CHANGE adds one, so messages sent by deletions do not disturb
// the comparisons.
std::vector<std::string> heard;

// A target with reference slots that records the messages it hears.
class Probe : public Object {
public:
    // The slot count is fixed here and the slots start null; answer is returned for every message,
    // not just for changes.
    explicit Probe(std::string name, int refs = 0, RefResult answer = REF_SUCCEED)
        : name_(std::move(name)), slots_(size_t(refs), nullptr), answer_(answer) {}
    Class_ID ClassID() override { return Class_ID(0x1234, 1); }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    int NumRefs() override { return int(slots_.size()); }
    RefTargetHandle GetReference(int i) override { return slots_[size_t(i)]; }
    // Only stores the pointer. Dependents are kept by ReplaceReference, so a test that called this
    // directly would leave the two sides disagreeing.
    void SetReference(int i, RefTargetHandle r) override { slots_[size_t(i)] = r; }
    RefResult NotifyRefChanged(const Interval&, RefTargetHandle, PartID&, RefMessage message,
                               BOOL) override {
        if (message == REFMSG_CHANGE) {
            heard.push_back(name_);
        }
        return answer_;
    }
    // Each slot goes through remap, so two slots on one target receive the same clone. The counter
    // rises once per real clone, not per CloneRef call.
    RefTargetHandle Clone(RemapDir& remap) override {
        auto* copy = new Probe(name_ + "'", NumRefs());
        ++clones;
        for (int i = 0; i < NumRefs(); ++i) {
            copy->ReplaceReference(i, remap.CloneRef(GetReference(i)));
        }
        BaseClone(this, copy, remap);
        return copy;
    }
    static inline int clones = 0;

private:
    std::string name_;
    std::vector<RefTargetHandle> slots_;
    RefResult answer_;
};

class References : public ::testing::Test {
protected:
    void SetUp() override {
        heard.clear();
        // Taken before the test body uses the scene, which is why a root node later counts as one
        // extra block.
        before_ = KovaHost::testing::hostHeapLiveBlocks();
    }
    void TearDown() override {
        // The reset must come before the count, because nodes and the objects they hold may still
        // be alive here.
        HostCore::instance().resetScene();
        EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before_);
    }
    long before_ = 0;
};

TEST_F(References, ReplaceReferenceMovesTheMakerBetweenTargets) {
    auto* maker = new Probe("maker", 1);
    auto* a = new Probe("a");
    auto* b = new Probe("b");
    auto* keepB = new Probe("keepB", 1);
    // Gives b a dependent that stays, so b outlives maker, and puts keepB ahead of maker in b's
    // order.
    keepB->ReplaceReference(0, b);
    maker->ReplaceReference(0, a);
    EXPECT_EQ(a->Dependents(), std::vector<ReferenceMaker*>{maker});
    maker->ReplaceReference(0, b);
    EXPECT_EQ(b->Dependents(), (std::vector<ReferenceMaker*>{keepB, maker}));
    // a lost its last dependent and is gone (ASan would see a use otherwise).
    EXPECT_EQ(maker->GetReference(0), b);
    maker->DeleteMe();
    EXPECT_EQ(b->Dependents(), std::vector<ReferenceMaker*>{keepB});
    keepB->DeleteMe();
}

// The object's dependents are node and then side, and listener depends on node. Delivery goes
// depth first: node, listener, side. REF_STOP from node cuts off listener but not side.
TEST_F(References, MessagesFollowTheChainAndStop) {
    for (RefResult middle : {REF_SUCCEED, REF_STOP}) {
        heard.clear();
        auto* object = new Probe("object");
        auto* node = new Probe("node", 1, middle);
        auto* listener = new Probe("listener", 1);
        auto* side = new Probe("side", 1);
        node->ReplaceReference(0, object);
        side->ReplaceReference(0, object);
        listener->ReplaceReference(0, node);
        object->NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
        if (middle == REF_SUCCEED) {
            EXPECT_EQ(heard, (std::vector<std::string>{"node", "listener", "side"}));
        } else {
            EXPECT_EQ(heard, (std::vector<std::string>{"node", "side"}));
        }
        heard.clear();
        // Without propagation only direct dependents hear the message, so the list is the same for
        // both answers of node.
        object->NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE, NOTIFY_ALL, FALSE);
        EXPECT_EQ(heard, (std::vector<std::string>{"node", "side"}));
        listener->DeleteMe();
        side->DeleteMe();
        // node went with its last dependent, and the object with node and side
    }
}

TEST_F(References, NodeHandleRequestIsAnsweredByTheHoldingNode) {
    auto* object = new Probe("object");
    ULONG handle = 0;
    // The part ID carries the address of the result. No node holds the object yet, so nobody
    // writes to it and it stays 0.
    object->NotifyDependents(FOREVER, reinterpret_cast<PartID>(&handle), REFMSG_GET_NODE_HANDLE);
    EXPECT_EQ(handle, 0u);
    INode* node = HostCore::instance().CreateObjectNode(object);
    object->NotifyDependents(FOREVER, reinterpret_cast<PartID>(&handle), REFMSG_GET_NODE_HANDLE);
    EXPECT_EQ(handle, node->GetHandle());
    EXPECT_NE(handle, 0u);
}

TEST_F(References, AnObjectInstancedTwiceLivesUntilItsLastNodeGoes) {
    Interface* core = GetCOREInterface();
    auto* object = new Probe("object", 1);
    auto* shared = new Probe("shared");
    object->ReplaceReference(0, shared);
    INode* a = core->CreateObjectNode(object);
    INode* b = core->CreateObjectNode(object);
    // Read before the deletion, since a must not be used after DeleteNode.
    const ULONG ha = a->GetHandle();
    EXPECT_NE(ha, b->GetHandle());
    core->DeleteNode(a);
    EXPECT_EQ(core->GetINodeByHandle(ha), nullptr);
    EXPECT_EQ(object->Dependents(), std::vector<ReferenceMaker*>{b});
    EXPECT_EQ(object->GetReference(0), shared);
    core->DeleteNode(b); // frees the object and, through its reference, the shared target
    // Both nodes, the object and the shared target are gone; the one block above the baseline is
    // the root.
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before_ + 1); // the root node
    INode* c = core->CreateObjectNode(nullptr);
    EXPECT_GT(c->GetHandle(), ha); // handles are not reused
}

TEST_F(References, ANodeDeletedWhileItsObjectRefersBackLeavesANullSlot) {
    Interface* core = GetCOREInterface();
    auto* object = new Probe("object", 1);
    INode* node = core->CreateObjectNode(object);
    // This closes a cycle: node and object are now each other's dependent, so neither would be
    // orphaned until the deletion breaks it.
    object->ReplaceReference(0, node); // the object's own reference back to its node
    EXPECT_EQ(node->NumDependents(), 1);
    core->DeleteNode(node);
    // The node cleared the object's slot before dropping the object, which then went.
}

// A dependent that drops its own reference while it is being notified, and one that deletes
// the target it hears from.
class Dropper : public Probe {
public:
    Dropper(std::string name, bool deleteTarget) : Probe(std::move(name), 1), del_(deleteTarget) {}
    RefResult NotifyRefChanged(const Interval& i, RefTargetHandle t, PartID& p, RefMessage m,
                               BOOL prop) override {
        // Records the name first, so the probe is heard even though it then drops its reference or
        // deletes the target.
        Probe::NotifyRefChanged(i, t, p, m, prop);
        if (m == REFMSG_CHANGE) {
            if (del_) {
                t->DeleteMe();
            } else {
                ReplaceReference(0, nullptr);
            }
        }
        return REF_SUCCEED;
    }

private:
    bool del_;
};

TEST_F(References, DependentsRemovedDuringANotificationAreNotCalled) {
    auto* target = new Probe("target");
    auto* first = new Dropper("first", false);
    auto* second = new Probe("second", 1);
    auto* keep = new Probe("keep", 1);
    keep->ReplaceReference(0, target);
    // first leaves the list in the middle of the walk; second, which follows it, must still be
    // heard exactly once.
    first->ReplaceReference(0, target);
    second->ReplaceReference(0, target);
    target->NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
    EXPECT_EQ(heard, (std::vector<std::string>{"keep", "first", "second"}));
    first->DeleteMe();
    second->DeleteMe();
    keep->DeleteMe(); // the target goes with its last dependent
}

TEST_F(References, ATargetDeletedWhileNotifyingGoesWhenTheNotificationEnds) {
    auto* target = new Probe("target");
    auto* killer = new Dropper("killer", true);
    auto* after = new Probe("after", 1);
    killer->ReplaceReference(0, target);
    after->ReplaceReference(0, target);
    target->NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
    // killer asks for the deletion before after has had its turn, yet after is still called
    // because the deletion waits for the notification to return. Only then are both slots cleared.
    EXPECT_EQ(heard, (std::vector<std::string>{"killer", "after"}));
    EXPECT_EQ(killer->GetReference(0), nullptr);
    EXPECT_EQ(after->GetReference(0), nullptr);
    killer->DeleteMe();
    after->DeleteMe();
}

TEST_F(References, RemapDirClonesASharedTargetOnce) {
    auto* object = new Probe("object", 2);
    auto* shared = new Probe("shared");
    object->ReplaceReference(0, shared);
    object->ReplaceReference(1, shared);
    // The counter is static and keeps its value between tests.
    Probe::clones = 0;
    RemapDir remap;
    auto* copy = static_cast<Probe*>(remap.CloneRef(object));
    // One clone for object and one for shared; cloning per slot would give three.
    EXPECT_EQ(Probe::clones, 2);
    ASSERT_NE(copy->GetReference(0), nullptr);
    EXPECT_NE(copy->GetReference(0), shared);
    EXPECT_EQ(copy->GetReference(0), copy->GetReference(1));
    EXPECT_EQ(remap.CloneRef(object), copy);
    // Nodes take hold of both objects so that the scene reset frees them along with the shared
    // targets.
    INode* a = GetCOREInterface()->CreateObjectNode(object);
    INode* b = GetCOREInterface()->CreateObjectNode(copy);
    (void)a;
    (void)b;
}

} // namespace
