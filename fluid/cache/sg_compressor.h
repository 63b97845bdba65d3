// SGCompressor<D>: the compressed float streams of grid channels and particle channels, and
// their parallel decoder. D = 1 treats a zone as one run of values, D = 3 as a dx x dy x dz
// block (x fastest); they differ only in the quantised header and the delta coding.
//
// Stream (little-endian): marker 0xFC01 = one zone from offset 2 to the end; 0xFC02 / 0xFC03 =
// zone count n (uint16), outStart[n] and inStart[n] (int32; inStart counted from 4 + 8n), then
// the zones. A zone: marker 0xFC01 (zoned streams), mode byte, then
//   mode 0 stored:    int32 count, count floats
//   mode 1 constant:  int32 count, float value
//   mode 2 quantised: D = 1: uint32 N; D = 3: int32 dx, dy, dz; then float scale, float
//                     offset, int32 zone base, uint8 levels, and a SymbolStream of the values
//                     (t >= 0: zone base + t; t < 0: -t copies of the previous value).
//
// decompress never reads outside the stream, the zone's bytes or its scratch, and its memory
// is bounded by the output count: whatever the bytes, it answers 0, 2 or 3 with its log line.
// One decompression call at a time per object (the owner serialises calls).
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/util/trn_parallel.h"

#include <atomic>
#include <cfloat>
#include <cstdint>

namespace TRNUtils {

template <int D>
class SGCompressor : public TrnParallel {
    static_assert(D == 1 || D == 3, "one run or a three-dimensional block");

public:
    struct Zone {
        TrnArray<uint8_t>* outputBytes = nullptr; // compression: where the zone is written
        TrnArray<int32_t> scratch;                // compression: quantised values
        const uint8_t* input = nullptr;           // decompression: the zone's bytes;
                                                  // compression: its floats
        float* output = nullptr;
        int32_t count = 0;
        float rangeMin = FLT_MAX; // FLT_MAX / -FLT_MAX: not set
        float rangeMax = -FLT_MAX;
        int32_t rate = 0; // 20 or more: stored raw
        float step = 0.0f;
        int32_t levels = 0;
        int64_t consumed = 0;
        int64_t inputSize = 0;
        int64_t outputCount = 0;
    };

    SGCompressor() = default;
    ~SGCompressor() override = default;

    // Mode 1 decompresses, mode 0 compresses the job's zones (j, j + k, j + 2k, ...).
    void work(Job& job) override;
    const char* getName() override { return "SGCompressor"; }

    // Decodes `bytes` bytes of stream into output[0..count). 0 success, 1 job 0 did not run,
    // 2 damaged or unrecognised stream, 3 out of memory. Values no zone writes keep their
    // contents; on a failure, each zone is either fully decoded or untouched.
    int decompress(const uint8_t* stream, int64_t bytes, float* output, int64_t count);

    // Compression direction (D = 1). One zone of count values, marker first, appended to out.
    // rangeMin > rangeMax means not set. False when memory runs out (logged).
    bool compress(const float* values, int32_t count, int32_t rate, float step, int32_t levels,
                  float rangeMin, float rangeMax, TrnArray<uint8_t>& out) requires(D == 1);
    // A zoned stream (0xFC02) of k zones over the channel, compressed in parallel; k is clamped
    // to 1 ... min(count, 65535), and a channel of fewer than two values is one 0xFC01 zone.
    bool compressZoned(const float* values, int64_t count, int32_t k, int32_t rate, float step,
                       int32_t levels, float rangeMin, float rangeMax,
                       TrnArray<uint8_t>& out) requires(D == 1);

    // Decodes one zone with scratch s (the zone's input, inputSize, consumed, output and
    // outputCount set).
    int decodeZone(Zone& zone, TrnArray<int32_t>& s);

    std::atomic<int64_t> result{1};
    int32_t threadCount = -1;
    const ProcessorGroupTable* initTable = nullptr;
    const NodeSelection* initNodes = nullptr;
    const uint8_t* input = nullptr;
    int64_t consumed = 0;
    TrnArray<Zone> zones;
    TrnArray<TrnArray<uint8_t>> zoneOutputs;
    TrnArray<TrnArray<int32_t>> jobScratch;

private:
    bool compressZone(Zone& zone);
    void storeResult(int64_t r);
};

extern template class SGCompressor<1>;
extern template class SGCompressor<3>;

// count zeroed elements from vcalloc; when that fails (logged), from vmalloc and memset (both
// steps logged). Null when both fail or count is 0. Freed with freeZeroedArray.
void* newZeroedBytes(size_t count, size_t elementSize);
template <class T>
T* newZeroedArray(size_t count) {
    return static_cast<T*>(newZeroedBytes(count, sizeof(T)));
}
void freeZeroedArray(void* block);

} // namespace TRNUtils
