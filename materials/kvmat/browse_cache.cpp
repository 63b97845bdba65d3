/*
 * Fills a dialog's material list box and its thumbnail control from a library file, asking two
 * callbacks for the names and for Base64 PNG pictures. With an image list in use, the names of
 * each path are kept in a map from name to image list index, where -1 means that no picture has
 * been asked for yet. Filling the list creates the map for a new path; showing a thumbnail looks
 * the name up there and decodes its picture on first use. The cache owns these maps through raw
 * pointers until it is disposed.
 */
#include "materials/kvmat/browse_cache.h"

#include "core/base64.h"
#include "core/debug_print.h"
#include "core/image/png_buffer.h"
#include "core/image/png_loader.h"
#include "core/text_encoding.h"
#include "platform/host/custom_image.h"
#include "platform/kova/valloc.h"
#include "platform/os/win32/list_box.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace KUtils {

namespace {

std::u16string toWide(const char* text) {
    if (!text) {
        return {};
    }
    const int units = utf8ToWide(text, nullptr, 0);
    std::u16string out(size_t(std::max(units, 0)) + 1, u'\0');
    utf8ToWide(text, out.data(), int(out.size()));
    out.resize(size_t(std::max(units, 0)));
    return out;
}

std::string toUtf8(const char16_t* text) {
    if (!text) {
        return {};
    }
    const int bytes = wideToUtf8(text, nullptr, 0);
    std::string out(size_t(std::max(bytes, 0)) + 1, '\0');
    wideToUtf8(text, out.data(), int(out.size()));
    // Cut at the first zero, so the spare terminator never becomes part of the string and
    // comparing it with a C string works.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The library's names come from outside: one that would not fit a list item of the host's is
// listed cut, with a warning.
void cutLongNames(Table<CharString>& names) {
    for (CharString& name : names) {
        if (name.length() > kMaxListedNameBytes) {
            debugPrintf("[kvmat] a material name of %d bytes is listed cut to %d bytes\n",
                        name.length(), kMaxListedNameBytes);
            CharString cut;
            cut.assignN(name.c_str(), kMaxListedNameBytes);
            name = cut;
        }
    }
}

MaterialNameMap* entryOf(MaterialBrowseCache& cache, const char* path) {
    if (!path) {
        return nullptr;
    }
    MaterialNameMap** entry = cache.fileMap.lookup(path);
    return entry ? *entry : nullptr;
}

// Decodes Base64 PNG text of at most length characters and adds the picture to the list; -1
// when any step fails.
int addEncodedPicture(KovaOS::HIMAGELIST list, const char* text, int32_t reported) {
    // A length of 0 or less would turn into a huge bound once reported - 1 is cast to size_t.
    if (reported < 1) {
        return -1;
    }
    // The reported length counts the terminator; the text's own end is trusted no further.
    const int length = int(strnlen(text, size_t(reported - 1)));
    // Base64 comes in groups of four characters. For "TWFu" a reported 5 gives length 4, which
    // passes; a reported 4 gives length 3, which is refused.
    if (length == 0 || length % 4 != 0) {
        return -1;
    }
    const int64_t capacity = base64DecodedSize(length);
    // Checked while still 64 bits wide, before the size is allocated and narrowed to int for the
    // decoder.
    if (capacity > kMaxThumbnailBytes) {
        return -1;
    }
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size_t(capacity)]);
    if (!bytes) {
        return -1;
    }
    const int decoded = decodeBase64(reinterpret_cast<const unsigned char*>(text), length,
                                     bytes.get(), int(capacity), '+', '/', '=');
    if (decoded <= 0) {
        return -1;
    }
    PngBuffer picture;
    IMGINFO info;
    if (LoadPNGArray(bytes.get(), decoded, &picture, &info).isError() || !picture.pixels()) {
        return -1;
    }
    // The pixel block is 32 bits a pixel whatever the file's depth.
    const KovaOS::HBITMAP bitmap =
        KovaOS::createBitmap(picture.width(), picture.height(), 1, 32, picture.pixels());
    if (!bitmap) {
        return -1;
    }
    const int index = KovaOS::imageListAdd(list, bitmap, nullptr);
    // Deleted whether or not the list took the picture; a refusal reaches the caller as a negative
    // index.
    KovaOS::deleteObject(bitmap);
    return index;
}

} // namespace

MaterialBrowseCache::MaterialBrowseCache(GetMaterialListFn listFn,
                                         GetEncodedThumbnailFn thumbnailFn)
    : getMaterialListFn(listFn), getEncodedThumbnailFn(thumbnailFn) {}

void MaterialBrowseCache::dispose() {
    // The table holds plain pointers, so the maps must be deleted before its storage goes.
    fileMap.forEach([](const char*, MaterialNameMap* map) { delete map; });
    fileMap.freeStorage();
    names.freeMem();
    currentPath.release();
    if (imageList) {
        KovaOS::imageListDestroy(imageList);
        imageList = nullptr;
    }
}

