// The per-ray store of render-channel values. The renderer core owns the store (it hangs off
// the shading context) and builds its channel layout; the modules' BSDF code resets it for a
// new sample and writes channel values through the accessors below. The store's byte layout is
// shared with the core.
#pragma once

#include "core/trace_types.h"
#include "platform/kova/render_channels.h"

#include <cstddef>
#include <cstdint>

namespace KUtils {

struct RayChannelData {
    // Bits 1 and 2 hold (kind + 1) while the value block still holds the defaults of reset
    // kind 0, 1 or 2; any write through the layout's slots clears them.
    static constexpr uint32_t kResetKindBits = 6;

    uint8_t coreFields[12];
    uint32_t flags;
    const RenderChannelLayout* layout;
    // Fixed channels 1 .. 11 (9 has no field).
    float channel1[3];
    float channel2[3];
    float channel4[3];
    float channel3[3];
    float channel8[3];
    int32_t channel6;
    float channel7[3];
    float channel5;
    float channel10;
    float channel11[3];
    unsigned char* values; // the value block, where the layout's slots live

    // Prepares the store for a new sample of reset kind `kind`.
    void reset(int kind);
    // The address of a channel's value, or null when the layout has none (and for channel 9).
    void* getChannelPtr(int channel);
    // Writes a value given by channel number; its type is the channel's (three floats, one
    // float or one integer for the fixed channels).
    void setChannel(int channel, const void* value);
    // Writes an integer given by slot index; an index outside the layout does nothing.
    void setIntChannel(int slot, const int* value);
    // Copies the value of layout slot `slot` (the slot's size in bytes) into out; nothing for
    // a slot outside 0 .. slotCount - 1.
    void copyChannelValue(int slot, void* out) const;
    // Copies fixed channel `channel` (1 .. 11: three floats, or one 32-bit value for 5, 6 and
    // 10) into out; nothing for channel 9 and for other numbers.
    void getFixedChannel(int channel, void* out) const;

    // Blends another record into this one. Mode 0 adds other times w (the id, vector and two
    // scalars by the mean of w; the id only until bit 0 is set); any other mode composites
    // other behind this record through this record's transmissions (channel3 for channel1,
    // channel4 and channel11, channel8 for channel2), and mode 1 also takes the id, vector and
    // scalars of the first contribution. Registered channels blend through their slots.
    void addScaled(const RayChannelData& other, const Color& w, int mode);
    // Scales the record: registered channels through their types, the six colours by w, the
    // vector and the two scalars by the mean of w.
    void scale(const Color& w, int mode);
};

// A light evaluation's channel results added into a shade's: source's registered channels
// times w, channel by channel (channels flagged kChannelNotAccumulated skipped, plain colours
// added component-wise, others through their type's addition with flag); the fixed channels
// are left alone. Nothing unless both stores have values over the same layout.
namespace LightingResults {
void addScaled(RayChannelData& target, const RayChannelData& source, const Color& w, int flag);
} // namespace LightingResults

static_assert(offsetof(RayChannelData, flags) == 12);
static_assert(offsetof(RayChannelData, layout) == 16);
static_assert(offsetof(RayChannelData, channel1) == 24);
static_assert(offsetof(RayChannelData, channel2) == 36);
static_assert(offsetof(RayChannelData, channel4) == 48);
static_assert(offsetof(RayChannelData, channel3) == 60);
static_assert(offsetof(RayChannelData, channel8) == 72);
static_assert(offsetof(RayChannelData, channel6) == 84);
static_assert(offsetof(RayChannelData, channel7) == 88);
static_assert(offsetof(RayChannelData, channel5) == 100);
static_assert(offsetof(RayChannelData, channel10) == 104);
static_assert(offsetof(RayChannelData, channel11) == 108);
static_assert(offsetof(RayChannelData, values) == 120);
static_assert(sizeof(RayChannelData) == 128);

} // namespace KUtils
