/*
 * Carries the UI's paint calls to a wxDC and builds the popup menus and off-screen contexts that
 * go with them. A context holds a DC and, for off-screen work, the bitmap selected into it; brush,
 * pen, font and clip are set first and shape the draws that follow. makeMemoryPaintStruct creates
 * such a pair, blitFrom or readPixels takes its pixels out, and freeMemoryPaintStruct releases it.
 * Separately, a process-wide content scale is worked out from a window's DPI and kept until a
 * refresh or a reset.
 */
#include "fluid/ui/wx/paint_wx.h"

#include "fluid/ui/handler_tables.h"
#include "fluid/ui/wx/dll_app.h"

#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/settings.h>
#include <wx/window.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

namespace TRNGUI {

namespace {

DpiSource g_dpiSource = nullptr;
// The process-wide content scale, written on the GUI thread; 0 while none is cached.
std::atomic<double> g_contentScale{0.0};

// The fallback dereferences window, so callers pass a non-null one, as getContentScale does.
int windowDpi(wxWindow* window) {
    return g_dpiSource ? g_dpiSource(window) : window->GetDPI().y;
}

} // namespace

// The cached scale stays as it was, so a new source shows only after resetContentScaleCache or a
// refreshing getContentScale call.
void setDpiSource(DpiSource source) {
    g_dpiSource = source;
}

void resetContentScaleCache() {
    g_contentScale = 0.0;
}

// Takes 0xRRGGBB and makes it opaque: 0x336699 gives red 0x33, green 0x66, blue 0x99.
wxColour toWx(int rgb) {
    return wxColour((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 255);
}

int fromWx(const wxColour& c) {
    return (c.Red() << 16) | (c.Green() << 8) | c.Blue();
}

// Both pointers are kept raw and the defaulted destructor frees neither; for a memory context,
// freeMemoryPaintStruct does.
PaintStruct_wx::PaintStruct_wx(wxDC* dcArg, wxBitmap* bitmapArg) : dc(dcArg), bitmap(bitmapArg) {}

PaintStruct_wx::~PaintStruct_wx() = default;

void PaintStruct_wx::release(wxDC*& outDc, wxBitmap*& outBitmap) {
    outDc = dc;
    outBitmap = bitmap;
    dc = nullptr;
    bitmap = nullptr;
}

void PaintStruct_wx::setBrush(int color) {
    // -1 means no fill. White is 0xFFFFFF, so the two don't collide.
    brush = color == -1 ? wxBrush(*wxBLACK, wxBRUSHSTYLE_TRANSPARENT)
                        : wxBrush(toWx(color), wxBRUSHSTYLE_SOLID);
    dc->SetBrush(brush);
}

void PaintStruct_wx::setPen(int color, int width) {
    pen = color == -1 ? wxPen(*wxBLACK, width, wxPENSTYLE_TRANSPARENT)
                      : wxPen(toWx(color), width, wxPENSTYLE_SOLID);
    pen.SetWidth(width);
    dc->SetPen(pen);
}

void PaintStruct_wx::setFont(const FontDesc* desc) {
    if (desc) {
        setFontParams(desc->pointSize, desc->family, desc->style, desc->weight, desc->faceName);
    }
}

void PaintStruct_wx::setFontParams(int pointSize, int family, int style, int weight,
                                   const char* faceName) {
    wxFont f(pointSize, wxFontFamily(fontFamilyToWx(family)), wxFontStyle(fontStyleToWx(style)),
             wxFontWeight(fontWeightToWx(weight)), false,
             faceName ? wxString::FromUTF8(faceName) : wxString());
    // A font wx can't build is dropped, and the DC goes on with the one it had.
    if (f.IsOk()) {
        font = f;
        dc->SetFont(font);
    }
}

void PaintStruct_wx::setDefaultFont() {
    font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    dc->SetFont(font);
}

void PaintStruct_wx::setTextColor(int color) {
    dc->SetTextForeground(toWx(color));
}

void PaintStruct_wx::setTextBackground(int color) {
    if (color == -1) {
        dc->SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    } else {
        dc->SetTextBackground(toWx(color));
        dc->SetBackgroundMode(wxBRUSHSTYLE_SOLID);
    }
}

// right and bottom are exclusive: corners 10, 10, 30, 20 draw a 20 x 10 rectangle. Inverted
// corners draw nothing.
void PaintStruct_wx::drawRectCorners(int left, int top, int right, int bottom) {
    if (right >= left && bottom >= top) {
        dc->DrawRectangle(left, top, right - left, bottom - top);
    }
}

void PaintStruct_wx::drawRect(int x, int y, int width, int height) {
    if (width >= 0 && height >= 0) {
        dc->DrawRectangle(x, y, width, height);
    }
}

void PaintStruct_wx::drawRoundRect(int x, int y, int width, int height, int radius) {
    dc->DrawRoundedRectangle(x, y, width, height, double(radius));
}

void PaintStruct_wx::drawRoundRect2(int x, int y, int width, int height, int radius) {
    drawRoundRect(x, y, width, height, radius);
}

void PaintStruct_wx::drawRGBA(int x, int y, int width, int height, const uint8_t* pixels) {
    if (!pixels || width <= 0 || height <= 0) {
        return;
    }
    const size_t n = size_t(width) * size_t(height);
    // wxImage frees static data with free() only when it owns it; here it does not.
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[n * 3]);
    std::unique_ptr<uint8_t[]> alpha(new (std::nothrow) uint8_t[n]);
    if (!rgb || !alpha) {
        return;
    }
    // Splits interleaved RGBA into the separate colour and alpha planes wxImage takes: pixel 1's
    // bytes 4 to 6 go to rgb[3..5] and byte 7 to alpha[1].
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(&rgb[i * 3], pixels + i * 4, 3);
        alpha[i] = pixels[i * 4 + 3];
    }
    wxImage image(width, height, rgb.get(), alpha.get(), true);
    wxBitmap bmp(image);
    dc->DrawBitmap(bmp, x, y, true);
}

