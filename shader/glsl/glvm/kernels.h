// The math kernels the instructions compute with. The lane kernels work over n 4-byte lanes
// (the lanes of slot value areas, n of 0 or less does nothing), lane by lane in lane order,
// and write a destination that may be one of their sources; each returns the destination.
// Float comparisons answer 1 for an unordered (NaN) pair under <, <=, >, >= and ==, and 0
// under !=; min, max and clamp read their formulas literally, so a NaN selects the formula's
// second operand.
#pragma once

#include <cstdint>

namespace glvm_detail {

using Lane = uint32_t;

Lane* addLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* addScalarLanes(Lane* d, const Lane* a, float s, int n);
Lane* subLanes(Lane* d, const Lane* a, const Lane* b, int n);
// (a[i] - s) x (1 - 2 x reversed).
Lane* subScalarLanes(Lane* d, const Lane* a, float s, int16_t reversed, int n);
Lane* mulLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* scaleLanes(Lane* d, const Lane* a, float s, int n); // s x a[i]
Lane* divLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* divScalarByLanes(Lane* d, float s, const Lane* a, int n); // s / a[i]
Lane* negateLanes(Lane* d, const Lane* a, int n);               // the sign bit flipped
Lane* inverseSqrtLanes(Lane* d, const Lane* a, int n);
Lane* minLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* maxLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* clampScalarLanes(Lane* d, const Lane* x, float lo, float hi, int n);
Lane* clampLanes(Lane* d, const Lane* x, const Lane* lo, const Lane* hi, int n);
Lane* mixScalarLanes(Lane* d, const Lane* x, const Lane* y, float a, int n);
Lane* mixLanes(Lane* d, const Lane* x, const Lane* y, const Lane* a, int n);
Lane* stepScalarLanes(Lane* d, float edge, const Lane* x, int n);
Lane* stepLanes(Lane* d, const Lane* edge, const Lane* x, int n);
// Both smoothsteps work on at most 4 lanes; the scalar form multiplies by one reciprocal.
Lane* smoothstepScalarLanes(Lane* d, float e0, float e1, const Lane* x, int n);
Lane* smoothstepLanes(Lane* d, const Lane* e0, const Lane* e1, const Lane* x, int n);
Lane* lessThanIntLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* lessThanLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* lessThanEqualLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* greaterThanIntLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* greaterThanLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* greaterThanEqualLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* equalIntLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* equalLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* notEqualLanes(Lane* d, const Lane* a, const Lane* b, int n);
Lane* boolToFloatLanes(Lane* d, const Lane* a, int n); // != 0: 1.0, else 0.0
Lane* toBoolLanes(Lane* d, const Lane* a, int n);      // != 0: 1, else 0
Lane* floatToBoolLanes(Lane* d, const Lane* a, int n); // 0 for +-0.0 and NaN, else 1

// The float sum of a[i] x b[i], added in lane order from lane 0.
float dotLanes(const Lane* a, const Lane* b, int n);
// Lane i = the sum over j of v[j] x M[i x n + j]: the row vector v times the column-major
// n x n matrix M.
Lane* vecTimesMat(Lane* d, const Lane* v, const Lane* m, int n);
// The cofactor expansion for n of 2, 3 or 4; 0.0 for any other n.
float determinant(const Lane* m, int n);
// The adjugate times the reciprocal of the determinant (formed first), for n of 2, 3 or 4; a
// singular matrix gives non-finite lanes; any other n writes nothing.
Lane* inverseMatrix(Lane* d, const Lane* m, int n);
// GLSL refract of I about N with ratio eta; the zero vector when k < 0.
Lane* refractLanes(Lane* d, const Lane* i, const Lane* normal, float eta, int n);

} // namespace glvm_detail
