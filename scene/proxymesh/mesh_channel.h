// One typed data channel of a proxy-mesh voxel: an array of elementCount elements of
// elementSize bytes, named by a 16-bit id, with the id of the channel that indexes or groups it
// and kind and storage flags. Channel ids and flag bits are listed here once; every reader of a
// channel by its layout goes through MeshVoxel::getLaidOutChannel, which checks the element
// size against the id.
#pragma once

#include <cstdint>

namespace KUtils {

// Flag bits of MeshChannel::flags.
enum : uint32_t {
    kChannelPerVertex = 0x1,
    kChannelIndexList = 0x2,
    kChannelWholeObject = 0x4,
    kChannelPerFace = 0x8,
    kChannelCompressed = 0x10, // stored compressed in a file
    kChannelNameTables = 0x20,
    kChannelOwned = 0x400, // the channel frees its data
    kChannelHairData1 = 0x800,
    kChannelHairData2 = 0x1000,
    kChannelParticleData = 0x2000,
};

// Channel ids with a meaning of their own.
enum : uint16_t {
    kChannelVertices = 0,
    kChannelFaces = 1,
    kChannelNormals = 4,
    kChannelNormalFaces = 5,
    kChannelFaceInfo = 6,
    kChannelVelocities = 7,
    kChannelNameTable = 8,
    kChannelObjectId = 9,
    kChannelLevels = 10,
    kChannelMeshSets = 12,
    kChannelUserAttributes = 13,
    kChannelHairVertices = 14,
    kChannelHairStrands = 15,
    kChannelParticles = 30,
    kChannelHairSets = 36,
    kChannelParticleSets = 37,
    kChannelPreviewText = 39,
    kChannelCreaseEdges = 40,
    kChannelCreaseValues = 41,
    kChannelCornerVertices = 42,
    kChannelCornerValues = 43,
    kChannelHoles = 44,
    kChannelPreviewValue = 45,
    kChannelTransforms = 47,
    kChannelVoxelReference = 48,
    kChannelSetNames = 54,
    kChannelLevelBase0 = 100,
    kChannelLevelBase1 = 200,
    kChannelLevelBase2 = 300,
    kChannelMapVerticesFirst = 1000, // map channel n: 1000 + n, n below 100
    kChannelMapFacesFirst = 2000,    // its triangles: 2000 + n
    kChannelLevelMapsFirst = 3000,   // map channel n of level k: 3000 + k * m + n
    kChannelEncodedFirst = 30000,    // level-encoded data: 30000 .. 37039
    kChannelEncodedLast = 37039,
};

constexpr int kMaxMapChannels = 100;

// Size of a transform key (a TraceTransform) and of a level-table element.
constexpr uint32_t kTransformKeySize = 64;
constexpr uint32_t kLevelElementSize = 28;

struct MeshChannel {
    uint32_t elementSize = 0;
    uint32_t elementCount = 0;
    uint16_t id = 0;
    uint16_t relatedId = 0;
    uint32_t flags = 0;
    void* data = nullptr;

    // Stores the five fields and clears the data pointer (owned data is not freed first). With
    // allocate, takes elementSize * elementCount uninitialised bytes from the renderer core's
    // allocator (ExceptionMsg when refused) and adds kChannelOwned.
    void init(uint32_t elementSize, uint32_t elementCount, uint16_t id, uint16_t relatedId,
              uint32_t flags, bool allocate);
    // A whole-object text channel holding a copy of text with its terminator; nothing for null.
    void initString(uint16_t id, const char* text);
    // Frees owned data; the pointer becomes null in any case.
    void freeData();
    bool isValid() const { return data && elementCount && elementSize; }
    // Element size times count, without wrapping.
    uint64_t dataSize() const { return uint64_t(elementSize) * elementCount; }
    // The 32-bit wrapping sum of the header fields, the data's little-endian words and its tail
    // bytes; 0 without data.
    uint32_t checksum() const;
};

// The element size that users of channel id expect: 0 for ids without a fixed layout. Level
// tables (id 10) only need at least 4 bytes, answered as -4.
int expectedElementSize(uint16_t id);
// True when channel's element size fits what its id needs.
bool hasExpectedLayout(const MeshChannel& channel);

} // namespace KUtils
