// The material editor's side of material and map dialogs: parameter maps made from a template
// in memory or a dialog resource (CreateMParamMap2), and the host's editor that opens an
// object's dialog (CreateParamDlg) in its rollup window and deletes it again.
#pragma once

#include "platform/host/mtl.h"
#include "platform/host/paramblock.h"
#include "platform/host/tab_dialog.h"

class TexDADMgr;
class MtlDADMgr;

// A rollout of block in the material editor: made from the template in memory (template form)
// or from dialog dialogId of instance (resource form), a child of hmedit, titled title, rolled
// up with APPENDROLL_CLOSED, in category; proc, when given, is its user procedure. Its p_ui
// controls of mapId are bound as every map's are. Null without a block or a window.
// DestroyMParamMap2 removes it and deletes its procedure.
IParamMap2* CreateMParamMap2(MapID mapId, IParamBlock2* block, IMtlParams* imp, HINSTANCE instance,
                             HWND hmedit, TexDADMgr* tdad, MtlDADMgr* mdad,
                             DLGTEMPLATE* dlgTemplate, const MCHAR* title, DWORD rollupFlags,
                             ParamMap2UserDlgProc* proc = nullptr, HWND hOldRollup = nullptr,
                             int category = ROLLUP_CAT_STANDARD);
IParamMap2* CreateMParamMap2(MapID mapId, IParamBlock2* block, IMtlParams* imp, HINSTANCE instance,
                             HWND hmedit, TexDADMgr* tdad, MtlDADMgr* mdad, int dialogId,
                             const MCHAR* title, DWORD rollupFlags,
                             ParamMap2UserDlgProc* proc = nullptr, HWND hOldRollup = nullptr,
                             int category = ROLLUP_CAT_STANDARD);
void DestroyMParamMap2(IParamMap2* map);

namespace KovaHost {

// The host's material editor: one window (hidden; nothing is painted), one object edited at a
// time, its rollouts in one rollup window sorted by category, then by creation.
class MaterialEditor : public IMtlParams {
public:
    static MaterialEditor& instance();
    HWND GetMtlEditorHWnd() override;
    TimeValue GetTime() override;
    // Opens obj's dialog (CreateParamDlg with the editor's window and itself), closing the one
    // open before; false when obj makes none.
    bool edit(MtlBase* obj);
    // Deletes the open dialog (DeleteThis); then the rollouts its maps left are destroyed.
    void endEdit();
    MtlBase* editing() const { return editing_; }
    ParamDlg* dialog() const { return dialog_; }
    IRollupWindow& rollup() { return rollup_; }
    // The rollouts in page order.
    std::vector<IParamMap2*> pages() const;
    // Dialogs made and deleted so far (for tests).
    int dialogsMade = 0, dialogsDeleted = 0;

private:
    MaterialEditor() = default;
    HWND window_ = nullptr;
    MtlBase* editing_ = nullptr;
    ParamDlg* dialog_ = nullptr;
    IRollupWindow rollup_;
};

} // namespace KovaHost
