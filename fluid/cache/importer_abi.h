// The entry points of the outside cache importers (field3dio_kova.so, openvdbio_kova.so) and
// the records that pass between them and the module. Both sides compile against this header and
// TorvaneFrameData, so they always agree. Names and element buffers of the lists an importer
// fills come from the renderer core's allocator, which module and importer share, and are freed
// by the module.
//
// Result codes of the imports: 0 success; 5 read failed or malformed file; 6 (Field3D) or 8
// (OpenVDB) out of memory; 9 no mapping matched a channel of the file. The module adds 1 (no
// frame), 2 (importer not bound) and 3 (no such file type).
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/util/trn_string.h"

#include <cstdint>

class TorvaneFrameData;
namespace KUtils {
class WinThreadManager;
}

namespace CacheIO {

// One channel mapping: the foreign channel `name` feeds native channel `channel` (0 .. 31).
struct GridMapping {
    TRNUtils::TrnString name;
    int32_t channel = 0;
    float scale = 1.0f;
};

// One channel found in a foreign file; importerFlag set: never the smoke fallback (a distance).
struct AvailableChannels {
    TRNUtils::TrnString name;
    uint8_t importerFlag = 0;
};

using GridMappingList = TRNUtils::TrnArray<GridMapping>;
using ChannelList = TRNUtils::TrnArray<AvailableChannels>;

} // namespace CacheIO

extern "C" {

// Both importers.
using ImporterInitializeFn = int32_t (*)();
// Appends the file's channels to list (which the caller passes empty).
using GetAvailableChannelsFn = int32_t (*)(const char* path, CacheIO::ChannelList* list);

// Field3D: fills frame in place (grid size, transform, channelMask, the caller slots of the
// mapped ids); infoOnly: sizes and mask only.
using ImportFrameF3DFn = int32_t (*)(const char* path, TorvaneFrameData* frame, uint8_t infoOnly,
                                     const CacheIO::GridMapping* mappings, int32_t count);

// OpenVDB, in the entry table's order. complete receives 1 when every mapped channel was read.
using ImportFrameVDBFn = int32_t (*)(const char* path, TorvaneFrameData* frame, int32_t* complete,
                                     uint8_t infoOnly, const CacheIO::GridMapping* mappings,
                                     int32_t count, KUtils::WinThreadManager* threads);
using ImportFrameVDBFromStreamFn = int32_t (*)(const void* data, int64_t bytes,
                                               TorvaneFrameData* frame, int32_t* complete,
                                               uint8_t infoOnly,
                                               const CacheIO::GridMapping* mappings, int32_t count,
                                               KUtils::WinThreadManager* threads);
using ReadVDBminMaxFn = void (*)(void* handle, int32_t id, float* min, float* max);
using ReadVDBvoxelFn = float (*)(void* handle, int32_t id, int64_t cell);
using WriteVDBvoxelFn = void (*)(void* handle, int32_t id, int64_t cell, float value);
using SumVDBcube2x2Fn = float (*)(void* handle, int32_t id, const int32_t corner[3],
                                  const float weights[8]);
// weights: z slowest, then y, x fastest, each -1 .. +1; passThrough is the caller's own value.
using SumVDBcube3x3Fn = float (*)(void* handle, int32_t id, const int32_t centre[3],
                                  const float weights[27], float passThrough);
using MinMaxVDBcube2x2Fn = void (*)(void* handle, int32_t id, const int32_t corner[3], float* min,
                                    float* max);
using MinMaxVDBcube3x3Fn = void (*)(void* handle, int32_t id, const int32_t centre[3], float* min,
                                    float* max);
// The iterator of job `job`'s share of the grid's cells; 0: nothing to visit.
using ForEachVDBvoxelPrepFn = uint64_t (*)(void* handle, int32_t id, int32_t job, int64_t passed);
using ForEachVDBvoxelStepFn = uint8_t (*)(void* handle, int32_t id, uint64_t iterator, float* value,
                                          int32_t* x, int32_t* y, int32_t* z);
using ForEachVDBvoxelNextFn = void (*)(void* handle, int32_t id, uint64_t iterator,
                                       int32_t jobCount, uint8_t store, float value);
using ForEachVDBvoxelEndFn = void (*)(void* handle, int32_t id, uint64_t iterator);
using DeleteVDBgridDataFn = void (*)(void* handle, int32_t id);
using ExportFrameFn = int32_t (*)(const char* path, TorvaneFrameData* frame,
                                  const CacheIO::GridMapping* mappings, int32_t count);

} // extern "C"
