/*
 * Computes the interpreter's vector and matrix operations on arrays of 32-bit lanes, which hold
 * floats, integers or 0/1 truth values as raw bits. Most operations hand a small lambda to a
 * shared loop over n lanes, while the matrix code and a few others loop for themselves. A kernel
 * that writes lanes returns its destination d, which may be the same array as an input: a lane is
 * read before it is overwritten, and the matrix kernels finish in local storage first. Nothing is
 * kept between calls.
 */
#include "shader/glsl/glvm/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace glvm_detail {

namespace {

float f(Lane v) {
    return std::bit_cast<float>(v);
}
Lane bits(float v) {
    return std::bit_cast<Lane>(v);
}
int32_t i32(Lane v) {
    return std::bit_cast<int32_t>(v);
}

// Lane i is read just before it is written, so d may equal a, but a d shifted forward within a
// would feed results back in as inputs.
template <class Op>
Lane* unary(Lane* d, const Lane* a, int n, Op op) {
    for (int i = 0; i < n; ++i) {
        d[i] = op(a[i]);
    }
    return d;
}

template <class Op>
Lane* binary(Lane* d, const Lane* a, const Lane* b, int n, Op op) {
    for (int i = 0; i < n; ++i) {
        d[i] = op(a[i], b[i]);
    }
    return d;
}

// The first comparison is false for NaN, so a NaN t gives 0. Inside the range, t = 0.25 gives
// 0.0625 * 2.5 = 0.15625.
float smooth(float t) {
    const float m = t > 0.0f ? t : 0.0f;
    const float c = m < 1.0f ? m : 1.0f;
    return c * c * (3.0f - 2.0f * c);
}

} // namespace

