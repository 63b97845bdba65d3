/*
 * Turns the state of an Alembic source into names and small mesh channels for the renderer. The
 * two map-channel functions must agree on one numbering: vectors first, then scalars, so a caller
 * can loop i from 0 to the count and ask for each name. The add functions fill a caller's
 * MeshChannel through init and then write its data; those that return false do so before touching
 * it. The velocity alias borrows its data, while the other channels get storage of their own.
 */
#include "scene/alembic/source_channels.h"

#include <cstring>

namespace KUtils {

int32_t getNumUserMapChannels(const AlembicSourceState& s, int32_t fileTimeMode) {
    const int32_t v = s.vectorNames.count();
    const int32_t n = s.scalarNames.count();
    // Rounds up so a partly filled last channel still counts: 4 scalars give (4 + 2) / 3 = 2
    // channels.
    return fileTimeMode != 0 ? v + n : v + (n + 2) / 3;
}

CharString getUserMapChannelName(const AlembicSourceState& s, int32_t i, int32_t fileTimeMode) {
    const int32_t v = s.vectorNames.count();
    if (i < v) {
        return s.vectorNames[i];
    }
    const int32_t j = i - v;
    if (fileTimeMode != 0) {
        return j < s.scalarNames.count() ? s.scalarNames[j] : CharString();
    }
    static const char* const kPrefixes[3] = {"r_", "g_", "b_"};
    CharString name;
    // With 4 scalars, j = 1 reaches index 3 and stops before 4, so the name has the r_ part alone.
    for (int k = 0; k < 3 && 3 * j + k < s.scalarNames.count(); ++k) {
        name.append(kPrefixes[k]);
        name.append(s.scalarNames[3 * j + k]);
        name.append("; ");
    }
    return name;
}

bool addInstanceRefChannel(const AlembicSourceState& s, MeshChannel& out) {
    if (s.instanceSource == -1) {
        return false;
    }
    out.init(4, 1, kChannelInstanceSource, 0, kChannelWholeObject, true);
    std::memcpy(out.data, &s.instanceSource, 4);
    return true;
}

bool addInstanceListChannel(const AlembicSourceState& s, MeshChannel& out) {
    if (s.instanceList.isEmpty()) {
        return false;
    }
    out.init(4, uint32_t(s.instanceList.count()), kChannelInstanceList, 0, kChannelWholeObject,
             true);
    std::memcpy(out.data, s.instanceList.data(), 4 * size_t(s.instanceList.count()));
    return true;
}

bool addVoxelIndexChannel(MeshChannel& out, int32_t voxelIndex) {
    out.init(4, 1, kChannelVoxelIndex, 0, kChannelWholeObject, true);
    std::memcpy(out.data, &voxelIndex, 4);
    return true;
}

bool addVelocityAlias(const AlembicSourceState& s, const MeshChannel& velocity,
                      const StringHashMap<int32_t>& mapChannels, MeshChannel& out) {
    if (!s.hasVelocities ||
        (velocity.id != kChannelMeshVelocities && velocity.id != kChannelHairVelocities &&
         velocity.id != kChannelParticleVelocities)) {
        return false;
    }
    const uint32_t slot = mapChannels.find(kVelocityChannelName);
    // find reports a missing name as a slot at or past the capacity, which entry must not be
    // given.
    if (slot >= mapChannels.capacity()) {
        return false;
    }
    const int32_t m = mapChannels.entry(slot).value;
    // Clearing kChannelOwned leaves the velocity channel as the one owner, so the shared buffer is
    // not freed twice.
    out.init(velocity.elementSize, velocity.elementCount, uint16_t(kChannelMapVerticesFirst + m),
             velocity.relatedId, velocity.flags & ~kChannelOwned, false);
    out.data = velocity.data;
    return true;
}

void addTransformChannel(MeshChannel& out, const TraceTransform& atStart,
                         const TraceTransform& atEnd) {
    out.init(kTransformKeySize, 2, kChannelTransforms, 0, kChannelWholeObject, true);
    auto* bytes = static_cast<unsigned char*>(out.data);
    // Zeroing first gives the padding at bytes 36 to 39 of each key a fixed value.
    std::memset(bytes, 0, 2 * kTransformKeySize);
    const TraceTransform* keys[2] = {&atStart, &atEnd};
    for (int k = 0; k < 2; ++k) {
        unsigned char* key = bytes + k * kTransformKeySize;
        for (int i = 0; i < 9; ++i) {
            const float e = keys[k]->m.entry(i);
            std::memcpy(key + 4 * i, &e, 4);
        }
        const double offset[3] = {keys[k]->offset.x, keys[k]->offset.y, keys[k]->offset.z};
        std::memcpy(key + 40, offset, 24);
    }
}

} // namespace KUtils
