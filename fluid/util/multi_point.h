// MultiPoint: the base control of the module's point editors (the diagram and gradient
// controls). It keeps the current point, the per-point selection, rubber-band selection, the
// context menu, the mark size (per window class in the registry), the notifications to the parent
// and the Alt-key zoom; the points, their drawing and the menu commands but "Mark size..." are
// the subclasses'. Coordinates are the window wrapper's (y turned for y-up surfaces).
#pragma once

#include "fluid/util/ci_wnd.h"
#include "fluid/util/trn_array.h"

#include <cstdint>

namespace TRNUtils {

class MultiPoint : public CIWnd {
public:
    // Interaction flags.
    static constexpr int32_t kAltZoom = 1;
    static constexpr int32_t kRubberBand = 2;
    static constexpr int32_t kDragging = 4;
    static constexpr uintptr_t kZoomTimer = 64052;
    // Context-menu commands.
    static constexpr int kDeleteSelected = 61440;
    static constexpr int kFitInView = 61441;
    static constexpr int kClearAll = 61442;
    static constexpr int kEditMark = 61443;
    static constexpr int kAddMark = 61444;
    static constexpr int kSaveToFile = 61445;
    static constexpr int kLoadFromFile = 61446;
    static constexpr int kMarkSize = 61447;
    // Notification codes (notifyParent).
    enum Code {
        kEditBegins = 1,
        kEditEnds = 2,
        kPointMoved = 3,
        kPointAdded = 4,
        kPointDeleted = 5,
        kRangeChanged = 6,
        kAllReplaced = 7,
        kPointEdited = 8,
        kCtrlChangeBegins = 9,
        kCtrlChangeEnds = 10,
        kCurrentChanged = 11,
    };

    MultiPoint();
    ~MultiPoint() override;

    void onCreate(KovaOS::CreateStruct* cs) override;
    void onMouseMove(int x, int y, uint32_t keys) override;
    void onLButtonDown(int x, int y, uint32_t keys) override;
    void onRButtonDown(int x, int y, uint32_t keys) override;
    void onLButtonUp(int x, int y, uint32_t keys) override;
    void onCommand(int id) override;
    bool preTranslate(KovaOS::UINT* msg, KovaOS::WPARAM* w, KovaOS::LPARAM* l) override;

    virtual int hitTest(KovaOS::POINT p) = 0;
    virtual int pointCount() = 0;
    virtual void pointScreenPosition(KovaOS::POINT* out, int index) = 0;
    virtual void addMenuItems(KovaOS::HMENU menu) {}
    virtual void getRange(int axis, float* minimum, float* maximum) {}
    virtual void setRange(int axis, float minimum, float maximum, bool notify, bool sync) {}
    virtual void setMarkedRange(float a, float b) {}
    virtual void fitInView() {}

    // The selection entry of a point: 0 outside the array.
    int isSelected(int index) const;
    // pointCount entries, all 0.
    void clearSelection();
    // "%.2f" of the ranges into the parent's items named by rangeIds.
    void showRange();
    // The current index; code 11 through the owner when it changes.
    void setCurrent(int index);
    void redraw(bool erase = false);
    // The registry key of this window's class: "software\zudozedido\MP\CLASS".
    std::u16string registryKey() const;

    int32_t interaction = 0;
    int32_t current = -1;
    MultiPoint* owner = this;
    uint32_t markSize = 9;
    KovaOS::POINT anchor{0, 0};
    KovaOS::POINT currentPoint{0, 0};
    KovaOS::POINT menuPoint{0, 0};
    TrnArray<int32_t> selection;
    int32_t rangeIds[4] = {0, 0, 0, 0};

private:
    void ensureSelection();
    void stopZoom();
    void markSizeDialog();
};

} // namespace TRNUtils
