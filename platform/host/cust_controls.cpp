/*
 * Implements the button and spinner interfaces as thin handles over window-layer controls. What a
 * module sets lives not in the handle but in a table per control kind, keyed by window, so a
 * handle fetched later and the state queries see the same values. The handles look up the window
 * again on each access; once it is gone, setters do nothing and getters answer null, zero, false
 * or empty text. Entries of dead windows are erased when an interface or a state is next asked
 * for.
 */
#include "platform/host/cust_controls.h"

#include "platform/os/win32/gdi.h"
#include "platform/os/win32/window.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

namespace {

KovaOS::HWND osWindow(HWND h) {
    return reinterpret_cast<KovaOS::HWND>(h);
}

bool isKind(HWND h, KovaOS::ControlKind kind) {
    // The existence test comes first, so the kind is asked only of a window that is there.
    return KovaOS::isWindow(osWindow(h)) && KovaOS::controlKind(osWindow(h)) == kind;
}

// Per control, until the window is gone (entries of dead windows are dropped on the next use,
// so a handle given to a new window never inherits them).
template <typename State>
struct Table {
    KovaOS::ControlKind kind;
    std::map<HWND, State> states;
    void dropDead() {
        for (auto it = states.begin(); it != states.end();) {
            // erase answers the next iterator, which keeps the walk valid while entries go.
            it = isKind(it->first, kind) ? std::next(it) : states.erase(it);
        }
    }
};

Table<KovaHost::CustButtonState>& buttons() {
    // A function-local static: made on first use and shared by every button handle.
    static Table<KovaHost::CustButtonState> t{KovaOS::ControlKind::Button, {}};
    return t;
}

Table<KovaHost::SpinnerState>& spinners() {
    static Table<KovaHost::SpinnerState> t{KovaOS::ControlKind::Spinner, {}};
    return t;
}

class CustButton final : public ICustButton {
public:
    explicit CustButton(HWND h) : m_hwnd(h) {}
    void SetText(const MCHAR* text) override {
        if (KovaHost::CustButtonState* s = state()) {
            s->hasText = true;
            // A null text is kept as an empty one, and hasText still records that a text was set.
            s->text = text ? text : u"";
            KovaOS::setWindowText(osWindow(m_hwnd), s->text);
        }
    }
    void GetText(MCHAR* text, int size) override {
        if (!text || size <= 0) {
            return;
        }
        // Read from the window rather than the stored copy, so a button nobody called SetText on
        // still answers the text its window has.
        const std::u16string now = live() ? KovaOS::getWindowText(osWindow(m_hwnd)) : u"";
        // With size 4, "Longer" gives n = min(6, 3) = 3, and text[3] takes the terminator; size 1
        // leaves just the terminator.
        const size_t n = std::min(now.size(), size_t(size - 1));
        std::copy_n(now.begin(), n, text);
        text[n] = 0;
    }
    void SetDADMgr(DADMgr* mgr) override {
        if (KovaHost::CustButtonState* s = state()) {
            // Keeps the bare pointer: the button never deletes the manager, so it must live as
            // long as anyone may read it back.
            s->dad = mgr;
        }
    }
    DADMgr* GetDADMgr() override {
        KovaHost::CustButtonState* s = state();
        return s ? s->dad : nullptr;
    }
    void SetCheck(BOOL on) override {
        if (KovaHost::CustButtonState* s = state()) {
            s->checked = on != FALSE;
        }
    }
    BOOL IsChecked() override {
        KovaHost::CustButtonState* s = state();
        return s && s->checked ? TRUE : FALSE;
    }
    void SetBitmapStyle(BOOL on) override {
        if (KovaHost::CustButtonState* s = state()) {
            s->bitmapStyle = on != FALSE;
        }
    }
    BOOL IsBitmapStyle() override {
        KovaHost::CustButtonState* s = state();
        return s && s->bitmapStyle ? TRUE : FALSE;
    }
    void Redraw() override {
        if (KovaHost::CustButtonState* s = state()) {
            ++s->redraws;
            KovaOS::invalidateRect(osWindow(m_hwnd), nullptr, true);
        }
    }

private:
    bool live() const { return isKind(m_hwnd, KovaOS::ControlKind::Button); }
    // operator[] makes a default entry on the first access, by getters too, so a live button
    // always has a state to point to.
    KovaHost::CustButtonState* state() { return live() ? &buttons().states[m_hwnd] : nullptr; }
    HWND m_hwnd;
};

class Spinner final : public ISpinnerControl {
public:
    explicit Spinner(HWND h) : m_hwnd(h) {}
    float GetFVal() override {
        KovaHost::SpinnerState* s = state();
        return s ? s->value : 0.0f;
    }
    // Rounds to the nearest whole number, halves away from zero: 2.6 gives 3 and -2.5 gives -3.
    int GetIVal() override { return int(std::lround(GetFVal())); }
    void SetValue(float v, int) override {
        if (KovaHost::SpinnerState* s = state()) {
            s->value = v;
        }
    }
    // The table holds floats only; an int is converted here and rounded back by GetIVal.
    void SetValue(int v, int notify) override { SetValue(float(v), notify); }
    void SetResetValue(float v) override {
        if (KovaHost::SpinnerState* s = state()) {
            s->hasReset = true;
            s->reset = v;
        }
    }
    void SetResetValue(int v) override { SetResetValue(float(v)); }
    float GetResetValue() override {
        KovaHost::SpinnerState* s = state();
        return s && s->hasReset ? s->reset : 0.0f;
    }

private:
    KovaHost::SpinnerState* state() {
        return isKind(m_hwnd, KovaOS::ControlKind::Spinner) ? &spinners().states[m_hwnd] : nullptr;
    }
    HWND m_hwnd;
};

} // namespace

ICustButton* GetICustButton(HWND hwnd) {
    buttons().dropDead();
    // The caller owns the new handle; releasing it leaves the control's state in the table.
    return isKind(hwnd, KovaOS::ControlKind::Button) ? new CustButton(hwnd) : nullptr;
}

void ReleaseICustButton(ICustButton* button) {
    delete button;
}

ISpinnerControl* GetISpinner(HWND hwnd) {
    spinners().dropDead();
    return isKind(hwnd, KovaOS::ControlKind::Spinner) ? new Spinner(hwnd) : nullptr;
}

void ReleaseISpinner(ISpinnerControl* spinner) {
    delete spinner;
}

namespace KovaHost {

bool custButtonState(HWND hwnd, CustButtonState* out) {
    buttons().dropDead();
    if (!isKind(hwnd, KovaOS::ControlKind::Button)) {
        return false;
    }
    // find, unlike operator[], adds nothing: a live button that was never touched reports the
    // defaults. With a null out the call only tests whether the button is live.
    auto it = buttons().states.find(hwnd);
    if (out) {
        *out = it == buttons().states.end() ? CustButtonState{} : it->second;
    }
    return true;
}

bool spinnerState(HWND hwnd, SpinnerState* out) {
    spinners().dropDead();
    if (!isKind(hwnd, KovaOS::ControlKind::Spinner)) {
        return false;
    }
    auto it = spinners().states.find(hwnd);
    if (out) {
        *out = it == spinners().states.end() ? SpinnerState{} : it->second;
    }
    return true;
}

} // namespace KovaHost
