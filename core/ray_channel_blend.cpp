// Whole-record arithmetic of the per-ray channel store, used to composite volume samples.
#include "core/ray_channel_data.h"

namespace KUtils {

namespace {

// The mean of a weight colour, with the factor the shaders have always used.
float mean(const Color& w) {
    // The channels that hold one number, or a vector that is not a colour, cannot take a weight
    // per component, so they are weighted by this instead.
    return (w.r + w.g + w.b) * 0.33333334f;
}

void addWeighted(float (&to)[3], const float (&from)[3], const float (&w)[3]) {
    for (int i = 0; i < 3; ++i) {
        to[i] += from[i] * w[i];
    }
}

void multiply(float (&to)[3], const float (&by)[3]) {
    for (int i = 0; i < 3; ++i) {
        to[i] *= by[i];
    }
}

// A record without a layout, or with one that has no slots, still has its fixed channels blended
// and scaled; RayChannelData's addScaled and scale then skip just the slot work.
bool hasChannels(const RayChannelData& d) {
    return d.layout && d.layout->slotCount > 0;
}

// The registered channels of other times weight into to's (same layout): not-accumulated ones
// skipped, plain colours added, the others through their type.
void addSlots(RayChannelData& to, const RayChannelData& other, const float (&weight)[3],
              int flagBit0, int mode) {
    // Only to's layout is read, and its offsets index both value blocks, so the caller has to
    // ensure that both blocks were laid out alike.
    const RenderChannelLayout& l = *to.layout;
    for (int i = 0; i < l.slotCount; ++i) {
        const RenderChannelSlot& slot = l.slots[i];
        if (slot.flags & kChannelNotAccumulated) {
            continue;
        }
        void* own = to.values + slot.offset;
        const void* theirs = other.values + slot.offset;
        if (slot.flags & kChannelPlainColor) {
            float* dst = static_cast<float*>(own);
            const float* src = static_cast<const float*>(theirs);
            for (int c = 0; c < 3; ++c) {
                dst[c] += src[c] * weight[c];
            }
        } else if (slot.type) {
            slot.type->addScaled(own, theirs, weight, flagBit0, mode);
        }
    }
    // The block no longer holds reset defaults. With the kind bits cleared, the next reset to kind
    // 0, 1 or 2 copies them again instead of skipping the copy. Bit 0 is left alone.
    to.flags &= ~RayChannelData::kResetKindBits;
}

} // namespace

void RayChannelData::addScaled(const RayChannelData& other, const Color& w, int mode) {
    const float weight[3] = {w.r, w.g, w.b};
    if (hasChannels(*this)) {
        // Slots get w as their weight in every mode, and the mode is merely passed on to the
        // types. Bit 0 is read before the code below can set it, so a first contribution reaches
        // the types with 0.
        addSlots(*this, other, weight, int(flags & 1), mode);
    }

    if (mode == 0) {
        addWeighted(channel1, other.channel1, weight);
        addWeighted(channel2, other.channel2, weight);
        addWeighted(channel4, other.channel4, weight);
        addWeighted(channel3, other.channel3, weight);
        addWeighted(channel8, other.channel8, weight);
        addWeighted(channel11, other.channel11, weight);
        // An id cannot be averaged, so the first contribution's id stays: 7 followed by 9 leaves
        // 7.
        if (!(flags & 1)) {
            channel6 = other.channel6;
        }
        const float m = mean(w);
        for (int i = 0; i < 3; ++i) {
            channel7[i] += other.channel7[i] * m;
        }
        channel5 += other.channel5 * m;
        channel10 += other.channel10 * m;
        flags |= 1;
        return;
    }

    // Behind this record: its transmissions weigh the contribution before they change.
    addWeighted(channel1, other.channel1, channel3);
    addWeighted(channel4, other.channel4, channel3);
    addWeighted(channel11, other.channel11, channel3);
    addWeighted(channel2, other.channel2, channel8);
    // These products must follow the sums above. With channel3 at 0.5 and an incoming channel1 of
    // 1 and channel3 of 0.5, channel1 gains 0.5 and channel3 drops to 0.25, the weight for the
    // next record behind.
    multiply(channel3, other.channel3);
    multiply(channel8, other.channel8);
    // These values are assigned rather than added and take no weight. Setting bit 0 keeps later
    // records behind from replacing them.
    if (mode == 1 && !(flags & 1)) {
        channel6 = other.channel6;
        for (int i = 0; i < 3; ++i) {
            channel7[i] = other.channel7[i];
        }
        channel5 = other.channel5;
        channel10 = other.channel10;
        flags |= 1;
    }
}

void LightingResults::addScaled(RayChannelData& target, const RayChannelData& source,
                                const Color& w, int flag) {
    // Layouts are compared by address, so equal layouts built separately count as different. A
    // null layout on the target is ruled out first, so a source layout that matches is not null
    // either.
    if (!hasChannels(target) || source.layout != target.layout || !target.values ||
        !source.values) {
        return;
    }
    const float weight[3] = {w.r, w.g, w.b};
    addSlots(target, source, weight, flag, 0);
}

void RayChannelData::scale(const Color& w, int mode) {
    const float weight[3] = {w.r, w.g, w.b};
    if (hasChannels(*this)) {
        const RenderChannelLayout& l = *layout;
        // Slot flags are ignored here, unlike in addSlots: plain colours and not-accumulated
        // channels are scaled through their types too.
        for (int i = 0; i < l.slotCount; ++i) {
            if (l.slots[i].type) {
                l.slots[i].type->scale(values + l.slots[i].offset, weight, mode);
            }
        }
    }
    multiply(channel1, weight);
    multiply(channel2, weight);
    multiply(channel4, weight);
    multiply(channel3, weight);
    multiply(channel8, weight);
    multiply(channel11, weight);
    const float s = mean(w);
    for (int i = 0; i < 3; ++i) {
        channel7[i] *= s;
    }
    channel5 *= s;
    channel10 *= s;
}

} // namespace KUtils
