/*
 * Lights grid cells on demand and blends the stored results of up to eight corners, along with
 * per-cell render elements and light-select shares. allocateGridLightCache decides from the render
 * channel list which of the optional arrays exist. The first lookup to reach an unlit cell gathers
 * its light under the lock of the cell's z slice, and later lookups read what was stored. m_cells
 * is the length shared by the arrays, so a lookup for a volume with another cell count returns
 * black. Allocation, clear and release take no slice lock and must not overlap with lookups.
 */
#include "fluid/render/light_cache.h"

#include "fluid/render/illuminator_kova.h"

#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"
#include "platform/kova/render/render_channel_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace TrnRender {

TrnGridLightCacheKova::~TrnGridLightCacheKova() {
    release();
}

void TrnGridLightCacheKova::release() {
    for (float*& e : m_elements) {
        TRNUtils::freeFloatArray(e);
        e = nullptr;
    }
    if (m_lightSelect) {
        // The colour buffers hang off the records, so they go first, while m_cells still holds the
        // record count.
        for (int64_t i = 0; i < m_cells; ++i) {
            TRNUtils::freeFloatArray(m_lightSelect[i].colours);
        }
        TRNUtils::freeArrayBytes(m_lightSelect);
        m_lightSelect = nullptr;
    }
    delete[] m_slices;
    m_slices = nullptr;
    m_sliceCount = 0;
    m_cells = 0;
}

void TrnGridLightCacheKova::clear() {
    TrnGridLightCacheBasic::clear();
    for (float* e : m_elements) {
        if (e) {
            std::fill(e, e + m_cells * 4, 0.0f);
        }
    }
    if (m_lightSelect) {
        for (int64_t i = 0; i < m_cells; ++i) {
            // A zero mask is enough to empty a record; its colour buffer stays allocated for the
            // next lighting of the cell.
            m_lightSelect[i].mask = 0;
        }
    }
}

bool TrnGridLightCacheKova::allocateGridLightCache(const TrnVolume::VolumeShader& shader,
                                                   const int size[3]) {
    // Dropping the old arrays first keeps a repeated allocation from leaking them and leaves
    // m_cells at 0 if the base allocation fails.
    release();
    // The product is 64-bit from its first factor, and a negative side counts as 0. Sides of 10,
    // 10 and 10 give 1000.
    const int64_t cells =
        int64_t(std::max(size[0], 0)) * std::max(size[1], 0) * std::max(size[2], 0);
    auto fail = [&]() {
        TRNUtils::logMessage("TrnGridLightCacheKova::allocateGridLightCache: Not enough memory "
                             "for the Volume Light Cache! Requested %.0f\n",
                             double(cells));
        release();
        return false;
    };
    if (!TrnGridLightCacheBasic::allocateGridLightCache(shader, size)) {
        return fail();
    }
    m_cells = cells;
    auto* list = m_renderer ? static_cast<KUtils::RenderChannelTable*>(
                                  m_renderer->getInterfaceByID(KUtils::kRenderChannelTableId))
                            : nullptr;
    // With no channel list or no cells, m_slices stays null, which sends every lookup to the base
    // class.
    if (!list || cells <= 0) {
        return true;
    }
    const uint32_t rendererFlags = list->getRendererFlags();
    const bool selectFlag = (rendererFlags & KUtils::kRendererFlagLightSelect) != 0;
    bool lightSelect = false;
    for (int i = 0; i < list->getChannelCount(); ++i) {
        lightSelect = lightSelect || list->isLightSelect(i);
    }
    for (int k = 0; k < 4; ++k) {
        // An element whose channel is not listed keeps a null array, and lookup tests for that
        // before each read or write.
        if (list->findByAlias(kElementAliases[k]) < 0) {
            continue;
        }
        m_elements[k] = TRNUtils::allocFloatArray(size_t(cells) * 4);
        if (!m_elements[k]) {
            return fail();
        }
        std::fill(m_elements[k], m_elements[k] + cells * 4, 0.0f);
    }
    // The renderer flag does not switch light select on by itself: channel 108 or 107 must be
    // listed too.
    if ((list->findByAlias(108) >= 0 && selectFlag) ||
        (list->findByAlias(107) >= 0 && selectFlag)) {
        lightSelect = true;
    }
    if (lightSelect) {
        m_lightSelect = static_cast<LightSelectRecord*>(
            TRNUtils::allocArrayBytes(size_t(cells), sizeof(LightSelectRecord)));
        if (!m_lightSelect) {
            return fail();
        }
        for (int64_t i = 0; i < cells; ++i) {
            // The storage comes as bytes, so each record is constructed in place. That gives the
            // zero mask and null colours that lookup and release test for.
            new (&m_lightSelect[i]) LightSelectRecord();
        }
    }
    // A cell's elements are written beside its light: under the slice's lock too, so two
    // threads lighting one cell never write them at once.
    if (lightSelect || m_elements[0] || m_elements[1] || m_elements[2] || m_elements[3]) {
        // One lock serves a whole z slice, so a grid of 4 by 3 by 5 needs 5 locks rather than 60.
        m_slices = new (std::nothrow) KovaOS::CriticalSection[size_t(size[2])];
        if (!m_slices) {
            return fail();
        }
        m_sliceCount = size[2];
    }
    return true;
}

