// CIWnd, its window-free half: the state flags and the off-screen drawing surface with the
// module's anti-aliased primitives. Colours are 32-bit with red in the lowest byte, then green
// and blue; with kAlpha the top byte is an alpha. Pixels are rows top to bottom. Blends use
// 11-bit weights: each of red, green and blue becomes p + ((w (c - p)) >> 11), the top byte kept.
// Every write is clipped to the surface; a coordinate that is not finite draws nothing.
#pragma once

#include <cstdint>

namespace TRNUtils {

class CIWnd {
public:
    // State flags.
    static constexpr int32_t kLeftDown = 1;
    static constexpr int32_t kMiddleDown = 2;
    static constexpr int32_t kRightDown = 4;
    static constexpr int32_t kOwnedByCreator = 8;
    static constexpr int32_t kPromptOk = 16;
    // Surface flags.
    static constexpr int32_t kDirty = 1;
    static constexpr int32_t kYUp = 2;        // y = 0 is the bottom row
    static constexpr int32_t kNormalised = 4; // x and y in 0..1 scale by width and height
    static constexpr int32_t kAlpha = 8;      // colours carry an alpha in their top byte

    CIWnd() = default;
    virtual ~CIWnd();
    CIWnd(const CIWnd&) = delete;
    CIWnd& operator=(const CIWnd&) = delete;

    // A zero-filled surface of width x height (0 or less: 1); an unchanged size does nothing.
    // Marks the surface dirty. False when the heap cannot supply it: the surface then has no
    // pixels and drawing does nothing.
    bool resizeSurface(int w, int h);

    void plot(float x, float y, uint32_t colour);
    // Points in the colour XOR 0xFFFFFF where (mask AND i) != 0.
    void drawLine(float x0, float y0, float x1, float y1, uint32_t colour, uint32_t mask = 0);
    void moveTo(float x, float y) {
        penX = x;
        penY = y;
    }
    void lineTo(float x, float y, uint32_t colour);
    // The outline without its far corner, in 4-pixel black and white dashes.
    void drawDashedRect(int x0, int y0, int x1, int y1);
    // Negative sizes extend left and up; every pixel gets all 32 bits.
    void fillRect(int x, int y, int w, int h, uint32_t colour);
    // Adds red, green and blue, each modulo 256.
    void addToPixel(int x, int y, uint32_t colour);
    void drawEllipse(float cx, float cy, float rx, float ry, uint32_t colour, bool filled);

    // min <= p < max on both axes.
    static bool pointInRect(float x0, float y0, float x1, float y1, float px, float py);

    uint32_t pixel(int x, int y) const { return pixels[y * width + x]; }

    int32_t stateFlags = 0;
    float penX = 0.0f;
    float penY = 0.0f;
    int32_t surfaceFlags = kDirty;
    int32_t width = -1;
    int32_t height = -1;
    uint32_t* pixels = nullptr;
    CIWnd* target = this;

private:
    bool map(float& x, float& y) const;
    void blend(int x, int y, uint32_t colour, int weight);
    void splat(float x, float y, uint32_t colour);
    void put(int x, int y, uint32_t colour); // user rows, turned for kYUp
    int scaleX(int x) const;
    int scaleY(int y) const;
};

} // namespace TRNUtils
