/*
 * Turns one ray's core context into a context that host code can shade with, and carries the
 * outcome back. Construction copies the core part, then derives the host part from the hit by
 * asking the ray's shade data for an object id and a mapped surface. Both copying constructors
 * drop the copied lighting results, so the destructor gives back only an array made through this
 * object. The ray itself changes only when writeBack is called.
 */
#include "platform/krender/kova_interface.h"

#include "platform/host/host_core.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/thread_data.h"

namespace KUtils {

namespace {

Point3 toPoint(const Vector& v) {
    return Point3(v.x, v.y, v.z);
}

} // namespace

KovaInterface::KovaInterface(const KovaContext& ray, TimeValue t) : KovaContext(ray) {
    dropLightingResults();
    INode* node = nullptr;
    if (ShadeData* data = ray.shadeData) {
        auto* ids = static_cast<DefaultKovaShadeData*>(data->getInterface(kDefaultShadeDataId));
        // Handle 0 is the scene's root, never a shaded object.
        const int id = ids ? ids->getObjectId(ray) : 0;
        if (id > 0) {
            node = KovaHost::HostCore::instance().GetINodeByHandle(ULONG(id));
        }
    }
    // The node stays null when there is no shade data, no id interface, or an id of 0 or below.
    setHit(toPoint(ray.hitPoint), toPoint(ray.shadingNormal), toPoint(ray.geomNormal),
           toPoint(ray.rayDir), node, t);
    auto* surface = ray.shadeData
                        ? static_cast<MappedSurface*>(ray.shadeData->getInterface(kMappedSurfaceId))
                        : nullptr;
    // Only map channel 1 is carried over; without a mapped surface no channel is added.
    if (surface) {
        addChannel(1).uvw = toPoint(surface->getUVW(ray, 1));
    }
}

KovaInterface::KovaInterface(const KovaInterface& other) : KovaContext(other) {
    // The host's output record copies by assignment only.
    static_cast<HostShadeContext&>(*this) = other;
    // Both objects would otherwise hold the same array and give it back twice.
    dropLightingResults();
}

KovaInterface::~KovaInterface() {
    if (!lightingResults) {
        return;
    }
    // The context's own allocator comes first, the thread data's is the fallback.
    LightingResultsAllocator* allocator = lightAllocator ? lightAllocator
                                          : threadData   ? &threadData->lighting
                                                         : nullptr;
    if (allocator) {
        allocator->deleteLightingResult(lightingResults);
    }
    lightingResults = nullptr;
}

void KovaInterface::dropLightingResults() {
    // The entries written and touched by emission are those of the array left behind.
    lightingResults = nullptr;
    // enabledChannelMask is left alone, so a copy still has the same channels switched on.
    writtenChannelMask = 0;
    emissionChannelMask = 0;
}

void KovaInterface::writeBack(KovaContext& ray) const {
    ray.resultColor = resultColor;
    ray.resultTransparency = resultTransparency;
    ray.resultOpacity = resultOpacity;
    ray.resultAlphaTransparency = resultAlphaTransparency;
}

} // namespace KUtils
