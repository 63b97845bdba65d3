/*
 * Checks the cosine transform, its size validation and the two frequency filters against
 * independently computed values. Transform results are compared with a direct double-precision DFT
 * within a tolerance, then bit for bit with the scalar FFT on the same symmetric extension. Inputs
 * come from fixed generator seeds or constants, and every test owns its spectra, so the
 * process-wide spectrum and its lock stay out of play. In each test a spectrum must be sized and
 * filled before it is transformed or filtered, since both work in place and overwrite the input.
 */
#include "fluid/volume/cos_spectrum.h"
#include "fluid/volume/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

using namespace TRNUtils;

namespace {

using cd = std::complex<double>;

// The direct DFT: A_k = sum_j a_j e^(dir 2 pi i j k / n), divided by n for dir = +1.
std::vector<cd> dft(const std::vector<cd>& a, int dir) {
    const size_t n = a.size();
    std::vector<cd> out(n);
    for (size_t k = 0; k < n; ++k) {
        cd sum = 0;
        for (size_t j = 0; j < n; ++j) {
            // Reducing j * k modulo n leaves the root of unity unchanged and keeps the angle below
            // one turn, where rounding in double stays small.
            sum += a[j] * std::polar(1.0, dir * 2.0 * M_PI * double(j * k % n) / double(n));
        }
        out[k] = dir == 1 ? sum / double(n) : sum;
    }
    return out;
}

// One line through the forward then the backward transform, as their extensions define them.
std::vector<double> lineTransform(const std::vector<double>& x, int dir) {
    const size_t n = x.size();
    std::vector<cd> e(2 * n, 0.0);
    // Each call runs one direction. For n = 4, s = 1 mirrors to x0 x1 x2 x3 x3 x2 x1 x0, while s =
    // 0 gives x0 x1 x2 x3 0 x3 x2 x1.
    const size_t s = dir == 1 ? 1 : 0;
    for (size_t j = 0; j < n; ++j) {
        e[j] = x[j];
        // Backward, j = 0 mirrors to index 2n, one past the extension, so x0 must enter the sum
        // just once.
        if (2 * n - s - j < 2 * n) {
            e[2 * n - s - j] = x[j];
        }
    }
    const std::vector<cd> f = dft(e, dir);
    std::vector<double> out(n);
    for (size_t j = 0; j < n; ++j) {
        // The forward extension is symmetric about -1/2, not 0, so its DFT has imaginary parts
        // too; they are dropped here because the transform under test keeps real parts only.
        out[j] = f[j].real();
    }
    return out;
}

// A spectrum of the given sizes (powers of two) holding v(x, y, z).
void fill(CosSpectrum<3>& s, const int size[3], const std::vector<float>& v) {
    // The sizes must already be powers of two: padding would raise s.count above v.size() and the
    // loop would read past the end of v. A failed assertion returns from this helper only, not
    // from the calling test.
    ASSERT_TRUE(sizeSpectrum(s, size));
    for (int64_t i = 0; i < s.count; ++i) {
        s.set(i, v[size_t(i)]);
    }
}

} // namespace
TEST(CosSpectrum, LinesAlongEachAxis) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int axis = 0; axis < 3; ++axis) {
        for (int n : {1, 2, 8, 64}) {
            int size[3] = {2, 4, 2};
            size[axis] = n;
            std::vector<float> v(size_t(size[0] * size[1] * size[2]));
            for (float& x : v) {
                x = u(rng);
            }
            for (int dir : {1, -1}) {
                // A fresh spectrum per direction makes the backward pass start from v itself, not
                // from the forward result.
                CosSpectrum<3> s;
                fill(s, size, v);
                s.init(1);
                s.split(s.count / s.size[axis]);
                // The mode packs both values: for dir = -1 and axis = 2 it is -65534, whose low 16
                // bits give 2 and whose arithmetic shift by 16 gives -1.
                s.run(dir * 0x10000 + axis);
                const int64_t st = s.stride[axis];
                // Every line: the extension transformed directly.
                for (int64_t i = 0; i < s.count; ++i) {
                    // i / st % n is the coordinate along the axis, so only the first element of a
                    // line passes. With sizes 2 x 8 x 2 and axis 1, st is 2 and i = 0, 1, 16, 17
                    // remain.
                    if ((i / st) % n != 0) {
                        continue;
                    }
                    std::vector<double> line(static_cast<size_t>(n));
                    for (int j = 0; j < n; ++j) {
                        line[size_t(j)] = v[size_t(i + j * st)];
                    }
                    const std::vector<double> want = lineTransform(line, dir);
                    for (int j = 0; j < n; ++j) {
                        EXPECT_NEAR(s.get(i + j * st), want[size_t(j)], 2e-5)
                            << axis << " " << n << " " << dir;
                    }
                }
            }
        }
    }
}

