// Blending two cache frames into an in-between frame at a fraction a of the way from `first` to
// `last` (blendFrames is declared in frame_list.h beside the playback that calls it).
//
// The blended grid is the union of both grids in `last`'s index space; a blended cell c is cell
// c + firstOffset of `first` and c + lastOffset of `last`. Grid methods (mode & 0xff): 0 linear,
// 1 velocity matching (a per-cell blend source kept in the caller's blend buffers for further
// fractions between the same frames), 2 precise tracing, 3 or more none. Particle methods
// (mode >> 8): 0 match by ID and interpolate, 1 pick by ID hash, other none.
//
// Every job reads the source frames and writes only the cells of its own range of the blended
// grid (or of the blend buffers); sources are expanded on the calling thread before any job.
#pragma once

#include "fluid/cache/frame_data.h"
#include "fluid/cache/frame_list.h"
#include "fluid/util/trn_parallel.h"

#include <atomic>
#include <cstdint>

// A value in [0, 1) from the low 32 bits of a particle ID, the same on every run.
float idHash01(int64_t id);

// out takes s1's name and count 0. False (with out's count the mean of both and mask 0) when a
// source has particles but no channels; false with result's code failCode and s1's name added
// to its message (", " between names) when a non-empty source lacks the ID channel.
bool prepareBlendedParticleSystem(TorvaneFramePartSys* s1, TorvaneFramePartSys* s2,
                                  TorvaneFramePartSys* out, TorvaneFrameData* blended,
                                  int32_t idChannel, int32_t failCode, FrameLoadResult& result);
// Systems of `first` with a namesake in `last`, matched particle by particle through their IDs;
// positions moved into the blended grid by the offsets. Appends to blended's systems.
void blendParticlesById(FrameLoadResult& result, TorvaneFrameData* first, TorvaneFrameData* last,
                        TorvaneFrameData* blended, float a, const int32_t firstOffset[3],
                        const int32_t lastOffset[3]);
// Each particle taken whole from one frame by its ID's hash against a. A non-empty source
// without the age channel gives code 4 and leaves its system empty.
void blendParticlesBySelection(FrameLoadResult& result, TorvaneFrameData* first,
                               TorvaneFrameData* last, TorvaneFrameData* blended, float a);

// Linear interpolation of one channel (`channel`) over the blended cells.
class MTLinInterpCache : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTLinInterpCache"; }

    int32_t channel = 0;
    int32_t firstOffset[3] = {0, 0, 0};
    int32_t lastOffset[3] = {0, 0, 0};
    float fraction = 0.0f;
    float oneMinusFraction = 1.0f;
    TorvaneFrameData* first = nullptr;
    TorvaneFrameData* last = nullptr;
    TorvaneFrameData* blended = nullptr;
};

// The velocity method's search: per blended cell, the position in `first`'s index space whose
// value of `channel` best matches `last`'s at the cell, stored as a triple in the channel's
// blend buffer. A cell whose velocity is not finite stores NaN: the linear value is used there.
class MTCalcBlendSource : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTCalcBlendSource"; }

    int32_t channel = 0;
    int32_t firstOffset[3] = {0, 0, 0};
    int32_t lastOffset[3] = {0, 0, 0};
    TorvaneFrameData* first = nullptr;
    TorvaneFrameData* last = nullptr;
    int32_t searchBox[6] = {0, 0, 0, 0, 0, 0};
    const float* gradient = nullptr; // a triple per cell of `first`
    float** blendBuffers = nullptr;
    int32_t blendedSize[3] = {0, 0, 0};

    // Passes run so far in the process (tests count the searches).
    static std::atomic<int32_t> passes;
};

// The velocity method's result: each channel sampled in `first` between the cell and its
// blend source.
class MTInterpUsingVelocity : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTInterpUsingVelocity"; }

    int32_t firstOffset[3] = {0, 0, 0};
    TorvaneFrameData* first = nullptr;
    float** blendBuffers = nullptr;
    ChannelSlot* blendedSlots = nullptr;
    int32_t blendedSize[3] = {0, 0, 0};
    float fraction = 0.0f;
    float oneMinusFraction = 1.0f;
    // For the linear value at cells without a usable source.
    TorvaneFrameData* last = nullptr;
    int32_t lastOffset[3] = {0, 0, 0};
    const uint8_t* particleFilledChannels = nullptr;
};

// Precise tracing along the blended velocity from both frames.
class MTInterpPreciseTracing : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MTInterpPreciseTracing"; }
    bool bothHaveChannel(int32_t k) const { return (bothMask >> k) & 1u; }
    bool blendsChannel(int32_t k) const { return bothHaveChannel(k) && !particleFilledChannels[k]; }

    TorvaneFrameData* first = nullptr;
    TorvaneFrameData* last = nullptr;
    TorvaneFrameData* blended = nullptr;
    int32_t firstOffset[3] = {0, 0, 0};
    int32_t lastOffset[3] = {0, 0, 0};
    float fraction = 0.0f;
    const uint8_t* particleFilledChannels = nullptr;
    uint32_t bothMask = 0; // channels usable in both sources, worked out before the run
};
