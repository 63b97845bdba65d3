// The filtered lookups of the texture buffers, from the two derivative vectors of (u, v): the
// box footprint, the ellipse-axis footprint and the anisotropic probes (all on top of the
// trilinear and single-level lookups), and the level choice and ellipse set-up of the
// elliptical Gaussian filter (EWA), whose accumulation is the buffer's own.
#pragma once

#include "texture/buffers/bitmap_buffer_params.h"
#include "texture/buffers/bmp_float_buf.h"
#include "texture/buffers/gauss_filter_table.h"

#include <cstdint>

namespace KUtils {

// The working record of one EWA lookup, on the caller's stack.
struct EwaLookupState {
    float blur = 1.0f;
    float gaussAlpha = 2.0f;
    float maxAnisotropy = 16.0f;
    int32_t singleLevel = 0;
    MipMapBmpFloatBuf* buffer = nullptr;
    // The quadratic form's coefficients and constant, scaled so that its value is the index
    // into the Gaussian table.
    float coefA = 0, coefB = 0, coefC = 0, coefF = 0;
    float level = 0;  // the fractional level, within [0, levels - 1]
    float radius = 1; // the Gaussian table's cut-off radius
    int32_t levelIndex = 0;
    int32_t levelWidth = 0, levelHeight = 0;
    float uCentre = 0, vCentre = 0; // in texels of the level; integers are texel centres
    // Inclusive texel bounds of the cut-off ellipse, unwrapped, and the first ones wrapped.
    int32_t uFirst = 0, uLast = 0, vFirst = 0, vLast = 0;
    int32_t uFirstWrapped = 0, vFirstWrapped = 0;
    const GaussFilterTable* gaussTable = nullptr;
};

// How one EWA lookup reaches the texels: the buffer and its texel converter, and for a
// file-backed buffer its tile cache and thread manager (null for a buffer in memory).
struct TexelConverter;
struct EwaTexelAccess {
    MipMapBmpFloatBuf* buffer = nullptr;
    const TexelConverter* converter = nullptr;
    TextureTileCache* tileCache = nullptr;
    ThreadManager* threadManager = nullptr;
};

// An EWA box holds at most this many texels; a larger one (an extreme blur) fails its set-up.
constexpr int64_t kMaxEwaTexels = int64_t(1) << 24;
// The probe filter takes at most this many probes.
constexpr int kMaxProbes = 1023;

// The fractional level from the footprint (no blur); false when the footprint is not finite.
bool ewaSelectLevel(TexUV dx, TexUV dy, EwaLookupState& state);
// The ellipse at state.levelIndex for the normalised point (u, v); false for a level whose
// smaller side is 2 texels or less, and for a box that would not fit (its bounds beyond the
// int range, or more than kMaxEwaTexels texels).
bool ewaSetupEllipse(float u, float v, TexUV dx, TexUV dy, EwaLookupState& state);

// Texel (0, 0) of the last level: the image's mean colour.
TexColor averageColor(MipMapBmpFloatBuf& buffer);
// Filter kind 0: lookupTrilinear over the box that holds the origin and both vectors.
TexColor boxFilter(MipMapBmpFloatBuf& buffer, TexUV uv, TexUV dx, TexUV dy, int wrap);
// Filter kind 3: lookupTrilinear with the footprint of the ellipse's minor axis.
TexColor ellipseAxisFilter(MipMapBmpFloatBuf& buffer, TexUV uv, TexUV dx, TexUV dy,
                           const FilterParams& params, int wrap);
// Filter kind 2: Gaussian-weighted trilinear probes along the ellipse's major axis.
TexColor anisoMultiProbe(MipMapBmpFloatBuf& buffer, TexUV uv, TexUV dx, TexUV dy,
                         const FilterParams& params, int wrap);

// The parameters as the filters use them: an alpha that is no positive finite number acts as
// 2, a maximum anisotropy below 1 (or NaN) as 1.
float usableGaussAlpha(float alpha);
float usableMaxAnisotropy(float maxAnisotropy);

} // namespace KUtils
