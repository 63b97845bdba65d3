/*
 * Reads and writes the framing of a kvmesh file, leaving the voxel blocks to others. A reader
 * calls readHeader, then readTableOffsetAndSeekTo, then readVoxelTable, since each one starts
 * where the previous left the stream. The table walk alternates readFrameCount and
 * readFrameRecords, which loads a frame's bytes in one read and decodes them record by record.
 * Failures come back as an ErrorCode, and outer steps add their own record to the cause they
 * received. Numbers are copied byte for byte, so the host has to be little-endian like the file.
 */
#include "scene/proxymesh/kvmesh_format.h"

#include <cstring>
#include <new>

namespace KUtils {

namespace {

const char kHeaderFunction[] = "readHeader";
const char kTableOffsetFunction[] = "readTableOffsetAndSeekTo";
const char kOpenFunction[] = "DefMeshFile::init";
// Seven bytes with the closing zero, which is part of the file's identifier; comparisons use
// memcmp for that reason.
const unsigned char kMagic[7] = {'k', 'v', 'm', 'e', 's', 'h', 0};

// cause with a record in front that takes the cause's code.
ErrorCode withCause(ErrorCode cause, const char* function, const char* text) {
    cause.addError(function, cause.getCode(), "%s", text);
    return cause;
}

} // namespace

int64_t bytesLeft(PStream& stream) {
    const int64_t size = stream.GetSize();
    const int64_t at = stream.Tell();
    if (size < 0 || at < 0) {
        return -1;
    }
    // A position past the end counts as 0 left, which keeps -1 free to mean unknown.
    return size > at ? size - at : 0;
}

ErrorCode readHeader(PStream& stream, KvmeshHeaderInfo* info) {
    unsigned char id[7] = {};
    // Only four bytes at first, because the old form ends there; reading seven would swallow three
    // bytes of what follows it.
    ErrorCode e = stream.ReadBuffer(id, 4);
    if (e.isError()) {
        return withCause(e, kHeaderFunction, "Error reading header ID");
    }
    if (!std::memcmp(id, "kova", 4)) {
        if (info) {
            *info = {true, 0};
        }
        return {};
    }
    e = stream.ReadBuffer(id + 4, 3);
    if (e.isError()) {
        return withCause(e, kHeaderFunction, "Error reading new header ID");
    }
    if (std::memcmp(id, kMagic, 7) != 0) {
        return ErrorCode(kHeaderFunction, -1, "ID doesn't match");
    }
    uint32_t version = 0;
    e = stream.ReadBuffer(&version, 4);
    if (e.isError()) {
        return withCause(e, kHeaderFunction, "Error reading header version");
    }
    // Older versions, down to 0, are accepted. info is filled only once the whole header has
    // passed.
    if (version > kKvmeshVersion) {
        return ErrorCode(kHeaderFunction, -1, "Unknown header version (%u)", version);
    }
    if (info) {
        *info = {false, version};
    }
    return {};
}

ErrorCode readTableOffsetAndSeekTo(PStream& stream, uint64_t& offset) {
    offset = 0;
    ErrorCode e = stream.ReadBuffer(&offset, 8);
    if (e.isError()) {
        return withCause(e, kTableOffsetFunction, "Error reading table offset");
    }
    if (offset == 0) {
        return ErrorCode(kTableOffsetFunction, -1, "Unexpected 0 table offset");
    }
    // An offset beyond what a signed position holds cannot be sought to.
    if (offset > uint64_t(INT64_MAX)) {
        e = ErrorCode(kTableOffsetFunction, -1, "Position out of range");
    } else {
        // The offset stays in the caller's variable even if the seek fails.
        e = stream.Seek(int64_t(offset));
    }
    if (e.isError()) {
        // Adds the offset to the record that the failed seek or the range check already holds.
        e.addError(kTableOffsetFunction, e.getCode(), "Error seeking to table offset %llu",
                   (unsigned long long)offset);
    }
    return e;
}

ErrorCode writeHeader(PStream& stream) {
    // Writes 7 + 4 = 11 bytes. The 8-byte table offset that readers expect next is left to the
    // caller.
    ErrorCode e = stream.WriteBuffer(kMagic, 7);
    if (e.isSuccess()) {
        const uint32_t version = kKvmeshVersion;
        e = stream.WriteBuffer(&version, 4);
    }
    if (e.isError()) {
        return withCause(e, "writeHeader", "Error writing kvmesh header");
    }
    return e;
}

ErrorCode readFrameCount(PStream& stream, uint32_t& count) {
    count = 0;
    return stream.ReadBuffer(&count, 4);
}

namespace {

// The checks and the read of readFrameRecordBytes; allocate(bytes) gives the target or throws.
template <class Allocate>
ErrorCode readRecordBytes(PStream& stream, uint32_t count, const char* fileName,
                          Allocate&& allocate) {
    const char* name = fileName ? fileName : "";
    ErrorCode e;
    const int64_t left = bytesLeft(stream);
    // Multiplied in 64 bits, because a 32-bit product could wrap and make a huge count look small.
    const uint64_t bytes = uint64_t(count) * kVoxelRecordSize;
    // At the limit, 59652323 * 36 = 2147483628 still fits the int length passed to ReadBuffer; one
    // record more would not.
    if (count > kMaxVoxelsPerFrame) {
        // Refuses a count the stream cannot satisfy before allocating for it: 3 records need 108
        // bytes and fail with 100 left. When the size is unknown (-1) this check is skipped and
        // the read itself has to fail.
        e = ErrorCode(kOpenFunction, -1, "A frame holds at most %u voxels", kMaxVoxelsPerFrame);
    } else if (left >= 0 && bytes > uint64_t(left)) {
        e = ErrorCode(kOpenFunction, -1, "The records need %llu bytes, %lld are left",
                      (unsigned long long)bytes, (long long)left);
    } else {
        unsigned char* target = nullptr;
        // The allocator may be the caller's own, so whatever it throws is turned into code -5.
        // That path returns at once, without the -6 record added below.
        try {
            target = allocate(size_t(bytes));
        } catch (...) {
            return ErrorCode(kOpenFunction, -5,
                             "Memory allocation failed for input file \"%s\" with %u number of "
                             "voxels!",
                             name, count);
        }
        e = stream.ReadBuffer(target, int(bytes));
    }
    // Covers the frame limit, the size check and the read alike, so each of them ends with a -6
    // record on top of its cause.
    if (e.isError()) {
        e.addError(kOpenFunction, -6,
                   "Error reading voxel information from input file \"%s\" with %u number of "
                   "voxels!",
                   name, count);
    }
    return e;
}

} // namespace

ErrorCode readFrameRecordBytes(PStream& stream, uint32_t count, const char* fileName,
                               std::vector<unsigned char>& raw) {
    return readRecordBytes(stream, count, fileName, [&](size_t bytes) {
        // resize keeps the capacity, so a buffer passed in again is not reallocated for a smaller
        // frame.
        raw.resize(bytes);
        return raw.data();
    });
}

ErrorCode readFrameRecordBytes(PStream& stream, uint32_t count, const char* fileName,
                               const std::function<unsigned char*(size_t bytes)>& allocate) {
    // The block stays the caller's to release, also when the read into it fails.
    return readRecordBytes(stream, count, fileName, allocate);
}

ErrorCode readFrameRecords(PStream& stream, uint32_t count, const char* fileName,
                           VoxelFrame& frame) {
    // Cleared first, so a failed call leaves no records of an earlier frame behind.
    frame.clear();
    std::vector<unsigned char> raw;
    ErrorCode e = readFrameRecordBytes(stream, count, fileName, raw);
    if (e.isError()) {
        return e;
    }
    try {
        frame.resize(count);
    } catch (...) {
        return ErrorCode(kOpenFunction, -5,
                         "Memory allocation failed for input file \"%s\" with %u number of "
                         "voxels!",
                         fileName ? fileName : "", count);
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Record i starts at byte i * 36, so record 2 is read from byte 72.
        frame[i] = decodeVoxelRecord(raw.data() + size_t(i) * kVoxelRecordSize);
    }
    return e;
}

ErrorCode readVoxelTable(PStream& stream, const char* fileName, std::vector<VoxelFrame>& frames) {
    frames.clear();
    for (;;) {
        uint32_t count = 0;
        ErrorCode e = readFrameCount(stream, count);
        // A count that cannot be read ends the table normally once a frame has been stored; before
        // that it is an error with code -4.
        if (e.isError()) {
            if (frames.empty()) {
                e.addError(kOpenFunction, -4, "No frame information in input file \"%s\"!",
                           fileName ? fileName : "");
                return e;
            }
            return {};
        }
        // A zero count ends the table. As the very first count it gives success with no frames.
        if (count == 0) {
            return {};
        }
        VoxelFrame frame;
        e = readFrameRecords(stream, count, fileName, frame);
        if (e.isError()) {
            // Frames already read are dropped as well, so the caller gets the whole table or
            // nothing.
            frames.clear();
            return e;
        }
        try {
            // Moved, so the records are not copied; push_back can still throw when the outer
            // vector has to grow.
            frames.push_back(std::move(frame));
        } catch (...) {
            frames.clear();
            return ErrorCode(kOpenFunction, -5,
                             "Memory allocation failed for input file \"%s\" with %u number of "
                             "voxels!",
                             fileName ? fileName : "", count);
        }
    }
}

VoxelRecord decodeVoxelRecord(const unsigned char* bytes) {
    VoxelRecord r;
    // Fields are copied one at a time from offsets 0, 8, 20 and 32, because the struct may carry
    // padding that the 36 file bytes do not have. memcpy also allows bytes to be unaligned.
    std::memcpy(&r.offset, bytes, 8);
    std::memcpy(r.boxMin, bytes + 8, 12);
    std::memcpy(r.boxMax, bytes + 20, 12);
    std::memcpy(&r.flags, bytes + 32, 4);
    return r;
}

void encodeVoxelRecord(const VoxelRecord& r, unsigned char* bytes) {
    // Must use the same offsets as decodeVoxelRecord; the target needs room for 36 bytes.
    std::memcpy(bytes, &r.offset, 8);
    std::memcpy(bytes + 8, r.boxMin, 12);
    std::memcpy(bytes + 20, r.boxMax, 12);
    std::memcpy(bytes + 32, &r.flags, 4);
}

} // namespace KUtils
