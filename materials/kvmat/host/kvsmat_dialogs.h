// The material-library material's dialogs: the rollup resource with the file button and the
// material list, the file dialog's preview template with its list and thumbnail, the "no
// preview" bitmap, the file dialog itself and the template's hook procedure.
#pragma once

#include "materials/kvmat/browse_cache.h"
#include "platform/host/max_types.h"

#include <cstdint>
#include <vector>

namespace KvsmatDialogs {

constexpr int kRollupDialogId = 107;
constexpr int kPreviewTemplateId = 108;
constexpr int kNoPreviewBitmapId = 109;
constexpr int kPreviewImageId = KUtils::kThumbnailImageId; // 1006
constexpr int kMaterialListId = KUtils::kMaterialListId;   // 1018
constexpr int kFileButtonId = 1019;
constexpr int kSpareButtonId = 1020; // disabled when the rollup opens; no action
constexpr int kListCaptionId = 1021;
constexpr int kPreviewCaptionId = 1022;
constexpr int kAssetTypeKvmat = 7;
constexpr uint32_t kPreviewFlags = 0x880860; // explorer, hook, template, path must exist, sizing
constexpr uint32_t kPlainFlags = 0x1000;     // file must exist
constexpr int kFileBufferUnits = 4096;
constexpr size_t kAnswerBytes = 8192;

// The "no preview" picture: 128 x 128, a grey field with a darker cross (red in the low byte).
std::vector<uint32_t> noPreviewPixels();
// Registers dialogs 107 and 108 and bitmap 109 under the module's handle.
void registerResources(HINSTANCE module);

// The cache of the file dialog whose template was initialised last; only read while a dialog
// is open.
extern KUtils::MaterialBrowseCache* activeBrowseCache;

// The hook of template 108 (the open-file record's lpfnHook).
uintptr_t previewHook(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Runs the open-file dialog from current (resolved for asset type 7), with the preview when
// the library offers thumbnails. The chosen path in a block of 8192 bytes from vmalloc (the
// caller frees it with vfree), or null when the dialog was cancelled.
char16_t* browseForFile(HINSTANCE module, HWND owner, const char16_t* current,
                        KUtils::GetMaterialListFn listFn,
                        KUtils::GetEncodedThumbnailFn thumbnailFn);

} // namespace KvsmatDialogs
