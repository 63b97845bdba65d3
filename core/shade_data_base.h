// The shade-data base every shade data of the suite derives from: the renderer's ShadeData
// operations with an embedded DefaultKovaShadeData part, which the interface lookup answers for
// its id (any other id comes from the PluginBase list).
#pragma once

#include "platform/kova/render/shade_data.h"

namespace KUtils {

class ShadeDataBase : public ShadeData {
public:
    ShadeDataBase() : m_default(this) {}

    PluginInterface* getInterface(int64_t id) override {
        if (id == kDefaultShadeDataId)
            return &m_default;
        return PluginBase::getInterface(id);
    }
    DefaultKovaShadeData& defaultShadeData() { return m_default; }

protected:
    // What the embedded part answers for the object and render ids.
    virtual int defaultObjectId(const KovaContext&) { return 0; }
    virtual int defaultRenderId(const KovaContext&) { return 0; }

private:
    class DefaultPart final : public DefaultKovaShadeData {
    public:
        explicit DefaultPart(ShadeDataBase* owner) : m_owner(owner) {}
        PluginBase* getPlugin() const override { return m_owner; }
        int getObjectId(const KovaContext& ctx) override { return m_owner->defaultObjectId(ctx); }
        int getRenderId(const KovaContext& ctx) override { return m_owner->defaultRenderId(ctx); }

    private:
        ShadeDataBase* m_owner;
    };
    DefaultPart m_default;
};

} // namespace KUtils
