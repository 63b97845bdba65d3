/*
 * Ties wx windows to their GenWnd objects: lambdas bound to wx events translate the arguments and
 * call the matching GenWnd hook. The route functions hold the bindings that several wrappers
 * share, and the lambdas read the window's own gen member instead of a copy. That member is the
 * one switch for the link: the window destructors run detach, which sets it to null, and bindings
 * still in place then stop calling out. The grid also passes clicks through a GridRowSelection and
 * replays the resulting steps on the wxGrid. Focus and activation changes go on to the keyboard
 * callback and the app's event target.
 */
#include "fluid/ui/wx/wrappers.h"

#include "fluid/ui/gui_handler.h"
#include "fluid/ui/wx/dll_app.h"
#include "fluid/ui/wx/paint_wx.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>

#include <algorithm>
#include <memory>

namespace TRNGUI {

namespace {

// Selects the behaviour the route functions vary by window kind: whether painting may be buffered,
// whether a press takes the focus, and which events are passed on to wx.
enum class Frame { Child, Overlapped, Dialog };

// The hooks take the modifiers as int flags, 1 or 0. On macOS wx reports the Command key as
// ControlDown.
int ctrlOf(const wxMouseEvent& e) {
    return e.ControlDown() ? 1 : 0;
}

int shiftOf(const wxMouseEvent& e) {
    return e.ShiftDown() ? 1 : 0;
}

// The wrapper's side of a destruction: the GenWnd learns of it before it may delete itself.
void detach(GenWnd*& gen, bool onDestroy) {
    GenWnd* g = gen;
    if (!g) {
        return;
    }
    // The order matters. OnDestroy runs with window already null but handler still set. The
    // caller's pointer is cleared before Release, because Release may delete the GenWnd and a late
    // event must find null; g keeps the address for that last call.
    g->window = nullptr;
    if (onDestroy) {
        g->OnDestroy();
    }
    g->handler = nullptr;
    gen = nullptr;
    g->Release();
}

// The callback is looked up on each change, so it may be installed or removed at any time; with
// none set, the change is dropped.
void focusGained() {
    if (GUIKeyboardCallback* k = keyboardCallback()) {
        k->focusGained();
    }
}

void focusLost() {
    if (GUIKeyboardCallback* k = keyboardCallback()) {
        k->focusLost();
    }
}

// Both the app object and its eventTarget may be null, and then the activation goes unrecorded.
void noteActivation(wxWindow* window, bool active) {
    if (DLLApp* app = DLLApp::instance(); app && app->eventTarget) {
        app->eventTarget->noteActivation(window, active);
    }
}

void forgetActivation(wxWindow* window) {
    if (DLLApp* app = DLLApp::instance(); app && app->eventTarget) {
        app->eventTarget->forgetWindow(window);
    }
}

// Command events of child controls, popup-menu items and the create notification.
void routeCommands(wxWindow* w, GenWnd* const& gen, bool menus) {
    // The lambdas keep a reference to gen, so callers must pass the wrapper's member, which lives
    // as long as the window. A constructor parameter would dangle once the constructor returned,
    // and a copy would miss detach setting the pointer to null.
    w->Bind(
        wxEVT_MENU,
        [&gen](wxCommandEvent&) {
            if (gen) {
                gen->OnCreate();
            }
        },
        kCreateCommandId);
    if (menus) {
        w->Bind(
            wxEVT_MENU,
            [&gen](wxCommandEvent& e) {
                if (gen) {
                    gen->OnCommand(e.GetId(), -1);
                }
            },
            0, 65535);
    }
    const std::pair<wxEventTypeTag<wxCommandEvent>, int> codes[] = {
        {wxEVT_BUTTON, 4}, {wxEVT_CHECKBOX, 1},   {wxEVT_COMBOBOX, 2},
        {wxEVT_TEXT, 3},   {wxEVT_TEXT_ENTER, 5},
    };
    // A button with id 12 arrives as OnCommand(4, 12), while menu item 12 arrives as OnCommand(12,
    // -1); the -1 tells them apart. Ids that wx generates for wxID_ANY are negative and so fall
    // outside this range. The events are not skipped, so they climb no further than the first
    // window that routes them.
    for (const auto& [type, code] : codes) {
        w->Bind(
            type,
            [&gen, code = code](wxCommandEvent& e) {
                if (gen) {
                    gen->OnCommand(code, e.GetId());
                }
            },
            0, 65535);
    }
}

void routePaint(wxWindow* w, GenWnd* const& gen, const int& buffered, Frame frame) {
    w->Bind(wxEVT_PAINT, [w, &gen, &buffered, frame](wxPaintEvent&) {
        if (!gen && frame != Frame::Overlapped) {
            return;
        }
        std::unique_ptr<wxDC> dc;
        // buffered refers to the wrapper's field, so a changed bufferedPaint selects the other dc
        // at the next paint. The buffered dc copies its bitmap to the window when it is destroyed
        // at the end of the handler.
        if (buffered && frame != Frame::Dialog) {
            dc = std::make_unique<wxBufferedPaintDC>(w, wxBUFFER_CLIENT_AREA);
        } else {
            dc = std::make_unique<wxPaintDC>(w);
        }
        // The dc exists even when nothing is drawn, since wx expects a paint handler to create
        // one. ps only borrows it: the unique_ptr keeps ownership, and ps is destroyed first.
        if (gen && gen->WantsPaint()) {
            PaintStruct_wx ps(dc.get(), nullptr);
            gen->OnPaint(&ps);
        }
    });
    w->Bind(wxEVT_SIZE, [w, &gen, frame](wxSizeEvent& e) {
        if (gen) {
            // The client size, as the host's size message gives it: wx's event carries the
            // window's outer size, border included.
            const wxSize c = w->GetClientSize();
            gen->OnSize(c.x, c.y);
        }
        // For a frame the event stops here, which keeps wx from stretching a sole child over the
        // whole client area.
        if (frame != Frame::Overlapped) {
            e.Skip();
        }
    });
}

void routeMouse(wxWindow* w, GenWnd* const& gen, Frame frame) {
    using Hook = int (GenWnd::*)(int, int, int, int);
    struct Row {
        wxEventTypeTag<wxMouseEvent> type;
        Hook hook;
        bool focusFirst; // a panel takes the keyboard focus first
        bool skipOnFrame;
    };
    const Row rows[] = {
        {wxEVT_MOTION, &GenWnd::OnMouseMove, false, false},
        {wxEVT_ENTER_WINDOW, &GenWnd::OnMouseEnter, false, true},
        {wxEVT_LEAVE_WINDOW, &GenWnd::OnMouseLeave, false, true},
        {wxEVT_LEFT_DOWN, &GenWnd::OnLButtonDown, true, false},
        {wxEVT_LEFT_UP, &GenWnd::OnLButtonUp, false, false},
        {wxEVT_MIDDLE_DOWN, &GenWnd::OnMButtonDown, true, false},
        {wxEVT_MIDDLE_UP, &GenWnd::OnMButtonUp, false, false},
        {wxEVT_RIGHT_DOWN, &GenWnd::OnRButtonDown, true, false},
        {wxEVT_RIGHT_UP, &GenWnd::OnRButtonUp, false, false},
        {wxEVT_LEFT_DCLICK, &GenWnd::OnLButtonDblClk, false, false},
        {wxEVT_RIGHT_DCLICK, &GenWnd::OnRButtonDblClk, false, false},
    };
    for (const Row& r : rows) {
        // r is copied because rows is gone once this function returns, long before the first event
        // arrives.
        w->Bind(r.type, [w, &gen, r, frame](wxMouseEvent& e) {
            // wx moves the focus on a press only if the event is skipped. Child presses are not
            // skipped, so the focus is set by hand, before the hook runs.
            if (r.focusFirst && frame == Frame::Child) {
                w->SetFocus();
            }
            if (gen) {
                (gen->*r.hook)(e.GetX(), e.GetY(), ctrlOf(e), shiftOf(e));
            }
            if (r.skipOnFrame && frame == Frame::Overlapped) {
                e.Skip();
            }
        });
    }
    w->Bind(wxEVT_MOUSEWHEEL, [&gen](wxMouseEvent& e) {
        if (gen) {
            // The rotation is passed in wx's own units, usually 120 for one wheel notch and
            // negative towards the user, without dividing by the wheel delta.
            gen->OnMouseWheel(e.GetWheelRotation(), e.GetX(), e.GetY());
        }
    });
}

void routeKeys(wxWindow* w, GenWnd* const& gen, bool mapped) {
    w->Bind(wxEVT_KEY_DOWN, [&gen, mapped](wxKeyEvent& e) {
        if (gen) {
            const int code = e.GetKeyCode();
            gen->OnKeyDown(mapped ? mapKeyDown(code) : code);
        }
        // wx derives the character event from an unhandled key down. With mapped set, OnChar
        // therefore follows OnKeyDown; without it, the key down ends here and produces no
        // character event.
        if (mapped) {
            e.Skip(); // wx also makes the character event
        }
    });
    w->Bind(wxEVT_KEY_UP, [&gen](wxKeyEvent& e) {
        if (gen) {
            gen->OnKeyUp(e.GetKeyCode());
        }
    });
    w->Bind(wxEVT_CHAR, [&gen](wxKeyEvent& e) {
        if (gen) {
            gen->OnChar(e.GetKeyCode());
        }
    });
}

void routeScroll(wxWindow* w, GenWnd* const& gen) {
    const std::pair<wxEventTypeTag<wxScrollWinEvent>, ScrollEvent> rows[] = {
        {wxEVT_SCROLLWIN_LINEUP, ScrollEvent::LineUp},
        {wxEVT_SCROLLWIN_LINEDOWN, ScrollEvent::LineDown},
        {wxEVT_SCROLLWIN_PAGEUP, ScrollEvent::PageUp},
        {wxEVT_SCROLLWIN_PAGEDOWN, ScrollEvent::PageDown},
        {wxEVT_SCROLLWIN_THUMBTRACK, ScrollEvent::ThumbTrack},
        {wxEVT_SCROLLWIN_THUMBRELEASE, ScrollEvent::ThumbRelease},
    };
    for (const auto& [type, kind] : rows) {
        w->Bind(type, [w, &gen, kind = kind](wxScrollWinEvent& e) {
            if (!gen) {
                return;
            }
            const int orient = e.GetOrientation();
            const bool horizontal = orient == wxHORIZONTAL;
            // Line and page sizes matter only to the four stepping events, so the GenWnd is not
            // asked for them during a thumb drag or release, and scrollPosition gets 0 for both.
            const bool steps = kind != ScrollEvent::ThumbTrack && kind != ScrollEvent::ThumbRelease;
            const int line = steps ? gen->GetScrollLine(horizontal) : 0;
            const int page = steps ? gen->GetScrollPage(horizontal) : 0;
            const ScrollStep s = scrollPosition(kind, w->GetScrollPos(orient), line, page,
                                                w->GetScrollRange(orient), e.GetPosition());
            // OnScroll stands first so that it runs for each event, even when s.mayMove is false.
            // The scroll bar moves only if both agree.
            if (gen->OnScroll(horizontal, s.pos) && s.mayMove) {
                w->SetScrollPos(orient, s.pos, true);
            }
        });
    }
}

void routeCapture(wxWindow* w, GenWnd* const& gen) {
    w->Bind(wxEVT_MOUSE_CAPTURE_CHANGED, [&gen](wxMouseCaptureChangedEvent&) {
        if (gen) {
            gen->OnCaptureChanged();
        }
    });
    // wx requires a window that captures the mouse to handle this event. The capture is already
    // gone by now, so the nesting count is reset to 0 instead of being released level by level.
    w->Bind(wxEVT_MOUSE_CAPTURE_LOST, [&gen](wxMouseCaptureLostEvent&) {
        if (gen) {
            gen->captureDepth = 0;
        }
    });
}

void routeKillFocus(wxWindow* w, GenWnd* const& gen, bool dialog) {
    w->Bind(wxEVT_KILL_FOCUS, [&gen, dialog](wxFocusEvent& e) {
        if (gen) {
            gen->OnKillFocus();
        }
        if (dialog) {
            focusLost();
        }
        // wx needs focus events passed on for its own focus handling.
        e.Skip();
    });
}

// Move, close and activation of dialogs and frames.
void routeTopLevel(wxTopLevelWindow* w, GenWnd* const& gen, Frame frame) {
    w->Bind(wxEVT_MOVE, [&gen](wxMoveEvent& e) {
        if (gen) {
            gen->OnMove(e.GetPosition().x, e.GetPosition().y);
        }
        e.Skip();
    });
    w->Bind(wxEVT_CLOSE_WINDOW, [w, &gen](wxCloseEvent& e) {
        if (!gen) {
            w->Destroy();
            return;
        }
        // OnClose is asked only when the close can be refused, and a result of 0 refuses it. A
        // forced close goes straight to DestroyWnd without asking.
        if (e.CanVeto() && gen->OnClose() == 0) {
            e.Veto();
            return;
        }
        gen->DestroyWnd();
    });
    w->Bind(wxEVT_ACTIVATE, [w, &gen, frame](wxActivateEvent& e) {
        const bool active = e.GetActive();
        if (gen) {
            gen->OnActivate(active);
        }
        noteActivation(w, active);
        if (frame == Frame::Overlapped) {
            e.Skip();
            active ? focusGained() : focusLost();
        } else {
            focusGained();
        }
    });
}

} // namespace

// The wrappers share no base class that holds gen, so each type is tried in turn; a new wrapper
// class needs its own branch here. A null window fails each cast and gives null, and a wrapper
// that has been detached gives null too.
GenWnd* genWndOf(wxWindow* window) {
    if (auto* w = dynamic_cast<OverlappedWindow*>(window)) {
        return w->gen;
    }
    if (auto* w = dynamic_cast<ChildWindow*>(window)) {
        return w->gen;
    }
    if (auto* w = dynamic_cast<DialogWindow*>(window)) {
        return w->gen;
    }
    if (auto* w = dynamic_cast<EditBoxWnd*>(window)) {
        return w->gen;
    }
    if (auto* w = dynamic_cast<ButtonWnd*>(window)) {
        return w->gen;
    }
    if (auto* w = dynamic_cast<CheckBoxWnd*>(window)) {
        return w->gen;
    }
    if (auto* w = dynamic_cast<ComboBoxWnd*>(window)) {
        return w->gen;
    }
    if (auto* w = dynamic_cast<StaticWnd*>(window)) {
        return w->gen;
    }
    if (auto* w = dynamic_cast<ListViewWnd*>(window)) {
        return w->gen;
    }
    if (auto* w = dynamic_cast<GridViewWnd*>(window)) {
        return w->gen;
    }
    return nullptr;
}

OverlappedWindow::OverlappedWindow(wxWindow* parent, const wxString& title, const wxPoint& pos,
                                   const wxSize& size, long style, int buffered, GenWnd* g)
    : bufferedPaint(buffered), gen(g) {
    // Create runs before the bindings are made, so events that wx sends while building the window
    // do not reach the GenWnd.
    Create(parent, wxID_ANY, title, pos, size, style, "frame");
    // This style stops wx from erasing the background before a paint, which would flicker under
    // the buffered dc. It is set only at construction: changing bufferedPaint later switches the
    // dc but not the style.
    if (bufferedPaint) {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
    }
    routeCommands(this, gen, true);
    routePaint(this, gen, bufferedPaint, Frame::Overlapped);
    routeTopLevel(this, gen, Frame::Overlapped);
    routeMouse(this, gen, Frame::Overlapped);
    routeKeys(this, gen, false);
    routeScroll(this, gen);
    routeKillFocus(this, gen, false);
    routeCapture(this, gen);
}

OverlappedWindow::~OverlappedWindow() {
    // Done while the window is still intact, and before OnDestroy runs, so the event target does
    // not keep a window that is going away.
    forgetActivation(this);
    detach(gen, true);
}

ChildWindow::ChildWindow(wxWindow* parent, const char* text, const wxPoint& pos, const wxSize& size,
                         long style, int buffered, GenWnd* g)
    : bufferedPaint(buffered), gen(g) {
    Create(parent, wxID_ANY, pos, size, style, "panel");
    if (bufferedPaint) {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
    }
    // An empty text is stored as null. wxStrdup allocates with malloc, hence the free in the
    // destructor.
    if (text && *text) {
        textCopy = wxStrdup(text);
    }
    routeCommands(this, gen, true);
    routePaint(this, gen, bufferedPaint, Frame::Child);
    routeMouse(this, gen, Frame::Child);
    routeKeys(this, gen, true);
    routeScroll(this, gen);
    routeKillFocus(this, gen, false);
    routeCapture(this, gen);
}

ChildWindow::~ChildWindow() {
    free(textCopy);
    textCopy = nullptr;
    detach(gen, true);
}

ComboBoxWnd::ComboBoxWnd(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                         long style, GenWnd* g)
    : gen(g) {
    // Nothing is bound on the combo box itself: its command events climb to the parent, where
    // routeCommands turns them into OnCommand calls. Check boxes and buttons work the same way.
    Create(parent, id, wxString(), pos, size, 0, nullptr, style, wxDefaultValidator, "comboBox");
}

ComboBoxWnd::~ComboBoxWnd() {
    detach(gen, true);
}

EditBoxWnd::EditBoxWnd(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                       GenWnd* g)
    : gen(g) {
    Create(parent, id, wxString(), pos, size, style, wxDefaultValidator, "text");
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
        textAtFocus = GetValue();
        focusGained();
        e.Skip();
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        // Leaving the field commits an edit with code 5, the same code that Enter sends. Going
        // from "1.0" to "1.5" notifies the parent's GenWnd; typing and then restoring "1.0" does
        // not, as only the text at focus and the text now are compared.
        const wxString now = GetValue();
        if (now != textAtFocus && gen && gen->parent) {
            gen->parent->OnCommand(5, e.GetId());
        }
        focusLost();
        e.Skip();
    });
}

