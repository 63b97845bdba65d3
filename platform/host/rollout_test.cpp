/*
 * Opens the rollout of a fixture module's object with beginEditing, drives its controls as a user
 * would and checks that the parameter block, the object and the dialog stay in step until
 * endEditing closes the map. Each Rollouts test starts from a loaded module and a new object on a
 * node. Probe logs the messages it receives, so opening, commands and deletion can be compared as
 * one ordered list. A separate test checks the accelerator switch, whose state and call log are
 * reached through the shared host.
 */
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/paramblock.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

class Rollouts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The module has to be loaded first, as the object below is made from its class. A failed
        // ASSERT here ends SetUp, and the test body is not run.
        ASSERT_NE(KovaHost::ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error), nullptr)
            << error;
        box = static_cast<SimpleObject2*>(
            HostCore::instance().CreateInstance(GEOMOBJECT_CLASS_ID, Class_ID(0x4B564601, 1)));
        ASSERT_NE(box, nullptr);
        node = HostCore::instance().CreateObjectNode(box);
    }
    void TearDown() override { KovaHost::ModuleRegistry::instance().unloadAll(); }
    // Looked up anew at each call, because the map exists only while the object is being edited;
    // null when there is none.
    KovaOS::HWND rollout() {
        IParamMap2* m = box->pblock2->GetMap(0);
        return m ? reinterpret_cast<KovaOS::HWND>(m->GetHWnd()) : nullptr;
    }
    SimpleObject2* box = nullptr;
    INode* node = nullptr;
};

// Records the messages of a procedure attached after the map opened.
struct Probe : ParamMap2UserDlgProc {
    explicit Probe(std::vector<std::string>* log) : log(log) {}
    INT_PTR DlgProc(TimeValue, IParamMap2*, HWND, UINT msg, WPARAM w, LPARAM) override {
        if (msg == KovaOS::WM_INITDIALOG) {
            log->push_back("init");
        } else if (msg == KovaOS::WM_COMMAND) {
            log->push_back("command " + std::to_string(KovaOS::loWord(w)));
        } else if (msg == KovaOS::WM_DESTROY) {
            log->push_back("destroy");
        }
        return 0;
    }
    void DeleteThis() override {
        // The entry goes in before the delete, since log is a member of the object being
        // destroyed.
        log->push_back("deleted");
        delete this;
    }
    std::vector<std::string>* log;
};

TEST_F(Rollouts, TheFixtureRolloutBindsItsControls) {
    HostCore::instance().beginEditing(box);
    const KovaOS::HWND w = rollout();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(KovaOS::dialogTemplateId(w), 100);
    EXPECT_EQ(KovaOS::getWindowText(w), u"Fixture Box");
    const KovaOS::HWND glyph = KovaOS::getDlgItem(w, 1000);
    const KovaOS::HWND widthEdit = KovaOS::getDlgItem(w, 1001);
    EXPECT_TRUE(KovaOS::getCheck(glyph));
    EXPECT_TRUE(KovaOS::isWindowEnabled(widthEdit)); // the procedure's WM_INITDIALOG: glyph on
    EXPECT_EQ(KovaOS::getWindowText(widthEdit), u"1");
    // The user turns the glyph off: the parameter follows, the owner hears it, and the
    // procedure disables the width controls.
    box->ivalid = FOREVER;
    KovaOS::user::click(glyph);
    EXPECT_EQ(box->pblock2->GetInt(4), 0);
    EXPECT_TRUE(box->ivalid.Empty()); // the change message reached the object
    EXPECT_FALSE(KovaOS::isWindowEnabled(widthEdit));
    EXPECT_FALSE(KovaOS::isWindowEnabled(KovaOS::getDlgItem(w, 1002)));
    // Typing a length sets it; a script set shows after Invalidate.
    KovaOS::user::type(KovaOS::getDlgItem(w, 1003), u"2.5");
    EXPECT_EQ(box->pblock2->GetFloat(1), 2.5f);
    box->pblock2->SetValue(5, 0, u"from a script");
    box->pblock2->GetMap(0)->Invalidate(5);
    EXPECT_EQ(KovaOS::getWindowText(KovaOS::getDlgItem(w, 1005)), u"from a script");
    // A value the range refuses leaves the control showing the value kept.
    KovaOS::user::type(KovaOS::getDlgItem(w, 1003), u"5000");
    EXPECT_EQ(box->pblock2->GetFloat(1), 2.5f);
    EXPECT_EQ(KovaOS::getWindowText(KovaOS::getDlgItem(w, 1003)), u"2.5");
    HostCore::instance().endEditing(box);
    // The handle kept from before the close is tested, since rollout() could no longer find the
    // window.
    EXPECT_FALSE(KovaOS::isWindow(w));
    EXPECT_EQ(box->pblock2->GetMap(0), nullptr);
}

TEST_F(Rollouts, AProcedureAttachedToAnOpenMapIsInitialisedOnceAndDeletedOnClose) {
    HostCore::instance().beginEditing(box);
    std::vector<std::string> log;
    ClassDesc2* cd = static_cast<ClassDesc2*>(
        KovaHost::ClassDirectory::instance().findByName(u"FixtureBox")->desc);
    // The map is already open, so the probe gets WM_INITDIALOG during this call. It is given away
    // here: DeleteThis frees it on close, and log has to outlive endEditing.
    cd->SetUserDlgProc(box->pblock2->GetDesc(), new Probe(&log));
    EXPECT_EQ(log, std::vector<std::string>{"init"});
    KovaOS::user::click(KovaOS::getDlgItem(rollout(), 1006)); // no answer queued: cancelled
    EXPECT_EQ(log.back(), "command 1006");
    HostCore::instance().endEditing(box);
    EXPECT_EQ(log, (std::vector<std::string>{"init", "command 1006", "destroy", "deleted"}));
}

TEST_F(Rollouts, TheBrowseButtonChoosesTheTexture) {
    HostCore::instance().beginEditing(box);
    // The answer is queued before the click, because the click runs the file dialog to its end.
    KovaOS::queueOpenFileAnswer(u"/textures/brick.png");
    KovaOS::user::click(KovaOS::getDlgItem(rollout(), 1006));
    EXPECT_EQ(std::u16string(box->pblock2->GetStr(6)), u"/textures/brick.png");
    const KovaOS::OpenFileCall& call = KovaOS::openFileCalls().back();
    EXPECT_EQ(call.title, u"Choose Texture");
    EXPECT_EQ(call.filter, u"Images (*.png)|*.png");
    HostCore::instance().endEditing(box);
}

TEST(Accelerators, TheLastCallWins) {
    Interface* ip = GetCOREInterface();
    // The comparison below expects exactly three calls, so ones left by earlier tests must be
    // gone.
    HostCore::instance().resetScene();
    ip->DisableAccelerators();
    ip->DisableAccelerators();
    ip->EnableAccelerators();
    // Two disables are undone by one enable: the switch is a state, not a counter.
    EXPECT_TRUE(ip->AcceleratorsEnabled());
    EXPECT_EQ(HostCore::instance().acceleratorCalls(),
              (std::vector<std::string>{"disable", "disable", "enable"}));
    ip->DisableAccelerators();
    EXPECT_FALSE(ip->AcceleratorsEnabled());
    HostCore::instance().resetScene();
}

} // namespace
