// Tabbed dialogs: pages, the rollouts made in a page open or closed, the window's messages.
#include "platform/host/tab_dialog.h"

#include "platform/host/atmospheric.h"
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/scene_services.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The least a class descriptor needs for a parameter block to hang on. Create answers null because
// no test makes an instance, and the object's address doubles as the module handle.
class TabDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"TabProbe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56FB41, 1); }
    const MCHAR* Category() override { return u""; }
};
TabDesc tabDesc;
ParamBlockDesc2 tabParams(0, u"TabParams", 0, &tabDesc, P_AUTO_CONSTRUCT, 0);

// Records each message it gets and closes its dialog on WM_CLOSE. Deletions are counted in an int
// outside the object, since DeleteThis frees the object itself; a Closer whose dialog will be
// deleted must therefore come from new.
struct Closer : ITabDialogProc {
    std::vector<UINT> messages;
    int* deleted;
    explicit Closer(int* d) : deleted(d) {}
    INT_PTR dialogProc(UINT msg, WPARAM, LPARAM) override {
        messages.push_back(msg);
        if (msg == KovaOS::WM_CLOSE) {
            GetTabDialog()->CloseDialog(0);
            return TRUE;
        }
        return FALSE;
    }
    void DeleteThis() override {
        ++*deleted;
        delete this;
    }
};

class TabDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // 110 is the dialog's own template and the three below are the rollouts'. 999 is left
        // unregistered for the missing-template test.
        KovaOS::registerDialog(os(), {110, 200, 300, false, u"Tabs", {}});
        for (int id : {109, 112, 111}) {
            KovaOS::registerDialog(os(), {id, 100, 50, true, u"", {}});
        }
    }
    void TearDown() override { KovaOS::unregisterResources(os()); }
    // Both handle types are made from the same address, so templates registered through os() are
    // found by dialogs created with module().
    static KovaOS::HINSTANCE os() { return reinterpret_cast<KovaOS::HINSTANCE>(&tabDesc); }
    static HINSTANCE module() { return reinterpret_cast<HINSTANCE>(&tabDesc); }
    static ITabDialogManager* manager() {
        // Asked for by interface id, so the tests also cover the manager's registration with the
        // core.
        return static_cast<ITabDialogManager*>(GetCOREInterface(TAB_DIALOG_MANAGER_INTERFACE_ID));
    }
};

TEST_F(TabDialogs, PageRolloutsOpenOrClosedAndTheWindowCloses) {
    ASSERT_NE(manager(), nullptr);
    Interface* ip = &KovaHost::HostCore::instance();
    int deleted = 0;
    auto* proc = new Closer(&deleted);
    ITabbedDialog* dlg =
        manager()->CreateTabbedDialog(ip->GetMainWindow(), module(), 110, proc, true, 0, -1);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(proc->GetTabDialog(), dlg);
    EXPECT_TRUE(dlg->AddRollout(u"Volumetric Render settings"));
    EXPECT_FALSE(dlg->AddRollout(u"Again")); // the page id is in use
    EXPECT_EQ(dlg->GetNumPages(), 1);
    EXPECT_EQ(dlg->GetRollup(Class_ID(1, 1)), nullptr);
    // The page was added without an id, so it is found under the default (0, 0).
    IRollupWindow* rollup = dlg->GetRollup(Class_ID(0, 0));
    ASSERT_NE(rollup, nullptr);
    EXPECT_EQ(dlg->Display(), TRUE);
    const HWND h = dlg->GetHWND();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(KovaOS::isWindowVisible(reinterpret_cast<KovaOS::HWND>(h)));
    ip->RegisterDlgWnd(h);
    // The repeat must leave a single entry in the list.
    ip->RegisterDlgWnd(h);
    EXPECT_EQ(KovaHost::registeredDialogWindows(), std::vector<HWND>{h});

    IParamBlock2* block = CreateParameterBlock2(&tabParams, nullptr);
    IParamMap2* fire = CreateRParamMap2(1, block, rollup, module(), 109, u"Fire", 0);
    IParamMap2* color =
        CreateRParamMap2(2, block, rollup, module(), 112, u"Smoke Color", APPENDROLL_CLOSED);
    IParamMap2* opacity =
        CreateRParamMap2(3, block, rollup, module(), 111, u"Smoke Opacity", APPENDROLL_CLOSED);
    EXPECT_EQ(rollup->maps(), (std::vector<IParamMap2*>{fire, color, opacity}));
    EXPECT_EQ(rollup->IsPanelOpen(0), TRUE);
    EXPECT_EQ(rollup->IsPanelOpen(1), FALSE);
    // Index 3 is one past the last panel and answers FALSE instead of reading beyond the list.
    EXPECT_EQ(rollup->IsPanelOpen(3), FALSE);
    EXPECT_EQ(rollup->GetPanelDlg(2), opacity->GetHWnd());
    const auto pages = KovaHost::tabPagesOf(h);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].title, u"Volumetric Render settings");
    EXPECT_EQ(pages[0].rollup, rollup);
    EXPECT_TRUE(KovaHost::commandPanelPages().empty()); // not the command panel's

    // Removing the middle rollout moves opacity from index 2 to index 1.
    DestroyRParamMap2(color);
    EXPECT_EQ(rollup->maps(), (std::vector<IParamMap2*>{fire, opacity}));

    // The close request travels through windowProc to Closer, which calls CloseDialog from inside
    // the handler.
    KovaOS::user::close(reinterpret_cast<KovaOS::HWND>(h));
    ASSERT_FALSE(proc->messages.empty());
    // WM_CLOSE is the last message seen because CloseDialog clears the dialog's handle before
    // destroying the window, so anything sent during destruction finds no dialog.
    EXPECT_EQ(proc->messages.back(), KovaOS::WM_CLOSE);
    EXPECT_EQ(dlg->GetHWND(), nullptr);
    EXPECT_FALSE(KovaOS::isWindow(reinterpret_cast<KovaOS::HWND>(h)));
    // CloseDialog dropped the registration; the test never calls UnRegisterDlgWnd.
    EXPECT_TRUE(KovaHost::registeredDialogWindows().empty());
    EXPECT_TRUE(KovaHost::tabPagesOf(h).empty());
    // The maps outlive the window, so they are destroyed here, ahead of the dialog holding their
    // page and of the block they show.
    DestroyRParamMap2(fire);
    DestroyRParamMap2(opacity);
    dlg->DeleteThis();
    EXPECT_EQ(deleted, 1);
    block->DeleteThis();
}

TEST_F(TabDialogs, MissingTemplateAnswersNullAndLeavesTheProcedure) {
    int deleted = 0;
    // On the stack, which works only because a failed creation must not call DeleteThis; the
    // deletion count below checks that.
    Closer proc(&deleted);
    EXPECT_EQ(manager()->CreateTabbedDialog(nullptr, module(), 999, &proc, true), nullptr);
    EXPECT_EQ(proc.GetTabDialog(), nullptr);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(manager()->GetTabbedDialog(Class_ID(0, 0)), nullptr);
}

TEST_F(TabDialogs, FoundByDialogClassId) {
    const Class_ID id(0x1234, 0x5678);
    ITabbedDialog* dlg =
        manager()->CreateTabbedDialog(nullptr, module(), 110, nullptr, false, 0, -1, id);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(manager()->GetTabbedDialog(id), dlg);
    dlg->DeleteThis();
    // Deleting the dialog must take it out of the list that the lookup walks.
    EXPECT_EQ(manager()->GetTabbedDialog(id), nullptr);
}

} // namespace
