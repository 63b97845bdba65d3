/*
 * Checks fftInPlace, which transforms interleaved real and imaginary floats in place, against sums
 * formed directly in double precision. Its second argument is the base-two logarithm of the
 * length; direction 1 divides the result by the length, direction -1 does not. The first test
 * takes an impulse and then random input of 2 to 1024 points, bin by bin, and the second a
 * 16384-point transform at chosen bins. The generators have fixed seeds, so a failure can be
 * repeated.
 */
#include "core/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

using KUtils::fftInPlace;

namespace {

using cd = std::complex<double>;

// The direct DFT: A_k = sum_j a_j e^(dir 2 pi i j k / n), divided by n for dir = +1.
std::vector<cd> dft(const std::vector<cd>& a, int dir) {
    const size_t n = a.size();
    std::vector<cd> out(n);
    for (size_t k = 0; k < n; ++k) {
        cd sum = 0;
        for (size_t j = 0; j < n; ++j) {
            // Whole turns are dropped before the angle is formed: for n = 8, j = 5 and k = 7 the
            // product 35 becomes 3, the same point on the circle from a smaller, more exact angle.
            sum += a[j] * std::polar(1.0, dir * 2.0 * M_PI * double(j * k % n) / double(n));
        }
        out[k] = dir == 1 ? sum / double(n) : sum;
    }
    return out;
}

} // namespace

TEST(Fft, ImpulseAndAgainstTheDirectTransform) {
    float a[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    fftInPlace(a, 2, 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(a[2 * i], 0.25f);
        EXPECT_FLOAT_EQ(a[2 * i + 1], 0.0f);
    }
    float b[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    fftInPlace(b, 2, -1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(b[2 * i], 1.0f);
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int l = 1; l <= 10; ++l) {
        const int n = 1 << l;
        for (int dir : {1, -1}) {
            std::vector<float> f(size_t(2 * n));
            std::vector<cd> c(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                f[size_t(2 * i)] = u(rng);
                f[size_t(2 * i + 1)] = u(rng);
                c[size_t(i)] = cd(f[size_t(2 * i)], f[size_t(2 * i + 1)]);
            }
            fftInPlace(f.data(), l, dir);
            const std::vector<cd> want = dft(c, dir);
            // The error bound follows the largest bin, because float rounding spreads across the
            // bins and one near zero could not meet a bound relative to itself.
            double scale = 0;
            for (const cd& w : want) {
                scale = std::max(scale, std::abs(w));
            }
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(f[size_t(2 * i)], want[size_t(i)].real(), 1e-5 * scale) << n;
                EXPECT_NEAR(f[size_t(2 * i + 1)], want[size_t(i)].imag(), 1e-5 * scale) << n;
            }
        }
    }
}

// Beyond the spans whose twiddles are kept (2048) the longest ones rotate as they go; 16 bins
// of a 16384-point transform against the direct sums.
TEST(Fft, LongTransformsAgainstTheDirectSums) {
    const int l = 14, n = 1 << l;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int dir : {1, -1}) {
        std::vector<float> f(size_t(2 * n));
        for (float& x : f) {
            x = u(rng);
        }
        const std::vector<float> in = f;
        fftInPlace(f.data(), l, dir);
        // Each bin costs 16384 terms, so only some are summed; pairs such as 2047 and 2048
        // straddle a power of two.
        for (int k : {0, 1, 2, 3, 1000, 2047, 2048, 4095, 4096, 5000, 8191, 8192, 9999, 12288,
                      16382, 16383}) {
            cd sum = 0;
            for (int j = 0; j < n; ++j) {
                const double angle = dir * 2.0 * 3.14159265358979323846 * double(j) * k / n;
                sum += cd(in[size_t(2 * j)], in[size_t(2 * j + 1)]) *
                       cd(std::cos(angle), std::sin(angle));
            }
            if (dir == 1) {
                sum /= double(n);
            }
            // The sums of n unit-sized terms are about sqrt(n) large.
            const double tolerance = (dir == 1 ? 1.0 / n : 1.0) * std::sqrt(double(n)) * 2e-3;
            // With n = 16384 the root is 128, so the bound is 0.256 for direction -1 and about
            // 0.0000156 for direction 1.
            EXPECT_NEAR(f[size_t(2 * k)], sum.real(), tolerance) << dir << " bin " << k;
            EXPECT_NEAR(f[size_t(2 * k + 1)], sum.imag(), tolerance) << dir << " bin " << k;
        }
    }
}
