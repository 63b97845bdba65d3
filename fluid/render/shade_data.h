// The shade data a volume hands to the renderer's lights with its illuminator: the default shade
// data part (its index) and the light-list part, then attached interfaces, then an inner shade
// data's own.
#pragma once

#include "platform/kova/render/shade_data.h"

#include <cstdint>

namespace TrnRender {

constexpr int64_t kLightListId = 0x7792B1E4; // 2006102500

class LightListInterface : public KUtils::PluginInterface {
public:
    int getInterfaceID() const override { return int(kLightListId); }
    const char* getExtensionName() const override { return "EXT_LIGHT_LIST"; }
};

class VolumeShadeData : public KUtils::ShadeData {
public:
    VolumeShadeData() : m_default(*this), m_lights(*this) {}

    // 0x7792B1E4 the light-list part, 0xFFFF0002 the default part, then the attached
    // interfaces, then the inner shade data's lookup.
    KUtils::PluginInterface* getInterface(int64_t id) override;
    // Slots 6 and 7 answer zeros.
    void getUVWDerivs(const KUtils::KovaContext&, int, KUtils::Vector out[2], int) override {
        out[0] = out[1] = KUtils::Vector();
    }
    void getUVWBases(const KUtils::KovaContext&, int, KUtils::Vector out[3], int) override {
        out[0] = out[1] = out[2] = KUtils::Vector();
    }

    KUtils::ShadeData* inner = nullptr;
    int32_t index = -1;
    int32_t value = 0;

private:
    class DefaultPart : public KUtils::DefaultKovaShadeData {
    public:
        explicit DefaultPart(VolumeShadeData& owner) : m_owner(owner) {}
        KUtils::PluginBase* getPlugin() const override { return &m_owner; }
        int getObjectId(const KUtils::KovaContext&) override { return m_owner.index; }
        int getRenderId(const KUtils::KovaContext&) override { return 0; }

    private:
        VolumeShadeData& m_owner;
    };
    class LightPart : public LightListInterface {
    public:
        explicit LightPart(VolumeShadeData& owner) : m_owner(owner) {}
        KUtils::PluginBase* getPlugin() const override { return &m_owner; }

    private:
        VolumeShadeData& m_owner;
    };
    DefaultPart m_default;
    LightPart m_lights;
};

} // namespace TrnRender
