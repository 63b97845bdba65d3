// The voxel preview's data side: PreviewDataReader turns the grid channels of one frame into a
// depiction per cell (a colour sum, how many channels accepted the cell, and a direction for
// velocity or force lines) under a PreviewSettings record; it measures value ranges for the
// automatic thresholds. PreviewDataReaderFrame reads a loaded cache frame.
//
// Threads: sampleVoxel only reads and may run on every worker at once; load,
// computeValueRanges and the settings run on the calling thread before the workers start.
#pragma once

#include "fluid/cache/channel_slot.h"
#include "fluid/util/color_converter.h"
#include "fluid/util/preview/preview_rows.h"
#include "fluid/util/preview/preview_settings.h"

#include <cstdint>

class TorvaneFrameData;

namespace TRNUtils {

struct VoxelDepiction {
    float colour[3]; // sums over the accepting channels
    float vector[3]; // in cells, before the inverse transform
    uint8_t isLine;
    int32_t x, y, z;
    int32_t count; // channels that accepted the cell
};

struct PreviewValueRanges {
    enum Pair { kTemperature, kSmoke, kViscosity, kFuel, kVelocity, kForce, kRgb, kStreamline };
    float range[8][2];
    double speedSamples = 0.0, speedSum = 0.0, speedSquares = 0.0;
    PreviewValueRanges();
    void widen(int pair, float v);
    bool empty(int pair) const { return !(range[pair][0] <= range[pair][1]); }
};

// Seconds of CPU time of the calling thread (the replaceable clock's reading).
double getThreadCpuTime();

class PreviewDataReader {
public:
    enum Slot {
        kTemperature,
        kVelocityX,
        kVelocityY,
        kVelocityZ,
        kSpeed,
        kSmoke,
        kFuel,
        kRed,
        kGreen,
        kBlue,
        kForceX,
        kForceY,
        kForceZ,
        kViscosity,
        kSlots
    };
    // The frame channel of each slot; 0 for the force slots (frames carry none).
    static constexpr int32_t kChannelOf[kSlots] = {1, 4, 5, 6, 3, 2, 10, 7, 8, 9, 0, 0, 0, 22};
    // The reciprocal widths.
    enum Width { kWTemperature, kWSmoke, kWViscosity, kWFuel, kWVelocity, kWForce };

    PreviewDataReader();

    virtual bool load() = 0;
    virtual uint64_t changeStamp() { return 0; }
    virtual TorvaneFrameData* frameData() { return nullptr; }

    VoxelDepiction sampleVoxel(int32_t x, int32_t y, int32_t z) const;
    // The depictions of n cells of row (y, z): x0, x0 + step, ... (all inside the grid), each
    // equal to sampleVoxel's; the settings and the channels are looked at once per call.
    void sampleRow(int32_t x0, int32_t y, int32_t z, int32_t step, int32_t n,
                   VoxelDepiction* out) const;
    class RowSampler;
    PreviewValueRanges computeValueRanges();
    static PreviewSettings applyAutoRanges(const PreviewValueRanges& ranges, PreviewSettings s);
    // Maps a section in object axes to a grid axis and a cell level cut to the stride; axis
    // unchanged when it is not 0, 1 or 2.
    static void sectionToGridAxis(int32_t stride, const float transform[12], int32_t& axis,
                                  int32_t& level);
    // 1 / (max - min) of the six blended ranges of the reader's settings; also takes note of
    // which slots can be read (see usable), as load does.
    void computeWidths();
    void noteUsableSlots();
    // nx x ny x nz; 0 for a size that is not positive or whose product overflows.
    int64_t cellCount() const;
    // Whether a slot can be read at every cell (present, and as many values as cells), as of
    // the last load or computeWidths.
    bool usable(int slot) const { return m_usable[slot]; }

