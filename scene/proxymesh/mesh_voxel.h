// MeshVoxel: one voxel of a proxy mesh in memory, a list of typed channels (MeshChannel) with
// its level-of-detail state, plus the structures the voxel owns: the preview sphere-tree
// holder, an octree slot and an attached object. MeshVoxel::load reads one voxel block of a
// kvmesh file selectively (discrete levels, the view-dependent decoder's hand-off, the velocity
// offset) into one 8-byte-aligned data block; MeshVoxel::save writes a block back.
//
// A voxel is filled by one thread and then only read. A failed load frees what it built.
#pragma once

#include "core/error_code.h"
#include "core/hash_map.h"
#include "core/pstream.h"
#include "scene/lang/trace_transform.h"
#include "scene/proxymesh/mesh_channel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace KUtils {

class ProgressCallback;
class ThreadManager;

// A spatial tree over a voxel's primitives.
class GeomTreeBase {
public:
    virtual ~GeomTreeBase();
    virtual void clear() = 0;
    virtual uint64_t getMemoryUsage() = 0;
    // The third argument is not used by the trees of this library.
    virtual void build(ProgressCallback* progress, ThreadManager* threads, void* unused,
                       int flags) = 0;
};

// Holder of a voxel's preview sphere tree: the voxel's map channel count, the user pointer and
// an optional tree that the holder owns.
struct SphereTreeHolder {
    int mapChannelCount = 0;
    void* userData = nullptr;
    std::unique_ptr<GeomTreeBase> tree;

    uint64_t getMemoryUsage() const;
};

// An octree of a voxel's triangles. Nothing here builds one; the voxel frees it and reads its
// memory figure under the octree's lock.
class VoxelOctree {
public:
    virtual ~VoxelOctree();
    uint64_t getMemoryUsage() const;

protected:
    void setMemoryUsage(uint64_t bytes);

private:
    mutable std::mutex m_lock;
    uint64_t m_bytes = 0;
};

// An object attached to a voxel's private block, released on reset.
class VoxelAttachment {
public:
    virtual ~VoxelAttachment();
    virtual uint64_t getMemoryUsage() const = 0;
};

// The caller's view description that asks for view-dependent level decoding.
class VoxelLoadRequest {
public:
    virtual ~VoxelLoadRequest();
    // The view of view-dependent decoding: the angle A (radians) and pixel count W whose
    // tan(A / W) is the slope of one pixel, and the viewpoint (x, y, z and a fourth value that
    // the decoder passes over). flag is the mesh file's decoder flag byte.
    virtual void getViewParams(float& angle, float& pixels, float viewpoint[4],
                               uint8_t flag) const = 0;
};

class MeshVoxel {
public:
    static constexpr int32_t kNoFrame = INT32_MIN;
    static constexpr int kNoLevel = -1;
    static constexpr int kNoLevelTable = -2;

    MeshVoxel();
    ~MeshVoxel();
    MeshVoxel(const MeshVoxel&) = delete;
    MeshVoxel& operator=(const MeshVoxel&) = delete;

    // Empties the record without freeing channel data (see freeData).
    void reset();
    // Frees the data block, owned channel data, the channel list, the attachment, the octree and
    // the sphere-tree holder; the voxel stays usable.
    void freeData();

    // The channel with id, or null: a binary search on a sorted list, else a scan.
    MeshChannel* getChannel(uint16_t id);
    const MeshChannel* getChannel(uint16_t id) const;
    // The channel with id when its element size fits the id's layout and its elements have
    // data (a channel without elements counts as present and empty); else null.
    const MeshChannel* getLaidOutChannel(uint16_t id) const;
    void sortChannels();

    int getNumChannels() const { return int(m_channels.size()); }
    MeshChannel& channel(int i) { return m_channels[size_t(i)]; }
    const MeshChannel& channel(int i) const { return m_channels[size_t(i)]; }
    // Appends a copy of the record (the voxel takes over owned data); the list is unsorted.
    void addChannel(const MeshChannel& channel);
    bool isSorted() const { return m_sorted; }
    // Installs channels in place of the list, freeing nothing (the caller has dealt with the
    // old records' data); stored checksums no longer apply and are dropped.
    void replaceChannels(std::vector<MeshChannel> channels, bool sorted);

