// Trilinear sampling of several grid channels at one grid-index-space point in one pass: the
// cell and the eight corner weights are worked out once for every requested slot.
#pragma once

#include "fluid/cache/channel_slot.h"

#include <cstdint>

// slots: count consecutive slots; point in grid-index space (cell (x, y, z) at the integer
// point). plainMask bit i (i & 31) asks for the plain value of slot i; weightedMask bit i for
// the value weighted by the density of slot weightSlot (within the array). The grid size is the
// first present slot's; a slot of another size does not take part. A point outside the grid
// takes the values at the nearest edge. values[i] is written only for requested slots that
// take part, and for weighted ones (as 0) when the density there is about 0.
void sampleChannelsTrilinear(const ChannelSlot* slots, const float point[3], float* values,
                             int32_t count, uint32_t plainMask, uint32_t weightedMask,
                             int32_t weightSlot);
