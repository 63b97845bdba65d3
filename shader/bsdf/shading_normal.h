// The shading normal a glossy set-up uses: a bent normal that would reflect the view below the
// surface is turned so the reflection stays just above it.
#pragma once

#include "platform/kova/render/kova_context.h"

namespace KUtils {

// v / |v|, or v unchanged when its largest absolute component is at least 1e18 times its length
// (a zero vector is never divided).
Vector safeNormalise(const Vector& v);

// N corrected against the reference (base) normal B for the view V = ctx.rayDir: R = V - 2 (N.V) N;
// when (V.B)(R.B) is not above -0 (R leaves the surface) N itself. Otherwise, with N' = N
// (negated on the back side) and D = R - N': N when |D.B| <= 1e-6, else t = min(-0.95 (N'.B) /
// (D.B), 1), W = safeNormalise(N' + t D) and the answer safeNormalise(W - V), the normal that
// reflects V into W, negated again on the back side.
Vector correctShadingNormal(const KovaContext& ctx, const Vector& n, const Vector& b);

} // namespace KUtils
