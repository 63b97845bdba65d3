/*
 * Turns a render's channel list into slots of three floats and supplies the arithmetic on their
 * values. The constructor picks the channels and builds one layout; newStore then lays a value
 * block over it, and value reads a slot back by its index.
 */
#include "platform/kova/render/module_channels.h"

#include <cstring>

namespace KUtils {

void PlainColorChannelType::resetValue(void* value, int) {
    std::memset(value, 0, 3 * sizeof(float));
}

void PlainColorChannelType::setValue(void* value, const void* newValue) {
    std::memcpy(value, newValue, 3 * sizeof(float));
}

// Adds other times weight per component: 1 plus 2 at weight 0.5 gives 2.
void PlainColorChannelType::addScaled(void* value, const void* other, const float* weight, int,
                                      int) {
    float v[3], o[3];
    std::memcpy(v, value, sizeof v);
    std::memcpy(o, other, sizeof o);
    for (int k = 0; k < 3; ++k) {
        v[k] += o[k] * weight[k];
    }
    std::memcpy(value, v, sizeof v);
}

void PlainColorChannelType::scale(void* value, const float* weight, int) {
    float v[3];
    std::memcpy(v, value, sizeof v);
    for (int k = 0; k < 3; ++k) {
        v[k] *= weight[k];
    }
    std::memcpy(value, v, sizeof v);
}

ModuleChannels::ModuleChannels(RenderChannelTable* list) {
    if (!list) {
        return;
    }
    std::vector<RenderChannelSpec> specs;
    for (int i = 0; i < list->getChannelCount(); ++i) {
        const char* name = list->getChannelName(i);
        const int alias = list->getChannelAlias(i);
        // Skipped entries leave no gap, so a slot's index can be lower than its index in the list.
        if (!name || alias == 0 || list->isLightSelect(i) || builtInChannelName(alias)[0]) {
            continue;
        }
        slots_.push_back({name, alias, !list->nearestSample(i)});
    }
    // A second pass, because the specs point into the slots' names, which a growing slots_ could
    // move.
    for (const Slot& s : slots_) {
        specs.push_back({s.channel, &type_, int(3 * sizeof(float)), s.name.c_str(),
                         kChannelPlainColor | (s.accumulated ? 0 : kChannelNotAccumulated)});
    }
    if (!specs.empty()) {
        owner_ = std::make_unique<RenderChannelLayoutOwner>(specs);
    }
}

// The store only borrows block's memory, so block must outlive it. Without slots, block stays
// untouched and the store's pointers null.
RayChannelData ModuleChannels::newStore(std::unique_ptr<unsigned char[]>& block) const {
    RayChannelData store{};
    if (owner_) {
        block = owner_->newValueBlock();
        store.layout = owner_->layout();
        store.values = block.get();
    }
    return store;
}

// Needs a store with a layout and an i below slots().size(); neither is checked.
const float* ModuleChannels::value(const RayChannelData& store, int i) const {
    const RenderChannelSlot& slot = store.layout->slots[i];
    return reinterpret_cast<const float*>(store.values + slot.offset);
}

} // namespace KUtils
