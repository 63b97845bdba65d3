// The render ramps: MultiCurve, a list of typed points (Linear and Spline keys, Bezier keys
// with their handles as points of their own) evaluated per shading sample, and Gradient, colour
// keys at positions interpolated in eight modes. Pure data and arithmetic: evaluation only
// reads, edits run alone. Structural edits of a curve undo themselves when the result breaks
// the layout rules (isValid).
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/util/trn_spline.h"

#include <cfloat>
#include <cstdint>

namespace IxtRamps {

enum MultiCurvePointType : int32_t {
    Linear = 1,
    Spline = 3,
    FreeBezier = 4,
    SmoothBezier = 5,
    InHandle = 6,
    OutHandle = 7,
};

inline bool isBezierKey(int t) {
    return t == FreeBezier || t == SmoothBezier;
}
inline bool isHandle(int t) {
    return t == InHandle || t == OutHandle;
}

struct MultiCurvePoints {
    TRNUtils::TrnArray<MultiCurvePointType> types;
    TRNUtils::TrnArray<float> x;
    TRNUtils::TrnArray<float> y;
    TRNUtils::TrnArray<bool> selected;

    // Same count, types, x and y (exact); selection ignored.
    static bool equals(const MultiCurvePoints& a, const MultiCurvePoints& b);
};

struct CurveSamples {
    TRNUtils::TrnArray<float> x;
    TRNUtils::TrnArray<float> y;
    // The line through the samples around x; the ends extrapolate.
    float evaluate(float x) const;
};

struct CurveSet {
    CurveSamples samples;
    TRNUtils::TrnSpline xSpline;
    TRNUtils::TrnSpline ySpline;
};

class MultiCurve : public MultiCurvePoints {
public:
    MultiCurve() = default;
    // Points and range; the copy's cache is empty.
    MultiCurve(const MultiCurve& other);
    // The points only.
    MultiCurve& operator=(const MultiCurve& other);

    int pointCount() const { return types.count; }
    void insertPoint(int index, int type, float px, float py);
    void removePoint(int index);
    void resize(int n, float px, float py, int type, bool sel);
    // At the sorted place; -1 (unchanged) when the curve would be invalid.
    int addPoint(float px, float py, int type);
    bool setPointType(int index, int type, float width, int ignored, int mode);
    void deleteSelectedPoints();
    int offsetPoints(float dx, float dy, int tracked, const uint8_t* flags, int mode);
    int offsetSelectedPoints(float dx, float dy, int tracked, int mode);
    void sortPoints();
    bool isValid() const;
    void rebuildSplines();
    // Mode 2 clamps outside the points.
    float evaluate(float px, int mode) const;
    int handleKeyIndex(int index) const;
    int inHandleIndex(int index) const;
    int outHandleIndex(int index) const;
    void clearSelection();
    bool hasSelection() const;
    int selectedCount() const;
    int selectionBounds(float* minXY, float* maxXY) const;

    float minX = -FLT_MAX, minY = -FLT_MAX, maxX = FLT_MAX, maxY = FLT_MAX;
    CurveSet cache;

private:
    void swapPoints(int i, int j);
    void restore(const MultiCurvePoints& copy);
    MultiCurvePoints copyPoints() const;
    float sideValue(int key, int other, float px, bool left) const;
};

class Gradient {
public:
    Gradient();
    Gradient(const Gradient&) = delete;
    Gradient& operator=(const Gradient&) = delete;
    ~Gradient();

    Gradient& assign(const Gradient& other);
    int addKey(float position, const float* colour);
    void deleteSelectedKeys();
    int moveSelectedKeys(float offset, int tracked);
    void sortKeys();
    void evaluate(float p, float* colour) const;
    void clearSelection();
    bool hasSelection() const;
    bool isValidKey(int index) const { return index >= 0 && index < positions.count; }
    int keyCount() const { return positions.count; }
    static bool equals(const Gradient& a, const Gradient& b);

    TRNUtils::TrnSpline positions;
    TRNUtils::TrnSpline colours[3];
    unsigned char* buffer = nullptr; // owned; no operation here fills it
    TRNUtils::TrnArray<bool> selected;
    int32_t mode = 7;

private:
    void prepareAll();
    void swapKeys(int i, int j);
};

} // namespace IxtRamps
