// The wx drawing context and popup menu: PaintStruct_wx over a wx device context (a paint
// event's, or an off-screen wxMemoryDC with its bitmap, which it then owns), and Menu_wx over a
// wxMenu. GUI thread only.
#pragma once

#include "fluid/ui/paint_struct.h"

#include <wx/bitmap.h>
#include <wx/brush.h>
#include <wx/dc.h>
#include <wx/font.h>
#include <wx/menu.h>
#include <wx/pen.h>

namespace TRNGUI {

class PaintStruct_wx final : public PaintStruct {
public:
    // bitmap: the off-screen kind's own bitmap (owned, with the dc); null for a paint event's.
    PaintStruct_wx(wxDC* dc, wxBitmap* bitmap);
    ~PaintStruct_wx() override;

    void setBrush(int color) override;
    void setPen(int color, int width) override;
    void setFont(const FontDesc* desc) override;
    void setFontParams(int pointSize, int family, int style, int weight,
                       const char* faceName) override;
    void setDefaultFont() override;
    void setTextColor(int color) override;
    void setTextBackground(int color) override;
    void drawRectCorners(int left, int top, int right, int bottom) override;
    void drawRect(int x, int y, int width, int height) override;
    void drawRoundRect(int x, int y, int width, int height, int radius) override;
    void drawRoundRect2(int x, int y, int width, int height, int radius) override;
    void drawRGBA(int x, int y, int width, int height, const uint8_t* pixels) override;
    void drawRGB(int x, int y, int width, int height, const uint8_t* pixels) override;
    void drawPolygon(const Point* points, int count) override;
    void drawText(int x, int y, const char* text, int align, const Rect* clip) override;
    void drawLine(int x1, int y1, int x2, int y2) override;
    void drawCircle(int cx, int cy, int r) override;
    void setClipRect(int left, int top, int right, int bottom) override;
    void blitFrom(PaintStruct* source) override;
    void getTextExtent(const char* text, int* width, int* height) override;
    int getPixel(int x, int y) override;
    int readPixels(void* dst, int width, int height) override;
    double getContentScale(int refresh) override;

    // Hands the off-screen dc and bitmap to the caller (deleteMemoryPaintStruct).
    void release(wxDC*& dc, wxBitmap*& bitmap);

    wxDC* dc;
    wxBrush brush;
    wxPen pen;
    wxFont font;
    wxBitmap* bitmap;
};

class Menu_wx final : public Menu {
public:
    Menu_wx() = default;
    void addItem(int id, const char* text, int kind, bool enabled) override;
    void* addSeparator() override;
    void enableItem(int id, bool enable) override;
    void checkItem(int id, bool check) override;

    wxMenu menu;
};

// Makes an off-screen context of width x height at screen depth; null when any part fails.
PaintStruct_wx* makeMemoryPaintStruct(int width, int height);
void freeMemoryPaintStruct(PaintStruct* context);

wxColour toWx(int rgb);
int fromWx(const wxColour& c);

} // namespace TRNGUI
