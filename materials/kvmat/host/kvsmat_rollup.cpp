/*
 * Keeps the rollup's controls and the material's two parameters in step. The file parameter is
 * resolved to a path, the library lists that file's materials into the list box and the owner's
 * name table, and the selected name is written back as the material parameter. Later selections
 * are plain indexes into that table, so it must match the list box row for row. The dialog
 * procedure only turns window messages into these calls.
 */
#include "materials/kvmat/host/kvsmat_rollup.h"

#include "core/text_encoding.h"
#include "materials/kvmat/browse_cache.h"
#include "materials/kvmat/host/kvsmat_dialogs.h"
#include "platform/host/asset.h"
#include "platform/host/mstr.h"
#include "platform/kova/valloc.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/window.h"

#include <algorithm>
#include <string>

namespace KvsmatDialogs {

namespace {

// Converts in two passes: the first call only measures, the second fills the buffer. Null text or
// a failed measurement gives an empty string.
std::u16string wideOf(const char* text) {
    if (!text) {
        return {};
    }
    const int units = KUtils::utf8ToWide(text, nullptr, 0);
    // One unit beyond the measured length leaves room for a terminator; the resize below takes it
    // off again.
    std::u16string out(size_t(std::max(units, 0)) + 1, u'\0');
    KUtils::utf8ToWide(text, out.data(), int(out.size()));
    out.resize(size_t(std::max(units, 0)));
    return out;
}

// The open rollup's window, or null.
HWND rollupWindow(IParamBlock2* block) {
    IParamMap2* map = block ? block->GetMap(0) : nullptr;
    return map ? map->GetHWnd() : nullptr;
}

char16_t asciiLower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}

// Compared as UTF-16 units, ASCII letters without regard to case.
bool equalIgnoringCase(const char16_t* a, const char16_t* b) {
    for (; *a && *b; ++a, ++b) {
        if (asciiLower(*a) != asciiLower(*b)) {
            return false;
        }
    }
    // The loop stops at the end of the shorter string, so equality needs both to end there: "ab"
    // against "abc" compares the terminator with 'c' and fails.
    return *a == *b;
}

void update(KvsmatRollupOwner& owner) {
    owner.updateMaterial();
}

} // namespace

KUtils::CharString resolveFilePath(IParamBlock2* block) {
    const MCHAR* file = block ? block->GetStr(kFilenameParam, 0) : nullptr;
    if (!file || !*file) {
        return KUtils::CharString("");
    }
    const MSTR resolved =
        IFileResolutionManager::GetInstance()->GetFullFilePath(file, kAssetTypeKvmat);
    return KUtils::CharString(
        KovaHost::toUtf8(resolved.Length() > 0 ? resolved.data() : file).c_str());
}

void updateFileButton(KvsmatRollupOwner& owner) {
    const HWND window = rollupWindow(owner.rollupBlock());
    if (!window) {
        return;
    }
    // The block needs no check of its own here: a null block has no window and has already
    // returned.
    const MCHAR* file = owner.rollupBlock()->GetStr(kFilenameParam, 0);
    std::u16string text = u"File...";
    if (file && *file) {
        // Both separators name folders here (the layer's path rule).
        const std::u16string path = file;
        // "lib\sub/A.kvmat" is cut after the slash and shows "A.kvmat"; "plain.kvmat" has no
        // separator and keeps "File...".
        const size_t cut = path.find_last_of(u"\\/");
        if (cut != std::u16string::npos) {
            text = path.substr(cut + 1);
        }
    }
    const HWND button = KovaOS::getDlgItem(window, kFileButtonId);
    KovaOS::setWindowText(button, text);
    KovaOS::invalidateRect(button, nullptr, true);
}

void refreshMaterialList(KvsmatRollupOwner& owner, const MCHAR* preferred) {
    KUtils::Table<KUtils::CharString>& names = owner.materialNames();
    // Emptied before the window check, so a closed rollup leaves no names from a previous file
    // behind.
    names.setCount(0);
    IParamBlock2* block = owner.rollupBlock();
    const HWND window = rollupWindow(block);
    if (!window) {
        return;
    }
    const KUtils::CharString path = resolveFilePath(block);
    // No thumbnail function, as the rollup shows names only.
    KUtils::MaterialBrowseCache cache(owner.materialListFn(), nullptr);
    const KUtils::CharString name = KUtils::fillMaterialList(
        cache, window, path.isEmpty() ? nullptr : path.c_str(), preferred, &names);
    // A null pointer means that no row was selected, as with an empty list; the stored name then
    // stays.
    if (name.ptr()) {
        block->SetValue(kMatnameParam, 0, wideOf(name.c_str()).c_str());
    }
    cache.dispose();
}

