// The interpolation kernels of the volume shader: every grid sample ends in one of them. A
// channel kernel samples a run of channel slots at one grid point (cell (x, y, z) at the
// integer point) in one pass; for each slot i below count that is present and whose bit i is
// set in either mask it writes values[i], and it leaves every other entry untouched. The grid
// size is the first present slot's; a slot of another size does not take part. Non-wrapped
// coordinates are clamped into the grid, NaN counting as 0, so no point reads outside it.
#pragma once

#include "fluid/cache/channel_slot.h"
#include "fluid/volume/volume_map.h"

#include <cstdint>

namespace TrnVolume {

using ChannelKernel = void (*)(const ChannelSlot* slots, const float point[3], float* values,
                               int32_t count, uint32_t firstMask, uint32_t secondMask,
                               int32_t weightSlot);

// Nearest cell, floor(c + 0.5) per axis; both masks alike.
void sampleChannelsBox(const ChannelSlot* slots, const float point[3], float* values, int32_t count,
                       uint32_t firstMask, uint32_t secondMask, int32_t weightSlot);
// Trilinear with the axes of wrapMode (1 x, 2 y, 4 z) repeating periodically; slots of the
// second mask weighted by the density of weightSlot.
void sampleChannelsTrilinearWrapped(const ChannelSlot* slots, const float point[3], float* values,
                                    int32_t count, uint32_t firstMask, uint32_t secondMask,
                                    int32_t weightSlot, int wrapMode);
// Quadratic B-spline over 3 x 3 x 3 cells, linear next to an edge; both masks alike.
void sampleChannelsSpherical(const ChannelSlot* slots, const float point[3], float* values,
                             int32_t count, uint32_t firstMask, uint32_t secondMask,
                             int32_t weightSlot);
void sampleChannelsSphericalWrapped(const ChannelSlot* slots, const float point[3], float* values,
                                    int32_t count, uint32_t firstMask, uint32_t secondMask,
                                    int32_t weightSlot, int wrapMode);

// Prefetches, for each slot i below count that is present, dense and has bit i of mask, the
// cells of the trilinear footprint around point (clamped into the slot's grid; NaN as 0). Reads
// and writes nothing: a hint to the memory system only.
void prefetchChannels(const ChannelSlot* slots, const float point[3], int32_t count, uint32_t mask);

// The kernels of the shader's samples by sampler kind x 8 + wrap mode (kinds 0 box, 1 linear,
// 2 spherical).
extern const ChannelKernel channelSamplerTable[24];

// Three-component maps: values holds three floats per map; both masks alike. A map takes part
// when its reference is valid and its map has the first valid map's size. An importer-held
// map writes its one block sum to all three components.
void sampleMapTrilinear(const VolumeMapRef* maps, const float point[3], float* values,
                        int32_t count, uint32_t firstMask, uint32_t secondMask);
void sampleMapSpherical(const VolumeMapRef* maps, const float point[3], float* values,
                        int32_t count, uint32_t firstMask, uint32_t secondMask);

} // namespace TrnVolume
