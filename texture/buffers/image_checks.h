// The parallel scans of an in-memory level 0: whether every texel is opaque or grey, and
// alpha from luminance. Each is a parallel-for job over bands of rows: item a of k covers the
// rows from a h / k up to (a + 1) h / k.
#pragma once

#include "core/multi_threaded_for.h"
#include "texture/texels/level_image.h"

#include <atomic>
#include <cmath>
#include <cstdint>

namespace KUtils {

// A texel passes when its alpha is at least 0.999999 (a NaN alpha fails).
struct OpaquePredicate {
    static bool passes(const float* c) { return c[3] >= 0.999999f; }
};

// A texel passes when its three colour channels differ by less than 1e-6 (a NaN fails).
struct MonochromePredicate {
    static bool passes(const float* c) {
        return std::fabs(c[0] - c[1]) < 1e-6f && std::fabs(c[1] - c[2]) < 1e-6f &&
               std::fabs(c[0] - c[2]) < 1e-6f;
    }
};

// Clears result at the first texel that fails; items stop after a row once it reads 0. The
// flag is shared by every item, hence a (relaxed) atomic.
template <class T, class Predicate>
class CheckImageMT final : public MultiThreadedFor {
public:
    void processItem(int32_t item, std::atomic<int32_t>*, int32_t, int32_t) override {
        const int y0 = int(int64_t(item) * height / parts);
        const int y1 = int(int64_t(item + 1) * height / parts);
        for (int y = y0; y < y1; ++y) {
            const T* row = image->texelPtr(0, unsigned(y));
            for (int x = 0; x < width; ++x) {
                float c[4];
                if (!Predicate::passes(getColor(c, row[x]))) {
                    result.store(0, std::memory_order_relaxed);
                    return;
                }
            }
            if (!result.load(std::memory_order_relaxed)) {
                return;
            }
        }
    }

    Array2D<T>* image = nullptr;
    int32_t parts = 1, width = 0, height = 0;
    std::atomic<int32_t> result{1};
};

// Replaces every texel's alpha by the luminance of its colour. The unsigned integer types keep
// their stored colour codes (re-encoding would raise some 16-bit codes); the others store the
// colour through their own encoding again.
template <class T>
class AlphaFromLuminanceMT final : public MultiThreadedFor {
public:
    void processItem(int32_t item, std::atomic<int32_t>*, int32_t, int32_t) override {
        using Tr = PixelTraits<T>;
        const int y0 = int(int64_t(item) * height / parts);
        const int y1 = int(int64_t(item + 1) * height / parts);
        for (int y = y0; y < y1; ++y) {
            T* row = image->texelPtr(0, unsigned(y));
            for (int x = 0; x < width; ++x) {
                float c[4];
                getColor(c, row[x]);
                c[3] = luminance(c[0], c[1], c[2]);
                if constexpr (Tr::kEncoding == TexelEncoding::Integer && !Tr::kSigned) {
                    using Code = typename Tr::CodeType;
                    row[x].c[Tr::kA] = quantise<Code>(c[3] * encodeScale<Code>());
                } else {
                    setColor(row[x], c);
                }
            }
        }
    }

    Array2D<T>* image = nullptr;
    int32_t parts = 1, width = 0, height = 0;
};

} // namespace KUtils