// Asks the library for the names of path and stores a new map with every name at -1, replacing any
// earlier map for that path, so pointers to the old one become invalid. The names also stay in
// cache.names, overwriting what was there. The cache owns the returned map; null means no path or
// no list callback.
MaterialNameMap* loadFileEntry(MaterialBrowseCache& cache, const char* path) {
    cache.names.setCount(0);
    if (!path || !cache.getMaterialListFn) {
        return nullptr;
    }
    cache.getMaterialListFn(path, &cache.names);
    cutLongNames(cache.names);
    auto map = std::make_unique<MaterialNameMap>(10, 0.8f, 0.25f);
    for (const CharString& name : cache.names) {
        map->insert(name.c_str(), -1);
    }
    bool inserted = false;
    const uint32_t slot = cache.fileMap.insert(path, map.get(), &inserted);
    if (!inserted) {
        // The path was known already and its slot still holds the previous map, which is freed
        // before the new one takes its place.
        delete cache.fileMap.entry(slot).value;
        cache.fileMap.entry(slot).value = map.get();
    }
    return map.release();
}

// Refills the list box and returns the name it selects, or an empty string when there are no
// names. With an image list, a path seen before is listed from its map without asking the library
// again; otherwise the library is asked on every call and nothing is remembered.
CharString fillMaterialList(MaterialBrowseCache& cache, KovaOS::HWND window, const char* path,
                            const char16_t* preferred, Table<CharString>* table) {
    cache.maxNameLength = 0;
    Table<CharString>& out = table ? *table : cache.names;
    out.setCount(0);
    if (cache.hasImageList) {
        cache.currentPath = path;
        if (MaterialNameMap* entry = entryOf(cache, path)) {
            entry->forEach([&out](const char* name, int32_t) { out.append(CharString(name)); });
        } else {
            loadFileEntry(cache, path);
            // Without a caller's table, out is cache.names itself, which loadFileEntry has just
            // filled.
            if (&out != &cache.names) {
                out = cache.names;
            }
        }
    } else if (path && cache.getMaterialListFn) {
        cache.getMaterialListFn(path, &out);
        cutLongNames(out);
    }

    const KovaOS::HWND list = KovaOS::getDlgItem(window, kMaterialListId);
    KovaOS::sendMessage(list, KovaOS::LB_RESETCONTENT, 0, 0);
    const std::string wanted = toUtf8(preferred);
    int remembered = -1;
    for (int i = 0; i < out.count(); ++i) {
        const std::u16string item = toWide(out[i].c_str());
        KovaOS::sendMessage(list, KovaOS::LB_ADDSTRING, 0,
                            reinterpret_cast<KovaOS::LPARAM>(item.c_str()));
        if (cache.hasImageList) {
            cache.maxNameLength = std::max(cache.maxNameLength, int(item.size()));
        }
        // The first match wins. A null preferred converts to an empty string, so it is tested
        // separately to keep it from matching an empty name.
        if (preferred && remembered < 0 && wanted == out[i].c_str()) {
            remembered = i;
        }
    }
    if (out.count() == 0) {
        return CharString();
    }
    const int selected = remembered >= 0 ? remembered : 0;
    // The index is a position in out, so the list box must keep the order of insertion; a sorting
    // style would select a different item from the name returned.
    KovaOS::sendMessage(list, KovaOS::LB_SETCURSEL, KovaOS::WPARAM(selected), 0);
    return out[selected];
}

// Fetches and decodes one picture and returns its image list index, or the default image when
// there is no name, no callback or no usable picture.
int addThumbnail(MaterialBrowseCache& cache, const char* path, MaterialNameMap& entry,
                 const char* name) {
    int result = cache.defaultImage;
    if (name && cache.getEncodedThumbnailFn) {
        int32_t length = 0;
        if (char* text = cache.getEncodedThumbnailFn(path, name, &length)) {
            const int index = addEncodedPicture(cache.imageList, text, length);
            // A picture the list refuses (another size) shows the default as well.
            if (index >= 0) {
                result = index;
            }
            // The callback hands over ownership of the text, which must therefore come from the
            // allocator that vfree belongs to.
            vfree(text);
        }
    }
    if (name) {
        // Recorded even for the default, so a failed picture is not asked for again.
        const uint32_t slot = entry.insert(name, result);
        // The name is normally in the map already with -1, and insert leaves an existing value
        // alone, so the result is written through the slot.
        entry.entry(slot).value = result;
    }
    return result;
}

void showThumbnail(MaterialBrowseCache& cache, KovaOS::HWND window, const char* path,
                   const char* name) {
    int index = cache.defaultImage;
    MaterialNameMap* entry = entryOf(cache, path);
    if (!entry) {
        entry = loadFileEntry(cache, path);
    }
    if (entry) {
        const int32_t* stored = name ? entry->lookup(name) : nullptr;
        // Only a missing name or a -1 leads to a fetch; any other index, the default included, is
        // reused. Without an entry the default image is shown.
        index = (!stored || *stored == -1) ? addThumbnail(cache, path, *entry, name) : *stored;
    }
    if (ICustImage* image = GetICustImage(KovaOS::getDlgItem(window, kThumbnailImageId))) {
        image->SetImage(cache.imageList, index, kThumbnailSize, kThumbnailSize);
        ReleaseICustImage(image);
    }
}

} // namespace KUtils
