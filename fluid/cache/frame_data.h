// TorvaneFrameData: one frame of a fluid cache: grid size and transform, up to 32 grid channels
// behind ChannelSlot records, the particle systems, and the header values of its file.
//
// Grid channels read from a native file stay compressed in `compressedBlock` (records of
// {channel id, payload length n in words, n payload words}; channel 18's payload is an int64
// byte count and that many zlib bytes of 0x00RRGGBB words, every other payload an SGCompressor
// stream of nx * ny * nz floats) until getChannel is first asked for them. Speed (3) is derived
// from velocity (4..6) and colour (7..9) split from the packed channel (18) on request.
//
// Threads: getChannel, channelDisplayInfo and the samplers may be called on a shared frame from
// many threads; loading, deriving and slot copying run under the frame's re-entrant spin lock.
// A slot may be read once getChannel has returned it. Everything else belongs to the thread
// that owns the frame (reading, blending, destruction).
#pragma once

#include "fluid/cache/cache_jobs.h"
#include "fluid/cache/channel_slot.h"
#include "fluid/cache/particle_system.h"
#include "fluid/cache/sg_compressor.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_string.h"

#include <atomic>
#include <climits>
#include <cstdint>

class TorvaneFramePartSys;

// The abstract cache-frame interface.
class ITrnCache {
public:
    virtual ~ITrnCache() = default;
    // The dense buffer of channel id after getChannel(id); null for ids outside 0..31 or a
    // channel without data.
    virtual float* channelData(int32_t id) = 0;
    // Whether the file declares the channel; no data is touched.
    virtual int32_t hasChannel(int32_t id) = 0;
    virtual void getGridSize(int32_t out[3]) = 0;
    virtual void getGridTransform(float out[12]) = 0;
    // Systems with positions (particle channel 0).
    virtual int32_t particleSystemCount() = 0;
    virtual TorvaneFramePartSys* particleSystemWithPositions(int32_t n) = 0;
    virtual TorvaneFramePartSys* particleSystemByName(const char* name) = 0;
};

class TorvaneFrameDataMinimal : public ITrnCache {
public:
    enum Flags : uint32_t {
        kMaskBit31 = 1u << 0,
        kHeaderOnly = 1u << 2,
        kPrivate = 1u << 3, // never reused by the frame list
        kComplete = 1u << 4,
    };

    TorvaneFrameDataMinimal();
    ~TorvaneFrameDataMinimal() override;
    TorvaneFrameDataMinimal(const TorvaneFrameDataMinimal&) = delete;
    TorvaneFrameDataMinimal& operator=(const TorvaneFrameDataMinimal&) = delete;

    int32_t hasChannel(int32_t id) override;
    // Sets the number of systems; default does nothing.
    virtual void resizeParticleSystems(int32_t) {}
    virtual int32_t allParticleSystemCount() { return 0; }
    virtual TorvaneFramePartSys* particleSystem(int32_t) { return nullptr; }

    // The header block's named values.
    double frameTime() const;
    void setFrameTime(double t);
    double frameTimeB() const;
    void setFrameTimeB(double t);
    int32_t infoValue() const;
    void setInfoValue(int32_t v);
    double blendedValue() const; // the float64 at bytes 352..359, interpolated by blending
    void setBlendedValue(double v);

