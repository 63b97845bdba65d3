/*
 * Smooths one channel of a loaded frame in place, whether it is a dense array or a VDB grid
 * reached through CacheIO. MTSmooth::run drives the work in a fixed order: noise, one gradient
 * pass that fills `magnitude`, then the smoothing passes. In a smoothing pass the jobs read the
 * channel and write to `smoothed`, and the calling thread copies the results back once they are
 * done. `magnitude` is computed once and reused by all passes, so later passes differ through the
 * rising threshold and the values already smoothed.
 */
#include "fluid/cache/grid_smooth.h"

#include "fluid/cache/vdb_access.h"
#include "fluid/util/log_message.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>

namespace {

// For values between 0 and 1 each of the three gradient sums lies within -16 to 16, so the scaled
// magnitude is at most 1. A unit step along one axis alone gives 16 * 0.0361 = 0.577.
constexpr float kMagnitudeScale = 0.03608439f; // 1 / (16 sqrt 3)

// Weights by offset (dx, dy, dz), index (dz + 1) * 9 + (dy + 1) * 3 + (dx + 1).
struct Kernels {
    // The weights add up to 4 + 6 * 2 + 12 * 1 + 8 * 0.5 = 32. smoothSlices divides by that, so a
    // region of constant value keeps it.
    float smooth[27];
    float grad[3][27];
    Kernels() {
        auto s = [](int d) { return d == 0 ? 2.0f : 1.0f; };
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int k = (dz + 1) * 9 + (dy + 1) * 3 + (dx + 1);
                    const int away = (dx != 0) + (dy != 0) + (dz != 0);
                    smooth[k] = away == 0 ? 4.0f : away == 1 ? 2.0f : away == 2 ? 1.0f : 0.5f;
                    // A difference along one axis, weighted 1, 2, 1 across the other two: the cell
                    // straight ahead in x gets 1 * 2 * 2 = 4, a corner 1 * 1 * 1 = 1.
                    grad[0][k] = float(dx) * s(dy) * s(dz);
                    grad[1][k] = float(dy) * s(dx) * s(dz);
                    grad[2][k] = float(dz) * s(dx) * s(dy);
                }
    }
};
// Built on the first call. C++ makes that initialization happen once even when several jobs arrive
// together, and the table is constant afterwards.
const Kernels& kernels() {
    static const Kernels k;
    return k;
}

// Reads a channel by cell for both kinds of storage. It does no bounds checks.
struct Access {
    ChannelData* d;
    int32_t n[3];
    // x runs fastest: in a 4 x 3 grid, cell (1, 2, 1) is (1 * 3 + 2) * 4 + 1 = 21. Widening z
    // first keeps the whole product in 64 bits.
    int64_t index(int32_t x, int32_t y, int32_t z) const {
        return (int64_t(z) * n[1] + y) * n[0] + x;
    }
    float value(int64_t i) const { return d->valueAt(i); }
    // The weighted sum of the 27 cells around an interior cell.
    float sum(int32_t x, int32_t y, int32_t z, const float w[27], float aux) const {
        // `aux` matters for an external grid alone; the dense branch ignores it.
        if (d->external) {
            const int32_t c[3] = {x, y, z};
            return CacheIO::sumVDBcube3x3(d->gridHandle, d->gridId, c, w, aux);
        }
        const float* v = d->values.data;
        float s = 0.0f;
        // k counts in the order of the Kernels index, dz outermost and dx innermost. Reordering
        // these loops would pair weights with the wrong cells.
        int k = 0;
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    s += w[k++] * v[index(x + dx, y + dy, z + dz)];
        return s;
    }
};

} // namespace

