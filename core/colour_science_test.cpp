/*
 * Checks the colour tables and the functions that use them, partly against listed numbers and
 * partly against each other. The tests read the tables through colorSpaceMatrices() and don't fill
 * them, so the library's start-up must have run first. Most comparisons go through at(row,
 * column), which hides the column-wise storage; apply and colorSpaceTransform are there to show
 * that the storage order itself is right. invertMatrix3 works in place and is given only local
 * copies, so the shared tables stay unchanged for the other tests.
 */
#include "core/colour_science.h"

#include <gtest/gtest.h>

#include <cmath>

using KUtils::blackBodyColor;
using KUtils::ColorRGB;
using KUtils::colorSpaceMatrices;
using KUtils::Matrix3f;

namespace {

// The tables come from the core library's start-up, as in every module.
class ColourScience : public ::testing::Test {};

void expectNear(const ColorRGB& got, const ColorRGB& want, float tolerance, const char* what) {
    EXPECT_NEAR(got.r, want.r, tolerance) << what;
    EXPECT_NEAR(got.g, want.g, tolerance) << what;
    EXPECT_NEAR(got.b, want.b, tolerance) << what;
}

// Gives a * b as written on paper: element (r, c) is row r of a times column c of b.
Matrix3f multiply(const Matrix3f& a, const Matrix3f& b) {
    Matrix3f out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k) {
                sum += a.at(r, k) * b.at(k, c);
            }
            // The column index comes first in the storage. Writing m[r][c] would return the
            // transposed product, which the identity checks could not tell apart from the right
            // one, but a use with other matrices could.
            out.m[c][r] = sum;
        }
    }
    return out;
}

// Compares element by element with an absolute tolerance. A tolerance of 0 asks for equal values.
void expectMatrixNear(const Matrix3f& got, const Matrix3f& want, float tolerance,
                      const char* what) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got.at(r, c), want.at(r, c), tolerance)
                << what << " row " << r << " column " << c;
        }
    }
}

const Matrix3f kIdentity = Matrix3f::fromRows(1, 0, 0, 0, 1, 0, 0, 0, 1);

} // namespace

