/*
 * Checks the layout builder on small hand-made specs: the order of slots within the channel lists,
 * the packed offsets, and the default blocks. The recording type serves both as the slots' value
 * type and as the witness of which resets were made.
 */
#include "platform/kova/render_channels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace KUtils;

namespace {

// Collects slot indices in link order, so the comparisons also check the order within a list.
std::vector<int> listSlots(const RenderChannelLayout& l, int list) {
    std::vector<int> out;
    for (const RenderChannelNode* n = l.lists[list]; n; n = n->next) {
        out.push_back(n->slot);
    }
    return out;
}

} // namespace

TEST(RenderChannelLayout, ListsSlotsByNumberInLayoutOrderWithOthersInListZero) {
    RecordingChannelType t{1, 0.0f, 1.0f};
    // Channels 192 and 193 sit on either side of the last number with its own list, and 101
    // appears twice to give a list of two.
    RenderChannelLayoutOwner owner{{{101, &t, 12},
                                    {0, &t, 4},
                                    {193, &t, 4},
                                    {101, &t, 2},
                                    {192, &t, 4},
                                    {-3, &t, 4},
                                    {1, &t, 4}}};
    const RenderChannelLayout& l = *owner.layout();
    EXPECT_EQ(l.slotCount, 7);
    EXPECT_EQ(listSlots(l, 101), (std::vector<int>{0, 3}));
    EXPECT_EQ(listSlots(l, 192), (std::vector<int>{4}));
    EXPECT_EQ(listSlots(l, 1), (std::vector<int>{6}));
    EXPECT_EQ(listSlots(l, 0), (std::vector<int>{1, 2, 5})); // 0, 193 and -3
    EXPECT_TRUE(listSlots(l, 100).empty());

    // Offsets are packed at 4-byte steps: a 2-byte value still takes 4.
    const int offsets[] = {0, 12, 16, 20, 24, 28, 32};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(l.slots[i].offset, offsets[i]) << i;
        EXPECT_EQ(l.slots[i].type, &t);
    }
    // The last slot starts at 32 and takes 4 bytes; the spare byte that the owner allocates is not
    // counted.
    EXPECT_EQ(l.blockSize, 36);
}

TEST(RenderChannelLayout, DefaultBlocksComeFromTheTypesResetForEachKind) {
    RecordingChannelType colour{3, 0.0f, 1.0f};
    RecordingChannelType depth{1, 5.0f, -2.0f};
    RenderChannelLayoutOwner owner{{{110, &colour, colour.size()}, {120, &depth, depth.size()}}};
    const RenderChannelLayout& l = *owner.layout();
    // One row per reset kind: three colour floats, then the depth float at byte 12.
    const float want[3][4] = {{0, 0, 0, 5}, {1, 1, 1, -2}, {1, 1, 1, -2}};
    for (int kind = 0; kind < kChannelResetKinds; ++kind) {
        EXPECT_EQ(std::memcmp(l.defaults[kind], want[kind], sizeof want[kind]), 0) << kind;
    }
    // One reset per kind, made in kind order, so the third call is the one for kind 2.
    ASSERT_EQ(depth.calls().size(), 3u);
    EXPECT_EQ(depth.calls()[2].kind, 2);
    EXPECT_EQ(depth.calls()[2].value, static_cast<const char*>(l.defaults[2]) + 12);
}
