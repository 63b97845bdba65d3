// Worker jobs of the cache frame: bounds of a particle system's positions and the speed channel
// built from the velocity channels. Used as stack objects: init(-1), split(items), run(0).
#pragma once

#include "core/trace_types.h"
#include "fluid/util/trn_parallel.h"

#include <atomic>
#include <cstdint>

class TorvaneFramePartSys;
class TorvaneFrameData;

class MTComputeParticlesBbox : public TRNUtils::TrnParallel {
public:
    // Job j writes boxes[j] (the empty box when nothing counted) and badCounts[j]: positions
    // whose float sum is not finite or at least 100000 in magnitude are bad.
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTComputeParticlesBbox"; }

    TorvaneFramePartSys* system = nullptr;
    KUtils::Box* boxes = nullptr; // one per job, the caller's
    int32_t* badCounts = nullptr; // one per job, the caller's
};

// Bounds of the system's positions through the job with the default thread count; false when
// the job or the per-job arrays cannot be had. bad (optional) receives the number of bad
// positions. With held (a frame's bboxJob) the job is made there on first use and kept, so the
// systems of one frame share it; without, a job of its own is made for the call.
bool computeParticleBox(TorvaneFramePartSys& system, KUtils::Box& box, int32_t* bad = nullptr,
                        MTComputeParticlesBbox** held = nullptr);

class MTBuildScalarSpeedFromVelocity : public TRNUtils::TrnParallel {
public:
    // File slot 3 at cell k = |(caller slots 4, 5, 6 at k)|.
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTBuildScalarSpeedFromVelocity"; }

    TorvaneFrameData* frame = nullptr;

    // Passes run so far in the process (for tests that count derivations).
    static std::atomic<int32_t> passes;
};