    ChannelSlot slots[kSlots];
    int64_t nx = 0, ny = 0, nz = 0;
    float transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}; // object to grid: columns, offset
    float inverse[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};   // grid to object
    float velocityOffset[12] = {};
    float widths[6] = {};
    const ColorConverter* colours = nullptr;
    PreviewSettings settings;

protected:
    bool m_usable[kSlots] = {};
    bool m_velocityOffset = false; // V not all zero
    // Deleted as its concrete type (no virtual destructor).
    ~PreviewDataReader() = default;
    float value(int slot, int64_t cell) const;

private:
    // What the settings and the loaded slots make of every cell, worked out once.
    struct RowPlan {
        struct Blended {
            int slot = 0;
            const float (*colour)[3] = nullptr;
            const float* range = nullptr;
            int width = 0;
        };
        bool temperature = false;
        bool blackBody = false;
        Blended blended[3];
        int blendedCount = 0;
        bool rgb = false;
        bool forces = false;
        bool forceValues = false;
        bool velocity = false;
        bool velocityValues = false;
        bool speedValues = false;
        float velocityScale = 0.0f; // 3 / velocity max, the line length of a unit speed
        const float* dense[kSlots] = {};
    };
    RowPlan plan() const;
    void depict(const RowPlan& p, int64_t cell, int32_t x, int32_t y, int32_t z,
                VoxelDepiction& d) const;
};

// Row depictions, one array a field (what the gathering reads): cell i is x0 + i * step of
// row (y, z).
struct DepictionRow {
    static constexpr int32_t kCells = 64;
    alignas(32) float colour[3][kCells];
    alignas(32) float vector[3][kCells];
    alignas(32) int32_t count[kCells];
    alignas(32) int32_t isLine[kCells]; // 0 or 1
    int32_t x0 = 0, step = 1, y = 0, z = 0, n = 0;

    VoxelDepiction at(int32_t i) const {
        return VoxelDepiction{{colour[0][i], colour[1][i], colour[2][i]},
                              {vector[0][i], vector[1][i], vector[2][i]},
                              uint8_t(isLine[i]),
                              x0 + i * step,
                              y,
                              z,
                              count[i]};
    }
    void set(int32_t i, const VoxelDepiction& d);
};

// A reader's rows under its current settings, widths and slots: what sampleRow works out each
// call, worked out once (the gathering makes one a job). Valid while none of them changes;
// sample only reads, so one sampler serves any number of threads.
class PreviewDataReader::RowSampler {
public:
    explicit RowSampler(const PreviewDataReader& reader);
    // The depictions of n <= DepictionRow::kCells cells x0, x0 + step, ... of row (y, z), all
    // inside the grid, each equal to sampleVoxel's.
    void sample(int32_t x0, int32_t y, int32_t z, int32_t step, int32_t n, DepictionRow& out) const;

    // Tests: whether samplers made from now on may take the eight-lane loop where the
    // processor has it (the default), so that both vector loops can be compared with the
    // cells. Set while no sampler is being made.
    static void allowWideRows(bool allow);

private:
    // Depicts cells i0, i0 + 4, ... four at a time while four remain of n; answers where it
    // stopped.
    int32_t depictFours(int64_t first, int32_t i0, int32_t step, int32_t n,
                        DepictionRow& out) const;

    const PreviewDataReader& m_reader;
    RowPlan m_plan;
    bool m_fours = false; // the plan takes the vector loops
    bool m_wide = false;  // and the eight-lane one
    previewDetail::RowConstants m_k;
};

class PreviewDataReaderFrame final : public PreviewDataReader {
public:
    explicit PreviewDataReaderFrame(TorvaneFrameData* frame);
    ~PreviewDataReaderFrame();
    PreviewDataReaderFrame(const PreviewDataReaderFrame&) = delete;
    PreviewDataReaderFrame& operator=(const PreviewDataReaderFrame&) = delete;

    // False (nothing loaded) without a frame or for a grid size that is not positive or whose
    // cell count overflows.
    bool load() override;
    uint64_t changeStamp() override;
    TorvaneFrameData* frameData() override { return m_frame; }
    // Every slot drops its reference, its range unset and its present flag cleared.
    void freeData();

private:
    TorvaneFrameData* m_frame;
};

} // namespace TRNUtils