float SmoothingAddNoiseFunc::factor(int32_t x, int32_t y, int32_t z) const {
    const float* T = transform;
    const float fx = float(x), fy = float(y), fz = float(z);
    const float X = fx * T[0] + fy * T[3] + fz * T[6] + T[9];
    const float Y = fx * T[1] + fy * T[4] + fz * T[7] + T[10];
    const float Z = fx * T[2] + fy * T[5] + fz * T[8] + T[11];
    // The three axes have different multipliers, so swapping two coordinates changes the seed.
    const float h = Y * 13757.0f + X * 79367.0f + Z * 609221.0f;
    // The integer part; positions beyond the int range (or NaN) seed as 0.
    int64_t s = std::fabs(h) < 2147483648.0f ? int64_t(int32_t(h)) : 0;
    double r = 0.0;
    for (int i = 0; i < 4; ++i) {
        // Multiplied as unsigned because the product wraps, which would be undefined for a signed
        // type.
        s = int64_t(uint64_t(s) * 25214903917ull + 11ull);
        const double d = std::sin(double(s >> 16));
        uint64_t bits;
        // Takes the bit pattern of the sine, whose upper 32 bits are then mixed into the state.
        std::memcpy(&bits, &d, sizeof bits);
        const int64_t t = int64_t(uint64_t(s) + (bits >> 32));
        if (i < 3) {
            s = t & ((int64_t(1) << 48) - 1);
        } else {
            // Bits 18 to 47 form a 30-bit integer; divided by 2^30 it is at least 0 and below 1.
            // The mask also removes the sign a negative t would bring.
            r = double((t >> 18) & ((int64_t(1) << 30) - 1)) * (1.0 / 1073741824.0);
        }
    }
    return float(1.0 + double(amount) * (r - 0.5));
}

// Works in double and expects `m` and `out` to be different arrays: the translation of `m` is
// still read while that of `out` is being written.
void inverseGridTransform(const float m[12], float out[12]) {
    auto at = [&](int r, int c) { return double(m[r * 3 + c]); };
    const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                       at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                       at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    // Also catches a determinant that is NaN or infinite. The identity returned has no
    // translation, so that of `m` is dropped too.
    if (det == 0.0 || !std::isfinite(det)) {
        const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        std::memcpy(out, identity, sizeof identity);
        return;
    }
    double inv[3][3];
    inv[0][0] = (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) / det;
    inv[0][1] = (at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2)) / det;
    inv[0][2] = (at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1)) / det;
    inv[1][0] = (at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2)) / det;
    inv[1][1] = (at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0)) / det;
    inv[1][2] = (at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2)) / det;
    inv[2][0] = (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0)) / det;
    inv[2][1] = (at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1)) / det;
    inv[2][2] = (at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0)) / det;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r * 3 + c] = float(inv[r][c]);
    // t' = -t * M^-1 (row vectors).
    for (int c = 0; c < 3; ++c) {
        double v = 0.0;
        for (int r = 0; r < 3; ++r) {
            v -= double(m[9 + r]) * inv[r][c];
        }
        out[9 + c] = float(v);
    }
}

// One job's share of the noise. Jobs step through the slices by jobCount, so with 3 jobs job 1
// takes slices 1, 4, 7 and so on. No two jobs write the same cell, and no lock is needed.
template <class T>
template <class Func>
void GridChannelProxy<T>::ParallelIter<Func>::work(TRNUtils::Job& job) {
    if (!function || !channel || !channel->present || !channel->data) {
        return;
    }
    ChannelData* d = channel->data;
    if (d->external) {
        // A zero iterator means there is nothing to do for this job, and End is not called for it.
        const uint64_t it =
            CacheIO::forEachVDBvoxelPrep(d->gridHandle, d->gridId, job.index, jobCount);
        if (!it) {
            return;
        }
        float v;
        int32_t x, y, z;
        // Every Step that yields a voxel is followed by a Next carrying its new value, and End
        // closes the iterator after the last one.
        while (CacheIO::forEachVDBvoxelStep(d->gridHandle, d->gridId, it, v, x, y, z)) {
            CacheIO::forEachVDBvoxelNext(d->gridHandle, d->gridId, it, jobCount,
                                         (*function)(v, x, y, z));
        }
        CacheIO::forEachVDBvoxelEnd(d->gridHandle, d->gridId, it);
        return;
    }
    const int32_t nx = d->size[0], ny = d->size[1], nz = d->size[2];
    float* v = d->values.data;
    // The stride is at least 1; a stride of 0 would never leave the first slice.
    for (int32_t z = job.index; z < nz; z += std::max(jobCount, 1)) {
        for (int32_t y = 0; y < ny; ++y) {
            for (int32_t x = 0; x < nx; ++x) {
                const int64_t i = (int64_t(z) * ny + y) * nx + x;
                v[i] = (*function)(v[i], x, y, z);
            }
        }
    }
}

