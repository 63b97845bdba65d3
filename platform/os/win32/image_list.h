// Image lists: images of one size, added from bitmaps and kept as copies of their pixels.
#pragma once

#include "platform/os/win32/gdi.h"

#include <cstdint>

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

} // namespace KovaOS
