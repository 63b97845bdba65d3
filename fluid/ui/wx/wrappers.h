// The wrapper windows: one thin class per wx window class, each with a pointer back to its
// GenWnd. Their event bindings turn wx events into the GenWnd's hooks on the GUI thread; their
// destructors break the link (clear window, OnDestroy, clear handler, Release; the grid skips
// OnDestroy) before the GenWnd may delete itself. A handler does nothing towards the GenWnd once
// the pointer is null.
#pragma once

#include "fluid/ui/control_ops.h"
#include "fluid/ui/gen_wnd.h"
#include "fluid/ui/handler_tables.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <string>
#include <vector>

namespace TRNGUI {

// What the GenWnd of a wx window is, for any wrapper; null for other windows.
GenWnd* genWndOf(wxWindow* window);

class OverlappedWindow final : public wxFrame {
public:
    OverlappedWindow(wxWindow* parent, const wxString& title, const wxPoint& pos,
                     const wxSize& size, long style, int bufferedPaint, GenWnd* gen);
    ~OverlappedWindow() override;

    int bufferedPaint;
    GenWnd* gen;
};

class ChildWindow final : public wxWindow {
public:
    ChildWindow(wxWindow* parent, const char* text, const wxPoint& pos, const wxSize& size,
                long style, int bufferedPaint, GenWnd* gen);
    ~ChildWindow() override;

    char* textCopy = nullptr; // null when empty
    int bufferedPaint;
    GenWnd* gen;
};

class ComboBoxWnd final : public wxComboBox {
public:
    ComboBoxWnd(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                GenWnd* gen);
    ~ComboBoxWnd() override;
    GenWnd* gen;
};

class EditBoxWnd final : public wxTextCtrl {
public:
    EditBoxWnd(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
               GenWnd* gen);
    ~EditBoxWnd() override;
    GenWnd* gen;
    wxString textAtFocus;
};

class CheckBoxWnd final : public wxCheckBox {
public:
    CheckBoxWnd(wxWindow* parent, int id, const wxString& label, const wxPoint& pos,
                const wxSize& size, long style, GenWnd* gen);
    ~CheckBoxWnd() override;
    GenWnd* gen;
};

class ListViewWnd final : public wxListCtrl {
public:
    ListViewWnd(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                GenWnd* gen);
    ~ListViewWnd() override;
    int imageBase = 0; // used by the control operations
    GenWnd* gen;
    // The control operations' state: the small-icon images once an item has one, and the text
    // that reading an item hands out.
    bool imagesInUse = false;
    std::string lastText;
};

class GridViewWnd;

// Sets the cell area's tooltip to the row under the mouse.
class CustomGridEventHandler final : public wxEvtHandler {
public:
    explicit CustomGridEventHandler(GridViewWnd* grid);

private:
    void onMotion(wxMouseEvent& event);
    GridViewWnd* m_grid;
};

class GridViewWnd final : public wxGrid {
public:
    GridViewWnd(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, long style,
                GenWnd* gen);
    ~GridViewWnd() override;

    int anchorRow = 0;
    GenWnd* gen;
    std::vector<std::string> rowTips;
    int tipRow = -1;
    CustomGridEventHandler* tipHandler = nullptr;
    // Each row's image (kept per grid; entries move with the rows) and the draw hook.
    struct RowImage {
        std::vector<uint8_t> rgb;
        int width = 0;
        int height = 0;
    };
    std::vector<RowImage> rowImages;
    GridDrawHook* drawHook = nullptr;

private:
    void syncSelection();
    void applySteps(const std::vector<GridRowSelection::Step>& steps);
    GridRowSelection m_selection;
};

class ButtonWnd final : public wxButton {
public:
    ButtonWnd(wxWindow* parent, int id, const wxString& label, const wxPoint& pos,
              const wxSize& size, long style, GenWnd* gen);
    ~ButtonWnd() override;
    GenWnd* gen;
};

class StaticWnd final : public wxStaticText {
public:
    StaticWnd(wxWindow* parent, int id, const wxString& label, const wxPoint& pos,
              const wxSize& size, long style, GenWnd* gen);
    ~StaticWnd() override;
    GenWnd* gen;
};

class DialogWindow final : public wxDialog {
public:
    DialogWindow(wxWindow* parent, const wxString& title, const wxPoint& pos, const wxSize& size,
                 GenWnd* gen);
    ~DialogWindow() override;
    GenWnd* gen;
};

class Timer final : public wxTimer {
public:
    Timer(GenWnd* owner, int id);
    void Notify() override;

    GenWnd* owner;
    int id;
};

} // namespace TRNGUI
