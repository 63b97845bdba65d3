/*
 * Resets, reads and writes a ray's channel values, which live in two places: fixed fields inside
 * the store and a separate value block addressed through the layout's slots. Fixed numbers are
 * resolved through a table of offsets, other numbers through the layout's lists of slots, where
 * list 0 serves those outside the listed range. Two bits of flags tie the methods together: reset
 * notes which defaults the block holds, slot writes clear that note, and the next reset skips the
 * copy if the note still matches. Layout and value block must be attached before a reset or any
 * slot access.
 */
#include "core/ray_channel_data.h"

#include <cstring>

namespace KUtils {

namespace {

// Where fixed channel n lives in the store and how many bytes it holds; channel 9 has none.
struct FixedChannel {
    size_t offset;
    size_t bytes;
};
// Indexed by the channel number itself, so entry 0 is a placeholder and the order differs from
// that of the fields in the struct. An entry of 0 bytes means that the number has no field, and
// its offset must not be used.
constexpr FixedChannel kFixedChannels[12] = {
    {0, 0},
    {offsetof(RayChannelData, channel1), 12},
    {offsetof(RayChannelData, channel2), 12},
    {offsetof(RayChannelData, channel3), 12},
    {offsetof(RayChannelData, channel4), 12},
    {offsetof(RayChannelData, channel5), 4},
    {offsetof(RayChannelData, channel6), 4},
    {offsetof(RayChannelData, channel7), 12},
    {offsetof(RayChannelData, channel8), 12},
    {0, 0},
    {offsetof(RayChannelData, channel10), 4},
    {offsetof(RayChannelData, channel11), 12},
};

// -1e18 as the core writes it.
constexpr uint32_t kFarDepthBits = 0xDD5E0B6Bu;

void setFloats(float (&field)[3], float v) {
    field[0] = field[1] = field[2] = v;
}

void* slotValue(RayChannelData& d, int slot) {
    return d.values + d.layout->slots[slot].offset;
}

} // namespace

void RayChannelData::reset(int kind) {
    // Kinds 0, 1 and 2 give 2, 4 and 6, which fit the mask. Kind 3 gives 8, which the masked flags
    // can never equal, so such kinds reset their slots each time.
    const uint32_t wanted = uint32_t(2 * kind + 2);
    const RenderChannelLayout& l = *layout;
    // A match means the block still holds these defaults, and the copy is saved. The fixed fields
    // below are rewritten in either case.
    if ((flags & kResetKindBits) != wanted) {
        if (kind >= 0 && kind < kChannelResetKinds) {
            if (l.blockSize > 0) {
                std::memcpy(values, l.defaults[kind], size_t(l.blockSize));
            }
        } else {
            for (int i = l.slotCount - 1; i >= 0; --i) {
                l.slots[i].type->resetValue(slotValue(*this, i), kind);
            }
        }
    }
    // The whole word is replaced, so bit 0 goes too and the next blend counts as a first
    // contribution.
    flags = wanted;

    // For kinds other than 0 the transmissions start at 1, so the first record composited behind
    // comes through undimmed.
    const float one = kind != 0 ? 1.0f : 0.0f;
    setFloats(channel1, 0.0f);
    setFloats(channel2, 0.0f);
    setFloats(channel4, 0.0f);
    setFloats(channel7, 0.0f);
    setFloats(channel11, 0.0f);
    setFloats(channel3, one);
    setFloats(channel8, one);
    channel6 = -1;
    if (kind != 0) {
        // Copies the bit pattern; an assignment would convert the integer to a different float.
        std::memcpy(&channel5, &kFarDepthBits, sizeof channel5);
    } else {
        channel5 = 0.0f;
    }
    channel10 = one;
}

void* RayChannelData::getChannelPtr(int channel) {
    // Fixed numbers are answered from the store itself, even if the layout also has a slot for
    // them, and the flags stay as they are.
    if (channel >= 1 && channel <= 11) {
        const FixedChannel& f = kFixedChannels[channel];
        return f.bytes ? reinterpret_cast<unsigned char*>(this) + f.offset : nullptr;
    }
    if (channel >= 1 && channel <= kMaxListedChannel) {
        const RenderChannelNode* node = layout->lists[channel];
        if (!node) {
            return nullptr;
        }
        // The caller may write through the returned address, so the block counts as changed from
        // here on. Fetch the address again after a reset before writing, or the write goes
        // unnoticed by the flags.
        flags &= ~kResetKindBits;
        return slotValue(*this, node->slot);
    }
    // List 0 mixes different channel numbers, so each node's slot has to be compared. The first
    // match wins.
    for (const RenderChannelNode* node = layout->lists[0]; node; node = node->next) {
        if (layout->slots[node->slot].channel == channel) {
            flags &= ~kResetKindBits;
            return slotValue(*this, node->slot);
        }
    }
    return nullptr;
}

void RayChannelData::setChannel(int channel, const void* value) {
    // Tracks slot writes only. A fixed field lies outside the value block and is rewritten by each
    // reset, so changing it does not affect the kind bits.
    bool written = false;
    if (channel >= 1 && channel <= kMaxListedChannel) {
        if (channel <= 11 && kFixedChannels[channel].bytes) {
            const FixedChannel& f = kFixedChannels[channel];
            std::memcpy(reinterpret_cast<unsigned char*>(this) + f.offset, value, f.bytes);
        }
        // A number can have several slots, and each one gets the value. A fixed number with slots
        // is written to both its field and those slots.
        for (const RenderChannelNode* node = layout->lists[channel]; node; node = node->next) {
            layout->slots[node->slot].type->setValue(slotValue(*this, node->slot), value);
            written = true;
        }
    } else {
        for (const RenderChannelNode* node = layout->lists[0]; node; node = node->next) {
            const RenderChannelSlot& slot = layout->slots[node->slot];
            if (slot.channel == channel) {
                slot.type->setValue(slotValue(*this, node->slot), value);
                written = true;
            }
        }
    }
    if (written) {
        flags &= ~kResetKindBits;
    }
}

void RayChannelData::setIntChannel(int slot, const int* value) {
    if (slot < 0 || slot >= layout->slotCount) {
        return;
    }
    const RenderChannelSlot& s = layout->slots[slot];
    // Slots of channels 6 and 5 are redirected to the fixed fields, and their places in the value
    // block keep what they held.
    if (s.channel == 6) {
        channel6 = *value;
    } else if (s.channel == 5) {
        // The integer's bits are taken over unconverted: 0x3F800000 becomes 1.0f.
        std::memcpy(&channel5, value, sizeof channel5);
    } else {
        s.type->setValue(slotValue(*this, slot), value);
    }
    flags &= ~kResetKindBits;
}

void RayChannelData::copyChannelValue(int slot, void* out) const {
    if (!layout || slot < 0 || slot >= layout->slotCount || !out) {
        return;
    }
    const RenderChannelSlot& s = layout->slots[slot];
    // The slot's own size decides how much is written, so out needs room for that many bytes.
    if (s.size > 0) {
        std::memcpy(out, values + s.offset, size_t(s.size));
    }
}

void RayChannelData::getFixedChannel(int channel, void* out) const {
    if (channel < 1 || channel > 11 || !out) {
        return;
    }
    const FixedChannel& f = kFixedChannels[channel];
    if (f.bytes) {
        std::memcpy(out, reinterpret_cast<const unsigned char*>(this) + f.offset, f.bytes);
    }
}

} // namespace KUtils
