// The renderer core's ray record and hit record, as the core, its tree-shaped raycasters and the
// modules' primitives read and write them.
#pragma once

#include "core/trace_types.h"

#include <cmath>
#include <cstdint>

namespace KUtils {

class GeometryGenerator;
class Shadeable;
class ShadeInstance;
class ShadeData;
class SurfaceProperties;

// queryFlags: the query wants any hit in the window, not the nearest.
constexpr uint8_t kQueryAnyHit = 0x40;
// rayFlags the hair primitives read: no hit at all (4), no hit while the instance's visibility
// value is 0 (8). The core sets neither; a caller may.
constexpr uint8_t kRayFlagNoHit = 4;
constexpr uint8_t kRayFlagNeedsVisibility = 8;
// The hit record's sentinel: the core itself stored strand, normal and (u, v).
constexpr int kHitSentinel = -1234;
// Per-thread tables of the core have this many rows; higher thread indices are refused.
constexpr uint32_t kMaxTraceThreads = 64;
constexpr float kInverseDirectionLimit = 1e18f;

// The collect-mode state a segment query hands to the primitives through the query; the
// primitive decides what it appends to entries.
struct IntersectCollector {
    int maxResults = 0;
    int capacity = 0;
    void* entries = nullptr;
    int count = 0;
    uint64_t* visitedBits = nullptr;
    int wordCount = 0;
    float segmentMin = 0.0f;
    float segmentMax = 0.0f;
};

struct RaycastQuery {
    Vector origin;
    Vector direction;
    Vector invDirection;   // 1/d per component, clamped to +-1e18
    uint32_t signMask = 0; // bit k: component k of invDirection is negative
    float tMin = 0.0f;     // the interval being searched
    float tMax = 1e18f;
    float requestedMin = 0.0f; // the interval asked for
    float requestedMax = 1e18f;
    float hitDistance = 1e18f; // the current closest hit, written by primitives
    GeometryGenerator* hitPrimitive = nullptr;
    uint32_t leafVisits = 0;
    IntersectCollector* collector = nullptr; // null outside collect queries
    uint32_t threadIndex = 0;
    void* pinnedRecord = nullptr;
    uint8_t queryFlags = 0;

    float time = 0.0f;      // normalised shutter time in [0, 1)
    uint32_t rayIndex = 0;  // the ray's row in per-thread hit tables
    uint32_t raySerial = 0; // 0 reads as "any ray"; the core gives even serials
    uint8_t rayFlags = 0;
    class Shadeable* hitShadeable = nullptr; // the second hit-primitive slot
    void* context = nullptr;                 // the shading context, opaque to the geometry kernel

    // What the core's own triangles leave on a hit (mesh -1 after a primitive's hit).
    int hitMesh = -1;
    int hitInstance = -1;
    int hitFace = -1;
    float hitU = 0.0f;
    float hitV = 0.0f;
    int hitResult = 0;

    // Sets origin, direction, inverse direction and sign mask, both intervals and clears the
    // hit and the serial.
    void setRay(Vector o, Vector d, float near, float far) {
        origin = o;
        direction = d;
        signMask = 0;
        for (int k = 0; k < 3; ++k) {
            float inv = d[k] != 0.0f ? 1.0f / d[k]
                                     : (std::signbit(d[k]) ? -kInverseDirectionLimit
                                                           : kInverseDirectionLimit);
            inv = inv > kInverseDirectionLimit ? kInverseDirectionLimit : inv;
            inv = inv < -kInverseDirectionLimit ? -kInverseDirectionLimit : inv;
            invDirection[k] = inv;
            signMask |= (inv < 0.0f ? 1u : 0u) << k;
        }
        tMin = requestedMin = near;
        tMax = requestedMax = far;
        hitDistance = far;
        hitPrimitive = nullptr;
        hitShadeable = nullptr;
        hitMesh = hitInstance = hitFace = -1;
        hitU = hitV = 0.0f;
        hitResult = 0;
        raySerial = 0;
        leafVisits = 0;
    }
    Vector pointAt(float t) const { return origin + direction * t; }
};

// What a hit leaves for shading. The core fills it for its triangles; a module primitive's
// fillHitRecord for its own.
struct HitRecord {
    GeometryGenerator* primitive = nullptr;
    class Shadeable* shadeable = nullptr;
    class ShadeInstance* shadeInstance = nullptr;
    class ShadeData* shadeData = nullptr;
    class SurfaceProperties* surfaceProperties = nullptr;
    float hitDistance = 0.0f;
    Vector point;
    Vector geometricNormal; // winding order, not flipped towards the ray
    Vector shadingNormal;
    int faceIndex = -1;
    float barycentrics[4] = {0, 0, 0, 0};
    Vector e1; // the triangle's edges v1 - v0 and v2 - v0
    Vector e2;
    int strand = -1;
    int segment = -1;
    float u = 0.0f;
    float v = 0.0f;
    int sentinel = 0; // kHitSentinel when the core stored strand, normal and (u, v)
    uint32_t generatorId = 0;
    uint32_t threadIndex = 0;
    int mesh = -1;
    int instance = -1;
};

} // namespace KUtils
