// The three diagram rollouts in a real rollout dialog (mode 0 on the test's thread, under the X
// server with_xvfb.sh starts), over the map-backed parameters and the host's undo.
#include "fluid/ui/host/expanded_window.h"
#include "fluid/ui/host/global_gui_holder.h"
#include "fluid/ui/host/map_render_component.h"
#include "fluid/ui/host/rollout.h"
#include "fluid/ui/host/rollout_dialog.h"
#include "platform/host/hold.h"
#include "platform/host/host_core.h"
#include "platform/host/ui_pump.h"
#include "platform/os/win32/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace TRNGUI {
namespace {

// Runs the idle work for at least ms milliseconds. It waits a fixed time and not for a condition,
// so a test that needs slower window work must ask for more.
void pump(int ms = 150) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        KovaHost::UiPump::runIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

struct Rollout : ::testing::Test {
    MapRenderComponent component;
    KovaOS::HWND dialog = nullptr;

    void SetUp() override {
        KovaHost::UiPump::attachCurrentThread();
        GlobalGUIHolder::getGlobalGUIHandler();
        // A skip in SetUp also skips the test's body, so no test goes on to open a dialog without
        // a display.
        if (!GlobalGUIHolder::windowed()) {
            GTEST_SKIP() << "wx could not start (no display)";
        }
        theHold.reset();
        // Each kind gets its default arrays first; the source channels and modes set after them
        // are what the first fill of a dialog reads. A test that needs other values sets them
        // before open.
        for (int kind = 0; kind < 3; ++kind) {
            component.setDefaults(kind);
        }
        component.params.set("earg", 1).set("darg", 1).set("targ", 1);
        component.params.set("mod_e", 0).set("mod_et", 0).set("fire_opacity_mode", 0);
        component.params.set("mod_d", 0).set("mod_t", 0);
    }
    void open(RenderRolloutDialogProc& proc, bool withPlaceholder = true) {
        // Set before the dialog is created, because WM_INITDIALOG arrives during creation and the
        // diagram is made only when a component is known. There is no map here through which the
        // procedure could find one.
        proc.renderComponent = &component;
        dialog = openRolloutDialog(
            &proc, reinterpret_cast<KovaOS::HWND>(KovaHost::HostCore::instance().GetMainWindow()),
            230, 130, withPlaceholder);
        // A failed ASSERT leaves only this helper, not the test that called it, so the tests check
        // proc.control themselves before using it.
        ASSERT_NE(dialog, nullptr);
        KovaOS::showWindow(dialog, KovaOS::SW_SHOW);
        pump();
    }
    // Must run before proc goes out of scope: the dialog keeps a plain pointer to it and still
    // hands it WM_DESTROY.
    void close(RenderRolloutDialogProc& proc) {
        KovaOS::sendMessage(dialog, KovaOS::WM_CLOSE, 0, 0);
        KovaOS::destroyWindow(dialog);
        dialog = nullptr;
        pump();
        proc.renderComponent = &component; // the grid object hands it again on the next open
    }
    void command(int id) { KovaOS::sendMessage(dialog, KovaOS::WM_COMMAND, id, 0); }
    std::vector<std::string> undo() const {
        std::vector<std::string> out;
        for (const std::string& r : theHold.record()) {
            if (r.rfind("accept ", 0) == 0) {
                out.push_back(r.substr(7));
            }
        }
        return out;
    }
    // Stands in for the host's refresh after a parameter change. Setting a value in
    // component.params alone doesn't refill the diagram; the null map leaves the procedure with
    // its own kind.
    void update(RenderRolloutDialogProc& proc) {
        Interval valid;
        proc.Update(0, valid, nullptr);
    }
};

TEST(RolloutKinds, MapIdsTitlesAndLimits) {
    EXPECT_EQ(RenderRolloutDialogProc::kindOfMap(1), 0);
    EXPECT_EQ(RenderRolloutDialogProc::kindOfMap(3), 2);
    // Ids on both sides of 1 to 3 give 3, the kind that creates nothing.
    EXPECT_EQ(RenderRolloutDialogProc::kindOfMap(0), 3);
    EXPECT_EQ(RenderRolloutDialogProc::kindOfMap(4), 3);
    FireRolloutDialogProc fire;
    SmokeColorRolloutDialogProc colour;
    SmokeOpacityRolloutDialogProc opacity;
    const struct {
        RenderRolloutDialogProc* proc;
        const char* source;
        bool curve, gradient;
        int endMode;
    } rows[] = {{&fire, "earg", true, true, 1},
                {&colour, "darg", false, true, 2},
                {&opacity, "targ", true, false, 2}};
    // Source name, data and end mode differ by kind; the view and key limits checked in the loop
    // are the same for all three.
    for (const auto& r : rows) {
        EXPECT_EQ(r.proc->integrator.sourceParamName.c_str(), std::string(r.source));
        EXPECT_EQ(r.proc->hasCurve, r.curve) << r.source;
        EXPECT_EQ(r.proc->hasGradient, r.gradient) << r.source;
        EXPECT_EQ(r.proc->settings.endMode, r.endMode) << r.source;
        EXPECT_EQ(r.proc->settings.viewLimits[1], -0.1f);
        EXPECT_EQ(r.proc->settings.keyLimits[3], 1.1f);
        EXPECT_EQ(r.proc->settings.viewLimits[2], FLT_MAX);
        EXPECT_EQ(r.proc->lastSourceChannel, INT32_MAX);
    }
}

TEST(RolloutHelp, OnlyWebAddressesFromTheSetting) {
    const struct {
        const char* setting;
        const char* expected;
    } cases[] = {
        {nullptr, "https://docs.kova-suite.org/display/KOVA4MAX/Smoke+Color+Rollout"},
        {"https://intranet.example/docs/",
         "https://intranet.example/docs/display/KOVA4MAX/Smoke+Color+Rollout"},
        {"http://h", "http://h/display/KOVA4MAX/Smoke+Color+Rollout"},
        {"file:///bin/sh", "https://docs.kova-suite.org/display/KOVA4MAX/Smoke+Color+Rollout"},
        {"calc.exe", "https://docs.kova-suite.org/display/KOVA4MAX/Smoke+Color+Rollout"},
    };
    // Settings with and without a closing slash both end up with a single slash before the page's
    // path. The last two cases are not web addresses and give the default site, the same as no
    // setting.
    for (const auto& c : cases) {
        if (c.setting) {
            setenv("KOVA_FLUID_HELP_SITE", c.setting, 1);
        } else {
            unsetenv("KOVA_FLUID_HELP_SITE");
        }
        EXPECT_EQ(rolloutHelpAddress(1), c.expected) << (c.setting ? c.setting : "(none)");
    }
    // The environment belongs to the whole process, so the last case's setting is removed before
    // other tests run.
    unsetenv("KOVA_FLUID_HELP_SITE");
}

TEST_F(Rollout, ADragIsOneUndoStepAndTheArraysHoldThePoint) {
    FireRolloutDialogProc proc;
    open(proc);
    ASSERT_NE(proc.control, nullptr);
    TorvaneCurveControl& c = *proc.control;
    // The one listener is what turns the drag below into parameter writes.
    EXPECT_EQ(c.listeners.count, 1);
    ASSERT_EQ(c.editor->curve.pointCount(), 2);
    // The key at (1, 1), through the editor's own pixel mapping; dragged down by 30 pixels.
    TorvaneMulticurveEditor& ed = *c.editor;
    // Pixels are asked from the editor because the control is fitted into a real dialog, so its
    // size isn't known here. The handlers are called directly, without mouse messages.
    const auto p = ed.pixelOf(1.0f, 1.0f);
    ed.OnLButtonDown(p.x, p.y, 0, 0);
    ed.OnMouseMove(p.x, p.y + 10, 0, 0);
    ed.OnMouseMove(p.x, p.y + 30, 0, 0);
    ed.OnLButtonUp(p.x, p.y + 30, 0, 0);
    pump(50);
    EXPECT_EQ(undo(), std::vector<std::string>{"Curve Parameter Change"});
    EXPECT_FALSE(theHold.Holding());
    const auto& v = component.params.values["epower_t.epower_t_v"];
    ASSERT_EQ(v.size(), 2u);
    // Parameters are kept as doubles and the curve as floats, so the stored value is narrowed
    // before the comparison.
    EXPECT_FLOAT_EQ(float(v[1]), ed.curve.y[1]);
    EXPECT_LT(v[1], 1.0);
    // Adding a point writes all three arrays with the new count.
    ed.OnLButtonDblClk(ed.pixelOf(0.5f, 0.2f).x, ed.pixelOf(0.5f, 0.2f).y, 0, 0);
    EXPECT_EQ(component.params.values["epower_t.epower_t_p"].size(), 3u);
    EXPECT_EQ(component.params.values["epower_t.epower_t_v"].size(), 3u);
    EXPECT_EQ(component.params.values["epower_t.epower_t_i"].size(), 3u);
    EXPECT_EQ(undo().size(), 2u);
    close(proc);
}

TEST_F(Rollout, ResetIsOneNamedUndoStepPerKind) {
    const struct {
        int kind;
        const char* undo;
        const char* reset;
    } cases[] = {{0, "Reset emissive", "fire -1"},
                 {1, "Reset diffuse", "smoke color -1"},
                 {2, "Reset transparency", "smoke opacity -1"}};
    for (const auto& k : cases) {
        // Undo records and resets pile up across the loop; clearing both lets each kind be checked
        // for exactly one step.
        theHold.reset();
        component.resets.clear();
        // The base class is built straight from the kind here. It lives for one turn of the loop,
        // so the dialog is closed before the turn ends.
        RenderRolloutDialogProc proc(k.kind);
        open(proc);
        command(kResetButton);
        EXPECT_EQ(undo(), std::vector<std::string>{k.undo});
        EXPECT_EQ(component.resets, std::vector<std::string>{k.reset});
        close(proc);
    }
}

TEST_F(Rollout, SourceChannelAndModeDriveTheDialog) {
    FireRolloutDialogProc proc;
    open(proc);
    ASSERT_NE(proc.control, nullptr);
    // Channel 1 has a diagram and mod_e is 0, so this text stays off; it comes on further down,
    // when channel 4 leaves the rollout without a diagram.
    EXPECT_FALSE(component.enabled["etxt"]);
    EXPECT_EQ(KovaOS::getWindowText(KovaOS::getDlgItem(dialog, kFireModeTextItem)),
              u"Remap Grid Channel Color and Intensity");
    // Item 1286 is the first of the opacity items, hidden in mode 0. Mode 2 below shows the third,
    // 1133.
    EXPECT_FALSE(KovaOS::isWindowVisible(KovaOS::getDlgItem(dialog, 1286)));

    // Channel 3 with its own curve, opacity mode 2: that curve, refitted, and the mode's items.
    component.params.set("earg", 3).set("fire_opacity_mode", 2).set("mod_et", 1);
    component.params.setArray("epower_v.epower_v_p", {10.0, 20.0, 30.0});
    component.params.setArray("epower_v.epower_v_v", {0.0, 0.5, 1.0});
    component.params.setArray("epower_v.epower_v_i", {1, 1, 1});
    component.params.setArray("ecolor_v.ecolor_vp", {10.0, 30.0});
    update(proc);
    // The reference is used across the later updates, so Update has to refill this control and not
    // replace it.
    TorvaneCurveControl& c = *proc.control;
    EXPECT_EQ(c.editor->curve.pointCount(), 3);
    // The positions run from 10 to 30: the centre is 20, and the span of 20 is widened by 15
    // percent to 23, which leaves 1.5 free on each side.
    EXPECT_NEAR(c.view.cx, 20.0f, 1e-3f);
    EXPECT_NEAR(c.view.width, 20.0f * 1.15f, 1e-2f);
    EXPECT_TRUE(component.enabled["mod_et"]);
    EXPECT_TRUE(component.enabled["ettxt"]);
    EXPECT_EQ(KovaOS::getWindowText(KovaOS::getDlgItem(dialog, kFireModeTextItem)),
              u"Remap Grid Channel Color and Opacity");
    EXPECT_TRUE(KovaOS::isWindowVisible(KovaOS::getDlgItem(dialog, 1133)));
    char title[64] = {};
    c.getWindowText(title, 64);
    EXPECT_STREQ(title, "Fire Color and Opacity");

    // Channel 4 has no diagram: "etxt" on, the control empty and disabled without listeners.
    component.params.set("earg", 4);
    update(proc);
    EXPECT_TRUE(component.enabled["etxt"]);
    // The points of channel 3 must not stay on show. The listener goes too, so an edit of the
    // empty control can't reach the parameters.
    EXPECT_EQ(c.editor->curve.pointCount(), 0);
    EXPECT_FALSE(c.IsEnabled());
    EXPECT_EQ(c.listeners.count, 0);
    // Back to channel 1: data, listener and the enabled state return.
    component.params.set("earg", 1);
    update(proc);
    EXPECT_TRUE(c.IsEnabled());
    // Exactly one again: a listener added on each update without being removed would write every
    // edit more than once.
    EXPECT_EQ(c.listeners.count, 1);
    EXPECT_EQ(c.editor->curve.pointCount(), 2);
    close(proc);
}

TEST_F(Rollout, SmokeKindsEnableTheirTexts) {
    SmokeOpacityRolloutDialogProc opacity;
    // Channels 0 and 4 both leave the opacity rollout without a usable curve, but each turns on a
    // different text and turns the other off.
    component.params.set("targ", 0);
    open(opacity);
    EXPECT_TRUE(component.enabled["smoketransp"]);
    EXPECT_FALSE(component.enabled["ttxt"]);
    component.params.set("targ", 4);
    update(opacity);
    EXPECT_TRUE(component.enabled["ttxt"]);
    EXPECT_FALSE(component.enabled["smoketransp"]);
    close(opacity);

    SmokeColorRolloutDialogProc colour;
    // darg is still 1, a channel with a gradient, so it is mod_d that turns "dtxt" on here.
    component.params.set("mod_d", 1);
    open(colour);
    ASSERT_NE(colour.control, nullptr);
    // Smoke colour has no curve, so the control is made without an editor and code for this kind
    // must not go through it.
    EXPECT_EQ(colour.control->editor, nullptr);
    // The picker is a member of the procedure and the gradient only points to it, so the procedure
    // has to outlive the control.
    EXPECT_EQ(colour.control->gradient->colorSelector, &colour.colorPicker);
    EXPECT_TRUE(component.enabled["dtxt"]);
    close(colour);
}

TEST_F(Rollout, DataRangeFollowsTheLoadedFrame) {
    FireRolloutDialogProc proc;
    // Keyed by channel: earg is 1, so this is the range the fire rollout asks for. It is set
    // before open so that the first fill already finds it.
    component.ranges[1] = {2.0f, 8.0f};
    open(proc);
    ASSERT_NE(proc.control, nullptr);
    EXPECT_EQ(proc.control->settings.dataRangeLow, 2.0f);
    EXPECT_EQ(proc.control->settings.dataRangeHigh, 8.0f);
    component.ranges.clear(); // the frame went
    proc.updateDiagramRange();
    // With no range the low end is the largest float and the high end its negative. Low above high
    // marks the band as empty, where 0 to 0 could pass for real data.
    EXPECT_EQ(proc.control->settings.dataRangeLow, FLT_MAX);
    EXPECT_EQ(proc.control->settings.dataRangeHigh, -FLT_MAX);
    close(proc);
}

TEST_F(Rollout, HelpOpensTheKindsPageAndLaunchesNothingElse) {
    unsetenv("KOVA_FLUID_HELP_SITE");
    SmokeOpacityRolloutDialogProc proc;
    open(proc);
    // The list of shell calls is shared by the whole process, so the test counts from its present
    // size and doesn't expect it to be empty.
    const size_t before = KovaOS::shellCalls().size();
    command(kHelpButton);
    ASSERT_EQ(KovaOS::shellCalls().size(), before + 1);
    const KovaOS::ShellCall& call = KovaOS::shellCalls().back();
    EXPECT_EQ(call.verb, u"open");
    EXPECT_EQ(call.file, u"https://docs.kova-suite.org/display/KOVA4MAX/Smoke+Opacity+Rollout");
    EXPECT_EQ(call.show, 10);
    close(proc);
}

TEST_F(Rollout, ClosedExpandedAndReopenedAtTheSavedPlace) {
    FireRolloutDialogProc proc;
    open(proc);
    ASSERT_NE(proc.control, nullptr);
    // The place is set before expanding, so the window opens there and the saved record can be
    // compared with known numbers.
    proc.control->settings.expandedX = 140;
    proc.control->settings.expandedY = 110;
    proc.control->toggleExpand();
    ASSERT_TRUE(proc.control->isExpanded());
    pump();
    close(proc);
    // The record belongs to the component, not to the procedure or its dialog, which is why it is
    // still there after the close. Index 0 is the fire kind.
    ASSERT_NE(component.records[0], nullptr);
    EXPECT_TRUE(component.records[0]->expanded);
    EXPECT_EQ(component.records[0]->x, 140);
    EXPECT_EQ(component.records[0]->y, 110);

    // The second open makes a new control, so the pointer is checked again and nothing is kept
    // from the first one. It must come up expanded without another toggleExpand.
    open(proc);
    ASSERT_NE(proc.control, nullptr);
    ASSERT_TRUE(proc.control->isExpanded());
    auto* e = static_cast<TorvaneCurveControlExpand3dsMax*>(proc.control->expanded);
    KovaOS::RECT r{};
    // The real window is measured, not the settings, so a place that was restored but never
    // applied would fail here.
    ASSERT_TRUE(KovaOS::getWindowRect(e->hwnd, &r));
    EXPECT_EQ(r.left, 140);
    EXPECT_EQ(r.top, 110);
    close(proc);
}

TEST_F(Rollout, NoPlaceholderOrNoComponentMakesNoDiagram) {
    FireRolloutDialogProc proc;
    open(proc, false);
    EXPECT_EQ(proc.control, nullptr);
    EXPECT_EQ(proc.container, nullptr);
    // Reset goes through the component and not the control, so it needs no diagram.
    command(kResetButton); // still a rollout: Reset works on the parameters
    EXPECT_EQ(component.resets.size(), 1u);
    close(proc);

    theHold.reset();
    FireRolloutDialogProc orphan; // no component and no map to find one
    // Opened directly, because the fixture's open would hand the procedure a component.
    dialog = openRolloutDialog(&orphan, nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(orphan.control, nullptr);
    command(kResetButton);
    // Without a component the button must not leave an empty step in the undo list.
    EXPECT_TRUE(undo().empty());
    // Destroyed directly for the same reason: the fixture's close sets the component again. It has
    // to happen while orphan still exists.
    KovaOS::destroyWindow(dialog);
}

} // namespace
} // namespace TRNGUI
