// The row sampler's vector loops: what a row of dense channels needs, in plain records, so
// that the loop built for wider vector registers (its own translation unit, compiled for
// them) includes nothing but this header: no inline function of another header is compiled
// there, where a copy of it could end up serving processors without those registers.
#pragma once

#include <cstdint>

namespace TRNUtils {

// Four equal lanes: a constant of the row loops, stored as it is loaded.
struct alignas(16) PreviewLanes {
    float v[4];
};

namespace previewDetail {

// A range, its reciprocal width and its two colours (see blend in the reader).
struct RowRange {
    PreviewLanes lo, hi, w, low[3], high[3];
    int32_t single = 0; // !(max > min): the low colour
    // The first component whose two colours equal this one's bit for bit (grey: 0, 0, 0): its
    // blended term is the same value, worked out once.
    int32_t same[3] = {0, 1, 2};
};

// A row plan of dense channels: what is shown, the channels' values and the constants.
struct RowConstants {
    int32_t temperature = 0, blackBody = 0, velocity = 0, blendedCount = 0;
    const float* temperatures = nullptr;
    const float* table = nullptr; // the black-body RGB table, 3 floats an entry
    const float* blended[3] = {};
    const float* velocities[3] = {};
    RowRange temperatureRange, blendedRange[3], velocityRange;
    PreviewLanes velocityScale;
};

// The row's field arrays.
struct RowArrays {
    float* colour[3];
    float* vector[3];
    int32_t* count;
    int32_t* isLine;
};

// Whether the eight-lane loop was compiled (for AVX2), and whether the processor and the
// system run it (answered once).
extern const bool kWideRowsBuilt;
bool wideRowsAvailable();

// Depicts cells 0, 8, 16, ... of a row eight at a time, cell i at index first + i * step of
// the channels, while eight remain of n; answers how many it depicted. Each cell is the
// four-lane loop's and the scalar depiction's to the bit.
int32_t depictEightsWide(const RowConstants& k, int64_t first, int32_t step, int32_t n,
                         const RowArrays& out);

} // namespace previewDetail
} // namespace TRNUtils
