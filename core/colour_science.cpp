/*
 * Holds the colour matching curves and the colour space matrices, and turns a temperature into a
 * linear RGB colour. blackBodyColor sums Planck's radiation law against the curves to get XYZ,
 * applies the chosen space's matrix and white scale, and normalises the result to a mean of 1. The
 * matrices live in one file-wide table that is usable from the start, but the white scales stay at
 * 1 until initColorSpaceMatrices has run. That function calls blackBodyColor itself to find them,
 * so its steps depend on their order.
 */
#include "core/colour_science.h"

#include <cmath>

namespace KUtils {

// Sample i of the curves below lies at 360 + 5 * i nm, so each table row of twelve covers 60 nm
// and index 12 is 420 nm. Start and step have to match the table, because the curves are indexed
// by i alone.
float spectrumStartWavelength = 360.0f;
float spectrumWavelengthStep = 5.0f;
float spectrumInvWavelengthStep = 0.0f;

// clang-format off
const ColorMatchingTable colorMatchingTable = {
    // x-bar
    {
        0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.01f, 0.02f, 0.04f, 0.08f, 0.14f,  // 360 nm
        0.20f, 0.26f, 0.31f, 0.36f, 0.38f, 0.39f, 0.37f, 0.34f, 0.30f, 0.25f, 0.20f, 0.13f,  // 420 nm
        0.08f, 0.04f, 0.02f, 0.01f, 0.00f, 0.02f, 0.04f, 0.07f, 0.12f, 0.17f, 0.24f, 0.30f,  // 480 nm
        0.38f, 0.45f, 0.53f, 0.62f, 0.71f, 0.79f, 0.88f, 0.95f, 1.01f, 1.07f, 1.12f, 1.13f,  // 540 nm
        1.12f, 1.09f, 1.03f, 0.95f, 0.86f, 0.75f, 0.65f, 0.54f, 0.43f, 0.34f, 0.27f, 0.20f,  // 600 nm
        0.15f, 0.11f, 0.08f, 0.06f, 0.04f, 0.03f, 0.02f, 0.01f, 0.01f, 0.01f, 0.00f, 0.00f,  // 660 nm
    },
    // y-bar
    {
        0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.01f, 0.01f,  // 360 nm
        0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f, 0.09f, 0.11f, 0.13f, 0.15f, 0.19f, 0.22f,  // 420 nm
        0.25f, 0.30f, 0.34f, 0.40f, 0.46f, 0.53f, 0.61f, 0.69f, 0.76f, 0.82f, 0.88f, 0.92f,  // 480 nm
        0.96f, 0.98f, 0.99f, 1.00f, 1.00f, 0.98f, 0.96f, 0.92f, 0.87f, 0.83f, 0.78f, 0.72f,  // 540 nm
        0.66f, 0.59f, 0.53f, 0.46f, 0.40f, 0.34f, 0.28f, 0.23f, 0.18f, 0.14f, 0.11f, 0.08f,  // 600 nm
        0.06f, 0.04f, 0.03f, 0.02f, 0.02f, 0.01f, 0.01f, 0.01f, 0.00f, 0.00f, 0.00f, 0.00f,  // 660 nm
    },
    // z-bar
    {
        0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.01f, 0.03f, 0.09f, 0.20f, 0.39f, 0.66f,  // 360 nm
        0.97f, 1.28f, 1.55f, 1.80f, 1.97f, 2.03f, 1.99f, 1.90f, 1.75f, 1.55f, 1.32f, 1.03f,  // 420 nm
        0.77f, 0.57f, 0.42f, 0.30f, 0.22f, 0.16f, 0.11f, 0.08f, 0.06f, 0.04f, 0.03f, 0.02f,  // 480 nm
        0.01f, 0.01f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f,  // 540 nm
        0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f,  // 600 nm
        0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f, 0.00f,  // 660 nm
    }
};
// clang-format on

namespace {

// Both directions of each conversion are stored as rounded constants rather than inverted at run
// time, so changing one matrix means changing its partner too.
constexpr Matrix3f kXyzToCieRgb =
    Matrix3f::fromRows(2.370673f, -0.9000385f, -0.4706343f, -0.5138831f, 1.425302f, 0.08858114f,
                       0.005298142f, -0.01469488f, 1.009397f);
constexpr Matrix3f kCieRgbToXyz = Matrix3f::fromRows(
    0.488718f, 0.31068f, 0.200602f, 0.176204f, 0.812985f, 0.0108109f, 0.0f, 0.0102048f, 0.989795f);
constexpr Matrix3f kXyzToSrgb =
    Matrix3f::fromRows(3.240709f, -1.537259f, -0.4985704f, -0.9692574f, 1.875995f, 0.04155556f,
                       0.05563508f, -0.2039958f, 1.05707f);
constexpr Matrix3f kSrgbToXyz =
    Matrix3f::fromRows(0.412424f, 0.357579f, 0.180464f, 0.212656f, 0.715158f, 0.0721856f,
                       0.0193324f, 0.119193f, 0.950444f);
constexpr Matrix3f kXyzToAcesCg =
    Matrix3f::fromRows(1.641023f, -0.3248033f, -0.2364247f, -0.6636629f, 1.615332f, 0.01675635f,
                       0.01172189f, -0.008284442f, 0.9883949f);
constexpr Matrix3f kAcesCgToXyz =
    Matrix3f::fromRows(0.6624541f, 0.1340042f, 0.1561877f, 0.2722287f, 0.6740818f, 0.05368952f,
                       -0.00557465f, 0.004060734f, 1.010339f);
constexpr Matrix3f kBradford = Matrix3f::fromRows(0.8951f, 0.2664f, -0.1614f, -0.7502f, 1.7135f,
                                                  0.0367f, 0.0389f, -0.0685f, 1.0296f);
constexpr Matrix3f kBradfordInverse =
    Matrix3f::fromRows(0.986993f, -0.147054f, 0.159963f, 0.432305f, 0.51836f, 0.049291f, -0.008529f,
                       0.040043f, 0.968487f);
constexpr Matrix3f kAp0ToXyz = Matrix3f::fromRows(0.9525524f, 0.0f, 9.36786e-05f, 0.3439665f,
                                                  0.7281661f, -0.07213254f, 0.0f, 0.0f, 1.008825f);
constexpr Matrix3f kXyzToAp0 = Matrix3f::fromRows(1.049811f, 0.0f, -9.74845e-05f, -0.495903f,
                                                  1.373313f, 0.09824003f, 0.0f, 0.0f, 0.991252f);
constexpr Matrix3f kAp1D65ToXyz =
    Matrix3f::fromRows(0.6954522f, 0.1406787f, 0.1638691f, 0.04479456f, 0.8596711f, 0.09553432f,
                       -0.005525883f, 0.00402521f, 1.001501f);
constexpr Matrix3f kXyzToAp1D65 =
    Matrix3f::fromRows(1.451439f, -0.2365108f, -0.2149286f, -0.07655378f, 1.17623f, -0.09967592f,
                       0.008316148f, -0.00603245f, 0.9977163f);

constexpr ColorRGB kUnitScale = {1.0f, 1.0f, 1.0f};

// Constant-initialised, so a caller that runs before the module's start-up still sees the fixed
// matrices; initColorSpaceMatrices writes them again and computes the white scales.
ColorSpaceMatrices g_matrices = {
    kXyzToCieRgb,
    kCieRgbToXyz,
    kXyzToSrgb,
    kSrgbToXyz,
    kXyzToAcesCg,
    kAcesCgToXyz,
    {1.0f, 1.0f, 1.0f},
    {0.950456f, 1.0f, 1.089058f},
    {0.9526461f, 1.0f, 1.008825f},
    kBradford,
    kBradfordInverse,
    kAp0ToXyz,
    kXyzToAp0,
    kAp1D65ToXyz,
    kXyzToAp1D65,
    {},
    {{kXyzToCieRgb, kCieRgbToXyz, kUnitScale, kUnitScale},
     {kXyzToSrgb, kSrgbToXyz, kUnitScale, kUnitScale},
     {kXyzToAcesCg, kAcesCgToXyz, kUnitScale, kUnitScale}},
};

// Taking the array by reference makes the compiler insist on exactly three elements.
void setWhitePoint(float (&out)[3], float x, float y, float z) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

} // namespace

// Refers to the live table, so a reference taken before initColorSpaceMatrices shows the computed
// values afterwards.
const ColorSpaceMatrices& colorSpaceMatrices() {
    return g_matrices;
}

void colorSpaceTransform(float out[3], const float colour[3], int space) {
    // Read out before anything is written, so out and colour may be the same array.
    const float c0 = colour[0], c1 = colour[1], c2 = colour[2];
    // An unknown space passes the colour through unchanged instead of indexing past the table.
    if (space < 0 || space >= kBlackBodySpaceCount) {
        out[0] = c0;
        out[1] = c1;
        out[2] = c2;
        return;
    }
    // Converts towards XYZ, the opposite direction from the matrix blackBodyColor applies.
    const Matrix3f& m = g_matrices.spaces[space].rgbToXyz;
    for (int j = 0; j < 3; ++j) {
        // The first index selects the input channel and the second the output component.
        out[j] = c0 * m.m[0][j] + c1 * m.m[1][j] + c2 * m.m[2][j];
    }
}

// space must be a valid index into the table, as it is used unchecked. The result carries hue
// only: scaling to a mean of 1 removes the absolute brightness.
ColorRGB blackBodyColor(float temperature, int space) {
    // 2 pi h c^2, h c and Boltzmann's constant in SI units.
    constexpr double kTwoPiHc2 = 3.7417712843186317e-16;
    constexpr double kHc = 1.9864455003959036e-25;
    constexpr double kBoltzmann = 1.3806504e-23;

    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    for (int i = 0; i < kBlackBodySamples; ++i) {
        // Nanometres become metres to match the SI constants: sample 10 is 10 * 5 + 360 = 410 nm,
        // or 4.1e-7.
        const float lambda =
            float(i) * spectrumWavelengthStep * 1e-9f + spectrumStartWavelength * 1e-9f; // metres
        const double l = lambda;
        const double l5 = std::pow(l, 5.0);
        // Planck's law per wavelength. At 410 nm and 6500 K the exponent is about 5.4. For very
        // low temperatures the exponential overflows to infinity and the radiance becomes 0.
        const float radiance = float(
            kTwoPiHc2 / ((std::exp(kHc / (l * kBoltzmann * double(temperature))) - 1.0) * l5));
        x += radiance * colorMatchingTable.x[i];
        y += radiance * colorMatchingTable.y[i];
        z += radiance * colorMatchingTable.z[i];
    }
    // Completes the sums as integrals over wavelength. The common factor cancels in the division
    // by the mean below.
    x *= spectrumWavelengthStep;
    y *= spectrumWavelengthStep;
    z *= spectrumWavelengthStep;

    const BlackBodySpaceData& s = g_matrices.spaces[space];
    ColorRGB c = s.xyzToRgb.apply(x, y, z);
    // The scale is 1 for a space that has not been balanced yet, which initColorSpaceMatrices
    // relies on when it measures 6500 K.
    c.r *= s.whiteScale.r;
    c.g *= s.whiteScale.g;
    c.b *= s.whiteScale.b;
    const float mean = (c.r + c.g + c.b) * 0.33333334f;
    // When every sample's radiance is 0 the colour stays black instead of dividing by zero.
    // Otherwise (2, 1, 3) with mean 2 becomes (1, 0.5, 1.5).
    if (mean != 0.0f) {
        c.r /= mean;
        c.g /= mean;
        c.b /= mean;
    }
    return c;
}

// Inverts in place through cofactors, in double precision. The determinant must not be zero, as
// there is no check for a singular matrix.
void invertMatrix3(Matrix3f& matrix) {
    // The inverse of the transpose is the transpose of the inverse, so the storage order does
    // not matter here: a[r][c] is read as row r, column c of whichever matrix is stored.
    double a[3][3];
    // The copy is needed because the results overwrite the matrix that the cofactors are read
    // from.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            a[r][c] = matrix.m[r][c];
        }
    }
    // The cofactor signs are already folded in through the order of the products, so c01, c10, c12
    // and c21 need no negation.
    const double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    const double c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    const double c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    const double c10 = a[0][2] * a[2][1] - a[0][1] * a[2][2];
    const double c11 = a[0][0] * a[2][2] - a[0][2] * a[2][0];
    const double c12 = a[0][1] * a[2][0] - a[0][0] * a[2][1];
    const double c20 = a[0][1] * a[1][2] - a[0][2] * a[1][1];
    const double c21 = a[0][2] * a[1][0] - a[0][0] * a[1][2];
    const double c22 = a[0][0] * a[1][1] - a[0][1] * a[1][0];
    // The determinant is expanded along row 0. For a diagonal of 2, 4, 5 it is 40, c00 is 20, and
    // the first inverse entry is 20 / 40 = 0.5.
    const double inv = 1.0 / (a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02);
    // The inverse is the transposed cofactor matrix over the determinant.
    matrix.m[0][0] = float(c00 * inv);
    matrix.m[0][1] = float(c10 * inv);
    matrix.m[0][2] = float(c20 * inv);
    matrix.m[1][0] = float(c01 * inv);
    matrix.m[1][1] = float(c11 * inv);
    matrix.m[1][2] = float(c21 * inv);
    matrix.m[2][0] = float(c02 * inv);
    matrix.m[2][1] = float(c12 * inv);
    matrix.m[2][2] = float(c22 * inv);
}

