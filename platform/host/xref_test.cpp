/*
 * Builds small node trees in the one HostCore scene, hangs XRef scenes or object-XRef items on
 * them, and checks what the INode calls, the KovaHost functions and the object-XRef manager then
 * answer. Nodes come from node() and trees from attach(), which also reports a refusal. Since the
 * scene is shared by the whole process, the fixture resets it after each test. Notifications are
 * caught by a Heard that is registered only around the calls under test.
 */
#include "platform/host/xref.h"

#include "platform/host/builtin_classes.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/notify.h"
#include "platform/host/scene_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

class XRefs : public ::testing::Test {
protected:
    void TearDown() override { HostCore::instance().resetScene(); }
    static INode* node(const char16_t* name) {
        INode* n = HostCore::instance().CreateObjectNode(new KovaHost::DummyObject);
        n->SetName(name);
        return n;
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void; after a refusal
    // the test goes on with a null root.
    static INode* attach(INode& owner, const std::u16string& file, std::vector<INode*> nodes) {
        std::string error;
        INode* root = KovaHost::attachXRefScene(owner, file, nodes, error);
        EXPECT_NE(root, nullptr) << error;
        return root;
    }
};

// The pointer given at registration is the Heard itself, a local of the test, so it has to be
// unregistered with the same proc and pointer before the test returns.
struct Heard {
    std::vector<std::pair<int, void*>> calls;
    static void proc(void* p, NotifyInfo* info) {
        static_cast<Heard*>(p)->calls.push_back({info->intcode, info->callParam});
    }
};

TEST_F(XRefs, NestedXRefReportsTheInnerFile) {
    INode* a = node(u"a");
    INode* b = node(u"b");
    INode* c = node(u"c");
    INode* plain = node(u"plain");
    Heard heard;
    RegisterNotification(Heard::proc, &heard, NOTIFY_SCENE_XREF_POST_MERGE);
    INode* outer = attach(*a, u"/lib/outer.kvhs", {b});
    // b already lies in the outer tree, so this nests: a holds outer, outer holds b, b holds inner
    // and inner holds c.
    INode* inner = attach(*b, u"/lib/inner.kvhs", {c});
    // Unregistered before the first ASSERT, which returns on failure and would leave the host
    // holding a pointer to a dead local.
    UnRegisterNotification(Heard::proc, &heard, NOTIFY_SCENE_XREF_POST_MERGE);
    ASSERT_EQ(heard.calls.size(), 2u);
    EXPECT_EQ(heard.calls[0].second, outer);

    ASSERT_EQ(a->GetXRefFileCount(), 1);
    EXPECT_EQ(a->GetXRefTree(0), outer);
    EXPECT_EQ(a->GetXRefFile(0).GetFileName(), u"/lib/outer.kvhs");
    // Index 1 is one past the only XRef: the tree call answers null and the file call an invalid
    // asset.
    EXPECT_EQ(a->GetXRefTree(1), nullptr);
    EXPECT_FALSE(a->GetXRefFile(1).IsValid());
    EXPECT_EQ(b->GetXRefTree(0), inner);
    EXPECT_TRUE(outer->IsRootNode());
    EXPECT_EQ(b->GetParentNode(), outer);

    EXPECT_FALSE(a->IsInXRefScene());
    EXPECT_FALSE(plain->IsInXRefScene());
    EXPECT_TRUE(b->IsInXRefScene());
    EXPECT_TRUE(c->IsInXRefScene());
    EXPECT_EQ(KovaHost::xrefSourceFile(*a), u"");
    EXPECT_EQ(KovaHost::xrefSourceFile(*b), u"/lib/outer.kvhs");
    EXPECT_EQ(KovaHost::xrefSourceFile(*c), u"/lib/inner.kvhs");
}

TEST_F(XRefs, RefusedTrees) {
    INode* a = node(u"a");
    INode* b = node(u"b");
    INode* c = node(u"c");
    INode* e = node(u"e");
    // Makes c the parent of a, so the cases below can offer a both itself and its ancestor.
    c->AttachChild(a, 0);
    attach(*node(u"d"), u"/x.kvhs", {b});
    const struct {
        std::vector<INode*> nodes;
        const char* error;
    } cases[] = {
        {{e, e}, "a node listed twice"},
        {{c}, "the node holding the XRef scene or one of its parents"},
        {{a}, "the node holding the XRef scene or one of its parents"},
        {{b}, "a node of another XRef scene"},
        {{nullptr}, "not a scene node"},
    };
    for (const auto& k : cases) {
        std::string error;
        EXPECT_EQ(KovaHost::attachXRefScene(*a, u"/y.kvhs", k.nodes, error), nullptr);
        EXPECT_EQ(error, k.error);
    }
    EXPECT_EQ(a->GetXRefFileCount(), 0);
}

TEST_F(XRefs, DeletingTheOwnerKeepsTheTreeNodesWhole) {
    INode* a = node(u"a");
    INode* b = node(u"b");
    INode* root = attach(*a, u"/x.kvhs", {b});
    HostCore::instance().DeleteNode(a);
    EXPECT_EQ(b->GetParentNode(), root);
    EXPECT_TRUE(b->IsInXRefScene());
    EXPECT_EQ(KovaHost::xrefSourceFile(*b), u""); // no longer reached from the scene root
    KovaHost::resetXRefs();                       // the tree's node goes back to the scene
    EXPECT_EQ(b->GetParentNode(), HostCore::instance().GetRootNode());
    EXPECT_FALSE(b->IsInXRefScene());
}

TEST_F(XRefs, ObjectXRefManagerItemsGoWithTheirNode) {
    auto* mgr = static_cast<IObjXRefManager*>(GetCOREInterface(OBJXREFMANAGER_INTERFACE));
    ASSERT_NE(mgr, nullptr);
    INode* a = node(u"a");
    INode* b = node(u"b");
    Heard heard;
    RegisterNotification(Heard::proc, &heard, NOTIFY_OBJECT_XREF_POST_MERGE);
    KovaHost::addObjectXRef(*a, u"/lib/old.kvhs");
    // The second add replaces the item of the same node, so two notifications are heard but one
    // item remains, with the later file.
    KovaHost::addObjectXRef(*a, u"/lib/a.kvhs");
    UnRegisterNotification(Heard::proc, &heard, NOTIFY_OBJECT_XREF_POST_MERGE);
    EXPECT_EQ(heard.calls.size(), 2u);
    ASSERT_EQ(mgr->GetItemCount(), 1);
    ASSERT_NE(mgr->FindItem(a), nullptr);
    EXPECT_EQ(mgr->FindItem(a)->GetSrcFile().GetFileName(), u"/lib/a.kvhs");
    EXPECT_EQ(mgr->FindItem(b), nullptr);
    EXPECT_EQ(mgr->GetItem(1), nullptr);
    HostCore::instance().DeleteNode(a);
    EXPECT_EQ(mgr->GetItemCount(), 0);
}

} // namespace
