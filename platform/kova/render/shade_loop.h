// The core's shade of its own materials, and the count of draws the loop dropped (shade_loop.cpp
// documents the loop).
#pragma once

#include "platform/kova/render/bsdf.h"

#include <atomic>
#include <cstdint>

namespace KUtils {

void shadeWithBSDF(KovaContext& ctx, BSDFInterface& source);
// Draws whose setupContext weight was NaN, negative or infinite, since the program started.
uint64_t droppedDraws();

} // namespace KUtils
