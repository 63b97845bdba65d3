// The composite diagram control of the volume grid's render rollouts: an optional curve editor,
// an optional colour-gradient strip, the X and Y edit boxes of the single selected key and an
// "Expand" button that opens a large copy of the whole control in a window of the host's. The
// composite owns what its children share: the view, the settings, the change listeners and
// the link between a small control and its expanded copy.
//
// Everything runs on the host's UI thread (the GUI handler in mode 0); listener calls are
// synchronous. The creator owns the composite and deletes it; the composite destroys its
// children. A child whose window the back end destroys first tells the composite, which never
// touches it again.
#pragma once

#include "fluid/ui/diagram_raster.h"
#include "fluid/ui/diagram_view.h"
#include "fluid/ui/gen_wnd.h"
#include "fluid/util/ramps.h"
#include "fluid/util/trn_array.h"

namespace TRNGUI {
class TorvaneCurveControl;
class TorvaneMulticurveEditor;
class TorvaneColorGradient;
} // namespace TRNGUI

namespace IxtRamps {

// The expanded window (the host side implements it). windowRect is false when no window is
// open.
class RampUiExpandInterface {
public:
    virtual ~RampUiExpandInterface() = default;
    virtual bool create(TRNGUI::GUIHandler* guiHandler, const char* title, int x, int y, int width,
                        int height, bool hasCurve, bool hasGradient,
                        TRNGUI::TorvaneCurveControl* smallControl) = 0;
    virtual void destroy() = 0;
    virtual TRNGUI::TorvaneCurveControl* control() = 0;
    virtual bool windowRect(int& x, int& y, int& width, int& height) = 0;
};

class RampUiExpandAllocatorInterface {
public:
    virtual ~RampUiExpandAllocatorInterface() = default;
    virtual RampUiExpandInterface* allocate() = 0;
    virtual void release(RampUiExpandInterface* expanded) = 0;
};

} // namespace IxtRamps

namespace TRNGUI {

// Change phases: 0 a drag begins, 1 the data changed during it, 2 it ended, 3 a single
// finished edit.
class DiagramIntegrator {
public:
    virtual ~DiagramIntegrator() = default;
    virtual void curveChanged(IxtRamps::MultiCurve&, int) {}
    virtual void gradientChanged(IxtRamps::Gradient&, int) {}
    virtual void detach() {}
};

constexpr int kXEditId = 11001;
constexpr int kYEditId = 11002;
constexpr int kExpandButtonId = 11003;

// A plain child of the composite (label, edit box, button) that tells the composite when the
// back end destroys it.
class DiagramChild final : public GenWnd {
public:
    explicit DiagramChild(GenWnd** slot) : m_slot(slot) {}
    void OnDestroy() override;

private:
    GenWnd** m_slot;
};

class TorvaneCurveControl : public GenWnd {
public:
    TorvaneCurveControl();
    // Detaches the listeners, closes an open expanded window, deletes the allocator and
    // destroys the children and the window.
    ~TorvaneCurveControl() override;

    // Builds the control and its children, applies the settings and lays the children out.
    // Takes the allocator (deleted with the control, also when the creation fails). False when
    // the composite's window could not be made.
    bool create(GUIHandler* guiHandler, const DiagramSettings& settings, const char* title,
                GenWnd* parent, int x, int y, int width, int height, bool hasCurve,
                bool hasGradient, IxtRamps::RampUiExpandAllocatorInterface* expandAllocator,
                TorvaneCurveControl* smallControl);

    void applySettings(const DiagramSettings& settings);
    DiagramSettings getSettings() const { return settings; }
    // Of the open expanded copy when there is one (the data the user edits there).
    IxtRamps::MultiCurve* curve();
    IxtRamps::Gradient* gradientData();
    void setCurve(const IxtRamps::MultiCurve& curve, bool fit, bool thisOnly);
    void setGradient(const IxtRamps::Gradient& gradient, bool fit, bool thisOnly);
    void addListener(DiagramIntegrator* listener);
    void clearListeners();
    void setTitle(const char* text);
    void notifyCurve(int phase);
    void notifyGradient(int phase);
    void fitAll();
    void clampView(bool redraw);
    void redraw(bool curvePart, bool gradientPart, bool now);
    bool isExpanded() const { return expanded != nullptr; }
    void toggleExpand();

