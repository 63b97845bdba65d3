// The core's shade of its own materials, and the count of draws the loop dropped (shade_loop.cpp
// documents the loop).
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/trace_scene.h"

#include <atomic>
#include <cstdint>

namespace KUtils {

void shadeWithBSDF(KovaContext& ctx, BSDFInterface& source);
// The closest-hit query along ctx's ray (its range, time, thread, flags and context), the ray
// numbered first when it has no serial yet; the ray is counted in the thread's statistics.
RaycastQuery contextRayQuery(KovaContext& ctx);
// Draws whose setupContext weight was NaN, negative or infinite, since the program started.
uint64_t droppedDraws();

} // namespace KUtils
