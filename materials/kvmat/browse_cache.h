// The cache behind the material list of the material-library material's rollup and of its file
// dialog's preview panel: the names of each file visited and, for the dialog, the thumbnails
// already shown, by image-list index. Windows are reached only through the window layer's
// calls (list box 1018, image control 1006), so the cache runs against any dialog holding them.
#pragma once

#include "core/char_string.h"
#include "core/string_hash_map.h"
#include "core/table.h"
#include "materials/kvmat/mtlkvmat_binding.h"
#include "platform/os/win32/image_list.h"
#include "platform/os/win32/window.h"

#include <cstdint>

namespace KUtils {

constexpr int kMaterialListId = 1018;
constexpr int kThumbnailImageId = 1006;
constexpr int kThumbnailSize = 128;
// Names are listed cut to this many bytes.
constexpr int kMaxListedNameBytes = 4095;
// Decoded thumbnails beyond this many bytes are not decoded.
constexpr int64_t kMaxThumbnailBytes = int64_t(16) << 20;

// A file's names, each with the image index of its thumbnail (-1: not fetched yet).
using MaterialNameMap = StringHashMap<int32_t>;

struct MaterialBrowseCache {
    // The library's functions (null when missing), from the module's binding.
    MaterialBrowseCache(GetMaterialListFn listFn, GetEncodedThumbnailFn thumbnailFn);
    ~MaterialBrowseCache() { dispose(); }
    MaterialBrowseCache(const MaterialBrowseCache&) = delete;
    MaterialBrowseCache& operator=(const MaterialBrowseCache&) = delete;
    // Frees every name map, the names and the path, and destroys the image list.
    void dispose();

    // File path (UTF-8) to that file's name map, owned here.
    StringHashMap<MaterialNameMap*> fileMap{10, 0.8f, 0.25f};
    Table<CharString> names;
    KovaOS::HIMAGELIST imageList = nullptr;
    int defaultImage = -1;
    bool hasImageList = false;
    CharString currentPath;
    int maxNameLength = 0; // UTF-16 units of the longest name listed in the file dialog
    GetMaterialListFn getMaterialListFn;
    GetEncodedThumbnailFn getEncodedThumbnailFn;
};

// Lists path's materials in list box 1018 of window into table (the cache's names when null)
// and selects the preferred one (UTF-16, null for none), else the first; answers the selected
// name, the null string for an empty list.
CharString fillMaterialList(MaterialBrowseCache& cache, KovaOS::HWND window, const char* path,
                            const char16_t* preferred, Table<CharString>* table);
// Fetches path's names into the cache's names and records them, each with -1; null (nothing
// recorded) without a path or a list function.
MaterialNameMap* loadFileEntry(MaterialBrowseCache& cache, const char* path);
// Shows name's thumbnail of path on image control 1006 of window, fetching it on first use.
void showThumbnail(MaterialBrowseCache& cache, KovaOS::HWND window, const char* path,
                   const char* name);
// Fetches, decodes and adds name's thumbnail to the image list; the default picture's index
// when there is none or it fails. The answer is recorded for name either way.
int addThumbnail(MaterialBrowseCache& cache, const char* path, MaterialNameMap& entry,
                 const char* name);

} // namespace KUtils
