/*
 * Draws into plain pixel arrays: windows and 32-bit bitmaps are filled, copied and written on with
 * the fixed bitmap font. One table holds brushes, bitmaps and fonts, another the device contexts,
 * and a handle is looked up there when it is used. A drawing call finds its context with dcOf,
 * turns it into a Target with targetOf and writes pixels through that. Painting runs from
 * invalidateRect, which gathers an area, over updateWindow, which sends WM_PAINT, to beginPaint
 * and endPaint in the window procedure.
 */
#include "platform/os/win32/gdi.h"

#include "platform/os/file.h"
#include "platform/os/win32/font.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>
#include <map>

namespace KovaOS {

namespace {

using detail::find;
using detail::Window;

constexpr size_t kMaxBitmapPixels = size_t(1) << 26; // 256 MB of pixels made here
constexpr uintptr_t kSysColourBrushes = 31;          // brush values 1..31: index + 1

enum class Kind { Brush, Bitmap, Font };

// Which fields count depends on kind. For a bitmap, bits points either into owned or at memory of
// the caller (createDIBSectionOver), so code that reads or draws goes through bits.
struct GdiObject {
    Kind kind = Kind::Brush;
    // Shared within the layer: deleteObject reports success for such an object but keeps it.
    bool stock = false;
    COLORREF colour = 0;
    int width = 0, height = 0;
    bool topDown = true;
    std::vector<uint32_t> owned;
    uint32_t* bits = nullptr;
    FontRecord font;
};

// A window context draws into window, a memory context into bitmap. The defaults give black text
// on an opaque white background.
struct DeviceContext {
    HWND window = nullptr;
    bool memory = false;
    HBITMAP bitmap = nullptr;
    HBRUSH brush = nullptr;
    HFONT font = nullptr;
    COLORREF text = 0;
    COLORREF background = 0xFFFFFF;
    int bkMode = OPAQUE;
};

// A std::map keeps its entries in place when others come and go, so a pointer from object or dcOf
// holds until that very entry is erased.
struct Gdi {
    std::map<HGDIOBJ, GdiObject> objects;
    std::map<HDC, DeviceContext> dcs;
    uintptr_t nextObject = 0x300000;
    uintptr_t nextDc = 0x200000;
    std::map<int, HBRUSH> sysBrushes;
};

Gdi& gdi() {
    static Gdi g;
    return g;
}

// Unlike dcOf, sets no last error when the handle is unknown.
GdiObject* object(HGDIOBJ h) {
    auto it = gdi().objects.find(h);
    return it == gdi().objects.end() ? nullptr : &it->second;
}

DeviceContext* dcOf(HDC h) {
    auto it = gdi().dcs.find(h);
    if (it == gdi().dcs.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

// The first handle is 0x300010, well above the values that brushColour reads as system colours.
// Moving a vector keeps its buffer, so a bits pointer into owned that was set before the call
// still holds in the table.
HGDIOBJ newObject(GdiObject o) {
    auto& g = gdi();
    const HGDIOBJ h = reinterpret_cast<HGDIOBJ>(g.nextObject += 0x10);
    g.objects.emplace(h, std::move(o));
    return h;
}

HDC newDc(DeviceContext dc) {
    auto& g = gdi();
    const HDC h = reinterpret_cast<HDC>(g.nextDc += 0x10);
    g.dcs.emplace(h, dc);
    return h;
}

// The pixels a device context draws into.
struct Target {
    uint32_t* bits = nullptr;
    int width = 0, height = 0;
    bool topDown = true;

    // Null for a point outside the target, which callers use as their clipping. The row order is
    // settled here as well: in a bottom-up bitmap 10 high, y = 0 is stored row 9.
    uint32_t* at(int x, int y) const {
        if (!bits || x < 0 || y < 0 || x >= width || y >= height) {
            return nullptr;
        }
        const int row = topDown ? y : height - 1 - y;
        return bits + size_t(row) * size_t(width) + size_t(x);
    }
};

// Built anew for each drawing call, so a window destroyed or given new pixels since getDC is not
// drawn through an old pointer. When there is nothing to draw into, the result has null bits and
// no size, and drawing into it does nothing.
Target targetOf(const DeviceContext& dc) {
    Target t;
    if (dc.memory) {
        if (GdiObject* b = object(dc.bitmap); b && b->kind == Kind::Bitmap) {
            t.bits = b->bits;
            t.width = b->width;
            t.height = b->height;
            t.topDown = b->topDown;
        }
    } else if (Window* w = find(dc.window); w && !w->pixels.empty()) {
        t.bits = w->pixels.data();
        t.width = w->clientWidth;
        t.height = w->clientHeight;
    }
    return t;
}

// As in Windows, a brush parameter may be a system colour index plus one in place of a handle: the
// value 16 reads colour 15. The plus one keeps index 0 apart from a null brush, which is refused.
bool brushColour(HBRUSH brush, COLORREF* colour) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(brush);
    if (v >= 1 && v <= kSysColourBrushes) {
        *colour = getSysColor(int(v - 1));
        return true;
    }
    GdiObject* o = object(brush);
    if (!o || o->kind != Kind::Brush) {
        return false;
    }
    *colour = o->colour;
    return true;
}

// The rectangle is cut to the target first, so at cannot answer null in the loop, and a Target
// without a size leaves nothing to loop over. Crossed edges draw nothing.
void fill(const Target& t, RECT r, COLORREF colour, const RECT* clip = nullptr) {
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, t.width);
    r.bottom = std::min(r.bottom, t.height);
    if (clip) {
        r.left = std::max(r.left, clip->left);
        r.top = std::max(r.top, clip->top);
        r.right = std::min(r.right, clip->right);
        r.bottom = std::min(r.bottom, clip->bottom);
    }
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            *t.at(x, y) = colour & 0xFFFFFF;
        }
    }
}