EditBoxWnd::~EditBoxWnd() {
    detach(gen, true);
    textAtFocus.clear();
}

CheckBoxWnd::CheckBoxWnd(wxWindow* parent, int id, const wxString& label, const wxPoint& pos,
                         const wxSize& size, long style, GenWnd* g)
    : gen(g) {
    Create(parent, id, label, pos, size, style, wxDefaultValidator, "check");
}

CheckBoxWnd::~CheckBoxWnd() {
    detach(gen, true);
}

ListViewWnd::ListViewWnd(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                         long style, GenWnd* g)
    : gen(g) {
    Create(parent, id, pos, size, style, wxDefaultValidator, "listCtrl");
    // The list takes only double clicks from here; its selection stays with wx.
    Bind(wxEVT_LEFT_DCLICK, [this](wxMouseEvent& e) {
        if (gen) {
            gen->OnLButtonDblClk(e.GetX(), e.GetY(), ctrlOf(e), shiftOf(e));
        }
    });
}

ListViewWnd::~ListViewWnd() {
    detach(gen, true);
}

CustomGridEventHandler::CustomGridEventHandler(GridViewWnd* grid) : m_grid(grid) {
    Bind(wxEVT_MOTION, &CustomGridEventHandler::onMotion, this);
}

void CustomGridEventHandler::onMotion(wxMouseEvent& event) {
    int x = 0, y = 0;
    // The mouse position is relative to the visible cell area, while YToRow expects the scroll
    // offset included.
    m_grid->CalcUnscrolledPosition(event.GetX(), event.GetY(), &x, &y);
    const int row = m_grid->YToRow(y);
    // The tooltip is touched only when the row changes, not on each mouse move. A new text for the
    // row already under the mouse therefore shows only once tipRow differs. Rows without an entry,
    // and the -1 that YToRow gives below the last row, clear the tip.
    if (row != m_grid->tipRow) {
        const bool known = row >= 0 && size_t(row) < m_grid->rowTips.size();
        m_grid->GetGridWindow()->SetToolTip(known ? wxString::FromUTF8(m_grid->rowTips[size_t(row)])
                                                  : wxString());
        m_grid->tipRow = row;
    }
    event.Skip();
}

