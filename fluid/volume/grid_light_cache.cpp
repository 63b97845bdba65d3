/*
 * Caches light per grid cell and fills it on demand, so that shading a point blends up to eight
 * stored cells instead of gathering light there. lookup finds the surrounding cells, gathers light
 * at each unlit one, and hands the result to keepFinite and then storeLit before adding it to the
 * blend. Threads share the entries without locks: the red channel alone tells whether an entry is
 * unlit, claimed or lit. The cache must be allocated for the shader's grid first, otherwise lookup
 * returns no light.
 */
#include "fluid/volume/grid_light_cache.h"

#include "fluid/util/log_message.h"
#include "fluid/volume/illuminator.h"

#include <cmath>
#include <limits>

namespace TrnVolume {

// Marks every entry unlit. The stores carry no ordering, so no lookup may run meanwhile.
void VolumeShader::TrnGridLightCacheBasic::clear() {
    for (int64_t i = 0; i < colors.count; ++i) {
        LightCacheEntry& e = colors.data[i];
        e.g.store(-1.0f, std::memory_order_relaxed);
        e.b.store(-1.0f, std::memory_order_relaxed);
        e.r.store(-1.0f, std::memory_order_relaxed);
    }
}

bool VolumeShader::TrnGridLightCacheBasic::allocateGridLightCache(const VolumeShader& shader,
                                                                  const int size[3]) {
    (void)shader;
    // Three 32-bit sizes multiply to less than 96 bits, so the product is exact here where 64 bits
    // could overflow.
    const __int128 n = __int128(size[0]) * size[1] * size[2];
    const double requested = double(n);
    const __int128 most = __int128(INT64_MAX / int64_t(sizeof(LightCacheEntry)));
    // The signs are checked one by one, because two negative sizes give a positive product.
    if (size[0] < 0 || size[1] < 0 || size[2] < 0 || n > most ||
        !colors.setSize(int64_t(n), nullptr, true)) {
        TRNUtils::logMessage("TrnGridLightCacheBasic::allocateGridLightCache: Not enough memory "
                             "for the Volume Light Cache! Requested %.0f\n",
                             requested);
        return false;
    }
    return true;
}

// The seed depends on the cell index alone, so a cell's random numbers are the same whichever
// thread or lookup reaches it first. Unsigned arithmetic wraps, and just the low 32 bits of the
// index count.
uint32_t VolumeShader::TrnGridLightCacheBasic::cellSeed(int64_t e) {
    const uint32_t i = uint32_t(e);
    const uint32_t u = i * i;
    const uint32_t h = (((u >> 16) ^ u) >> 7) ^ (((u << 3) ^ u) << 10) ^ u;
    const uint32_t x = h * 1103515245u - 865315532u;
    return (x >> 16) | ((x * 1103515245u + 12345u) & 0xffff0000u);
}

bool VolumeShader::TrnGridLightCacheBasic::isLit(int64_t e) const {
    if (e < 0 || e >= colors.count) {
        return false;
    }
    // The acquire pairs with the release in storeLit: whoever sees a lit red also sees its green
    // and blue.
    const float r = colors.data[e].r.load(std::memory_order_acquire);
    return r != -1.0f && !std::isnan(r);
}

bool VolumeShader::TrnGridLightCacheBasic::keepFinite(AColor& lit, bool restFinite) {
    // A NaN in red would read as a claim that is never published, and the cell would be gathered
    // again on every lookup.
    if (restFinite && std::isfinite(lit.r) && std::isfinite(lit.g) && std::isfinite(lit.b)) {
        return true;
    }
    lit = AColor{};
    // The exchange lets one thread through, so the message appears once and not for each bad cell.
    if (!m_reportedNonFinite.exchange(true)) {
        TRNUtils::logMessage("[ERROR] TrnGridLightCache::lookup: a cell's light is not finite; "
                             "the cell is kept black\n");
    }
    return false;
}

void VolumeShader::TrnGridLightCacheBasic::storeLit(int64_t e, const Vector& q,
                                                    const VolumeShader& shader, AColor& lit) {
    // Added to the caller's value as well, before the claim, so a thread that loses it still
    // blends the complete light.
    if (shader.params.selfShadowGI && shader.selfIllumMap.valid) {
        Color s;
        shader.lookupSelfIllum(s, q);
        lit.r += s.r;
        lit.g += s.g;
        lit.b += s.b;
    }
    // Red carries the mark: the writer claims the cell by turning the unlit mark into NaN (still
    // unlit to readers), writes green and blue, and publishes red last. A thread that loses the
    // claim writes nothing, so a lit entry never changes and a reader never sees half an entry.
    LightCacheEntry& entry = colors.data[e];
    float unlit = -1.0f;
    if (!entry.r.compare_exchange_strong(unlit, std::numeric_limits<float>::quiet_NaN(),
                                         std::memory_order_relaxed, std::memory_order_relaxed)) {
        return;
    }
    entry.g.store(lit.g, std::memory_order_relaxed);
    entry.b.store(lit.b, std::memory_order_relaxed);
    entry.r.store(lit.r, std::memory_order_release);
}

AColor& VolumeShader::TrnGridLightCacheBasic::lookup(AColor& out, const VolumeShader& shader,
                                                     const Vector& p, Illuminator& illum) {
    out = AColor{};
    const int64_t cells = shader.cellCount();
    if (cells <= 0 || colors.count < cells) {
        // Not sized for this grid: no light from the cache.
        return out;
    }
    Vector f, w;
    int cell[3];
    int edge = 0;
    const int64_t base = shader.cellAndWeights(p, f, w, cell, edge);
    // Light is gathered with this weight and multiplied by 1 / a afterwards: subRed 0.75 gives a =
    // 0.25 and a factor of 4. The lower bound keeps that factor at 1000 or less.
    float a = 1.0f - shader.params.subRed;
    a = a >= 0.001f ? (a <= 1.0f ? a : 1.0f) : 0.001f; // NaN as 0.001
    const AColor A{a, a, a, a};
    // Remembers just this bit, so both exits can restore it and a nested lookup leaves the
    // caller's flag as it was.
    const uint32_t hadLookup = illum.rayKind & kRayKindLookup;
    illum.rayKind |= kRayKindLookup;
    const int64_t nx = shader.gridSize[0], ny = shader.gridSize[1];
    float sum[4] = {0, 0, 0, 0};
    for (int c = 0; c < 8; ++c) {
        // Bits 0, 1 and 2 of c step in x, y and z. A corner that steps along an axis marked in
        // edge is left out.
        if (c & edge) {
            continue;
        }
        const int64_t e = base + (c & 1) + ((c & 2) ? nx : 0) + ((c & 4) ? nx * ny : 0);
        // Corner 5 steps in x and z, so its weight is f.x * w.y * f.z.
        const float W = ((c & 1) ? f.x : w.x) * ((c & 2) ? f.y : w.y) * ((c & 4) ? f.z : w.z);
        LightCacheEntry& entry = colors.data[e];
        float lit[3];
        bool fresh = false;
        if (!isLit(e)) {
            // Light is gathered at the cell's own position, not at p, so that other points can
            // reuse it. With nx = ny = 10, entry 123 is cell (3, 2, 1).
            const Vector q{float(e % nx), float((e / nx) % ny), float(e / (nx * ny))};
            AColor L;
            {
                // The block limits the guards' lifetime, so the lighting flags and the cell's seed
                // apply to this gather alone.
                ScopedValue flagsGuard(illum.rayKind);
                ScopedValue seedGuard(illum.randomState);
                illum.rayKind |= kRayKindLighting | kRayKindLightingCell;
                illum.randomState = cellSeed(e);
                illum.gatherLight(L, q, A, nullptr, nullptr);
            }
            const float inv = 1.0f / a;
            L.r *= inv;
            L.g *= inv;
            L.b *= inv;
            keepFinite(L);
            // Extreme light is not cached: the partial sum is dropped, the light is gathered
            // directly at p, and the cell stays unlit.
            if (L.r + L.g + L.b > 1e20f) {
                illum.rayKind = (illum.rayKind & ~kRayKindLookup) | hadLookup;
                const AColor white{1.0f, 1.0f, 1.0f, 1.0f};
                return illum.gatherLight(out, p, white, nullptr, nullptr);
            }
            storeLit(e, q, shader, L);
            lit[0] = L.r;
            lit[1] = L.g;
            lit[2] = L.b;
            fresh = true;
        }
        // If another thread has published the cell by now, its stored value is used. If that
        // thread has only claimed it, the light gathered here serves instead, so there is no
        // waiting.
        if (isLit(e)) {
            lit[0] = entry.r.load(std::memory_order_acquire);
            lit[1] = entry.g.load(std::memory_order_relaxed);
            lit[2] = entry.b.load(std::memory_order_relaxed);
        } else if (!fresh) {
            continue;
        }
        sum[0] += W * lit[0];
        sum[1] += W * lit[1];
        sum[2] += W * lit[2];
        sum[3] += W * lit[2];
    }
    illum.rayKind = (illum.rayKind & ~kRayKindLookup) | hadLookup;
    out = {sum[0], sum[1], sum[2], sum[3]};
    return out;
}

} // namespace TrnVolume
