/*
 * Looks up an interface by id among the volume's own two parts first, so nothing attached or inner
 * can replace them.
 */
#include "fluid/render/shade_data.h"

namespace TrnRender {

KUtils::PluginInterface* VolumeShadeData::getInterface(int64_t id) {
    if (id == kLightListId) {
        return &m_lights;
    }
    if (id == KUtils::kDefaultShadeDataId) {
        return &m_default;
    }
    if (KUtils::PluginInterface* attached = ShadeData::getInterface(id)) {
        return attached;
    }
    return inner ? inner->getInterface(id) : nullptr;
}

} // namespace TrnRender
