// TraceScene's Embree side: private to platform/kova/render.
#pragma once

#include "platform/kova/render/trace_scene.h"

#include <embree3/rtcore.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace KUtils {

// geomID written by a primitive's accepted hit: Embree never hands it out itself.
constexpr unsigned kPrimitiveHitId = RTC_INVALID_GEOMETRY_ID - 1;

// Geometry masks: collect queries trace with kPrimitiveMask and so never see a triangle.
constexpr unsigned kMeshMask = 1;      // triangle meshes and instances (of meshes only)
constexpr unsigned kPrimitiveMask = 2; // user geometry

struct PrimitiveEntry {
    TraceScene::Impl* impl = nullptr;
    GeometryGenerator* generator = nullptr;
    DynamicPrimitive<StaticBox>* staticPrimitive = nullptr;
    DynamicPrimitive<MovingBox>* movingPrimitive = nullptr;
    StaticBox box;
    MovingBox moving;
    bool expandable = false;
    RTCScene scene = nullptr; // the scene the entry's user geometry is in
    unsigned geomID = RTC_INVALID_GEOMETRY_ID;

    // Expansion: unloaded, loading (under mutex), committing (others join), ready.
    enum State { kUnloaded, kCommitting, kReady };
    std::atomic<int> state{kUnloaded};
    std::mutex mutex;
    RTCScene child = nullptr;
    std::vector<std::unique_ptr<PrimitiveEntry>> children;

    // The box at the ray's time, false when the primitive is not alive then.
    bool boxAt(float time, StaticBox& out) const {
        if (!movingPrimitive) {
            out = box;
            return true;
        }
        if (time < moving.startTime || time > moving.endTime) {
            return false;
        }
        out = moving.at(time);
        return true;
    }
    int intersect(RaycastQuery& query) {
        return staticPrimitive ? staticPrimitive->intersect(query)
                               : movingPrimitive->intersect(query);
    }
    int load(PrimitiveManager& manager, int threadIndex) {
        return staticPrimitive ? staticPrimitive->load(manager, threadIndex)
                               : movingPrimitive->load(manager, threadIndex);
    }
    int unload(PrimitiveManager& manager, int threadIndex) {
        return staticPrimitive ? staticPrimitive->unload(manager, threadIndex)
                               : movingPrimitive->unload(manager, threadIndex);
    }
};

struct MeshRecord {
    std::vector<Vector> vertices; // steps runs, one padding vector after them for Embree's loads
    std::vector<TriangleIndices> triangles;
    std::vector<int> faces; // the caller's index of each kept triangle
    bool allKept = true;    // nothing skipped: faces[k] == k, and the list need not be read
    size_t vertexCount = 0;
    int steps = 1;
    uint32_t generatorId = 0;
};

struct SubScene {
    RTCScene scene = nullptr;
    std::vector<int> meshByGeomID;
};

struct InstanceRecord {
    int subScene = 0;
    TraceTransform start;
    TraceTransform end;
    bool moving = false;
    int publicId = -1; // the caller's instance id; -1 for a top-level geometry id
};

enum class QueryMode { kClosest, kAny, kCollect };

// The intersect context handed through Embree to the primitives' callbacks.
struct QueryContext {
    RTCIntersectContext rtc; // first: Embree hands back its address
    TraceScene::Impl* impl = nullptr;
    RaycastQuery* query = nullptr;
    QueryMode mode = QueryMode::kClosest;
    float tMin = 0.0f;
    float tMax = 0.0f;
    IntersectCollector* collector = nullptr;
    int bestResult = 0;
    GeometryGenerator* bestPrimitive = nullptr;
    Shadeable* bestShadeable = nullptr;
    int calls = 0;
};

struct TraceScene::Impl {
    KovaMessageSink* sink = nullptr;
    RTCDevice device = nullptr;
    std::vector<SubScene> scenes; // [0] is the top level
    std::vector<std::unique_ptr<MeshRecord>> meshes;
    std::vector<InstanceRecord> instancesByGeomID; // by top-level geomID; publicId -1: none
    std::vector<unsigned> instanceGeomIDs;         // by the caller's instance id
    std::map<GeometryGenerator*, std::unique_ptr<PrimitiveEntry>> primitives;
    std::atomic<uint32_t> nextId{1};
    std::atomic<bool> threadErrorReported{false};
    std::atomic<uint64_t> loads{0};
    std::atomic<uint64_t> unloads{0};
    uint64_t skippedTriangles = 0;
    uint64_t rejectedPrimitives = 0;
    bool committed = false;
    bool rayMasks = false; // Embree built with ray masks

    void setMask(RTCGeometry geometry, unsigned mask) const {
        if (rayMasks) {
            rtcSetGeometryMask(geometry, mask);
        }
    }

    RTCScene makeScene(RTCBuildQuality quality);
    std::unique_ptr<PrimitiveEntry> makeEntry(GeometryGenerator* generator, RTCScene scene);
    void attach(PrimitiveEntry& entry, RTCScene scene);
    RTCScene ensureLoaded(PrimitiveEntry& entry, uint32_t threadIndex);
    void unloadEntry(PrimitiveEntry& entry, int threadIndex);
    void visit(QueryContext& ctx, PrimitiveEntry& entry, RTCRay& ray, RTCHit* hit);
    int closest(RaycastQuery& query, float tMin, float tMax);
    unsigned addInstanceGeometry(int sceneId, const TraceTransform& transform,
                                 const TraceTransform* end, int publicId);
    bool checkThread(const RaycastQuery& query);
    const InstanceRecord* instanceAt(unsigned geomID) const {
        return geomID < instancesByGeomID.size() && instancesByGeomID[geomID].publicId >= 0
                   ? &instancesByGeomID[geomID]
                   : nullptr;
    }
    void error(const std::string& text) const;
};

} // namespace KUtils