// A count of 0 or more is taken as given, without looking for a terminator, so the caller must
// have that many units. A negative count means up to the terminator. Both stop at kMaxTextUnits.
size_t boundedLength(const char16_t* text, int count) {
    if (!text) {
        return 0;
    }
    if (count >= 0) {
        return std::min(size_t(count), size_t(kMaxTextUnits));
    }
    size_t n = 0;
    while (n < size_t(kMaxTextUnits) && text[n]) {
        ++n;
    }
    return n;
}

void drawLine(const DeviceContext& dc, const Target& t, int x, int y, const char16_t* text,
              size_t n, const RECT* clip) {
    // The background must go down before the glyphs, or it would cover them. Three units at x = 10
    // fill the columns 10 to 27.
    if (dc.bkMode == OPAQUE) {
        fill(t, {x, y, x + int(n) * kFontCellWidth, y + kFontCellHeight}, dc.background, clip);
    }
    for (size_t i = 0; i < n; ++i) {
        const int cx = x + int(i) * kFontCellWidth;
        for (int gy = 0; gy < kFontCellHeight; ++gy) {
            for (int gx = 0; gx < kFontCellWidth; ++gx) {
                const int px = cx + gx, py = y + gy;
                if (clip && (px < clip->left || px >= clip->right || py < clip->top ||
                             py >= clip->bottom)) {
                    continue;
                }
                if (fontPixel(text[i], gx, gy)) {
                    if (uint32_t* p = t.at(px, py)) {
                        *p = dc.text & 0xFFFFFF;
                    }
                }
            }
        }
    }
}

// Accepts 32 bits a pixel with red in the lowest byte. That is the order of a COLORREF, which is
// why drawing stores colours without converting them. The pixel count is set on success only.
bool validInfo(const BITMAPINFO* info, size_t* pixels) {
    if (!info) {
        return false;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biBitCount != 32 || h.biCompression != BI_BITFIELDS || info->masks[0] != 0xFF ||
        info->masks[1] != 0xFF00 || info->masks[2] != 0xFF0000) {
        return false;
    }
    const int64_t w = h.biWidth;
    // Widened before the sign is changed, since the lowest 32-bit value has no positive
    // counterpart in 32 bits. The limit of 65535 then lets bitmapObject negate biHeight as an int.
    const int64_t ht = h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight);
    if (w <= 0 || ht <= 0 || w > 65535 || ht > 65535) {
        return false;
    }
    *pixels = size_t(w) * size_t(ht);
    return true;
}

GdiObject bitmapObject(const BITMAPINFO* info) {
    GdiObject o;
    o.kind = Kind::Bitmap;
    o.width = info->bmiHeader.biWidth;
    o.height = info->bmiHeader.biHeight < 0 ? -info->bmiHeader.biHeight : info->bmiHeader.biHeight;
    // As in Windows, a negative biHeight means that the top row is stored first, a positive one
    // that the bottom row is.
    o.topDown = info->bmiHeader.biHeight < 0;
    return o;
}

} // namespace

