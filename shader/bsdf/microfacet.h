// The distribution, shadowing, sampling and refraction arithmetic of the glossy BSDFs: Beckmann
// (Cook-Torrance and Ward), the generalised Trowbridge-Reitz (GTR) lobe of GGX with its tail
// exponent gamma, and the refraction of a direction with its ray differentials. Pure functions:
// no state, no allocation, callable from any thread.
//
// Densities are on the renderer's scale (2 pi x the pdf, uniform hemisphere = 1) and 1e18 stands
// for an unbounded value. A frame is three rows: a vector is expressed in it by its dot products
// with the rows (toLocal) and brought back by the rows weighted by its coordinates (fromLocal);
// its normal is the third row.
#pragma once

#include "core/trace_types.h"

namespace KUtils {

struct Frame {
    Vector row[3];
};

inline Vector toLocal(const Frame& f, const Vector& v) {
    return {dot(f.row[0], v), dot(f.row[1], v), dot(f.row[2], v)};
}

inline Vector fromLocal(const Frame& f, const Vector& l) {
    return f.row[0] * l.x + f.row[1] * l.y + f.row[2] * l.z;
}

// I towards the surface; the reflected direction about a Beckmann half vector of roughness m
// drawn from (u, v) in frame; term: 0.5 (1 - u) / (max(-I.N, R.N) m), 1e18 below 1e-6.
Vector sampleBeckmannReflection(float u, float v, float m, const Vector& incoming,
                                const Frame& frame, float& term);
// The density of L (away from the surface) for the view I, the half vector in frame.
float beckmannDensity(const Vector& l, float m, const Vector& n, const Vector& incoming,
                      const Frame& frame);
// frameA expresses the half vector, frameB brings it back.
float cookTorranceValue(const Vector& l, float m, const Vector& n, const Vector& incoming,
                        const Frame& frameA, const Frame& frameB);

// A GTR half vector in local coordinates (z along the normal), distributed as D cos(theta_h).
Vector sampleGTRHalfVector(float u, float v, float alpha, float gamma);
// D of the half vector's cosine c; 0 at or below c = 0.001 and where a guard fails.
float gtrDistribution(float c, float alpha, float gamma);
// The masking of direction d (away from the surface) for half vector h about the normal, in
// [0, 1]: the closed GGX form with ggx set, the GTR form of gamma otherwise.
float gtrShadowing(const Vector& d, const Vector& h, const Vector& n, float alpha, float gamma,
                   bool ggx);
float gtrShadowingGamma1(float alpha, float cotangent);
float gtrShadowingGamma3(float alpha, float cotangent);
float gtrShadowingGamma4(float alpha, float cotangent);

// The GTR lobe's value towards L for the view I and its density: frameB expresses the half
// vector, frameA brings it back (the density's stretch).
float ggxReflectionValue(const Vector& incoming, const Vector& l, float alpha, float gamma,
                         const Vector& n, const Frame& frameA, const Frame& frameB, bool ggx,
                         float& density);
// The same with the density of the mixture with a uniform hemisphere: (1 - alpha) p + alpha.
float ggxMixedValue(const Vector& incoming, const Vector& l, float alpha, float gamma,
                    const Vector& n, const Frame& frameA, const Frame& frameB, bool ggx,
                    float& density);
// A reflection drawn from the GTR lobe in frame; density (1e18 for D below 1e-6) and the
// value-to-density ratio.
Vector sampleGGXReflection(float u, float v, float alpha, float gamma, const Vector& incoming,
                           const Frame& frame, bool ggx, float& density, float& ratio);
// A draw of the mixture: the uniform hemisphere for u < alpha, the lobe otherwise.
Vector sampleGGXMixed(float u, float v, float alpha, float gamma, const Vector& incoming,
                      const Frame& frameA, const Frame& frameB, bool ggx, float& density,
                      float& ratio);
float ggxMixedDensity(const Vector& l, float alpha, float gamma, const Vector& n,
                      const Vector& incoming);

// The refraction of I at a surface of normal N (the side from I . N in double precision) with
// index eta; tir 0 with the refracted differentials, 1 (total internal reflection) with the
// reflected direction and differentials. Null differentials are skipped.
Vector refractDirection(const Vector& incoming, const Vector& n, float eta, Vector* dIdx,
                        Vector* dIdy, int& tir);

} // namespace KUtils
