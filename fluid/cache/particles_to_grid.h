// Particles back into grid channels: binning into a half-resolution grid of linked cells, the
// liquid channel rebuilt as a clamped surface distance from the particles around each cell, and
// a per-particle quantity (colour triple or scalar) averaged into the cells that hold particles
// and spread into empty neighbours.
//
// Positions are in grid-index units of the target grid (one unit = one cell). Half cell h covers
// the target cells 2h and 2h + 1 on each axis. Every stage is a TrnParallel pass built on the
// caller's stack; the stages run in order (binning, liquid, gather-and-fill, write), each on the
// complete result of the one before. Jobs share one abort flag: non-zero stops every job before
// its next particle or cell.
#pragma once

#include "fluid/cache/channel_slot.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_parallel.h"

#include <atomic>
#include <cstdint>

class TorvaneFrameData;
class TorvaneFramePartSys;

namespace ParticlesToGrid {

// The particle data handed to the jobs, one array per particle channel id: 0 positions and 1
// velocities (3 floats each), 4 colours (3), 17 viscosities (1). The caller fills what it needs.
class BasePrtHolder {
public:
    virtual ~BasePrtHolder() = default;
    virtual const float* position(int64_t i) const { return arrays[0].data + 3 * i; }
    virtual const float* velocity(int64_t i) const { return arrays[1].data + 3 * i; }

    TRNUtils::TrnArray<float, int64_t> arrays[32];
};

} // namespace ParticlesToGrid

// One half-grid cell: its particle list (head, -1 = empty; linked through the per-particle
// `next` array, ordered by particle index, largest first), the count, and a spin-lock word.
struct VoxelFLIP {
    int32_t head;
    int32_t count;
    int32_t lock;
};

using VoxelFLIPArray = TRNUtils::TrnArray<VoxelFLIP, int64_t>;
using ParticleLinks = TRNUtils::TrnArray<int32_t, int64_t>;

// ((n + 1) / 2) per axis.
void halfGridSize(const int32_t fullSize[3], int32_t halfSize[3]);

// Bins particles into their half cells (split over the particles).
class ParticlesToHalfGridMT : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "ParticlesToHalfGridMT"; }

    const ParticlesToGrid::BasePrtHolder* holder = nullptr;
    VoxelFLIP* voxels = nullptr;
    int32_t halfSize[3] = {0, 0, 0};
    std::atomic<int32_t>* abortFlag = nullptr;
    int32_t* next = nullptr;
};

// Resets every half cell to (-1, 0, 0) and `next` to particleCount entries of -1, then, unless
// the abort flag is set, bins the particles with `threads` jobs (-1: the default count). Lists
// come out ordered by index, largest first, whatever order the threads arrive in. False when an
// array cannot be had or the jobs cannot be started.
bool runParticlesToHalfGrid(const ParticlesToGrid::BasePrtHolder& holder, int64_t particleCount,
                            ParticleLinks& next, VoxelFLIPArray& voxels, const int32_t halfSize[3],
                            std::atomic<int32_t>& abortFlag, int32_t threads,
                            const TRNUtils::ProcessorGroupTable* table = nullptr,
                            const TRNUtils::NodeSelection* nodes = nullptr);

// The liquid value of the target cells of every half cell (half cells interleaved over the jobs;
// split over the half cells). Writes into targetSlot's channel, which must have fullSize.
class ParticlesAndHalfGridToFullGridMT : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "ParticlesAndHalfGridToFullGridMT"; }

    const ParticlesToGrid::BasePrtHolder* holder = nullptr;
    const VoxelFLIP* voxels = nullptr;
    uint8_t* halfCellFlags = nullptr; // unused: always null
    int32_t halfSize[3] = {0, 0, 0};
    std::atomic<int32_t>* abortFlag = nullptr;
    int32_t fullSize[3] = {0, 0, 0};
    ChannelSlot* targetSlot = nullptr;
    const int32_t* next = nullptr;
};

// The liquid value of one target cell from the offsets (half-cell units, relative to the cell's
// point) of the particles within distance 1: 0 for none, 1 - |o| for one, else the distance
// estimate along their summed direction, at most 1.
float liquidValueFromOffsets(const float* offsets, int32_t n, const float sum[3]);

// A particle quantity averaged into the target cells (mode 0: colour triples from holder array
// 4 into vectorGrid; 1: scalars from array 17 into floatGrid), then spread into empty cells.
// Split over the target cells; mask, vectorGrid / floatGrid have one zeroed entry per target
// cell. Needs every job of the split running at once (it meets at barriers).
class ParticleChannelToGridMT : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "ParticleChannelToGridMT"; }
    void gatherToCells(TRNUtils::Job& job);
    void fillVector(TRNUtils::Job& job);
    void fillScalar(TRNUtils::Job& job);

    std::atomic<int32_t>* abortFlag = nullptr;
    const int32_t* halfSize = nullptr;
    const int32_t* fullSize = nullptr;
    const ParticlesToGrid::BasePrtHolder* holder = nullptr;
    const VoxelFLIP* voxels = nullptr;
    const ParticleLinks* next = nullptr;
    int32_t mode = 0;
    uint8_t* mask = nullptr;
    float* vectorGrid = nullptr; // 3 floats per cell
    float* floatGrid = nullptr;
    // 1 while running, 2 after a fill buffer could not be had, 0 once job 0 ends normally.
    std::atomic<int64_t> status{1};

private:
    template <int C>
    void fill(TRNUtils::Job& job, float* grid);
};

// Writes floatGrid into targetSlot's channel (split over the target cells).
class FloatGridToCacheChannelMT : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "FloatGridToCacheChannelMT"; }

    std::atomic<int32_t>* abortFlag = nullptr;
    ChannelSlot* targetSlot = nullptr;
    const float* floatGrid = nullptr;
};

// Writes the three floats of each cell of vectorGrid into the three target slots.
class VectorGridToCacheChannelMT : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "VectorGridToCacheChannelMT"; }

    std::atomic<int32_t>* abortFlag = nullptr;
    ChannelSlot* targetSlots[3] = {nullptr, nullptr, nullptr};
    const float* vectorGrid = nullptr;
};

enum class LiquidRebuild : int32_t {
    Done = 0,
    NoPositions = 1,     // a system with a count but no position channel: nothing done
    NoHalfGrid = 2,      // the half grid (or its links) could not be had
    NoColourBuffers = 3, // the colour mask or grid could not be had
    NoViscosityBuffers = 4,
};

// Rebuilds the frame's liquid channel `liquidChannel` (present, of the frame's size) from the
// system's positions; when the frame has channels 7, 8, 9 and the system colours (4), the colour
// channels too, and channel 22 from viscosity (17). Sets the flags of the channels written
// (optional). The out-of-memory cases log their line. threads -1: the default job count.
LiquidRebuild rebuildChannelsFromParticles(TorvaneFrameData& frame, TorvaneFramePartSys& system,
                                           int32_t liquidChannel, uint8_t* filledFlags,
                                           int32_t threads);
