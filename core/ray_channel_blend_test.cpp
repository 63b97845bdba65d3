/*
 * Checks the blending and scaling of ray channel records against a four-slot layout whose
 * recording types log the calls they receive. The fixture gives two records value blocks of the
 * same layout and resets both to kind 0, so sums start from zero. The tests then fill fields or
 * slots, blend or scale, and compare the stored floats as well as the logged calls. Values and
 * weights are chosen to give exact floats, which is why plain equality is enough.
 */
#include "core/ray_channel_data.h"

#include <gtest/gtest.h>

#include <memory>

using KUtils::Color;
using KUtils::RayChannelData;
using KUtils::RecordingChannelType;
using Op = KUtils::RecordingChannelType::Op;

namespace {

// Four slots: a plain colour, a colour that is not accumulated, and two recording types.
class RayChannelBlend : public ::testing::Test {
protected:
    // The names are slot indices, so their order must match the order of the entries given to
    // owner below.
    enum Slot { kPlain, kNotAccumulated, kRecA, kRecB };

    // Serves the first two slots. Blending must not call it, because plain colours are added
    // directly and not-accumulated slots are skipped; scaling does call it.
    RecordingChannelType unused{3, 0.0f, 0.0f};
    RecordingChannelType recA{3, 0.0f, 0.0f};
    RecordingChannelType recB{1, 0.0f, 0.0f};
    // Declared after the types because members are initialised in declaration order and the layout
    // is built from their addresses and sizes.
    KUtils::RenderChannelLayoutOwner owner{{
        {101, &unused, 12, "plain", KUtils::kChannelPlainColor},
        {102, &unused, 12, "kept", KUtils::kChannelNotAccumulated},
        {103, &recA, recA.size(), "a"},
        {104, &recB, recB.size(), "b"},
    }};
    std::unique_ptr<unsigned char[]> ownBlock = owner.newValueBlock();
    std::unique_ptr<unsigned char[]> otherBlock = owner.newValueBlock();
    RayChannelData own{};
    RayChannelData other{};

    void SetUp() override {
        own.layout = owner.layout();
        own.values = ownBlock.get();
        other.layout = owner.layout();
        other.values = otherBlock.get();
        // The layout and values must be attached before this call, which copies the defaults into
        // the block. The logs are emptied last, so a test sees just the calls it causes.
        own.reset(0);
        other.reset(0);
        unused.clearCalls();
        recA.clearCalls();
        recB.clearCalls();
    }
    // One helper serves both records because they share the layout; the offset is the same and
    // just the block differs.
    float* slot(RayChannelData& d, int s) {
        return reinterpret_cast<float*>(d.values + owner.layout()->slots[s].offset);
    }
};

void set3(float (&f)[3], float a, float b, float c) {
    f[0] = a, f[1] = b, f[2] = c;
}

} // namespace

TEST(RenderChannelLayout, SlotFlagsSitAfterTheSize) {
    RecordingChannelType t{1, 0.0f, 0.0f};
    KUtils::RenderChannelLayoutOwner owner{{{101, &t, 4, "x", 0x2000}}};
    EXPECT_EQ(owner.layout()->slots[0].flags, 0x2000);
}

