// The renderer core's ray kernel: triangle meshes (static or with motion steps), instances of
// sub-scenes (static or with a motion transform) and module primitives, answering closest-hit,
// any-hit, collect and per-hit-callback queries.
//
// Life of a frame: add geometry, commit(), then any number of threads query (read-only
// scene), then endFrame() releases what expandable primitives built; adding or removing geometry
// needs another commit(). Primitives are not owned: each must stay alive while it is in the scene
// (removePrimitive before deleting it).
//
// Query contracts:
// - The window (tMin, tMax) is honoured exactly: a hit is accepted only inside it and not beyond
//   the current best, so the traversal order never changes the answer. A primitive that writes
//   a hitDistance outside is ignored.
// - A primitive's box is slab-tested before its intersect is called; a moving box at the ray's
//   time, and not at all when the time lies outside its [start, end].
// - Expandable primitives (canUnload non-zero) are loaded by the first ray that reaches their
//   box, exactly once per frame, whatever the number of threads arriving at once; their children
//   are intersected from then on. endFrame() unloads them.
// - threadIndex must be below kMaxTraceThreads; a query with a higher one is refused (no hit,
//   one error through the sink).
// - Queries with raySerial 0 get a fresh even serial of their thread.
#pragma once

#include "platform/kova/render/message_sink.h"
#include "platform/kova/render/primitive.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace KUtils {

struct TriangleIndices {
    uint32_t v[3];
};

// Per-thread ray counters: the core's serials are 2 * (++counter), even and never 0; callers that
// trace for themselves take 2 * (++counter) + 1, so the two never meet.
class RaySerials {
public:
    // 0 for a thread index outside the table.
    uint32_t nextEven(uint32_t threadIndex) {
        if (threadIndex >= kMaxTraceThreads) {
            return 0;
        }
        uint32_t c = ++counters_[threadIndex].value;
        if (c == 0x80000000u) { // 2 * c would wrap to 0
            c = counters_[threadIndex].value = 1;
        }
        return 2 * c;
    }
    uint32_t nextOdd(uint32_t threadIndex) {
        if (threadIndex >= kMaxTraceThreads) {
            return 0;
        }
        uint32_t c = ++counters_[threadIndex].value;
        return 2 * c + 1;
    }

private:
    // Two cache lines per thread: every thread writes only its own counter, and no counter
    // shares a line pair (which the adjacent-line prefetcher moves together) with another's or
    // with the scene's own fields every query reads.
    struct alignas(128) Counter {
        uint32_t value = 0;
    };
    std::array<Counter, kMaxTraceThreads> counters_{};
};

// The per-hit callback of the callback query: offered candidate hits nearest first (result
// non-zero); answers whether to keep the candidate. Called once with result 0 when the search
// ends without a kept hit.
class IntersectCallback {
public:
    virtual ~IntersectCallback() = default;
    virtual bool onHit(RaycastQuery& query, int result) = 0;
};

struct TraceSceneStats {
    uint64_t skippedTriangles = 0;
    uint64_t rejectedPrimitives = 0;
    uint64_t loads = 0;
    uint64_t unloads = 0;
};

class TraceScene {
public:
    explicit TraceScene(KovaMessageSink* sink = nullptr);
    // Unloads what is loaded; frees Embree's objects, never a primitive.
    ~TraceScene();
    TraceScene(const TraceScene&) = delete;
    TraceScene& operator=(const TraceScene&) = delete;

    // A sub-scene for addInstance (ids from 1; 0 is the scene itself).
    int newScene();
    // vertices holds motionSamples runs of the mesh's vertices (one run static, 2 or more a
    // motion over [0, 1]). Triangles naming a vertex beyond the run, or with a non-finite vertex
    // in any run, are skipped and reported once. Answers the mesh id, or -1 (reported) when no
    // triangle is left, the runs do not divide the list, or the counts are beyond the core's.
    int addTriangleMesh(std::span<const Vector> vertices,
                        std::span<const TriangleIndices> triangles, int motionSamples = 1,
                        uint32_t generatorId = 0, int scene = 0);
    // An instance of a sub-scene in this scene; with end, the transform moves linearly from
    // transform at time 0 to end at time 1. Answers the instance id, or -1.
    int addInstance(int sceneId, const TraceTransform& transform,
                    const TraceTransform* end = nullptr);
    // Answers false (reported) when the primitive's bounds are empty, inverted or not finite,
    // and for a primitive already in the scene.
    bool addPrimitive(DynamicPrimitive<StaticBox>* primitive);
    bool addPrimitive(DynamicPrimitive<MovingBox>* primitive);
    // Unloads the primitive when loaded and takes it out; answers whether it was in.
    bool removePrimitive(GeometryGenerator* primitive);
    bool commit();
    // Whether any module primitive is in the scene (meshes and instances aside).
    bool hasPrimitives() const;
    // Between frames only: unloads every loaded primitive.
    void endFrame();

    // The result of the nearest hit's triangle (1) or primitive, 0 for none; on a hit the query
    // holds hitDistance, hitPrimitive and hitShadeable (null for a triangle), and for a triangle
    // hitMesh, hitInstance, hitFace, hitU, hitV.
    int intersect(RaycastQuery& query);
    // Whether anything is hit in the window (primitives see queryFlags 0x40).
    bool occluded(RaycastQuery& query);
    // Calls intersect of every primitive whose box the window crosses, with the collector set
    // and the window never shortened; answers the number of such calls.
    int collect(RaycastQuery& query, IntersectCollector& collector);
    // Candidates offered to callback nearest first until it keeps one; answers the kept one's
    // result, 0 when it keeps none. reserved is 0, firstKept 1 (the first kept answers).
    int intersect(RaycastQuery& query, int threadIndex, IntersectCallback* callback, int reserved,
                  int firstKept);

    // Fills record for the query's hit: for a triangle face, barycentrics, edges, geometric
    // normal, point and generator id; for a primitive its fillHitRecord after the core's fields.
    void fillHitRecord(const RaycastQuery& query, HitRecord& record) const;
    // The same record returned: built once rather than made and then reset.
    HitRecord hitRecord(const RaycastQuery& query) const;

    // The shared id counter: the first of count fresh ids (count 0: the next one, not taken).
    uint32_t newIds(uint32_t count);
    RaySerials& serials() { return serials_; }
    TraceSceneStats stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    RaySerials serials_;
};

} // namespace KUtils
