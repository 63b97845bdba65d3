#include "fluid/render/ray_triangle.h"

namespace TrnRender {
namespace {

using KUtils::Vector;

Vector cross(Vector u, Vector v) {
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

// ((b - o) x (a - o)) . d of one edge, its end points taken in ascending index order.
float edgeVolume(Vector a, Vector b, bool descending, Vector o, Vector d) {
    if (descending) {
        return -dot(cross(a - o, b - o), d);
    }
    return dot(cross(b - o, a - o), d);
}

} // namespace

int rayTriangleSideTest(const Vector& a, const Vector& b, const Vector& c, uint32_t orderBits,
                        TRNUtils::TrnKDTree::Ray& ray) {
    const Vector o{ray.origin[0], ray.origin[1], ray.origin[2]};
    const Vector d{ray.dir[0], ray.dir[1], ray.dir[2]};
    const float s0 = edgeVolume(a, b, (orderBits & 1u) != 0, o, d);
    const float s1 = edgeVolume(b, c, (orderBits & 2u) != 0, o, d);
    const float s2 = edgeVolume(c, a, (orderBits & 4u) != 0, o, d);
    // Written so that a NaN volume fails the test.
    if (!(s0 * s1 >= 0.0f)) {
        return 0;
    }
    const float sum01 = s0 + s1;
    const float sum = sum01 + s2;
    if (!(s2 * sum01 >= 0.0f) || sum == 0.0f) {
        return 0;
    }
    const float m = 1.0f / sum;
    // Each vertex weighs by the volume of the edge opposite to it.
    const Vector p = c * (s0 * m) + a * (s1 * m) + b * (s2 * m);
    const float t = dot(p - o, d) / dot(d, d);
    if (!(t >= ray.tmin && t <= ray.tmax)) {
        return 0;
    }
    ray.tmax = t;
    return m > 0.0f ? 1 : 2;
}

} // namespace TrnRender
