/*
 * Keeps image lists in one process-wide table, each image held as its own pixel array cut from a
 * bitmap. A handle is only a key of that table, so every call looks it up and a destroyed list is
 * refused, not dereferenced. Destroying a list drops its images or, with keeping on, moves them to
 * an archive keyed by list number. The records call merges the archive with the live lists.
 */
#include "platform/os/win32/image_list.h"

#include "platform/os/file.h"

#include <map>
#include <vector>

namespace KovaOS {

namespace {

constexpr int kMaxSide = 4096;
constexpr size_t kMaxImages = 65536;

struct ImageList {
    int number = 0;
    int cx = 0, cy = 0;
    UINT flags = 0;
    std::vector<std::vector<uint32_t>> images;
};

struct Lists {
    std::map<HIMAGELIST, ImageList> live;
    // Raised by 0x10 before each use, so the first handle is 0xE000010 and a destroyed list's
    // handle is not given out to the next one.
    uintptr_t next = 0xE000000;
    int number = 0;
    bool keep = false;
    std::map<int, ImageList> kept;
};

Lists& lists() {
    static Lists l;
    return l;
}

ImageList* listOf(HIMAGELIST h) {
    auto it = lists().live.find(h);
    if (it == lists().live.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

} // namespace

HIMAGELIST imageListCreate(int cx, int cy, UINT flags, int initial, int grow) {
    if (cx <= 0 || cy <= 0 || cx > kMaxSide || cy > kMaxSide || initial < 0 || grow < 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Lists& l = lists();
    const auto h = reinterpret_cast<HIMAGELIST>(l.next += 0x10);
    l.live[h] = ImageList{++l.number, cx, cy, flags, {}};
    return h;
}

int imageListAdd(HIMAGELIST list, HBITMAP image, HBITMAP) {
    ImageList* l = listOf(list);
    BitmapRecord b;
    // The width test also turns away a zero width, which the remainder test alone would let
    // through.
    if (!l || !bitmapOf(image, &b) || b.height != l->cy || b.width < l->cx ||
        b.width % l->cx != 0 || l->images.size() + size_t(b.width / l->cx) > kMaxImages) {
        return -1;
    }
    const int first = int(l->images.size());
    for (int k = 0; k < b.width / l->cx; ++k) {
        std::vector<uint32_t> px(size_t(l->cx) * size_t(l->cy));
        for (int y = 0; y < l->cy; ++y) {
            for (int x = 0; x < l->cx; ++x) {
                // With cx 16 and a bitmap 48 wide, image 1 at x 2, y 1 reads pixel 48 + 18 = 66
                // and fills pixel 18.
                px[size_t(y) * size_t(l->cx) + size_t(x)] =
                    b.pixels[size_t(y) * size_t(b.width) + size_t(k * l->cx + x)];
            }
        }
        l->images.push_back(std::move(px));
    }
    return first;
}

int imageListGetImageCount(HIMAGELIST list) {
    ImageList* l = listOf(list);
    return l ? int(l->images.size()) : 0;
}

bool imageListDestroy(HIMAGELIST list) {
    Lists& l = lists();
    auto it = l.live.find(list);
    if (it == l.live.end()) {
        return false;
    }
    if (l.keep) {
        // Has to come before the erase, which destroys the entry that is moved from.
        l.kept[it->second.number] = std::move(it->second);
    }
    l.live.erase(it);
    return true;
}

bool imageListImage(HIMAGELIST list, int index, BitmapRecord* out) {
    ImageList* l = listOf(list);
    if (!l || !out || index < 0 || size_t(index) >= l->images.size()) {
        return false;
    }
    out->width = l->cx;
    out->height = l->cy;
    out->pixels = l->images[size_t(index)];
    return true;
}

size_t liveImageLists() {
    return lists().live.size();
}

int imageListNumber(HIMAGELIST list) {
    auto it = lists().live.find(list);
    return it == lists().live.end() ? 0 : it->second.number;
}

void setImageListArchive(bool keep) {
    lists().keep = keep;
    if (!keep) {
        lists().kept.clear();
    }
}

std::vector<ImageListRecord> imageListRecords() {
    // Points into both tables, which stay unchanged until the copies below are made; being keyed
    // by number, it also sorts the result.
    std::map<int, const ImageList*> all;
    for (const auto& [number, list] : lists().kept) {
        all[number] = &list;
    }
    for (const auto& [handle, list] : lists().live) {
        all[list.number] = &list;
    }
    std::vector<ImageListRecord> out;
    for (const auto& [number, list] : all) {
        out.push_back({number, list->cx, list->cy, list->images});
    }
    return out;
}

} // namespace KovaOS
