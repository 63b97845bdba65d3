// Level images: the texels of one mip level in one pixel type, with the range of the colours
// written into it. ImgBufferEx<T> is the interface the buffers and the tile cache share (the
// core's image sink plus a cache Resource); Array2D keeps a whole level in memory, in chunks
// of whole rows of about kBudget bytes.
#pragma once

#include "core/image/img_buffer.h"
#include "platform/kova/texcache/resource.h"
#include "texture/texels/pixel_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace KUtils {

// The level-image interface, in the order the buffers and the cache call it: the ImgBuffer
// operations (setPixel takes a packed word, setPixelFloat a colour), then these.
template <class T>
class ImgBufferEx : public ImgBuffer, public Resource {
public:
    using Texel = T;

    // Widens the colour range by a colour: per channel, a value that is not >= the minimum
    // replaces it (so a NaN does), one above the maximum replaces that.
    virtual void updateMinMax(const float* rgba) = 0;
    virtual void getMinMax(float* minOut, float* maxOut) const = 0;
    // Nonzero while the level holds no texel storage.
    virtual int isEmpty() const = 0;
    // The address of texel (x, y), unchecked; null while there is no storage.
    virtual T* texelPtr(unsigned x, unsigned y) = 0;
    virtual int64_t memUsage() const { return 0; }
};

namespace texel_detail {

// A colour range that several writers widen at once: relaxed loads, and a compare-and-swap
// only when a value extends the range, so no widening is lost.
struct AtomicRange {
    std::atomic<float> lo[4];
    std::atomic<float> hi[4];

    void set(float low, float high) {
        for (int k = 0; k < 4; ++k) {
            lo[k].store(low, std::memory_order_relaxed);
            hi[k].store(high, std::memory_order_relaxed);
        }
    }
    void widen(const float* c) {
        for (int k = 0; k < 4; ++k) {
            const float v = c[k];
            float cur = lo[k].load(std::memory_order_relaxed);
            while (!(v >= cur)) {
                if (lo[k].compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
                    break;
                }
            }
            cur = hi[k].load(std::memory_order_relaxed);
            while (v > cur) {
                if (hi[k].compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
                    break;
                }
            }
        }
    }
    void get(float* lowOut, float* highOut) const {
        for (int k = 0; k < 4; ++k) {
            lowOut[k] = lo[k].load(std::memory_order_relaxed);
            highOut[k] = hi[k].load(std::memory_order_relaxed);
        }
    }
};

} // namespace texel_detail

constexpr float kEmptyRangeMin = 1e18f;
constexpr float kEmptyRangeMax = -1e18f;

template <class T, int kBudget = 0x100000>
class Array2D final : public ImgBufferEx<T> {
public:
    // Texels per chunk before rounding up to whole rows.
    static constexpr uint32_t kChunkTexels = uint32_t(kBudget / sizeof(T));
    // Every level holds fewer texels than this (the buffers count texels in int32).
    static constexpr int64_t kMaxTexels = int64_t(1) << 31;

    Array2D() { m_range.set(0.0f, 0.0f); }
    ~Array2D() override { freeMem(); }

    void setSize(int width, int height) override {
        m_width = width;
        m_height = height;
    }

    // Zeroed storage for the stored size, releasing what was held; resets the colour range.
    // An empty size (a side of 0) keeps no storage and answers 1. A negative side, or 2^31
    // texels and more, is a size no chunk can be had for: answers 0 with no storage.
    int allocMem() override {
        freeMem();
        if (m_width < 0 || m_height < 0) {
            return 0;
        }
        const int64_t total = int64_t(m_width) * int64_t(m_height);
        if (total == 0) {
            return 1;
        }
        if (total >= kMaxTexels) {
            return 0;
        }
        const int64_t w = m_width;
        int64_t perChunk = (w + kChunkTexels - 1) / w * w;
        if (total < perChunk) {
            perChunk = total;
        }
        const int64_t count = (total + perChunk - 1) / perChunk;
        m_chunks = new T*[size_t(count)]();
        m_chunkCount = int(count);
        m_chunkTexels = uint32_t(perChunk);
        int64_t left = total;
        for (int64_t i = 0; i < count; ++i) {
            const int64_t n = left < perChunk ? left : perChunk;
            m_chunks[i] = new T[size_t(n)]();
            if (!m_chunks[i]) {
                freeMem();
                return 0;
            }
            left -= n;
        }
        m_range.set(kEmptyRangeMin, kEmptyRangeMax);
        return 1;
    }

    // Releases the storage; the size and the colour range stay.
    void freeMem() override {
        if (m_chunks) {
            for (int i = 0; i < m_chunkCount; ++i) {
                delete[] m_chunks[i];
            }
            delete[] m_chunks;
            m_chunks = nullptr;
        }
        m_chunkCount = 0;
        m_chunkTexels = 0;
    }

    // Stores a packed 0xAARRGGBB word and widens the range by its unpacked colour. Without
    // storage nothing is written.
    void setPixel(unsigned x, unsigned y, uint32_t argb) override {
        T* t = texelPtr(x, y);
        if (!t) {
            return;
        }
        float col[4];
        setColorPacked(*t, argb, col);
        m_range.widen(col);
    }

    void setPixelFloat(unsigned x, unsigned y, const float* rgba) override {
        T* t = texelPtr(x, y);
        if (!t) {
            return;
        }
        setColor(*t, rgba);
        m_range.widen(rgba);
    }

    void updateMinMax(const float* rgba) override { m_range.widen(rgba); }
    void getMinMax(float* minOut, float* maxOut) const override { m_range.get(minOut, maxOut); }
    int isEmpty() const override { return m_chunks == nullptr; }

    T* texelPtr(unsigned x, unsigned y) override {
        if (!m_chunks) {
            return nullptr;
        }
        const uint32_t i = y * uint32_t(m_width) + x;
        return m_chunks[i / m_chunkTexels] + i % m_chunkTexels;
    }
    const T* texelPtr(unsigned x, unsigned y) const {
        return const_cast<Array2D*>(this)->texelPtr(x, y);
    }

    int64_t memUsage() const override {
        return m_chunks ? int64_t(uint32_t(m_width) * uint32_t(m_height)) * int64_t(sizeof(T)) : 0;
    }

    int width() const { return m_width; }
    int height() const { return m_height; }
    int chunkCount() const { return m_chunkCount; }
    uint32_t chunkTexels() const { return m_chunkTexels; }
    // The first texel of chunk i; rows never straddle chunks.
    T* chunk(int i) const { return m_chunks[i]; }

private:
    int m_width = 0;
    int m_height = 0;
    int m_chunkCount = 0;
    uint32_t m_chunkTexels = 0;
    T** m_chunks = nullptr;
    texel_detail::AtomicRange m_range;
};

} // namespace KUtils
