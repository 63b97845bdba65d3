// Building a reduced level of an in-memory buffer from the level above it: the exact 2 x 2
// mean when both sides halve exactly (halveRows), else the area-weighted box (boxFilterRows).
// Texels are decoded through the buffer's texel converter, averaged, brought back through the
// inverse transfer and stored through texelPtr (the level's colour range is not widened).
#pragma once

#include "core/multi_threaded_for.h"
#include "texture/texels/level_image.h"
#include "texture/texels/texel_converter.h"

#include <cstdint>

namespace KUtils {

// Observes level building; for tests. The observer must outlive every build it sees.
class LevelBuildObserver {
public:
    virtual ~LevelBuildObserver() = default;
    // A build took the buffer lock.
    virtual void lockTaken(const void* buffer) {}
    // A level's job ran with the exact or the area kernel.
    virtual void levelBuilt(const void* buffer, int level, bool exact) {}
};
void setLevelBuildObserver(LevelBuildObserver* observer);
LevelBuildObserver* levelBuildObserver();

namespace level_detail {

// Rows [first, last) of band a of k over a level of h rows.
inline void bandRows(int a, int k, int h, int* first, int* last) {
    *first = int(int64_t(a) * h / k);
    *last = int(int64_t(a + 1) * h / k);
}

template <class T>
inline void storeAverage(const TexelConverter& tc, T* texel, float* c) {
    if (tc.inverse) {
        tc.inverse->apply(c);
    }
    setColor(*texel, c);
}

// Up to three taps along one axis of the box footprint [m, m + f) of destination index i.
struct Taps {
    int index[3];
    double weight[3];
};

inline Taps boxTaps(int i, double f, double n, int sourceSize) {
    const double m = double(i) * f;
    const int o = int(m);
    const int t = int(m + f);
    const double e = (m + f - double(t)) * n;
    Taps taps;
    taps.index[0] = o;
    taps.weight[0] = (double(o + 1) - m) * n;
    if (t <= o + 1) {
        taps.index[1] = t;
        taps.weight[1] = e;
        taps.index[2] = t;
        taps.weight[2] = 0.0;
    } else {
        taps.index[1] = o + 1;
        taps.weight[1] = n;
        taps.index[2] = t;
        taps.weight[2] = e;
    }
    // A tap at the source's far edge reads the one before it (its weight is then 0 or a
    // rounding remainder).
    for (int k = 0; k < 3; ++k) {
        if (taps.index[k] >= sourceSize) {
            taps.index[k] = sourceSize - 1;
        }
    }
    return taps;
}

template <class T>
void halveRows(const TexelConverter& tc, Array2D<T>& dst, Array2D<T>& src, int a, int k) {
    const int wd = dst.width(), hd = dst.height();
    int y0, y1;
    bandRows(a, k, hd, &y0, &y1);
    for (int y = y0; y < y1; ++y) {
        const T* row0 = src.texelPtr(0, unsigned(2 * y));
        const T* row1 = src.texelPtr(0, unsigned(2 * y + 1));
        T* out = dst.texelPtr(0, unsigned(y));
        for (int x = 0; x < wd; ++x) {
            float s00[4], s10[4], s01[4], s11[4], c[4];
            tc.convert(s00, row0[2 * x]);
            tc.convert(s10, row0[2 * x + 1]);
            tc.convert(s01, row1[2 * x]);
            tc.convert(s11, row1[2 * x + 1]);
            for (int l = 0; l < 4; ++l) {
                c[l] = (((s00[l] + s10[l]) + s01[l]) + s11[l]) * 0.25f;
            }
            storeAverage(tc, out + x, c);
        }
    }
}

template <class T>
void boxFilterRows(const TexelConverter& tc, Array2D<T>& dst, Array2D<T>& src, int a, int k) {
    const int wd = dst.width(), hd = dst.height(), ws = src.width(), hs = src.height();
    const double fy = double(hs) / hd, ny = double(hd) / hs;
    const double fx = double(ws) / wd, nx = double(wd) / ws;
    int y0, y1;
    bandRows(a, k, hd, &y0, &y1);
    for (int y = y0; y < y1; ++y) {
        const Taps rows = boxTaps(y, fy, ny, hs);
        const T* srcRows[3];
        for (int r = 0; r < 3; ++r) {
            srcRows[r] = src.texelPtr(0, unsigned(rows.index[r]));
        }
        T* out = dst.texelPtr(0, unsigned(y));
        for (int x = 0; x < wd; ++x) {
            const Taps cols = boxTaps(x, fx, nx, ws);
            float c[4] = {0, 0, 0, 0};
            for (int ci = 0; ci < 3; ++ci) {
                for (int ri = 0; ri < 3; ++ri) {
                    const float w = float(cols.weight[ci] * rows.weight[ri]);
                    if (w > 0.0f) {
                        float s[4];
                        tc.convert(s, srcRows[ri][cols.index[ci]]);
                        for (int l = 0; l < 4; ++l) {
                            c[l] += w * s[l];
                        }
                    }
                }
            }
            storeAverage(tc, out + x, c);
        }
    }
}

} // namespace level_detail

// The job that builds one level: item a fills band a of k with the level's kernel.
template <class T>
class BuildPlaneMT final : public MultiThreadedFor {
public:
    void processItem(int32_t item, std::atomic<int32_t>* stopFlag, int32_t threadIndex,
                     int32_t threadCount) override {
        if (exact) {
            level_detail::halveRows(*converter, *destination, *source, item, parts);
        } else {
            level_detail::boxFilterRows(*converter, *destination, *source, item, parts);
        }
    }

    const void* buffer = nullptr;
    int32_t parts = 1;
    int32_t level = 0;
    int32_t exact = 0;
    Array2D<T>* destination = nullptr;
    Array2D<T>* source = nullptr;
    const TexelConverter* converter = nullptr;
};

} // namespace KUtils