void selectMaterial(KvsmatRollupOwner& owner, int index) {
    KUtils::Table<KUtils::CharString>& names = owner.materialNames();
    // LB_GETCURSEL reports -1 when nothing is selected, and that clears the name.
    if (index < 0) {
        owner.rollupBlock()->SetValue(kMatnameParam, 0, u"");
    } else if (index < names.count()) {
        owner.rollupBlock()->SetValue(kMatnameParam, 0, wideOf(names[index].c_str()).c_str());
    }
    // Runs in every case, even for an index at or beyond the count that changed nothing.
    update(owner);
}

void setFile(KvsmatRollupOwner& owner, const MCHAR* path, const MCHAR* preferred) {
    IParamBlock2* block = owner.rollupBlock();
    const MCHAR* current = block->GetStr(kFilenameParam, 0);
    // Compares the text as stored, before any resolving. An empty current file never counts as
    // equal, so setting "" again still relists and updates.
    if (current && *current && equalIgnoringCase(current, path ? path : u"")) {
        return;
    }
    // Must come first: the button and the list both read the file from the block. The material is
    // updated last, once its name fits the new file.
    block->SetValue(kFilenameParam, 0, path ? path : u"");
    updateFileButton(owner);
    refreshMaterialList(owner, preferred);
    update(owner);
}

char16_t* browseForFile(KvsmatRollupOwner& owner, HWND window, const MCHAR* current) {
    // The qualified call with five arguments picks the dialog's own overload, not this one.
    return KvsmatDialogs::browseForFile(owner.resourceModule(), window, current,
                                        owner.materialListFn(), owner.thumbnailFn());
}

INT_PTR KvsmatMtlDlgProc::DlgProc(TimeValue, IParamMap2* map, HWND hWnd, UINT msg, WPARAM wParam,
                                  LPARAM) {
    IParamBlock2* block = map ? map->GetParamBlock() : nullptr;
    // One procedure serves all rollups, so the material is looked up anew for each message and
    // none is kept between calls.
    KvsmatRollupOwner* owner = block && m_ownerOf ? m_ownerOf(block->GetOwner()) : nullptr;
    if (!owner) {
        return FALSE;
    }
    switch (msg) {
    case KovaOS::WM_INITDIALOG: {
        const MCHAR* name = block->GetStr(kMatnameParam, 0);
        // A copy: the list's refresh sets the parameter it was read from.
        const std::u16string preferred = name ? name : u"";
        updateFileButton(*owner);
        refreshMaterialList(*owner, preferred.empty() ? nullptr : preferred.c_str());
        // No branch below handles this button, so it stays disabled.
        KovaOS::enableWindow(KovaOS::getDlgItem(hWnd, kSpareButtonId), false);
        break;
    }
    case KovaOS::WM_COMMAND: {
        const int id = KovaOS::loWord(wParam);
        const int code = KovaOS::hiWord(wParam);
        if (id == kMaterialListId && code == KovaOS::LBN_SELCHANGE) {
            // The notification carries only the control's id and a code; the row has to be asked
            // from the list.
            const auto index = KovaOS::sendMessage(KovaOS::getDlgItem(hWnd, kMaterialListId),
                                                   KovaOS::LB_GETCURSEL, 0, 0);
            selectMaterial(*owner, int(index));
        } else if (id == kFileButtonId && code == KovaOS::BN_CLICKED) {
            const MCHAR* file = block->GetStr(kFilenameParam, 0);
            const std::u16string current = file ? file : u"";
            // Null means the dialog was cancelled, and nothing changes.
            if (char16_t* path = browseForFile(*owner, hWnd, current.c_str())) {
                // Without a preferred name the new file's first material is selected. The path is
                // freed only after setFile has stored it.
                setFile(*owner, path, nullptr);
                KUtils::vfree(path);
            }
        }
        break;
    }
    default:
        break;
    }
    return FALSE;
}

} // namespace KvsmatDialogs
