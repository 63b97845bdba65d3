// The grid light cache: light gathered once per grid cell corner and interpolated between
// corners, filled lazily by the render threads.
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/volume/volume_shader.h"

#include <atomic>
#include <cstdint>

namespace TrnVolume {

class VolumeShader::ITrnGridLightCache {
public:
    virtual ~ITrnGridLightCache() = default;
    // Marks every cell unlit.
    virtual void clear() = 0;
    // Makes room for one entry per cell of a grid of that size.
    virtual bool allocateGridLightCache(const VolumeShader& shader, const int size[3]) = 0;
    // The light at grid point p (the fourth component repeats blue).
    virtual AColor& lookup(AColor& out, const VolumeShader& shader, const Vector& p,
                           Illuminator& illum) = 0;
};

// One cache entry. Red carries the unlit mark (-1, or not a number) and is published last with
// release order, so a reader that sees a lit red sees the green and blue written before it.
struct LightCacheEntry {
    std::atomic<float> r{-1.0f};
    std::atomic<float> g{-1.0f};
    std::atomic<float> b{-1.0f};

    LightCacheEntry() = default;
    LightCacheEntry(const LightCacheEntry& o) noexcept
        : r(o.r.load(std::memory_order_relaxed)), g(o.g.load(std::memory_order_relaxed)),
          b(o.b.load(std::memory_order_relaxed)) {}
    LightCacheEntry& operator=(const LightCacheEntry& o) noexcept {
        r.store(o.r.load(std::memory_order_relaxed), std::memory_order_relaxed);
        g.store(o.g.load(std::memory_order_relaxed), std::memory_order_relaxed);
        b.store(o.b.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
};

class VolumeShader::TrnGridLightCacheBasic : public VolumeShader::ITrnGridLightCache {
public:
    void clear() override;
    bool allocateGridLightCache(const VolumeShader& shader, const int size[3]) override;
    AColor& lookup(AColor& out, const VolumeShader& shader, const Vector& p,
                   Illuminator& illum) override;

    // The seed of cell e, which makes a cell's light independent of thread and order.
    static uint32_t cellSeed(int64_t e);
    // Whether entry e holds light.
    bool isLit(int64_t e) const;

    TRNUtils::TrnArray<LightCacheEntry, int64_t> colors;

protected:
    // A cell lit with a value that is not finite keeps black, reported once: lighting it again
    // at every lookup would give the same value. restFinite false says that what else the cell
    // keeps is not finite. False when the value was made black.
    bool keepFinite(AColor& lit, bool restFinite = true);
    // Adds the shader's self-illumination of cell e (at grid point q) to lit and stores it in
    // the cell unless another thread lit the cell first.
    void storeLit(int64_t e, const Vector& q, const VolumeShader& shader, AColor& lit);

private:
    std::atomic<bool> m_reportedNonFinite{false};
};

// Writes a saved 32-bit value back to where it came from when the scope ends.
class ScopedValue {
public:
    explicit ScopedValue(uint32_t& where) : m_where(where), m_saved(where) {}
    ~ScopedValue() { restore(); }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;
    void restore() { m_where = m_saved; }
    uint32_t saved() const { return m_saved; }

private:
    uint32_t& m_where;
    uint32_t m_saved;
};

} // namespace TrnVolume
