// Drawing into memory: device contexts of windows (each window has its own 32-bit client pixel
// buffer, rows top to bottom, red in the low byte) and of memory bitmaps, brushes, system
// colours, fonts and text. Every font draws with the built-in 6 x 11 face of font.h. Drawing is
// clipped to the target; a stale handle draws nothing and answers 0.
#pragma once

#include "platform/os/win32/window_class.h"

#include <cstdint>
#include <string>
#include <vector>

struct HDC__;

namespace KovaOS {

using HDC = ::HDC__*;
using HBITMAP = HGDIOBJ;
using HFONT = HGDIOBJ;
using COLORREF = uint32_t; // 0x00BBGGRR: red in the low byte, as the pixels

constexpr COLORREF rgb(int r, int g, int b) {
    return COLORREF(uint8_t(r)) | COLORREF(uint8_t(g)) << 8 | COLORREF(uint8_t(b)) << 16;
}

struct SIZE {
    int32_t cx, cy;
};

struct PAINTSTRUCT {
    HDC hdc = nullptr;
    bool fErase = false; // the background still needs erasing (WM_ERASEBKGND answered 0)
    RECT rcPaint{0, 0, 0, 0};
};

constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_BITFIELDS = 3;
constexpr UINT DIB_RGB_COLORS = 0;
struct BITMAPINFOHEADER {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0; // negative: rows top to bottom
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 32;
    uint32_t biCompression = BI_BITFIELDS;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0, biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0, biClrImportant = 0;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    uint32_t masks[3] = {0xFF, 0xFF00, 0xFF0000}; // red, green, blue
};

constexpr uint32_t SRCCOPY = 0x00CC0020;
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
constexpr UINT DT_LEFT = 0;
constexpr UINT DT_CENTER = 1;
constexpr UINT DT_RIGHT = 2;
constexpr UINT DT_VCENTER = 4;
constexpr UINT DT_BOTTOM = 8;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_CALCRECT = 0x400;
constexpr int kMaxTextUnits = 4096; // longer texts are cut here

// Device contexts. getDC(null) is the screen's, which has no pixels.
HDC getDC(HWND hwnd);
int releaseDC(HWND hwnd, HDC dc);
// The paint record's rectangle is the invalid rectangle; WM_ERASEBKGND first when the
// invalidation asked for it. The window is valid afterwards.
HDC beginPaint(HWND hwnd, PAINTSTRUCT* paint);
bool endPaint(HWND hwnd, const PAINTSTRUCT* paint);
// rect null: the whole client area.
bool invalidateRect(HWND hwnd, const RECT* rect, bool erase);
bool updateWindow(HWND hwnd); // WM_PAINT now when something is invalid
bool isWindowInvalid(HWND hwnd);
HDC createCompatibleDC(HDC dc);
bool deleteDC(HDC dc);

// A 32-bit section with bit fields 0xFF, 0xFF00, 0xFF0000 (anything else: null and
// ERROR_INVALID_PARAMETER); *bits receives the zeroed pixels.
HBITMAP createDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, void* section,
                         uint32_t offset);
// The same over a caller's block of |width| x |height| pixels, which the caller keeps and frees
// after deleting the bitmap.
HBITMAP createDIBSectionOver(const BITMAPINFO* info, void* pixels);
// Answers the object of the same kind selected before.
HGDIOBJ selectObject(HDC dc, HGDIOBJ object);
bool deleteObject(HGDIOBJ object);
// Pixels of dst's target from src's (SRCCOPY only).
bool bitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY,
            uint32_t rop);

HBRUSH createSolidBrush(COLORREF colour);
HBRUSH getSysColorBrush(int index);
// COLOR_BTNSHADOW 0xA0A0A0, COLOR_WINDOW 0xFFFFFF, COLOR_BTNFACE 0xF0F0F0, COLOR_WINDOWTEXT 0.
COLORREF getSysColor(int index);
// brush: a brush or a system colour index + 1.
int fillRect(HDC dc, const RECT* rect, HBRUSH brush);
// Inverts every other pixel of the one-pixel outline: drawing it twice restores the pixels.
bool drawFocusRect(HDC dc, const RECT* rect);
COLORREF setTextColor(HDC dc, COLORREF colour);
COLORREF setBkColor(HDC dc, COLORREF colour);
int setBkMode(HDC dc, int mode);

struct FontRecord {
    int height = 0, width = 0, weight = 0;
    bool italic = false, underline = false;
    std::u16string face;
};
HFONT createFont(int height, int width, int escapement, int orientation, int weight, bool italic,
                 bool underline, bool strikeOut, uint32_t charSet, uint32_t outPrecision,
                 uint32_t clipPrecision, uint32_t quality, uint32_t pitchAndFamily,
                 const char16_t* face);
// The record of a font made by createFont; null for anything else.
const FontRecord* fontRecord(HFONT font);

// count -1: the text up to its terminator. Units outside 32..126 draw as '?'. In opaque mode
// the text's box is filled with the background colour first.
bool textOut(HDC dc, int x, int y, const char16_t* text, int count);
// Lines split at '\n' unless DT_SINGLELINE; DT_CALCRECT sets the rectangle's right and bottom to
// the text's extent and draws nothing. Answers the text's height.
int drawText(HDC dc, const char16_t* text, int count, RECT* rect, UINT format);
bool getTextExtentPoint32W(HDC dc, const char16_t* text, int count, SIZE* size);
// As GetTabbedTextExtentW: width in the low word, height in the high word. Tab stops are pixel
// positions; one value is the distance between stops; none: a stop every 8 character widths.
// Past the last of several stops, a tab goes to the next multiple of 8 character widths.
uint32_t getTabbedTextExtent(HDC dc, const char16_t* text, int count, int tabCount,
                             const int* tabStops);

// A fixed table: the desktop's size, scroll bars 17, the caption 23, the border 1; others 0.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXVSCROLL = 2;
constexpr int SM_CYHSCROLL = 3;
constexpr int SM_CYCAPTION = 4;
constexpr int SM_CXBORDER = 5;
int getSystemMetrics(int index);

// A device bitmap of 24 or 32 bits a pixel (rows of blue, green, red, alpha, each padded to
// an even byte count), its pixels copied; bits null: black. Null with ERROR_INVALID_PARAMETER
// for other depths, more than one plane or a size beyond 65535 a side.
HBITMAP createBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
// A bitmap's size and pixels (rows top to bottom, red in the low byte).
struct BitmapRecord {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};
bool bitmapOf(HBITMAP bitmap, BitmapRecord* out);

// What a window's client area holds.
struct WindowPixels {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};
WindowPixels windowPixels(HWND hwnd);

} // namespace KovaOS
