// Probe contexts: one closest-hit query along a vector, for materials that look along a ray
// without shading what they find.
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"

#include <cmath>

namespace KUtils {

namespace {

// The probe's flag word: a shadow-free, unshaded look.
constexpr uint64_t kRayProbe = kRaySpawned;

} // namespace

// Only prepares the context; nothing is traced until probe() runs. Without thread data it returns
// null, so callers must check. near and far count lengths of vector, which is not normalised here:
// with a vector of length 2, far = 3 reaches 6 units.
KovaContext* KovaContext::newProbeContext(Vector from, Vector vector, float near, float far,
                                          bool keepSkip) {
    if (!threadData) {
        return nullptr;
    }
    KovaContext* nc = threadData->acquireContext(true);
    nc->init(threadData, renderer);
    nc->initSpawnContext(this, 0, Color{1, 1, 1}, kRayProbe);
    nc->setRay(from, vector, near, far);
    if (keepSkip) {
        nc->skipHit = skipHit;
    }
    return nc;
}

bool KovaContext::probe() {
    hasHit = false;
    hitDist = 1e18f;
    const float length2 = dot(rayVector, rayVector);
    // The negated comparisons also reject NaN, which a plain <= test would let through.
    if (!renderer || !(length2 > 0.0f) || !std::isfinite(length2) || !(tMax > tMin)) {
        return false;
    }
    RaycastQuery q;
    q.setRay(origin, rayVector, tMin, tMax);
    q.time = shutterTime;
    q.threadIndex = threadData ? threadData->threadIndex() : 0;
    // Has to follow setRay, which resets the serial to 0.
    q.raySerial = threadData ? threadData->nextRaySerial() : 0;
    q.context = this;
    TraceScene& scene = renderer->scene;
    int result = scene.intersect(q);
    // The hit to pass over: the ray goes on behind it.
    if (skipHit.primitive || skipHit.mesh >= 0) {
        for (int again = 0; result && again < 4; ++again) {
            // The face must match, and then the primitive or, for a hit without one, the mesh.
            const bool skipped = q.hitFace == skipHit.face &&
                                 (q.hitPrimitive ? q.hitPrimitive == skipHit.primitive
                                                 : !skipHit.primitive && q.hitMesh == skipHit.mesh);
            if (!skipped) {
                break;
            }
            // Starting one float step behind the skipped hit keeps it out of the new interval.
            // setRay clears the old hit but leaves time, thread index and context in place.
            const float next = std::nextafter(q.hitDistance, tMax);
            q.setRay(origin, rayVector, next, tMax);
            result = scene.intersect(q);
        }
    }
    if (!result) {
        return false;
    }
    HitRecord record = scene.hitRecord(q);
    CoreMesh* mesh = record.mesh >= 0 ? renderer->coreMeshOf(record.mesh) : nullptr;
    if (mesh) {
        record.shadeData = mesh->shadeData();
        record.shadeInstance = mesh->shadeInstance();
    }
    setRayResult(result, record);
    if (mesh) {
        shadingNormal = baseNormal = mesh->shadingNormal(*this);
    }
    // Requires a non-null shadeData, so two hits that both lack one do not count as the same
    // object.
    backSide2 = parentContext && parentContext->hasHit && parentContext->backSide && shadeData &&
                parentContext->shadeData == shadeData;
    return true;
}

} // namespace KUtils
