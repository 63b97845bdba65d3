/*
 * Runs a diagram control that combines a colour strip, a curve editor and edit boxes, and can open
 * a larger copy of itself inside a holder made by the expand allocator. Both controls are of the
 * same class: expanded leads from the small one to the holder, smallControl leads from the copy
 * back. While a copy is open, setters pass data on to it, and curve() and gradientData() answer
 * from it. On closing, the copy's OnDestroy writes data and view back, then Release frees the
 * holder. Child pointers may be null, by choice or after a failed creation.
 */
#include "fluid/ui/curve_control.h"

#include "fluid/ui/diagram_edit.h"
#include "fluid/util/ui_scale.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace TRNGUI {

// Empties the parent's pointer to this child, so the parent's null checks still hold once the
// window has gone.
void DiagramChild::OnDestroy() {
    if (m_slot) {
        *m_slot = nullptr;
    }
}

TorvaneCurveControl::TorvaneCurveControl() = default;

// Factors below 1 count as 1: 0.75 gives 1, while 1.5 stays 1.5.
float TorvaneCurveControl::uiScale() {
    return std::max(1.0f, TRNUtils::getUiScale().factor());
}

TorvaneCurveControl::~TorvaneCurveControl() {
    // A copy is given the small control's listeners, so only the small one detaches them;
    // otherwise they would be detached twice.
    if (!isExpandedCopy) {
        for (int i = 0; i < listeners.count; ++i) {
            listeners[i]->detach();
        }
    }
    if (expanded) {
        // The copy's OnDestroy and Release can empty expanded during this call, which is why the
        // pointer is read again afterwards.
        expanded->destroy();
        // A window that could not report its going is released here.
        if (IxtRamps::RampUiExpandInterface* e = expanded) {
            expanded = nullptr;
            if (expandAllocator) {
                expandAllocator->release(e);
            }
        }
    }
    // Deleted only after the holder, which is released through it.
    delete expandAllocator;
    expandAllocator = nullptr;
    listeners.clear();
    // Set before the window goes: in a copy, OnDestroy runs collapseIntoSmall(), which must not
    // schedule the release of a holder whose control is already being destroyed.
    m_dying = true;
    if (window) {
        DestroyWnd(); // OnDestroy destroys the children
    } else {
        // Without a window no OnDestroy will come to do this.
        destroyChildren();
    }
}

// Fills the slot only once the child's window exists. On failure the child is deleted, null is
// returned and the slot keeps its value.
GenWnd* TorvaneCurveControl::makeChild(GenWnd** slot, const char* cls, const char* text,
                                       unsigned long style, int id, int width, int height) {
    auto* child = new DiagramChild(slot);
    child->setClassName(cls);
    if (child->Create(handler, this, text, style, 0, id, 0, 0, width, height, -1, -1) != 0) {
        delete child;
        return nullptr;
    }
    *slot = child;
    return child;
}