// The body of work() is in this source file, so a further function or value type needs its own
// instantiation here.
template class GridChannelProxy<float>::ParallelIter<SmoothingAddNoiseFunc>;

void MTSmooth::work(TRNUtils::Job& job) {
    if (!channel || !channel->present || !channel->data) {
        return;
    }
    if (job.mode == 0) {
        gradientSlices(job);
    } else {
        smoothSlices(job);
    }
}

// Covers interior cells alone, because the sums read one cell beyond in each direction. With 8
// slices and 3 jobs, job 0 takes slices 1 and 4, job 1 takes 2 and 5, and job 2 takes 3 and 6.
void MTSmooth::gradientSlices(TRNUtils::Job& job) {
    const Access a{channel->data, {gridSize[0], gridSize[1], gridSize[2]}};
    const Kernels& k = kernels();
    const int32_t nx = gridSize[0], ny = gridSize[1], nz = gridSize[2];
    for (int32_t z = job.index + 1; z < nz - 1; z += std::max(jobCount, 1)) {
        for (int32_t y = 1; y < ny - 1; ++y) {
            for (int32_t x = 1; x < nx - 1; ++x) {
                const float gx = a.sum(x, y, z, k.grad[0], aux);
                const float gy = a.sum(x, y, z, k.grad[1], aux);
                const float gz = a.sum(x, y, z, k.grad[2], aux);
                magnitude[a.index(x, y, z)] =
                    std::sqrt(gx * gx + gy * gy + gz * gz) * kMagnitudeScale;
            }
        }
    }
}

void MTSmooth::smoothSlices(TRNUtils::Job& job) {
    const Access a{channel->data, {gridSize[0], gridSize[1], gridSize[2]}};
    const Kernels& k = kernels();
    const int32_t nx = gridSize[0], ny = gridSize[1];
    // Where this job's results begin. run() counted the selected cells with the same test in the
    // same z, y, x order, so the three loops have to change together.
    int32_t next = jobStart[job.index];
    // The job's slices [start, end) of the interior slices 1 .. nz - 2.
    for (int64_t slice = job.start; slice < job.end; ++slice) {
        const int32_t z = int32_t(slice) + 1;
        for (int32_t y = 1; y < ny - 1; ++y) {
            for (int32_t x = 1; x < nx - 1; ++x) {
                const int64_t i = a.index(x, y, z);
                const float m = magnitude[i];
                // Written as a negation so that a NaN magnitude is skipped, just as run() leaves
                // it out of the count and the copy back.
                if (!(m >= threshold)) {
                    continue;
                }
                float f = a.sum(x, y, z, k.smooth, aux) / 32.0f;
                // Fades the smoothing in above the threshold: at threshold 0.5 a magnitude of 0.75
                // gives e = 0.5, an even mix of old and smoothed, and from 1.0 on the smoothed
                // value is used alone. Below 1e-4 the selected cells take it outright, which also
                // avoids dividing by a zero threshold.
                if (threshold >= 1e-4f) {
                    const float e = std::clamp((m - threshold) / threshold, 0.0f, 1.0f);
                    f = (1.0f - e) * a.value(i) + e * f;
                }
                smoothed[next++] = f;
            }
        }
        // Leaves the rest of this job's places unwritten, so run() must not copy `smoothed` back
        // after a stop.
        if (shouldStop()) {
            return;
        }
        // Job 0 alone reports, as the number of its own slices finished.
        if (job.index == 0) {
            progress.exchange(int32_t(slice - job.start + 1));
        }
    }
}

