// The texture interface a material implements and the core calls: a colour at a context. The
// core asks it for the rays that leave the scene under an environment override
// (KovaContext::setEnvironmentOverride).
#pragma once

#include "core/plugin_base.h"
#include "core/trace_types.h"

namespace KUtils {

class KovaContext;

class TextureInterface : public PluginInterface {
public:
    static constexpr int64_t kId = 0x77780002;
    int getInterfaceID() const override { return int(kId); }
    const char* getExtensionName() const override { return "EXT_TEXTURE"; }
    // 5: the colour at ctx.
    virtual AColor getTexColor(const KovaContext& ctx) = 0;
    // 6: the second colour: black.
    virtual AColor getTexColor2(const KovaContext& ctx) { return AColor(); }
};

} // namespace KUtils