// Each wanted colour sums to 3, as an average of 1 demands: 1000 K in linear sRGB gives 2.999795 +
// 0.065182 - 0.064978 = 2.999999. At 6500 K the white scale brings spaces 1 and 2 to (1, 1, 1),
// while CIE RGB has a scale of 1 and keeps its tint.
TEST_F(ColourScience, BlackBodyColoursOfKnownTemperatures) {
    struct Case {
        float kelvin;
        int space;
        ColorRGB want;
    };
    const Case cases[] = {
        {6500.0f, 0, {0.862887f, 1.025434f, 1.111680f}},
        {1000.0f, 1, {2.999795f, 0.065182f, -0.064978f}}, // negative blue stays negative
        {40000.0f, 1, {0.521441f, 0.851742f, 1.626817f}},
        {6500.0f, 1, {1.0f, 1.0f, 1.0f}},
        {6500.0f, 2, {1.0f, 1.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        const std::string what =
            std::to_string(int(c.kelvin)) + " K in space " + std::to_string(c.space);
        expectNear(blackBodyColor(c.kelvin, c.space), c.want, 2e-5f, what.c_str());
    }
}

// The low end matters as much as the high one. At 300 K the exponent of Planck's law is still
// about 68 at 710 nm, so the unnormalised sum is extremely small and dividing by it must still
// work.
TEST_F(ColourScience, EveryNonBlackResultAveragesOne) {
    const float temperatures[] = {300.0f,  800.0f,  1000.0f,  2700.0f,  5000.0f,
                                  6500.0f, 9300.0f, 20000.0f, 40000.0f, 1e6f};
    for (int space = 0; space < KUtils::kBlackBodySpaceCount; ++space) {
        for (float t : temperatures) {
            const ColorRGB c = blackBodyColor(t, space);
            EXPECT_NEAR(c.r + c.g + c.b, 3.0f, 1e-5f) << t << " K in space " << space;
        }
    }
}

// Without light the component sum is 0, and dividing by it to normalise would give NaN, so black
// has to be handled apart.
TEST_F(ColourScience, ZeroKelvinIsBlackInEverySpace) {
    for (int space = 0; space < KUtils::kBlackBodySpaceCount; ++space) {
        const ColorRGB c = blackBodyColor(0.0f, space);
        EXPECT_EQ(c.r, 0.0f) << space;
        EXPECT_EQ(c.g, 0.0f) << space;
        EXPECT_EQ(c.b, 0.0f) << space;
        // NaN spreads through addition, so testing the sum covers all three components.
        EXPECT_FALSE(std::isnan(c.r + c.g + c.b)) << space;
    }
}

// The two columns are reciprocals: for red in linear sRGB, 1 / 0.980689 = 1.019691. A change to
// the black-body integration or to a space's matrix moves both, so they have to be updated
// together.
TEST_F(ColourScience, WhiteScalesBalanceSixThousandFiveHundredKelvin) {
    struct Case {
        int space;
        ColorRGB scale;
        ColorRGB white6500;
    };
    const Case cases[] = {
        {0, {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},
        {1, {0.980689f, 1.030491f, 0.9901991f}, {1.019691f, 0.9704109f, 1.009898f}},
        {2, {1.034768f, 1.038047f, 0.9343594f}, {0.9663999f, 0.9633479f, 1.070252f}},
    };
    for (const Case& c : cases) {
        const auto& s = colorSpaceMatrices().spaces[c.space];
        const std::string what = "space " + std::to_string(c.space);
        expectNear(s.whiteScale, c.scale, 2e-6f, what.c_str());
        expectNear(s.white6500, c.white6500, 2e-6f, what.c_str());
    }
}

TEST_F(ColourScience, MatricesMapEachSpacesWhitePointToWhite) {
    // A matrix stored by rows instead of by columns would fail this.
    const auto& m = colorSpaceMatrices();
    struct Case {
        const char* name;
        const Matrix3f& xyzToRgb;
        const float* white;
    };
    // ACEScg and AP0 differ in their primaries but share one white point, hence whiteAces twice.
    const Case cases[] = {{"CIE RGB", m.xyzToCieRgb, m.whiteE},
                          {"linear sRGB", m.xyzToSrgb, m.whiteD65},
                          {"ACEScg", m.xyzToAcesCg, m.whiteAces},
                          {"AP0", m.xyzToAp0, m.whiteAces}};
    for (const Case& c : cases) {
        expectNear(c.xyzToRgb.apply(c.white[0], c.white[1], c.white[2]), {1.0f, 1.0f, 1.0f}, 2e-4f,
                   c.name);
    }
}

TEST_F(ColourScience, ListedPairsAreInversesAndSpacesCopyTheNamedMatrices) {
    const auto& m = colorSpaceMatrices();
    struct Case {
        const char* name;
        const Matrix3f& forward;
        const Matrix3f& backward;
    };
    const Case cases[] = {
        {"CIE RGB", m.xyzToCieRgb, m.cieRgbToXyz}, {"linear sRGB", m.xyzToSrgb, m.srgbToXyz},
        {"ACEScg", m.xyzToAcesCg, m.acesCgToXyz},  {"Bradford", m.bradford, m.bradfordInverse},
        {"AP0", m.xyzToAp0, m.ap0ToXyz},           {"AP1 D65", m.xyzToAp1D65, m.ap1D65ToXyz}};
    // One order of the product is enough, since for square matrices a one-sided inverse is the
    // inverse on both sides.
    for (const Case& c : cases) {
        expectMatrixNear(multiply(c.forward, c.backward), kIdentity, 2e-4f, c.name);
    }
    for (int i = 0; i < KUtils::kBlackBodySpaceCount; ++i) {
        // The order of the choices follows BlackBodySpace: 0 CIE RGB, 1 linear sRGB, 2 ACEScg. The
        // zero tolerance below asks for the same numbers, not merely close ones.
        const Matrix3f& fwd = i == 0 ? m.xyzToCieRgb : i == 1 ? m.xyzToSrgb : m.xyzToAcesCg;
        const Matrix3f& back = i == 0 ? m.cieRgbToXyz : i == 1 ? m.srgbToXyz : m.acesCgToXyz;
        expectMatrixNear(m.spaces[i].xyzToRgb, fwd, 0.0f, "space matrix");
        expectMatrixNear(m.spaces[i].rgbToXyz, back, 0.0f, "space matrix");
    }
}

TEST_F(ColourScience, InvertMatrix3MatchesTheListedInverses) {
    // A transposed adjugate would give the transposed inverse of these non-symmetric matrices.
    const auto& m = colorSpaceMatrices();
    struct Case {
        const char* name;
        // Held by value because it is inverted in place, whereas the expected inverse may stay a
        // reference to the table.
        Matrix3f matrix;
        const Matrix3f& inverse;
        float tolerance;
    };
    const Case cases[] = {{"Bradford", m.bradford, m.bradfordInverse, 2e-6f},
                          {"AP1 D65", m.ap1D65ToXyz, m.xyzToAp1D65, 2e-6f},
                          {"linear sRGB", m.srgbToXyz, m.xyzToSrgb, 2e-5f}};
    for (Case c : cases) {
        KUtils::invertMatrix3(c.matrix);
        expectMatrixNear(c.matrix, c.inverse, c.tolerance, c.name);
    }
    // Exact on a small integer matrix: rows (2 1 0 / 0 1 0 / 1 0 4), determinant 8.
    Matrix3f a = Matrix3f::fromRows(2, 1, 0, 0, 1, 0, 1, 0, 4);
    KUtils::invertMatrix3(a);
    // The wanted elements are multiples of 1/8, which a float holds exactly, so no tolerance is
    // needed. Row 0, column 1, for example, is -(1 * 4 - 0 * 0) / 8 = -0.5.
    expectMatrixNear(a, Matrix3f::fromRows(0.5f, -0.5f, 0, 0, 1, 0, -0.125f, 0.125f, 0.25f), 0.0f,
                     "integer matrix");
}

// Element (j, k) of the Gram matrix is the sum over the wavelengths of matching function j times
// matching function k. It is rebuilt here from the table and multiplied by the stored inverse.
TEST_F(ColourScience, InverseGramMatrixInvertsTheColourMatchingProducts) {
    const auto& t = KUtils::colorMatchingTable;
    const float* cmf[3] = {t.x, t.y, t.z};
    Matrix3f gram{};
    for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
            double sum = 0.0;
            // Runs over the 71 integrated samples, not the 72 table rows: the row at 715 nm takes
            // no part.
            for (int i = 0; i < KUtils::kBlackBodySamples; ++i) {
                sum += double(cmf[j][i]) * cmf[k][i];
            }
            // The matrix is symmetric, so the index order makes no difference here.
            gram.m[k][j] = float(sum);
        }
    }
    expectMatrixNear(multiply(gram, colorSpaceMatrices().inverseGram), kIdentity, 1e-5f, "Gram");
}

TEST_F(ColourScience, ColorSpaceTransformGivesTheXyzOfEachUnitColour) {
    // The published sRGB (D65) RGB-to-XYZ matrix, rounded to four places: the XYZ of red,
    // green and blue are its columns.
    const float srgbToXyz[3][3] = {
        {0.4124f, 0.3576f, 0.1805f}, {0.2126f, 0.7152f, 0.0722f}, {0.0193f, 0.1192f, 0.9505f}};
    for (int unit = 0; unit < 3; ++unit) {
        float colour[3] = {0, 0, 0};
        colour[unit] = 1.0f;
        float out[3];
        KUtils::colorSpaceTransform(out, colour, KUtils::kSpaceLinearSrgb);
        for (int j = 0; j < 3; ++j) {
            // The local array is indexed row first, so [j][unit] walks down one column. For green,
            // unit 1, Y is srgbToXyz[1][1] = 0.7152.
            EXPECT_NEAR(out[j], srgbToXyz[j][unit], 2e-4f) << "unit " << unit << " component " << j;
        }
    }
    // Every space against its own table, with a colour that mixes all three rows.
    for (int space = 0; space < KUtils::kBlackBodySpaceCount; ++space) {
        const Matrix3f& m = colorSpaceMatrices().spaces[space].rgbToXyz;
        float colour[3] = {0.25f, -0.5f, 2.0f};
        float out[3];
        KUtils::colorSpaceTransform(out, colour, space);
        for (int j = 0; j < 3; ++j) {
            const float want = m.at(j, 0) * 0.25f - m.at(j, 1) * 0.5f + m.at(j, 2) * 2.0f;
            EXPECT_NEAR(out[j], want, 1e-5f) << "space " << space;
        }
        // In place.
        KUtils::colorSpaceTransform(colour, colour, space);
        // out still holds the result made with separate buffers. Storing a component before all of
        // colour had been read would feed the changed value into the later ones.
        EXPECT_EQ(colour[0], out[0]);
        EXPECT_EQ(colour[2], out[2]);
    }
    float kept[3] = {1, 2, 3};
    // 3 is the first index past the valid spaces.
    KUtils::colorSpaceTransform(kept, kept, 3);
    EXPECT_EQ(kept[1], 2.0f) << "an unknown space leaves the colour as it is";
}
