// Image lists: images of one size, added from bitmaps and kept as copies of their pixels.
#pragma once

#include "platform/os/win32/gdi.h"

#include <cstdint>
#include <vector>

struct HIMAGELIST__;

namespace KovaOS {

using HIMAGELIST = ::HIMAGELIST__*;

constexpr UINT ILC_MASK = 0x0001;
constexpr UINT ILC_COLOR24 = 0x0018;
constexpr UINT ILC_COLOR32 = 0x0020;

// Null for a size outside 1..4096 a side, or negative counts.
HIMAGELIST imageListCreate(int cx, int cy, UINT flags, int initial, int grow);
// Adds the bitmap's images: the index of the first, -1 for a bitmap whose height is not the
// list's or whose width is not a whole number of images (the mask is accepted and not kept).
int imageListAdd(HIMAGELIST list, HBITMAP image, HBITMAP mask);
int imageListGetImageCount(HIMAGELIST list);
bool imageListDestroy(HIMAGELIST list);
// An image's pixels (rows top to bottom); false for an index outside the list.
bool imageListImage(HIMAGELIST list, int index, BitmapRecord* out);
// Lists not destroyed yet (tests).
size_t liveImageLists();

// A list's number: 1 for the process's first list, counting up (listings name lists by it);
// 0 for a handle that is no live list.
int imageListNumber(HIMAGELIST list);
// With keeping on, a destroyed list's images are kept so that a run's end can still show what
// a closed dialog held; turning it off forgets them.
void setImageListArchive(bool keep);
struct ImageListRecord {
    int number = 0;
    int cx = 0, cy = 0;
    std::vector<std::vector<uint32_t>> images; // rows top to bottom, red in the low byte
};
// Every list kept or live, by number.
std::vector<ImageListRecord> imageListRecords();

} // namespace KovaOS