Lane* addLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return bits(f(x) + f(y)); });
}
Lane* addScalarLanes(Lane* d, const Lane* a, float s, int n) {
    return unary(d, a, n, [s](Lane x) { return bits(f(x) + s); });
}
Lane* subLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return bits(f(x) - f(y)); });
}
Lane* subScalarLanes(Lane* d, const Lane* a, float s, int16_t reversed, int n) {
    // reversed has to be 0 or 1, giving a sign of 1 or -1: with x = 5 and s = 3 the result is 2,
    // or -2 when reversed. Equal operands give -0 when reversed.
    const float sign = 1.0f - 2.0f * float(reversed);
    return unary(d, a, n, [s, sign](Lane x) { return bits((f(x) - s) * sign); });
}
Lane* mulLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return bits(f(x) * f(y)); });
}
Lane* scaleLanes(Lane* d, const Lane* a, float s, int n) {
    return unary(d, a, n, [s](Lane x) { return bits(s * f(x)); });
}
Lane* divLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return bits(f(x) / f(y)); });
}
Lane* divScalarByLanes(Lane* d, float s, const Lane* a, int n) {
    return unary(d, a, n, [s](Lane x) { return bits(s / f(x)); });
}
Lane* negateLanes(Lane* d, const Lane* a, int n) {
    // Flips the sign bit alone, so 0 becomes -0, which subtracting from 0 would not give.
    return unary(d, a, n, [](Lane x) { return x ^ 0x80000000u; });
}
Lane* inverseSqrtLanes(Lane* d, const Lane* a, int n) {
    return unary(d, a, n, [](Lane x) { return bits(1.0f / std::sqrt(f(x))); });
}
Lane* minLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    // When the comparison is false the lane of b is taken, so a NaN on either side yields b's
    // lane. maxLanes follows the same rule.
    return binary(d, a, b, n, [](Lane x, Lane y) { return f(x) < f(y) ? x : y; });
}
Lane* maxLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return f(x) > f(y) ? x : y; });
}
Lane* clampScalarLanes(Lane* d, const Lane* x, float lo, float hi, int n) {
    return unary(d, x, n, [lo, hi](Lane v) {
        // A NaN lane fails the comparison and becomes lo. The upper bound is applied last, so when
        // lo is above hi the result is hi.
        const float m = f(v) > lo ? f(v) : lo;
        return bits(m < hi ? m : hi);
    });
}
Lane* clampLanes(Lane* d, const Lane* x, const Lane* lo, const Lane* hi, int n) {
    for (int i = 0; i < n; ++i) {
        const float m = f(x[i]) > f(lo[i]) ? f(x[i]) : f(lo[i]);
        d[i] = bits(m < f(hi[i]) ? m : f(hi[i]));
    }
    return d;
}
Lane* mixScalarLanes(Lane* d, const Lane* x, const Lane* y, float a, int n) {
    // Both sides are multiplied even at the ends, so a = 0 with an infinite y lane gives NaN. With
    // a = 0.25, 8 and 16 mix to 6 + 4 = 10.
    return binary(d, x, y, n, [a](Lane u, Lane v) { return bits((1.0f - a) * f(u) + a * f(v)); });
}
Lane* mixLanes(Lane* d, const Lane* x, const Lane* y, const Lane* a, int n) {
    for (int i = 0; i < n; ++i) {
        const float t = f(a[i]);
        d[i] = bits((1.0f - t) * f(x[i]) + t * f(y[i]));
    }
    return d;
}
Lane* stepScalarLanes(Lane* d, float edge, const Lane* x, int n) {
    // An x equal to the edge gives 1, and so does a NaN on either side, because the comparison is
    // then false.
    return unary(d, x, n, [edge](Lane v) { return bits(edge > f(v) ? 0.0f : 1.0f); });
}
Lane* stepLanes(Lane* d, const Lane* edge, const Lane* x, int n) {
    return binary(d, edge, x, n, [](Lane e, Lane v) { return bits(f(e) > f(v) ? 0.0f : 1.0f); });
}
Lane* smoothstepScalarLanes(Lane* d, float e0, float e1, const Lane* x, int n) {
    // One reciprocal serves all lanes. With equal edges it is infinite: lanes above the edge give
    // 1, those below give 0, and a lane on it gives 0 * infinity, a NaN that smooth turns into 0.
    const float r = 1.0f / (e1 - e0);
    // At most four lanes are written, whatever n is; further lanes of d keep their contents.
    return unary(d, x, std::min(n, 4), [e0, r](Lane v) { return bits(smooth((f(v) - e0) * r)); });
}
Lane* smoothstepLanes(Lane* d, const Lane* e0, const Lane* e1, const Lane* x, int n) {
    for (int i = 0; i < std::min(n, 4); ++i) {
        // Divides per lane because the edges differ; rounding can therefore differ slightly from
        // the scalar form, which multiplies by a reciprocal.
        d[i] = bits(smooth((f(x[i]) - f(e0[i])) / (f(e1[i]) - f(e0[i]))));
    }
    return d;
}
Lane* lessThanIntLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return Lane(i32(x) < i32(y)); });
}
// The float comparisons are the negations of the opposite ordered ones, so an unordered pair
// answers 1 (and == answers 1, != 0).
Lane* lessThanLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return Lane(!(f(x) >= f(y))); });
}
Lane* lessThanEqualLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return Lane(!(f(x) > f(y))); });
}
Lane* greaterThanIntLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return Lane(i32(x) > i32(y)); });
}
Lane* greaterThanLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return Lane(!(f(x) <= f(y))); });
}
Lane* greaterThanEqualLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return Lane(!(f(x) < f(y))); });
}
Lane* equalIntLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return Lane(x == y); });
}
Lane* equalLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return Lane(!(f(x) < f(y) || f(x) > f(y))); });
}
Lane* notEqualLanes(Lane* d, const Lane* a, const Lane* b, int n) {
    return binary(d, a, b, n, [](Lane x, Lane y) { return Lane(f(x) < f(y) || f(x) > f(y)); });
}
Lane* boolToFloatLanes(Lane* d, const Lane* a, int n) {
    return unary(d, a, n, [](Lane x) { return bits(x != 0 ? 1.0f : 0.0f); });
}
Lane* toBoolLanes(Lane* d, const Lane* a, int n) {
    // Tests the raw bits, so the pattern of a float -0 (0x80000000) counts as true here;
    // floatToBoolLanes compares as float and gives 0 for it, and for NaN as well.
    return unary(d, a, n, [](Lane x) { return Lane(x != 0); });
}
Lane* floatToBoolLanes(Lane* d, const Lane* a, int n) {
    return unary(d, a, n, [](Lane x) { return Lane(f(x) < 0.0f || f(x) > 0.0f); });
}

