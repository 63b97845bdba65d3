// The output operations the BSDF family's traceForward operations share: the normal render
// channel (with its camera-space normal) and the result of a traced secondary sample. The
// light-select accumulation of the diffuse BRDFs is the core's accumulateLightSelect
// (platform/kova/render/kova_context.h).
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"

namespace KUtils {

// The render channel of the normal and the renderer channel flag that asks for it.
constexpr int kNormalChannel = 131;
constexpr uint32_t kChannelFlagNormal = 0x2;

// The coordinates of -n in the basis (A, B, D) of the context's ray, A = normalize(dPdx + dDdx),
// B = normalize(dPdy + dDdy), D = rayDir, by Cramer's rule without the common denominator,
// normalised. Every normalisation leaves a vector whose largest absolute component is at least
// 1e18 times its length (a zero vector) unchanged.
Vector cameraSpaceNormal(const KovaContext& ctx, const Vector& n);

// With channel data and the renderer's channel flag 2 only: channel 131 gets the six floats
// (w c.x, w c.y, w c.z, w n.x, w n.y, w n.z), c the camera-space normal of n.
void writeNormalChannel(KovaContext& ctx, const Vector& n, float w);

// The result of a traced secondary sample: resultTransparency = the BSDF's getTransparency,
// resultColor = b x a, resultOpacity = its getCoverage given max(1 - resultTransparency, 0),
// resultAlphaTransparency = resultTransparency (the core's field is one float: their mean).
// When its getChannelInfo names channels and the context has channel data, resultColor goes to
// the first, b to the second and a to the third (kNoChannel ones skipped).
void writeTracedResult(KovaContext& ctx, BRDFSampler& bsdf, const Color& a, const Color& b);

} // namespace KUtils
