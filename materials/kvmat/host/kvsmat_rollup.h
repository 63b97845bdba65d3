// The rollup of the material-library material (dialog 107): the file button, the list of the
// file's materials and the dialog procedure shared by every material of the class. The
// material is reached through KvsmatRollupOwner, which it implements beside its own bases.
#pragma once

#include "core/char_string.h"
#include "core/table.h"
#include "materials/kvmat/mtlkvmat_binding.h"
#include "platform/host/paramblock.h"

namespace KvsmatDialogs {

constexpr ParamID kFilenameParam = 0;
constexpr ParamID kMatnameParam = 1;

// What the rollup asks of its material.
class KvsmatRollupOwner {
public:
    // The block holding "filename" (0) and "matname" (1); its map 0 is the rollup.
    virtual IParamBlock2* rollupBlock() = 0;
    // The names last listed, in list order.
    virtual KUtils::Table<KUtils::CharString>& materialNames() = 0;
    // The material's Update(0, empty interval).
    virtual void updateMaterial() = 0;
    // The library's functions (null when missing) and the module holding the resources.
    virtual KUtils::GetMaterialListFn materialListFn() = 0;
    virtual KUtils::GetEncodedThumbnailFn thumbnailFn() = 0;
    virtual HINSTANCE resourceModule() = 0;

protected:
    ~KvsmatRollupOwner() = default;
};

// "filename" at time 0 resolved for asset type 7 (as given when nothing is found), in UTF-8;
// empty when unset.
KUtils::CharString resolveFilePath(IParamBlock2* block);
// Relabels file button 1019 with what follows the file name's last separator ("File..." for
// none); nothing while the rollup is closed.
void updateFileButton(KvsmatRollupOwner& owner);
// Lists the file's materials in the open rollup and sets "matname" to the one selected: the
// preferred name (null for none) when listed, else the first; an empty list leaves it.
void refreshMaterialList(KvsmatRollupOwner& owner, const MCHAR* preferred);
// "matname" = "" for a negative index, the listed name below the count; then the update.
void selectMaterial(KvsmatRollupOwner& owner, int index);
// A new file (equal to the set one ignoring ASCII case changes nothing): set, relabelled,
// listed with the preferred name, updated.
void setFile(KvsmatRollupOwner& owner, const MCHAR* path, const MCHAR* preferred);
// The file dialog from current; the chosen path in a vmalloc block of 8192 bytes, or null.
char16_t* browseForFile(KvsmatRollupOwner& owner, HWND window, const MCHAR* current);

class KvsmatMtlDlgProc : public ParamMap2UserDlgProc {
public:
    // The material of a rollup, from its block's owner.
    using OwnerOf = KvsmatRollupOwner* (*)(ReferenceMaker* blockOwner);
    explicit KvsmatMtlDlgProc(OwnerOf ownerOf) : m_ownerOf(ownerOf) {}
    // Always FALSE.
    INT_PTR DlgProc(TimeValue t, IParamMap2* map, HWND hWnd, UINT msg, WPARAM wParam,
                    LPARAM lParam) override;
    // Shared by every rollup: never deleted by a map.
    void DeleteThis() override {}

private:
    OwnerOf m_ownerOf;
};

} // namespace KvsmatDialogs
