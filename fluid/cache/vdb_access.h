// The module side of the importer-held grids: forwarders over an entry table that the importer
// binding fills when the OpenVDB importer is loaded (empty until then), and the zlib inflate of
// the packed colour and particle channels.
//
// A grid is named by the opaque handle and the id that the importer stored in a ChannelData.
// Callers use the forwarders only for channels whose data is external, so the importer is
// bound; with an empty table they answer 0 (minMax leaves its outputs as they are).
#pragma once

#include <cstdint>

namespace CacheIO {

struct VdbEntryTable {
    void (*readMinMax)(void* handle, int32_t id, float* min, float* max) = nullptr;
    float (*readVoxel)(void* handle, int32_t id, int64_t cell) = nullptr;
    void (*writeVoxel)(void* handle, int32_t id, int64_t cell, float value) = nullptr;
    float (*sumCube2x2)(void* handle, int32_t id, const int32_t corner[3],
                        const float weights[8]) = nullptr;
    void (*deleteGridData)(void* handle, int32_t id) = nullptr;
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
// The importer frees the grid; the handle is not used again.
void deleteVDBgridData(void* handle, int32_t id);

// Inflates the whole zlib stream (RFC 1950) of sourceBytes into destinationBytes. True only when
// the stream ends there; otherwise "[ERROR] Decompressing Zip (%d)\n" with zlib's result.
// produced, when given, receives the bytes written.
bool inflateBuffer(const void* source, int64_t sourceBytes, void* destination,
                   int64_t destinationBytes, int64_t* produced = nullptr);

} // namespace CacheIO