bool TorvaneCurveControl::create(GUIHandler* guiHandler, const DiagramSettings& s,
                                 const char* title, GenWnd* parentWnd, int x, int y, int width,
                                 int height, bool hasCurve, bool hasGradient,
                                 IxtRamps::RampUiExpandAllocatorInterface* allocator,
                                 TorvaneCurveControl* small) {
    const float sc = uiScale();
    auto px = [sc](float units) { return int(units * sc); };
    // Stored before anything can fail, so the destructor deletes the allocator even when create()
    // returns false.
    expandAllocator = allocator;
    if (Create(guiHandler, parentWnd, title, parentWnd ? 72 : 5637, 0, -1, x, y, width, height, -1,
               -1) != 0) {
        return false;
    }
    if (hasGradient) {
        auto* strip = new TorvaneColorGradient(this);
        // The strip is 50 units high above a curve and takes the full height alone. If it cannot
        // be created its pointer stays null and create() still succeeds.
        if (strip->create(handler, this, width, hasCurve ? px(50) : height)) {
            gradient = strip;
        } else {
            delete strip;
        }
    }
    if (hasCurve) {
        auto* ed = new TorvaneMulticurveEditor(this);
        ed->setClassName("DiagramCurve");
        // The editor gets what the strip and a 25 unit row leave over. A height of 300 at scale
        // 1.5 gives 300 - 37 - 75 = 188, px() cutting 37.5 to 37; a control that is too low gives
        // 0, not a negative height.
        const int edHeight = std::max(0, height - px(25) - (gradient ? px(50) : 0));
        if (ed->Create(handler, this, "", 0, 0, -1, 0, gradient ? px(50) : 0, width, edHeight, -1,
                       -1) == 0) {
            editor = ed;
        } else {
            delete ed;
        }
        makeChild(&xEdit, "EditBox", "", 0xC000008, kXEditId, px(float(s.xEditWidth)), px(20));
        makeChild(&yEdit, "EditBox", "", 0xC000008, kYEditId, px(float(s.yEditWidth)), px(20));
        // No point is selected yet, so there is nothing to type coordinates for; updateEditBoxes()
        // enables the boxes later.
        if (xEdit) {
            xEdit->Enable(false);
        }
        if (yEdit) {
            yEdit->Enable(false);
        }
        makeChild(&xLabel, "Static", "X: ", 8, -1, px(10), px(10));
        makeChild(&yLabel, "Static", "Y: ", 8, -1, px(10), px(10));
    }
    smallControl = small;
    isExpandedCopy = small != nullptr;
    // A copy gets no button and so cannot be expanded in turn.
    if (expandAllocator && !small && hasCurve) {
        makeChild(&expandButton, "Button", "Expand", 0, kExpandButtonId, px(47), px(23));
    }
    // Must come before layout(), which reads the edit box widths from settings.
    applySettings(s);
    int w = 0, h = 0;
    GetClientSize(w, h);
    layout(w, h);
    return true;
}

// The key limits are ordered min x, min y, max x, max y. An open copy receives the same settings,
// so both curves carry the same limits.
void TorvaneCurveControl::applySettings(const DiagramSettings& s) {
    settings = s;
    if (editor) {
        editor->curve.minX = s.keyLimits[0];
        editor->curve.minY = s.keyLimits[1];
        editor->curve.maxX = s.keyLimits[2];
        editor->curve.maxY = s.keyLimits[3];
    }
    if (expanded) {
        if (TorvaneCurveControl* copy = expanded->control()) {
            copy->applySettings(s);
        }
    }
    redraw(true, true, false);
}

// With a copy open, its curve is the current one, and the small control's own catches up in
// collapseIntoSmall(). The result therefore changes on expanding and collapsing, and is null
// without an editor.
IxtRamps::MultiCurve* TorvaneCurveControl::curve() {
    if (expanded) {
        if (TorvaneCurveControl* copy = expanded->control()) {
            return copy->curve();
        }
    }
    return editor ? &editor->curve : nullptr;
}

IxtRamps::Gradient* TorvaneCurveControl::gradientData() {
    if (expanded) {
        if (TorvaneCurveControl* copy = expanded->control()) {
            return copy->gradientData();
        }
    }
    return gradient ? &gradient->gradient : nullptr;
}

void TorvaneCurveControl::setCurve(const IxtRamps::MultiCurve& c, bool fit, bool thisOnly) {
    if (editor) {
        editor->setCurve(c, fit);
    }
    // thisOnly keeps the curve from an open copy.
    if (!thisOnly && expanded) {
        if (TorvaneCurveControl* copy = expanded->control()) {
            copy->setCurve(c, fit, false);
        }
    }
    // The old texts belonged to a point of the previous curve.
    if (xEdit) {
        xEdit->setWindowText("");
    }
    if (yEdit) {
        yEdit->setWindowText("");
    }
}

void TorvaneCurveControl::setGradient(const IxtRamps::Gradient& g, bool fit, bool thisOnly) {
    if (gradient) {
        gradient->setGradient(g, fit);
    }
    if (!thisOnly && expanded) {
        TorvaneCurveControl* copy = expanded->control();
        if (copy && copy->gradient) {
            copy->setGradient(g, fit, false);
        }
    }
}

// A listener added twice is kept once, so it hears each change once. The copy needs the same list
// because edits made there are reported by its own notify methods.
void TorvaneCurveControl::addListener(DiagramIntegrator* listener) {
    bool present = false;
    for (int i = 0; i < listeners.count; ++i) {
        present = present || listeners[i] == listener;
    }
    if (!present) {
        listeners.append(listener);
    }
    if (expanded) {
        if (TorvaneCurveControl* copy = expanded->control()) {
            copy->addListener(listener);
        }
    }
}