namespace detail {
void resetGdi() {}

// Copies the pixels, top row first. The vector must hold exactly width * height of them.
HBITMAP bitmapFromPixels(int width, int height, const std::vector<uint32_t>& pixels) {
    if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height)) {
        return nullptr;
    }
    GdiObject o;
    o.kind = Kind::Bitmap;
    o.width = width;
    o.height = height;
    o.topDown = true;
    o.owned = pixels;
    o.bits = o.owned.data();
    return newObject(std::move(o));
}
} // namespace detail

HDC getDC(HWND hwnd) {
    if (!detail::onUiThread("getDC")) {
        return nullptr;
    }
    // A null window is let through and gives a context without a window; one that is not null has
    // to exist.
    if (hwnd && !detail::findValid(hwnd)) {
        return nullptr;
    }
    DeviceContext dc;
    dc.window = hwnd;
    return newDc(dc);
}

int releaseDC(HWND, HDC dc) {
    // A memory context is refused here and has to go through deleteDC. The window parameter is not
    // compared with the context's own.
    if (!dcOf(dc) || dcOf(dc)->memory) {
        return 0;
    }
    gdi().dcs.erase(dc);
    return 1;
}

HDC beginPaint(HWND hwnd, PAINTSTRUCT* paint) {
    Window* w = detail::findValid(hwnd);
    if (!w || !paint || !detail::onUiThread("beginPaint")) {
        return nullptr;
    }
    const HDC dc = getDC(hwnd);
    paint->hdc = dc;
    paint->rcPaint = w->invalid ? w->invalidRect : RECT{0, 0, 0, 0};
    const bool erase = w->eraseWanted;
    // Cleared before the erase message goes out, so an invalidateRect made by its handler is not
    // wiped here. w is not used after that message, because the handler may destroy the window.
    w->invalid = false;
    w->eraseWanted = false;
    paint->fErase = false;
    if (erase) {
        // A nonzero answer means that the handler erased the background. With 0, fErase is true
        // and erasing is left to the painting code.
        paint->fErase = detail::callWindow(hwnd, WM_ERASEBKGND, WPARAM(dc), 0) == 0;
    }
    return dc;
}

bool endPaint(HWND hwnd, const PAINTSTRUCT* paint) {
    if (!paint) {
        return false;
    }
    releaseDC(hwnd, paint->hdc);
    return true;
}

// Keeps one bounding rectangle and not a list: {0, 0, 10, 10} and then {20, 20, 30, 30} make {0,
// 0, 30, 30}. A null rect means the whole client area. An area that is empty once cut to the
// client area changes nothing, the erase wish included, yet the answer is true.
bool invalidateRect(HWND hwnd, const RECT* rect, bool erase) {
    Window* w = detail::findValid(hwnd);
    if (!w) {
        return false;
    }
    RECT r{0, 0, w->clientWidth, w->clientHeight};
    if (rect) {
        r.left = std::max(r.left, rect->left);
        r.top = std::max(r.top, rect->top);
        r.right = std::min(r.right, rect->right);
        r.bottom = std::min(r.bottom, rect->bottom);
    }
    if (r.left >= r.right || r.top >= r.bottom) {
        return true;
    }
    if (w->invalid) {
        RECT& u = w->invalidRect;
        u = {std::min(u.left, r.left), std::min(u.top, r.top), std::max(u.right, r.right),
             std::max(u.bottom, r.bottom)};
    } else {
        w->invalidRect = r;
    }
    w->invalid = true;
    // An erase once asked for stays wanted until the next paint, whatever later calls pass.
    w->eraseWanted = w->eraseWanted || erase;
    return true;
}

bool updateWindow(HWND hwnd) {
    Window* w = detail::findValid(hwnd);
    if (!w || !detail::onUiThread("updateWindow")) {
        return false;
    }
    if (w->invalid) {
        detail::callWindow(hwnd, WM_PAINT, 0, 0);
        // The procedure may have destroyed the window, so it is looked up again before its flags
        // are touched.
        if ((w = find(hwnd))) {
            w->invalid = false; // a procedure that does not validate is painted once
            w->eraseWanted = false;
        }
    }
    return true;
}

bool isWindowInvalid(HWND hwnd) {
    Window* w = find(hwnd);
    return w && w->invalid;
}

