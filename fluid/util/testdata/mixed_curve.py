#!/usr/bin/env python3
"""Expected values of a curve mixing Linear, Spline, FreeBezier and SmoothBezier keys, worked
out from the published evaluation steps (key samples, the ordinal splines with monotone
tangents and their 24-step inverse, the quadratic and cubic Bezier segments, the linear blend
of neighbouring key shapes) in double precision. Writes the table that
fluid/util/ramps_test.cpp includes:

    python3 fluid/util/testdata/mixed_curve.py > fluid/util/testing/mixed_curve_expected.inc
"""
import struct

LINEAR, SPLINE, FREE, SMOOTH, IN, OUT = 1, 3, 4, 5, 6, 7


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


# (type, x, y) in list order; coordinates are float32 values so both sides start equal.
POINTS = [(t, f32(x), f32(y)) for t, x, y in [
    (LINEAR, 0.0, 0.1),
    (SPLINE, 0.2, 0.35),
    (SPLINE, 0.33, 0.6),
    (IN, 0.42, 0.75),
    (FREE, 0.5, 0.9),
    (OUT, 0.57, 1.0),
    (IN, 0.66, 0.65),
    (SMOOTH, 0.72, 0.5),
    (OUT, 0.78, 0.35),
    (LINEAR, 1.0, 0.2),
]]


def is_handle(t):
    return t in (IN, OUT)


def is_bezier(t):
    return t in (FREE, SMOOTH)


class Spline:
    """Ordinal cubic spline with monotone tangents, no wrap and no clamping."""

    def __init__(self, values):
        self.v = list(values)
        n = len(self.v)
        self.m = [self.tangent(i) for i in range(n)]
        self.coef = []
        for i in range(n):
            m = self.m[i]
            if n == 1:
                self.coef.append((0.0, 0.0, 0.0))
                continue
            if i == n - 1:
                d = self.v[n - 1] - self.v[n - 2]
                m2 = m
            else:
                d = self.v[i + 1] - self.v[i]
                m2 = self.m[i + 1]
            self.coef.append((m + m2 - 2 * d, 3 * (d - m) - (m2 - m), m))

    def tangent(self, i):
        v, n = self.v, len(self.v)
        if n == 1:
            return 1.0
        if i == 0:
            return v[1] - v[0]
        if i == n - 1:
            return v[n - 1] - v[n - 2]
        p, q = v[i] - v[i - 1], v[i + 1] - v[i]
        if (p > 0) != (q > 0):
            return 0.0
        return min(p, q) if q > 0 else max(p, q)

    def evaluate(self, u):
        n = len(self.v)
        if u < 0:
            return self.v[0] + self.coef[0][2] * u
        if u >= n:
            a, b, c = self.coef[n - 1]
            return a + b + c + self.v[n - 1] + (3 * a + 2 * b + c) * (u - n)
        k = int(u)
        t = u - k
        a, b, c = self.coef[k]
        return ((a * t + b) * t + c) * t + self.v[k]

    def inverse(self, x):
        v, n = self.v, len(self.v)
        f, l = v[0], v[n - 1]
        rising = f <= l
        if (x < f) if rising else (x > f):
            return 0.0 if self.m[0] == 0 else (x - f) / self.m[0]
        if (x > l) if rising else (x < l):
            return float(n - 1) if self.m[n - 1] == 0 else (x - l) / self.m[n - 1] + n - 1
        lo, hi, mid = 0.0, float(n - 1), 0.0
        for _ in range(24):
            mid = (hi - lo) / 2 + lo
            val = self.evaluate(mid)
            if val == x:
                break
            if (x > val) if rising else (x < val):
                lo = mid
            else:
                hi = mid
        return mid


KEYS = [(x, y) for t, x, y in POINTS if not is_handle(t)]
XS = Spline([k[0] for k in KEYS])
YS = Spline([k[1] for k in KEYS])


def samples(x):
    n = len(KEYS)
    a = 0
    for i in range(n):
        if x > KEYS[i][0]:
            a = i
    if a == n - 1:
        a -= 1
    (x0, y0), (x1, y1) = KEYS[a], KEYS[a + 1]
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0)


