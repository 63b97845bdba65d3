// A drawing context in plain memory: an RGB raster that fills, outlines, copies and reads back
// as a window's context would, and records every call as a text line. Text is recorded, not
// rasterised (no fonts here). Used headless (tests, the benchmark) where a back end's memory
// context is not available.
#pragma once

#include "fluid/ui/paint_struct.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TRNGUI {

class SoftPaintStruct final : public PaintStruct {
public:
    SoftPaintStruct(int width, int height);

    int width() const { return m_w; }
    int height() const { return m_h; }
    // 0xRRGGBB of a pixel; -1 outside.
    int pixel(int x, int y) const;
    const std::vector<uint8_t>& bytes() const { return m_rgb; }
    // "brush 0x606060", "pen 0xa0a0a0 1", "circle 10 20 6", "text 5 5 0 1.0K" ...
    std::vector<std::string> lines;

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
    int getPixel(int x, int y) override { return pixel(x, y); }
    int readPixels(void* dst, int width, int height) override;
    double getContentScale(int) override { return 1.0; }

private:
    void put(int x, int y, int color);
    void fill(int x0, int y0, int x1, int y1, int color); // inclusive, clipped

    int m_w, m_h;
    std::vector<uint8_t> m_rgb;
    int m_brush = 0xFFFFFF, m_pen = 0, m_textColor = 0;
};

} // namespace TRNGUI
