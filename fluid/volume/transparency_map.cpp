/*
 * Builds a bitmask of grid cells whose samples can yield neither smoke nor fire.
 * optimizeVolumetrics decides whether the pass runs, sizes the bit words and a parallel array of
 * lock words, runs the job and then keeps or drops the map. For each cell a worker bounds the
 * surrounding channel values with gatherCellRanges and lets invisible test those bounds against
 * the lookup tables. Workers share the bit words, so a change to one is made under the lock word
 * of the same index.
 */
#include "fluid/volume/transparency_map.h"

#include "core/progress_callback.h"
#include "fluid/cache/vdb_access.h"

#include <atomic>
#include <cfloat>
#include <cmath>

namespace TrnVolume {

namespace {

// The LUT index rule of the passes: floor(v * 8000 + 0.5), 0 below 1, 7999 above.
int lutIndex(float v) {
    return rampIndex(v);
}

// Spins until the previous value was 0: 0 means free, 1 held. The acquire pairs with the release
// in unlockWord, so a worker sees the bits written by the previous holder.
void lockWord(int32_t& word) {
    std::atomic_ref<int32_t> lock(word);
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
    }
}

void unlockWord(int32_t& word) {
    std::atomic_ref<int32_t>(word).exchange(0, std::memory_order_release);
}

} // namespace

// The cell count drops to 0 together with the arrays, so it never promises bits that are gone.
void TransparencyMap::clear() {
    cellCount = 0;
    bits.clear();
    workerCounters.clear();
}

CellRanges MTBuildTranspMap::gatherCellRanges(const int cell[3], unsigned mask) const {
    const VolumeShader& s = shader;
    const int32_t* n = s.gridSize;
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const int last = n[a] - 1;
        // On an axis of 4 cells, cell 2 spans 1 to 3 with sampler 2 and 2 to 3 otherwise; cell 3
        // spans only itself in the latter case.
        if (s.params.sampler == 2) {
            lo[a] = cell[a] - 1 > 0 ? cell[a] - 1 : 0;
        } else {
            lo[a] = cell[a];
        }
        hi[a] = cell[a] + 1 < last ? cell[a] + 1 : last;
    }
    auto range = [&](int slot, float& mn, float& mx) {
        // The bounds start inverted so that the first voxel replaces both.
        mn = FLT_MAX;
        mx = -FLT_MAX;
        const ChannelSlot& c = s.channels[slot];
        // A slot outside the mask, without data or on a grid of another size counts as 0 to 0; the
        // voxel index below is valid only for matching sizes.
        if (!(mask & (1u << slot)) || !c.present || !c.data || c.data->size[0] != n[0] ||
            c.data->size[1] != n[1] || c.data->size[2] != n[2]) {
            mn = mx = 0.0f;
            return;
        }
        // An importer-held channel: the importer's block range; voxel reads while it is not
        // bound.
        const CacheIO::VdbEntryTable& vdb = CacheIO::vdbEntries();
        if (c.data->external && s.params.sampler == 2 && vdb.minMaxCube3x3) {
            CacheIO::minMaxVDBcube3x3(c.data->gridHandle, c.data->gridId, cell, mn, mx);
            return;
        }
        if (c.data->external && s.params.sampler != 2 && vdb.minMaxCube2x2) {
            CacheIO::minMaxVDBcube2x2(c.data->gridHandle, c.data->gridId, cell, mn, mx);
            return;
        }
        for (int z = lo[2]; z <= hi[2]; ++z) {
            for (int y = lo[1]; y <= hi[1]; ++y) {
                for (int x = lo[0]; x <= hi[0]; ++x) {
                    const float v = c.data->valueAt(x + int64_t(n[0]) * (y + int64_t(n[1]) * z));
                    mn = v < mn ? v : mn;
                    mx = v > mx ? v : mx;
                }
            }
        }
    };
    CellRanges r;
    range(kSlotEmission, r.emissionMin, r.emissionMax);
    range(kSlotTransparency, r.transparencyMin, r.transparencyMax);
    for (int k = 0; k < 3; ++k) {
        range(kSlotRed + k, r.rgbMin[k], r.rgbMax[k]);
    }
    // The tables are indexed by normalised values, so these bounds are remapped. A slot left at 0
    // comes out as its offset.
    const auto& e = s.sourceRemap[kSlotEmission];
    const auto& t = s.sourceRemap[kSlotTransparency];
    r.emissionMin = e.scale * r.emissionMin + e.offset;
    r.emissionMax = e.scale * r.emissionMax + e.offset;
    r.transparencyMin = t.scale * r.transparencyMin + t.offset;
    r.transparencyMax = t.scale * r.transparencyMax + t.offset;
    return r;
}

bool MTBuildTranspMap::smokeRangeClear(const CellRanges& r) const {
    const float* lut = shader.transparencyLut;
    // Both ends are included: bounds 0.25 to 0.5 test entries 2000 to 4000.
    const int a = lutIndex(r.transparencyMin), b = lutIndex(r.transparencyMax);
    for (int i = a; i <= b; ++i) {
        const float v = lut[i];
        if (v != 0.0f && !std::isnan(v)) {
            return false;
        }
    }
    return true;
}

