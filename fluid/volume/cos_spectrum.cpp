#include "fluid/volume/cos_spectrum.h"

#include "fluid/util/fluid_alloc.h"
#include "fluid/volume/fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace TRNUtils {

template <int N>
CosSpectrum<N>::~CosSpectrum() {
    freeArray(data);
}

template <int N>
bool CosSpectrum<N>::allocate() {
    freeArray(data);
    data = nullptr;
    int64_t product = 1;
    for (int a = 0; a < N; ++a) {
        const int32_t n = this->size[a];
        if (n <= 0 || (n & (n - 1)) != 0 || this->log2Size[a] < 0 || this->log2Size[a] > 30 ||
            (int32_t(1) << this->log2Size[a]) != n) {
            return false;
        }
        if (product > std::numeric_limits<int64_t>::max() / n) {
            return false;
        }
        product *= n;
    }
    if (this->count != product || product > (int64_t(1) << 40)) {
        return false;
    }
    data = allocArray<float>(size_t(this->count));
    if (!data) {
        return false;
    }
    for (int64_t i = 0; i < this->count; ++i) {
        data[i] = 0.0f;
    }
    return true;
}

namespace {

// Lines transformed side by side, one per vector lane. Each lane goes through exactly the
// operations of fftInPlace (the same twiddles, the same products and sums in the same order),
// so every line's result equals the one-line transform bit for bit, NaN and infinity included.
constexpr int kLanes = 4;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

inline Lanes loadLanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storeLanes(float* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}

inline Lanes splat(float x) {
    return Lanes{x, x, x, x};
}

// Complex element e of the lanes' extensions: real parts at 2 kLanes e, imaginary parts kLanes
// further.
inline float* element(float* b, int64_t e) {
    return b + 2 * kLanes * e;
}

// All spans but the last of the transform of 2^log2n points per lane, on input already in
// bit-reversed order; then the last span's real parts of its lower half (the only values a
// line keeps), scaled by 1/n forward, handed to out(k, lanes).
template <class Out>
void fftLanes(float* b, int log2n, int dir, Out out) {
    const int64_t n = int64_t(1) << log2n;
    const int64_t last = n / 2;
    for (int64_t m = 1; m < last; m <<= 1) {
        const float* w = fftDetail::twiddles().span(m, dir);
        for (int64_t i = 0; i < n; i += 2 * m) {
            float* x = element(b, i);
            float* y = element(b, i + m);
            for (int64_t k = 0; k < m; ++k, x += 2 * kLanes, y += 2 * kLanes) {
                const Lanes wr = splat(w[2 * k]), wi = splat(w[2 * k + 1]);
                const Lanes xr = loadLanes(x), xi = loadLanes(x + kLanes);
                const Lanes yr = loadLanes(y), yi = loadLanes(y + kLanes);
                const Lanes tr = wr * yr - wi * yi;
                const Lanes ti = wr * yi + wi * yr;
                storeLanes(y, xr - tr);
                storeLanes(y + kLanes, xi - ti);
                storeLanes(x, xr + tr);
                storeLanes(x + kLanes, xi + ti);
            }
        }
    }
    const float* w = fftDetail::twiddles().span(last, dir);
    const Lanes inv = splat(1.0f / float(n));
    for (int64_t k = 0; k < last; ++k) {
        const float* x = element(b, k);
        const float* y = element(b, k + last);
        const Lanes tr =
            splat(w[2 * k]) * loadLanes(y) - splat(w[2 * k + 1]) * loadLanes(y + kLanes);
        const Lanes r = loadLanes(x) + tr;
        out(k, dir == 1 ? r * inv : r);
    }
}

} // namespace

