// The render channels module BSDFs write: every channel of the render's list whose alias the
// core does not write itself (and that is not a light-select channel) gets a slot of three floats
// in a RenderChannelLayout. Each camera sample gets a RayChannelData over that layout, reset to
// kind 0 before the sample, in its context's channelData; BSDFs write it through
// RayChannelData::setChannel(alias, value). After the sample each slot adds into its planes
// "NAME.R/.G/.B" (the pixel is the mean over its samples); a slot of a channel the list marks
// nearest-sample is flagged kChannelNotAccumulated and keeps the nearest sample's value instead
// (a sample that hits nothing counts only when it is the pixel's first).
#pragma once

#include "core/ray_channel_data.h"
#include "platform/kova/render/render_channel_list.h"

#include <memory>
#include <string>
#include <vector>

namespace KUtils {

// Three floats: reset to 0, set by copying, blended component-wise.
class PlainColorChannelType final : public RenderChannelType {
public:
    void resetValue(void* value, int kind) override;
    void setValue(void* value, const void* newValue) override;
    void addScaled(void* value, const void* other, const float* weight, int flagBit0,
                   int mode) override;
    void scale(void* value, const float* weight, int mode) override;
};

class ModuleChannels {
public:
    // The channels of list (which may be null) that get a slot.
    explicit ModuleChannels(RenderChannelTable* list);
    bool empty() const { return slots_.empty(); }
    struct Slot {
        std::string name; // the plane's base name
        int channel;      // the number BSDFs write
        bool accumulated;
    };
    const std::vector<Slot>& slots() const { return slots_; }
    const RenderChannelLayout* layout() const { return owner_ ? owner_->layout() : nullptr; }
    // A store over a fresh value block for one thread; block keeps the values.
    RayChannelData newStore(std::unique_ptr<unsigned char[]>& block) const;
    // Slot i's three floats in store.
    const float* value(const RayChannelData& store, int i) const;

private:
    PlainColorChannelType type_;
    std::vector<Slot> slots_;
    std::unique_ptr<RenderChannelLayoutOwner> owner_;
};

} // namespace KUtils
