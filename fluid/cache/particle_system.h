// Particle systems of a cache frame: a named set of up to 32 particle channels, each kept as
// read (compressed) and decompressed on first use under its own lock, and an ID-sorted order
// built on demand for findParticleById.
//
// Channels: 0 position (3 floats), 1 velocity (3), 3 age (1), 4 colour (3), 8 three floats,
// 10 ID (one int64), 17 viscosity (1); 6 and 7 have no components. Methods of `compressed`: 0
// stored, 1 zlib, 2 grid compressor, 3 grid compressor with component planes, 4 zlib of bit
// planes.
#pragma once

#include "fluid/cache/sg_compressor.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_parallel.h"
#include "fluid/util/trn_string.h"
#include "platform/os/critical_section.h"

#include <cstdint>

class ITrnCacheParticleSystem {
public:
    virtual const char* name() const = 0;
    // The particle count when channel 0 has data, else 0.
    virtual int32_t positionCount() const = 0;
    // Copies the particle's components of the channel (decompressing it, compressed data
    // released); 1, or 0 when the channel has no data. No range check on the index.
    virtual int32_t particleValue(int32_t index, int32_t channel, void* out) = 0;
    virtual int32_t hasChannel(int32_t channel) const = 0;
    virtual int32_t bytesPerParticle(int32_t channel) const = 0;
    virtual int32_t findParticleById(int64_t id) = 0;
    virtual int32_t valueType(int32_t channel) const = 0;
    virtual int32_t componentCount(int32_t channel) const = 0;
    virtual ~ITrnCacheParticleSystem() = default;
};

struct ParticleChannel {
    ParticleChannel() : lock(2000) {}
    KovaOS::CriticalSection lock;
    int32_t method = 0;
    TRNUtils::TrnArray<uint8_t, int64_t> compressed;
    TRNUtils::TrnArray<uint8_t, int64_t> decompressed; // count x components x 4 bytes
    TRNUtils::TrnArray<uint8_t, int32_t> planeBytesA;
    TRNUtils::TrnArray<uint8_t, int32_t> planeBytesB;
};

// Words of 4 bytes per particle in storage: 3 for 0, 1, 4, 8; 0 for 6, 7; 2 for 10; else 1.
int32_t particleStorageWords(int32_t channel);

class TorvaneFramePartSysMinimal : public ITrnCacheParticleSystem {
public:
    TorvaneFramePartSysMinimal() = default;
    ~TorvaneFramePartSysMinimal() override;

    const char* name() const override { return systemName.c_str(); }
    int32_t positionCount() const override;
    int32_t particleValue(int32_t, int32_t, void*) override { return 0; }
    int32_t hasChannel(int32_t channel) const override;
    int32_t bytesPerParticle(int32_t channel) const override;
    int32_t valueType(int32_t channel) const override;
    int32_t componentCount(int32_t channel) const override;

    TRNUtils::TrnString systemName;
    int32_t channelMask = 0;
    int32_t auxValue = 0;
    int32_t count = 0;
    uint8_t systemExtra[8] = {};
    ParticleChannel channels[32];
    TRNUtils::SGCompressor<1>* compressors[32] = {};
};

class TorvaneFramePartSys : public TorvaneFramePartSysMinimal {
public:
    // The particle indices in ascending ID order.
    class IDORD : public TRNUtils::TrnArray<int32_t> {
    public:
        // True when the ID of b is below the ID of a.
        virtual bool after(int32_t a, int32_t b) const { return ids[b] < ids[a]; }
        const int64_t* ids = nullptr;
    };

    TorvaneFramePartSys() : lock(2000) {}
    ~TorvaneFramePartSys() override;

    int32_t particleValue(int32_t index, int32_t channel, void* out) override;
    int32_t findParticleById(int64_t id) override;

    // Makes channel c's decompressed bytes valid; releaseCompressed drops the stored copy.
    bool decompressChannel(int32_t channel, bool releaseCompressed);
    // The decompressed bytes, or null when the channel has no data or cannot be decompressed.
    void* channelData(int32_t channel, bool releaseCompressed);
    // Sizes `decompressed` to exactly count x components x 4 bytes; null for a negative count.
    void* allocateChannel(int32_t channel);
    // Copies the channel's byte size from source (allocating when empty); length -1 or that size.
    bool setChannelData(int32_t channel, const void* source, int64_t length);
    // The channel's grid compressor, made on first request; null when it cannot be made.
    TRNUtils::SGCompressor<1>* channelCompressor(int32_t channel);
    // Builds idOrder when the IDs are not ascending (from 0); false when memory runs out.
    bool ensureIdOrder();
    // Builds idOrder over channel 10's IDs whatever their order; false when memory runs out.
    bool buildIdOrder();

    IDORD idOrder;
    KovaOS::CriticalSection lock;

private:
    void clearChannel(ParticleChannel& ch);
};

// The bit-plane unpacking of method 4: for component k and bit b, plane k * 32 + b holds W words
// whose bit p % 32 of word p / 32 is bit b of component k of particle p.
class MTUnpackBitPlanes : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MT PRTIN"; }

    const uint32_t* planes = nullptr;
    uint32_t* output = nullptr; // particle p, component k at p * components + k
    int64_t wordsPerPlane = 0;
    int32_t components = 0;
};