TEST_F(RayChannelBlend, WeightedSumTakesTheFirstIdAndTheMeanOfTheWeight) {
    other.channel6 = 7;
    // Bit 0 is still clear here, so id 7 is taken and the bit is set. The second call then finds
    // it set and leaves the id alone.
    own.addScaled(other, Color{1, 1, 1}, 0);
    EXPECT_EQ(own.channel6, 7);
    EXPECT_EQ(own.flags & 1u, 1u);
    other.channel6 = 9;
    own.addScaled(other, Color{1, 1, 1}, 0);
    EXPECT_EQ(own.channel6, 7);

    // A new record starts with zero sums and bit 0 clear, so its fields afterwards show a single
    // weighted contribution.
    RayChannelData fresh{};
    std::unique_ptr<unsigned char[]> block = owner.newValueBlock();
    fresh.layout = owner.layout();
    fresh.values = block.get();
    fresh.reset(0);
    set3(other.channel7, 1.5f, 2.5f, 3.5f);
    other.channel5 = 4.0f;
    other.channel10 = 6.0f;
    set3(other.channel1, 1, 2, 3);
    set3(other.channel11, 2, 2, 2);
    // Colours are weighted per component: channel1 becomes 1 * 0.5 and 3 * 1.5, that is 0.5 and
    // 4.5. Channels 5, 7 and 10 take the mean instead and keep their values.
    fresh.addScaled(other, Color{0.5f, 1.0f, 1.5f}, 0);
    // The mean of (0.5, 1, 1.5) with the factor 0.33333334 is exactly 1.
    EXPECT_EQ(fresh.channel7[0], 1.5f);
    EXPECT_EQ(fresh.channel7[2], 3.5f);
    EXPECT_EQ(fresh.channel5, 4.0f);
    EXPECT_EQ(fresh.channel10, 6.0f);
    EXPECT_EQ(fresh.channel1[0], 0.5f);
    EXPECT_EQ(fresh.channel1[2], 4.5f);
    EXPECT_EQ(fresh.channel11[1], 2.0f);
}

TEST_F(RayChannelBlend, CompositeBehindUsesTheTransmissions) {
    own.reset(1); // transmissions 1
    set3(own.channel3, 0.5f, 0.5f, 0.5f);
    set3(other.channel1, 1, 1, 1);
    set3(other.channel3, 0.5f, 0.5f, 0.5f);
    set3(other.channel8, 1, 1, 1);
    other.channel6 = 4;
    other.channel5 = 2.0f;
    // Channel1 gains 1 * 0.5, and channel3 becomes 0.5 * 0.5. Channel5 must be exactly 2, which
    // shows that the far depth left by the reset was replaced and not added to.
    own.addScaled(other, Color{1, 1, 1}, 1);
    EXPECT_EQ(own.channel1[0], 0.5f);
    EXPECT_EQ(own.channel3[0], 0.25f);
    EXPECT_EQ(own.channel6, 4);
    EXPECT_EQ(own.channel5, 2.0f);
    EXPECT_EQ(own.flags & 1u, 1u);

    // The reset also clears bit 0, so an id that stays at -1 can be put down to the mode and not
    // to an earlier contribution.
    own.reset(1);
    own.addScaled(other, Color{1, 1, 1}, 2); // mode 2 takes no id
    EXPECT_EQ(own.channel6, -1);
    EXPECT_EQ(own.flags & 1u, 0u);
}

TEST_F(RayChannelBlend, SlotsBlendInOrderAndTheFlagsLoseTheResetKind) {
    own.reset(1);
    // Guards the later check: the kind bits must be set before the blend for their absence
    // afterwards to mean anything.
    EXPECT_NE(own.flags & 6u, 0u);
    set3(*reinterpret_cast<float(*)[3]>(slot(other, kPlain)), 1, 2, 3);
    set3(*reinterpret_cast<float(*)[3]>(slot(other, kNotAccumulated)), 5, 5, 5);
    // Mode 3 composites, yet the plain slot is still weighted by w: 1 * 2 = 2 and 3 * 4 = 12.
    own.addScaled(other, Color{2, 3, 4}, 3);
    EXPECT_EQ(slot(own, kPlain)[0], 2.0f);
    EXPECT_EQ(slot(own, kPlain)[2], 12.0f);
    EXPECT_EQ(slot(own, kNotAccumulated)[0], 0.0f); // untouched
    EXPECT_TRUE(unused.calls().empty());
    EXPECT_EQ(own.flags & 6u, 0u);
    ASSERT_EQ(recA.calls().size(), 1u);
    ASSERT_EQ(recB.calls().size(), 1u);
    const RecordingChannelType::Call& a = recA.calls()[0];
    EXPECT_EQ(a.op, Op::AddScaled);
    EXPECT_EQ(a.value, slot(own, kRecA));
    EXPECT_EQ(a.input, slot(other, kRecA));
    EXPECT_EQ(a.weight[1], 3.0f);
    EXPECT_EQ(a.flagBit0, 0);
    // For an addition the log's kind field holds the blend mode.
    EXPECT_EQ(a.kind, 3);
    // Set by hand, because a blend in mode 3 leaves bit 0 clear. The second logged call must then
    // carry 1.
    own.flags |= 1;
    own.addScaled(other, Color{1, 1, 1}, 0);
    EXPECT_EQ(recB.calls()[1].flagBit0, 1);
    EXPECT_EQ(recB.calls()[1].value, slot(own, kRecB));
}