namespace {

// Result slots of the element arrays' channels 105, 112, 108 and 110.
constexpr uint32_t kElementBits[4] = {0x10, 0x20, 0x40, 0x80};

// Tests what the last gather left in the illuminator and in the cell's shares. Colours whose mask
// bit is clear are skipped, since they may be left over from an earlier lighting. Channel 2, for
// example, is read from floats 8 to 10.
bool elementsAndSharesFinite(IlluminatorKova& illum, const LightSelectSet& shares) {
    for (uint32_t bit : kElementBits) {
        const TrnVolume::AColor& r = illum.result(bit);
        if (!std::isfinite(r.r) || !std::isfinite(r.g) || !std::isfinite(r.b) ||
            !std::isfinite(r.a)) {
            return false;
        }
    }
    for (int k = 0; k < 64 && shares.colours; ++k) {
        if (shares.mask & (uint64_t(1) << k)) {
            for (int i = 0; i < 3; ++i) {
                if (!std::isfinite(shares.colours[k * 4 + i])) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace

TrnVolume::AColor& TrnGridLightCacheKova::lookup(TrnVolume::AColor& out,
                                                 const TrnVolume::VolumeShader& shader,
                                                 const TrnVolume::Vector& p,
                                                 TrnVolume::VolumeShader::Illuminator& base) {
    using TrnVolume::AColor;
    auto* illum = dynamic_cast<IlluminatorKova*>(&base);
    // m_slices exists exactly when there are elements or records to keep, so its absence means the
    // base lookup does all the work.
    if (!illum || !m_slices) {
        return TrnGridLightCacheBasic::lookup(out, shader, p, base);
    }
    out = AColor{};
    const int64_t cells = shader.cellCount();
    // This leaves before the illuminator's flags and shares are touched, so nothing needs
    // restoring.
    if (cells <= 0 || colors.count < cells || cells != m_cells) {
        return out;
    }
    TrnVolume::Vector f, w;
    int cell[3];
    int edge = 0;
    const int64_t first = shader.cellAndWeights(p, f, w, cell, edge);
    float a = 1.0f - shader.params.subRed;
    // The comparison is written so that a NaN fails it and takes the lower bound, which also keeps
    // inv finite. A subRed of 0.5 gives a = 0.5 and inv = 2; a subRed of 1 gives 0.001 and 1000.
    a = a >= 0.001f ? (a <= 1.0f ? a : 1.0f) : 0.001f; // NaN as 0.001
    const float inv = 1.0f / a;
    const AColor A{a, a, a, a};
    const uint32_t hadLookup = illum->rayKind & TrnVolume::kRayKindLookup;
    illum->rayKind |= TrnVolume::kRayKindLookup;
    LightSelectSet& shares = illum->cacheLightSelect;
    shares.mask = 0;
    shares.wanted = illum->ownLightSelect.wanted;
    const int64_t nx = shader.gridSize[0], ny = shader.gridSize[1];
    float sum[4] = {0, 0, 0, 0};
    float elements[4][4] = {};
    for (int c = 0; c < 8; ++c) {
        // Bits 1, 2 and 4 of c step one cell along x, y and z. A bit set in edge drops the corners
        // that step along that axis.
        if (c & edge) {
            continue;
        }
        // With nx = ny = 4 and first = 37, corner 5 steps along x and z and lands on 37 + 1 + 16 =
        // 54.
        const int64_t e = first + (c & 1) + ((c & 2) ? nx : 0) + ((c & 4) ? nx * ny : 0);
        const float W = ((c & 1) ? f.x : w.x) * ((c & 2) ? f.y : w.y) * ((c & 4) ? f.z : w.z);
        TrnVolume::LightCacheEntry& entry = colors.data[e];
        if (!isLit(e)) {
            bool bypass = false;
            {
                KovaOS::CriticalSectionScope lock(m_slices[e / (nx * ny)]);
                // Another thread may have lit the cell while this one waited for the lock, so the
                // test is repeated before any work.
                if (!isLit(e)) {
                    LightSelectRecord* record = m_lightSelect ? &m_lightSelect[e] : nullptr;
                    LightSelectSet cellShares;
                    // The cell will serve later lookups whose wanted channels may differ, so its
                    // gather asks for all 64.
                    cellShares.wanted = ~uint64_t(0);
                    if (record) {
                        record->mask = 0;
                        if (!record->colours) {
                            // If this allocation fails, the cell is still lit, but without shares:
                            // the gather gets a null set and the mask stays 0.
                            record->colours = TRNUtils::allocFloatArray(64 * 4);
                        }
                        cellShares.colours = record->colours;
                    }
                    // Values left by earlier shading would otherwise be stored as part of this
                    // cell's elements.
                    for (uint32_t bit : kElementBits) {
                        illum->result(bit) = AColor{};
                    }
                    // Turns the index back into grid coordinates: with nx = ny = 4, e = 37 gives
                    // (1, 1, 2).
                    const TrnVolume::Vector q{float(e % nx), float((e / nx) % ny),
                                              float(e / (nx * ny))};
                    AColor L;
                    {
                        TrnVolume::ScopedValue flagsGuard(illum->rayKind);
                        TrnVolume::ScopedValue seedGuard(illum->randomState);
                        illum->rayKind |=
                            TrnVolume::kRayKindLighting | TrnVolume::kRayKindLightingCell;
                        // Seeding from the cell index makes the result independent of which thread
                        // or ray reaches the cell first.
                        illum->randomState = cellSeed(e);
                        illum->gatherLight(L, q, A, nullptr,
                                           cellShares.colours ? &cellShares : nullptr);
                    }
                    L.r *= inv;
                    L.g *= inv;
                    L.b *= inv;
                    // A cell kept black keeps no shares and no elements either.
                    const bool finite = keepFinite(L, elementsAndSharesFinite(*illum, cellShares));
                    if (record && record->colours) {
                        record->mask = finite ? cellShares.mask : 0;
                        for (int k = 0; k < 64; ++k) {
                            if (record->mask & (uint64_t(1) << k)) {
                                for (int i = 0; i < 3; ++i) {
                                    record->colours[k * 4 + i] *= inv;
                                }
                            }
                        }
                    }
                    for (int k = 0; k < 4; ++k) {
                        AColor& r = illum->result(kElementBits[k]);
                        if (m_elements[k]) {
                            float* to = m_elements[k] + e * 4;
                            const AColor kept = finite ? r : AColor{};
                            to[0] = kept.r * inv, to[1] = kept.g * inv, to[2] = kept.b * inv,
                            to[3] = kept.a * inv;
                        }
                        // The slot held the cell's value, not the point's. Clearing it keeps that
                        // value from passing for the result of the lookup.
                        r = AColor{};
                    }
                    if (L.r + L.g + L.b > 1e20f) {
                        // Light this strong is not stored. The cell stays unlit, and the whole
                        // lookup is answered by a direct gather at p.
                        bypass = true;
                    } else {
                        // Marking the cell lit comes last, because other threads test isLit
                        // without the lock and then read its elements and shares straight away.
                        storeLit(e, q, shader, L);
                    }
                }
            }
            // This stands outside the lock's scope, so the direct gather does not hold up other
            // threads in the slice.
            if (bypass) {
                illum->rayKind = (illum->rayKind & ~TrnVolume::kRayKindLookup) | hadLookup;
                const AColor white{1.0f, 1.0f, 1.0f, 1.0f};
                return illum->gatherLight(out, p, white, nullptr, nullptr);
            }
        }
        if (!isLit(e)) {
            continue; // a value that never marks the cell lit (not a number)
        }
        sum[0] += W * entry.r.load(std::memory_order_acquire);
        sum[1] += W * entry.g.load(std::memory_order_relaxed);
        // Blue is loaded once and also fills the fourth component of the sum.
        const float blue = entry.b.load(std::memory_order_relaxed);
        sum[2] += W * blue;
        sum[3] += W * blue;
        for (int k = 0; k < 4; ++k) {
            if (m_elements[k] && (illum->elementBits & kElementBits[k])) {
                const float* from = m_elements[k] + e * 4;
                for (int i = 0; i < 4; ++i) {
                    elements[k][i] += W * from[i];
                }
            }
        }
        if (m_lightSelect && m_lightSelect[e].mask) {
            const float weight[3] = {W, W, W};
            mergeLightSelectSet(shares, m_lightSelect[e].mask, m_lightSelect[e].colours, weight);
        }
    }
    // A slot that was asked for is written even when it has no array, and then receives zeros.
    for (int k = 0; k < 4; ++k) {
        if (illum->elementBits & kElementBits[k]) {
            illum->result(kElementBits[k]) = {elements[k][0], elements[k][1], elements[k][2],
                                              elements[k][3]};
        }
    }
    illum->rayKind = (illum->rayKind & ~TrnVolume::kRayKindLookup) | hadLookup;
    illum->lightingFromCache = true;
    out = {sum[0], sum[1], sum[2], sum[3]};
    return out;
}

} // namespace TrnRender
