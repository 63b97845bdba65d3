/*
 * Manages the storage of a channel and judges its element size by its id. init may take memory for
 * the data and then marks it as owned; freeData goes by that mark, so a channel that is a slice of
 * a larger block is dropped without freeing anything. expectedElementSize holds the layout table
 * and hasExpectedLayout applies it.
 */
#include "scene/proxymesh/mesh_channel.h"

#include "core/memory.h"
#include "platform/kova/valloc.h"

#include <cstring>

namespace KUtils {

void MeshChannel::init(uint32_t elementSize_, uint32_t elementCount_, uint16_t id_,
                       uint16_t relatedId_, uint32_t flags_, bool allocate) {
    elementSize = elementSize_;
    elementCount = elementCount_;
    id = id_;
    relatedId = relatedId_;
    flags = flags_;
    data = nullptr;
    if (allocate) {
        const uint64_t size = dataSize();
        data = vmalloc(size_t(size));
        // A null pointer for zero bytes is no failure; an empty channel is allowed.
        if (!data && size) {
            reportAllocationFailure(size_t(size));
        }
        flags |= kChannelOwned;
    }
}

void MeshChannel::initString(uint16_t id_, const char* text) {
    if (!text) {
        return;
    }
    const size_t n = std::strlen(text) + 1;
    // The text is one element of n bytes, not n elements: "abc" gives an element size of 4 and a
    // count of 1.
    init(uint32_t(n), 1, id_, 0, kChannelWholeObject, true);
    std::memcpy(data, text, n);
}

void MeshChannel::freeData() {
    if (data && (flags & kChannelOwned)) {
        vfree(data);
    }
    data = nullptr;
}

uint32_t MeshChannel::checksum() const {
    if (!data) {
        return 0;
    }
    uint32_t sum = uint32_t(id) + uint32_t(relatedId) + flags + elementSize + elementCount;
    const uint64_t size = dataSize();
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Data of 10 bytes adds two words and then its last 2 bytes one by one.
    const uint64_t words = size / 4;
    for (uint64_t i = 0; i < words; ++i) {
        uint32_t w;
        // Copied out because the data need not be aligned for a 32-bit read.
        std::memcpy(&w, bytes + i * 4, 4);
        sum += w;
    }
    for (uint64_t i = words * 4; i < size; ++i) {
        sum += bytes[i];
    }
    return sum;
}

int expectedElementSize(uint16_t id) {
    switch (id) {
    case kChannelVertices:
    case kChannelFaces:
    case kChannelNormals:
    case kChannelNormalFaces:
    case kChannelFaceInfo:
    case kChannelVelocities:
    case kChannelHairVertices:
    case kChannelParticles:
        return 12;
    case kChannelHairStrands:
    case kChannelCreaseEdges:
    case kChannelCreaseValues:
    case kChannelCornerVertices:
    case kChannelCornerValues:
    case kChannelHoles:
    case kChannelPreviewValue:
    case kChannelVoxelReference:
        return 4;
    case kChannelTransforms:
        return int(kTransformKeySize);
    case kChannelLevels:
        return -4;
    default:
        break;
    }
    if ((id >= kChannelMapVerticesFirst && id < kChannelMapVerticesFirst + kMaxMapChannels) ||
        (id >= kChannelMapFacesFirst && id < kChannelMapFacesFirst + kMaxMapChannels)) {
        return 12;
    }
    return 0;
}

bool hasExpectedLayout(const MeshChannel& channel) {
    const int expected = expectedElementSize(channel.id);
    if (expected == 0) {
        return true;
    }
    if (expected < 0) {
        // A negative answer is a minimum: -4 accepts 4 bytes or more, such as the 28 of a full
        // level element.
        return channel.elementSize >= uint32_t(-expected);
    }
    return channel.elementSize == uint32_t(expected);
}

} // namespace KUtils