void PaintStruct_wx::drawRGB(int x, int y, int width, int height, const uint8_t* pixels) {
    if (!pixels || width < 1 || height < 1) {
        return;
    }
    // The last argument marks the data as static, so wxImage neither copies nor frees the caller's
    // pixels; they are packed RGB, 3 bytes each, with no row padding.
    wxImage image(width, height, const_cast<uint8_t*>(pixels), true);
    wxBitmap bmp(image);
    dc->DrawBitmap(bmp, x, y, false);
}

void PaintStruct_wx::drawPolygon(const Point* points, int count) {
    if (!points || count <= 0) {
        return;
    }
    std::unique_ptr<wxPoint[]> pts(new (std::nothrow) wxPoint[size_t(count)]);
    if (!pts) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        pts[i] = wxPoint(points[i].x, points[i].y);
    }
    dc->DrawPolygon(count, pts.get(), 0, 0, wxODDEVEN_RULE);
}

void PaintStruct_wx::drawText(int x, int y, const char* text, int align, const Rect* clip) {
    if (!text) {
        return;
    }
    if (clip) {
        dc->SetClippingRegion(clip->x, clip->y, clip->width, clip->height);
    }
    const wxString s = wxString::FromUTF8(text);
    // x is the right edge for 2 and the centre for 3. With x = 100 and text 40 wide, drawing
    // starts at 60 or 80; other values start at x itself.
    if (align == 2 || align == 3) {
        wxCoord w = 0, h = 0;
        dc->GetTextExtent(s, &w, &h);
        x -= align == 2 ? w : w / 2;
    }
    dc->DrawText(s, x, y);
    if (clip) {
        dc->DestroyClippingRegion();
    }
}

void PaintStruct_wx::drawLine(int x1, int y1, int x2, int y2) {
    dc->DrawLine(x1, y1, x2, y2);
}

void PaintStruct_wx::drawCircle(int cx, int cy, int r) {
    dc->DrawEllipse(cx - r, cy - r, 2 * r, 2 * r);
}

void PaintStruct_wx::setClipRect(int left, int top, int right, int bottom) {
    // wx intersects a new clip with the current one, so without this the region could only shrink
    // from call to call.
    dc->DestroyClippingRegion();
    dc->SetClippingRegion(left, top, right - left, bottom - top);
}

// The area copied is the size of the source's bitmap, placed at this context's origin.
void PaintStruct_wx::blitFrom(PaintStruct* source) {
    auto* src = dynamic_cast<PaintStruct_wx*>(source);
    if (!src || !src->dc) {
        return;
    }
    const int w = src->bitmap ? src->bitmap->GetWidth() : 0;
    const int h = src->bitmap ? src->bitmap->GetHeight() : 0;
    dc->Blit(0, 0, w, h, src->dc, 0, 0, wxCOPY, false);
}

void PaintStruct_wx::getTextExtent(const char* text, int* width, int* height) {
    wxCoord w = 0, h = 0;
    dc->GetTextExtent(text ? wxString::FromUTF8(text) : wxString(), &w, &h);
    if (width) {
        *width = w;
    }
    if (height) {
        *height = h;
    }
}

