// Self-illumination: the light that the grid's own fire casts on its smoke, propagated on a
// reduced copy of the grid and stored in the shader's selfIllumMap (one colour per reduced
// cell). VolumeShader::calcSelfIllumMap builds the pass's inputs (emitters, optical depth, the
// empty-space codes) and runs MTCalcSelfIllumMap, whose workers carry each emitter's light
// through six square pyramids around it, one per axis direction, slice by slice.
//
// The building blocks are public so that tests can drive them on their own fixtures.
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_map.h"
#include "fluid/volume/volume_types.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace TrnVolume {

class VolumeShader;

// The reduced grid of a reduction `base` (full cells per reduced cell): factor = base^(1/3)
// (powf with 0.33333334), each axis N / factor rounded up and at least 1, cells in 64 bits.
// False when base is not a finite number above 0 or a size does not fit 32 bits.
struct SelfIllumGridSize {
    float factor = 1.0f;
    int32_t size[3] = {1, 1, 1};
    int64_t cells = 1;
};
bool selfIllumGridSize(float base, const int32_t gridSize[3], SelfIllumGridSize& out);

// "Calculating self-illumination from ..." for E emitters: a count below 500, thousands below
// 500,000, millions from there. A fixed buffer: the pass makes it where allocations may fail.
struct SelfIllumProgressText {
    char text[96];
    const char* c_str() const { return text; }
};
SelfIllumProgressText selfIllumProgressText(int64_t emitters);

