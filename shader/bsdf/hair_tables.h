// The hair BSDF's shared lobe arithmetic and its sampling tables: the longitudinal Gaussian lobes
// (reflection and transmission), their normalisations over the sphere (computed once per table
// cell and cached in the table), and the tabulated cumulative distributions the BSDF draws
// incoming directions from. The three process-wide tables are built once and then only their
// normalisation caches change.
#pragma once

#include "core/fast_math.h"
#include "core/trace_types.h"

#include <cstdint>
#include <memory>

namespace KUtils {

// A grid of cumulative distributions with a normalisation cache.
// data: d0 x d1 x d2 cached normalisations (0 = not yet computed), index (d1 i + j) d2 + k;
// cdf: d0 x d1 x n distribution values, cell (i, j) at (d1 i + j) n. Dimension 0 runs over
// sqrt(width), dimension 1 over the outgoing sine along the hair (distribution: [-1, 1];
// cache: its absolute value in [0, 1]), the last over the sampled sine in [-1, 1]
// (distribution) or sqrt(azimuth width) (the transmission cache).
struct HairLobeTable {
    int d0 = 0, d1 = 0, d2 = 0, n = 0;
    std::unique_ptr<float[]> data;
    std::unique_ptr<float[]> cdf;
};
using HairSamplingTable = HairLobeTable;

// The three tables the hair closures share.
struct HairTableSet {
    HairLobeTable longitudinal; // 50 x 50 x 1: the reflection lobe, cached normalisations of R
    HairLobeTable lobe;         // 50 x 50 x 50: the transmission lobe, cached normalisations of TT
    HairLobeTable sine;         // 1 x 1 x 1: (2 / pi) sin(theta), the diffuse lobe
};

// The tables as the closures take them: longitudinal as primary, lobe as transmission, sine as
// diffuse.
struct HairTablePointers {
    const HairLobeTable* primary = nullptr;
    const HairLobeTable* transmission = nullptr;
    const HairLobeTable* diffuse = nullptr;
};

constexpr int kHairTableSize = 50;

// exp(-x^2 / (2 s^2)) / (s sqrt(2 pi)); 0 when s < 1e-6.
float gaussian(float sigma, float x);

// The reflection lobe (wi the light, wo the view ray towards the hit, t the unit tangent):
// 0 within 0.999999 of the tangent.
float hairLobeR(const Vector& wi, const Vector& wo, const Vector& t, float sigma);
// The transmission lobe, a Gaussian of width sigmaPhi around the forward azimuth.
float hairLobeTT(const Vector& wi, const Vector& wo, const Vector& t, float sigma, float sigmaPhi);

// Radical inverses: base 2 by bit reversal x 2^-32, base 3 digit by digit.
double radicalInverse2(uint32_t i);
double radicalInverse3(uint32_t i);

// (1 / 2 pi) x the lobe's integral over the sphere by 10000 quasi-random directions, for the
// view (-sqrt(1 - c^2), 0, c) and tangent (0, 0, 1).
float hairNormR(float sigma, float c);
float hairNormTT(float sigma, float c, float sigmaPhi);

// The cached normalisations of the cell of (sqrt(sigma), |s|[, sqrt(sigmaPhi)]), filled on first
// use with the cell's own values (1e-12 for a computed 0). Thread-safe: cells are 32-bit
// atomics, and concurrent fills store the same value.
float cachedNormR(const HairLobeTable& table, float sqrtSigma, float s);
float cachedNormTT(const HairLobeTable& table, float sqrtSigma, float s, float sqrtSigmaPhi);

// hairLobeR over its cached normalisation; 0 when that is below 1e-6.
float hairLobeRNormalized(const Vector& wi, const Vector& wo, const Vector& t, float sigma,
                          const HairLobeTable& table);

// The arcsine of four lanes by polynomial (the half-angle form above |x| = 0.5625).
void asin4(const float in[4], float out[4]);
// fastExp4 (core/fast_math.h), the same bits, in SIMD where the target has it.
Float4 hairExp4(const Float4& in);

struct HairLobeValues {
    float primary = 0.0f, secondary = 0.0f, transmission = 0.0f;
};
// The three normalised specular lobes at once (four-lane arcsines and exponentials).
HairLobeValues evalHairLobes(const Vector& wi, const Vector& wo, const Vector& t,
                             const HairLobeTable* primaryTable,
                             const HairLobeTable* transmissionTable, float s1, float s2, float s3,
                             float s4);

// The density (per unit of (x + 1) / 2) of x in [-1, 1] for width w and view sine y.
float hairTablePdf(const HairLobeTable& table, float x, float w, float y);
// A draw x in [-1, 1] for u, with its density as hairTablePdf gives it.
float hairTableSample(const HairLobeTable& table, float u, float w, float y, float& density);

// One distribution (the longitudinal lobe for roughness and outgoing cosine c) into out[count].
void buildLongitudinalCdf(float roughness, float c, float* out, int count);
void buildLobeTable(HairLobeTable& table);
void buildSineTable(HairLobeTable& table);
// What is missing of the three tables (a table with data but no distributions is completed;
// complete ones are left alone). Not thread-safe on one set: see processHairTables.
void buildHairTables(HairTableSet& set);
// The process-wide tables, built on first use under one once-flag; read-only afterwards except
// for their normalisation caches.
HairTablePointers processHairTables();

} // namespace KUtils