// A failed read gives 0, the same value as a black pixel.
int PaintStruct_wx::getPixel(int x, int y) {
    wxColour c;
    if (!dc->GetPixel(x, y, &c)) {
        return 0;
    }
    return fromWx(c);
}

// Writes packed RGB, so dst must hold width * height * 3 bytes: 120 for 10 x 4. Returns 1 on
// success, otherwise 0.
int PaintStruct_wx::readPixels(void* dst, int width, int height) {
    // Only the bitmap's own size is copied: a caller's other size would overrun one side.
    if (!bitmap || !dst || width != bitmap->GetWidth() || height != bitmap->GetHeight()) {
        return 0;
    }
    auto* mem = dynamic_cast<wxMemoryDC*>(dc);
    if (mem) {
        // wx wants a bitmap out of its memory DC while it is converted. It is selected again
        // before the result is checked, so a failed conversion still leaves the DC drawable.
        mem->SelectObject(wxNullBitmap);
    }
    const wxImage image = bitmap->ConvertToImage();
    if (mem) {
        mem->SelectObject(*bitmap);
    }
    if (!image.IsOk()) {
        return 0;
    }
    std::memcpy(dst, image.GetData(), size_t(width) * size_t(height) * 3);
    return 1;
}

double PaintStruct_wx::getContentScale(int refresh) {
    const double cached = g_contentScale.load();
    if (cached > 0.0 && !refresh) {
        return cached;
    }
    wxWindow* window = dc ? dc->GetWindow() : nullptr;
    // 96 DPI counts as scale 1, so 144 DPI gives 1.5 before rounding; with no window the scale
    // starts from 1.0.
    const double s = window ? double(windowDpi(window)) / 96.0 : 1.0;
    const double result = roundContentScale(s);
    g_contentScale = result;
    return result;
}

void Menu_wx::addItem(int id, const char* text, int kind, bool enabled) {
    menu.Append(id, wxString::FromUTF8(text ? text : ""), wxString(),
                kind == 1 ? wxITEM_CHECK : wxITEM_NORMAL);
    if (!enabled) {
        menu.Enable(id, false);
    }
}

void* Menu_wx::addSeparator() {
    return menu.AppendSeparator();
}

void Menu_wx::enableItem(int id, bool enable) {
    // wxMenu expects the id to exist, so an unknown one is ignored here.
    if (menu.FindItem(id)) {
        menu.Enable(id, enable);
    }
}

void Menu_wx::checkItem(int id, bool check) {
    // wx allows checking only on checkable items, those addItem made with kind 1; others are left
    // alone.
    if (wxMenuItem* item = menu.FindItem(id); item && item->IsCheckable()) {
        menu.Check(id, check);
    }
}

// The caller owns the result and hands it to freeMemoryPaintStruct. Null comes back for an empty
// size or any failed step, after what was built so far is freed.
PaintStruct_wx* makeMemoryPaintStruct(int width, int height) {
    if (width <= 0 || height <= 0) {
        return nullptr;
    }
    auto* bmp = new (std::nothrow) wxBitmap(width, height, -1);
    if (!bmp || !bmp->IsOk()) {
        delete bmp;
        return nullptr;
    }
    auto* mem = new (std::nothrow) wxMemoryDC(*bmp);
    if (!mem || !mem->IsOk()) {
        delete mem;
        delete bmp;
        return nullptr;
    }
    auto* ps = new (std::nothrow) PaintStruct_wx(mem, bmp);
    if (!ps) {
        mem->SelectObject(wxNullBitmap);
        delete mem;
        delete bmp;
    }
    return ps;
}

void freeMemoryPaintStruct(PaintStruct* context) {
    auto* ps = dynamic_cast<PaintStruct_wx*>(context);
    // Another kind of context, or null, gets a plain delete.
    if (!ps) {
        delete context;
        return;
    }
    wxDC* dc = nullptr;
    wxBitmap* bmp = nullptr;
    // The DC and bitmap are taken out first because they must outlive the wrapper; the bitmap is
    // then deselected before either is deleted, so the DC never refers to a freed bitmap.
    ps->release(dc, bmp);
    delete ps;
    if (auto* mem = dynamic_cast<wxMemoryDC*>(dc)) {
        mem->SelectObject(wxNullBitmap);
    }
    delete dc;
    delete bmp;
}

} // namespace TRNGUI
