// The subsurface parameter record and its dipole-diffusion coefficients: the diffuse Fresnel
// reflectance and its constants, the inversion of the diffuse reflectance to a reduced albedo
// (with its 129-entry table), the per-channel scattering coefficients of the three ways of
// giving them, the Henyey-Greenstein phase value, the dipole profile and the packing of an
// irradiance into four bytes.
#pragma once

#include "core/trace_types.h"
#include "shader/bsdf/phase_brdf.h"

#include <cstdint>

namespace KUtils {

constexpr int kReflectanceTableSize = 129;

// The subsurface closure's parameters (fields in order; defaults of a pooled object's
// construction). The record is the phase function's medium: its anisotropy is phaseG.
struct FastSSS2Params final : PhaseMedium {
    float anisotropy() const override { return phaseG; }

    float scale = 1.0f;
    float ior = 1.33f;
    int subdivs = 8;
    float phaseG = 0.0f;
    Color singleScatterRatio{1, 1, 1};
    float reserved0 = 1.0f;
    // 0 none, 1 single scattering per light, 2 raytraced, 3 and above the volume, 4 transparent.
    int scatterMode = 1;
    // Multiple scattering is computed when either is non-zero.
    int multipleScatter[2] = {1, 1};
    int scatterGI = 0;
    int depthLimit = 5;
    int reserved1 = 0;
    float reserved2 = 4.0f;
    float radiusScale = 1.2f;
    int anyObject = 0;
    float fresnelA = 0.0f;
    float singleScatterConst = 0.0f;
    int multipleScatterMethod = 2;
    float footprintDivisor = 1.0f;
    float reflectanceTable[kReflectanceTableSize][3] = {};
    int tableValid = 0;
};

// Per-channel coefficients (the fourth lane of the original rows is not kept).
struct ScatterCoefficients {
    const FastSSS2Params* params = nullptr;
    Color diffuseReflectance;
    Color sigmaA;
    Color sigmaSPrime;
    Color albedoPrime;
    Color sigmaTPrime;
    Color sigmaTr;
    Color diffusionD;
    Color halfSigmaS;
    Color realizedReflectance;
    Color sigmaT;
    Color singleAlbedo;
    Color zr;
    Color zv;
};

inline float& channel(Color& c, int i) {
    return i == 0 ? c.r : (i == 1 ? c.g : c.b);
}
inline float channel(const Color& c, int i) {
    return i == 0 ? c.r : (i == 1 ? c.g : c.b);
}

// x / y, 0 unless |x| < 1e18 |y| (so never infinite or NaN for finite x and y).
float guardedDiv(float x, float y);

// The diffuse Fresnel reflectance of relative index eta (clamped to [1e-6, 1e6]): the polynomial
// for eta >= 1, the other below.
float diffuseFresnel(float eta);
// The single-scattering constant's C (double precision; 0.073856026 below eta 1.000001).
float singleScatterC(float eta);

// fresnelA, singleScatterConst = 2 C (1 - phaseG) and, with buildTable, the reflectance table.
void precomputeDiffusion(FastSSS2Params& p, bool buildTable);
// The diffuse reflectance of reduced albedo a (with the single-scattering term when scatterMode
// is not 0).
float diffuseReflectanceOf(const FastSSS2Params& p, float a, float ratio);
// The reduced albedo whose reflectance is R, by at most 21 halvings of [0, 1].
float invertReflectance(const FastSSS2Params& p, float R, float ratio);
// invertReflectance through the table when it is valid.
float lookupAlbedo(const FastSSS2Params& p, int channel, float R);

// Coefficient modes: 0 diffuse colour and mean free path, 1 albedo and extinction distance, 2
// absorption and scattering (a mode outside 0 .. 2 takes the nearest). Answers the factor by
// which the mean free paths (mode 0) or sigmaTr (mode 1) were scaled, 1 when none.
float initScatterCoefficients(ScatterCoefficients& c, const FastSSS2Params& p, const Color& a,
                              const Color& b, float scale, float radius, int mode);

// Henyey-Greenstein with the record's phaseG, 1 everywhere for g = 0.
float henyeyGreenstein(const FastSSS2Params& p, float cosine);

// The dipole profile (Jensen's diffuse reflectance times pi) at squared distance r2.
Color dipoleProfile(const ScatterCoefficients& c, float r2);

// The irradiance record of a per-element sink: the packed colour, three zero floats, 1e18.
struct IrradianceRecord {
    uint8_t packed[4] = {0, 0, 0, 0};
    float zero[3] = {0, 0, 0};
    float distance = 0.0f;
};
// Shared-exponent packing: three signed mantissa bytes and the exponent + 128; all zero below
// 1e-32 (and for a non-finite colour).
void packIrradiance(const Color& e, uint8_t out[4]);

} // namespace KUtils
