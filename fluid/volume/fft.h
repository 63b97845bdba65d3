// fftInPlace: an in-place radix-2 complex FFT of 2^log2n values (real and imaginary interleaved).
// A_k = sum_j a_j e^(dir 2 pi i j k / n), divided by n for dir = +1 only. Twiddles advance by
// rotation from one sine and cosine per span. Header only; other subsystems include it from here.
#pragma once

#include <cmath>
#include <utility>

namespace TRNUtils {

inline void fftInPlace(float* a, int log2n, int dir) {
    if (log2n < 0 || log2n > 30) {
        return;
    }
    const long n = 1L << log2n;
    // Bit reversal, walking i upwards with the carry update of j.
    for (long i = 0, j = 0; i < n; ++i) {
        if (i < j) {
            std::swap(a[2 * i], a[2 * j]);
            std::swap(a[2 * i + 1], a[2 * j + 1]);
        }
        long bit = n >> 1;
        while (bit >= 1 && (j & bit)) {
            j ^= bit;
            bit >>= 1;
        }
        j |= bit;
    }
    for (long m = 1; m < n; m <<= 1) {
        const float theta = float(dir) * 3.14159265358979f / float(m);
        const float s = std::sin(theta), c = std::cos(theta);
        float wr = 1.0f, wi = 0.0f;
        for (long k = 0; k < m; ++k) {
            for (long i = k; i < n; i += 2 * m) {
                float* x = a + 2 * i;
                float* y = a + 2 * (i + m);
                const float tr = wr * y[0] - wi * y[1];
                const float ti = wr * y[1] + wi * y[0];
                y[0] = x[0] - tr;
                y[1] = x[1] - ti;
                x[0] += tr;
                x[1] += ti;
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

} // namespace TRNUtils