// A memory DC starts with a stock 1 x 1 bitmap, which selectObject hands back when another
// bitmap is selected, as Windows does: selecting it again deselects the caller's.
static HBITMAP stockBitmap() {
    static HBITMAP stock = [] {
        GdiObject o;
        o.kind = Kind::Bitmap;
        o.stock = true;
        o.width = o.height = 1;
        o.owned.assign(1, 0);
        const HGDIOBJ h = newObject(std::move(o));
        object(h)->bits = object(h)->owned.data();
        return h;
    }();
    return stock;
}

// A context passed in only has to exist; nothing is taken from it. Until a bitmap is selected, the
// new one has a single pixel to draw on, and drawing beside it is dropped.
HDC createCompatibleDC(HDC dc) {
    if (!detail::onUiThread("createCompatibleDC") || (dc && !dcOf(dc))) {
        return nullptr;
    }
    DeviceContext m;
    m.memory = true;
    m.bitmap = stockBitmap();
    return newDc(m);
}

// Takes window contexts as well as memory ones. Objects selected into it are not deleted, but they
// no longer count as selected here, so deleteObject can remove them afterwards.
bool deleteDC(HDC dc) {
    if (!dcOf(dc)) {
        return false;
    }
    gdi().dcs.erase(dc);
    return true;
}

// The unnamed parameters have no effect. The pixels start as zero, and the pointer handed out
// through bits holds until the bitmap is deleted.
HBITMAP createDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, void*, uint32_t) {
    size_t n = 0;
    if (!detail::onUiThread("createDIBSection")) {
        return nullptr;
    }
    // validInfo has to come first, because n is set by it.
    if (!validInfo(info, &n) || n > kMaxBitmapPixels) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GdiObject o = bitmapObject(info);
    o.owned.assign(n, 0);
    o.bits = o.owned.data();
    const HGDIOBJ h = newObject(std::move(o));
    if (bits) {
        *bits = object(h)->bits;
    }
    return h;
}

// Wraps memory of the caller without copying, so that memory must hold width * height pixels of 32
// bits and outlive the bitmap. kMaxBitmapPixels is not applied, since no pixels are allocated.
HBITMAP createDIBSectionOver(const BITMAPINFO* info, void* pixels) {
    size_t n = 0;
    if (!detail::onUiThread("createDIBSectionOver")) {
        return nullptr;
    }
    if (!validInfo(info, &n) || !pixels) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GdiObject o = bitmapObject(info);
    o.bits = static_cast<uint32_t*>(pixels);
    return newObject(std::move(o));
}

// The kind of h decides which slot of the context changes, and the object that was there is
// answered so that the caller can put it back. A new context has no brush or font yet, so the
// first of either answers null although it was selected.
HGDIOBJ selectObject(HDC dc, HGDIOBJ h) {
    DeviceContext* d = dcOf(dc);
    GdiObject* o = object(h);
    if (!d || !o) {
        return nullptr;
    }
    HGDIOBJ previous = nullptr;
    switch (o->kind) {
    case Kind::Brush:
        previous = d->brush;
        d->brush = h;
        break;
    case Kind::Bitmap:
        // A window context draws into its window's pixels and has no bitmap to exchange.
        if (!d->memory) {
            return nullptr;
        }
        previous = d->bitmap;
        d->bitmap = h;
        break;
    case Kind::Font:
        previous = d->font;
        d->font = h;
        break;
    }
    return previous;
}

bool deleteObject(HGDIOBJ h) {
    GdiObject* o = object(h);
    if (!o) {
        return false;
    }
    // The handle has to live on for the others who share it: sysBrushes goes on handing out its
    // brushes, and new memory contexts start with the stock bitmap.
    if (o->stock) {
        return true;
    }
    // One still selected into a device context stays until it is deselected.
    for (const auto& [handle, dc] : gdi().dcs) {
        if (dc.bitmap == h || dc.brush == h || dc.font == h) {
            return false;
        }
    }
    gdi().objects.erase(h);
    return true;
}

