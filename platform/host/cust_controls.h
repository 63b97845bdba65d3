// The host's custom buttons and spinners over the window layer's button and spinner controls,
// and the drag-and-drop manager a button may carry. Nothing is painted or dragged by a mouse:
// the controls keep what a module set, so listings, the tool's drop action and tests can use it.
#pragma once

#include "platform/host/max_types.h"
#include "platform/os/win32/window_class.h"

#include <string>

class ReferenceTarget;

using POINT = KovaOS::POINT;

// Who owns the slot a drag manager serves.
constexpr int OWNER_MEDIT_SAMPLE = 0;
constexpr int OWNER_NODE = 1;
constexpr int OWNER_MTL_TEX = 2;
constexpr int OWNER_SCENE = 3;
constexpr int OWNER_BROWSE_NEW = 4;
constexpr int OWNER_BROWSE_LIB = 5;
constexpr int OWNER_BROWSE_MEDIT = 6;
constexpr int OWNER_BROWSE_SCENE = 7;

// A drag-and-drop manager; every operation answers neutrally unless overridden.
class DADMgr {
public:
    // The super class of what a drag from hwnd at p would carry (0: nothing).
    virtual SClass_ID GetDragType(HWND hwnd, POINT p) { return 0; }
    virtual BOOL IsNew(HWND hwnd, POINT p, SClass_ID type) { return FALSE; }
    virtual BOOL OkToDrop(ReferenceTarget* dropThis, HWND hfrom, HWND hto, POINT p, SClass_ID type,
                          BOOL isNew = FALSE) {
        return FALSE;
    }
    virtual int SlotOwner() { return OWNER_MTL_TEX; }
    virtual ReferenceTarget* GetInstance(HWND hwnd, POINT p, SClass_ID type) { return nullptr; }
    virtual ReferenceTarget* GetInstanceEx(HWND hwnd, POINT p, SClass_ID type) {
        return GetInstance(hwnd, p, type);
    }
    virtual void Drop(ReferenceTarget* dropThis, HWND hwnd, POINT p, SClass_ID type,
                      DADMgr* srcMgr = nullptr, BOOL bSrcClone = FALSE) {}
    virtual BOOL OkToDrag(HWND hwnd, POINT p) { return TRUE; }
    virtual BOOL SameWinDragAndDrop() { return FALSE; }
    virtual BOOL AutoTooltip() { return FALSE; }

protected:
    virtual ~DADMgr() = default;
};

// A button control's custom interface: its text, check state, drag manager and bitmap style.
class ICustButton {
public:
    virtual void SetText(const MCHAR* text) = 0;
    // Writes at most size - 1 units and a terminator.
    virtual void GetText(MCHAR* text, int size) = 0;
    virtual void SetDADMgr(DADMgr* mgr) = 0;
    virtual DADMgr* GetDADMgr() = 0;
    virtual void SetCheck(BOOL on) = 0;
    virtual BOOL IsChecked() = 0;
    virtual void SetBitmapStyle(BOOL on) = 0;
    virtual BOOL IsBitmapStyle() = 0;
    virtual void Redraw() = 0;

protected:
    virtual ~ICustButton() = default;
    friend void ReleaseICustButton(ICustButton* button);
};

// A spinner control's custom interface: its value and the value a right click restores.
class ISpinnerControl {
public:
    virtual float GetFVal() = 0;
    virtual int GetIVal() = 0;
    virtual void SetValue(float v, int notify) = 0;
    virtual void SetValue(int v, int notify) = 0;
    virtual void SetResetValue(float v) = 0;
    virtual void SetResetValue(int v) = 0;
    virtual float GetResetValue() = 0;

protected:
    virtual ~ISpinnerControl() = default;
    friend void ReleaseISpinner(ISpinnerControl* spinner);
};

// The interfaces, or null when hwnd is no live control of that kind; release them again.
ICustButton* GetICustButton(HWND hwnd);
void ReleaseICustButton(ICustButton* button);
ISpinnerControl* GetISpinner(HWND hwnd);
void ReleaseISpinner(ISpinnerControl* spinner);

namespace KovaHost {

// What a module set on a button; false for a window that is no live button.
struct CustButtonState {
    bool hasText = false;
    std::u16string text;
    DADMgr* dad = nullptr;
    bool checked = false;
    bool bitmapStyle = false;
    int redraws = 0;
};
bool custButtonState(HWND hwnd, CustButtonState* out);

// A spinner's value and reset value; false for a window that is no live spinner.
struct SpinnerState {
    float value = 0.0f;
    bool hasReset = false;
    float reset = 0.0f;
};
bool spinnerState(HWND hwnd, SpinnerState* out);

} // namespace KovaHost