// Matrices come first, then the curve products, then the white scales, which need the spaces'
// matrices in place. Running it again gives the same values as long as the wavelength settings are
// unchanged.
void initColorSpaceMatrices() {
    ColorSpaceMatrices& t = g_matrices;
    t.xyzToCieRgb = kXyzToCieRgb;
    t.cieRgbToXyz = kCieRgbToXyz;
    t.xyzToSrgb = kXyzToSrgb;
    t.srgbToXyz = kSrgbToXyz;
    t.xyzToAcesCg = kXyzToAcesCg;
    t.acesCgToXyz = kAcesCgToXyz;
    // The same white points stand in the table's initialiser, so a change has to be made in both
    // places.
    setWhitePoint(t.whiteE, 1.0f, 1.0f, 1.0f);
    setWhitePoint(t.whiteD65, 0.950456f, 1.0f, 1.089058f);
    setWhitePoint(t.whiteAces, 0.9526461f, 1.0f, 1.008825f);
    t.bradford = kBradford;
    t.bradfordInverse = kBradfordInverse;
    t.ap0ToXyz = kAp0ToXyz;
    t.xyzToAp0 = kXyzToAp0;
    t.ap1D65ToXyz = kAp1D65ToXyz;
    t.xyzToAp1D65 = kXyzToAp1D65;

    // The spaces' matrices are copies of the named ones, so both always agree.
    t.spaces[kSpaceCieRgb].xyzToRgb = t.xyzToCieRgb;
    t.spaces[kSpaceCieRgb].rgbToXyz = t.cieRgbToXyz;
    t.spaces[kSpaceLinearSrgb].xyzToRgb = t.xyzToSrgb;
    t.spaces[kSpaceLinearSrgb].rgbToXyz = t.srgbToXyz;
    t.spaces[kSpaceAcesCg].xyzToRgb = t.xyzToAcesCg;
    t.spaces[kSpaceAcesCg].rgbToXyz = t.acesCgToXyz;

    const float* cmf[3] = {colorMatchingTable.x, colorMatchingTable.y, colorMatchingTable.z};
    for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
            float sum = 0.0f;
            for (int i = 0; i < kBlackBodySamples; ++i) {
                // Each entry is the product of two curves summed over the samples.
                sum += cmf[j][i] * cmf[k][i];
            }
            // The sum is the same with j and k swapped, so the index order is of no consequence.
            // The field holds the plain products until the inversion below.
            t.inverseGram.m[k][j] = sum;
        }
    }
    invertMatrix3(t.inverseGram);

    // Resetting every scale before measuring is what makes a repeated call work: with an old scale
    // still applied, 6500 K would already measure as white and the correction would be lost.
    for (BlackBodySpaceData& s : t.spaces) {
        s.whiteScale = kUnitScale;
        s.white6500 = kUnitScale;
    }
    // Space 0 has white E and keeps the unit scale; the others are balanced so that 6500 K is
    // white. Each colour is taken while its own space's scale is still 1.
    for (int space = kSpaceLinearSrgb; space <= kSpaceAcesCg; ++space) {
        const ColorRGB c = blackBodyColor(6500.0f, space);
        t.spaces[space].white6500 = c;
        // The reciprocal cancels the measured tint: (1.25, 1, 0.75) gives scales of 0.8, 1 and
        // about 1.333, so from now on blackBodyColor returns about (1, 1, 1) at 6500 K in this
        // space.
        t.spaces[space].whiteScale = {1.0f / c.r, 1.0f / c.g, 1.0f / c.b};
    }
}

} // namespace KUtils