// Inclusive cell box; empty: min INT32_MAX, max INT32_MIN.
struct SelfIllumBox {
    int32_t min[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
    int32_t max[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    bool empty() const { return min[0] > max[0]; }
    bool contains(int axis, int64_t c) const { return c >= min[axis] && c <= max[axis]; }
    void add(const int32_t c[3]);
};

// Skip-mask words for T cells: T / 32 + 1.
inline int64_t skipMaskWords(int64_t cells) {
    return cells / 32 + 1;
}
inline bool skippable(const uint32_t* mask, int64_t i) {
    return (mask[i >> 5] >> (i & 31)) & 1u;
}

// Marks the skippable cells (the cell and its 26 neighbours have an optical depth of exactly 0;
// a neighbour outside the grid counts as the cell itself) within the box grown by one cell.
// mask holds skipMaskWords(T) zeroed words.
void markSkippableCells(const float* depth, const int32_t n[3], const SelfIllumBox& box,
                        uint32_t* mask);

// The sweep codes of the six directions (0 -x, 1 -y, 2 -z, 3 +x, 4 +y, 5 +z; T zeroed entries
// each): bits 0-11 the skippable cells from a cell to the end of its run in the direction
// (runs of at most 4095 inside the box, never its last cell), bits 12-15 the empty-cone flags
// (0x1000 +a+b, 0x2000 -a+b, 0x4000 +a-b, 0x8000 -a-b ahead of the cell).
void buildSweepCodes(const uint32_t* mask, const int32_t n[3], const SelfIllumBox& box,
                     uint16_t* const codes[6]);

// The share of light kept at opacity-table position m per colour component, for the albedo
// given by the smoke colour, and its slope to the next position.
void buildTransferTable(const float albedo[3], Color table[100], Color slope[100]);

struct SelfIllumCell {
    int32_t x = 0, y = 0, z = 0;
};

// A row of one sweep direction: its first cell (main coordinate, lateral a and b) and its
// offset from the emitter (main distance j0 >= 1 of the first cell, signed lateral u, v).
struct SweepRowStart {
    int32_t main = 0;
    int32_t la = 0;
    int32_t lb = 0;
    int32_t j0 = 1;
    int32_t u = 0;
    int32_t v = 0;
};

class MTCalcSelfIllumMap;

// One worker's private buffers. At rest between directions: lightBuffer at the mode's rest
// value (-1 opacity mode, 0 transmittance mode), the face arrays zero.
struct SelfIllumScratch {
    // Sizes and zeroes every buffer for the job and fills lightBuffer with the rest value;
    // false when one cannot be allocated (no exception).
    bool prepare(const MTCalcSelfIllumMap& job);
    // Whether every entry is at rest.
    bool atRest(float restValue) const;

    TRNUtils::TrnArray<float, int64_t> lightBuffer;
    TRNUtils::TrnArray<int32_t, int64_t> reach[6];
    TRNUtils::TrnArray<int32_t, int64_t> touched[6];

    // The walkers' explicit stack: a quadrant's diagonal rows with the rows of their lines, so
    // the walk's depth never becomes the thread's stack depth.
    struct Diagonal {
        SweepRowStart row;
        int32_t rowsA = 0;
        int32_t rowsB = 0;
    };
    TRNUtils::TrnArray<Diagonal, int64_t> diagonals;
    // Face entries whose reach a line passed to a row beside it; cleared after each direction,
    // as such a row is not run when its quadrant is not (an emitter beside the box).
    TRNUtils::TrnArray<int64_t, int64_t> sideRows;
    int64_t sideCount = 0;

    // One bit per row of direction d whose reach is positive, kept with the reach entries: the
    // lines along a (one per b coordinate, wordsA[d] words each) and along b (one per a
    // coordinate, wordsB[d] words each). The walkers ask whether a row or any further one
    // along a line has reach a word at a time instead of entry by entry.
    TRNUtils::TrnArray<uint64_t, int64_t> reachBitsA[6];
    TRNUtils::TrnArray<uint64_t, int64_t> reachBitsB[6];
    int64_t wordsA[6] = {};
    int64_t wordsB[6] = {};
};

// Whether a bit of [from, to] is set in a line of bits (bit i in word i / 64); false when the
// range is empty (from > to).
inline bool anyBitInRange(const uint64_t* words, int64_t from, int64_t to) {
    if (from > to) {
        return false;
    }
    const int64_t first = from >> 6, last = to >> 6;
    const uint64_t head = ~uint64_t(0) << (from & 63);
    const uint64_t tail = ~uint64_t(0) >> (63 - (to & 63));
    if (first == last) {
        return (words[first] & head & tail) != 0;
    }
    if (words[first] & head) {
        return true;
    }
    for (int64_t w = first + 1; w < last; ++w) {
        if (words[w]) {
            return true;
        }
    }
    return (words[last] & tail) != 0;
}

class MTCalcSelfIllumMap : public TRNUtils::TrnParallel {
public:
    ~MTCalcSelfIllumMap() override = default; // the map reference drops itself
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTCalcSelfIllumMap"; }

    // Sizes, strides and the shared-map choice from reducedSize and the thread count; called
    // on the owner's thread before run (the workers only read them).
    void setup(const VolumeShader& s);

    // Emitter e's light through all six pyramids into the map; the scratch ends at rest.
    void propagateEmitter(SelfIllumScratch& s, int32_t e) const;

    // One row of direction D (its first cell and offset, reach R); its written-entry count
    // goes to touched. Answers the 1-based index of the last cell with significant light, 0
    // when none had.
    template <int D, bool Opacity>
    int32_t sweepRow(SelfIllumScratch& s, const Color& c, float g, const SweepRowStart& row,
                     int32_t reach, int32_t& touched) const;
    // A row and the rows beyond it along half-axis H (0 +a, 1 -a, 2 +b, 3 -b); answers the
    // rows run (at least 1).
    template <int D, int H>
    int32_t walkLine(SelfIllumScratch& s, const Color& c, float g, SweepRowStart row) const;
    // The diagonal rows of quadrant Q (0 (+a,+b), 1 (+a,-b), 2 (-a,+b), 3 (-a,-b)) from the
    // given one outward with their lines, then the rows it ran back to rest.
    template <int D, int Q, bool Opacity>
    void walkQuadrant(SelfIllumScratch& s, const Color& c, float g, SweepRowStart row) const;

    float restValue() const { return opacityMode ? -1.0f : 0.0f; }
    // Light into a map cell; atomic adds when several workers share the map.
    void addLight(int64_t cell, const Color& light) const;

    // Fields, in order.
    int64_t totalCells = 0;
    int32_t reducedSize[3] = {1, 1, 1};
    int64_t planeCells = 1;
    const VolumeShader* shader = nullptr;
    int32_t boxMin[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
    int32_t boxMax[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    const SelfIllumCell* emitterCells = nullptr;
    const Color* emitterColors = nullptr;
    int32_t emitterCount = 0;
    const float* opticalDepth = nullptr;
    const uint16_t* sweepCodes[6] = {};
    VolumeMapRef map;
    bool opacityMode = false;
    float depthScale = 1.0f;
    int64_t strides[3] = {1, 1, 1};
    int32_t decayMode = 0;
    std::atomic<bool> scratchOk{true};
    Color transferTable[100];
    Color transferSlope[100];

    // Read once by setup: the shader's stopTransp, and whether several workers add into the
    // map (then every addition is atomic).
    float stopTransp = 0.01f;
    bool sharedMap = false;

private:
    template <int D>
    void propagateDirection(SelfIllumScratch& s, int32_t e) const;
    template <int D>
    void restoreRow(SelfIllumScratch& s, int32_t la, int32_t lb, int32_t main) const;
};

} // namespace TrnVolume