template <int N>
void CosSpectrum<N>::work(Job& job) {
    const int axis = job.mode & 0xffff;
    const int dir = job.mode >> 16;
    if (axis < 0 || axis >= N || !data) {
        return;
    }
    const int64_t n = this->size[axis];
    const int64_t st = this->stride[axis];
    // Lines in memory order: the lateral axis with the smaller stride varies fastest, so
    // neighbouring lines share cache lines.
    int a1 = (axis + 1) % N, a2 = (axis + 2) % N;
    if (this->stride[a2] < this->stride[a1]) {
        std::swap(a1, a2);
    }
    auto lineStart = [&](int64_t L) {
        return data + int64_t(this->stride[a1]) * (L % this->size[a1]) +
               int64_t(this->stride[a2]) * ((L / this->size[a1]) % this->size[a2]);
    };
    const int s = dir == 1 ? 1 : 0;
    const int log2n = this->log2Size[axis] + 1;

    if ((dir != 1 && dir != -1) || n > fftDetail::kLargest) {
        // Directions and lengths without kept twiddles: one line at a time.
        float* buffer = allocArray<float>(size_t(2 * (2 * n + 2)));
        if (!buffer) {
            failed.store(true);
            return;
        }
        for (int64_t L = job.start; L < job.end; ++L) {
            float* line = lineStart(L);
            buffer[2 * n] = 0.0f;
            buffer[2 * n + 1] = 0.0f;
            for (int64_t j = 0; j < n; ++j) {
                const float x = line[j * st];
                buffer[2 * j] = x;
                buffer[2 * j + 1] = 0.0f;
                const int64_t k = 2 * n - s - j;
                buffer[2 * k] = x;
                buffer[2 * k + 1] = 0.0f;
            }
            fftInPlace(buffer, log2n, dir);
            for (int64_t j = 0; j < n; ++j) {
                line[j * st] = buffer[2 * j];
            }
            if (this->shouldStop()) {
                break;
            }
        }
        freeArray(buffer);
        return;
    }

    // The lanes' extensions (2n complex values each) and where each extension element lands
    // after the bit reversal.
    float* buffer = allocArray<float>(size_t(2 * kLanes * 2 * n));
    int32_t* reversed = allocArray<int32_t>(size_t(2 * n + 1));
    if (!buffer || !reversed) {
        freeArray(buffer);
        freeArray(reversed);
        failed.store(true);
        return;
    }
    for (int64_t i = 0; i < 2 * n; ++i) {
        reversed[i] = int32_t(fftDetail::reverseBits(uint32_t(i)) >> (32 - log2n));
    }
    reversed[2 * n] = -1; // the backward extension's copy of x_0 lies beyond the transform
    for (int64_t L0 = job.start; L0 < job.end; L0 += kLanes) {
        const int valid = int(std::min<int64_t>(kLanes, job.end - L0));
        float* lines[kLanes];
        bool adjacent = valid == kLanes;
        for (int l = 0; l < kLanes; ++l) {
            // Lanes past the range repeat the last line and are not written back.
            lines[l] = lineStart(L0 + std::min(l, valid - 1));
            adjacent = adjacent && lines[l] == lines[0] + l;
        }
        const Lanes zero = splat(0.0f);
        for (int64_t e = 0; e < 2 * n; ++e) {
            storeLanes(element(buffer, e) + kLanes, zero);
        }
        storeLanes(element(buffer, reversed[n]), zero);
        for (int64_t j = 0; j < n; ++j) {
            Lanes x;
            if (adjacent) {
                x = loadLanes(lines[0] + j * st);
            } else {
                for (int l = 0; l < kLanes; ++l) {
                    x[l] = lines[l][j * st];
                }
            }
            storeLanes(element(buffer, reversed[j]), x);
            const int32_t k = reversed[2 * n - s - j];
            if (k >= 0) {
                storeLanes(element(buffer, k), x);
            }
        }
        fftLanes(buffer, log2n, dir, [&](int64_t k, Lanes r) {
            if (adjacent) {
                storeLanes(lines[0] + k * st, r);
            } else {
                for (int l = 0; l < valid; ++l) {
                    lines[l][k * st] = r[l];
                }
            }
        });
        if (this->shouldStop()) {
            break;
        }
    }
    freeArray(buffer);
    freeArray(reversed);
}

template class CosSpectrum<3>;

CosSpectrum<3>& displacementSpectrum() {
    static CosSpectrum<3> spectrum;
    return spectrum;
}

std::mutex& displacementSpectrumLock() {
    static std::mutex lock;
    return lock;
}

bool sizeSpectrum(CosSpectrum<3>& s, const int size[3]) {
    int64_t count = 1;
    for (int a = 0; a < 3; ++a) {
        if (size[a] <= 0 || size[a] > (1 << 30)) {
            return false;
        }
        int l = 0;
        while ((int64_t(1) << l) < size[a]) {
            ++l;
        }
        s.size[a] = 1 << l;
        s.log2Size[a] = l;
        count *= s.size[a]; // at most 2^90 would overflow: each factor is below 2^31 and the
                            // product is refused above 2^40 by allocate
        if (count > (int64_t(1) << 40)) {
            s.count = 0;
            return false;
        }
    }
    s.count = count;
    s.stride[0] = 1;
    s.stride[1] = s.size[0];
    s.stride[2] = s.size[0] * s.size[1];
    return s.allocate();
}

bool transformSpectrum(CosSpectrum<3>& s, int direction, int threads) {
    if (!s.data) {
        return false;
    }
    s.failed.store(false);
    for (int axis = 0; axis < 3; ++axis) {
        s.init(threads);
        s.split(s.count / s.size[axis]);
        s.run(direction * 0x10000 + axis);
        if (s.failed.load()) {
            return false;
        }
    }
    return true;
}

