/*
 * Runs two per-range computations over cache data: the bounds of a particle system's positions,
 * and the speed built from three velocity channels. For the bounds, workers fill one box and one
 * bad count per job, and computeParticleBox sets up the job, runs it and merges those results. The
 * speed job writes straight into the frame's own channel.
 */
#include "fluid/cache/cache_jobs.h"

#include "fluid/cache/frame_data.h"
#include "fluid/cache/particle_system.h"
#include "fluid/util/fluid_alloc.h"

#include <cmath>
#include <exception>
#include <new>

std::atomic<int32_t> MTBuildScalarSpeedFromVelocity::passes{0};

void MTComputeParticlesBbox::work(TRNUtils::Job& job) {
    KUtils::Box box;
    int32_t bad = 0;
    for (int64_t p = job.start; p < job.end && system; ++p) {
        float v[3] = {0.0f, 0.0f, 0.0f};
        if (!system->particleValue(int32_t(p), 0, v)) {
            continue;
        }
        // One test covers all three components: a NaN or an infinity in any of them makes the sum
        // non-finite. A position such as (60000, 50000, 0) sums to 110000 and is counted as bad.
        const float sum = v[0] + v[1] + v[2];
        if (!std::isfinite(sum) || std::fabs(sum) >= 100000.0f) {
            ++bad;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            box.min[k] = v[k] < box.min[k] ? v[k] : box.min[k];
            box.max[k] = v[k] > box.max[k] ? v[k] : box.max[k];
        }
    }
    // The box is built locally and stored once at the end, in the entry of this job's index, so
    // jobs need no lock between them.
    if (boxes) {
        boxes[job.index] = box;
    }
    if (badCounts) {
        badCounts[job.index] = bad;
    }
}

bool computeParticleBox(TorvaneFramePartSys& system, KUtils::Box& box, int32_t* bad,
                        MTComputeParticlesBbox** held) {
    box = KUtils::Box();
    if (bad) {
        *bad = 0;
    }
    MTComputeParticlesBbox own;
    MTComputeParticlesBbox* made = nullptr;
    // made stays null unless the caller's holder is still empty; a job already held is used
    // without another init.
    if (held && !*held) {
        made = new (std::nothrow) MTComputeParticlesBbox;
        if (!made) {
            return false;
        }
    }
    MTComputeParticlesBbox& job = held ? (made ? *made : **held) : own;
    if (!held || made) {
        try {
            // The holder receives the job only after init has succeeded, so a failure leaves it
            // null and the next call tries again.
            job.init(-1);
        } catch (const std::exception&) {
            delete made;
            return false;
        }
        if (made) {
            *held = made;
        }
    }
    // Decompressed before the jobs start, so they only read it.
    if (!system.channelData(0, true)) {
        // Without position data the answer is still true, with an empty box and a bad count of 0.
        return true;
    }
    TRNUtils::TrnArray<KUtils::Box> boxes;
    TRNUtils::TrnArray<int32_t> badCounts;
    if (!boxes.setSize(job.jobCount) || !badCounts.setSize(job.jobCount)) {
        return false;
    }
    // A held job is reused for the next system, so these pointers are set on every call; the
    // arrays they refer to last until this function returns.
    job.system = &system;
    job.boxes = boxes.data;
    job.badCounts = badCounts.data;
    job.split(system.positionCount());
    job.run(0);
    for (int32_t j = 0; j < job.jobCount; ++j) {
        box.add(boxes[j]);
        if (bad) {
            *bad += badCounts[j];
        }
    }
    return true;
}

// All four channels must have their data before the job runs, as nothing is checked here. Velocity
// (2, 3, 6) gives sqrt(4 + 9 + 36) = 7.
void MTBuildScalarSpeedFromVelocity::work(TRNUtils::Job& job) {
    const ChannelData* vx = frame->slots[4].data;
    const ChannelData* vy = frame->slots[5].data;
    const ChannelData* vz = frame->slots[6].data;
    ChannelData* speed = frame->fileSlots[3].data;
    for (int64_t k = job.start; k < job.end; ++k) {
        const float x = vx->valueAt(k);
        const float y = vy->valueAt(k);
        const float z = vz->valueAt(k);
        speed->setValue(k, std::sqrt(x * x + y * y + z * z));
    }
}
