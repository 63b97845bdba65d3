// The window layer's one face: a fixed 6 x 11 pixel bitmap font for the printable ASCII range.
// Glyphs are 5 x 7 pixels placed two rows below the top of their cell; a text line is 11 pixels
// high and 6 pixels a character wide.
#pragma once

#include <cstdint>

namespace KovaOS {

constexpr int kFontCellWidth = 6;
constexpr int kFontCellHeight = 11;

// The unit that is drawn for u: itself for 32..126, else '?'.
char16_t fontDrawnUnit(char16_t u);
// Whether the glyph of u covers pixel (x, y) of its cell (x in 0..5, y in 0..10).
bool fontPixel(char16_t u, int x, int y);

} // namespace KovaOS