// SRCCOPY is the one operation supported. A point outside the source leaves the destination as it
// was: copying 4 x 1 from a bitmap of 2 x 1 at (0, 0) changes at most two pixels.
bool bitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY,
            uint32_t rop) {
    DeviceContext* d = dcOf(dst);
    DeviceContext* s = dcOf(src);
    if (!d || !s || rop != SRCCOPY || width <= 0 || height <= 0) {
        return false;
    }
    const Target to = targetOf(*d);
    const Target from = targetOf(*s);
    // Rows are taken first, so a copy within one target reads what was there before.
    std::vector<uint32_t> row(static_cast<size_t>(width));
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            const uint32_t* p = from.at(srcX + i, srcY + j);
            row[size_t(i)] = p ? *p : 0;
        }
        for (int i = 0; i < width; ++i) {
            if (from.at(srcX + i, srcY + j)) {
                if (uint32_t* q = to.at(x + i, y + j)) {
                    *q = row[size_t(i)];
                }
            }
        }
    }
    return true;
}

HBRUSH createSolidBrush(COLORREF colour) {
    GdiObject o;
    o.kind = Kind::Brush;
    o.colour = colour & 0xFFFFFF;
    return newObject(std::move(o));
}

// Makes one brush for an index on first use and answers the same handle from then on. Being stock,
// it stays in the table when a caller deletes it.
HBRUSH getSysColorBrush(int index) {
    auto& g = gdi();
    auto it = g.sysBrushes.find(index);
    if (it != g.sysBrushes.end()) {
        return it->second;
    }
    GdiObject o;
    o.kind = Kind::Brush;
    o.stock = true;
    o.colour = getSysColor(index);
    const HBRUSH h = newObject(std::move(o));
    g.sysBrushes[index] = h;
    return h;
}

COLORREF getSysColor(int index) {
    switch (index) {
    case COLOR_WINDOW:
        return 0xFFFFFF;
    case COLOR_WINDOWTEXT:
        return 0;
    case COLOR_BTNFACE:
        return 0xF0F0F0;
    case COLOR_BTNSHADOW:
        return 0xA0A0A0;
    default:
        return 0;
    }
}

// Answers 1 even when the rectangle lies outside the target and no pixel changes; 0 is for an
// unknown context, a null rectangle or an unusable brush.
int fillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    DeviceContext* d = dcOf(dc);
    COLORREF c = 0;
    if (!d || !rect || !brushColour(brush, &c)) {
        return 0;
    }
    fill(targetOf(*d), *rect, c);
    return 1;
}

// Inverts every other pixel of a frame one pixel wide, so the same call made again restores what
// was there. For {0, 0, 4, 3} these are (0, 0), (2, 0), (0, 2), (2, 2) and (3, 1).
bool drawFocusRect(HDC dc, const RECT* rect) {
    DeviceContext* d = dcOf(dc);
    if (!d || !rect || rect->left >= rect->right || rect->top >= rect->bottom) {
        return false;
    }
    const Target t = targetOf(*d);
    auto invert = [&](int x, int y) {
        if ((x + y) % 2 == 0) {
            if (uint32_t* p = t.at(x, y)) {
                *p ^= 0xFFFFFF;
            }
        }
    };
    const int l = rect->left, r = rect->right - 1, top = rect->top, b = rect->bottom - 1;
    for (int x = l; x <= r; ++x) {
        invert(x, top);
        // In a rectangle one pixel high both edges are the same row, and inverting it twice would
        // undo it. The check of r against l does the same for one pixel of width.
        if (b != top) {
            invert(x, b);
        }
    }
    // Starts and ends one row inside, because the corners were done with the horizontal edges.
    for (int y = top + 1; y < b; ++y) {
        invert(l, y);
        if (r != l) {
            invert(r, y);
        }
    }
    return true;
}

// 0xFFFFFFFF marks an unknown context, which no colour of three bytes can equal. setBkColor
// answers in the same way.
COLORREF setTextColor(HDC dc, COLORREF colour) {
    DeviceContext* d = dcOf(dc);
    if (!d) {
        return 0xFFFFFFFF;
    }
    const COLORREF old = d->text;
    d->text = colour;
    return old;
}

COLORREF setBkColor(HDC dc, COLORREF colour) {
    DeviceContext* d = dcOf(dc);
    if (!d) {
        return 0xFFFFFFFF;
    }
    const COLORREF old = d->background;
    d->background = colour;
    return old;
}

int setBkMode(HDC dc, int mode) {
    DeviceContext* d = dcOf(dc);
    // Other modes are refused, so drawLine can compare with OPAQUE alone and take the rest as
    // transparent.
    if (!d || (mode != TRANSPARENT && mode != OPAQUE)) {
        return 0;
    }
    const int old = d->bkMode;
    d->bkMode = mode;
    return old;
}

