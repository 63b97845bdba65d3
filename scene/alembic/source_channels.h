// What every Alembic geometry source holds apart from its Alembic objects: the ids the mesh
// file gives it, its kind and instance links, its attribute names, and its bounding-box cache;
// and the channel builders the sources share (instance links, voxel index, velocity alias,
// transform keys).
#pragma once

#include "core/char_string.h"
#include "core/string_hash_map.h"
#include "core/table.h"
#include "core/trace_types.h"
#include "scene/alembic/time_interval_hash_map.h"
#include "scene/proxymesh/mesh_channel.h"

#include <cstdint>
#include <mutex>

namespace KUtils {

// Kind bits of a source.
enum : uint32_t {
    kSourceMesh = 1,
    kSourcePreview = 2,
    kSourceHair = 4,
    kSourceParticles = 0x10,
    kSourceAnyGeometry = 0x15,
    kSourceHasInstances = 0x20000000,
    kSourceInstance = 0x40000000,
    kSourceHidden = 0x80000000,
};

// Channel ids of the Alembic sources beyond the shared list.
enum : uint16_t {
    kChannelInstanceSource = 48,
    kChannelInstanceList = 49,
    kChannelVoxelIndex = 50,
    kChannelMeshVelocities = 7,
    kChannelHairVelocities = 17,
    kChannelParticleVelocities = 32,
};

// The name under which a source's velocities are a map channel too.
constexpr const char* kVelocityChannelName = "velocity";

struct AlembicSourceState {
    // Requests (time, interval) already answered. Guarded by boundsLock: a bounds request is
    // far costlier than the lock, and nothing else keeps two threads of one file apart.
    TimeIntervalHashMap<Box> bounds{10, 0.8f, 0.25f};
    std::mutex boundsLock;

    int32_t positionsStatic = 1;
    int32_t transformStatic = 1;
    int32_t defaultObjectId = -1;
    int32_t defaultMaterialId = -1;
    int32_t vertexCount = 0;
    int32_t setIndex = -1;
    int32_t hasVelocities = 0;
    int32_t velocitySource = 0;
    uint32_t kindBits = 0;
    int32_t instanceSource = -1;
    Table<int32_t> instanceList;
    Table<CharString, 100> uvSetNames;
    Table<CharString, 100> vectorNames;
    Table<CharString, 100> scalarNames;
    int32_t timeMode = 0;

    // The box of (time, interval): the cached one, else compute(box) stored first.
    template <class Compute>
    Box cachedBounds(double time, float interval, Compute&& compute) {
        std::lock_guard<std::mutex> hold(boundsLock);
        if (const Box* box = bounds.lookup({time, interval})) {
            return *box;
        }
        Box box;
        compute(box);
        bounds.findOrInsert({time, interval}, box);
        return box;
    }
};

// Map channels of a source: every vector attribute, then the scalar ones, one each when the
// file's time mode is set, else three to a channel.
int32_t getNumUserMapChannels(const AlembicSourceState& source, int32_t fileTimeMode);
// Name of map channel i: a vector attribute's name, a scalar's, or "r_a; g_b; b_c; " for the
// three scalars sharing a channel (as many as exist).
CharString getUserMapChannelName(const AlembicSourceState& source, int32_t i, int32_t fileTimeMode);

// Channel 48 holding the instance-source index; false (out untouched) for a source that
// repeats none.
bool addInstanceRefChannel(const AlembicSourceState& source, MeshChannel& out);
// Channel 49 holding the voxel indices that repeat the source; false without any.
bool addInstanceListChannel(const AlembicSourceState& source, MeshChannel& out);
// Channel 50 holding the voxel index.
bool addVoxelIndexChannel(MeshChannel& out, int32_t voxelIndex);
// The velocity channel (ids 7, 17, 32 only) once more as map channel 1000 + m, m the number of
// "velocity" in mapChannels: same layout and index channel, its data shared (flags without
// kChannelOwned). False for a source without velocities or a name that is not registered.
bool addVelocityAlias(const AlembicSourceState& source, const MeshChannel& velocity,
                      const StringHashMap<int32_t>& mapChannels, MeshChannel& out);
// Channel 47: the two transform keys at the start and the end of the interval, 64 bytes each
// (nine floats, 4 bytes of padding, three doubles).
void addTransformChannel(MeshChannel& out, const TraceTransform& atStart,
                         const TraceTransform& atEnd);

} // namespace KUtils
