// Colour science: black-body colours in the renderer's working colour spaces and the standard
// conversion matrices between CIE XYZ and those spaces. The tables are filled once at module
// load (initColorSpaceMatrices, run by the core library's start-up) and are read-only afterwards,
// so every function here may be called from any thread.
#pragma once

namespace KUtils {

struct ColorRGB {
    float r, g, b;
};

// A 3 x 3 float matrix stored column by column: element (row r, column c) is m[c][r].
struct Matrix3f {
    float m[3][3];

    // Builds a matrix from its rows as written on paper (output = M * input).
    static constexpr Matrix3f fromRows(float a00, float a01, float a02, float a10, float a11,
                                       float a12, float a20, float a21, float a22) {
        return Matrix3f{{{a00, a10, a20}, {a01, a11, a21}, {a02, a12, a22}}};
    }
    constexpr float at(int row, int column) const { return m[column][row]; }
    ColorRGB apply(float x, float y, float z) const {
        return {m[0][0] * x + m[1][0] * y + m[2][0] * z, m[0][1] * x + m[1][1] * y + m[2][1] * z,
                m[0][2] * x + m[1][2] * y + m[2][2] * z};
    }
};

// Spectrum sampling of the black-body integration.
extern float spectrumStartWavelength;   // 360 nm
extern float spectrumWavelengthStep;    // 5 nm
extern float spectrumInvWavelengthStep; // 1 / step, set at module load

constexpr int kColorMatchingRows = 72; // 360 .. 715 nm
constexpr int kBlackBodySamples = 71;  // 360 .. 710 nm are integrated
constexpr int kBlackBodySpaceCount = 3;

// CIE 1964 10-degree observer, two decimals, one row per 5 nm from 360 nm.
struct ColorMatchingTable {
    float x[kColorMatchingRows];
    float y[kColorMatchingRows];
    float z[kColorMatchingRows];
};
extern const ColorMatchingTable colorMatchingTable;

// Indices of the black-body working spaces.
enum BlackBodySpace { kSpaceCieRgb = 0, kSpaceLinearSrgb = 1, kSpaceAcesCg = 2 };

struct BlackBodySpaceData {
    Matrix3f xyzToRgb;
    Matrix3f rgbToXyz;
    ColorRGB whiteScale; // makes a 6500 K black body come out as (1, 1, 1)
    ColorRGB white6500;  // the unscaled, normalised 6500 K colour: 1 / whiteScale
};

struct ColorSpaceMatrices {
    Matrix3f xyzToCieRgb, cieRgbToXyz;
    Matrix3f xyzToSrgb, srgbToXyz;
    Matrix3f xyzToAcesCg, acesCgToXyz;
    float whiteE[3], whiteD65[3], whiteAces[3]; // white points in XYZ
    Matrix3f bradford, bradfordInverse;
    Matrix3f ap0ToXyz, xyzToAp0;
    Matrix3f ap1D65ToXyz, xyzToAp1D65; // AP1 with its white adapted to D65
    Matrix3f inverseGram;              // inverse of the colour-matching functions' Gram matrix
    BlackBodySpaceData spaces[kBlackBodySpaceCount];
};

// The tables as initColorSpaceMatrices left them.
const ColorSpaceMatrices& colorSpaceMatrices();

// Fills every matrix, white point and white scale. Run once while the module loads.
void initColorSpaceMatrices();

// The colour of a black body at `temperature` kelvin in working space `space` (0 CIE RGB,
// 1 linear sRGB, 2 ACEScg), scaled so that its components average 1; a temperature of 0
// gives black. `space` must be 0 .. 2.
ColorRGB blackBodyColor(float temperature, int space);

// The volume-grid module's black body: Planck's radiance integrated in 5 nm steps from 360 to
// 710 nm against its own 71-sample colour-matching table (two decimals), summed in single
// precision and times the step; unnormalised CIE XYZ. Black for a temperature that is not
// above 0.
struct ColorXYZ {
    float x, y, z;
};
constexpr int kBlackBodyXYZSamples = 71;
constexpr float kBlackBodyXYZStart = 360.0f; // nm
constexpr float kBlackBodyXYZStep = 5.0f;    // nm
ColorXYZ blackBodyXYZ(float temperature);

// out = the colour of working space `space` (0 CIE RGB, 1 linear sRGB, 2 ACEScg) in CIE XYZ:
// out_j = sum over i of colour_i * M[i][j], M the space's RGB-to-XYZ matrix read in its
// column-wise storage, so (1, 0, 0) gives the XYZ of the space's red. A space outside 0 .. 2
// gives the colour unchanged. out may be colour.
void colorSpaceTransform(float out[3], const float colour[3], int space);

// Inverts in place (adjugate over determinant, in double). The matrix must not be singular:
// this is applied only to the fixed tables above.
void invertMatrix3(Matrix3f& matrix);

} // namespace KUtils