GridViewWnd::GridViewWnd(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size,
                         long style, GenWnd* g)
    : wxGrid(parent, id, pos, size, style, "grid"), gen(g) {
    tipHandler = new CustomGridEventHandler(this);
    // Pushing does not hand over ownership: the destructor must pop the handler and delete it
    // while the grid window still exists.
    GetGridWindow()->PushEventHandler(tipHandler);
    Bind(wxEVT_GRID_CELL_LEFT_CLICK, [this](wxGridEvent& e) {
        const int row = e.GetRow();
        if (row < 0 || row >= GetNumberRows()) {
            return;
        }
        // The selection and anchorRow may have changed since the last click, so both are loaded
        // into m_selection first, and the new anchor is copied back afterwards. The hook comes
        // last and so sees the finished selection. Leaving the event unskipped keeps wxGrid from
        // applying its own click selection on top.
        syncSelection();
        m_selection.anchor = anchorRow;
        applySteps(m_selection.leftClick(row, e.ControlDown(), e.ShiftDown()));
        anchorRow = m_selection.anchor;
        if (gen) {
            // leftClick has already used the modifiers; the hook gets 0 for both, even with Ctrl
            // held.
            gen->OnLButtonDown(e.GetPosition().x, e.GetPosition().y, 0, 0);
        }
    });
    Bind(wxEVT_GRID_CELL_RIGHT_CLICK, [this](wxGridEvent& e) {
        const int row = e.GetRow();
        if (row < 0 || row >= GetNumberRows()) {
            return;
        }
        syncSelection();
        m_selection.anchor = anchorRow;
        applySteps(m_selection.rightClick(row));
        anchorRow = m_selection.anchor;
        if (gen) {
            gen->OnRButtonDown(e.GetPosition().x, e.GetPosition().y, 0, 0);
        }
    });
    Bind(wxEVT_GRID_CELL_LEFT_DCLICK, [this](wxGridEvent& e) {
        if (gen) {
            gen->OnLButtonDblClk(e.GetPosition().x, e.GetPosition().y, e.ControlDown(),
                                 e.ShiftDown());
        }
    });
    Bind(wxEVT_GRID_RANGE_SELECTED, [this](wxGridRangeSelectEvent& e) {
        syncSelection();
        // The range is clamped to existing rows: in a grid of 5 rows, 3 to 9 becomes 3 to 4. In an
        // empty grid bottom becomes -1, below top, so the range holds no row.
        const int top = std::max(0, e.GetTopRow());
        const int bottom = std::min(e.GetBottomRow(), GetNumberRows() - 1);
        applySteps(m_selection.rangeSelected(top, bottom, e.Selecting()));
        e.Skip();
    });
    Bind(
        wxEVT_MENU,
        [this](wxCommandEvent& e) {
            if (gen) {
                gen->OnCommand(e.GetId(), -1);
            }
        },
        0, 65535);
    routeKeys(this, gen, false);
}

