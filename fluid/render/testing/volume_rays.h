// Test support: contexts and queries against a volume primitive.
#pragma once

#include "fluid/render/volume_primitive.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/thread_data.h"

namespace renderTesting {

struct VolumeRay {
    explicit VolumeRay(uint32_t threadIndex = 0, uint32_t threadDataIndex = 0)
        : thread(threadIndex, threadDataIndex) {
        ctx.threadData = &thread;
        ctx.rayFlags = KUtils::kRayCamera;
    }
    // Sets the ray and answers the primitive's result; the hit stays in query.
    int shoot(TrnRender::VolumeShaderKova& v, KUtils::Vector o, KUtils::Vector d, float tMin = 0,
              float tMax = 1e18f) {
        ctx.origin = o;
        ctx.rayDir = d;
        query.setRay(o, d, tMin, tMax);
        query.context = &ctx;
        query.time = ctx.shutterTime;
        return v.intersect(query);
    }
    TrnRender::RayData record(TrnRender::VolumeShaderKova& v) {
        TrnRender::RayData rd;
        TrnRender::loadRayData(v.store(int(thread.threadIndex())), ctx, rd);
        return rd;
    }

    KUtils::KovaThreadData thread;
    KUtils::KovaContext ctx;
    KUtils::RaycastQuery query;
};

} // namespace renderTesting
