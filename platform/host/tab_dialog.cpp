/*
 * Implements modeless tabbed dialogs over the KovaOS window layer, together with the rollup
 * windows that hold each page's rollout maps. A dialog enters a shared list when constructed and
 * leaves it when destroyed; window messages, class-id lookups, page listings and map removal all
 * go through that list. A second shared list holds the windows registered with the Interface, and
 * closing a dialog drops its window from it. Closing destroys only the window: the dialog object
 * and its pages last until DeleteThis.
 */
#include "platform/host/tab_dialog.h"

#include "platform/host/atmospheric.h"
#include "platform/host/interface.h"
#include "platform/os/win32/window.h"

#include <algorithm>
#include <memory>

KOVA_HOST_HEAP_OPERATORS_DEFINE(ITabDialogProc)
KOVA_HOST_HEAP_OPERATORS_DEFINE(ITabbedDialog)

namespace {

KovaOS::HWND os(HWND h) {
    return reinterpret_cast<KovaOS::HWND>(h);
}

class TabbedDialog;

// The open dialogs, in creation order.
std::vector<TabbedDialog*>& dialogs() {
    // Holds plain pointers and owns nothing: the constructor adds a dialog and the destructor
    // takes it out.
    static std::vector<TabbedDialog*> all;
    return all;
}

std::vector<HWND>& registered() {
    static std::vector<HWND> windows;
    return windows;
}

class TabbedDialog final : public ITabbedDialog {
public:
    TabbedDialog(ITabDialogProc* proc, const Class_ID& classId) : proc_(proc), classId_(classId) {
        dialogs().push_back(this);
        if (proc_) {
            proc_->SetTabDialog(this);
        }
    }
    ~TabbedDialog() override { std::erase(dialogs(), this); }

    bool make(HWND parent, HINSTANCE instance, int dialogId) {
        // hwnd_ is set only once createDialogParam returns, so messages sent during creation match
        // no dialog in windowProc and never reach the procedure. windowProc finds its dialog by
        // handle, not through the this pointer passed here.
        hwnd_ = reinterpret_cast<HWND>(
            KovaOS::createDialogParam(reinterpret_cast<KovaOS::HINSTANCE>(instance), dialogId,
                                      os(parent), &windowProc, LPARAM(this)));
        return hwnd_ != nullptr;
    }

    bool AddRollout(const MCHAR* title, void*, const Class_ID& page) override {
        // Page ids are unique within a dialog. The id defaults to (0, 0), so a second page added
        // without an id is refused.
        for (const Page& p : pages_) {
            if (p.id == page) {
                return false;
            }
        }
        // The rollup window is held by pointer, so what GetRollup hands out stays valid when
        // pages_ grows and moves its elements.
        pages_.push_back({title ? title : u"", page, std::make_unique<IRollupWindow>()});
        return true;
    }
    int GetNumPages() const override { return int(pages_.size()); }
    IRollupWindow* GetRollup(const Class_ID& page) override {
        for (Page& p : pages_) {
            if (p.id == page) {
                return p.rollup.get();
            }
        }
        return nullptr;
    }
    INT_PTR Display() override {
        if (!hwnd_) {
            return FALSE;
        }
        KovaOS::showWindow(os(hwnd_), KovaOS::SW_SHOW);
        return TRUE;
    }
    HWND GetHWND() override { return hwnd_; }
    void Invalidate() override {
        for (Page& p : pages_) {
            for (IParamMap2* m : p.rollup->maps()) {
                m->Invalidate();
            }
        }
    }
    // Does nothing once the window is gone, so DeleteThis can call it after the user has already
    // closed the dialog. The result argument is ignored.
    void CloseDialog(int) override {
        if (hwnd_) {
            const HWND h = hwnd_;
            hwnd_ = nullptr; // the window's own messages while it goes find no dialog
            std::erase(registered(), h);
            KovaOS::destroyWindow(os(h));
        }
    }
    // The order matters: the window goes first, then the procedure is unbound, because its
    // DeleteThis may free it. Deleting the dialog last also destroys the pages, whose rollup
    // windows detach from their remaining maps.
    void DeleteThis() override {
        CloseDialog(0);
        if (proc_) {
            proc_->SetTabDialog(nullptr);
            proc_->DeleteThis();
        }
        delete this;
    }

    const Class_ID& classId() const { return classId_; }
    // A snapshot: titles are copied, but the rollup pointers are the dialog's own and die with it.
    std::vector<KovaHost::TabPage> pages() const {
        std::vector<KovaHost::TabPage> out;
        for (const Page& p : pages_) {
            out.push_back({p.title, p.rollup.get()});
        }
        return out;
    }
    void forget(IParamMap2* map) {
        for (Page& p : pages_) {
            p.rollup->remove(map);
        }
    }

private:
    static INT_PTR windowProc(KovaOS::HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == KovaOS::WM_INITDIALOG) {
            return TRUE;
        }
        for (TabbedDialog* d : dialogs()) {
            if (d->hwnd_ && os(d->hwnd_) == hwnd) {
                // Returns straight out of the loop, so a handler that closes or deletes the dialog
                // does not disturb the iteration over the list.
                return d->proc_ ? d->proc_->dialogProc(msg, wParam, lParam) : FALSE;
            }
        }
        return FALSE;
    }