void GridViewWnd::syncSelection() {
    const wxArrayInt rows = GetSelectedRows();
    m_selection.selected.assign(rows.begin(), rows.end());
}

void GridViewWnd::applySteps(const std::vector<GridRowSelection::Step>& steps) {
    // The grid reports the selections made here as range events: flag B keeps them out.
    const bool saved = m_selection.flagB;
    // SelectRow raises its range events during the call, so the range handler can re-enter this
    // function. Restoring the saved value instead of false leaves the flag set for the outer call
    // until its own loop is done.
    m_selection.flagB = true;
    for (const GridRowSelection::Step& s : steps) {
        switch (s.kind) {
        case GridRowSelection::Step::SelectOnly:
            SelectRow(s.row, false);
            break;
        case GridRowSelection::Step::Add:
            SelectRow(s.row, true);
            break;
        case GridRowSelection::Step::SetCursor:
            // Column 1 is the second column, so a grid that gets this step needs at least two.
            SetGridCursor(s.row, 1);
            break;
        }
    }
    m_selection.flagB = saved;
}

GridViewWnd::~GridViewWnd() {
    // wx expects pushed handlers to be removed before their window is destroyed, and the base
    // destructor that destroys the grid window runs after this body.
    if (tipHandler) {
        GetGridWindow()->RemoveEventHandler(tipHandler);
        delete tipHandler;
        tipHandler = nullptr;
    }
    detach(gen, false);
    rowTips.clear();
}

