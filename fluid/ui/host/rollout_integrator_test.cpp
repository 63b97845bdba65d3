// Edits of a rollout's diagram written into the parameters with undo, through the rollout
// dialog's messages (no window system needed: the control runs over the model handler).
#include "fluid/render/testing/fake_render_params.h"
#include "fluid/ui/curve_control_testing.h"
#include "fluid/ui/host/color_picker.h"
#include "fluid/ui/host/rollout_integrator.h"
#include "platform/host/hold.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TRNGUI {
namespace {

// The window procedure finds the integrator through this pointer. It is null while the window is
// being created and destroyed, so those messages go straight to defWindowProc.
RenderDiagramIntegratorMax* g_integrator = nullptr;

// The rollout dialog's part: every message goes to the integrator.
KovaOS::LRESULT rolloutProc(KovaOS::HWND h, KovaOS::UINT msg, KovaOS::WPARAM w, KovaOS::LPARAM l) {
    if (g_integrator) {
        g_integrator->handleMessage(msg, 0.0f, w);
    }
    return KovaOS::defWindowProc(h, msg, w, l);
}

struct RolloutTest : ::testing::Test {
    renderTesting::FakeRenderParams params;
    RenderDiagramIntegratorMax integrator;
    KovaOS::HWND dialog = nullptr;
    void SetUp() override {
        theHold.reset();
        // A window class stays registered for the whole process, while SetUp runs once per test,
        // hence the static flag.
        static bool registered = false;
        if (!registered) {
            KovaOS::WndClass wc;
            wc.lpfnWndProc = rolloutProc;
            wc.lpszClassName = u"RolloutTestDialog";
            KovaOS::registerClass(&wc);
            registered = true;
        }
        dialog = KovaOS::createWindowEx(0, u"RolloutTestDialog", u"", 0, 0, 0, 100, 100, nullptr,
                                        nullptr, nullptr, nullptr);
        // With kind 0 and "earg" as the source name, channel 1 selects the epower_t and ecolor_t
        // arrays filled below.
        params.set("earg", 1).set("darg", 2);
        params.setArray("epower_t.epower_t_p", {0.0, 1.0});
        params.setArray("epower_t.epower_t_v", {0.0, 1.0});
        params.setArray("epower_t.epower_t_i", {1, 1});
        params.setArray("ecolor_t.ecolor_tp", {0.25, 0.75});
        params.setArray("ecolor_t.ecolor_tc", {1, 0, 0, 1, 1, 1});
        // Colours are stored flat, three numbers to a key: the six values above are red for key 0
        // and white for key 1.
        params.widths["ecolor_t.ecolor_tc"] = 3;
        integrator.kind = 0;
        integrator.sourceParamName = "earg";
        integrator.params = &params;
        integrator.hwnd = dialog;
        g_integrator = &integrator;
    }
    void TearDown() override {
        // Cleared before the window goes, so that messages sent during destruction don't reach the
        // integrator.
        g_integrator = nullptr;
        KovaOS::destroyWindow(dialog);
    }
    // Keeps only the accepted steps, in order; "accept " is seven characters, so substr(7) leaves
    // the step's name.
    std::vector<std::string> undo() const {
        std::vector<std::string> out;
        for (const std::string& r : theHold.record()) {
            if (r.rfind("accept ", 0) == 0) {
                out.push_back(r.substr(7));
            }
        }
        return out;
    }
};

TEST_F(RolloutTest, ADragIsOneUndoStepAndAnAddedPointResizesEveryArray) {
    testing::DiagramFixture f;
    IxtRamps::MultiCurve c;
    c.insertPoint(0, IxtRamps::Linear, 0.0f, 0.0f);
    c.insertPoint(1, IxtRamps::Linear, 1.0f, 1.0f);
    f.setCurve(c);
    // Leaves the integrator as the only listener, so each parameter write in the test comes from
    // it.
    f.control->clearListeners();
    f.control->addListener(&integrator);
    // Drag the key at (1, 1), pixel (400, 0), down by 50 pixels: y = 0.75.
    TorvaneMulticurveEditor& ed = f.editor();
    // The key takes the pointer's position, not the distance travelled. Released at row 50 of 200
    // it lands on 1 - 50/200 = 0.75, where the 49 rows moved would give 0.755; column 399 of 400
    // gives x = 0.9975.
    ed.OnLButtonDown(399, 1, 0, 0);
    ed.OnMouseMove(399, 30, 0, 0);
    ed.OnMouseMove(399, 50, 0, 0);
    ed.OnLButtonUp(399, 50, 0, 0);
    // Press, two moves and release leave one accepted step, because only the first phase opens the
    // hold and only the last one closes it.
    EXPECT_EQ(undo(), std::vector<std::string>{"Curve Parameter Change"});
    EXPECT_EQ(theHold.record().front(), "begin");
    EXPECT_NEAR(params.values["epower_t.epower_t_v"][1], 0.75, 1e-6);
    EXPECT_NEAR(params.values["epower_t.epower_t_p"][1], 399.0 / 400, 1e-6);
    const double x = double(399.0f / 400.0f); // stored as the float the curve holds

    ed.OnLButtonDblClk(200, 100, 0, 0); // a spline key at (0.5, 0.5)
    EXPECT_EQ(undo(),
              (std::vector<std::string>{"Curve Parameter Change", "Curve Parameter Change"}));
    // The new key is inserted at index 1 and pushes the dragged one to index 2. This comparison is
    // exact, so x has to be the float quotient widened to double; 399.0 / 400 in double would
    // differ.
    EXPECT_EQ(params.values["epower_t.epower_t_p"], (std::vector<double>{0.0, 0.5, x}));
    EXPECT_EQ(params.values["epower_t.epower_t_v"].size(), 3u);
    EXPECT_EQ(params.values["epower_t.epower_t_i"], (std::vector<double>{1, 3, 1}));
    EXPECT_FALSE(theHold.Holding());
}

TEST_F(RolloutTest, AColourChosenForTwoKeysIsOneStepHoldingBoth) {
    testing::DiagramFixture f{false, true};
    // Positions and colours equal the stored arrays and the key count stays 2, so this goes
    // through the element-by-element comparison and not the resize.
    IxtRamps::Gradient g;
    const float red[3] = {1, 0, 0}, white[3] = {1, 1, 1};
    g.addKey(0.25f, red);
    g.addKey(0.75f, white);
    f.control->setGradient(g, false, false);
    f.control->clearListeners();
    f.control->addListener(&integrator);
    TorvaneColorGradientColorPicker3dsMax picker;
    f.control->gradient->colorSelector = &picker;
    f.control->gradient->OnCommand(10004, -1);
    KovaHost::clearHsvCalls();
    // The answer must be queued before command 10006 asks for it. One answer is queued, yet both
    // keys end up blue, so the single chosen colour is applied to each selected key.
    KovaHost::queueHsvAnswer({AColor(0, 0, 1)}, true);
    f.control->gradient->OnCommand(10006, -1);
    EXPECT_EQ(undo(), std::vector<std::string>{"Gradient Parameter Change"});
    EXPECT_EQ(params.values["ecolor_t.ecolor_tc"], (std::vector<double>{0, 0, 1, 0, 0, 1}));
}

TEST_F(RolloutTest, NamesByChannelAndNothingWithoutThem) {
    // Channel 10 is the fourth row, which shows that the code is mapped to a row and not used as
    // an index.
    EXPECT_STREQ(rolloutCurveNames(0, 10)->kinds, "epower_f.epower_f_i");
    EXPECT_STREQ(rolloutCurveNames(2, 3)->positions, "tpower_v.tpower_v_p");
    EXPECT_STREQ(rolloutGradientNames(1, 2)->colours, "dcolor_s.dcolor_sc");
    EXPECT_STREQ(rolloutGradientNames(0, 1)->positions, "ecolor_t.ecolor_tp");
    EXPECT_EQ(rolloutCurveNames(1, 1), nullptr); // smoke colour has no curve
    EXPECT_EQ(rolloutGradientNames(2, 1), nullptr);
    EXPECT_EQ(rolloutCurveNames(0, 7), nullptr);
    // Channel 7: nothing written, though the hold opens and closes.
    params.set("earg", 7);
    IxtRamps::MultiCurve c;
    c.insertPoint(0, IxtRamps::Linear, 0.5f, 0.5f);
    // Runs the whole path: curveChanged sends the message, rolloutProc hands it on, and phase 3
    // begins and accepts around a write that finds no names.
    integrator.curveChanged(c, 3);
    EXPECT_EQ(params.values["epower_t.epower_t_p"], (std::vector<double>{0.0, 1.0}));
    // Detached: messages change nothing.
    integrator.detach();
    // detach cleared hwnd, so this call only stores the curve and sends no message.
    integrator.curveChanged(c, 3);
    EXPECT_EQ(integrator.hwnd, nullptr);
}

} // namespace
} // namespace TRNGUI
