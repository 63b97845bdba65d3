// The frame of a kvmesh file: its header ("kvmesh\0" and a version, or the old four bytes
// "kova"), the 64-bit table offset and the voxel table (frames of 36-byte voxel records, each a
// 32-bit count then its records, ended by a zero count or the end of the file). Numbers are
// little-endian. Voxel blocks themselves are MeshVoxel::load and MeshVoxel::save.
#pragma once

#include "core/error_code.h"
#include "core/pstream.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace KUtils {

constexpr uint32_t kKvmeshVersion = 4096;
// The records of one frame are read in one piece below 2^31 bytes.
constexpr uint32_t kMaxVoxelsPerFrame = 59652323;
constexpr int kVoxelRecordSize = 36;

// Voxel flags of a table record.
enum : uint32_t {
    kVoxelMesh = 0x1,
    kVoxelPreview = 0x2,
    kVoxelHair = 0x4,
    kVoxelParticles = 0x10,
    kVoxelHidden = 0x80000000u,
};

struct KvmeshHeaderInfo {
    bool oldForm = false; // "kova", no version
    uint32_t version = 0;
};

struct VoxelRecord {
    uint64_t offset = 0; // of the voxel block
    float boxMin[3] = {1e20f, 1e20f, 1e20f};
    float boxMax[3] = {-1e20f, -1e20f, -1e20f};
    uint32_t flags = 0;
};

using VoxelFrame = std::vector<VoxelRecord>;

// Reads and checks the header, leaving the stream right after it ("readHeader" records).
ErrorCode readHeader(PStream& stream, KvmeshHeaderInfo* info = nullptr);
// Reads the table offset and seeks there ("readTableOffsetAndSeekTo" records).
ErrorCode readTableOffsetAndSeekTo(PStream& stream, uint64_t& offset);
// "kvmesh\0" and version 4096.
ErrorCode writeHeader(PStream& stream);

// One step of the table walk: a frame's voxel count. The stream's own error when the count
// cannot be read (the end of the table when a frame was read before).
ErrorCode readFrameCount(PStream& stream, uint32_t& count);
// The count records of one frame, read in one piece after checking the count against the
// frame limit and the bytes left. Failure: "Error reading voxel information from input file
// \"NAME\" with COUNT number of voxels!" (code -6, function "DefMeshFile::init").
ErrorCode readFrameRecords(PStream& stream, uint32_t count, const char* fileName,
                           VoxelFrame& frame);
// The same checks and read, leaving the count * 36 record bytes in raw (reused between frames).
ErrorCode readFrameRecordBytes(PStream& stream, uint32_t count, const char* fileName,
                               std::vector<unsigned char>& raw);
// As above, into the block that allocate(bytes) gives (it throws when it cannot).
ErrorCode readFrameRecordBytes(PStream& stream, uint32_t count, const char* fileName,
                               const std::function<unsigned char*(size_t bytes)>& allocate);
// The walk from the stream's position (just after the table-offset seek): frames until a zero
// count or the end. No frame at all before the end: "No frame information in input file
// \"NAME\"!" (code -4, function "DefMeshFile::init").
ErrorCode readVoxelTable(PStream& stream, const char* fileName, std::vector<VoxelFrame>& frames);

// The 36 bytes of a record, and back.
VoxelRecord decodeVoxelRecord(const unsigned char* bytes);
void encodeVoxelRecord(const VoxelRecord& record, unsigned char* bytes);

// Bytes between the stream's position and its end; -1 when the stream cannot tell.
int64_t bytesLeft(PStream& stream);

} // namespace KUtils
