// TrnSpline: a cubic spline through values parameterised by their index (key i at parameter
// i), with Hermite coefficients per key; Bezier: a chain of cubic Bezier segments stored as
// (in-handle, key, out-handle) triples. Both only read while evaluating, so prepared curves may
// be evaluated from many threads; editing runs alone.
#pragma once

#include "fluid/util/trn_array.h"

#include <cstdint>
#include <cstdio>

namespace TRNUtils {

class TrnSpline {
public:
    static constexpr int32_t kPeriodic = 1;
    static constexpr int32_t kMonotone = 2;
    static constexpr int32_t kClampedParameter = 4;
    static constexpr int32_t kClampedInverse = 8;

    struct Key {
        float a, b, c, v; // v the value; a, b, c the cubic of the segment starting here
    };

    TrnSpline() = default;
    TrnSpline(const TrnSpline& other);
    TrnSpline& operator=(const TrnSpline& other);
    virtual ~TrnSpline();

    void addKey(float value, bool prepareNow = true);
    // Before index (0 <= index <= count, else nothing).
    void insertKey(int index, float value, bool prepareNow = true);
    // 0 <= index < count, else nothing.
    void removeKey(int index, bool prepareNow = true);
    // Frees an owned array; count and capacity 0, flags stay.
    void clear();
    // n uninitialised keys (capacity n).
    Key* setKeyCount(int n);

    // The tangent of key i by the Catmull-Rom or monotone rule.
    float tangent(int i) const;
    void prepare();
    float evaluate(float u) const;
    float derivative(float u) const;
    // The parameter whose value is x, for monotone values. A zero end tangent gives that end's
    // parameter instead of dividing by it.
    float inverse(float x) const;

    // The record: count, flags (int32), then count keys of four floats, little-endian. write
    // answers the stream's error indicator.
    int write(FILE* file) const;
    // Replaces the spline by a record; false, with the spline as it was, for a negative count,
    // a count the stream cannot hold (16 bytes a key) or a short read.
    bool read(FILE* file);

    Key* keys = nullptr;
    int32_t count = 0;
    int32_t capacity = 0; // negative: the keys are on loan and never freed
    int32_t flags = 0;

private:
    void reserve(int n);
    float wrapped(float u) const;
};

class Bezier {
public:
    static constexpr int32_t kConstrained = 1;

    struct Point {
        float x = 0.0f;
        float y = 0.0f;
        int32_t flags = 1; // bit 0 on a key: smooth
    };
    struct Location {
        int segment; // a key's point index; -1 before the first key, -2 after the last, -3 invalid
        float t;
    };

    // On a span of n points, so that callers can evaluate points they hold elsewhere.
    static Location locate(const Point* p, int n, float x);
    static float component(const Point* p, int n, int segment, float t, int axis);

    Location locate(float x) const { return locate(points.data, points.count, x); }
    float component(int segment, float t, int axis) const {
        return component(points.data, points.count, segment, t, axis);
    }
    float evaluate(float x) const;
    void pointAt(float u, float& x, float& y) const;
    void tangentAt(int segment, float t, float& dx, float& dy) const;
    // A key with two handles at x; its point index, -1 for an invalid curve, 0 when the curve is
    // not constrained.
    int insertKeyAt(float x, float y, bool onCurve);
    void setPoint(int index, float x, float y);
    // Cuts a proposed x offset of point index to what the constraints allow; true when cut.
    bool constrainDelta(int index, float& dx) const;
    // Shortens a handle that crosses its neighbouring key in x; true when changed.
    bool clampHandle(int index);

    int32_t flags = 0;
    TrnArray<Point> points;

private:
    bool valid() const { return points.count > 0 && points.count % 3 == 0; }
};

} // namespace TRNUtils
