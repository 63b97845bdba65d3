/*
 * Fills motionBlurMap in four passes, driven by calcMotionBlur. In pass 1 parallel jobs add
 * negated velocities and matching weights into two shared grids, and a serial loop then divides
 * one by the other. Passes 2 to 4 blur the result in place, one axis each, with the weights from
 * motionBlurKernel. The order matters, as each pass reads what the one before left in elements.
 */
#include "fluid/volume/motion_blur.h"

#include "core/progress_callback.h"
#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"

#include <atomic>
#include <cmath>

namespace TrnVolume {

namespace {

// Concurrent path splats meet in one cell: every addition is atomic so none is lost.
void addTo(float& where, float value) {
    std::atomic_ref<float>(where).fetch_add(value, std::memory_order_relaxed);
}

// Shares value among the eight cells around p by trilinear weights, and adds the same weights to
// weights for the later division. With p.x = 2.25, cell 2 takes 0.75 and cell 3 takes 0.25 along
// x. Corners outside the grid are dropped from both sums alike.
void splatAtomic(Vector* grid, float* weights, const int32_t size[3], const Vector& p,
                 const Vector& value) {
    int i0[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        const float t = std::trunc(p[a]);
        i0[a] = int(t);
        f[a] = p[a] - t;
    }
    for (int k = 0; k < 8; ++k) {
        int at[3];
        float w = 1.0f;
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            const bool upper = (k >> a) & 1;
            at[a] = i0[a] + (upper ? 1 : 0);
            w *= upper ? f[a] : 1.0f - f[a];
            inside = inside && at[a] >= 0 && at[a] < size[a];
        }
        if (inside) {
            const int64_t i = at[0] + int64_t(size[0]) * (at[1] + int64_t(size[1]) * at[2]);
            addTo(grid[i].x, w * value.x);
            addTo(grid[i].y, w * value.y);
            addTo(grid[i].z, w * value.z);
            addTo(weights[i], w);
        }
    }
}

// The largest radius taken: the kernel's construction is quadratic in it.
constexpr int kMostRadius = 4096;

} // namespace

// Each pair (k, l) adds 1 to three neighbouring weights, and there are r * r pairs, hence the sum
// 3 r^2. For r = 2 the counts are 1, 3, 4, 3, 1, together 12. r must be at least 1, or the sum is
// zero.
std::vector<float> motionBlurKernel(int r) {
    std::vector<float> w(size_t(2 * r + 1), 0.0f);
    for (int k = 0; k < r; ++k) {
        for (int l = -k; l <= k; ++l) {
            w[size_t(r + l - 1)] += 1.0f;
            w[size_t(r + l)] += 1.0f;
            w[size_t(r + l + 1)] += 1.0f;
        }
    }
    const float sum = 3.0f * float(r) * float(r);
    for (float& v : w) {
        v /= sum;
    }
    return w;
}

void MTSplatVelPaths::work(TRNUtils::Job& job) {
    const VolumeShader& s = *shader;
    const int32_t* n = s.gridSize;
    const int64_t nx = n[0], ny = n[1];
    for (int64_t i = job.start; i < job.end; ++i) {
        const Vector c{float(i % nx), float((i / nx) % ny), float(i / (nx * ny))};
        Vector v;
        s.velocityAt(v, c);
        v = v * s.params.frameSeconds;
        // Counted here, then handled by the resting branch below, so that no NaN or infinity
        // reaches the shared sums.
        if (!(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))) {
            nonFinite.fetch_add(1, std::memory_order_relaxed);
            v = {};
        }
        const float speed = length(v);
        if (speed > 1e-6f && start <= end) {
            // Samples lie at most one cell apart. Speed 2 over a shutter from -0.5 to 0.5 gives
            // step 0.5 and samples at -0.5, 0 and 0.5. The 1e-6 taken off the length lets a slow
            // cell get a second sample just before end; the lower limit keeps the step positive
            // when start equals end.
            float step = std::fmin(end - start - 1e-6f, 1.0f / speed);
            step = std::fmax(step, 1e-6f);
            // Only the span where the splat lies within one cell of the grid can add anything:
            // the walk is clipped to it, so a huge velocity does not take millions of steps.
            double lo = start, hi = end;
            for (int a = 0; a < 3; ++a) {
                if (v[a] == 0.0f) {
                    if (c[a] < -1.0f || c[a] > float(n[a])) {
                        hi = lo - 1.0; // never inside
                    }
                    continue;
                }
                double t0 = (-1.0 - c[a]) / v[a], t1 = (double(n[a]) - c[a]) / v[a];
                if (t0 > t1) {
                    std::swap(t0, t1);
                }
                lo = std::fmax(lo, t0);
                hi = std::fmin(hi, t1);
            }
            if (lo <= hi) {
                // Rounds lo up to the lattice start + k * step, so clipping drops samples without
                // shifting the others. The 1e-9 keeps a sample lying exactly on lo.
                double A = start + std::ceil((lo - start) / step - 1e-9) * double(step);
                if (A < start) {
                    A = start;
                }
                const Vector path = -v;
                for (; A <= hi && A <= end; A += step) {
                    splatAtomic(elements, weights, n, c + v * float(A), path);
                }
            }
        } else {
            // A resting cell, or any cell when start lies after end, counts as a zero vector of
            // weight 1, which dilutes the paths that cross it.
            addTo(weights[i], 1.0f);
        }
        if (i % 4096 == 0) {
            if (shouldStop()) {
                break;
            }
            progress.fetch_add(4095, std::memory_order_relaxed);
        }
    }
}

