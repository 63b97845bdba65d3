/*
 * Forwards voxel reads, writes, neighbourhood sums and cell walks to function pointers held in one
 * process-wide table, and unpacks zlib buffers. Each forwarder looks its entry up again on every
 * call, so a newly bound entry takes effect at once, and an unbound one gives a neutral result
 * instead of a call through null. A cell walk runs prep, then step and next in turn, then end,
 * with the iterator from prep passed through each. The inflate code stands apart from the table
 * and keeps no state between calls.
 */
#include "fluid/cache/vdb_access.h"

#include "fluid/util/log_message.h"

#include <climits>
#include <zlib.h>

namespace CacheIO {

// The table is built on the first call, so code running during static initialisation can already
// use it. The reference lets the binding fill the same object that the forwarders read.
VdbEntryTable& vdbEntries() {
    static VdbEntryTable table;
    return table;
}

void readVDBminMax(void* handle, int32_t id, float& min, float& max) {
    if (auto f = vdbEntries().readMinMax) {
        f(handle, id, &min, &max);
    }
}

float readVDBvoxel(void* handle, int32_t id, int64_t cell) {
    auto f = vdbEntries().readVoxel;
    return f ? f(handle, id, cell) : 0.0f;
}

void writeVDBvoxel(void* handle, int32_t id, int64_t cell, float value) {
    if (auto f = vdbEntries().writeVoxel) {
        f(handle, id, cell, value);
    }
}

float sumVDBcube2x2(void* handle, int32_t id, const int32_t corner[3], const float weights[8]) {
    auto f = vdbEntries().sumCube2x2;
    return f ? f(handle, id, corner, weights) : 0.0f;
}

float sumVDBcube3x3(void* handle, int32_t id, const int32_t centre[3], const float weights[27],
                    float passThrough) {
    auto f = vdbEntries().sumCube3x3;
    return f ? f(handle, id, centre, weights, passThrough) : 0.0f;
}

void minMaxVDBcube2x2(void* handle, int32_t id, const int32_t corner[3], float& min, float& max) {
    if (auto f = vdbEntries().minMaxCube2x2) {
        f(handle, id, corner, &min, &max);
    }
}

void minMaxVDBcube3x3(void* handle, int32_t id, const int32_t centre[3], float& min, float& max) {
    if (auto f = vdbEntries().minMaxCube3x3) {
        f(handle, id, centre, &min, &max);
    }
}

uint64_t forEachVDBvoxelPrep(void* handle, int32_t id, int32_t job, int64_t passed) {
    auto f = vdbEntries().forEachPrep;
    return f ? f(handle, id, job, passed) : 0;
}

// An iterator of 0, which prep gives when it has nothing to walk, ends the loop here without
// reaching the importer. In that case value, x, y and z keep what the caller had in them.
bool forEachVDBvoxelStep(void* handle, int32_t id, uint64_t iterator, float& value, int32_t& x,
                         int32_t& y, int32_t& z) {
    auto f = vdbEntries().forEachStep;
    return f && iterator && f(handle, id, iterator, &value, &x, &y, &z) != 0;
}

void forEachVDBvoxelNext(void* handle, int32_t id, uint64_t iterator, int32_t jobCount,
                         float value) {
    if (auto f = vdbEntries().forEachNext) {
        f(handle, id, iterator, jobCount, 1, value);
    }
}

void forEachVDBvoxelEnd(void* handle, int32_t id, uint64_t iterator) {
    if (auto f = vdbEntries().forEachEnd) {
        f(handle, id, iterator);
    }
}

void deleteVDBgridData(void* handle, int32_t id) {
    if (auto f = vdbEntries().deleteGridData) {
        f(handle, id);
    }
}

bool inflateBuffer(const void* source, int64_t sourceBytes, void* destination,
                   int64_t destinationBytes, int64_t* produced) {
    // Cleared before the checks, so a rejected call reports 0 bytes and not a stale count.
    if (produced) {
        *produced = 0;
    }
    // zlib counts in 32 bits: larger buffers are not a stream this module writes.
    if (!source || !destination || sourceBytes < 0 || destinationBytes < 0 ||
        sourceBytes > UINT_MAX || destinationBytes > UINT_MAX) {
        TRNUtils::logMessage("[ERROR] Decompressing Zip (%d)\n", Z_BUF_ERROR);
        return false;
    }
    // The zeroed struct leaves zlib's allocator hooks null, which selects its default allocator.
    // The input fields must also be set before inflateInit reads them.
    z_stream z{};
    z.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    z.avail_in = uInt(sourceBytes);
    z.next_out = static_cast<Bytef*>(destination);
    z.avail_out = uInt(destinationBytes);
    int r = inflateInit(&z);
    if (r == Z_OK) {
        // One call is enough because the whole input and the whole output space are supplied at
        // once.
        r = inflate(&z, Z_SYNC_FLUSH);
        if (produced) {
            *produced = int64_t(z.total_out);
        }
        inflateEnd(&z);
    }
    // Z_OK is a failure here too: a stream that unpacks to 200 bytes into a 100-byte destination
    // stops with Z_OK, and the caller gets false with produced at 100.
    if (r != Z_STREAM_END) {
        TRNUtils::logMessage("[ERROR] Decompressing Zip (%d)\n", r);
        return false;
    }
    return true;
}

} // namespace CacheIO
