/*
 * Computes emitted colour or log transparency per source cell and splats it into a coarser grid.
 * downsampleGrid fills in the job object, splits the source z slices among the jobs and runs them;
 * work then asks the shader for each cell's value and adds those that pass a cutoff to the shared
 * target. The target has no locks, so correctness rests on the job count limit together with the
 * two halves that work separates by barriers.
 */
#include "fluid/volume/downsample_grid.h"

#include "core/progress_callback.h"
#include "core/thread_count.h"
#include "fluid/volume/splats.h"

#include <algorithm>
#include <cmath>

namespace TrnVolume {

namespace {

// The channel value of a slot at a cell, normalised by its remap pair; 0 without a channel.
float slotValue(const VolumeShader& s, int slot, int64_t i, bool remap) {
    const ChannelSlot& c = s.channels[slot];
    // The index must not be negative, as only the upper end is checked. External data has no check
    // against values.count, just against the cell count.
    if (!c.present || !c.data || i >= c.data->cellCount() ||
        (!c.data->external && i >= c.data->values.count)) {
        return 0.0f;
    }
    const float v = c.data->valueAt(i);
    return remap && slot < 4 ? s.sourceRemap[slot].scale * v + s.sourceRemap[slot].offset : v;
}

} // namespace

bool VolumeShader::cellCutAway(const int cell[3], const GridTM& cellToCutter) const {
    if (!cutter) {
        return false;
    }
    const Vector p = cellToCutter.apply({float(cell[0]), float(cell[1]), float(cell[2])});
    const bool inside = cutter->hitsSegment(p, 0);
    // With the invert flag clear, a cell is cut away when the test fails; with it set, when the
    // test succeeds.
    return inside == bool(flags & kVolFlagInvertCutter);
}

Color VolumeShader::cellEmission(int64_t i, const int cell[3], const GridTM& cellToCutter) const {
    if (!(flags & kVolFlagGridSet) || cellCutAway(cell, cellToCutter)) {
        return {};
    }
    SampleResult r;
    r.point = {float(cell[0]), float(cell[1]), float(cell[2])};
    getUVW(r.uvw, r.point, params.sampler);
    float w = 1.0f;
    // Mode 1 leaves the weight at 1, so fire shows without smoke. Mode 0 drops cells whose mean
    // opacity is below skipTransp and weights the rest by that opacity.
    if (params.fireOpacityMode != 1) {
        r.values[kSlotTransparency] = slotValue(*this, kSlotTransparency, i, true);
        Color o;
        smokeOpacity(o, r, 1.0f);
        w = (o.r + o.g + o.b) / 3.0f;
        if (w < params.skipTransp && params.fireOpacityMode == 0) {
            return {};
        }
    }
    r.values[kSlotEmission] = slotValue(*this, kSlotEmission, i, true);
    // The grid's RGB channels too: a fire coloured by them ("earg" 5) would otherwise emit
    // nothing here, and neither light the self-illumination nor make fire lights.
    for (int k = 0; k < 3; ++k) {
        r.values[kSlotRed + k] = slotValue(*this, kSlotRed + k, i, false);
    }
    Color c;
    emissionColor(c, r, 1.0f);
    return params.fireOpacityMode == 2 ? c : c * w;
}

float VolumeShader::cellLogTransparency(int64_t i, const int cell[3],
                                        const GridTM& cellToCutter) const {
    if (!(flags & kVolFlagGridSet) || cellCutAway(cell, cellToCutter)) {
        // A log of 0 means fully transparent, so a cut cell adds no smoke to the target.
        return 0.0f;
    }
    const Vector p{float(cell[0]), float(cell[1]), float(cell[2])};
    Vector uvw;
    getUVW(uvw, p, params.sampler);
    const float t = slotValue(*this, kSlotTransparency, i, true);
    AColor m;
    if (flags & kVolFlagSmokeOpacityTexmap) {
        evalTexmap(m, kMapSmokeOpacity, uvw, p);
        // The floor of 1e-6 keeps each component positive. The return value is the mean of the
        // three logs: components of 0.5 give ln(0.125) / 3, about -0.693.
        auto c = [](float v) { return v < 1e-6f ? 1e-6f : (v > 1.0f ? 1.0f : v); };
        // A component at 1 gives ln 0: the cell is opaque.
        return std::log((1.0f - c(m.r)) * (1.0f - c(m.g)) * (1.0f - c(m.b))) / 3.0f;
    }
    // Without a table the log is linear in the slot value, so doubling the smoke squares the
    // transparency.
    float l = transparencyLut ? transparencyLut[rampIndex(t)] : t * params.smokeTranspLog;
    if ((flags & kVolFlagSmokeOpacityMulTexmap) && l != 0.0f) {
        // Modulated like smokeOpacity modulates every non-zero opacity.
        evalTexmap(m, kMapSmokeOpacity, uvw, p);
        l *= (m.r + m.g + m.b) / 3.0f;
    }
    return l;
}

int downsampleJobCount(int threads, int tz) {
    const int wanted = threads == -1 ? KUtils::getDefaultThreadCount() : threads;
    // One job per three whole target slices: 12 slices allow 4 jobs, 5 allow 1. The outer max also
    // turns a thread count of 0 into one job.
    const int limit = std::max(1, int(std::floor(float(tz) * 0.33333334f)));
    return std::max(1, std::min(wanted, limit));
}

void MTDownsampleGrid::work(TRNUtils::Job& job) {
    const int64_t nx = sourceSize[0], ny = sourceSize[1];
    const int64_t slab = nx * ny;
    const int64_t half = job.count / 2;
    // Each job does its lower half, waits for the others, then does its upper half. Slices 9 to 17
    // split into 9 to 12 and 13 to 17, so in either phase a neighbour's idle half lies between two
    // active ones.
    const int64_t bounds[3] = {job.start, job.start + half, job.start + job.count};
    for (int part = 0; part < 2; ++part) {
        // The opacity cutoff as a log: skipTransp 0.5 gives about -0.693, so a cell at -1 is
        // splatted and one at -0.5 is not.
        const float L = std::log(1.0f - shader->params.skipTransp);
        bool stopped = false;
        for (int64_t z = bounds[part]; z < bounds[part + 1] && !stopped; ++z) {
            for (int64_t j = 0; j < slab && !stopped; ++j) {
                const int64_t i = z * slab + j;
                const int cell[3] = {int(j % nx), int(j / nx), int(z)};
                const Vector p =
                    Vector(float(cell[0]), float(cell[1]), float(cell[2])) * positionScale;
                if (job.mode == 0 && colorTarget) {
                    const Color c = shader->cellEmission(i, cell, cellToCutter);
                    if (threshold < multiplier * (c.r + c.g + c.b)) {
                        splatColor(colorTarget, targetSize, p, c * (multiplier * valueWeight));
                    }
                } else if (job.mode == 2 && scalarTarget) {
                    const float l = shader->cellLogTransparency(i, cell, cellToCutter);
                    if (l < L) {
                        splatScalar(scalarTarget, targetSize, p, l * valueWeight);
                    }
                }
                // Polled once per 4096 cells to keep the check cheap. The flag ends just this
                // half, and the next one polls again for itself.
                if (i % 4096 == 0 && shouldStop()) {
                    stopped = true;
                }
                // Job 0 alone reports, counting from its own first cell, which is why
                // downsampleGrid sets the total to one job's share.
                if (job.index == 0) {
                    progress.store(int32_t(i - job.start * slab), std::memory_order_relaxed);
                }
            }
        }
        barrier(); // every job passes both barriers, stopped or not
    }
}

bool downsampleGrid(const VolumeShader* shader, int mode, void* target, const GridTM& cellToCutter,
                    const int targetSize[3], const int sourceSize[3], float factor,
                    float cellsPerTarget, float threshold, float multiplier, int threads,
                    KUtils::ProgressCallback* progress) {
    MTDownsampleGrid job;
    job.shader = shader;
    // The caller's buffer must hold the type that goes with the mode. In any other mode both
    // targets stay null and work splats nothing.
    if (mode == 0) {
        job.colorTarget = static_cast<Color*>(target);
    } else if (mode == 2) {
        job.scalarTarget = static_cast<float*>(target);
    }
    for (int a = 0; a < 3; ++a) {
        job.sourceSize[a] = sourceSize[a];
        job.targetSize[a] = targetSize[a];
    }
    job.cellToCutter = cellToCutter;
    // Source cell 4 with factor 3 lands at 1.33 in target coordinates.
    job.positionScale = 1.0f / factor;
    job.valueWeight = 1.0f / cellsPerTarget;
    job.threshold = threshold;
    job.multiplier = multiplier;
    const int jobs = downsampleJobCount(threads, targetSize[2]);
    job.init(jobs);
    job.split(sourceSize[2]);
    if (progress && job.jobCount > 0) {
        progress->setTotal(
            int32_t(int64_t(sourceSize[0]) * sourceSize[1] * sourceSize[2] / job.jobCount));
    }
    job.run(mode, progress);
    // After an abort the target may hold a partial sum.
    return !(progress && progress->isAborted());
}

} // namespace TrnVolume
