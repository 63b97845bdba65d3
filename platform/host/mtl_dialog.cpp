/*
 * Builds rollouts for material and map dialogs and runs the single editor that shows them. Both
 * CreateMParamMap2 forms end in makeMap, which enters the new map in its parameter block and in
 * the editor's rollup window; DestroyMParamMap2 takes it out again. MaterialEditor::edit closes
 * the previous dialog, then asks the object for a new one. endEdit deletes the dialog first and
 * clears leftover rollouts afterwards.
 */
#include "platform/host/mtl_dialog.h"

#include "platform/host/host_core.h"
#include "platform/os/win32/window.h"

#include <algorithm>

namespace {

IParamMap2* makeMap(MapID mapId, IParamBlock2* block, HINSTANCE instance, HWND hmedit,
                    const DLGTEMPLATE* dlgTemplate, int dialogId, const MCHAR* title,
                    DWORD rollupFlags, ParamMap2UserDlgProc* proc, int category) {
    if (!block) {
        return nullptr;
    }
    KovaHost::MaterialEditor& editor = KovaHost::MaterialEditor::instance();
    ParamMapSpec spec;
    spec.id = mapId;
    // A template in memory wins over a resource id, so the spec names one source: with a template,
    // dialogId is 0.
    spec.dialogId = dlgTemplate ? 0 : dialogId;
    spec.rolloutFlags = int(rollupFlags);
    spec.module = instance;
    spec.dlgTemplate = dlgTemplate;
    spec.parent = hmedit ? hmedit : editor.GetMtlEditorHWnd();
    auto* map = new IParamMap2(block, spec);
    map->setTitle(title ? title : u"");
    map->rolloutCategory = category;
    map->SetRollupPanelOpen((rollupFlags & APPENDROLL_CLOSED) ? FALSE : TRUE);
    block->addMap(map);
    editor.rollup().add(map);
    map->setRollup(&editor.rollup());
    if (proc) {
        map->SetUserDlgProc(proc);
    }
    return map;
}

} // namespace

IParamMap2* CreateMParamMap2(MapID mapId, IParamBlock2* block, IMtlParams*, HINSTANCE instance,
                             HWND hmedit, TexDADMgr*, MtlDADMgr*, DLGTEMPLATE* dlgTemplate,
                             const MCHAR* title, DWORD rollupFlags, ParamMap2UserDlgProc* proc,
                             HWND, int category) {
    if (!dlgTemplate) {
        return nullptr;
    }
    return makeMap(mapId, block, instance, hmedit, dlgTemplate, 0, title, rollupFlags, proc,
                   category);
}

IParamMap2* CreateMParamMap2(MapID mapId, IParamBlock2* block, IMtlParams*, HINSTANCE instance,
                             HWND hmedit, TexDADMgr*, MtlDADMgr*, int dialogId, const MCHAR* title,
                             DWORD rollupFlags, ParamMap2UserDlgProc* proc, HWND, int category) {
    return makeMap(mapId, block, instance, hmedit, nullptr, dialogId, title, rollupFlags, proc,
                   category);
}

void DestroyMParamMap2(IParamMap2* map) {
    if (!map) {
        return;
    }
    // The block must drop its pointer while the map is still alive, since the block is reached
    // through the map.
    map->GetParamBlock()->removeMap(map);
    delete map; // leaves its rollup window and deletes its procedure
}

namespace KovaHost {

MaterialEditor& MaterialEditor::instance() {
    static MaterialEditor editor;
    return editor;
}

HWND MaterialEditor::GetMtlEditorHWnd() {
    // Made on first use, and made again if the window was destroyed since, so a stale handle is
    // not handed out.
    if (!window_ || !KovaOS::isWindow(reinterpret_cast<KovaOS::HWND>(window_))) {
        const KovaOS::HWND h = KovaOS::createMainWindow(u"Material Editor");
        KovaOS::showWindow(h, KovaOS::SW_HIDE); // its rollouts are listed on their own
        window_ = reinterpret_cast<HWND>(h);
    }
    return window_;
}

TimeValue MaterialEditor::GetTime() {
    return HostCore::instance().GetTime();
}

bool MaterialEditor::edit(MtlBase* obj) {
    // Runs before the null test, so edit(nullptr) closes the open dialog and then returns false.
    endEdit();
    if (!obj) {
        return false;
    }
    dialog_ = obj->CreateParamDlg(GetMtlEditorHWnd(), this);
    if (!dialog_) {
        return false;
    }
    ++dialogsMade;
    editing_ = obj;
    return true;
}

void MaterialEditor::endEdit() {
    if (dialog_) {
        ParamDlg* d = dialog_;
        // Cleared before DeleteThis, so a nested endEdit would find no dialog to delete a second
        // time.
        dialog_ = nullptr;
        d->DeleteThis();
        ++dialogsDeleted;
    }
    editing_ = nullptr;
    // Rollouts a dialog did not destroy go with it.
    while (!rollup_.maps().empty()) {
        // Deleting a map takes it out of rollup_, which is what lets this loop end.
        DestroyMParamMap2(rollup_.maps().back());
    }
}

std::vector<IParamMap2*> MaterialEditor::pages() const {
    std::vector<IParamMap2*> pages = rollup_.maps();
    // Sorts a copy and leaves the rollup's own list alone. Stability keeps list order within a
    // category: categories 1000, 6000, 1000 come out as first, third, second.
    std::stable_sort(pages.begin(), pages.end(), [](IParamMap2* a, IParamMap2* b) {
        return a->rolloutCategory < b->rolloutCategory;
    });
    return pages;
}

} // namespace KovaHost
