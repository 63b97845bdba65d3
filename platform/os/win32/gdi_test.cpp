/*
 * Checks drawing by reading the resulting pixels straight from memory. The fixture selects a 40 x
 * 20 section into a memory device context, the tests draw through that context, and the section's
 * own bits show what changed. The painting test goes further: it copies a wrapped block into a
 * window and compares the window's client pixels with the block. Teardown also resets the windows
 * and the message recorder, which are shared between tests.
 */
#include "platform/os/win32/gdi.h"

#include "platform/os/win32/font.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/testing/recording_window.h"

#include <gtest/gtest.h>

namespace {

using namespace KovaOS;
using KovaOS::testing::recorder;
using KovaOS::testing::recordingModule;

// The negated height puts row 0 first in memory, which the fixture's y * width + x indexing relies
// on. Depth, compression and masks keep their accepted defaults, so a test can spoil one property
// at a time.
BITMAPINFO topDown(int w, int h) {
    BITMAPINFO bi;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    return bi;
}

class Gdi : public ::testing::Test {
protected:
    void SetUp() override {
        dc = createCompatibleDC(nullptr);
        const BITMAPINFO bi = topDown(40, 20);
        void* bits = nullptr;
        bitmap = createDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        pixels = static_cast<uint32_t*>(bits);
        selectObject(dc, bitmap);
    }
    void TearDown() override {
        // The context goes first because a bitmap that is still selected is not deleted.
        deleteDC(dc);
        deleteObject(bitmap);
        resetWindows();
        recorder() = {};
    }
    // The 40 is the section's width from SetUp and must change with it: (2, 1) reads element 42.
    // Coordinates are not checked, so they must stay within 40 x 20.
    uint32_t at(int x, int y) const { return pixels[y * 40 + x]; }
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    uint32_t* pixels = nullptr;
};

TEST_F(Gdi, DrawTextSetsExactlyTheGlyphPixels) {
    setTextColor(dc, rgb(255, 0, 0));
    setBkMode(dc, TRANSPARENT);
    RECT r{3, 4, 40, 20};
    EXPECT_EQ(drawText(dc, u"Ab", -1, &r, DT_SINGLELINE), 11);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 40; ++x) {
            // Position within the text, whose first cell starts at (3, 4). Pixel (10, 6) gives cx
            // 7 and cy 2, which is column 1, row 2 of 'b'.
            const int cx = x - 3, cy = y - 4;
            bool on = false;
            if (cx >= 0 && cx < 12 && cy >= 0 && cy < 11) {
                on = fontPixel(cx < 6 ? u'A' : u'b', cx % 6, cy);
            }
            EXPECT_EQ(at(x, y), on ? 0x0000FFu : 0u) << x << "," << y;
        }
    }
    // The table itself: the top of 'A' is three pixels wide and two rows below the cell's top.
    EXPECT_EQ(at(3, 6), 0u);
    // Column 1, row 2 of the 'A' cell. These literal positions do not go through fontPixel, so
    // they also catch a wrong table, which the loop above cannot.
    EXPECT_EQ(at(4, 6), 0xFFu);
    EXPECT_EQ(at(6, 6), 0xFFu);
    EXPECT_EQ(at(7, 6), 0u);
    EXPECT_EQ(at(3, 7), 0xFFu);
    EXPECT_EQ(at(7, 7), 0xFFu);
}

TEST_F(Gdi, TextOutsideTheFontDrawsAQuestionMark) {
    setBkMode(dc, TRANSPARENT);
    setTextColor(dc, 0xFFFFFF);
    textOut(dc, 0, 0, u"\u00e9", 1);
    textOut(dc, 6, 0, u"?", 1);
    for (int y = 0; y < 11; ++y) {
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(at(x, y), at(x + 6, y)) << x << "," << y;
        }
    }
    EXPECT_EQ(fontDrawnUnit(u'\t'), u'?');
    EXPECT_EQ(fontDrawnUnit(u'~'), u'~');
}