def quadratic(p0, p1, p2, x):
    if x <= p0[0]:
        return p0[1]
    if x >= p2[0]:
        return p2[1]
    lo, hi = 0.0, 1.0
    while True:
        t = (lo + hi) / 2
        bx = (1 - t) ** 2 * p0[0] + 2 * t * (1 - t) * p1[0] + t * t * p2[0]
        if abs(x - bx) < 1e-6:
            break
        if x > bx:
            lo = t
        else:
            hi = t
        if hi - lo <= 1e-6:
            break
    return (1 - t) ** 2 * p0[1] + 2 * t * (1 - t) * p1[1] + t * t * p2[1]


def cubic(p, t):
    q = list(p)
    while len(q) > 1:
        q = [(a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])) for a, b in zip(q, q[1:])]
    return q[0]


def first_after(i, kind):
    for j in range(i + 1, len(POINTS)):
        if POINTS[j][0] == kind:
            return j
    return None


def first_before(i, kind):
    for j in range(i - 1, -1, -1):
        if POINTS[j][0] == kind:
            return j
    return None


def xy(i):
    return POINTS[i][1], POINTS[i][2]


def side(key, other, x, left):
    t = POINTS[key][0]
    if t == LINEAR:
        return samples(x)
    if t == SPLINE:
        return YS.evaluate(XS.inverse(x))
    if other is not None:
        lkey = key if left else other
        h = first_after(lkey, OUT if left else IN)
        if h is None:
            return None
        rkey = other if left else key
        return quadratic(xy(lkey), xy(h), xy(rkey), x)
    h = first_after(key, OUT) if left else first_before(key, IN)
    if h is None:
        return None
    (kx, ky), (hx, hy) = xy(key), xy(h)
    return ky + (hy - ky) * (x - kx) / (hx - kx)


def evaluate(x, mode):
    n = len(POINTS)
    c = -1
    for i in range(n):
        if x > POINTS[i][1]:
            c = i
    L = next((i for i in range(c, -1, -1) if not is_handle(POINTS[i][0])), None)
    R = next((i for i in range(c + 1, n) if not is_handle(POINTS[i][0])), None)
    if mode == 2:
        if x <= POINTS[0][1]:
            return POINTS[0][2]
        if x >= POINTS[-1][1]:
            return POINTS[-1][2]
    if L is not None and R is not None and is_bezier(POINTS[L][0]) and is_bezier(POINTS[R][0]):
        p = [xy(L), xy(first_after(L, OUT)), xy(first_before(R, IN)), xy(R)]
        if x >= p[3][0]:
            return p[3][1]
        lo, hi = 0.0, 1.0
        for _ in range(24):
            mid = (lo + hi) / 2
            if x > cubic(p, mid)[0]:
                lo = mid
            else:
                hi = mid
            if hi - lo <= 1e-20:
                break
        return cubic(p, lo)[1]
    lv = side(L, R, x, True) if L is not None else 0.0
    rv = side(R, L, x, False) if R is not None else 0.0
    if lv is None or rv is None:
        return 0.0
    if L is None:
        return rv
    if R is None:
        return lv
    s = (x - POINTS[L][1]) / (POINTS[R][1] - POINTS[L][1])
    return (1 - s) * lv + s * rv


def literal(v):
    text = "%.9g" % v
    return text if ("." in text or "e" in text) else text + ".0"


def main():
    names = {LINEAR: "Linear", SPLINE: "Spline", FREE: "FreeBezier", SMOOTH: "SmoothBezier",
             IN: "InHandle", OUT: "OutHandle"}
    print("// Generated by fluid/util/testdata/mixed_curve.py; do not edit.")
    print("// The curve's points: type, x, y in list order.")
    print("constexpr MixedPoint kMixedPoints[] = {")
    for t, x, y in POINTS:
        print("    {%s, %sf, %sf}," % (names[t], literal(x), literal(y)))
    print("};")
    print("// x, the value in mode 0, the value in mode 2.")
    print("constexpr MixedSample kMixedSamples[] = {")
    for i in range(200):
        x = f32(-0.2 + 1.4 * i / 199)
        print("    {%sf, %s, %s}," % (literal(x), literal(evaluate(x, 0)), literal(evaluate(x, 2))))
    print("};")


if __name__ == "__main__":
    main()