    // Disabled, showing an open expanded copy, or a copy whose small control is disabled.
    bool isActive();
    // Enables and fills the edit boxes for exactly one selected point, else empties and
    // disables them.
    void updateEditBoxes();
    // The UI scale factor, at least 1.
    static float uiScale();
    // An expanded copy saves its window's place into the small control (x, y, size / scale);
    // false when no window is open.
    bool saveExpandedGeometry();

    // GenWnd hooks.
    // Nothing: the creator deletes the control. An expanded copy whose window went has the
    // object holding it released here, the back end's last touch.
    void Release() override;
    void OnDestroy() override;
    int OnSize(int width, int height) override;
    int OnCommand(int code, int id) override;

    DiagramView view;
    DiagramSettings settings;
    TorvaneMulticurveEditor* editor = nullptr;
    TorvaneColorGradient* gradient = nullptr;
    GenWnd* xLabel = nullptr;
    GenWnd* yLabel = nullptr;
    GenWnd* xEdit = nullptr;
    GenWnd* yEdit = nullptr;
    GenWnd* expandButton = nullptr;
    TRNUtils::TrnArray<DiagramIntegrator*> listeners;
    TorvaneCurveControl* smallControl = nullptr;
    bool isExpandedCopy = false;
    IxtRamps::RampUiExpandAllocatorInterface* expandAllocator = nullptr;
    IxtRamps::RampUiExpandInterface* expanded = nullptr;

private:
    void commitEdit();
    void layout(int width, int height);
    // The expanded copy's window went: the small control takes the data back.
    void collapseIntoSmall();
    void destroyChildren();
    GenWnd* makeChild(GenWnd** slot, const char* cls, const char* text, unsigned long style, int id,
                      int width, int height);

    bool m_releaseWhenDone = false;
    bool m_dying = false;
};

// The curve area of a composite: shows one curve and edits it with the mouse, one key and a
// popup menu; every edit goes through the curve model and reaches the listeners with a phase.
class TorvaneMulticurveEditor : public GenWnd {
public:
    enum DragState {
        Idle = 0,
        RubberBand = 1,
        KeyPressed = 2,
        KeyDragging = 3,
        ScaleHandlePressed = 4,
        Scaling = 5
    };

    explicit TorvaneMulticurveEditor(TorvaneCurveControl* owner);
    ~TorvaneMulticurveEditor() override;

    void setCurve(const IxtRamps::MultiCurve& curve, bool fit);
    int addPointAt(int px, int py);
    void fitSelection();
    void zoomAround(float vx, float vy, float fx, float fy);
    // The point under pixel (x, y) within radius pixels, in list order; -1 when none.
    int hitTest(int x, int y, float radius) const;
    // The scale box in pixels (left, top, right, bottom) and its handles; false with fewer
    // than two selected points.
    bool scaleBox(int box[4], Point& handle1, Point& handle2) const;
    void copy();
    void paste();

    void OnDestroy() override;
    int OnSize(int width, int height) override;
    int OnMouseMove(int x, int y, int ctrl, int shift) override;
    int OnMouseLeave(int x, int y, int ctrl, int shift) override;
    int OnLButtonDown(int x, int y, int ctrl, int shift) override;
    int OnLButtonUp(int x, int y, int ctrl, int shift) override;
    int OnMButtonDown(int x, int y, int ctrl, int shift) override;
    int OnMButtonUp(int x, int y, int ctrl, int shift) override;
    int OnRButtonDown(int x, int y, int ctrl, int shift) override;
    int OnMouseWheel(int delta, int x, int y) override;
    int OnLButtonDblClk(int x, int y, int ctrl, int shift) override;
    int OnCommand(int code, int id) override;
    int OnKeyUp(int key) override;
    int OnPaint(PaintStruct* context) override;
    // A drag ended without its button release (capture lost): the drag ends as a release would.
    int OnCaptureChanged() override;

