// Fire lights from the grid: the emitted colour downsampled into a coarse grid, one point-like
// light per coarse cell that emits enough, sorted from brightest to dimmest.
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_types.h"

namespace TrnVolume {

// One fire light, copied as plain data.
struct FireLightProps {
    Color color;     // downsampled emission times the reduction factor
    Vector position; // world position of the coarse cell's lower corner
    float radius = 0.0f;
};

using FireLightArray = TRNUtils::TrnArray<FireLightProps>;

// Appends p; when the array must grow and cannot, it keeps its lights and answers false.
bool appendFireLight(FireLightArray& a, const FireLightProps& p);

// The light list whose element order is by colour sum.
class LightSort : public FireLightArray {
public:
    ~LightSort() override = default;
    // True when b's colour sum (green + red + blue) is greater than a's.
    virtual bool compare(const FireLightProps& a, const FireLightProps& b) const;
};

// Sorts count records from first (count 0: the whole array) by the array's compare: a merge
// sort whose runs of at most 6 are exchange sorted, so equal records keep no particular order.
// scratch holds at least count records; null: allocated and freed here (nothing sorted when
// that fails).
void sortFireLights(LightSort& array, int first, int count, FireLightProps* scratch);

class MTGatherLights : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTGatherLights"; }

    float radius = 0.0f;
    float reduction = 1.0f;
    float threshold = 0.0f;
    GridTM gridToWorld;
    const Color* colors = nullptr;
    int32_t size[3] = {0, 0, 0};
    FireLightArray* jobLights = nullptr; // one per job
    int64_t* dropped = nullptr;          // one per job: lights lost to a failed growth
};

} // namespace TrnVolume
