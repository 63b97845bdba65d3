/*
 * Exercises reset, lookup, writing and copying in the ray channel store, for the greater part over
 * a layout of eight slots. The fixture attaches that layout and its value block to a zeroed store
 * and empties the call logs; each test then performs a reset to reach known values and flags. The
 * checks watch the floats in the block, the calls logged by the recording types, and the kind bits
 * in flags, which decide whether the next reset copies the defaults. The block is read and altered
 * directly where a test must not disturb those bits.
 */
#include "core/ray_channel_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using KUtils::RayChannelData;
using KUtils::RecordingChannelType;
using Op = KUtils::RecordingChannelType::Op;

namespace {

// A render with a handful of channels: two slots of channel 101, one of the field-less
// channel 9, one of fixed channel 3, integer slots of channels 6 and 5, and two numbers
// outside 1 .. 192 that live in list 0.
class RayChannels : public ::testing::Test {
protected:
    // Slot indices in the order of the entries below. kSlotCount comes last and so doubles as the
    // first index past the end.
    enum Slot { kS101a, kS9, kS200, kS6, kS5, kS101b, kS300, kS3, kSlotCount };

    // The two types differ in their defaults: both give 0 for kind 0, but for kinds 1 and 2 the
    // colour gives 1 and the scalar -1. A slot filled from the wrong default therefore shows.
    RecordingChannelType colour{3, 0.0f, 1.0f};
    RecordingChannelType scalar{1, 0.0f, -1.0f};
    KUtils::RenderChannelLayoutOwner owner{{
        {101, &colour, colour.size(), "diffuse"},
        {9, &colour, colour.size()},
        {200, &scalar, scalar.size()},
        {6, &scalar, scalar.size()},
        {5, &scalar, scalar.size()},
        {101, &colour, colour.size(), "diffuse (second pass)"},
        {300, &scalar, scalar.size()},
        {3, &colour, colour.size()},
    }};
    // Depends on owner and must stay below it, since members are initialised in declaration order.
    std::unique_ptr<unsigned char[]> block = owner.newValueBlock();
    RayChannelData data{};

    // No reset happens here. The zeroed flags match none of the kinds 0 to 2, so a test's first
    // reset is sure to copy the defaults.
    void SetUp() override {
        data.layout = owner.layout();
        data.values = block.get();
        colour.clearCalls(); // the layout's default blocks were made through them
        scalar.clearCalls();
    }

    // Goes straight to the block without the accessors, so looking at or changing a value leaves
    // the flags untouched.
    float* slotFloats(int slot) {
        return reinterpret_cast<float*>(block.get() + owner.layout()->slots[slot].offset);
    }
    // Everything from the flags up to the value-block pointer.
    std::string fixedBytes() const {
        // The range runs from offset 24 to 120, which is 96 bytes. Comparing them as one string
        // shows a stray write to any fixed field.
        const auto* p = reinterpret_cast<const char*>(&data);
        return std::string(p + offsetof(RayChannelData, channel1),
                           offsetof(RayChannelData, values) - offsetof(RayChannelData, channel1));
    }
    // A count of zero proves that a value arrived without the types, as when reset copies a
    // default block.
    size_t callCount() const { return colour.calls().size() + scalar.calls().size(); }
};

// Three different components, so a swapped or shortened copy is noticed.
const float kRed[3] = {0.25f, 0.5f, 0.75f};

} // namespace

TEST_F(RayChannels, FixedChannelAddressesAndTheFieldlessChannelNine) {
    struct Case {
        int channel;
        const void* field;
    };
    // The expected addresses come from the fields themselves and thus check the offset table
    // independently. A swapped pair such as channels 3 and 4, whose fields are not in number
    // order, would fail here.
    const Case cases[] = {{1, data.channel1},    {2, data.channel2},  {3, data.channel3},
                          {4, data.channel4},    {5, &data.channel5}, {6, &data.channel6},
                          {7, data.channel7},    {8, data.channel8},  {9, nullptr},
                          {10, &data.channel10}, {11, data.channel11}};
    data.reset(1);
    for (const Case& c : cases) {
        EXPECT_EQ(data.getChannelPtr(c.channel), c.field) << c.channel;
        // Kind 1 sets the flags to 2 * 1 + 2 = 4.
        EXPECT_EQ(data.flags, 4u) << "reading a fixed address keeps the flags, channel "
                                  << c.channel;
    }
}

