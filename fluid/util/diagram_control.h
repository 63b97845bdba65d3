// CDiagramControl: the curve editor, a MultiPoint window showing a function curve over a zoomable,
// pannable view with linear or logarithmic axes. The curve is a Bezier chain with handles or (in
// spline mode) an x and a y spline through the points; the value points are the points in value
// coordinates, one per model entry. ".dgm" files. Usable without a window as a converter between
// value points and the curve models (setPointCount, setPoint, syncPoints, pointNormalized,
// evaluate): those never touch the window layer.
#pragma once

#include "fluid/util/multi_point.h"
#include "fluid/util/trn_spline.h"

#include <cstdint>
#include <string>

namespace TRNUtils {

class CDiagramControl : public MultiPoint {
public:
    // Style bits.
    static constexpr int32_t kUnclampedDrag = 0x1;
    static constexpr int32_t kFreeOrder = 0x2;
    static constexpr int32_t kClampedSplines = 0x4;
    static constexpr int32_t kLogX = 0x8;
    static constexpr int32_t kLogY = 0x10;
    static constexpr int32_t kClampedInverse = 0x20;
    static constexpr int32_t kLimitY = 0x100;
    static constexpr int32_t kSplineMode = 0x200;
    static constexpr int32_t kPanning = 0x10000;
    static constexpr int32_t kXExtentDrag = 0x20000;
    static constexpr int32_t kYExtentDrag = 0x40000;
    static constexpr int32_t kMovesCurve = 0x80000;
    // Commands beyond MultiPoint's.
    static constexpr int kSmooth = 61696;
    static constexpr int kToggleLogX = 61697;
    static constexpr int kToggleLogY = 61698;
    static constexpr int32_t kFileMagic = 56320;
    static constexpr int kMargin = 18;

    struct ValuePoint {
        float x, y;
    };

    CDiagramControl();
    ~CDiagramControl() override;

    // Sets the low 16 style bits; outside spline mode the Bezier curve is constrained exactly
    // when kFreeOrder is clear.
    void setStyle(int style16);
    bool splineMode() const { return (style & kSplineMode) != 0; }
    // Resizes the value points and the active model (false, with the TrnArray message, for a
    // negative n); clears the selection.
    bool setPointCount(int n);
    // Index outside the count: ignored. With sync, syncPoints (0).
    void setPoint(int index, float x, float y, bool sync);
    // 1: value points from the model; 0: the model from the value points (sorted by x in spline
    // mode unless kFreeOrder).
    void syncPoints(int direction);
    void syncAndRedraw(int direction);
    void pointNormalized(int index, float* x, float* y) const;
    // The view mapping of a normalised coordinate on an axis (0 x, 1 y), and its inverse.
    float toValue(float n, int axis) const;
    float toNormalized(float v, int axis) const;
    float evaluate(float x) const;

    // MultiPoint.
    int hitTest(KovaOS::POINT p) override;
    int pointCount() override { return values.count; }
    void pointScreenPosition(KovaOS::POINT* out, int index) override;
    void addMenuItems(KovaOS::HMENU menu) override;
    void getRange(int axis, float* minimum, float* maximum) override;
    void setRange(int axis, float minimum, float maximum, bool notify, bool direction) override;
    void setMarkedRange(float a, float b) override;
    void fitInView() override;
    virtual void unusedHook() {}

    // Window handlers.
    void onNcCreate(KovaOS::CreateStruct* cs) override;
    void onPaint(KovaOS::PAINTSTRUCT* ps) override;
    void onMouseMove(int x, int y, uint32_t keys) override;
    void onLButtonDown(int x, int y, uint32_t keys) override;
    void onMButtonDown(int x, int y, uint32_t keys) override;
    void onLButtonUp(int x, int y, uint32_t keys) override;
    void onMButtonUp(int x, int y, uint32_t keys) override;
    void onLButtonDblClk(int x, int y, uint32_t keys) override;
    void onMouseWheel(int x, int y, uint32_t keys, int delta) override;
    void onCommand(int id) override;
    bool onSetCursor(HWND under, int hitTest, int mouseMessage) override;
    void onKeyDown(int key, uint32_t data) override;

    void deleteSelected();
    // Adds a point at a client point (y from the bottom); its index, or -1 when none was added.
    int addPointAt(KovaOS::POINT p, bool onCurve);
    void editCoordinates();
    // ".dgm": false (with the message box) for a file that cannot be opened or created, a bad
    // magic or a count the file cannot hold (the control unchanged); a file that ends early
    // keeps what was read.
    bool loadFile(const std::string& path);
    bool saveFile(const std::string& path);

    // A grid label: "%.1fM  ", "%.1fK  " or "%g  ".
    static std::string labelText(double v);

    float view[4] = {0.0f, 0.0f, 1.0f, 1.0f}; // x origin, y origin, x extent, y extent
    float marked[2];
    float settings[4] = {1.0f, 1.0f, 0.0625f, 0.25f};
    Bezier bezier;
    TrnSpline xSpline, ySpline;
    TrnArray<ValuePoint> values;
    int32_t style = 0;

private:
    float& origin(int axis) { return view[axis]; }
    float& extent(int axis) { return view[2 + axis]; }
    bool logAxis(int axis) const { return (style & (axis ? kLogY : kLogX)) != 0; }
    int64_t notify(uint32_t code, int64_t value) { return hwnd ? notifyParent(code, value) : 0; }
    void setCurrentIndex(int index);
    void setSplineFlags();
    void sortSplinePoints();
    void selectOnly(int index);
    void dragPoint(int x, int y);
    void limitYView();
    void paintGrid(int axis);
    void paintCurve();
    void paintMarks();
    int pixelOf(float axisValue, int axis) const;

    KovaOS::POINT m_press{0, 0};
    KovaOS::POINT m_last{0, 0};
    bool m_dragLive = false;
};

// Registers "DiagramControl" and "trn_color_gradient_control" (background 6) with factories
// making the two controls.
bool registerControlClasses(KovaOS::HINSTANCE instance);

} // namespace TRNUtils
