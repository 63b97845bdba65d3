// The per-thread record of the preview's gathering jobs (points and lines, streamlines).
#pragma once

#include "fluid/util/preview/preview_cache.h"

#include <algorithm>
#include <cstdint>

namespace TRNUtils::previewDetail {

// One worker's record; records lie 128 bytes apart.
struct AggregatorFields {
    uint64_t cells = 0;
    uint64_t pointsStored = 0;
    uint64_t linesStored = 0;
    double start = 0.0;
    uint32_t elapsedMs = 0;
    int32_t pointChunks = 0;
    int32_t lineChunks = 0;
    uint8_t aborted = 0;
    uint8_t outOfMemory = 0;
    int32_t thread = 0;
    uint32_t pointFill = kChunkEntries; // kChunkEntries: no current chunk
    PointChunk* point = nullptr;
    uint32_t lineFill = kChunkEntries;
    LineChunk* line = nullptr;
    DepictionChunkPool<PointChunk>* pointPool = nullptr;
    DepictionChunkPool<LineChunk>* linePool = nullptr;
};
// Padded so that the records of an array lie 128 bytes apart (no shared cache lines).
struct VoxelDepictionAggregatorPerThread : AggregatorFields {
    char pad[128 - sizeof(AggregatorFields) % 128];
};
static_assert(sizeof(VoxelDepictionAggregatorPerThread) % 128 == 0, "records 128 bytes apart");

inline int64_t strideOf(const PreviewSettings& s) {
    return int64_t(std::clamp(s.downsampling, 0, 1 << 20)) + 1;
}

} // namespace TRNUtils::previewDetail