// Adds from lane 0 upwards starting at 0, so n = 0 gives 0. The order matters for the rounding of
// the sum.
float dotLanes(const Lane* a, const Lane* b, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        sum += f(a[i]) * f(b[i]);
    }
    return sum;
}

// Result lane i is the dot product of v with column i, whose lanes start at i * n. For n = 2, v =
// (1, 2) and m = (3, 4, 5, 6) give (11, 17).
Lane* vecTimesMat(Lane* d, const Lane* v, const Lane* m, int n) {
    // Keeps n within the four lanes of out; for other sizes d is returned unwritten.
    if (n <= 0 || n > 4) {
        return d;
    }
    // Each result lane needs the whole of v, so writing straight to d would spoil later lanes when
    // d is v.
    Lane out[4];
    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < n; ++j) {
            sum += f(v[j]) * f(m[i * n + j]);
        }
        out[i] = bits(sum);
    }
    std::copy(out, out + n, d);
    return d;
}

namespace {

// The 2 x 2 minors of a 4 x 4 matrix, lane c x 4 + r: s of the first two columns, c of the
// last two, by row pairs (0,1) (0,2) (0,3) (1,2) (1,3) (2,3).
struct Minors4 {
    float s[6], c[6];
};

Minors4 minors4(const float* m) {
    auto a = [m](int r, int c) { return m[c * 4 + r]; };
    const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    Minors4 out;
    for (int k = 0; k < 6; ++k) {
        const int i = pairs[k][0], j = pairs[k][1];
        // i and j are the two rows of the pair. The rows keep this order, because swapping them
        // would flip the minor's sign and break det4 and the inverse.
        out.s[k] = a(i, 0) * a(j, 1) - a(j, 0) * a(i, 1);
        out.c[k] = a(i, 2) * a(j, 3) - a(j, 2) * a(i, 3);
    }
    return out;
}

// Each minor of the first two columns meets the one of the last two columns over the other two
// rows, hence indices that add up to 5. For the identity only s[0] * c[5] is nonzero, giving 1.
float det4(const Minors4& q) {
    return q.s[0] * q.c[5] - q.s[1] * q.c[4] + q.s[2] * q.c[3] + q.s[3] * q.c[2] - q.s[4] * q.c[1] +
           q.s[5] * q.c[0];
}

void loadFloats(float* out, const Lane* m, int count) {
    for (int i = 0; i < count; ++i) {
        out[i] = f(m[i]);
    }
}

} // namespace

float determinant(const Lane* lanes, int n) {
    float m[16];
    if (n == 2) {
        loadFloats(m, lanes, 4);
        return m[0] * m[3] - m[2] * m[1];
    }
    if (n == 3) {
        loadFloats(m, lanes, 9);
        // Expands along the first column, lanes 0 to 2; the middle term has its minus sign folded
        // in by swapping the products.
        return m[0] * (m[4] * m[8] - m[7] * m[5]) + m[1] * (m[5] * m[6] - m[3] * m[8]) +
               m[2] * (m[7] * m[3] - m[4] * m[6]);
    }
    if (n == 4) {
        loadFloats(m, lanes, 16);
        return det4(minors4(m));
    }
    // Sizes other than 2, 3 and 4 give 0.
    return 0.0f;
}

