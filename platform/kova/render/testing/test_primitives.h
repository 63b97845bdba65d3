// Primitives for tests of the ray kernel: analytic spheres and solid boxes (static, moving and
// expandable), each counting its calls, with double-precision reference intersections the
// tests compare the kernel against.
#pragma once

#include "platform/kova/render/primitive.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace KUtils::testing {

struct Ray {
    double o[3];
    double d[3];
};

inline Ray rayOf(const RaycastQuery& q) {
    return {{q.origin.x, q.origin.y, q.origin.z}, {q.direction.x, q.direction.y, q.direction.z}};
}

// The nearest distance in (lo, hi) where the ray meets the sphere's surface, or -1.
inline double sphereHit(const Ray& r, const double c[3], double radius, double lo, double hi) {
    double oc[3] = {r.o[0] - c[0], r.o[1] - c[1], r.o[2] - c[2]};
    double a = r.d[0] * r.d[0] + r.d[1] * r.d[1] + r.d[2] * r.d[2];
    double b = oc[0] * r.d[0] + oc[1] * r.d[1] + oc[2] * r.d[2];
    double cc = oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2] - radius * radius;
    double disc = b * b - a * cc;
    if (disc < 0 || a == 0) {
        return -1;
    }
    double s = std::sqrt(disc);
    for (double t : {(-b - s) / a, (-b + s) / a}) {
        if (t > lo && t < hi) {
            return t;
        }
    }
    return -1;
}

// The entry (or, from inside, the exit) distance in (lo, hi) of a solid box, or -1.
inline double boxHit(const Ray& r, const double mn[3], const double mx[3], double lo, double hi) {
    double tNear = -1e300, tFar = 1e300;
    for (int k = 0; k < 3; ++k) {
        if (r.d[k] == 0) {
            if (r.o[k] < mn[k] || r.o[k] > mx[k]) {
                return -1;
            }
            continue;
        }
        double t0 = (mn[k] - r.o[k]) / r.d[k], t1 = (mx[k] - r.o[k]) / r.d[k];
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        tNear = std::max(tNear, t0);
        tFar = std::min(tFar, t1);
    }
    if (tNear > tFar) {
        return -1;
    }
    if (tNear > lo && tNear < hi) {
        return tNear;
    }
    if (tFar > lo && tFar < hi) {
        return tFar;
    }
    return -1;
}

// What a primitive's box test says in double precision: 1 crossed, 0 missed, -1 too close to
// call.
inline int boxCrossed(const Ray& r, const Box& b, double lo, double hi) {
    double tNear = lo, tFar = hi;
    for (int k = 0; k < 3; ++k) {
        if (r.d[k] == 0) {
            if (r.o[k] < b.min[k] || r.o[k] > b.max[k]) {
                return 0;
            }
            continue;
        }
        double t0 = (b.min[k] - r.o[k]) / r.d[k], t1 = (b.max[k] - r.o[k]) / r.d[k];
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        tNear = std::max(tNear, t0);
        tFar = std::min(tFar, t1);
    }
    double margin = 1e-4 * (std::fabs(tFar) + std::fabs(tNear)) + 1e-6;
    if (tNear < tFar - margin) {
        return 1;
    }
    return tNear > tFar + margin ? 0 : -1;
}

// Ids a collect query's primitives append: the collector's entries point at one of these.
struct CollectedIds {
    std::vector<int> ids;
};