    struct Page {
        std::u16string title;
        Class_ID id;
        std::unique_ptr<IRollupWindow> rollup;
    };
    ITabDialogProc* proc_;
    Class_ID classId_;
    HWND hwnd_ = nullptr;
    std::vector<Page> pages_;
};

} // namespace

IRollupWindow::~IRollupWindow() {
    for (IParamMap2* m : maps_) {
        // A map that names another rollup window by now keeps that link.
        if (m->GetIRollup() == this) {
            m->setRollup(nullptr);
        }
    }
}

HWND IRollupWindow::GetPanelDlg(int index) const {
    return index >= 0 && index < GetNumPanels() ? maps_[size_t(index)]->GetHWnd() : nullptr;
}

BOOL IRollupWindow::IsPanelOpen(int index) const {
    return index >= 0 && index < GetNumPanels() ? maps_[size_t(index)]->IsRollupPanelOpen() : FALSE;
}

void IRollupWindow::SetPanelOpen(int index, BOOL open) {
    if (index >= 0 && index < GetNumPanels()) {
        maps_[size_t(index)]->SetRollupPanelOpen(open);
    }
}

int IRollupWindow::GetPanelIndex(HWND hwnd) const {
    // A null hwnd is never searched for, since it would match a map that has no window.
    for (size_t i = 0; hwnd && i < maps_.size(); ++i) {
        if (maps_[i]->GetHWnd() == hwnd) {
            return int(i);
        }
    }
    return -1;
}

void IRollupWindow::SetPageDlgHeight(int index, int height) {
    if (index >= 0 && index < GetNumPanels()) {
        maps_[size_t(index)]->pageHeight = height;
    }
}

void IRollupWindow::remove(IParamMap2* map) {
    // Later maps move down, so panel indices held by a caller change.
    std::erase(maps_, map);
}

ITabbedDialog* ITabDialogManager::CreateTabbedDialog(HWND parent, HINSTANCE instance, int dialogId,
                                                     ITabDialogProc* proc, bool, DWORD, int,
                                                     const Class_ID& dialogClassId) {
    auto* d = new TabbedDialog(proc, dialogClassId);
    if (!d->make(parent, instance, dialogId)) {
        if (proc) {
            // The constructor has already bound the procedure to this dialog, so the link is
            // cleared before the dialog is deleted.
            proc->SetTabDialog(nullptr); // the procedure stays the caller's
        }
        delete d;
        return nullptr;
    }
    return d;
}

ITabbedDialog* ITabDialogManager::GetTabbedDialog(const Class_ID& dialogClassId) {
    // (0, 0) marks a dialog created without an id; searching for it would answer an arbitrary
    // unnamed dialog.
    if (dialogClassId == Class_ID(0, 0)) {
        return nullptr;
    }
    for (TabbedDialog* d : dialogs()) {
        if (d->classId() == dialogClassId) {
            return d;
        }
    }
    return nullptr;
}

ITabDialogManager* GetTabDialogManager() {
    static ITabDialogManager manager;
    return &manager;
}

IParamMap2* CreateRParamMap2(MapID mapId, IParamBlock2* block, IRollupWindow* rollup,
                             HINSTANCE instance, int dialogId, const MCHAR* title, DWORD flags,
                             ParamMap2UserDlgProc* proc, HWND, int category) {
    if (!block || !rollup) {
        return nullptr;
    }
    ParamMapSpec spec;
    spec.id = mapId;
    spec.dialogId = dialogId;
    spec.rolloutFlags = int(flags);
    spec.module = instance;
    auto* map = new IParamMap2(block, spec);
    map->setTitle(title ? title : u"");
    map->rolloutCategory = category;
    map->SetRollupPanelOpen((flags & APPENDROLL_CLOSED) ? FALSE : TRUE);
    // The map is tied to the block and to the rollup window in both directions before the user
    // procedure is set. Its place in the rollup window's list is its panel index.
    block->addMap(map);
    rollup->add(map);
    map->setRollup(rollup);
    if (proc) {
        map->SetUserDlgProc(proc);
    }
    return map;
}

int Interface::RegisterDlgWnd(HWND hDlg) {
    // A null or already listed window is skipped, yet the answer is TRUE in either case.
    if (hDlg && std::find(registered().begin(), registered().end(), hDlg) == registered().end()) {
        registered().push_back(hDlg);
    }
    return TRUE;
}

int Interface::UnRegisterDlgWnd(HWND hDlg) {
    std::erase(registered(), hDlg);
    return TRUE;
}

namespace KovaHost {

std::vector<TabPage> tabPagesOf(HWND hwnd) {
    for (TabbedDialog* d : dialogs()) {
        // A closed dialog has a null window, so without the hwnd test a null argument would match
        // it.
        if (hwnd && d->GetHWND() == hwnd) {
            return d->pages();
        }
    }
    return {};
}

const std::vector<HWND>& registeredDialogWindows() {
    return registered();
}

void clearRegisteredDialogWindows() {
    registered().clear();
}

void forgetRollupMap(IParamMap2* map) {
    // Dialogs that are closed but not yet deleted are still in the list, so their pages release
    // the map too.
    for (TabbedDialog* d : dialogs()) {
        d->forget(map);
    }
}

} // namespace KovaHost
