// The renderer-side grid light cache: the volume core's cache of lit cells, plus per-cell render
// elements (the channels with aliases 105, 112, 108 and 110 of the render-channel list) and
// light-select records when the render asks for light-select channels.
#pragma once

#include "fluid/volume/grid_light_cache.h"
#include "platform/kova/render/renderer.h"
#include "platform/os/critical_section.h"

#include <cstdint>
#include <memory>

namespace TrnRender {

// One cell's light-select results: the mask of channels written and 64 colours (4 floats each).
struct LightSelectRecord {
    uint64_t mask = 0;
    float* colours = nullptr; // 256 floats, allocated on first use
};

class TrnGridLightCacheKova : public TrnVolume::VolumeShader::TrnGridLightCacheBasic {
public:
    static constexpr int kElementAliases[4] = {105, 112, 108, 110};

    explicit TrnGridLightCacheKova(KUtils::KovaRenderer* renderer) : m_renderer(renderer) {}
    ~TrnGridLightCacheKova() override;

    void clear() override;
    // The light array, the element arrays of the listed channels and, with light select, the
    // records and one lock per z slice. False, with "TrnGridLightCacheKova::
    // allocateGridLightCache: Not enough memory for the Volume Light Cache! Requested %.0f\n"
    // in the log, when any of them cannot be had.
    bool allocateGridLightCache(const TrnVolume::VolumeShader& shader, const int size[3]) override;
    // The base's lookup, and for the renderer's illuminator with element arrays or light-select
    // records also the cell's elements and light-select shares: a cell is lit under its z
    // slice's lock (its record reset, the lighting's shares into it, both divided by the
    // scattering factor), the eight corners' elements the illuminator asks for (its element
    // bits 0x10, 0x20, 0x40, 0x80 for 105, 112, 108, 110) and shares weighed into its cache set,
    // which the shade merges; the lighting is marked as the cache's.
    TrnVolume::AColor& lookup(TrnVolume::AColor& out, const TrnVolume::VolumeShader& shader,
                              const TrnVolume::Vector& p,
                              TrnVolume::VolumeShader::Illuminator& illum) override;

    bool hasElement(int i) const { return m_elements[i] != nullptr; }
    // Cell e's colour of element array i (four floats), or null.
    const float* element(int i, int64_t e) const {
        return m_elements[i] && e >= 0 && e < m_cells ? m_elements[i] + e * 4 : nullptr;
    }
    const LightSelectRecord* lightSelectRecord(int64_t e) const {
        return m_lightSelect && e >= 0 && e < m_cells ? &m_lightSelect[e] : nullptr;
    }
    bool hasLightSelect() const { return m_lightSelect != nullptr; }
    int sliceLocks() const { return m_sliceCount; }
    int64_t cells() const { return m_cells; }

private:
    void release();

    KUtils::KovaRenderer* m_renderer;
    int64_t m_cells = 0;
    float* m_elements[4] = {nullptr, nullptr, nullptr, nullptr}; // 4 floats a cell
    LightSelectRecord* m_lightSelect = nullptr;
    KovaOS::CriticalSection* m_slices = nullptr;
    int m_sliceCount = 0;
};

} // namespace TrnRender
