// The trilinear splat family of the preparation passes: a value added to the eight cells
// around a target position with trilinear weights. The corner is the position truncated toward
// zero, so a coordinate in (-1, 0) gives corner 0 a weight above 1 and corner 1 a negative one;
// corners outside the grid are skipped, with no renormalisation.
#pragma once

#include "fluid/volume/volume_types.h"

namespace TrnVolume {

void splatScalar(float* grid, const int size[3], const Vector& p, float value);
void splatColor(Color* grid, const int size[3], const Vector& p, const Color& value);
// With a weight grid, each corner's weight is added there too.
void splatVector(Vector* grid, const int size[3], const Vector& p, const Vector& value,
                 float* weights);

} // namespace TrnVolume