    TorvaneCurveControl* owner;
    bool mouseCaptured = false;
    GenWnd* captureTarget = nullptr;
    bool panning = false;
    float panStartPixel[2] = {0, 0};
    float panStartValue[2] = {0, 0};
    int dragState = Idle;
    int lastMouse[2] = {0, 0};
    int menuPosition[2] = {0, 0};
    int draggedPoint = -1;
    float rubberBand[4] = {0, 0, 0, 0};
    float pressPosition[2] = {0, 0};
    bool scaleMode = false;
    float scalePivot[2] = {0, 0};
    float scaleSize[2] = {0, 0};
    IxtRamps::MultiCurve dragSnapshot;
    IxtRamps::MultiCurve curve;
    PaintStruct* memoryPaint = nullptr;
    DiagramRaster raster;
    int widthPx = 0;
    int heightPx = 0;

    // Pixel position of a value-space point in this editor.
    Point pixelOf(float x, float y) const;
    // Value-space point under pixel (x, y).
    void valueAt(float px, float py, float& vx, float& vy) const;

private:
    bool active();
    void redrawGroup();
    void notify(int phase);
    void endDrag();
    void scaleTo(float vx, float vy);
    void dropPaint();

    bool m_releasing = false; // inside our own ReleaseMouse
};

// Opens a colour chooser for the owner's strip with a starting colour; the chooser later sets
// the selected keys' colour through the strip's setSelectedColor. The host side provides it.
class TorvaneColorGradientColorSelectorInterface {
public:
    virtual ~TorvaneColorGradientColorSelectorInterface() = default;
    virtual void pickColor(TorvaneCurveControl* owner, float rgb[3]) = 0;
};

// The colour-gradient strip of a composite: the gradient as vertical colour lines across the
// composite's horizontal view, triangle markers for its keys; select, drag, add, delete, copy,
// paste, pan and zoom horizontally, and a new colour for the selected keys through the colour
// selector. Every edit reaches the composite's listeners with a phase.
class TorvaneColorGradient : public GenWnd {
public:
    enum DragState { Idle = 0, RubberBand = 1, KeyPressed = 2, KeyDragging = 3 };

    explicit TorvaneColorGradient(TorvaneCurveControl* owner);
    ~TorvaneColorGradient() override;

    // The window at (0, 0), class "DiagramCurve", style 8 with an owner, 5637 without.
    bool create(GUIHandler* guiHandler, TorvaneCurveControl* owner, int width, int height);
    void setGradient(const IxtRamps::Gradient& gradient, bool fit);
    void setSelectedColor(const float rgb[3], int phase, bool restoreBackup);
    void fitSelection();
    int addKeyAt(int px);
    // The first key whose column is within keyRadius * s of column x; -1 when none.
    int hitTest(int x) const;
    int columnOf(float position) const;
    float valueAtColumn(float px) const;
    void copy();
    void paste();

    void OnDestroy() override;
    int OnSize(int width, int height) override;
    int OnMouseMove(int x, int y, int ctrl, int shift) override;
    int OnMouseLeave(int x, int y, int ctrl, int shift) override;
    int OnLButtonDown(int x, int y, int ctrl, int shift) override;
    int OnLButtonUp(int x, int y, int ctrl, int shift) override;
    int OnMButtonDown(int x, int y, int ctrl, int shift) override;
    int OnMButtonUp(int x, int y, int ctrl, int shift) override;
    int OnRButtonDown(int x, int y, int ctrl, int shift) override;
    int OnMouseWheel(int delta, int x, int y) override;
    int OnLButtonDblClk(int x, int y, int ctrl, int shift) override;
    int OnCommand(int code, int id) override;
    int OnKeyUp(int key) override;
    int OnPaint(PaintStruct* context) override;
    // A drag ended without its button release: it ends as a release would.
    int OnCaptureChanged() override;

    TorvaneCurveControl* owner;
    bool mouseCaptured = false;
    GenWnd* captureTarget = nullptr;
    TorvaneColorGradientColorSelectorInterface* colorSelector = nullptr;
    IxtRamps::Gradient gradient;
    IxtRamps::Gradient colorBackup;
    bool panning = false;
    int dragState = Idle;
    int lastMouse[2] = {0, 0};
    int menuPosition[2] = {0, 0};
    int draggedKey = -1;
    float pressX = 0;
    float bandX0 = 0, bandX1 = 0;
    PaintStruct* memoryPaint = nullptr;
    int widthPx = 0;
    int heightPx = 0;

private:
    bool active();
    void notify(int phase);
    void dropPaint();
    void openSelector(const float rgb[3]);

    bool m_releasing = false;
};

} // namespace TRNGUI