// Forgets the listeners without calling detach() on them, here and in an open copy.
void TorvaneCurveControl::clearListeners() {
    listeners.clear();
    if (expanded) {
        if (TorvaneCurveControl* copy = expanded->control()) {
            copy->clearListeners();
        }
    }
}

void TorvaneCurveControl::setTitle(const char* text) {
    setWindowText(text);
    if (expanded) {
        if (TorvaneCurveControl* copy = expanded->control()) {
            copy->setTitle(text);
        }
    }
}

void TorvaneCurveControl::notifyCurve(int phase) {
    if (!editor) {
        return;
    }
    // By index: a listener may add listeners while it is called.
    for (int i = 0; i < listeners.count; ++i) {
        listeners[i]->curveChanged(editor->curve, phase);
    }
}

void TorvaneCurveControl::notifyGradient(int phase) {
    if (!gradient) {
        return;
    }
    for (int i = 0; i < listeners.count; ++i) {
        listeners[i]->gradientChanged(gradient->gradient, phase);
    }
}

// Gathers x from the data range, the strip's keys and the curve's points, and y from the points
// alone, then fits the view to them. With nothing gathered the view stays as it is.
void TorvaneCurveControl::fitAll() {
    FitBox box;
    // An empty or reversed range, such as 0 to 0, counts as no range.
    if (settings.dataRangeHigh > settings.dataRangeLow) {
        box.addRange(settings.dataRangeLow, settings.dataRangeHigh);
    }
    if (gradient) {
        for (int i = 0; i < gradient->gradient.keyCount(); ++i) {
            box.addX(gradient->gradient.positions.keys[i].v);
        }
    }
    if (editor) {
        const IxtRamps::MultiCurve& c = editor->curve;
        for (int i = 0; i < c.pointCount(); ++i) {
            box.addPoint(c.x[i], c.y[i]);
        }
    }
    if (box.items > 0) {
        view = fitView(view, box, settings.viewLimits);
        redraw(true, true, false);
    }
    if (expanded) {
        if (TorvaneCurveControl* copy = expanded->control()) {
            copy->fitAll();
        }
    }
}

void TorvaneCurveControl::clampView(bool redrawNow) {
    // The qualifier is needed: inside the class, plain clampView would find this method and not
    // the function that takes a view.
    view = TRNGUI::clampView(view, settings.viewLimits);
    if (redrawNow) {
        redraw(true, true, false);
    }
}

// now affects the editor and the strip, which are then painted at once; the boxes, labels and
// button are just invalidated.
void TorvaneCurveControl::redraw(bool curvePart, bool gradientPart, bool now) {
    auto paint = [now](GenWnd* w) {
        if (!w) {
            return;
        }
        if (now) {
            w->Redraw(nullptr);
        } else {
            w->InvalidateRect(nullptr, 0);
        }
    };
    if (curvePart) {
        paint(editor);
        for (GenWnd* w : {xEdit, yEdit, xLabel, yLabel, expandButton}) {
            if (w) {
                w->InvalidateRect(nullptr, 0);
            }
        }
    }
    if (gradientPart) {
        paint(gradient);
    }
}

// A small control is inactive while its copy is open, so the data is edited in one place at a
// time. A copy is also inactive while its small control is disabled.
bool TorvaneCurveControl::isActive() {
    if (!window || !IsEnabled() || expanded) {
        return false;
    }
    return !(isExpandedCopy && smallControl && !smallControl->IsEnabled());
}

// The boxes hold coordinates while exactly one point is selected; with none or several they are
// emptied and disabled.
void TorvaneCurveControl::updateEditBoxes() {
    if (!xEdit || !yEdit) {
        return;
    }
    const IxtRamps::MultiCurve* c = editor ? &editor->curve : nullptr;
    int single = -1;
    if (c && c->selectedCount() == 1) {
        for (int i = 0; i < c->pointCount() && single < 0; ++i) {
            if (c->selected[i]) {
                single = i;
            }
        }
    }
    if (single >= 0) {
        xEdit->Enable(true);
        yEdit->Enable(true);
        xEdit->setWindowText(formatEditValue(c->x[single], settings.editDecimals).c_str());
        yEdit->setWindowText(formatEditValue(c->y[single], settings.editDecimals).c_str());
    } else {
        xEdit->setWindowText("");
        yEdit->setWindowText("");
        xEdit->Enable(false);
        yEdit->Enable(false);
    }
}