void MTSmooth::run(ChannelSlot* slot, const int32_t size[3], const float xf[12], float thr,
                   float auxValue, float noise, int32_t passes) {
    const auto started = std::chrono::steady_clock::now();
    channel = slot;
    std::memcpy(gridSize, size, sizeof gridSize);
    std::memcpy(transform, xf, sizeof transform);
    threshold = thr;
    aux = auxValue;
    noiseAmount = noise;
    if (!slot || !slot->present || !slot->data) {
        return;
    }
    ChannelData* d = slot->data;
    const int32_t nx = size[0], ny = size[1], nz = size[2];
    // The jobs index the channel by gridSize, so its own size must agree, and a dense array must
    // hold all of its cells. On any mismatch the channel and its range stay untouched.
    if (nx <= 0 || ny <= 0 || nz <= 0 || d->size[0] != nx || d->size[1] != ny || d->size[2] != nz ||
        (!d->external && d->values.count < d->cellCount())) {
        return;
    }
    const int64_t cells = int64_t(nx) * ny * nz;
    try {
        init(-1);
    } catch (const std::exception&) {
        return; // no threads: the channel stays as loaded
    }
    const float zero = 0.0f;
    // Without this array smoothing is skipped, but the noise below is still applied.
    const bool haveMagnitude = magnitude.setSize(cells, &zero, true);
    // One-unit ranges for the gradient pass, which goes by job.index. The smoothing passes get
    // theirs from split() below.
    for (TRNUtils::Job* j = firstJob; j; j = j->next) {
        j->start = j->index;
        j->end = j->index + 1;
    }

    // Comes before the gradient pass, so the magnitudes and every smoothing pass see the noisy
    // values. If its threads can't be started the noise is left out and smoothing goes on.
    if (noise > 1e-5f) {
        SmoothingAddNoiseFunc fn;
        fn.amount = noise;
        std::memcpy(fn.transform, xf, sizeof fn.transform);
        GridChannelProxy<float>::ParallelIter<SmoothingAddNoiseFunc> noiseJobs;
        noiseJobs.function = &fn;
        noiseJobs.channel = slot;
        bool started = true;
        try {
            noiseJobs.init(-1);
        } catch (const std::exception&) {
            started = false;
        }
        if (started) {
            noiseJobs.run(0);
        }
    }

    // Below 3 cells along any axis there is no interior cell to smooth.
    if (haveMagnitude && nx >= 3 && ny >= 3 && nz >= 3) {
        TrnParallel::run(0);
        split(int64_t(nz) - 2);
        for (int32_t p = 0; p < passes && !shouldStop(); ++p) {
            // Each job's place in `smoothed`: the selected cells of the slices before its range.
            int64_t total = 0;
            bool fits = jobStart.setSize(jobCount, nullptr, true);
            for (TRNUtils::Job* j = firstJob; j && fits; j = j->next) {
                // A running sum: jobs selecting 5, 0 and 7 cells start at 0, 5 and 5, for a total
                // of 12. The total is checked after each job, so the cast here never sees one
                // above INT32_MAX.
                jobStart[j->index] = int32_t(total);
                for (int64_t slice = j->start; slice < j->end; ++slice) {
                    const int64_t row = (slice + 1) * int64_t(ny) * nx;
                    for (int32_t y = 1; y < ny - 1; ++y) {
                        for (int32_t x = 1; x < nx - 1; ++x) {
                            total += magnitude[row + int64_t(y) * nx + x] >= threshold;
                        }
                    }
                }
                fits = total <= INT32_MAX;
            }
            if (fits && total > 0 && smoothed.setSize(int32_t(total), nullptr, true)) {
                TrnParallel::run(1);
                if (!shouldStop()) {
                    // Written back only now: no job reads a cell another job has changed.
                    int32_t next = 0;
                    // The jobs' ranges follow one another in z, so a plain walk over the grid
                    // meets the selected cells in the order they were stored, and one counter is
                    // enough.
                    for (int32_t z = 1; z < nz - 1; ++z) {
                        for (int32_t y = 1; y < ny - 1; ++y) {
                            for (int32_t x = 1; x < nx - 1; ++x) {
                                const int64_t i = (int64_t(z) * ny + y) * nx + x;
                                if (magnitude[i] >= threshold) {
                                    d->setValue(i, smoothed[next++]);
                                }
                            }
                        }
                    }
                }
            }
            // Grows after a skipped pass as well: 0.5, 0.6, 0.72. The magnitudes stay fixed, so
            // with a positive threshold each pass selects no cell that the one before left out.
            threshold *= 1.2f;
            smoothed.clear();
            jobStart.clear();
        }
    }
    magnitude.setSize(0);
    // An inverted range marks the limits as unset, because the old ones no longer fit the new
    // values. This happens even if no pass ran.
    d->min = FLT_MAX;
    d->max = -FLT_MAX;
    slot->min = FLT_MAX;
    slot->max = -FLT_MAX;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    TRNUtils::logMessage("Grid Smooth: %f\n", took.count());
}
