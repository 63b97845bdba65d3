/*
 * Checks the handler's pure rules mostly through tables: a row holds the arguments and the
 * expected result, and a loop runs the function over the rows, so a new case is usually one new
 * row. The grid tests instead set up a GridRowSelection, run one operation and compare the state
 * it leaves or the steps it returns. The last test goes beyond pure functions: it drives a
 * RecordingHandler that writes the process's shared UI-scale record, so it saves that record first
 * and puts it back at the end.
 */
#include "fluid/ui/handler_tables.h"
#include "fluid/ui/recording_handler.h"

#include "fluid/util/ui_scale.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace TRNGUI {
namespace {

TEST(HandlerTables, ClassNamesAndStyleBits) {
    struct Case {
        const char* cls;
        unsigned long style, exStyle;
        int kind;
        bool main;
        unsigned long wx;
    };
    // The same bit can translate differently by kind: 0x20 | 0x40 gives 0 on a frame but 0x80000 |
    // 0x2000000 on a child panel. The main-window bit counts only on a frame: 0x1000009 & 0x9 is
    // 0x9, so that row is a panel with main false, while 0x1000001 & 0x9 is 0x1 and gives a
    // main-window frame.
    const Case cases[] = {
        {"Dialog", 0xFFFFFFFF, 0xFFFFFFFF, 12, false, 0x20001800},
        {"Static", 0x80000, 0, 11, false, 0x200},
        {"Static", 0x20, 0, 11, false, 0},
        {"Button", 0x1000020, 0, 7, false, 0x200000 | 0x80000},
        {"ReportView", 0, 0, 5, false, 0x20},
        {"ReportView", 0x1000000 | 0x2000000, 0, 5, false, 0x20 | 0x800 | 0x3},
        {"ReportView", 0x4000000 | 0x8000000 | 0x20, 0, 5, false, 0x20 | 0x4000 | 0x8000 | 0x80000},
        {"GridView", 0xFFFFFFFF, 0, 6, false, 0},
        {"EditBox", 0x1000000 | 0x2000000, 0, 3, false, 0x200000 | 0x10},
        {"EditBox", 0x4000000 | 0x10000000 | 0x20, 0, 3, false, 0x400 | 0x20 | 0x80000},
        {"CheckBox", 0x20, 0, 4, false, 0x80000},
        {"ComboBox", 0x1000000 | 0x2000000 | 0x20, 0, 2, false, 0x20 | 0x10 | 0x80000},
        // Other names: a frame only for style & 0x9 == 0x1.
        {"Panel", 0x9, 0, 1, false, 0},
        {"Panel", 0x1000009, 0, 1, false, 0},
        {"Panel", 0x1000001, 0, 0, true, 0},
        {"dialog", 0x1, 0, 0, false, 0}, // names compare exactly
        {nullptr, 0x0, 0, 1, false, 0},
        // Frame and child bits.
        {"W", 0x1 | 0x4, 0, 0, false, 0x1800},
        {"W", 0x4, 0, 1, false, 0x1800},
        {"W", 0x1 | 0x20 | 0x40, 0, 0, false, 0},
        {"W", 0x20 | 0x40, 0, 1, false, 0x80000 | 0x2000000},
        {"W", 0x1 | 0x80 | 0x100 | 0x200, 0, 0, false, 0x40000000 | 0x80000000 | 0x20000000},
        {"W", 0x400 | 0x800 | 0x1000 | 0x2000, 0, 1, false, 0x200 | 0x400 | 0x40 | 0x400000},
        {"W", 0x1 | 0x8000 | 0x10000 | 0x20000 | 0x40000, 0, 0, false,
         0x8 | 0x10000 | 0x8000 | 0x200000},
        {"W", 0x1, 0x1, 0, false, 0},
        {"W", 0x0, 0x1, 1, false, 0x8000000},
        {"W", 0x1, 0x8, 0, false, 0x4},
        {"W", 0x0, 0x8, 1, false, 0},
        {"W", 0x1 | 0x4000, 0, 0, false, 0}, // the buffered-paint bit is no wx bit
    };
    for (const Case& c : cases) {
        // One row has a null class name, and building a std::string from a null pointer is
        // undefined, hence the substitute text.
        SCOPED_TRACE(std::string(c.cls ? c.cls : "(null)") + " " + std::to_string(c.style));
        const WindowClass w = wrapperForClass(c.cls, c.style);
        EXPECT_EQ(w.kind, c.kind);
        EXPECT_EQ(w.mainWindow, c.main);
        // Takes the kind just computed rather than c.kind, so a wrong kind can make this check
        // fail as well; look at the kind failure first.
        EXPECT_EQ(translateStyle(w.kind, c.style, c.exStyle), c.wx);
    }
    // Kind 8 is not among the kinds in the table, and even with all the low 32 style bits set it
    // must translate to nothing.
    EXPECT_EQ(translateStyle(8, 0xFFFFFFFF, 0xFFFFFFFF), 0u);
}

TEST(HandlerTables, MessageBoxStyleAndAnswers) {
    EXPECT_EQ(messageBoxStyle(0x1), 0x400u);
    EXPECT_EQ(messageBoxStyle(0x4), 0xAu);
    EXPECT_EQ(messageBoxStyle(0x10), 0x10u);
    // The flags combine by OR: 0x15 is 0x1 | 0x4 | 0x10, giving 0x400 | 0xA | 0x10 = 0x41A.
    EXPECT_EQ(messageBoxStyle(0x15), 0x41Au);
    // Flags without a mapping are dropped, not passed through.
    EXPECT_EQ(messageBoxStyle(0x2 | 0x8), 0u);
    EXPECT_EQ(messageBoxResult(MessageBoxAnswer::Yes), 1);
    EXPECT_EQ(messageBoxResult(MessageBoxAnswer::Ok), 1);
    EXPECT_EQ(messageBoxResult(MessageBoxAnswer::No), 0);
    EXPECT_EQ(messageBoxResult(MessageBoxAnswer::Cancel), 0);
    EXPECT_EQ(messageBoxResult(MessageBoxAnswer::Other), -1);
}

TEST(HandlerTables, SysColorAdjustment) {
    // Pins the exact float, one step below 0.8f (0x3F4CCCCD). The step matters because results are
    // truncated: 255 × 0.79999995 falls just short of 204 and becomes 203, 0xCB.
    static_assert(std::bit_cast<uint32_t>(0.79999995f) == 0x3F4CCCCCu);
    // Channels × 0.85 (type 1) and × 0.79999995 above a value of 0.8, × 1.2 below (type 10),
    // truncated; worked from the HSV rule by hand.
    struct Case {
        int rgb, type1, type10;
    };
    // For 0x808080, 128 × 0.85 = 108.8 gives 0x6C, and 128 × 1.2 = 153.6 gives 0x99. Scaling the
    // HSV value scales the three channels by the same factor, so 0x406080 under type 10 becomes
    // 76.8, 115.2 and 153.6, truncated to 0x4C, 0x73 and 0x99. The saturated colours cover the six
    // hue sectors, where the largest and smallest channels change places.
    const Case cases[] = {
        {0xFFFFFF, 0xD8D8D8, 0xCBCBCB}, // 0.8 would give 0xCC
        {0x808080, 0x6C6C6C, 0x999999},
        {0xCCCCCC, 0xADADAD, 0xA3A3A3}, // 204 × 0.003921569 lies just above 0.8
        {0x404040, 0x363636, 0x4C4C4C},
        {0x000000, 0x000000, 0x000000},
        {0xFF0000, 0xD80000, 0xCB0000},
        {0xFF8000, 0xD86C00, 0xCB6600}, // sector 0
        {0x80FF00, 0x6CD800, 0x66CB00}, // 1
        {0x00FF80, 0x00D86C, 0x00CB66}, // 2
        {0x0080FF, 0x006CD8, 0x0066CB}, // 3
        {0x8000FF, 0x6C00D8, 0x6600CB}, // 4
        {0xFF0080, 0xD8006C, 0xCB0066}, // 5
        {0x406080, 0x36516C, 0x4C7399}, // value 0.5 scaled up, saturation kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rgb);
        EXPECT_EQ(adjustSysColor(1, c.rgb), c.type1);
        EXPECT_EQ(adjustSysColor(10, c.rgb), c.type10);
        // Includes the neighbours of 1 and 10 and a negative type, so a range test in place of an
        // exact match would show up here.
        for (int other : {0, 2, 6, 9, 11, -3}) {
            EXPECT_EQ(adjustSysColor(other, c.rgb), c.rgb);
        }
    }
    // Values just below 0.8 scale up by 1.2.
    EXPECT_EQ(adjustSysColor(10, 0xC0C0C0), 0xE6E6E6);
    // 0xCB is 203, and 203 / 255 is about 0.796, so it still scales up: 203 × 1.2 = 243.6, or
    // 0xF3. One step higher, 0xCC already scales down to 0xA3.
    EXPECT_EQ(adjustSysColor(10, 0xCB0000), 0xF30000);
}

TEST(HandlerTables, SysColorKinds) {
    // Indexed by type, so the order of the entries is the mapping itself, and the loop's upper
    // bound must stay equal to the last index.
    const SysColour expected[] = {
        SysColour::ButtonFace,   SysColour::Window,          SysColour::WindowText,
        SysColour::DarkShadow3D, SysColour::ButtonHighlight, SysColour::WindowText,
        SysColour::Window,       SysColour::WindowText,      SysColour::AppWorkspace,
        SysColour::WindowText,   SysColour::Window};
    for (int t = 0; t <= 10; ++t) {
        EXPECT_EQ(sysColorKind(t), expected[t]) << t;
    }
    // Types outside 0 to 10, on either side, fall back to the window text colour.
    EXPECT_EQ(sysColorKind(11), SysColour::WindowText);
    EXPECT_EQ(sysColorKind(-1), SysColour::WindowText);
}

TEST(HandlerTables, SysColorOverridesExchangeBytesAndRefuseOtherTypes) {
    EXPECT_EQ(colorRefToRgb(0x00332211), 0x112233);
    SysColorOverrides o;
    // Starts at a value no stored colour here could produce, so the later check shows that get
    // really wrote it.
    int rgb = -7;
    EXPECT_FALSE(o.get(2, rgb));
    EXPECT_EQ(o.set(2, 0x00332211), 0);
    EXPECT_TRUE(o.get(2, rgb));
    EXPECT_EQ(rgb, 0x112233);
    EXPECT_EQ(o.set(10, 0x00FFFFFF), 0);
    EXPECT_TRUE(o.get(10, rgb));
    EXPECT_EQ(rgb, 0xFFFFFF); // stored as given: no adjustment of an override
    // Type 11 is the first past the end of colors, and 31 would still fit the 32-bit mask but not
    // the array. Shifting a 32-bit value by 32 or more, or by a negative count, is undefined, so a
    // type must be range-checked before it serves as a bit number.
    for (int bad : {11, 31, 32, 1000, -1, -32, INT32_MIN}) {
        EXPECT_EQ(o.set(bad, 0x123456), 1) << bad;
        EXPECT_FALSE(o.get(bad, rgb)) << bad;
    }
    // The mask is exactly 0x404: the refused types set no bit and cleared none.
    EXPECT_EQ(o.mask, (1u << 2) | (1u << 10));
}

TEST(HandlerTables, FontMaps) {
    for (int f = 1; f <= 6; ++f) {
        EXPECT_EQ(fontFamilyToWx(f), 70 + f);
        // The current value passed is 0, which is not in 1 to 6, so the result can only come from
        // the map.
        EXPECT_EQ(fontFamilyFromWx(70 + f, 0), f);
    }
    EXPECT_EQ(fontFamilyToWx(0), 70);
    EXPECT_EQ(fontFamilyToWx(7), 70);
    EXPECT_EQ(fontFamilyFromWx(70, 5), 5); // the default family leaves the field
    EXPECT_EQ(fontStyleToWx(1), 93);
    EXPECT_EQ(fontStyleToWx(2), 90);
    EXPECT_EQ(fontStyleFromWx(90, 1), 0);
    EXPECT_EQ(fontStyleFromWx(93, 0), 1);
    EXPECT_EQ(fontStyleFromWx(94, 7), 7); // slant leaves it
    EXPECT_EQ(fontWeightToWx(0), 400);
    EXPECT_EQ(fontWeightToWx(1), 300);
    EXPECT_EQ(fontWeightToWx(2), 700);
    // The two weight maps differ just for unknown input: 9 becomes normal here, while the other
    // form answers -1 so that its caller can tell.
    EXPECT_EQ(fontWeightToWx(9), 400);
    EXPECT_EQ(fontWeightToWxOrKeep(9), -1);
    EXPECT_EQ(fontWeightToWxOrKeep(2), 700);
    // The current value 5 is none of the mapped results 0, 1 and 2, which separates a mapped
    // weight from one left alone, as with 500 below.
    EXPECT_EQ(fontWeightFromWx(300, 5), 1);
    EXPECT_EQ(fontWeightFromWx(700, 5), 2);
    EXPECT_EQ(fontWeightFromWx(400, 5), 0);
    EXPECT_EQ(fontWeightFromWx(500, 5), 5);
}

TEST(HandlerTables, FileFilterConversion) {
    struct Case {
        std::string bytes; // the whole buffer, NULs included
        std::string expected;
    };
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs in the length; a plain literal converted to std::string
    // would stop at the first one. In the second row the single NUL becomes '|' and the double NUL
    // ends the filter, so what follows is dropped. "Half" shows that a lone closing NUL leaves no
    // trailing '|'.
    const Case cases[] = {
        {"Images\0*.png;*.jpg\0All\0*.*\0\0"s, "Images|*.png;*.jpg|All|*.*"},
        {"One\0*.a\0\0garbage\0"s, "One|*.a"},
        {"\0\0"s, ""},
        {""s, ""},
        {"Open\0*.x"s, "Open|*.x"}, // no ending NULs: ends at the buffer's length
        {"Half\0"s, "Half"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convertFileFilter(c.bytes.data(), c.bytes.size()), c.expected);
    }
    // A null filter gives an empty string whatever length comes with it.
    EXPECT_EQ(convertFileFilter(nullptr, 10), "");
    // A length shorter than the filter is never read past.
    const std::string full = "Abc\0*.d\0\0"s;
    EXPECT_EQ(convertFileFilter(full.data(), 2), "Ab");
}

TEST(HandlerTables, ContentScaleAndKeys) {
    EXPECT_EQ(roundContentScale(1.5), 1.5);
    // Rounds down, not to the nearest half: floor(2.5) / 2 = 1.0, and 1.99 below gives floor(3.98)
    // / 2 = 1.5. Halves are exact in binary, so plain equality is enough.
    EXPECT_EQ(roundContentScale(1.25), 1.0);
    EXPECT_EQ(roundContentScale(144.0 / 96.0), 1.5);
    EXPECT_EQ(roundContentScale(120.0 / 96.0), 1.0);
    EXPECT_EQ(roundContentScale(2.0), 2.0);
    EXPECT_EQ(roundContentScale(1.99), 1.5);
    // 329 maps to 500 + (329 - 324) = 505; 323 and 334 sit just outside the keypad range and must
    // come back unchanged.
    const int keys[][2] = {{366, 0x1000016}, {367, 0x1000017}, {324, 500}, {329, 505},
                           {333, 509},       {323, 323},       {334, 334}, {65, 65}};
    for (const auto& k : keys) {
        EXPECT_EQ(mapKeyDown(k[0]), k[1]) << k[0];
    }
}

TEST(HandlerTables, ScrollPositions) {
    struct Case {
        ScrollEvent event;
        int position, line, page, range, thumb;
        int pos;
        bool move;
    };
    using E = ScrollEvent;
    // The end position is range - page, here 100 - 20 = 80, and a position already past it, such
    // as 85, is pulled back even by a step down. With range 30 and page 50 the end would be -20,
    // so the clamp to 0 has to win. In the last row position + line does not fit an int, yet the
    // answer must still be the clamped end.
    const Case cases[] = {
        {E::PageDown, 90, 1, 20, 100, 0, 80, true},
        {E::PageDown, 10, 1, 20, 100, 0, 30, true},
        {E::PageDown, 60, 1, 20, 100, 0, 80, true}, // 60 + 40 is not below the range
        {E::LineDown, 85, 1, 20, 100, 0, 80, true},
        {E::LineDown, 10, 3, 20, 100, 0, 13, true},
        {E::LineUp, 10, 3, 20, 100, 0, 7, true},
        {E::LineUp, 1, 3, 20, 100, 0, 0, true},
        {E::PageUp, 10, 1, 20, 100, 0, 0, true},
        {E::PageUp, 50, 1, 20, 100, 0, 30, true},
        {E::PageDown, 0, 1, 50, 30, 0, 0, true}, // range below the page
        {E::ThumbTrack, 10, 1, 20, 100, 55, 55, false},
        {E::ThumbRelease, 10, 1, 20, 100, 55, 55, true},
        {E::LineDown, INT32_MAX, INT32_MAX, 1, INT32_MAX, 0, INT32_MAX - 1, true},
    };
    for (const Case& c : cases) {
        const ScrollStep s = scrollPosition(c.event, c.position, c.line, c.page, c.range, c.thumb);
        EXPECT_EQ(s.pos, c.pos) << int(c.event) << " " << c.position;
        EXPECT_EQ(s.mayMove, c.move) << int(c.event) << " " << c.position;
    }
}

TEST(HandlerTables, GridRowSelection) {
    using Rows = std::vector<int>;
    enum Op { Left, Right, Range };
    struct Case {
        const char* name;
        Rows before;
        int anchor;
        bool flagA;
        Op op;
        int row, row2; // click row (row2: bottom of a range)
        bool ctrl, shift, selecting;
        Rows after;
        int anchorAfter, current;
    };
    // A shift-click fills the rows between click and anchor and moves neither anchor nor current
    // row; with nothing selected it acts as a plain click. A ctrl-click makes its row the anchor
    // and current row even when it deselects it, {1, 3, 5} becoming {1, 5}, but it never empties
    // the selection. Newly added rows go at the end, hence {1, 5, 3}. A right-click inside the
    // selection moves just the current row.
    const Case cases[] = {
        {"click", {1, 4}, 4, false, Left, 2, 0, false, false, true, {2}, 2, 2},
        {"shift-click down to anchor",
         {5},
         5,
         false,
         Left,
         2,
         0,
         false,
         true,
         true,
         {2, 3, 4, 5},
         5,
         -1},
        {"shift-click with nothing selected",
         {},
         5,
         false,
         Left,
         2,
         0,
         false,
         true,
         true,
         {2},
         2,
         2},
        {"ctrl-click the only selected row",
         {3},
         3,
         false,
         Left,
         3,
         0,
         true,
         false,
         true,
         {3},
         3,
         3},
        {"ctrl-click one of three",
         {1, 3, 5},
         1,
         false,
         Left,
         3,
         0,
         true,
         false,
         true,
         {1, 5},
         3,
         3},
        {"ctrl-click an unselected row",
         {1, 5},
         1,
         false,
         Left,
         3,
         0,
         true,
         false,
         true,
         {1, 5, 3},
         3,
         3},
        {"ctrl-click with nothing selected",
         {},
         -1,
         false,
         Left,
         4,
         0,
         true,
         false,
         true,
         {4},
         4,
         4},
        {"right-click outside the selection",
         {1, 2},
         1,
         false,
         Right,
         6,
         0,
         false,
         false,
         true,
         {6},
         6,
         6},
        {"right-click inside the selection",
         {1, 2},
         1,
         false,
         Right,
         2,
         0,
         false,
         false,
         true,
         {1, 2},
         1,
         2},
        {"range", {1}, 1, false, Range, 2, 4, false, false, true, {2, 3, 4}, 1, -1},
        {"range of row 0 alone", {3}, 3, false, Range, 0, 0, false, false, true, {0}, 3, -1},
        {"range of another single row", {3}, 3, false, Range, 2, 2, false, false, true, {3}, 3, -1},
        {"range while a click is handled",
         {1},
         1,
         true,
         Range,
         2,
         4,
         false,
         false,
         true,
         {1},
         1,
         -1},
        {"deselection", {1}, 1, false, Range, 2, 4, false, false, false, {1}, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per row starts with currentRow at -1, so an expected -1 means the
        // operation left it alone.
        GridRowSelection g;
        g.selected = c.before;
        g.anchor = c.anchor;
        g.flagA = c.flagA;
        switch (c.op) {
        case Left:
            g.leftClick(c.row, c.ctrl, c.shift);
            break;
        case Right:
            g.rightClick(c.row);
            break;
        case Range:
            g.rangeSelected(c.row, c.row2, c.selecting);
            break;
        }
        // Compares order as well as content, since the selection is not kept sorted.
        EXPECT_EQ(g.selected, c.after);
        EXPECT_EQ(g.anchor, c.anchorAfter);
        EXPECT_EQ(g.currentRow, c.current);
        // flagB must be down again after each operation; left raised, it would make later ranges
        // be ignored.
        EXPECT_FALSE(g.flagB);
    }
}

TEST(HandlerTables, GridStepsForTheGrid) {
    using S = GridRowSelection::Step;
    GridRowSelection g;
    g.selected = {1, 3, 5};
    // Row 1 leaves the selection but still gets the cursor. The remaining rows are then rebuilt:
    // SelectOnly for the first, 3, replaces what was selected, and Add brings in 5; the other way
    // round, SelectOnly would drop the added row.
    EXPECT_EQ(g.leftClick(1, true, false),
              (std::vector<S>{{S::SetCursor, 1}, {S::SelectOnly, 3}, {S::Add, 5}}));
    EXPECT_FALSE(g.flagA);
}

// The base slots that write the UI-scale record.
TEST(HandlerBase, UiScaleSlots) {
    TRNUtils::UiScale& scale = TRNUtils::getUiScale();
    // A copy, not a second reference, because the calls below change the shared record through the
    // handler.
    const TRNUtils::UiScale saved = scale;
    RecordingHandler h;
    struct Case {
        float in, out;
    };
    // Factors below 1 are raised to 1, negative ones included, and larger ones are stored as
    // given.
    for (Case c : {Case{0.5f, 1.0f}, Case{2.0f, 2.0f}, Case{1.0f, 1.0f}, Case{-3.0f, 1.0f}}) {
        h.setUiScale(c.in);
        EXPECT_EQ(scale.scaleFactor, c.out) << c.in;
    }
    h.setUiFontSize(14);
    EXPECT_EQ(scale.fontSizeOverride, 14);
    h.answer("fontSize", 11);
    EXPECT_EQ(h.takeUiFontSizeFromSystem(), 0);
    EXPECT_EQ(scale.defaultFontSize, 11);
    // The size 20 is on offer, so an unchanged 11 afterwards shows that the failed font read
    // stopped the store.
    h.answer("fontSize", 20);
    h.answer("defaultFont", -1); // a failed read stores nothing
    EXPECT_EQ(h.takeUiFontSizeFromSystem(), -1);
    EXPECT_EQ(scale.defaultFontSize, 11);
    scale = saved;
}

} // namespace
} // namespace TRNGUI