// Lines go through the transform several at a time; each must still equal the one-line
// transform of its extension (fftInPlace) bit for bit, also in job ranges that are not a
// whole number of groups, on lines longer than the kept twiddles and on non-finite values.
TEST(CosSpectrum, LinesEqualTheOneLineTransformBitForBit) {
    struct Case {
        int size[3];
        int axis;
    };
    const Case cases[] = {
        {{8, 4, 2}, 0},  {{8, 4, 2}, 1}, {{8, 4, 2}, 2},    {{1, 2, 16}, 2},
        {{16, 1, 2}, 1}, {{2, 1, 8}, 0}, {{4096, 1, 1}, 0}, {{1, 2048, 2}, 1},
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 3e38 is close to the largest float, so sums with it can overflow to infinity; 1e-40 is
    // subnormal, and -0.0 shows up sign differences that a numeric comparison would miss.
    const float specials[] = {std::nanf(""), inf, -inf, -0.0f, 3e38f, 1e-40f};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (const Case& c : cases) {
        const int64_t count = int64_t(c.size[0]) * c.size[1] * c.size[2];
        std::vector<float> v(static_cast<size_t>(count));
        for (float& x : v) {
            x = u(rng);
        }
        // A few lines carry one special value each.
        for (size_t k = 0; k < std::size(specials); ++k) {
            // 7919 is odd and the element counts are powers of two of at least 16, so the six
            // positions are distinct; for 64 elements they are 0, 47, 30, 13, 60 and 43.
            v[(k * 7919) % v.size()] = specials[k];
        }
        for (int dir : {1, -1}) {
            CosSpectrum<3> s;
            fill(s, c.size, v);
            const int64_t n = s.size[c.axis], st = s.stride[c.axis];
            const int64_t lines = count / n;
            // Ragged ranges: one line, then five, then the rest.
            const int64_t cuts[] = {0, std::min<int64_t>(1, lines), std::min<int64_t>(6, lines),
                                    lines};
            for (int r = 0; r + 1 < 4; ++r) {
                Job job;
                job.start = cuts[r];
                job.end = cuts[r + 1];
                job.mode = dir * 0x10000 + c.axis;
                s.work(job);
            }
            ASSERT_FALSE(s.failed.load());
            // The backward mirror of j = 0 is written at float 4n, just past the 4n floats being
            // transformed, so the buffer needs the extra room; for n = 8 that is index 32 of 36.
            std::vector<float> buffer(size_t(2 * (2 * n + 2)));
            for (int64_t i = 0; i < count; ++i) {
                if ((i / st) % n != 0) {
                    continue;
                }
                // The previous line's transform left values in the imaginary parts and the middle
                // element, which both have to start at zero.
                std::fill(buffer.begin(), buffer.end(), 0.0f);
                const int64_t shift = dir == 1 ? 1 : 0;
                for (int64_t j = 0; j < n; ++j) {
                    buffer[size_t(2 * j)] = v[size_t(i + j * st)];
                    buffer[size_t(2 * (2 * n - shift - j))] = v[size_t(i + j * st)];
                }
                // The extension is twice as long as the line, hence one more than the line's log2
                // size.
                fftInPlace(buffer.data(), s.log2Size[c.axis] + 1, dir);
                for (int64_t j = 0; j < n; ++j) {
                    const float got = s.get(i + j * st), want = buffer[size_t(2 * j)];
                    uint32_t gb, wb;
                    std::memcpy(&gb, &got, 4);
                    std::memcpy(&wb, &want, 4);
                    // Comparing bits tells -0 from +0. Two NaNs count as equal whatever their sign
                    // and payload.
                    EXPECT_TRUE(gb == wb || (std::isnan(got) && std::isnan(want)))
                        << c.size[0] << "x" << c.size[1] << "x" << c.size[2] << " axis " << c.axis
                        << " dir " << dir << " line at " << i << " j " << j << ": " << got << " vs "
                        << want;
                }
            }
        }
    }
}

TEST(CosSpectrum, ConstantsAndTheRoundTrip) {
    // A constant line forward: c, then zeros; a length-1 line comes back.
    const int size[3] = {16, 1, 1};
    CosSpectrum<3> s;
    fill(s, size, std::vector<float>(16, 3.0f));
    // The extension is 32 threes, whose sum divided by 32 is 3 at frequency zero and cancels at
    // the others.
    ASSERT_TRUE(transformSpectrum(s, 1, 1));
    EXPECT_NEAR(s.get(0), 3.0f, 1e-5f);
    for (int i = 1; i < 16; ++i) {
        EXPECT_NEAR(s.get(i), 0.0f, 1e-5f);
    }
    // The extension of a length-1 line is the value twice, and (2.5 + 2.5) / 2 returns it.
    const int one[3] = {1, 1, 1};
    fill(s, one, {2.5f});
    ASSERT_TRUE(transformSpectrum(s, 1, 1));
    EXPECT_FLOAT_EQ(s.get(0), 2.5f);
    // Forward then backward: per axis x'0 = x0, x'm = (x_m + x_{m-1}) / 2 (a half-cell shift
    // with a two-tap average); a constant field survives.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    const int line[3] = {32, 1, 1};
    std::vector<float> v(32);
    for (float& x : v) {
        x = u(rng);
    }
    fill(s, line, v);
    ASSERT_TRUE(transformSpectrum(s, 1, 1));
    ASSERT_TRUE(transformSpectrum(s, -1, 1));
    EXPECT_NEAR(s.get(0), v[0], 1e-5f);
    for (int m = 1; m < 32; ++m) {
        // Keeping the real part averages the extension e(m) with its reflection e(-m), and
        // half-sample symmetry makes e(-m) equal e(m - 1), which is where the two-tap average
        // comes from.
        EXPECT_NEAR(s.get(m), 0.5f * (v[size_t(m)] + v[size_t(m - 1)]), 1e-5f) << m;
    }
    const int cube[3] = {8, 4, 2};
    fill(s, cube, std::vector<float>(64, 0.75f));
    ASSERT_TRUE(transformSpectrum(s, 1, 2));
    ASSERT_TRUE(transformSpectrum(s, -1, 2));
    for (int i = 0; i < 64; ++i) {
        EXPECT_NEAR(s.get(i), 0.75f, 1e-5f);
    }
}

TEST(CosSpectrum, AllocateChecksTheSizes) {
    CosSpectrum<3> s;
    const int big[3] = {8, 8, 8};
    fill(s, big, std::vector<float>(512, 1.0f));
    const int small[3] = {3, 2, 1}; // padded to 4 x 2 x 1
    // Reusing a spectrum that held 512 ones shows that resizing hands out zeroed elements, not
    // earlier contents.
    ASSERT_TRUE(sizeSpectrum(s, small));
    EXPECT_EQ(s.count, 8);
    EXPECT_EQ(s.size[0], 4);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(s.get(i), 0.0f);
    }
    s.size[0] = 6;
    // The count agrees with 6 x 2 x 1, so the size that is not a power of two is the only reason
    // left to refuse.
    s.count = 12;
    EXPECT_FALSE(s.allocate());
    EXPECT_EQ(s.data, nullptr);
    s.size[0] = 4;
    s.log2Size[0] = 1; // does not match
    s.count = 8;
    EXPECT_FALSE(s.allocate());
    // The first two factors reach 2^40, which is still allowed; the third takes the count to 2^60,
    // so sizing fails before any memory is requested.
    const int huge[3] = {1 << 20, 1 << 20, 1 << 20};
    EXPECT_FALSE(sizeSpectrum(s, huge));
    const int zero[3] = {0, 4, 4};
    EXPECT_FALSE(sizeSpectrum(s, zero));
}

