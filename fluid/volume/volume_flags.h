// Named bits and indices of the volume shader: its feature word, its channel slots, the texture
// maps a renderer-side shader may supply, and the request bits of a grid sample.
#pragma once

#include <cstdint>

namespace TrnVolume {

// Bits of VolumeShader::flags.
constexpr uint32_t kVolFlagEmission = 0x1;             // emission (fire) on
constexpr uint32_t kVolFlagDiffuse = 0x2;              // diffuse (smoke colour) on
constexpr uint32_t kVolFlagHeatHaze = 0x4;             // heat-haze render mode
constexpr uint32_t kVolFlagIsosurface = 0x8;           // isosurface render mode
constexpr uint32_t kVolFlagVolumetric = 0x10;          // plain volumetric mode (no geometry mode)
constexpr uint32_t kVolFlagDisplaced = 0x20;           // displacement prepared
constexpr uint32_t kVolFlagFireTexmap = 0x40;          // fire colour from texture map 0
constexpr uint32_t kVolFlagFireOpacityTexmap = 0x80;   // fire opacity from texture map 11
constexpr uint32_t kVolFlagSmokeTexmap = 0x100;        // smoke colour from texture map 1
constexpr uint32_t kVolFlagSmokeOpacityTexmap = 0x200; // smoke opacity from texture map 2
constexpr uint32_t kVolFlagSurfaceTexmap = 0x400;      // surface value from texture map 3
constexpr uint32_t kVolFlagLightCache = 0x800;         // use the grid light cache
constexpr uint32_t kVolFlagJitter = 0x1000;            // jitter the march
constexpr uint32_t kVolFlagGridSet = 0x2000;           // grid size set
constexpr uint32_t kVolFlagFireMulTexmap = 0x4000;     // multiply the fire colour by map 0
constexpr uint32_t kVolFlagFireOpacityMulTexmap = 0x8000;   // multiply the fire opacity by map 11
constexpr uint32_t kVolFlagSmokeMulTexmap = 0x10000;        // multiply the smoke colour by map 1
constexpr uint32_t kVolFlagSmokeOpacityMulTexmap = 0x20000; // multiply the smoke opacity by map 2
constexpr uint32_t kVolFlagPmBounces = 0x40000;             // "pmbounces"
constexpr uint32_t kVolFlagWorldIsGrid = 0x80000;           // world and grid space coincide
constexpr uint32_t kVolFlagInvertCutter = 0x100000;         // invert the render-cutter ("invgizmo")
constexpr uint32_t kVolFlagSegmentLighting = 0x200000;      // lighting of instanced segments
constexpr uint32_t kVolFlagPmPrimary = 0x1000000;           // "pmprimary"
constexpr uint32_t kVolFlagAdvectionShift = 0x2000000;      // motion shift from slots 8 to 10
constexpr uint32_t kVolFlagAdditionalLights = 0x4000000;    // additional lights ("al_enable")
// Made through the render integration's render object (instanced rendering through the
// instance tree). The host side also reads it as "render even when hidden"; the volume core
// reads only the first meaning.
constexpr uint32_t kVolFlagInstanced = 0x8000000;

// The flags word of a new or reset shader.
constexpr uint32_t kVolFlagsReset = kVolFlagSegmentLighting | kVolFlagJitter | kVolFlagLightCache;

// Channel slots of VolumeShader::channels.
constexpr int kSlotEmission = 0;     // emission (fire) source
constexpr int kSlotDiffuse = 1;      // diffuse (smoke colour) source
constexpr int kSlotTransparency = 2; // smoke opacity source; density weight of the colour slots
constexpr int kSlotSurface = 3;      // surface source
constexpr int kSlotRed = 4;          // RGB colour, cache channels 7, 8, 9
constexpr int kSlotGreen = 5;
constexpr int kSlotBlue = 6;
constexpr int kSlotVelocity = 7;   // velocity (cache channel 4)
constexpr int kSlotAdvectionX = 8; // advection origin as fractions of the grid size
constexpr int kSlotAdvectionY = 9;
constexpr int kSlotAdvectionZ = 10;
constexpr int kSlotUnused = 11;
constexpr int kSlotTexU = 12; // texture coordinates, cache channels 23, 24, 25
constexpr int kSlotTexV = 13;
constexpr int kSlotTexW = 14;
constexpr int kChannelSlotCount = 15;

// Texture maps a renderer-side shader may supply.
constexpr int kMapFireColor = 0;
constexpr int kMapSmokeColor = 1;
constexpr int kMapSmokeOpacity = 2;
constexpr int kMapSurface = 3;
constexpr int kMapDisplacementA = 4;
constexpr int kMapDisplacementB = 5;
constexpr int kMapDisplacement = 6;
constexpr int kMapFireOpacity = 11;

// Request bits of VolumeShader::sample.
constexpr int kReqEmission = 0x1;     // slot 0
constexpr int kReqDiffuse = 0x2;      // slot 1
constexpr int kReqTransparency = 0x4; // slot 2
constexpr int kReqSurface = 0x8;      // slot 3
constexpr int kReqChannelMask = 0x0f;
constexpr int kReqRed = 0x10; // colour slots 4, 5, 6
constexpr int kReqGreen = 0x20;
constexpr int kReqBlue = 0x40;
constexpr int kReqColorMask = 0x70;
constexpr int kReqAnyChannel = 0x7fff; // any of these counts as a channel request
constexpr int kReqNoDisplacement = 0x8000;
constexpr int kReqNoRemap = 0x10000;
constexpr int kReqWrapX = 0x20000;
constexpr int kReqWrapY = 0x40000;
constexpr int kReqWrapZ = 0x80000;

} // namespace TrnVolume