// The unnamed parameters are dropped and the others kept for fontRecord to report. They do not
// change how text looks or measures: drawing uses the one fixed cell, whatever font is selected.
HFONT createFont(int height, int width, int, int, int weight, bool italic, bool underline, bool,
                 uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char16_t* face) {
    GdiObject o;
    o.kind = Kind::Font;
    o.font.height = height;
    o.font.width = width;
    o.font.weight = weight;
    o.font.italic = italic;
    o.font.underline = underline;
    for (size_t i = 0; face && face[i] && i < 31; ++i) { // LF_FACESIZE - 1
        o.font.face += face[i];
    }
    return newObject(std::move(o));
}

// The pointer leads into the object table, so it holds until the font is deleted.
const FontRecord* fontRecord(HFONT font) {
    GdiObject* o = object(font);
    return o && o->kind == Kind::Font ? &o->font : nullptr;
}

bool textOut(HDC dc, int x, int y, const char16_t* text, int count) {
    DeviceContext* d = dcOf(dc);
    if (!d) {
        return false;
    }
    drawLine(*d, targetOf(*d), x, y, text, boundedLength(text, count), nullptr);
    return true;
}

// Splits the text into lines, then measures or draws them, and answers their height at 11 pixels
// each. A line wider than the rectangle is clipped, not wrapped.
int drawText(HDC dc, const char16_t* text, int count, RECT* rect, UINT format) {
    DeviceContext* d = dcOf(dc);
    if (!d || !rect) {
        return 0;
    }
    const size_t n = boundedLength(text, count);
    std::vector<std::pair<size_t, size_t>> lines; // start, length
    // A line break is an ordinary unit here and takes up a cell.
    if (format & DT_SINGLELINE) {
        lines.push_back({0, n});
    } else {
        size_t start = 0;
        for (size_t i = 0; i <= n; ++i) {
            // i == n is tested first, since text[n] may lie beyond a counted text. It also closes
            // the last line: u"a\r\nb" gives {0, 1} and {3, 1}, and an empty text gives one empty
            // line.
            if (i == n || text[i] == u'\n') {
                size_t len = i - start;
                if (len && text[start + len - 1] == u'\r') {
                    --len;
                }
                lines.push_back({start, len});
                start = i + 1;
            }
        }
    }
    size_t widest = 0;
    for (const auto& l : lines) {
        widest = std::max(widest, l.second);
    }
    const int height = int(lines.size()) * kFontCellHeight;
    // Measures without drawing: left and top stay, while right and bottom are set from the widest
    // line and the number of lines.
    if (format & DT_CALCRECT) {
        rect->right = rect->left + int(widest) * kFontCellWidth;
        rect->bottom = rect->top + height;
        return height;
    }
    const Target t = targetOf(*d);
    int y = rect->top;
    // Vertical placement counts for a single line only, as in Windows. In a rectangle 21 high,
    // DT_VCENTER leaves (21 - 11) / 2 = 5 pixels above the text.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) {
            y = rect->top + (rect->bottom - rect->top - kFontCellHeight) / 2;
        } else if (format & DT_BOTTOM) {
            y = rect->bottom - kFontCellHeight;
        }
    }
    for (const auto& [start, len] : lines) {
        const int w = int(len) * kFontCellWidth;
        int x = rect->left;
        // Two units, 12 pixels, in a width of 100 start 44 from the left. Text that is too wide
        // gets a negative offset and is cut at both ends by the clip rectangle.
        if (format & DT_CENTER) {
            x = rect->left + (rect->right - rect->left - w) / 2;
        } else if (format & DT_RIGHT) {
            x = rect->right - w;
        }
        drawLine(*d, t, x, y, text + start, len, rect);
        y += kFontCellHeight;
    }
    return height;
}

bool getTextExtentPoint32W(HDC dc, const char16_t* text, int count, SIZE* size) {
    if (!dcOf(dc) || !size) {
        return false;
    }
    size->cx = int(boundedLength(text, count)) * kFontCellWidth;
    size->cy = kFontCellHeight;
    return true;
}

