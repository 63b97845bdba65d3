// The arithmetic of view-dependent level decoding (MeshVoxel::decodeLevels), open for tests.
#pragma once

#include <cstdint>

namespace KUtils {

// Three corner values x 100 in 10 bits each (corner 0 highest), each saturating at 1023; values
// at or below 0 (and NaN) pack as 0.
uint32_t packLevelValues(float a, float b, float c);
// A corner's level value as the refinement reads it: 0 below 0.5, 2 (d - 0.5) up to 1, then d.
float remapLevelValue(float d);
// The highest level m after seeing the value x: floor(x), plus 1 when x - floor(x) >= 0.01,
// when m is below x.
int highestLevel(int m, float x);
// The value of an edge midpoint from the packed values of its ends.
uint32_t splitValue(uint32_t a, uint32_t b);

} // namespace KUtils