// Moves the one selected point to the typed coordinates. Both texts must parse, or neither
// coordinate changes.
void TorvaneCurveControl::commitEdit() {
    if (!editor || !xEdit || !yEdit) {
        return;
    }
    IxtRamps::MultiCurve& c = editor->curve;
    if (c.selectedCount() != 1) {
        return;
    }
    int single = 0;
    while (single < c.pointCount() && !c.selected[single]) {
        ++single;
    }
    char xText[33] = {}, yText[33] = {};
    xEdit->getWindowText(xText, sizeof xText);
    yEdit->getWindowText(yText, sizeof yText);
    float nx = 0, ny = 0;
    if (!parseEditValue(xText, nx) || !parseEditValue(yText, ny)) {
        return;
    }
    const size_t n = size_t(c.pointCount());
    // One byte per point, zero except for the point to move. If memory runs out the curve is left
    // as it was.
    std::unique_ptr<uint8_t[]> mask(new (std::nothrow) uint8_t[n]());
    if (!mask) {
        return;
    }
    mask[size_t(single)] = 1;
    // Passes a distance, not a target: typing 0.5 for a point at x 0.3 gives 0.2.
    c.offsetPoints(nx - c.x[single], ny - c.y[single], single, mask.get(), 0);
    // A change made in one step is phase 3, whereas a drag on the strip reports 0, 1 and 2.
    notifyCurve(3);
    // Rewrites the texts from the curve, so the boxes show the values it now holds and not what
    // was typed.
    updateEditBoxes();
    redraw(true, false, false);
}

void TorvaneCurveControl::layout(int w, int h) {
    // The button's 47 by 23 units are truncated as in create(): 70 by 34 pixels at scale 1.5.
    const DiagramLayout l = layoutDiagram(
        w, h, uiScale(), editor != nullptr, gradient != nullptr, expandButton != nullptr,
        settings.xEditWidth, settings.yEditWidth, int(47 * uiScale()), int(23 * uiScale()));
    auto place = [](GenWnd* g, const DiagramLayout::Box& b) {
        if (g) {
            g->SizeMove(b.x, b.y, b.width, b.height, 0);
        }
    };
    place(gradient, l.strip);
    place(editor, l.editor);
    place(xLabel, l.xLabel);
    place(xEdit, l.xEdit);
    place(yLabel, l.yLabel);
    place(yEdit, l.yEdit);
    place(expandButton, l.button);
}

int TorvaneCurveControl::OnSize(int width, int height) {
    layout(width, height);
    return -1;
}

int TorvaneCurveControl::OnCommand(int code, int id) {
    // An edit box commits on code 5 alone; the button toggles on any code.
    if (code == 5 && (id == kXEditId || id == kYEditId)) {
        commitEdit();
    } else if (id == kExpandButtonId) {
        toggleExpand();
    }
    return -1;
}

void TorvaneCurveControl::toggleExpand() {
    if (!expandAllocator) {
        return;
    }
    // An open copy can be closed without a button, but opening one needs it.
    if (expanded || !expandButton) {
        if (expanded) {
            expanded->destroy();
        }
        if (expandButton) {
            expandButton->setWindowText("Expand");
        }
        return;
    }
    char title[64] = {};
    getWindowText(title, sizeof title);
    IxtRamps::RampUiExpandInterface* e = expandAllocator->allocate();
    if (!e) {
        return;
    }
    if (!e->create(handler, title, settings.expandedX, settings.expandedY, settings.expandedWidth,
                   settings.expandedHeight, editor != nullptr, gradient != nullptr, this)) {
        expandAllocator->release(e);
        return;
    }
    // Set only after create() has succeeded, because from here on curve() and gradientData() turn
    // to the copy and isActive() is false for this control.
    expanded = e;
    if (TorvaneCurveControl* copy = e->control()) {
        copy->applySettings(settings);
        if (copy->editor && editor) {
            copy->editor->setCurve(editor->curve, true);
        }
        if (copy->gradient && gradient) {
            copy->gradient->setGradient(gradient->gradient, true);
            copy->gradient->colorSelector = gradient->colorSelector;
        }
        // Comes after the fitting calls above, so the copy opens on the small control's view
        // whatever they did to its own.
        copy->view = view;
        for (int i = 0; i < listeners.count; ++i) {
            copy->addListener(listeners[i]);
        }
    }
    redraw(true, true, false);
    if (expandButton) {
        expandButton->setWindowText("Collapse");
    }
}