TEST_F(Gdi, OpaqueTextFillsItsBox) {
    setBkColor(dc, rgb(0, 0, 255));
    setTextColor(dc, 0);
    // Two cells make a 12 x 11 box covering x 1 to 12 and y 1 to 11; the checks below take its
    // corners and the pixels just outside.
    textOut(dc, 1, 1, u"  ", 2);
    EXPECT_EQ(at(0, 0), 0u);
    EXPECT_EQ(at(1, 1), 0xFF0000u);
    EXPECT_EQ(at(12, 11), 0xFF0000u);
    EXPECT_EQ(at(13, 11), 0u);
    EXPECT_EQ(at(12, 12), 0u);
}

TEST_F(Gdi, TextMeasures) {
    SIZE s{};
    ASSERT_TRUE(getTextExtentPoint32W(dc, u"1234", 4, &s));
    EXPECT_EQ(s.cx, 24);
    EXPECT_EQ(s.cy, 11);
    RECT r{10, 10, 10, 10};
    // Two lines of 11 give 22, and the wider line, "longer", gives 6 x 6 = 36. Both are added to
    // the rectangle's left and top of 10.
    EXPECT_EQ(drawText(dc, u"ab\nlonger", -1, &r, DT_CALCRECT), 22);
    EXPECT_EQ(r.right, 10 + 36);
    EXPECT_EQ(r.bottom, 32);
    r = {0, 0, 0, 0};
    drawText(dc, u"ab\nlonger", -1, &r, DT_CALCRECT | DT_SINGLELINE);
    EXPECT_EQ(r.bottom, 11);
    // A text without its terminator is read no further than the cut.
    std::u16string longText(5000, u'x');
    ASSERT_TRUE(getTextExtentPoint32W(dc, longText.c_str(), -1, &s));
    EXPECT_EQ(s.cx, kMaxTextUnits * 6);
}

TEST_F(Gdi, FillRectWithBrushesAndSystemColours) {
    const HBRUSH red = createSolidBrush(rgb(255, 0, 0));
    // Starts outside the bitmap to exercise clipping. Right and bottom are exclusive, so (1, 2) is
    // the last pixel filled.
    RECT r{-5, -5, 2, 3};
    EXPECT_EQ(fillRect(dc, &r, red), 1);
    EXPECT_EQ(at(1, 2), 0xFFu);
    EXPECT_EQ(at(2, 2), 0u);
    r = {10, 10, 12, 11};
    fillRect(dc, &r, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_BTNSHADOW + 1)));
    EXPECT_EQ(at(11, 10), 0xA0A0A0u);
    fillRect(dc, &r, getSysColorBrush(COLOR_BTNFACE));
    EXPECT_EQ(at(11, 10), 0xF0F0F0u);
    const struct {
        int index;
        COLORREF colour;
    } colours[] = {{COLOR_BTNSHADOW, 0xA0A0A0},
                   {COLOR_WINDOW, 0xFFFFFF},
                   {COLOR_BTNFACE, 0xF0F0F0},
                   {COLOR_WINDOWTEXT, 0}};
    for (const auto& c : colours) {
        EXPECT_EQ(getSysColor(c.index), c.colour) << c.index;
    }
    EXPECT_TRUE(deleteObject(red));
    EXPECT_EQ(fillRect(dc, &r, red), 0); // gone
}

TEST_F(Gdi, FocusRectIsUndoneByASecondDraw) {
    const RECT r{2, 2, 9, 6};
    drawFocusRect(dc, &r);
    int changed = 0;
    for (int i = 0; i < 40 * 20; ++i) {
        changed += pixels[i] != 0;
    }
    // Every other pixel of the 7 x 4 outline (18 pixels).
    EXPECT_EQ(changed, 9);
    // Inverting black sets the three colour bytes and leaves the high byte 0.
    EXPECT_EQ(at(2, 2), 0xFFFFFFu);
    EXPECT_EQ(at(5, 4), 0u); // inside
    drawFocusRect(dc, &r);
    for (int i = 0; i < 40 * 20; ++i) {
        EXPECT_EQ(pixels[i], 0u);
    }
}