// Both filters on a 3-D spectrum scale element kx + px (ky + py kz) by their response at
// the frequencies (0.5 / p) k of its own axes, bit for bit.
TEST(CosSpectrum, FiltersFollowEachElementsFrequencies) {
    // Three different sizes give each axis its own frequency step, so mixing up axes would change
    // the response.
    const int size[3] = {8, 4, 16};
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(8 * 4 * 16);
    for (float& x : v) {
        x = u(rng);
    }
    const float* T = filterResponse();
    const float q = 0.15915495f / 1.5f, d = q * q;
    for (const bool table : {false, true}) {
        CosSpectrum<3> s;
        fill(s, size, v);
        if (table) {
            filterTable(s);
        } else {
            filterLorentzian(s, 1.5f);
        }
        for (int kz = 0; kz < 16; ++kz) {
            for (int ky = 0; ky < 4; ++ky) {
                for (int kx = 0; kx < 8; ++kx) {
                    const int e = kx + 8 * (ky + 4 * kz);
                    const float fx = 0.5f / 8.0f * float(kx), fy = 0.5f / 4.0f * float(ky),
                                fz = 0.5f / 16.0f * float(kz);
                    // The squares are added in the same order as in the filter, since the results
                    // are compared exactly and float addition is not associative.
                    const float f2 = fx * fx + fy * fy + fz * fz;
                    float response = d / (f2 + d);
                    if (table) {
                        const float a = 512.0f * std::sqrt(f2);
                        const int h = int(a);
                        const float w = a - float(h);
                        // The bound is tested first because T ends at entry 256. The far corner
                        // (7, 3, 15) lands near 380 and takes the zero branch.
                        response = h >= 256 ? 0.0f : (1.0f - w) * T[h] + w * T[h + 1];
                    }
                    EXPECT_EQ(s.get(e), v[size_t(e)] * response)
                        << (table ? "table " : "lorentzian ") << kx << " " << ky << " " << kz;
                }
            }
        }
    }
}

