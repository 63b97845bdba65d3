// The tab-dialog manager: modeless tabbed dialogs made from a module's dialog template, each page
// a rollup window in which rollout maps of parameter blocks are made open or closed. The dialog's
// procedure gets the window's messages (WM_CLOSE when the user closes it).
#pragma once

#include "platform/host/paramblock.h"
#include "platform/host/ref.h"

#include <string>
#include <vector>

constexpr Interface_ID TAB_DIALOG_MANAGER_INTERFACE_ID(0x46465ead, 0x6e3cbb);

class ITabbedDialog;

// A tabbed dialog's message handler.
class ITabDialogProc {
public:
    KOVA_HOST_HEAP_OPERATORS;
    virtual ~ITabDialogProc() = default;
    // The messages of the dialog's window; FALSE leaves the default (none).
    virtual INT_PTR dialogProc(UINT msg, WPARAM wParam, LPARAM lParam) { return FALSE; }
    // Called when the dialog is deleted.
    virtual void DeleteThis() {}
    void SetTabDialog(ITabbedDialog* dialog) { dialog_ = dialog; }
    ITabbedDialog* GetTabDialog() const { return dialog_; }

private:
    ITabbedDialog* dialog_ = nullptr;
};

// The rollouts of one page, in the order they were made.
class IRollupWindow {
public:
    IRollupWindow() = default;
    IRollupWindow(const IRollupWindow&) = delete;
    IRollupWindow& operator=(const IRollupWindow&) = delete;
    // Its rollouts no longer name it as their rollup window.
    virtual ~IRollupWindow();
    virtual int GetNumPanels() const { return int(maps_.size()); }
    virtual HWND GetPanelDlg(int index) const;
    virtual BOOL IsPanelOpen(int index) const;
    virtual void SetPanelOpen(int index, BOOL open);
    // The index of the panel whose window is hwnd, or -1.
    virtual int GetPanelIndex(HWND hwnd) const;
    // The panel's page height in pixels (recorded: nothing is laid out).
    virtual void SetPageDlgHeight(int index, int height);
    // Host-side.
    const std::vector<IParamMap2*>& maps() const { return maps_; }
    void add(IParamMap2* map) { maps_.push_back(map); }
    void remove(IParamMap2* map);

private:
    std::vector<IParamMap2*> maps_;
};

class ITabbedDialog {
public:
    KOVA_HOST_HEAP_OPERATORS;
    virtual ~ITabbedDialog() = default;
    // A page titled title; proc (may be null) is left to the module. False for a page id in use.
    virtual bool AddRollout(const MCHAR* title, void* proc = nullptr,
                            const Class_ID& page = Class_ID(0, 0)) = 0;
    virtual int GetNumPages() const = 0;
    // The rollup window of the page, or null.
    virtual IRollupWindow* GetRollup(const Class_ID& page) = 0;
    // Shows the dialog as a modeless window; answers TRUE (FALSE without a window).
    virtual INT_PTR Display() = 0;
    // The window, or null once it is closed (or when its template was missing).
    virtual HWND GetHWND() = 0;
    // Redraws the pages' rollouts.
    virtual void Invalidate() = 0;
    // Destroys the window (the rollouts' maps are the module's to destroy first).
    virtual void CloseDialog(int result = 0) = 0;
    // Closes the dialog, deletes its procedure (DeleteThis) and the dialog.
    virtual void DeleteThis() = 0;
};

class ITabDialogManager : public BaseInterface {
public:
    Interface_ID GetID() override { return TAB_DIALOG_MANAGER_INTERFACE_ID; }
    // A dialog of template dialogId of instance, child of parent, its messages to proc. Null
    // when the module has no such template. A dialog class id other than (0, 0) makes the
    // dialog findable by GetTabbedDialog.
    virtual ITabbedDialog* CreateTabbedDialog(HWND parent, HINSTANCE instance, int dialogId,
                                              ITabDialogProc* proc, bool multiline,
                                              DWORD helpTopic = 0, int tabId = -1,
                                              const Class_ID& dialogClassId = Class_ID(0, 0));
    virtual ITabbedDialog* GetTabbedDialog(const Class_ID& dialogClassId);
};
ITabDialogManager* GetTabDialogManager();

// A rollout of block in a rollup window (a tabbed dialog's page): dialog dialogId of instance,
// titled title, rolled up with APPENDROLL_CLOSED. DestroyRParamMap2 (atmospheric.h) removes it.
IParamMap2* CreateRParamMap2(MapID mapId, IParamBlock2* block, IRollupWindow* rollup,
                             HINSTANCE instance, int dialogId, const MCHAR* title, DWORD flags,
                             ParamMap2UserDlgProc* proc = nullptr, HWND hOldRollup = nullptr,
                             int category = ROLLUP_CAT_STANDARD);

namespace KovaHost {

// A page of an open tabbed dialog, for listings.
struct TabPage {
    std::u16string title;
    const IRollupWindow* rollup;
};
// The pages of the tabbed dialog whose window is hwnd (none for another window).
std::vector<TabPage> tabPagesOf(HWND hwnd);
// The windows RegisterDlgWnd holds, in registration order (until the scene is reset).
const std::vector<HWND>& registeredDialogWindows();
void clearRegisteredDialogWindows();
// Takes map out of the rollup window holding it (a map's destruction).
void forgetRollupMap(IParamMap2* map);

} // namespace KovaHost