TEST_F(RayChannels, SettingChannelNineWritesOnlyItsLayoutSlot) {
    data.reset(1);
    const std::string before = fixedBytes();
    data.setChannel(9, kRed);
    // Channel 9 passes the range test but has no field, so the fixed bytes must not change while
    // its slot still receives the value.
    EXPECT_EQ(fixedBytes(), before);
    ASSERT_EQ(colour.calls().size(), 1u);
    EXPECT_EQ(colour.calls()[0].op, Op::Set);
    EXPECT_EQ(colour.calls()[0].value, slotFloats(kS9));
    EXPECT_EQ(slotFloats(kS9)[2], 0.75f);
    EXPECT_EQ(data.flags & RayChannelData::kResetKindBits, 0u);
}

TEST_F(RayChannels, DefaultsAfterEachResetKind) {
    struct Case {
        int kind;
        float ch3, ch5, ch8, ch10, slot101, slot200;
        uint32_t flags;
    };
    // Each row asks for a different kind than the one before, so each reset really copies the
    // block. The last row shows that values from kind 2 do not linger.
    const Case cases[] = {
        {0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2},
        {1, 1.0f, -1e18f, 1.0f, 1.0f, 1.0f, -1.0f, 4},
        {2, 1.0f, -1e18f, 1.0f, 1.0f, 1.0f, -1.0f, 6},
        {0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2}, // back from kind 2
    };
    data.flags = 1; // a stale bit outside the kind bits is overwritten too
    for (const Case& c : cases) {
        // Spoils two fields before each reset, so that zeros and -1 found afterwards were written
        // by this reset and not left by the last.
        std::memset(data.channel1, 0x7F, 12);
        data.channel6 = 42;
        data.reset(c.kind);
        const std::string k = "kind " + std::to_string(c.kind);
        EXPECT_EQ(data.flags, c.flags) << k;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(data.channel3[i], c.ch3) << k;
            EXPECT_EQ(data.channel8[i], c.ch8) << k;
            EXPECT_EQ(data.channel1[i], 0.0f) << k;
            EXPECT_EQ(data.channel2[i], 0.0f) << k;
            EXPECT_EQ(data.channel4[i], 0.0f) << k;
            EXPECT_EQ(data.channel7[i], 0.0f) << k;
            EXPECT_EQ(data.channel11[i], 0.0f) << k;
            EXPECT_EQ(slotFloats(kS101a)[i], c.slot101) << k;
        }
        EXPECT_EQ(data.channel6, -1) << k;
        EXPECT_EQ(data.channel5, c.ch5) << k;
        EXPECT_EQ(data.channel10, c.ch10) << k;
        EXPECT_EQ(slotFloats(kS200)[0], c.slot200) << k;
    }
    data.reset(1);
    uint32_t bits;
    // Reads the bits through memcpy, because the exact pattern matters here and not just a float
    // that compares equal.
    std::memcpy(&bits, &data.channel5, 4);
    EXPECT_EQ(bits, 0xDD5E0B6Bu);
    EXPECT_EQ(callCount(), 0u) << "kinds 0 .. 2 copy the default block, no type calls";
}

TEST_F(RayChannels, SecondResetCopiesOnlyAfterAWrite) {
    // A value poked into the block behind the accessors' back shows whether a reset copied.
    const int one = 1;
    // One row names an action between two resets of the same kind and says whether the second must
    // copy the defaults again.
    struct Case {
        const char* between;
        std::function<void(RayChannelData&)> action;
        bool copies;
    };
    // The rows that expect a copy change a layout slot or hand out its address. The others touch a
    // fixed field alone, or name a channel or slot that does not exist, and so must leave the kind
    // bits standing.
    const Case cases[] = {
        {"nothing", [](RayChannelData&) {}, false},
        {"setChannel 101", [](RayChannelData& d) { d.setChannel(101, kRed); }, true},
        {"getChannelPtr 101", [](RayChannelData& d) { d.getChannelPtr(101); }, true},
        {"getChannelPtr 200 (list 0)", [](RayChannelData& d) { d.getChannelPtr(200); }, true},
        {"setIntChannel of a layout slot", [&](RayChannelData& d) { d.setIntChannel(kS6, &one); },
         true},
        {"getChannelPtr of a fixed channel", [](RayChannelData& d) { d.getChannelPtr(1); }, false},
        {"setChannel of a fixed channel without slots",
         [](RayChannelData& d) { d.setChannel(2, kRed); }, false},
        {"setChannel of an absent channel", [](RayChannelData& d) { d.setChannel(150, kRed); },
         false},
        {"getChannelPtr of an absent channel", [](RayChannelData& d) { d.getChannelPtr(777); },
         false},
        {"setIntChannel past the last slot",
         [&](RayChannelData& d) { d.setIntChannel(kSlotCount, &one); }, false},
    };
    for (const Case& c : cases) {
        data.reset(1);
        c.action(data);
        // The default of this slot for kind 1 is -1. After the second reset, -1 means that the
        // block was copied and 99 that the copy was skipped. A 99 left over from an earlier row
        // does no harm, as it is written anew each time.
        slotFloats(kS300)[0] = 99.0f;
        data.reset(1);
        EXPECT_EQ(slotFloats(kS300)[0], c.copies ? -1.0f : 99.0f) << c.between;
    }
    // A different kind always copies.
    data.reset(1);
    slotFloats(kS300)[0] = 99.0f;
    // Kinds 1 and 2 have the same defaults for this slot, but the flags hold 4 and kind 2 wants 6,
    // so the copy takes place.
    data.reset(2);
    EXPECT_EQ(slotFloats(kS300)[0], -1.0f);
}