TEST_F(RayChannelBlend, ScaleCallsEachTypeOnceThenTheFixedFields) {
    set3(own.channel1, 1, 1, 1);
    set3(own.channel8, 2, 2, 2);
    set3(own.channel7, 3, 3, 3);
    own.channel5 = 3.0f;
    own.channel10 = 6.0f;
    // The mean of this weight is 1, so channels 5, 7 and 10 must come out unchanged while channel1
    // follows the single components.
    own.scale(Color{0.5f, 1.0f, 1.5f}, 2);
    EXPECT_EQ(recA.calls().size(), 1u);
    EXPECT_EQ(recB.calls().size(), 1u);
    EXPECT_EQ(unused.calls().size(), 2u); // both slots of the plain type
    EXPECT_EQ(recA.calls()[0].op, Op::Scale);
    EXPECT_EQ(recA.calls()[0].kind, 2);
    EXPECT_EQ(own.channel1[0], 0.5f);
    EXPECT_EQ(own.channel1[2], 1.5f);
    EXPECT_EQ(own.channel8[1], 2.0f);
    EXPECT_EQ(own.channel7[0], 3.0f);
    EXPECT_EQ(own.channel5, 3.0f);
    EXPECT_EQ(own.channel10, 6.0f);
}

TEST_F(RayChannelBlend, LightingResultsAddOnlyTheRegisteredChannels) {
    float* plain = slot(other, kPlain);
    plain[0] = 1, plain[1] = 2, plain[2] = 4;
    slot(other, kNotAccumulated)[0] = 9;
    slot(own, kPlain)[0] = 0.5f;
    other.channel6 = 5;
    set3(other.channel1, 3, 3, 3);
    own.flags |= 1; // the flag handed to the types is the caller's, not the record's bit
    // The plain slot becomes 0.5 + 1 * 1 = 1.5, then 2 * 0.5 = 1 and 4 * 0.25 = 1.
    KUtils::LightingResults::addScaled(own, other, Color{1, 0.5f, 0.25f}, 0);
    const float* got = slot(own, kPlain);
    EXPECT_EQ(got[0], 1.5f);
    EXPECT_EQ(got[1], 1.0f);
    EXPECT_EQ(got[2], 1.0f);
    EXPECT_EQ(slot(own, kNotAccumulated)[0], 0.0f);
    ASSERT_EQ(recA.calls().size(), 1u);
    EXPECT_EQ(recA.calls()[0].op, Op::AddScaled);
    EXPECT_EQ(recA.calls()[0].flagBit0, 0);
    EXPECT_EQ(recA.calls()[0].kind, 0);
    EXPECT_EQ(recA.calls()[0].weight[1], 0.5f);
    EXPECT_EQ(recB.calls().size(), 1u);
    // The fixed channels are not lighting results.
    EXPECT_EQ(own.channel6, -1);
    EXPECT_EQ(own.channel1[0], 0.0f);
    EXPECT_EQ(own.flags & RayChannelData::kResetKindBits, 0u);

    // A store over another layout (or none) adds nothing.
    RayChannelData bare{};
    // With bare as the source, its null layout differs from the target's; with bare as the target,
    // it has no channels. Both calls return before any type is reached, so the log keeps its
    // single entry.
    KUtils::LightingResults::addScaled(own, bare, Color{1, 1, 1}, 0);
    KUtils::LightingResults::addScaled(bare, other, Color{1, 1, 1}, 0);
    EXPECT_EQ(slot(own, kPlain)[0], 1.5f);
    EXPECT_EQ(recA.calls().size(), 1u);
}