// A sphere or a solid box: intersect keeps the nearest surface in (tMin, tMax) not beyond
// hitDistance; in collect mode it appends its id.
class ShapePrimitive : public DynamicPrimitive<StaticBox> {
public:
    ShapePrimitive(int id, Vector centre, float size, bool sphere)
        : id_(id), sphere_(sphere), size_(size) {
        c_[0] = centre.x;
        c_[1] = centre.y;
        c_[2] = centre.z;
    }
    int intersect(RaycastQuery& q) override {
        calls.fetch_add(1, std::memory_order_relaxed);
        if (q.collector) {
            static_cast<CollectedIds*>(q.collector->entries)->ids.push_back(id_);
            return 0;
        }
        double t = reference(rayOf(q), q.tMin, std::min(q.tMax, q.hitDistance));
        if (t < 0) {
            return 0;
        }
        q.hitDistance = float(t);
        q.hitPrimitive = this;
        return 1;
    }
    // The reference answer, the same arithmetic the tests' brute force uses.
    double reference(const Ray& r, double lo, double hi) const {
        if (sphere_) {
            return sphereHit(r, c_, size_, lo, hi);
        }
        double mn[3] = {c_[0] - size_, c_[1] - size_, c_[2] - size_};
        double mx[3] = {c_[0] + size_, c_[1] + size_, c_[2] + size_};
        return boxHit(r, mn, mx, lo, hi);
    }
    StaticBox computeBounds() override {
        return StaticBox(Vector(float(c_[0] - size_), float(c_[1] - size_), float(c_[2] - size_)),
                         Vector(float(c_[0] + size_), float(c_[1] + size_), float(c_[2] + size_)));
    }
    bool flag17() override { return true; }
    int id() const { return id_; }
    std::atomic<int> calls{0};

private:
    int id_;
    bool sphere_;
    double size_;
    double c_[3];
};

// A sphere moving linearly from centre0 at time 0 to centre1 at time 1, alive over [start, end).
class MovingSphere : public DynamicPrimitive<MovingBox> {
public:
    MovingSphere(Vector c0, Vector c1, float radius, float start = 0.0f, float end = 1.0f)
        : c0_(c0), c1_(c1), r_(radius), start_(start), end_(end) {}
    int intersect(RaycastQuery& q) override {
        calls.fetch_add(1, std::memory_order_relaxed);
        if (!(q.time >= start_ && q.time < end_)) {
            return 0;
        }
        Vector c = c0_ + (c1_ - c0_) * q.time;
        double cd[3] = {c.x, c.y, c.z};
        double t = sphereHit(rayOf(q), cd, r_, q.tMin, std::min(q.tMax, q.hitDistance));
        if (t < 0) {
            return 0;
        }
        q.hitDistance = float(t);
        q.hitPrimitive = this;
        return 1;
    }
    MovingBox computeBounds() override {
        MovingBox b;
        b.startTime = start_;
        b.endTime = end_;
        Vector v = c1_ - c0_;
        b.position = StaticBox(c0_ - Vector(r_, r_, r_), c0_ + Vector(r_, r_, r_));
        b.velocity = StaticBox(v, v);
        return b;
    }
    std::atomic<int> calls{0};

private:
    Vector c0_, c1_;
    float r_, start_, end_;
};

// An expandable primitive (canUnload 1): its box holds the children it builds on load.
class ExpandingPrimitive : public DynamicPrimitive<StaticBox> {
public:
    explicit ExpandingPrimitive(std::vector<ShapePrimitive*> children)
        : children_(std::move(children)) {
        for (ShapePrimitive* c : children_) {
            box_.add(c->computeBounds());
        }
    }
    int canUnload() override { return 1; }
    int buildChildren(PrimitiveManager& manager, int threadIndex) override {
        builds.fetch_add(1);
        uint32_t first = manager.newIds(0);
        for (ShapePrimitive* c : children_) {
            manager.registerChild(threadIndex, c, this, first);
        }
        manager.newIds(uint32_t(children_.size()));
        return int(children_.size());
    }
    int releaseChildren(PrimitiveManager& manager) override {
        releases.fetch_add(1);
        for (ShapePrimitive* c : children_) {
            manager.unregisterChild(0, c);
        }
        return 0;
    }
    int intersect(RaycastQuery&) override {
        direct.fetch_add(1);
        return 0;
    }
    StaticBox computeBounds() override { return box_; }
    std::atomic<int> builds{0};
    std::atomic<int> releases{0};
    std::atomic<int> direct{0};

private:
    std::vector<ShapePrimitive*> children_;
    StaticBox box_;
};

} // namespace KUtils::testing