TEST_F(RayChannels, KindsAboveTwoResetEverySlotLastToFirst) {
    RecordingChannelType shared{1, 0.0f, 1.0f};
    // One type serves the three slots so that a single log shows the order across them. Channel
    // 500 lies outside the listed range, which must make no difference to a walk over slots.
    KUtils::RenderChannelLayoutOwner three{{{20, &shared, 4}, {30, &shared, 4}, {500, &shared, 4}}};
    auto values = three.newValueBlock();
    RayChannelData d{};
    d.layout = three.layout();
    d.values = values.get();
    for (int round = 0; round < 2; ++round) { // no skipping: the flags never match these kinds
        shared.clearCalls();
        d.reset(3);
        // 2 * 3 + 2 = 8 has neither kind bit set, so the second round finds no match and calls the
        // types again.
        EXPECT_EQ(d.flags, 8u);
        ASSERT_EQ(shared.calls().size(), 3u);
        for (int i = 0; i < 3; ++i) {
            const auto& call = shared.calls()[size_t(i)];
            EXPECT_EQ(call.op, Op::Reset);
            EXPECT_EQ(call.kind, 3);
            // Call 0 must be for slot 2 and call 2 for slot 0.
            EXPECT_EQ(call.value, values.get() + three.layout()->slots[2 - i].offset) << i;
        }
        EXPECT_EQ(d.channel3[0], 1.0f);
    }
}

TEST_F(RayChannels, ChannelsOutsideTheListedRangeAreFoundThroughListZero) {
    data.reset(1);
    EXPECT_EQ(data.getChannelPtr(200), slotFloats(kS200));
    EXPECT_EQ(data.getChannelPtr(300), slotFloats(kS300));
    // Channel 250 belongs to list 0 but has no slot there, so the search runs past the nodes of
    // 200 and 300 and ends with null.
    EXPECT_EQ(data.getChannelPtr(250), nullptr);
    EXPECT_EQ(data.getChannelPtr(0), nullptr);
    EXPECT_EQ(data.getChannelPtr(-6), nullptr);
    EXPECT_EQ(data.getChannelPtr(150), nullptr); // a listed number with an empty list

    const float v = 7.5f;
    data.setChannel(300, &v);
    ASSERT_EQ(scalar.calls().size(), 1u);
    EXPECT_EQ(scalar.calls()[0].value, slotFloats(kS300));
    EXPECT_EQ(slotFloats(kS300)[0], 7.5f);
    // Both slots hang in list 0, so this shows that the write compares channel numbers instead of
    // filling the whole list.
    EXPECT_EQ(slotFloats(kS200)[0], -1.0f);
}

TEST_F(RayChannels, SetChannelWritesTheFixedFieldAndEverySlotOfTheNumber) {
    data.reset(0);
    data.setChannel(101, kRed);
    // Two calls for one write, because channel 101 has two slots. They are reached in the order in
    // which the slots were registered.
    ASSERT_EQ(colour.calls().size(), 2u);
    EXPECT_EQ(colour.calls()[0].value, slotFloats(kS101a));
    EXPECT_EQ(colour.calls()[1].value, slotFloats(kS101b));
    EXPECT_EQ(colour.calls()[1].input, kRed);
    EXPECT_EQ(data.getChannelPtr(101), slotFloats(kS101a)); // the first node of the list

    colour.clearCalls();
    data.setChannel(3, kRed);
    // Channel 3 has a field and a slot, and both must receive the value. The type is called once,
    // as the field is filled by a plain copy.
    EXPECT_EQ(std::memcmp(data.channel3, kRed, 12), 0);
    ASSERT_EQ(colour.calls().size(), 1u);
    EXPECT_EQ(colour.calls()[0].value, slotFloats(kS3));

    const float depth = 12.0f;
    const int id = 77;
    // These fields hold four bytes each. Channel6 starts at offset 84 and channel7 at 88, so a
    // twelve-byte copy would spill into the vector checked below.
    data.setChannel(5, &depth);
    data.setChannel(6, &id);
    EXPECT_EQ(data.channel5, 12.0f);
    EXPECT_EQ(data.channel6, 77);
    EXPECT_EQ(data.channel4[0], 0.0f); // the three-float neighbours are untouched
    EXPECT_EQ(data.channel7[0], 0.0f);
}

