// The settings of an Alembic mesh file that steer its geometry sources, with their defaults,
// the versioned settings record that sets many of them at once (MeshFileSettings of the mesh-file
// interface), and the voxel-cache entry.
#pragma once

#include "core/char_string.h"
#include "scene/proxymesh/mesh_file.h"

#include <atomic>
#include <cstdint>

namespace KUtils {

// Largest finite 32-bit float: the empty time range is [kNoTime, -kNoTime].
constexpr double kNoTime = 3.4028234663852886e38;

// Mesh flags.
enum : int32_t {
    kAlembicNegateNormals = 2,
    kAlembicReverseWinding = 4,
};
// Bounds mode bits.
enum : int32_t {
    kBoundsOverInterval = 1,
    kBoundsTrustStored = 2,
};

struct AlembicFileSettings {
    double startTime = kNoTime;
    double endTime = -kNoTime;
    float fps = 24.0f;
    float frameOffset = 0.0f;
    float currentFrame = 1.0f;
    int32_t sortSwitch = 0;
    int32_t meshFlags = 0;
    int32_t motionSampling = 0;
    int32_t subSamples = 1;
    float motionDuration = 1.0f;
    float motionCentre = 0.5f;
    int32_t normalsMode = 0;
    float smoothingAngle = 30.0f;
    int32_t boundsMode = 0;
    int32_t previewTriangles = 10000;
    int32_t previewStrands = 1000;
    int32_t previewParticles = 20000;
    int32_t faceSetMode = 1;
    int32_t transformsSwitch = 1;
    int32_t fullNames = 0;
    float hairWidthMultiplier = 1.0f;
    float particleWidthMultiplier = 1.0f;
    float velocityMultiplier = 1.0f;
    int32_t hairMargin = 0;
    int32_t timeMode = 0;
    int32_t velocitySource = 0;
    int32_t previewBuild = 0;
    CharString velocityAttribute;
    CharString previewText;
    int32_t subdivisionSwitch = 0;
    int32_t subdivision[5] = {0, 1, 1, 0, 1};
    int32_t instancingSwitch = 0;
};

// Settings-record versions that add fields; earlier fields are read from any version.
enum : int32_t {
    kSettingsVelocityName = 258,
    kSettingsSubdivision = 259,
    kSettingsInstancing = 260,
    kSettingsVelocityMultiplier = 261,
    kSettingsMotion = 262,
    kSettingsHairMargin = 263,
    kSettingsTimeMode = 264,
    kSettingsVelocitySource = 265,
};

// Copies record into settings as far as its version goes; a frame-offset out pointer that is
// set receives settings.frameOffset. A velocity multiplier of magnitude above 1 switches the
// bounds to the whole motion interval (bounds mode 1).
void applySettings(AlembicFileSettings& settings, const MeshFileSettings& record);

// One cached voxel per (voxel index, sample key): the voxel (null until built) and its state,
// users in bits 0-30 and bit 31 set once the build was done (successful or not).
struct VoxelCacheEntry {
    static constexpr uint32_t kBuilt = 0x80000000u;
    static constexpr uint32_t kUsers = 0x7fffffffu;

    std::atomic<MeshVoxel*> voxel{nullptr};
    std::atomic<uint32_t> state{0};
};

} // namespace KUtils