// Jobs split the third axis, so each line belongs to one job and needs no atomics. ring keeps the
// unblurred values of the current cell and the r before it, which this loop has already
// overwritten in elements; the cells ahead are still original and are read directly.
void MTGaussBlurVelAxis::work(TRNUtils::Job& job) {
    const int32_t* n = shader->gridSize;
    const int64_t stride[3] = {1, n[0], int64_t(n[0]) * n[1]};
    const int64_t c = stride[axis], b = stride[secondAxis], d = stride[thirdAxis];
    const int L = n[axis];
    const int r = radius;
    Vector* ring = TRNUtils::allocArray<Vector>(size_t(r) + 1);
    if (!ring) {
        return; // its lines stay unblurred
    }
    for (int64_t g = job.start; g < job.end; ++g) {
        for (int64_t i = 0; i < n[secondAxis]; ++i) {
            const int64_t h0 = g * d + i * b;
            for (int k = 0; k <= r; ++k) {
                ring[k] = {};
            }
            bool stop = false;
            for (int j = 0; j < L && !stop; ++j) {
                const int64_t h = h0 + j * c;
                for (int k = 0; k < r; ++k) {
                    ring[k] = ring[k + 1];
                }
                ring[r] = elements[h];
                Vector sum;
                // With r = 2 and j = 5, ring[0] to ring[2] hold the original cells 3, 4 and 5.
                // Terms beyond the ends of the line are left out without rescaling.
                for (int k = j - r; k <= j; ++k) {
                    if (k >= 0) {
                        sum = sum + ring[r - j + k] * kernel[k - j + r];
                    }
                }
                for (int k = j + 1; k <= j + r && k < L; ++k) {
                    sum = sum + elements[h0 + k * c] * kernel[k - j + r];
                }
                elements[h] = sum;
                if ((h + (r + 1) * c) % 4096 == 0 && shouldStop()) {
                    stop = true;
                }
            }
        }
        // Only the first job reports, which is why calcMotionBlur sets the total to one job's
        // share of the third axis.
        if (job.index == 0) {
            progress.store(int32_t(g - job.start), std::memory_order_relaxed);
        }
    }
    TRNUtils::freeArray(ring);
}

// Returns true only after an abort. A finished map gives false, and so do an empty grid and a
// failed allocation.
bool VolumeShader::calcMotionBlur(int threads) {
    const int64_t cells = cellCount();
    KUtils::ProgressCallback* progress = getProgress();
    progressTitle("Calculating motion blur, pass 1");
    if (cells <= 0 || cells == INT64_MAX) {
        return false;
    }
    float* weights = TRNUtils::allocArray<float>(size_t(cells));
    if (!weights) {
        return false;
    }
    for (int64_t i = 0; i < cells; ++i) {
        weights[i] = 0.0f;
    }
    if (!motionBlurMap.allocate(gridSize)) {
        TRNUtils::freeArray(weights);
        return false;
    }
    Vector* elements = motionBlurMap.map->elements.data;
    for (int64_t i = 0; i < cells; ++i) {
        elements[i] = {};
    }
    auto abort = [&]() {
        motionBlurMap.invalidate();
        return true;
    };
    {
        MTSplatVelPaths job;
        job.shader = this;
        job.start = params.shutterCenter - 0.5f * params.shutterLength;
        job.end = params.shutterCenter + 0.5f * params.shutterLength;
        job.elements = elements;
        job.weights = weights;
        job.init(threads);
        job.split(cells);
        if (progress) {
            progress->setTotal(int32_t(cells));
        }
        job.run(0, progress);
        if (const int64_t bad = job.nonFinite.load()) {
            TRNUtils::logMessage("[WARNING] calcMotionBlur: %lld cells with a velocity that is "
                                 "not finite, taken as at rest\n",
                                 static_cast<long long>(bad));
        }
    }
    if (progress && progress->isAborted()) {
        TRNUtils::freeArray(weights);
        return abort();
    }
    for (int64_t i = 0; i < cells; ++i) {
        // Cells with next to no weight become zero instead of being divided by almost nothing.
        elements[i] = weights[i] > 0.001f ? elements[i] * (1.0f / weights[i]) : Vector{};
    }
    TRNUtils::freeArray(weights);
    int r = params.mbSmooth;
    if (r > kMostRadius) {
        TRNUtils::logMessage("[WARNING] calcMotionBlur: smoothing %d taken as %d\n", r,
                             kMostRadius);
        r = kMostRadius;
    }
    if (r >= 1) {
        // A radius of 0 or less would divide by a zero kernel sum: no blur then.
        const std::vector<float> kernel = motionBlurKernel(r);
        MTGaussBlurVelAxis job;
        job.shader = this;
        job.radius = r;
        job.kernel = kernel.data();
        job.elements = elements;
        for (int pass = 2; pass <= 4; ++pass) {
            char title[64];
            std::snprintf(title, sizeof title, "Calculating motion blur, pass %d", pass);
            progressTitle(title);
            // The roles rotate: pass 2 blurs x with jobs over z, pass 3 blurs y over x, pass 4
            // blurs z over y.
            job.axis = pass - 2;
            job.secondAxis = (pass - 1) % 3;
            job.thirdAxis = pass % 3;
            job.init(threads);
            job.split(gridSize[job.thirdAxis]);
            if (progress && job.jobCount > 0) {
                progress->setTotal(gridSize[job.thirdAxis] / job.jobCount);
            }
            job.run(0, progress);
            if (progress && progress->isAborted()) {
                return abort();
            }
        }
    }
    progressEnd();
    motionBlurMap.boxMin = {0, 0, 0};
    motionBlurMap.boxMax = {float(gridSize[0]), float(gridSize[1]), float(gridSize[2])};
    return false;
}

} // namespace TrnVolume