    uint32_t flags = 0;
    TRNUtils::TrnArray<int32_t> channelIntArrays[32];
    int32_t* compressedBlock = nullptr; // owned, from the renderer heap (vmalloc / vfree)
    int32_t compressedSize = 0;         // words
    int32_t channelMask = 0;
    int32_t gridSize[3] = {0, 0, 0};
    int32_t frameNumber = INT_MIN;
    int32_t fileVersion = INT_MAX;
    bool flushOnClose = false;
    uint8_t cacheInfo[392] = {};
    float threshold = 0.001f;
    // Object to grid-index space, row-vector form: grid = p * M + t (three rows, then t).
    float gridTransform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    float timeStep = 1.0f / 30.0f;
    float auxTransforms[3][12] = {};
    ChannelSlot slots[32]; // the caller-facing slots, by the id callers ask for
    int64_t channelExtra[32];
    TRNUtils::SGCompressor<1>* compressorV1 = nullptr;
    TRNUtils::SGCompressor<3>* compressorV3 = nullptr;
    float particleBox[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    std::atomic<int32_t> lockWord{0};
    std::atomic<uint64_t> lockOwner{0};
    int32_t lockDepth = 0;
    TRNUtils::TrnString cacheDescription;
    TRNUtils::TrnString filePath;
    TRNUtils::TrnString mapping;
    int64_t fileTime = 0;  // modification time in nanoseconds when read, 0 for none
    int64_t fileSize = -1; // the file's size when read, -1 for none
    float unusedScale = 1.0f;
    bool axisFlag = false;
    int32_t refCount = 0;
    MTComputeParticlesBbox* bboxJob = nullptr;
    uint8_t extraChunkData[24] = {};
};

class TorvaneFrameData : public TorvaneFrameDataMinimal {
public:
    TorvaneFrameData();
    ~TorvaneFrameData() override;

    float* channelData(int32_t id) override;
    void getGridSize(int32_t out[3]) override;
    void getGridTransform(float out[12]) override;
    int32_t particleSystemCount() override;
    TorvaneFramePartSys* particleSystemWithPositions(int32_t n) override;
    TorvaneFramePartSys* particleSystemByName(const char* name) override;
    // Surplus systems are destroyed from n up, new ones default-constructed; a negative n is
    // refused with the array's log line. Systems never move: pointers to them stay valid.
    void resizeParticleSystems(int32_t n) override;
    int32_t allParticleSystemCount() override { return particleSystems.count; }
    TorvaneFramePartSys* particleSystem(int32_t i) override;

    // Before a native read: header values to their reset state, every slot released.
    void reset(bool headerOnly);
    // Before a refill: every slot released, the block freed, the systems destroyed.
    void clear();
    void releaseAllSlots();

    // The caller slot of channel id, loaded when needed; `present` says whether it exists.
    // Ids outside 0..31 answer the empty slot 0.
    ChannelSlot* getChannel(int32_t id);
    // The channel's value range, computed on first request (a NaN replaces the minimum).
    bool channelDisplayInfo(int32_t id, float& min, float& max);
    // {min, max - min}; {0, 1} on failure.
    bool channelRange(int32_t id, float out[2]);
    // "(%.2f : %.2f)", or empty.
    void rangeText(TRNUtils::TrnString& out, int32_t id);
    // "[GRID: 1 000 000 cells, 100x100x100]" and a line per channel group.
    void describe(TRNUtils::TrnString& out, const char* separator, const char* prefix);
    // Object-space bounds of the grid (minimum x, y, z, maximum x, y, z).
    void gridBox(float box[6], bool includeParticles);
    // Trilinear values of slots firstId .. firstId + count - 1 (loaded before) at a grid point.
    bool sampleChannels(const float point[3], int32_t firstId, int32_t count, float* out);
    // Values of the slots at a cell, each coordinate clamped into the grid.
    bool cellValues(const int32_t cell[3], int32_t firstId, int32_t count, float* out);
    // System -1: turns a frame-wide particle index into (system, local index).
    bool locateParticle(int32_t& system, int32_t& index);
    int32_t findParticleSystem(const char* name);
    // Decompressed data of a particle channel; system -1: the first with positions.
    void* particleSystemAt(int32_t system, int32_t channel, bool releaseCompressed);
    // The particle's components of a channel (system -1: frame-wide index); null on failure.
    void* channelValue(int32_t system, int32_t channel, int32_t index, bool releaseCompressed);

    void lockFrame();
    void unlockFrame();

    // Owning pointers: a system stays where it is when the array grows.
    TRNUtils::TrnArray<TorvaneFramePartSys*> particleSystems;
    int32_t channelRemap[32];
    ChannelSlot fileSlots[32];

private:
    void loadFileChannel(int32_t c);
    bool sizeMatches(const ChannelSlot& slot) const;
    void splitColour();
    void buildSpeed();
    void destroyParticleSystems();
};