bool loadSpectrum(CosSpectrum<3>& s, const float* values, const int size[3], int step) {
    if (!sizeSpectrum(s, size)) {
        return false;
    }
    int64_t i = 0;
    for (int64_t z = 0; z < size[2]; ++z) {
        for (int64_t y = 0; y < size[1]; ++y) {
            for (int64_t x = 0; x < size[0]; ++x, ++i) {
                s.data[x + s.size[0] * (y + int64_t(s.size[1]) * z)] = values[i * step];
            }
        }
    }
    return transformSpectrum(s, 1);
}

bool unloadSpectrum(CosSpectrum<3>& s, float* values, const int size[3], int step) {
    if (!transformSpectrum(s, -1)) {
        return false;
    }
    int64_t i = 0;
    for (int64_t z = 0; z < size[2]; ++z) {
        for (int64_t y = 0; y < size[1]; ++y) {
            for (int64_t x = 0; x < size[0]; ++x, ++i) {
                values[i * step] = s.data[x + s.size[0] * (y + int64_t(s.size[1]) * z)];
            }
        }
    }
    return true;
}

namespace {

// Element e = kx + px (ky + py kz) at the frequencies 0.5 / p x k per axis, walked in memory
// order: the same frequencies without dividing the index per element.
template <class F>
void forEachFrequency(CosSpectrum<3>& s, F f) {
    const int64_t px = s.size[0], py = s.size[1], pz = s.size[2];
    if (!s.data || s.count != px * py * pz) {
        return;
    }
    float* e = s.data;
    for (int64_t kz = 0; kz < pz; ++kz) {
        const float fz = 0.5f / float(pz) * float(kz);
        const float fz2 = fz * fz;
        for (int64_t ky = 0; ky < py; ++ky) {
            const float fy = 0.5f / float(py) * float(ky);
            const float fy2 = fy * fy;
            for (int64_t kx = 0; kx < px; ++kx, ++e) {
                const float fx = 0.5f / float(px) * float(kx);
                *e *= f(fx * fx + fy2 + fz2);
            }
        }
    }
}

// The response: a monotone piecewise-cubic (Fritsch-Carlson) curve through its telling rows,
// T[0] = 1 ... T[256] = 0, so each row is met exactly, the first negative entry is 198 and the
// minimum 215.
struct Response {
    float t[257];
    Response() {
        const int x[] = {0, 8, 16, 32, 48, 64, 96, 128, 160, 192, 197, 198, 215, 240, 255, 256};
        const double y[] = {1,           0.985384,     0.950496,       0.842418,
                            0.706539,    0.563111,     0.305376,       0.127709,
                            0.0345702,   0.00184315,   0.000110445,    -0.000162681,
                            -0.00204823, -0.000573712, -0.00000455916, 0};
        constexpr int n = 16;
        double d[n - 1], m[n];
        for (int k = 0; k + 1 < n; ++k) {
            d[k] = (y[k + 1] - y[k]) / double(x[k + 1] - x[k]);
        }
        m[0] = d[0];
        m[n - 1] = d[n - 2];
        for (int k = 1; k + 1 < n; ++k) {
            m[k] = d[k - 1] * d[k] <= 0.0 ? 0.0 : 0.5 * (d[k - 1] + d[k]);
        }
        for (int k = 0; k + 1 < n; ++k) {
            if (d[k] == 0.0) {
                m[k] = m[k + 1] = 0.0;
                continue;
            }
            const double a = m[k] / d[k], b = m[k + 1] / d[k];
            if (a * a + b * b > 9.0) {
                const double tau = 3.0 / std::sqrt(a * a + b * b);
                m[k] = tau * a * d[k];
                m[k + 1] = tau * b * d[k];
            }
        }
        for (int k = 0; k + 1 < n; ++k) {
            const double h = double(x[k + 1] - x[k]);
            for (int i = x[k]; i < x[k + 1]; ++i) {
                const double u = double(i - x[k]) / h;
                const double h00 = (1 + 2 * u) * (1 - u) * (1 - u), h10 = u * (1 - u) * (1 - u);
                const double h01 = u * u * (3 - 2 * u), h11 = u * u * (u - 1);
                t[i] = float(h00 * y[k] + h10 * h * m[k] + h01 * y[k + 1] + h11 * h * m[k + 1]);
            }
        }
        t[256] = 0.0f;
    }
};

} // namespace

const float* filterResponse() {
    static const Response r;
    return r.t;
}

void filterLorentzian(CosSpectrum<3>& s, float width) {
    const float q = 0.15915495f / width;
    const float d = q * q;
    forEachFrequency(s, [d](float f2) { return d / (f2 + d); });
}

void filterTable(CosSpectrum<3>& s) {
    const float* T = filterResponse();
    forEachFrequency(s, [T](float f2) {
        const float a = 512.0f * std::sqrt(f2);
        const int h = int(a);
        if (h >= 256) {
            return 0.0f;
        }
        const float w = a - float(h);
        return (1.0f - w) * T[h] + w * T[h + 1];
    });
}

} // namespace TRNUtils
