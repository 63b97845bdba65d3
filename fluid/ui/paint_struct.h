// The toolkit's drawing context and popup menu, as the controls use them; the back ends
// implement them (fluid/ui/wx). Colours are 0xRRGGBB; -1 means none where an operation says so.
#pragma once

#include "fluid/ui/gen_wnd.h"
#include "fluid/ui/gui_handler.h"

#include <cstdint>

namespace TRNGUI {

class PaintStruct {
public:
    virtual ~PaintStruct() = default;
    virtual void setBrush(int color) = 0;          // -1: transparent
    virtual void setPen(int color, int width) = 0; // -1: transparent
    virtual void setFont(const FontDesc* desc) = 0;
    virtual void setFontParams(int pointSize, int family, int style, int weight,
                               const char* faceName) = 0;
    virtual void setDefaultFont() = 0;
    virtual void setTextColor(int color) = 0;
    virtual void setTextBackground(int color) = 0; // -1: transparent background mode
    // Nothing when right < left or bottom < top.
    virtual void drawRectCorners(int left, int top, int right, int bottom) = 0;
    virtual void drawRect(int x, int y, int width, int height) = 0; // nothing when negative
    virtual void drawRoundRect(int x, int y, int width, int height, int radius) = 0;
    virtual void drawRoundRect2(int x, int y, int width, int height, int radius) = 0;
    virtual void drawRGBA(int x, int y, int width, int height, const uint8_t* pixels) = 0;
    virtual void drawRGB(int x, int y, int width, int height, const uint8_t* pixels) = 0;
    virtual void drawPolygon(const Point* points, int count) = 0; // odd-even fill
    // UTF-8; align 2 right at x, 3 centred (integer halving), else left; clip may be null.
    virtual void drawText(int x, int y, const char* text, int align, const Rect* clip) = 0;
    virtual void drawLine(int x1, int y1, int x2, int y2) = 0;
    virtual void drawCircle(int cx, int cy, int r) = 0;
    virtual void setClipRect(int left, int top, int right, int bottom) = 0;
    virtual void blitFrom(PaintStruct* source) = 0;
    virtual void getTextExtent(const char* text, int* width, int* height) = 0;
    virtual int getPixel(int x, int y) = 0;
    // Off-screen contexts of exactly that size: RGB bytes into dst, 1; otherwise 0.
    virtual int readPixels(void* dst, int width, int height) = 0;
    virtual double getContentScale(int refresh) = 0;
};

class Menu {
public:
    virtual ~Menu() = default;
    virtual void addItem(int id, const char* text, int kind, bool enabled) = 0; // kind 1: check
    virtual void* addSeparator() = 0;
    virtual void enableItem(int id, bool enable) = 0;
    virtual void checkItem(int id, bool check) = 0;
    virtual int unusedSlot5() { return 0; }
    virtual int64_t* unusedSlot6(int64_t* out) {
        *out = 0;
        return out;
    }
    virtual void unusedSlot7() {}
};

} // namespace TRNGUI
