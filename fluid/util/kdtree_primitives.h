// Ray tests of the primitive kinds a TrnKDTree subclass typically holds: axis-aligned boxes and
// oriented boxes. Both answer a hit code and shorten the ray as intersectPrimitive must: code 1
// where the ray enters the box at or after its minimum distance, code 2 where it leaves a box it
// starts inside; a hit counts only below the ray's current maximum distance.
#pragma once

#include "core/trace_types.h"
#include "fluid/util/trn_kdtree.h"

namespace TRNUtils {

// A ray with its inverse direction; a zero component is taken as +-1e18.
TrnKDTree::Ray makeKDRay(const KUtils::Vector& origin, const KUtils::Vector& dir, float tmin = 0.0f,
                         float tmax = 1e18f);

// box: minimum x, y, z, then maximum x, y, z.
int rayBoxHit(const float* box, TrnKDTree::Ray& ray);
// The box c + u a0 + v a1 + w a2 for u, v, w in [-1, 1]; a singular frame is never hit.
int rayOrientedBoxHit(const KUtils::Transform& box, TrnKDTree::Ray& ray);

} // namespace TRNUtils
