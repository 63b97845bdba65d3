#pragma once

#include "platform/os/win32/gdi.h"
#include "platform/os/win32/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace TRNTesting {

// The dashed outline a rubber band leaves between two corners, in either order: black and
// white runs of four pixels along each edge, counted from the surface's origin.
inline ::testing::AssertionResult hasDashedBand(const KovaOS::WindowPixels& px, int ax, int ay,
                                                int bx, int by) {
    const int x0 = std::min(ax, bx), x1 = std::max(ax, bx);
    const int y0 = std::min(ay, by), y1 = std::max(ay, by);
    auto dash = [](int a) { return ((a / 4) % 2 == 0) ? 0x000000u : 0xFFFFFFu; };
    auto at = [&](int x, int y) { return px.pixels[size_t(y) * size_t(px.width) + size_t(x)]; };
    for (int x = x0 + 1; x < x1; ++x) {
        for (int y : {y0, y1}) {
            if ((at(x, y) & 0xFFFFFF) != dash(x)) {
                return ::testing::AssertionFailure()
                       << "row " << y << " at x " << x << " " << std::hex << at(x, y);
            }
        }
    }
    for (int y = y0 + 1; y < y1; ++y) {
        for (int x : {x0, x1}) {
            if ((at(x, y) & 0xFFFFFF) != dash(y)) {
                return ::testing::AssertionFailure() << "column " << x << " at y " << y;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Drags a band from one corner to the other with the left button and calls `paint` while the
// button is still down, so the band is on the surface when `check` reads it.
template <class Paint, class Check>
void dragBand(KovaOS::HWND hwnd, std::pair<int, int> from, std::pair<int, int> to, Paint paint,
              Check check) {
    namespace U = KovaOS::user;
    U::mouseDown(hwnd, U::Button::Left, from.first, from.second);
    U::mouseMove(hwnd, (from.first + to.first) / 2, (from.second + to.second) / 2);
    U::mouseMove(hwnd, to.first, to.second);
    paint();
    check(KovaOS::windowPixels(hwnd));
    U::mouseUp(hwnd, U::Button::Left, to.first, to.second);
}

} // namespace TRNTesting