    // Subdivides the voxel's mesh in place with the five subdivision settings (scheme, level,
    // map boundary mode, pin boundaries, smooth map channels) on threadManager's pool (null:
    // a pool of its own). True when the mesh was refined and stored back; otherwise the voxel
    // is unchanged. Defined by the subdivision library (kovasubdivision), which callers link.
    bool subdivide(const int32_t settings[5], ThreadManager* threadManager);

    // Channels 0 and 1 (null when absent or not laid out as points and triangles), the triangle
    // count and the strand count (channel 15).
    const Vector* getVertices() const;
    const int32_t* getFaces() const;
    uint32_t getNumFaces() const;
    uint32_t getNumStrands() const;

    void setUserData(void* user);
    void* getUserData() const;

    uint64_t getMemoryUsage() const;

    // The transform at normalised time t in [0, 1] from the keys of channel 47; false when t is
    // outside (or NaN) or there are no keys.
    bool getTransformAt(TraceTransform& out, float t) const;
    // The same as a 3x4 matrix (three axes, then the offset); the identity on failure.
    bool getTransformMatrixAt(float out[12], float t) const;

    // Reads the voxel block at the stream's position into this freshly reset voxel.
    ErrorCode load(PStream& stream, float frameFraction, int decode, float levelQuality,
                   int decoderFlag);
    // Reads (or with skip, steps over) one channel payload at the stream's position. A read
    // into a channel without data first gives it an owned buffer.
    ErrorCode readChannelData(PStream& stream, MeshChannel& channel, bool skip);
    // Writes the block; channels above 16 bytes are marked compressed (in memory too).
    ErrorCode save(PStream& stream);

    // The level decoder's hand-off from load (level-encoded voxels): builds channels 0, 1, 4,
    // 5, 6 and the map channels from the level channels, at the fixed level min(decode, n - 1)
    // or, with a load request, view-dependently; allocates the data block of dataSize bytes
    // plus its own channels, placing them from offset on, and frees the level channels. A
    // voxel without the channels it needs decodes to empty geometry channels (no block then).
    ErrorCode decodeLevels(PStream& stream, const ShortHashMap<int64_t>& positions,
                           uint64_t dataSize, uint64_t& offset, int decode, float levelQuality,
                           int decoderFlag);

    // Level state.
    bool levelMode = false;
    int levelIndex = kNoLevel;
    int levelCount = 0;
    float detail = 0.0f;

    int32_t frameIndex = kNoFrame;
    int32_t voxelIndex = 0;
    uint32_t sample = 0;
    const VoxelLoadRequest* loadRequest = nullptr;

    std::unique_ptr<VoxelOctree> octree;
    std::unique_ptr<SphereTreeHolder> sphereTree;

    void setAttachment(std::unique_ptr<VoxelAttachment> attachment);

    // The checksums read with the block, aligned with the channel list (empty for a voxel that
    // was not loaded).
    const std::vector<uint32_t>& storedChecksums() const { return m_storedChecksums; }
    // The data block that load's slices live in.
    const void* dataBlock() const { return m_block; }
    uint64_t dataBlockSize() const { return m_blockSize; }
    // True when the voxel was decoded from level-encoded channels by its last load.
    bool wasDecoded() const { return m_decoded; }
    // Triangles that view-dependent decoding emitted per level (empty otherwise).
    const std::vector<uint32_t>& decodedLevelTriangles() const { return m_levelTriangles; }

    // Bytes the voxel record and its private block count for.
    static uint64_t fixedOverhead();

private:
    friend class LevelDecoder;

    struct Private {
        std::mutex lock;
        void* userData = nullptr;
        std::unique_ptr<VoxelAttachment> attachment;
    };

    ErrorCode loadBlock(PStream& stream, float frameFraction, int decode, float levelQuality,
                        int decoderFlag);
    void applyVelocities(float frameFraction);
    void freeBlock();

    std::vector<MeshChannel> m_channels;
    std::vector<uint32_t> m_storedChecksums;
    std::vector<uint32_t> m_levelTriangles;
    bool m_sorted = false;
    bool m_decoded = false;
    void* m_block = nullptr;
    uint64_t m_blockSize = 0;
    std::unique_ptr<Private> m_private;
};

} // namespace KUtils
