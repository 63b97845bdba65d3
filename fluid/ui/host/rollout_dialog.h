// A rollout dialog as the host's parameter map would make it, without a parameter block: a
// kovawin pop-up with the placeholder 1061, the fire mode items, Reset and Help, whose messages
// go to a rollout procedure (no map: the procedure keeps its own kind).
#pragma once

#include "fluid/ui/host/rollout.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

namespace TRNGUI {

inline KovaOS::INT_PTR rolloutDialogProc(KovaOS::HWND h, KovaOS::UINT msg, KovaOS::WPARAM w,
                                         KovaOS::LPARAM l) {
    if (msg == KovaOS::WM_INITDIALOG) {
        KovaOS::setWindowLongPtr(h, KovaOS::GWLP_USERDATA, l);
    }
    auto* proc = reinterpret_cast<RenderRolloutDialogProc*>(
        KovaOS::getWindowLongPtr(h, KovaOS::GWLP_USERDATA));
    if (!proc) {
        return 0;
    }
    if (msg == KovaOS::WM_DESTROY) {
        KovaOS::setWindowLongPtr(h, KovaOS::GWLP_USERDATA, 0);
    }
    return proc->DlgProc(0, nullptr, reinterpret_cast<HWND>(h), msg, w, l);
}

// Opens the dialog (width x height pixels of placeholder, in dialog units here one to one);
// withPlaceholder false leaves item 1061 out.
inline KovaOS::HWND openRolloutDialog(RenderRolloutDialogProc* proc, KovaOS::HWND owner,
                                      int width = 230, int height = 130,
                                      bool withPlaceholder = true) {
    static int s_module = 0; // a module handle of our own for the template
    auto* module = reinterpret_cast<KovaOS::HINSTANCE>(&s_module);
    const int id = withPlaceholder ? 4100 : 4101;
    if (!KovaOS::findDialog(module, id)) {
        KovaOS::DialogTemplate t{id, width + 20, height + 70, false, u"Rollout", {}};
        if (withPlaceholder) {
            t.controls.push_back(
                {kDiagramPlaceholderItem, KovaOS::ControlKind::Static, 10, 10, width, height, u""});
        }
        t.controls.push_back(
            {kFireModeTextItem, KovaOS::ControlKind::Static, 10, height + 15, width, 12, u""});
        for (int i = 0; i < 3; ++i) {
            t.controls.push_back({kFireOpacityItems[i], KovaOS::ControlKind::Static, 10 + 60 * i,
                                  height + 30, 50, 12, u""});
        }
        t.controls.push_back(
            {kResetButton, KovaOS::ControlKind::Button, 10, height + 45, 60, 16, u"Reset"});
        t.controls.push_back(
            {kHelpButton, KovaOS::ControlKind::Button, 80, height + 45, 60, 16, u"Help"});
        KovaOS::registerDialog(module, t);
    }
    return KovaOS::createDialogParam(module, id, owner, &rolloutDialogProc,
                                     reinterpret_cast<KovaOS::LPARAM>(proc));
}

} // namespace TRNGUI