TEST_F(Gdi, SectionsAreRefusedUnlessThirtyTwoBitFields) {
    BITMAPINFO bi = topDown(4, 4);
    // Red and blue swapped: still 32 bits a pixel, but not the accepted layout.
    bi.masks[0] = 0xFF0000;
    bi.masks[2] = 0xFF;
    EXPECT_EQ(createDIBSection(dc, &bi, 0, nullptr, nullptr, 0), nullptr);
    bi = topDown(4, 4);
    bi.bmiHeader.biBitCount = 24;
    EXPECT_EQ(createDIBSection(dc, &bi, 0, nullptr, nullptr, 0), nullptr);
    bi = topDown(0, 4);
    EXPECT_EQ(createDIBSection(dc, &bi, 0, nullptr, nullptr, 0), nullptr);
    bi = topDown(60000, 60000); // 14 GB of pixels
    EXPECT_EQ(createDIBSection(dc, &bi, 0, nullptr, nullptr, 0), nullptr);
}

TEST_F(Gdi, PaintingAWindowThroughBlit) {
    recordingModule();
    const HWND w = createWindowEx(0, u"Recorder", u"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 6, nullptr,
                                  nullptr, recordingModule(), nullptr);
    // A caller's block wrapped as a bitmap, drawn into and copied into the window.
    std::vector<uint32_t> block(10 * 6, 0);
    // One odd pixel at (2, 1) makes a shifted or flipped copy show up in the comparison.
    block[1 * 10 + 2] = 0x123456;
    const BITMAPINFO bi = topDown(10, 6);
    const HBITMAP wrapped = createDIBSectionOver(&bi, block.data());
    const HDC mem = createCompatibleDC(nullptr);
    selectObject(mem, wrapped);
    PAINTSTRUCT ps;
    const HDC wdc = beginPaint(w, &ps);
    EXPECT_EQ(ps.rcPaint.right, 10);
    EXPECT_EQ(ps.rcPaint.bottom, 6);
    EXPECT_FALSE(ps.fErase); // the class brush erased it
    EXPECT_EQ(recorder().of(WM_ERASEBKGND).size(), 1u);
    EXPECT_EQ(windowPixels(w).pixels[0], 0xFFFFFFu);
    EXPECT_TRUE(bitBlt(wdc, 0, 0, 10, 6, mem, 0, 0, SRCCOPY));
    EXPECT_FALSE(bitBlt(wdc, 0, 0, 10, 6, mem, 0, 0, 0x00EE0086)); // other operations
    endPaint(w, &ps);
    EXPECT_EQ(windowPixels(w).pixels, block);
    EXPECT_FALSE(isWindowInvalid(w));
    // A partial invalidation paints its rectangle only, and updateWindow paints it now.
    const RECT part{1, 1, 3, 2};
    // Without the erase flag no WM_ERASEBKGND is expected, and the recorder is cleared next so
    // that WM_PAINT must be the only message left.
    invalidateRect(w, &part, false);
    recorder().clear();
    updateWindow(w);
    EXPECT_EQ(recorder().numbers(), (std::vector<UINT>{WM_PAINT}));
    EXPECT_FALSE(deleteObject(wrapped)); // still selected
    // Deleting the context releases its selection, so the second deleteObject succeeds. The block
    // must outlive the bitmap, which only borrows its pixels.
    deleteDC(mem);
    EXPECT_TRUE(deleteObject(wrapped));
}

TEST_F(Gdi, FontsAreRecorded) {
    const HFONT f = createFont(-11, 0, 0, 0, 400, false, false, false, 0, 0, 0, 0, 0, u"Arial");
    ASSERT_TRUE(fontRecord(f));
    EXPECT_EQ(fontRecord(f)->height, -11);
    EXPECT_EQ(fontRecord(f)->face, u"Arial");
    // Null because no font was selected before; the bitmap selected in SetUp is another kind and
    // is not answered.
    EXPECT_EQ(selectObject(dc, f), nullptr);
    EXPECT_EQ(fontRecord(createSolidBrush(0)), nullptr);
}

} // namespace
