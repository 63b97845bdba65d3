// The transparency map pass: a bitmask over the grid's cells whose set bits mark cells that no
// sample can take colour or opacity from, so the march steps over them unsampled.
#pragma once

#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_shader.h"

namespace TrnVolume {

// One cell's neighbourhood bounds. Emission and transparency are normalised source values, RGB
// raw channel values; a channel not gathered has minimum = maximum = 0.
struct CellRanges {
    float emissionMin, emissionMax;
    float transparencyMin, transparencyMax;
    float rgbMin[3];
    float rgbMax[3];
};

class MTBuildTranspMap : public TRNUtils::TrnParallel {
public:
    explicit MTBuildTranspMap(VolumeShader& shader) : shader(shader) {}
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTBuildTranspMap"; }

    // The bounds over the block a sample in the cell reads: 2 x 2 x 2 (linear) or 3 x 3 x 3
    // (spherical), clamped at the grid's end.
    CellRanges gatherCellRanges(const int cell[3], unsigned mask) const;
    // True when every transparencyLut entry between the LUT indices of the transparency range
    // is 0 (NaN counts as 0), or the range holds no entry.
    bool smokeRangeClear(const CellRanges& r) const;
    // Whether a cell with these bounds can contribute nothing.
    bool invisible(const CellRanges& r) const;

    VolumeShader& shader;
};

} // namespace TrnVolume
