// A texture evaluated at a shader's (s, t) rather than at the shaded surface's UVW: a substitute
// shade data that answers the mapped-surface questions with given coordinates and passes every
// other question to the shade data it replaces, installed on the render context for one texture
// evaluation. Private to one render thread; nests.
#pragma once

#include "core/shade_data_base.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/plugin_parameter.h"

#include <cstdint>

namespace KovaOSL {

class TextureCoordinatesOverrideRAII final : public KUtils::MappedSurface,
                                             public KUtils::ShadeDataBase {
public:
    // Installs itself as the context's shade data; the context's stamp (its caller ray serial)
    // becomes the thread's next odd serial, 2 x counter + 1.
    TextureCoordinatesOverrideRAII(KUtils::KovaContext& context, float u, float v, float w);
    // Restores the context's shade data and stamp.
    ~TextureCoordinatesOverrideRAII() override;
    TextureCoordinatesOverrideRAII(const TextureCoordinatesOverrideRAII&) = delete;
    TextureCoordinatesOverrideRAII& operator=(const TextureCoordinatesOverrideRAII&) = delete;

    // MappedSurface: the previous surface's block (or three zero bases) with the point (u, v, w);
    // the point of every channel (u, v, w), which is also the shade data's UVW point.
    KUtils::PluginBase* getPlugin() const override;
    bool getUVWBlock(const KUtils::KovaContext& ctx, int channel, KUtils::UVWBlock& out,
                     int extra) override;
    KUtils::Vector getUVW(const KUtils::KovaContext& ctx, int channel) override;
    void mappedNotify(const KUtils::KovaContext&) override {}
    int mappedQuery0(const KUtils::KovaContext& ctx) override;
    int mappedQuery1(const KUtils::KovaContext& ctx) override;
    KUtils::Vector mappedVector(const KUtils::KovaContext& ctx) override;

    // Shade data: the mapped surface for its id, every other id from the previous shade data.
    KUtils::PluginInterface* getInterface(int64_t id) override;
    void getUVWDerivs(const KUtils::KovaContext& ctx, int channel, KUtils::Vector out[2],
                      int extra) override;
    void getUVWBases(const KUtils::KovaContext& ctx, int channel, KUtils::Vector out[3],
                     int extra) override;
    KUtils::Vector getBumpNormal(const KUtils::KovaContext& ctx, int channel) override;

    KUtils::KovaContext& context;
    KUtils::ShadeData* previousShadeData;
    KUtils::MappedSurface* previousSurface;
    uint32_t savedStamp;
    float u, v, w;
};

// The texture's colour at (s, t, w): (0, 0, 0, 1) for a null texture, the context untouched;
// the context is restored on every path, also when the colour operation throws.
KUtils::AColor evaluateTextureAt(KUtils::AColor& out, KUtils::KovaContext& context,
                                 KUtils::TextureInterface* texture, float s, float t, float w);

// The surface's bases of a channel; a first basis vector with a non-finite component is sent to
// the core's log ("Invalid bump basis (XYZ %g, %g, %g).\n", level 4, code 10000) and all three
// come back zero.
void readBumpBasis(const KUtils::KovaContext& context, KUtils::MappedSurface& surface, int channel,
                   KUtils::Vector out[3], int extra);

// Where readBumpBasis logs: the render core's log, handed over by the services when a render
// starts (null: the debugger output).
using CoreLog = void (*)(int level, int code, const char* text, void* user);
void setCoreLog(CoreLog log, void* user);

} // namespace KovaOSL