// Runs in the copy but writes to the small control's settings, which toggleExpand() reads at the
// next opening. Returns false, changing nothing, when there is no holder or it cannot give its
// rectangle.
bool TorvaneCurveControl::saveExpandedGeometry() {
    if (!isExpandedCopy || !smallControl || !smallControl->expanded) {
        return false;
    }
    int x = 0, y = 0, w = 0, h = 0;
    if (!smallControl->expanded->windowRect(x, y, w, h)) {
        return false;
    }
    const float s = uiScale();
    DiagramSettings& target = smallControl->settings;
    target.expandedX = x;
    target.expandedY = y;
    // Sizes are kept in unscaled units, the position in pixels: 900 pixels wide at scale 1.5 is
    // stored as 600.
    target.expandedWidth = int(float(w) / s);
    target.expandedHeight = int(float(h) / s);
    return true;
}

// Hands the copy's geometry, data and view to the small control. It must run while the copy's
// strip and editor still exist and small->expanded is set.
void TorvaneCurveControl::collapseIntoSmall() {
    TorvaneCurveControl* small = smallControl;
    if (!small || !small->expanded) {
        return;
    }
    saveExpandedGeometry();
    if (small->expandButton) {
        small->expandButton->setWindowText("Expand");
    }
    // Goes straight to the strip, and below to the editor, because the control's own setters would
    // by default forward the data to the copy that is closing.
    if (gradient && small->gradient) {
        small->gradient->setGradient(gradient->gradient, false);
    }
    if (editor && small->editor) {
        small->editor->setCurve(editor->curve, false);
    }
    small->updateEditBoxes();
    small->view = view;
    // The object holding this control goes last, from Release: the back end's last touch.
    m_releaseWhenDone = !m_dying;
}

// Acts only after collapseIntoSmall() has asked for it, which also guarantees that smallControl is
// not null.
void TorvaneCurveControl::Release() {
    if (!m_releaseWhenDone) {
        return;
    }
    m_releaseWhenDone = false;
    TorvaneCurveControl* small = smallControl;
    IxtRamps::RampUiExpandInterface* e = small->expanded;
    // Cleared before the holder is released, so the small control no longer points to it. From the
    // release on, only the local small may be used, not a member.
    small->expanded = nullptr;
    if (small->expandAllocator) {
        small->expandAllocator->release(e); // may delete this control
    }
    small->redraw(true, true, false);
}

void TorvaneCurveControl::destroyChildren() {
    // Each child clears its own slot when its window goes; one that cannot (never created)
    // is deleted here.
    GenWnd** slots[] = {reinterpret_cast<GenWnd**>(&editor),
                        reinterpret_cast<GenWnd**>(&gradient),
                        &xLabel,
                        &yLabel,
                        &xEdit,
                        &yEdit,
                        &expandButton};
    for (GenWnd** slot : slots) {
        if (GenWnd* w = *slot) {
            if (w->window) {
                w->DestroyWnd();
            }
            // DestroyWnd may have deleted the child, so w is compared with the slot before it is
            // touched; an emptied slot means there is nothing left to do.
            if (*slot == w) {
                *slot = nullptr;
                if (!w->window) {
                    delete w;
                }
            }
        }
    }
}

void TorvaneCurveControl::OnDestroy() {
    if (isExpandedCopy) {
        // Must precede destroyChildren(), since the data is read from the copy's own editor and
        // strip.
        collapseIntoSmall();
    }
    destroyChildren();
}

} // namespace TRNGUI
