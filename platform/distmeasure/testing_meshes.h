// Test helper: a closed torus and an open bowl as vertex and face lists, the brute-force
// closest point over every triangle and the winding number, written for the tests.
#pragma once

#include <array>
#include <cmath>
#include <vector>

namespace distTesting {

using P = std::array<double, 3>;
struct Mesh {
    std::vector<P> v;
    std::vector<std::array<int, 3>> f;
};

inline Mesh torus(double R, double r, int nu, int nv) {
    Mesh m;
    const double pi = 3.14159265358979;
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            const double u = 2 * pi * i / nu, w = 2 * pi * j / nv;
            m.v.push_back({(R + r * std::cos(w)) * std::cos(u), (R + r * std::cos(w)) * std::sin(u),
                           r * std::sin(w)});
        }
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            const int a = i * nv + j, b = ((i + 1) % nu) * nv + j,
                      c = ((i + 1) % nu) * nv + (j + 1) % nv, d = i * nv + (j + 1) % nv;
            m.f.push_back({a, b, c});
            m.f.push_back({a, c, d});
        }
    return m;
}

// The lower half of a sphere: open at its rim.
inline Mesh bowl(double r, int nu, int nv) {
    Mesh m;
    const double pi = 3.14159265358979;
    m.v.push_back({0, 0, -r});
    for (int j = 1; j <= nv; ++j)
        for (int i = 0; i < nu; ++i) {
            const double t = pi / 2 * j / nv, u = 2 * pi * i / nu;
            m.v.push_back(
                {r * std::sin(t) * std::cos(u), r * std::sin(t) * std::sin(u), -r * std::cos(t)});
        }
    for (int i = 0; i < nu; ++i) {
        m.f.push_back({0, 1 + (i + 1) % nu, 1 + i});
    }
    for (int j = 1; j < nv; ++j)
        for (int i = 0; i < nu; ++i) {
            const int a = 1 + (j - 1) * nu + i, b = 1 + (j - 1) * nu + (i + 1) % nu,
                      c = 1 + j * nu + (i + 1) % nu, d = 1 + j * nu + i;
            m.f.push_back({a, b, c});
            m.f.push_back({a, c, d});
        }
    return m;
}

inline P sub(P a, P b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline double dot(P a, P b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline P cross(P a, P b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double len(P a) {
    return std::sqrt(dot(a, a));
}

// Distance to a segment and to the triangle's plane region, the least of them.
inline double triangleDistance(P p, P a, P b, P c) {
    auto seg = [](P p, P a, P b) {
        const P ab = sub(b, a);
        double t = dot(sub(p, a), ab) / dot(ab, ab);
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        return len(sub(p, {a[0] + ab[0] * t, a[1] + ab[1] * t, a[2] + ab[2] * t}));
    };
    const P n = cross(sub(b, a), sub(c, a));
    const double nn = len(n);
    double best = std::min(seg(p, a, b), std::min(seg(p, b, c), seg(p, c, a)));
    if (nn > 0) {
        const double h = dot(sub(p, a), n) / nn;
        const P q = {p[0] - n[0] / nn * h, p[1] - n[1] / nn * h, p[2] - n[2] / nn * h};
        // q inside the triangle when the three sub-areas have the normal's sign.
        const bool in = dot(cross(sub(b, a), sub(q, a)), n) >= 0 &&
                        dot(cross(sub(c, b), sub(q, b)), n) >= 0 &&
                        dot(cross(sub(a, c), sub(q, c)), n) >= 0;
        if (in) {
            best = std::min(best, std::fabs(h));
        }
    }
    return best;
}

inline double bruteDistance(const Mesh& m, P p) {
    double best = 1e300;
    for (const auto& f : m.f) {
        best = std::min(
            best, triangleDistance(p, m.v[size_t(f[0])], m.v[size_t(f[1])], m.v[size_t(f[2])]));
    }
    return best;
}

// The winding number by solid angles (van Oosterom and Strackee).
inline double winding(const Mesh& m, P p) {
    double sum = 0;
    for (const auto& f : m.f) {
        const P a = sub(m.v[size_t(f[0])], p), b = sub(m.v[size_t(f[1])], p),
                c = sub(m.v[size_t(f[2])], p);
        const double la = len(a), lb = len(b), lc = len(c);
        const double num = dot(a, cross(b, c));
        const double den = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb;
        sum += 2 * std::atan2(num, den);
    }
    return sum / (4 * 3.14159265358979);
}

} // namespace distTesting
