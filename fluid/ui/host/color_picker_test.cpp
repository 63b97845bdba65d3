// The strip's colour picker over the host's scripted colour dialog (no window system needed).
#include "fluid/ui/curve_control_testing.h"
#include "fluid/ui/host/color_picker.h"

#include <gtest/gtest.h>

#include <vector>

namespace TRNGUI {
namespace {

struct PickerTest : ::testing::Test {
    testing::DiagramFixture f{false, true};
    TorvaneColorGradientColorPicker3dsMax picker;
    void SetUp() override {
        KovaHost::clearHsvCalls();
        IxtRamps::Gradient g;
        const float red[3] = {1, 0, 0}, white[3] = {1, 1, 1};
        g.addKey(0.25f, red);
        g.addKey(0.75f, white);
        f.control->setGradient(g, false, false);
        strip().colorSelector = &picker;
        strip().OnCommand(10004, -1); // both keys selected
    }
    TorvaneColorGradient& strip() { return *f.control->gradient; }
    float component(int key, int k) { return strip().gradient.colours[k].keys[key].v; }
};

TEST_F(PickerTest, PreviewThenOkGivesTheNewColourInOneSequence) {
    KovaHost::queueHsvAnswer({AColor(0, 1, 0)}, true);
    strip().OnCommand(10006, -1);
    ASSERT_EQ(KovaHost::hsvCalls().size(), 1u);
    EXPECT_EQ(KovaHost::hsvCalls()[0].title, u"Gradient Color");
    EXPECT_FLOAT_EQ(KovaHost::hsvCalls()[0].initial.r, 1.0f); // the average of red and white
    EXPECT_FLOAT_EQ(KovaHost::hsvCalls()[0].initial.g, 0.5f);
    for (int key : {0, 1}) {
        EXPECT_FLOAT_EQ(component(key, 0), 0.0f);
        EXPECT_FLOAT_EQ(component(key, 1), 1.0f);
    }
    // The preview, then OK's 0, 1, 2.
    EXPECT_EQ(f.log.gradientPhases, (std::vector<int>{0, 0, 1, 2}));
    EXPECT_TRUE(picker.accepted);
}

TEST_F(PickerTest, PreviewThenCancelPutsTheOldColourBack) {
    KovaHost::queueHsvAnswer({AColor(0, 0, 1), AColor(0, 1, 1)}, false);
    strip().OnCommand(10006, -1);
    // Each key gets its own colour back, not the average the dialog started from.
    EXPECT_FLOAT_EQ(component(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(component(0, 1), 0.0f);
    EXPECT_FLOAT_EQ(component(1, 1), 1.0f);
    EXPECT_EQ(f.log.gradientPhases, (std::vector<int>{0, 0, 1}));
    EXPECT_FALSE(picker.accepted);
    // Without a strip nothing changes.
    picker.owner = nullptr;
    picker.ColorChanged(AColor(0, 0, 0), TRUE);
    EXPECT_FLOAT_EQ(component(0, 0), 1.0f);
}

} // namespace
} // namespace TRNGUI
