// The module side of the importer-held grids: forwarders over an entry table that the importer
// binding fills when the OpenVDB importer is loaded (empty until then), and the zlib inflate of
// the packed colour and particle channels.
//
// A grid is named by the opaque handle and the id that the importer stored in a ChannelData.
// Callers use the forwarders only for channels whose data is external, so the importer is
// bound; with an empty table they answer 0 (minMax leaves its outputs as they are).
#pragma once

#include "fluid/cache/importer_abi.h"

#include <cstdint>

namespace CacheIO {

// The OpenVDB importer's entries in its table order (null while unbound).
struct VdbEntryTable {
    ImporterInitializeFn initialize = nullptr;
    ImportFrameVDBFn importFrame = nullptr;
    ImportFrameVDBFromStreamFn importFrameFromStream = nullptr;
    ReadVDBminMaxFn readMinMax = nullptr;
    ReadVDBvoxelFn readVoxel = nullptr;
    WriteVDBvoxelFn writeVoxel = nullptr;
    SumVDBcube2x2Fn sumCube2x2 = nullptr;
    SumVDBcube3x3Fn sumCube3x3 = nullptr;
    MinMaxVDBcube2x2Fn minMaxCube2x2 = nullptr;
    MinMaxVDBcube3x3Fn minMaxCube3x3 = nullptr;
    ForEachVDBvoxelPrepFn forEachPrep = nullptr;
    ForEachVDBvoxelStepFn forEachStep = nullptr;
    ForEachVDBvoxelNextFn forEachNext = nullptr;
    ForEachVDBvoxelEndFn forEachEnd = nullptr;
    DeleteVDBgridDataFn deleteGridData = nullptr;
    GetAvailableChannelsFn getAvailableChannels = nullptr;
    ExportFrameFn exportFrame = nullptr;
};

// The process-wide table; the binding writes it while no frame is in use.
VdbEntryTable& vdbEntries();

// min and max are preset by the caller (FLT_MAX, -FLT_MAX); min > max afterwards: no range.
void readVDBminMax(void* handle, int32_t id, float& min, float& max);
// The voxel at cell index (x fastest, then y, then z).
float readVDBvoxel(void* handle, int32_t id, int64_t cell);
void writeVDBvoxel(void* handle, int32_t id, int64_t cell, float value);
// Sum of weights[k] x value of corner (x + (k & 1), y + ((k >> 1) & 1), z + (k >> 2)).
float sumVDBcube2x2(void* handle, int32_t id, const int32_t corner[3], const float weights[8]);
// The weighted sum of the 27 cells around centre (weights z slowest, x fastest).
float sumVDBcube3x3(void* handle, int32_t id, const int32_t centre[3], const float weights[27],
                    float passThrough);
// min and max widened by the 8 cells from corner, or the 27 around centre.
void minMaxVDBcube2x2(void* handle, int32_t id, const int32_t corner[3], float& min, float& max);
void minMaxVDBcube3x3(void* handle, int32_t id, const int32_t centre[3], float& min, float& max);
// Job `job`'s walk over its share of the cells: Prep (0: nothing), Step while it answers true,
// Next hands the (possibly new) value back and moves on, End releases the iterator.
uint64_t forEachVDBvoxelPrep(void* handle, int32_t id, int32_t job, int64_t passed);
bool forEachVDBvoxelStep(void* handle, int32_t id, uint64_t iterator, float& value, int32_t& x,
                         int32_t& y, int32_t& z);
void forEachVDBvoxelNext(void* handle, int32_t id, uint64_t iterator, int32_t jobCount,
                         float value);
void forEachVDBvoxelEnd(void* handle, int32_t id, uint64_t iterator);
// The importer frees the grid; the handle is not used again.
void deleteVDBgridData(void* handle, int32_t id);

// Inflates the whole zlib stream (RFC 1950) of sourceBytes into destinationBytes. True only when
// the stream ends there; otherwise "[ERROR] Decompressing Zip (%d)\n" with zlib's result.
// produced, when given, receives the bytes written.
bool inflateBuffer(const void* source, int64_t sourceBytes, void* destination,
                   int64_t destinationBytes, int64_t* produced = nullptr);

} // namespace CacheIO