bool MTBuildTranspMap::invisible(const CellRanges& r) const {
    const VolumeShader& s = shader;
    // Without a table, smoke counts only if a bound is positive and smokeTranspLog is not 0.
    const bool S = s.transparencyLut ? smokeRangeClear(r)
                                     : !((r.transparencyMin > 0.0f || r.transparencyMax > 0.0f) &&
                                         s.params.smokeTranspLog != 0.0f);
    if (!S) {
        return false;
    }
    // With the smoke clear, fire matters only when emission is on and the opacity mode is not 0;
    // in mode 0 the smoke alone decides.
    if (!(s.flags & kVolFlagEmission) || s.params.fireOpacityMode == 0) {
        return true;
    }
    const int a = lutIndex(r.emissionMin), b = lutIndex(r.emissionMax);
    const bool rgbDark = r.rgbMin[0] + r.rgbMin[1] + r.rgbMin[2] == 0.0f &&
                         r.rgbMax[0] + r.rgbMax[1] + r.rgbMax[2] == 0.0f;
    // Mode 2 consults the fire opacity table, other modes the summed colours of the emission
    // table. Either falls back to the raw RGB bounds when its table is null.
    if (s.params.fireOpacityMode == 2) {
        if (!s.fireOpacityLut) {
            return rgbDark;
        }
        for (int i = a; i <= b; ++i) {
            if (s.fireOpacityLut[i] != 0.0f) {
                return false;
            }
        }
        return true;
    }
    if (!s.emissionLut) {
        return rgbDark;
    }
    for (int i = a; i <= b; ++i) {
        const Color& c = s.emissionLut[i];
        if (c.r + c.g + c.b != 0.0f) {
            return false;
        }
    }
    return true;
}

void MTBuildTranspMap::work(TRNUtils::Job& job) {
    VolumeShader& s = shader;
    unsigned mask = s.params.requestMask;
    if ((s.flags & kVolFlagDiffuse) ||
        ((s.flags & kVolFlagEmission) && s.params.fireOpacityMode == 0)) {
        // The verdict needs the transparency bounds here even if requestMask omits them;
        // ungathered, they would pass for no smoke.
        mask |= kReqTransparency;
    }
    if (!(s.flags & kVolFlagGridSet) || mask == 0) {
        return;
    }
    TransparencyMap& map = s.transparencyMap;
    const int64_t cells = map.cellCount;
    const int64_t nx = s.gridSize[0], ny = s.gridSize[1];
    int64_t visited = 0;
    // Jobs interleave: with 4 jobs, job 1 takes cells 1, 5, 9 and so on.
    for (int64_t i = job.index; i < cells; i += jobCount, ++visited) {
        const int64_t w = i >> 5;
        const uint32_t bit = 1u << (i & 31);
        // A word covers 32 consecutive cells, which the stride spreads over several workers; an
        // unlocked update could lose another worker's bit.
        lockWord(map.workerCounters.data[w]);
        map.bits.data[w] &= ~bit;
        unlockWord(map.workerCounters.data[w]);
        // x runs fastest: in a 4 x 4 x 4 grid, index 27 is cell (3, 2, 1).
        const int cell[3] = {int(i % nx), int((i / nx) % ny), int(i / (nx * ny))};
        if (invisible(gatherCellRanges(cell, mask))) {
            lockWord(map.workerCounters.data[w]);
            map.bits.data[w] |= bit;
            unlockWord(map.workerCounters.data[w]);
        }
        if (visited % 4096 == 0 && shouldStop()) {
            break;
        }
        if (job.index == 0) {
            progress.store(int32_t(i), std::memory_order_relaxed);
        }
    }
}

// Returns 0 when refused or out of memory, 1 when a map with marks is kept, 2 when nothing was
// marked and 3 on abort; 2 and 3 drop the map.
int VolumeShader::optimizeVolumetrics(int threads) {
    const int64_t cells = cellCount();
    const int64_t least = (flags & kVolFlagVolumetric) ? 15000000 : 5000000;
    const uint32_t mapped = kVolFlagFireTexmap | kVolFlagFireOpacityTexmap | kVolFlagSmokeTexmap |
                            kVolFlagSmokeOpacityTexmap | kVolFlagSurfaceTexmap;
    // Refusal comes before any change to transparencyMap, so an earlier map survives it.
    if (params.optVolPass == 0 || cells < least || cells > 1000000000 ||
        (params.sampler != 1 && params.sampler != 2) || (flags & mapped) ||
        (flags & (kVolFlagIsosurface | kVolFlagDisplaced)) || params.nodeMotion) {
        return 0;
    }
    transparencyMap.cellCount = cells;
    const int64_t words = cells / 32 + 1;
    // Both fills must be 0: cells a job never reaches stay unmarked, and a lock word starting at 1
    // would spin forever.
    const uint32_t zero = 0;
    const int32_t unlocked = 0;
    transparencyMap.bits.setSize(0);
    transparencyMap.workerCounters.setSize(0);
    if (!transparencyMap.bits.setSize(words, &zero, true) ||
        !transparencyMap.workerCounters.setSize(words, &unlocked, true)) {
        transparencyMap.clear();
        return 0;
    }
    progressTitle("Optimizing Volumetrics");
    KUtils::ProgressCallback* progress = getProgress();
    bool aborted = false;
    {
        MTBuildTranspMap job(*this);
        job.init(threads);
        job.split(cells);
        if (progress) {
            // The upper limit of 1000000000 cells keeps this cast and the progress index within
            // int32_t.
            progress->setTotal(int32_t(cells));
        }
        job.run(0, progress);
        progressEnd();
        aborted = progress && progress->isAborted();
    }
    if (aborted) {
        transparencyMap.clear();
        return 3;
    }
    for (int64_t w = 0; w < words; ++w) {
        uint32_t bitsOfWord = transparencyMap.bits.data[w];
        if (w == cells / 32) {
            // For 5000000 cells the last word is number 156250 and the remainder 0, so the mask is
            // 0 and the spare word is ignored.
            bitsOfWord &= (uint32_t(1) << (cells % 32)) - 1u; // only bits below the cell count
        }
        if (bitsOfWord) {
            return 1;
        }
    }
    transparencyMap.clear();
    return 2;
}

} // namespace TrnVolume