// Answers the width in the low word and the height in the high word. Without tab stops, u"a\tb"
// moves x to 6, 48 and 54, so the answer is 0x000B0036.
uint32_t getTabbedTextExtent(HDC dc, const char16_t* text, int count, int tabCount,
                             const int* tabStops) {
    if (!dcOf(dc) || tabCount < 0 || (tabCount > 0 && !tabStops)) {
        return 0;
    }
    const size_t n = boundedLength(text, count);
    // A single value is an interval that repeats. Several are positions, and after the last of
    // them the default of 48 takes over: with {30, 60}, a tab at 66 goes to 96.
    const int every = tabCount == 1 ? tabStops[0] : 8 * kFontCellWidth;
    int x = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] != u'\t') {
            x += kFontCellWidth;
            continue;
        }
        // The next stop after x: the given positions, then (or with one value) every interval.
        int next = -1;
        if (tabCount > 1) {
            for (int k = 0; k < tabCount; ++k) {
                if (tabStops[k] > x) {
                    next = tabStops[k];
                    break;
                }
            }
        }
        if (next < 0) {
            // Adding one after the division moves on even from an exact stop: 48 goes to 96. An
            // interval of 0 would divide by zero and a negative one makes no stops, so either
            // counts as one cell.
            next = every > 0 ? (x / every + 1) * every : x + kFontCellWidth;
        }
        x = next;
    }
    // Held to 65535, so that a very wide text does not lose its upper bits.
    return uint32_t(uint16_t(std::min(x, 0xFFFF))) | uint32_t(kFontCellHeight) << 16;
}

int getSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN:
        return kDesktopWidth;
    case SM_CYSCREEN:
        return kDesktopHeight;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
        return 17;
    case SM_CYCAPTION:
        return 23;
    case SM_CXBORDER:
        return 1;
    default:
        return 0;
    }
}

// Takes rows with the top one first and converts them to the pixel order used here. With null bits
// the pixels stay zero.
HBITMAP createBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || planes != 1 ||
        (bitsPerPixel != 32 && bitsPerPixel != 24) ||
        size_t(width) * size_t(height) > kMaxBitmapPixels) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GdiObject o;
    o.kind = Kind::Bitmap;
    o.width = width;
    o.height = height;
    o.topDown = true;
    o.owned.assign(size_t(width) * size_t(height), 0);
    if (bits) {
        // Rows of blue, green, red (and alpha), each padded to an even byte count.
        const size_t bytesPerPixel = bitsPerPixel / 8;
        // A 24-bit row of 3 pixels has 9 bytes and takes 10; a 32-bit row is even already.
        const size_t stride = (size_t(width) * bytesPerPixel + 1) / 2 * 2;
        const auto* src = static_cast<const uint8_t*>(bits);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = src + size_t(y) * stride + size_t(x) * bytesPerPixel;
                const uint32_t a = bytesPerPixel == 4 ? uint32_t(p[3]) << 24 : 0;
                // Blue comes first in the source, but red lies lowest in a stored pixel, so the
                // two change places: the bytes 10 20 30 become 0x00102030.
                o.owned[size_t(y) * size_t(width) + size_t(x)] =
                    uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16 | a;
            }
        }
    }
    o.bits = o.owned.data();
    return newObject(std::move(o));
}

// Copies the pixels out with the top row first, whatever order the bitmap itself has. For one made
// by createDIBSectionOver this reads the caller's memory, which must still be there.
bool bitmapOf(HBITMAP bitmap, BitmapRecord* out) {
    GdiObject* o = object(bitmap);
    if (!o || o->kind != Kind::Bitmap || !out) {
        return false;
    }
    out->width = o->width;
    out->height = o->height;
    out->pixels.assign(o->bits, o->bits + size_t(o->width) * size_t(o->height));
    if (!o->topDown) {
        // Rows change places in pairs from both ends: of 5 rows, 0 with 4 and 1 with 3, while the
        // middle one stays.
        for (int y = 0; y < o->height / 2; ++y) {
            std::swap_ranges(out->pixels.begin() + ptrdiff_t(y) * o->width,
                             out->pixels.begin() + ptrdiff_t(y + 1) * o->width,
                             out->pixels.begin() + ptrdiff_t(o->height - 1 - y) * o->width);
        }
    }
    return true;
}

// A copy, so later drawing does not change it. An unknown window gives the record with its default
// values.
WindowPixels windowPixels(HWND hwnd) {
    WindowPixels out;
    if (Window* w = detail::findValid(hwnd)) {
        out.width = w->clientWidth;
        out.height = w->clientHeight;
        out.pixels = w->pixels;
    }
    return out;
}

} // namespace KovaOS
