// Reduced copies: a buffer in a smaller pixel type holding the same image, one channel for a
// grey image, no alpha for an opaque one. The copy converts level 0 in bands of rows on the
// pool and takes over the source's settings; included by the instantiation files.
#pragma once

#include "core/memory.h"
#include "core/multi_threaded_for.h"
#include "core/thread_count.h"
#include "texture/buffers/mip_map_buffer.h"

#include <cmath>
#include <memory>

namespace KUtils {

namespace reduce_detail {

// One source texel into the target type: the mean of R, G and B for a grey target (from the
// codes for the 8-bit sources), the colour channels re-encoded for a 24-bit target. No colour
// transfer.
template <class T, class U>
inline void convertTexel(const T& s, U& d) {
    using Ts = PixelTraits<T>;
    using Tu = PixelTraits<U>;
    if constexpr (Tu::kChannels == 1) {
        if constexpr (Ts::kEncoding == TexelEncoding::Integer && !Ts::kSigned) {
            const int sum = int(s.c[Ts::kR]) + int(s.c[Ts::kG]) + int(s.c[Ts::kB]);
            const int code = sum * 256 / 765;
            d.c[0] = uint8_t(code > 255 ? 255 : code);
        } else if constexpr (Ts::kEncoding == TexelEncoding::Integer) {
            const int sum = int(s.c[Ts::kR]) + int(s.c[Ts::kG]) + int(s.c[Ts::kB]);
            const int code = int(std::floor(double(sum) * 128.0 / 381.0));
            d.c[0] = int8_t(code < -127 ? -127 : code > 127 ? 127 : code);
        } else {
            float c[4];
            getColor(c, s);
            const float mean = ((c[0] + c[1]) + c[2]) * 0.33333334f;
            if constexpr (Tu::kEncoding == TexelEncoding::Half) {
                d.c[0] = floatToHalf(mean);
            } else {
                d.c[0] = mean;
            }
        }
    } else {
        float c[4];
        setColor(d, getColor(c, s));
    }
}

} // namespace reduce_detail

template <class T, class U>
class CopyPixelsMT final : public MultiThreadedFor {
public:
    void processItem(int32_t item, std::atomic<int32_t>* stopFlag, int32_t, int32_t) override {
        const int y0 = int(int64_t(item) * height / parts);
        const int y1 = int(int64_t(item + 1) * height / parts);
        for (int y = y0; y < y1; ++y) {
            const T* s = source->texelPtr(0, unsigned(y));
            U* d = target->texelPtr(0, unsigned(y));
            for (int x = 0; x < width; ++x) {
                reduce_detail::convertTexel(s[x], d[x]);
            }
            if (stopFlag->load(std::memory_order_relaxed)) {
                return;
            }
        }
    }

    Array2D<T>* source = nullptr;
    Array2D<U>* target = nullptr;
    int32_t parts = 1, width = 0, height = 0;
};

// Fills a freshly made target from the source's level 0; 0 when the source has no image or
// the target's storage cannot be had.
template <class U, class T>
int copyReduced(MipMapBmpBuf<U>& target, MipMapBuffer<T, 0>& source) {
    if (!source.level0Image || source.level0Image->isEmpty()) {
        return 0;
    }
    AllocTagScope tag(1);
    target.m_width = source.m_width;
    target.m_height = source.m_height;
    target.unitFactor = source.unitFactor;
    target.interpolation = source.interpolation;
    target.filterKind = source.filterKind;
    target.filterParams = source.filterParams;
    target.window = source.window;
    target.texelConverter.template bindFor<U>(source.texelConverter.forward);
    if (!target.level0Image) {
        target.level0Image = new Array2D<U>();
    }
    target.level0Image->setSize(target.m_width, target.m_height);
    if (!target.level0Image->allocMem()) {
        return 0;
    }
    CopyPixelsMT<T, U> job;
    job.source = source.level0Image;
    job.target = target.level0Image;
    job.parts = getNumThreads();
    job.width = source.m_width;
    job.height = source.m_height;
    MultiThreadedFor::run(&job, target.jobManager(), job.parts, job.parts, nullptr, 0);
    float lo[4], hi[4];
    source.level0Image->getMinMax(lo, hi);
    target.level0Image->updateMinMax(lo);
    target.level0Image->updateMinMax(hi);
    target.resetLevels();
    return 1;
}

// A new buffer of type U holding the source's image, or null when the copy fails. A source on
// its own type's shared manager gives a copy without one (it takes its own type's shared
// manager later); a caller's manager is shared. An exception frees the new buffer.
template <class U, class T>
MipMapBmpFloatBuf* newReducedCopy(MipMapBuffer<T, 0>& source) {
    ThreadManager* manager = source.threadManager.load(std::memory_order_acquire);
    {
        MipMapBufferStatics& s = MipMapBuffer<T, 0>::statics();
        CriticalSectionLock hold(s.lock);
        if (manager && manager == s.sharedThreadManager) {
            manager = nullptr;
        }
    }
    auto target = std::make_unique<MipMapBmpBuf<U>>(manager, nullptr);
    if (!copyReduced(*target, source)) {
        target->freeMem();
        return nullptr;
    }
    return target.release();
}

} // namespace KUtils
