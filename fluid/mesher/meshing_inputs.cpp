/*
 * Prepares what the mesher reads: empties the particle cell bins, fills the float grid to be
 * meshed, and picks the particles used for smoothing. The three functions do not call each other
 * and share no state; each writes into an object the caller owns and reports through its return
 * value. The grid comes either from a water level alone or from one channel of a frame, whose
 * reference count is raised while it is read. The particle lookup hands out a pointer into the
 * frame, so its result must not outlive the frame's data.
 */
#include "fluid/mesher/meshing_inputs.h"

#include "fluid/cache/frame_data.h"
#include "fluid/cache/particle_system.h"

#include <cmath>

bool resetCellBins(ParticleCellBins& bins, const int32_t resolution[3], int32_t particleCount,
                   bool withCounts) {
    // The product needs 64 bits: 2048 cells on each axis already give 8589934592. One axis of zero
    // or less counts as 0 and leaves the bins without cells.
    int64_t cells = 1;
    for (int a = 0; a < 3; ++a) {
        bins.resolution[a] = resolution[a] > 0 ? resolution[a] : 0;
        cells *= bins.resolution[a];
    }
    const int32_t none = -1, zero = 0;
    // Emptying first makes every entry a new one, so the -1 also reaches cells that held an index
    // from an earlier use.
    bins.head.destroyTail(0);
    if (!bins.head.setSize(cells, &none)) {
        return false;
    }
    bins.next.destroyTail(0);
    if (!bins.next.setSize(particleCount > 0 ? particleCount : 0, &none)) {
        return false;
    }
    // Without withCounts the array stays as it was, so counts from an earlier reset must not be
    // read.
    if (withCounts) {
        bins.counts.destroyTail(0);
        if (!bins.counts.setSize(cells, &zero)) {
            return false;
        }
    }
    return true;
}

int buildMeshingMask(const MesherParams& params, TorvaneFrameData* frame, bool wantVelocity,
                     TRNUtils::TrnArray<float, int64_t>& out) {
    const int64_t nx = params.gridResolution[0], ny = params.gridResolution[1],
                  nz = params.gridResolution[2];
    // Sizes from a frame file: a count past 64 bits is no grid (and cannot be allocated).
    int64_t layer = 0, cells = 0;
    // The second product is formed once the first is known to fit: 2^21 * 2^21 = 2^42 fits, and
    // times 2^22 it overflows.
    const bool positive = nx > 0 && ny > 0 && nz > 0;
    const bool overflows = positive && (__builtin_mul_overflow(nx, ny, &layer) ||
                                        __builtin_mul_overflow(layer, nz, &cells));
    if (!positive || overflows) {
        cells = 0;
    }
    // This branch reads no frame, so frame may be null, and velocity is not reported even when
    // wanted.
    if (params.pureOcean) {
        out.destroyTail(0);
        if (overflows || !out.setSize(cells, nullptr, true)) {
            return kMaskFailed;
        }
        // A level of 2.5 fills layers 0, 1 and 2. The test on cells matters when nx and ny are
        // both negative: their product is positive, but the array is empty.
        for (int64_t k = 0; cells > 0 && k < nz; ++k) {
            const float v = float(k) <= params.waterLevelCells ? 1.0f : 0.0f;
            float* plane = out.data + k * nx * ny;
            for (int64_t i = 0; i < nx * ny; ++i) {
                plane[i] = v;
            }
        }
        return kMaskDone;
    }
    if (params.surfaceChannel == 0) {
        return kMaskTextureChannel;
    }
    if (!frame || cells == 0 || params.surfaceChannel < 0 || params.surfaceChannel > 31) {
        return kMaskFailed;
    }
    ++frame->refCount;
    int result = kMaskFailed;
    const bool sized =
        frame->gridSize[0] == nx && frame->gridSize[1] == ny && frame->gridSize[2] == nz;
    ChannelSlot* slot = sized ? frame->getChannel(params.surfaceChannel) : nullptr;
    if (slot && slot->present && slot->data && slot->data->cellCount() == cells) {
        out.destroyTail(0);
        if (out.setSize(cells, nullptr, true)) {
            const ChannelData& d = *slot->data;
            if (!d.external && d.values.count >= cells) {
                for (int64_t i = 0; i < cells; ++i) {
                    out.data[i] = d.values.data[i];
                }
            } else {
                for (int64_t i = 0; i < cells; ++i) {
                    out.data[i] = d.valueAt(i);
                }
            }
            result = kMaskDone;
            // The lookup stays outside the && chain so that all three channels are requested even
            // after one is missing. Missing velocity does not fail the mask.
            if (wantVelocity) {
                bool all = true;
                for (int c = 4; c <= 6; ++c) {
                    ChannelSlot* v = frame->getChannel(c);
                    all = all && v && v->present;
                }
                if (all) {
                    result = kMaskDoneWithVelocity;
                }
            }
        }
    }
    --frame->refCount;
    return result;
}

LiquidParticles* findLiquidSmoothingParticles(LiquidParticles& out, TorvaneFrameData* frame,
                                              bool enabled, int passes, float offset,
                                              TRNUtils::TrnString& message) {
    // Cleared before any return, so a warning from an earlier call cannot survive.
    message = TRNUtils::TrnString("");
    if (!frame || !enabled || passes < 1) {
        return nullptr;
    }
    const int32_t index = frame->findParticleSystem("Liquid");
    if (index < 0) {
        return nullptr;
    }
    TorvaneFramePartSys* system = frame->particleSystem(index);
    if (!system) {
        return nullptr;
    }
    const void* positions = system->channelData(0, false);
    if (positions && system->count > 0) {
        out.positions = static_cast<const float*>(positions);
        out.offset = offset;
        out.count = system->count;
        return &out;
    }
    // A positive count here means the positions were null; a system with no particles gives null
    // without a warning.
    if (system->count > 0) {
        message = TRNUtils::TrnString(
            "You are using Liquid Particles for Mesh Smoothing, but there are no Liquid "
            "particles exported to the cache file.\nThis may cause flickering during animation. "
            "You can export Liquid particles from the Output panel.");
    }
    return nullptr;
}