TEST_F(RayChannels, SetIntChannelBySlot) {
    data.reset(1);
    const std::string before = fixedBytes();
    const int value = 0x3F800000; // the bits of 1.0f
    // Covers an index below the range, the first one past it (8) and one far beyond. None may
    // change the fields, the flags or the log.
    for (int slot : {-1, int(kSlotCount), 1000}) {
        data.setIntChannel(slot, &value);
        EXPECT_EQ(data.flags, 4u) << slot;
    }
    EXPECT_EQ(fixedBytes(), before);
    EXPECT_EQ(callCount(), 0u);

    data.setIntChannel(kS6, &value); // channel 6: the fixed integer
    EXPECT_EQ(data.channel6, 0x3F800000);
    // The kind bits go even though just the fixed field was written; the next reset to kind 1
    // therefore copies the block once more.
    EXPECT_EQ(data.flags, 0u);
    data.setIntChannel(kS5, &value); // channel 5: the same 32 bits as a float
    EXPECT_EQ(data.channel5, 1.0f);
    EXPECT_EQ(callCount(), 0u);
    // -1 is the scalar's default for kind 1, so the redirected write did not reach the slot.
    EXPECT_EQ(slotFloats(kS6)[0], -1.0f); // the slots themselves keep their values

    data.setIntChannel(kS200, &value); // any other slot: through its type
    ASSERT_EQ(scalar.calls().size(), 1u);
    EXPECT_EQ(scalar.calls()[0].value, slotFloats(kS200));
    // The type takes the integer's storage as its own value, so the bits of 1.0f read back as 1.
    EXPECT_EQ(slotFloats(kS200)[0], 1.0f);
}

TEST_F(RayChannels, CopyChannelValueBySlotAndFixedChannelReads) {
    data.reset(1);
    data.setChannel(101, kRed);
    // The slot holds three floats; the fourth element is there to catch a copy that runs too far.
    float out[4] = {-1, -1, -1, -1};
    data.copyChannelValue(kS101a, out);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[2], 0.75f);
    EXPECT_EQ(out[3], -1.0f) << "the slot's size only";

    float untouched[4] = {-1, -1, -1, -1};
    data.copyChannelValue(-1, untouched);
    data.copyChannelValue(kSlotCount, untouched);
    data.copyChannelValue(kSlotCount + 1000, untouched);
    for (float v : untouched) {
        EXPECT_EQ(v, -1.0f);
    }

    struct Case {
        int channel;
        int floats; // what a read writes: 3 floats, 1 32-bit value or nothing
    };
    const Case cases[] = {{1, 3}, {2, 3}, {3, 3},  {4, 3},  {5, 1}, {6, 1}, {7, 3},
                          {8, 3}, {9, 0}, {10, 1}, {11, 3}, {0, 0}, {12, 0}};
    for (const Case& c : cases) {
        // Sixteen bytes leave four spare ones after the largest field, which takes twelve.
        unsigned char bytes[16];
        std::memset(bytes, 0xAB, sizeof bytes);
        data.getFixedChannel(c.channel, bytes);
        // Counted for the rows that must write nothing. For the others the bytes are compared with
        // the field itself.
        int changed = 0;
        for (unsigned char b : bytes) {
            changed += b != 0xAB;
        }
        const void* field = data.getChannelPtr(c.channel);
        if (c.floats == 0) {
            EXPECT_EQ(changed, 0) << c.channel;
            if (c.channel == 9) {
                EXPECT_EQ(field, nullptr);
            }
        } else {
            ASSERT_NE(field, nullptr) << c.channel;
            EXPECT_EQ(std::memcmp(bytes, field, size_t(4 * c.floats)), 0) << c.channel;
            // Looks at the first byte after the value: index 12 behind three floats, index 4
            // behind a single value.
            EXPECT_EQ(bytes[4 * c.floats], 0xAB) << "nothing past the field, channel " << c.channel;
        }
    }
}
