// fftInPlace: an in-place radix-2 complex FFT of 2^log2n values (real and imaginary interleaved).
// A_k = sum_j a_j e^(dir 2 pi i j k / n), divided by n for dir = +1 only. Twiddles advance by
// rotation from one sine and cosine per span. Header only.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

namespace KUtils {

namespace fftDetail {

// The twiddles of one span m, advanced by rotation from one sine and cosine: w_k for k < m.
inline void spanTwiddles(long m, int dir, float* w) {
    const float theta = float(dir) * 3.14159265358979f / float(m);
    const float s = std::sin(theta), c = std::cos(theta);
    float wr = 1.0f, wi = 0.0f;
    for (long k = 0; k < m; ++k) {
        w[2 * k] = wr;
        w[2 * k + 1] = wi;
        const float nr = wr * c - wi * s;
        wi = wr * s + wi * c;
        wr = nr;
    }
}

// The rotated twiddles depend only on the span and the direction, so the spans up to kLargest
// are worked out once (the same values the rotation gives each call) and kept for both
// directions: transforms of up to 2 kLargest points then spend nothing on them.
constexpr long kLargest = 2048;
struct Twiddles {
    // Span m = 2^s starts at entry m - 1 (in complex values).
    float values[2][2 * (2 * kLargest - 1)];
    Twiddles() {
        for (int d = 0; d < 2; ++d) {
            for (long m = 1; m <= kLargest; m <<= 1) {
                spanTwiddles(m, d == 0 ? -1 : 1, values[d] + 2 * (m - 1));
            }
        }
    }
    const float* span(long m, int dir) const { return values[dir == 1 ? 1 : 0] + 2 * (m - 1); }
};

inline const Twiddles& twiddles() {
    static const Twiddles t;
    return t;
}

inline uint32_t reverseBits(uint32_t v) {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0f0f0f0fu) | ((v & 0x0f0f0f0fu) << 4);
    v = ((v >> 8) & 0x00ff00ffu) | ((v & 0x00ff00ffu) << 8);
    return (v >> 16) | (v << 16);
}

inline void butterfly(float* x, float* y, float wr, float wi) {
    const float tr = wr * y[0] - wi * y[1];
    const float ti = wr * y[1] + wi * y[0];
    y[0] = x[0] - tr;
    y[1] = x[1] - ti;
    x[0] += tr;
    x[1] += ti;
}

} // namespace fftDetail

inline void fftInPlace(float* a, int log2n, int dir) {
    if (log2n < 0 || log2n > 30) {
        return;
    }
    const long n = 1L << log2n;
    // Bit reversal: the permutation the carry update of j walks, with j formed directly from
    // i (no data-dependent branch to mispredict).
    for (long i = 1; i + 1 < n; ++i) {
        const long j = long(fftDetail::reverseBits(uint32_t(i)) >> (32 - log2n));
        if (i < j) {
            std::swap(a[2 * i], a[2 * j]);
            std::swap(a[2 * i + 1], a[2 * j + 1]);
        }
    }
    // Dir +1 and -1 have kept twiddles; any other direction (and spans beyond them) rotates
    // as it goes. Each span's butterflies are independent, so their order is free: blocks
    // outermost over kept twiddles, which reads both halves of a block in sequence.
    const bool kept = dir == 1 || dir == -1;
    for (long m = 1; m < n; m <<= 1) {
        if (kept && m <= fftDetail::kLargest) {
            const float* w = fftDetail::twiddles().span(m, dir);
            if (m == 1 || m == 2) {
                // Short spans: their twiddles held, the blocks unrolled.
                const float w0r = w[0], w0i = w[1];
                const float w1r = m == 2 ? w[2] : 0.0f, w1i = m == 2 ? w[3] : 0.0f;
                for (long i = 0; i < n; i += 2 * m) {
                    float* x = a + 2 * i;
                    fftDetail::butterfly(x, x + 2 * m, w0r, w0i);
                    if (m == 2) {
                        fftDetail::butterfly(x + 2, x + 6, w1r, w1i);
                    }
                }
                continue;
            }
            for (long i = 0; i < n; i += 2 * m) {
                float* x = a + 2 * i;
                float* y = a + 2 * (i + m);
                for (long k = 0; k < m; ++k) {
                    fftDetail::butterfly(x + 2 * k, y + 2 * k, w[2 * k], w[2 * k + 1]);
                }
            }
            continue;
        }
        const float theta = float(dir) * 3.14159265358979f / float(m);
        const float s = std::sin(theta), c = std::cos(theta);
        float wr = 1.0f, wi = 0.0f;
        for (long k = 0; k < m; ++k) {
            for (long i = k; i < n; i += 2 * m) {
                fftDetail::butterfly(a + 2 * i, a + 2 * (i + m), wr, wi);
            }
            const float nr = wr * c - wi * s;
            wi = wr * s + wi * c;
            wr = nr;
        }
    }
    if (dir == 1) {
        const float inv = 1.0f / float(n);
        for (long i = 0; i < 2 * n; ++i) {
            a[i] *= inv;
        }
    }
}

} // namespace KUtils