ButtonWnd::ButtonWnd(wxWindow* parent, int id, const wxString& label, const wxPoint& pos,
                     const wxSize& size, long style, GenWnd* g)
    : gen(g) {
    Create(parent, id, label, pos, size, style, wxDefaultValidator, "button");
}

ButtonWnd::~ButtonWnd() {
    detach(gen, true);
}

StaticWnd::StaticWnd(wxWindow* parent, int id, const wxString& label, const wxPoint& pos,
                     const wxSize& size, long style, GenWnd* g)
    : gen(g) {
    Create(parent, id, label, pos, size, style, "staticText");
    Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
        if (gen) {
            gen->OnLButtonDown(e.GetX(), e.GetY(), ctrlOf(e), shiftOf(e));
        }
    });
}

StaticWnd::~StaticWnd() {
    detach(gen, true);
}

DialogWindow::DialogWindow(wxWindow* parent, const wxString& title, const wxPoint& pos,
                           const wxSize& size, GenWnd* g)
    : gen(g) {
    Create(parent, wxID_ANY, title, pos, size, wxDEFAULT_DIALOG_STYLE, "dialog");
    // routePaint keeps a reference to this value for as long as the dialog lives, so it has to be
    // static; a literal 0 would bind to a temporary that dies with the call.
    static const int kNoBuffering = 0;
    routeCommands(this, gen, false);
    routePaint(this, gen, kNoBuffering, Frame::Dialog);
    routeTopLevel(this, gen, Frame::Dialog);
    routeKillFocus(this, gen, true);
}

DialogWindow::~DialogWindow() {
    forgetActivation(this);
    detach(gen, true);
}

Timer::Timer(GenWnd* ownerArg, int idArg) : owner(ownerArg), id(idArg) {}

// Overriding Notify takes the tick directly, so wx sends no timer event. owner is not owned and
// must be alive or null at each tick.
void Timer::Notify() {
    if (owner) {
        owner->OnTimer(id);
    }
}

} // namespace TRNGUI
