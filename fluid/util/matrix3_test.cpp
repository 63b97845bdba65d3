/*
 * Checks the inverse against values worked by hand, then through a multiplication that must give
 * back (1, 1, 1), and checks the result for a singular matrix.
 */
#include "fluid/util/matrix3.h"

#include <gtest/gtest.h>

namespace {

using TRNUtils::Matrix3;

TEST(Matrix3, InverseTimesMatrixIsTheIdentity) {
    // Columns (2, 0, 0), (1, 3, 0), (0, 0, 4): inverse worked by hand.
    Matrix3 m{{{2, 0, 0}, {1, 3, 0}, {0, 0, 4}}};
    ASSERT_TRUE(m.invert());
    const float want[3][3] = {{0.5f, 0, 0}, {-1.0f / 6, 1.0f / 3, 0}, {0, 0, 0.25f}};
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(m.col[c][r], want[c][r], 1e-7) << c << r;
        }
    }
    float out[3];
    const float v[3] = {3, 3, 4}; // M (1, 1, 1)
    m.apply(v, out);
    EXPECT_NEAR(out[0], 1.0f, 1e-6);
    EXPECT_NEAR(out[1], 1.0f, 1e-6);
    EXPECT_NEAR(out[2], 1.0f, 1e-6);
}

TEST(Matrix3, SingularGivesZeroAndFalse) {
    // The second column is twice the first. The integer entries make the determinant exactly zero,
    // -6 + 6, as the equality test in invert() needs.
    Matrix3 m{{{1, 2, 3}, {2, 4, 6}, {0, 1, 0}}};
    EXPECT_FALSE(m.invert());
    for (auto& c : m.col) {
        EXPECT_EQ(c[0], 0.0f);
        EXPECT_EQ(c[1], 0.0f);
        EXPECT_EQ(c[2], 0.0f);
    }
}

} // namespace