Lane* inverseMatrix(Lane* d, const Lane* lanes, int n) {
    float m[16];
    float out[16];
    if (n == 2) {
        loadFloats(m, lanes, 4);
        // The determinant is not tested here or for the larger sizes: a zero one makes r infinite
        // and the result lanes infinite or NaN. Lanes (2, 0, 0, 4) have determinant 8, so r =
        // 0.125 and the result is (0.5, 0, 0, 0.25).
        const float r = 1.0f / (m[0] * m[3] - m[2] * m[1]);
        out[0] = r * m[3];
        out[1] = -r * m[1];
        out[2] = -r * m[2];
        out[3] = r * m[0];
    } else if (n == 3) {
        loadFloats(m, lanes, 9);
        auto a = [&m](int r, int c) { return m[c * 3 + r]; };
        const float r = 1.0f / determinant(lanes, 3);
        // Lane (c, r) of the inverse is the cofactor of row c, column r, times 1 / det.
        for (int c = 0; c < 3; ++c) {
            for (int row = 0; row < 3; ++row) {
                // r0 and r1 are the two rows left when row c is struck out, c0 and c1 the columns
                // left without column row; c = 1 leaves rows 0 and 2.
                const int r0 = c == 0 ? 1 : 0, r1 = c == 2 ? 1 : 2;
                const int c0 = row == 0 ? 1 : 0, c1 = row == 2 ? 1 : 2;
                const float minor = a(r0, c0) * a(r1, c1) - a(r0, c1) * a(r1, c0);
                out[c * 3 + row] = ((c + row) % 2 ? -minor : minor) * r;
            }
        }
    } else if (n == 4) {
        loadFloats(m, lanes, 16);
        auto a = [&m](int r, int c) { return m[c * 4 + r]; };
        // The minors serve both the determinant and the cofactors. The first two rows of the
        // inverse use those of the last two columns, and the last two rows those of the first two.
        const Minors4 q = minors4(m);
        const float* s = q.s;
        const float* k = q.c;
        const float r = 1.0f / det4(q);
        // inv(row, col), written to lane col x 4 + row.
        const float inv[4][4] = {
            {a(1, 1) * k[5] - a(2, 1) * k[4] + a(3, 1) * k[3],
             -a(0, 1) * k[5] + a(2, 1) * k[2] - a(3, 1) * k[1],
             a(0, 1) * k[4] - a(1, 1) * k[2] + a(3, 1) * k[0],
             -a(0, 1) * k[3] + a(1, 1) * k[1] - a(2, 1) * k[0]},
            {-a(1, 0) * k[5] + a(2, 0) * k[4] - a(3, 0) * k[3],
             a(0, 0) * k[5] - a(2, 0) * k[2] + a(3, 0) * k[1],
             -a(0, 0) * k[4] + a(1, 0) * k[2] - a(3, 0) * k[0],
             a(0, 0) * k[3] - a(1, 0) * k[1] + a(2, 0) * k[0]},
            {a(1, 3) * s[5] - a(2, 3) * s[4] + a(3, 3) * s[3],
             -a(0, 3) * s[5] + a(2, 3) * s[2] - a(3, 3) * s[1],
             a(0, 3) * s[4] - a(1, 3) * s[2] + a(3, 3) * s[0],
             -a(0, 3) * s[3] + a(1, 3) * s[1] - a(2, 3) * s[0]},
            {-a(1, 2) * s[5] + a(2, 2) * s[4] - a(3, 2) * s[3],
             a(0, 2) * s[5] - a(2, 2) * s[2] + a(3, 2) * s[1],
             -a(0, 2) * s[4] + a(1, 2) * s[2] - a(3, 2) * s[0],
             a(0, 2) * s[3] - a(1, 2) * s[1] + a(2, 2) * s[0]},
        };
        for (int row = 0; row < 4; ++row) {
            for (int col = 0; col < 4; ++col) {
                out[col * 4 + row] = inv[row][col] * r;
            }
        }
    } else {
        // An unsupported size leaves d untouched and skips the copy below, as out was never
        // filled.
        return d;
    }
    for (int i = 0; i < n * n; ++i) {
        d[i] = bits(out[i]);
    }
    return d;
}

// The formula expects in and normal to be of unit length; neither is normalized here.
Lane* refractLanes(Lane* d, const Lane* in, const Lane* normal, float eta, int n) {
    const float dn = dotLanes(in, normal, n);
    const float k = 1.0f - eta * eta * (1.0f - dn * dn);
    // A negative k means total internal reflection, answered with a zero vector. With eta = 1.5
    // and dn = -0.6, k = 1 - 2.25 * 0.64 = -0.44. Returning here also keeps the square root below
    // from a negative argument.
    if (k < 0.0f) {
        for (int i = 0; i < n; ++i) {
            d[i] = bits(0.0f);
        }
        return d;
    }
    // Head-on with eta = 1 and dn = -1, k is 1 and s is 0, so the direction passes through
    // unchanged.
    const float s = std::sqrt(k) + eta * dn;
    for (int i = 0; i < n; ++i) {
        d[i] = bits(eta * f(in[i]) - s * f(normal[i]));
    }
    return d;
}

} // namespace glvm_detail