TEST(CosSpectrum, Filters) {
    CosSpectrum<3> s;
    // With 256 elements, 512 x 0.5 / 256 x k is k itself, so element k reads table row k with no
    // interpolation.
    const int size[3] = {256, 1, 1};
    fill(s, size, std::vector<float>(256, 1.0f));
    filterTable(s);
    const struct {
        int index;
        float value;
    } rows[] = {{0, 1},
                {8, 0.985384f},
                {16, 0.950496f},
                {32, 0.842418f},
                {48, 0.706539f},
                {64, 0.563111f},
                {96, 0.305376f},
                {128, 0.127709f},
                {160, 0.0345702f},
                {192, 0.00184315f},
                {197, 0.000110445f},
                {198, -0.000162681f},
                {215, -0.00204823f},
                {240, -0.000573712f},
                {255, -0.00000455916f}};
    for (const auto& r : rows) {
        EXPECT_FLOAT_EQ(s.get(r.index), r.value) << r.index;
    }
    const float* T = filterResponse();
    EXPECT_EQ(T[256], 0.0f);
    for (int i = 0; i < 197; ++i) {
        EXPECT_GT(T[i], 0.0f) << i;
        EXPECT_GE(T[i], T[i + 1]) << i;
    }
    for (int i = 198; i < 256; ++i) {
        EXPECT_LT(T[i], 0.0f) << i;
        EXPECT_GE(T[i], T[215]) << i;
    }
    // Half-way between entries: linear; beyond 256: zero.
    const int half[3] = {512, 1, 1};
    fill(s, half, std::vector<float>(512, 1.0f));
    filterTable(s);
    // On 512 elements the step is half a row: element 17 falls at 8.5, midway between rows 8 and
    // 9.
    EXPECT_NEAR(s.get(17), 0.5f * (T[8] + T[9]), 1e-6f);
    const int plane[3] = {256, 256, 1};
    fill(s, plane, std::vector<float>(65536, 1.0f));
    filterTable(s);
    // Each axis alone is at row 200, but the combined frequency is 200 x sqrt(2), about 283,
    // beyond the table's end.
    EXPECT_EQ(s.get(200 + 256 * 200), 0.0f);

    fill(s, size, std::vector<float>(256, 1.0f));
    filterLorentzian(s, 2.0f);
    // This is (0.15915495 / 2)^2 for the width of 2 used above; at k = 0 the response is d / d =
    // 1.
    const float d = 0.0063325744f;
    for (int k : {0, 1, 50, 255}) {
        const float f = 0.5f / 256.0f * float(k);
        EXPECT_NEAR(s.get(k), d / (f * f + d), 1e-6f) << k;
    }
}
