// What a module primitive whose surface emits offers the core so its emission is sampled as a
// light: points uniform by area over the surface the primitive's intersect finds. The radiance
// is the primitive's shadeable's (a UniformEmitter), towards both sides, as for the core's
// emitting meshes (CoreLightIntegrator::addEmittingPrimitive).
#pragma once

#include "core/trace_types.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

namespace KUtils {

class EmitterSurface {
public:
    virtual ~EmitterSurface() = default;
    // The emitting area in world units; not above 0: nothing to sample.
    virtual float emitterArea() const = 0;
    // The point (u1, u2) in [0, 1)^2 maps to, uniform by area, with the unit normal there;
    // false when there is none.
    virtual bool emitterPoint(float u1, float u2, Vector& point, Vector& normal) const = 0;
};

// A surface of world-space triangles (three corners each), the triangle chosen by area: for a
// primitive whose surface is a set of triangles.
class EmitterTriangles final : public EmitterSurface {
public:
    EmitterTriangles() = default;
    // Degenerate and non-finite triangles are left out; a count not a multiple of 3 leaves the
    // last corners out.
    explicit EmitterTriangles(std::span<const Vector> corners) {
        for (size_t i = 0; i + 2 < corners.size(); i += 3) {
            Tri t{corners[i], corners[i + 1] - corners[i], corners[i + 2] - corners[i], {}, 0};
            const Vector c(t.e1.y * t.e2.z - t.e1.z * t.e2.y, t.e1.z * t.e2.x - t.e1.x * t.e2.z,
                           t.e1.x * t.e2.y - t.e1.y * t.e2.x);
            const float twice = std::sqrt(dot(c, c));
            if (!(twice > 0.0f) || !std::isfinite(twice) || !std::isfinite(dot(t.a, t.a))) {
                continue;
            }
            t.normal = c * (1.0f / twice);
            area_ += 0.5f * twice;
            t.cumulative = area_;
            tris_.push_back(t);
        }
        if (!std::isfinite(area_)) {
            tris_.clear();
            area_ = 0.0f;
        }
    }
    float emitterArea() const override { return area_; }
    bool emitterPoint(float u1, float u2, Vector& point, Vector& normal) const override {
        if (tris_.empty()) {
            return false;
        }
        // The triangle by area, u1 stretched over it again so the strata stay strata.
        const float target = u1 * area_;
        auto it = std::upper_bound(tris_.begin(), tris_.end(), target,
                                   [](float v, const Tri& t) { return v < t.cumulative; });
        if (it == tris_.end()) {
            it = tris_.end() - 1;
        }
        const float start = it == tris_.begin() ? 0.0f : (it - 1)->cumulative;
        const float size = it->cumulative - start;
        const float u = size > 0.0f ? std::clamp((target - start) / size, 0.0f, 1.0f) : 0.5f;
        const float r = std::sqrt(u);
        point = it->a + it->e1 * (r * (1.0f - u2)) + it->e2 * (r * u2);
        normal = it->normal;
        return true;
    }

private:
    struct Tri {
        Vector a, e1, e2, normal;
        float cumulative; // the area of the triangles up to this one's end
    };
    std::vector<Tri> tris_;
    float area_ = 0.0f;
};

} // namespace KUtils
