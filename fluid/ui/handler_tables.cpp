/*
 * Converts between the toolkit's numeric codes and the values its back end uses, without calling
 * any window system. A class name or style first becomes a kind in wrapperForClass, and
 * translateStyle then uses that kind to pick the table for the style bits. For system colours,
 * sysColorKind and adjustSysColor work from the same type number. Most functions keep no state;
 * SysColorOverrides and GridRowSelection do. The selection's click and range methods build a list
 * of steps, apply it to their own rows and return the same list to the caller.
 */
#include "fluid/ui/handler_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace TRNGUI {

namespace {

// If any bit of from is present, all bits of to are set: 0x2000000 in the ReportView row gives
// 0x3.
struct BitMap {
    unsigned long from;
    unsigned long to;
};

// always is set whatever style the caller passes. Kinds 0 and 1 have no row here, as they go
// through kWindowBits.
struct ClassRow {
    const char* name;
    int kind;
    unsigned long always;
    BitMap bits[6];
};

// The named classes. Unused BitMap slots are {0, 0}.
constexpr ClassRow kClasses[] = {
    {"Dialog", 12, 0x20001800, {}},
    {"Static", 11, 0, {{0x80000, 0x200}}},
    {"Button", 7, 0, {{0x1000000, 0x200000}, {0x20, 0x80000}}},
    {"ReportView",
     5,
     0x20,
     {{0x1000000, 0x800},
      {0x20, 0x80000},
      {0x2000000, 0x3},
      {0x4000000, 0x4000},
      {0x8000000, 0x8000}}},
    {"GridView", 6, 0, {}},
    {"EditBox",
     3,
     0,
     {{0x1000000, 0x200000},
      {0x2000000, 0x10},
      {0x4000000, 0x400},
      {0x20, 0x80000},
      {0x10000000, 0x20}}},
    {"CheckBox", 4, 0, {{0x20, 0x80000}}},
    {"ComboBox", 2, 0, {{0x1000000, 0x20}, {0x2000000, 0x10}, {0x20, 0x80000}}},
};

// frame and child tell whether the entry applies to kind 0 and to kind 1. Equal from values in
// style and exStyle mean different things, so ex must match the word the bit comes from.
struct WindowBit {
    unsigned long from;
    bool ex; // an exStyle bit
    unsigned long to;
    bool frame;
    bool child;
};

constexpr WindowBit kWindowBits[] = {
    {0x4, false, 0x800 | 0x1000, true, true}, {0x20, false, 0x80000, false, true},
    {0x40, false, 0x2000000, false, true},    {0x80, false, 0x40000000, true, true},
    {0x100, false, 0x80000000, true, true},   {0x200, false, 0x20000000, true, true},
    {0x400, false, 0x200, true, true},        {0x800, false, 0x400, true, true},
    {0x1000, false, 0x40, true, true},        {0x2000, false, 0x400000, true, true},
    {0x8000, false, 0x8, true, true},         {0x10000, false, 0x10000, true, true},
    {0x20000, false, 0x8000, true, true},     {0x40000, false, 0x200000, true, true},
    {0x1, true, 0x8000000, false, true},      {0x8, true, 0x4, true, false},
};

const ClassRow* classRow(int kind) {
    for (const ClassRow& row : kClasses) {
        if (row.kind == kind) {
            return &row;
        }
    }
    return nullptr;
}

// 1 / 255 as the conversion multiplies it.
constexpr float kByteScale = 0.003921569f;

// Type 1 darkens. Otherwise bright values are lowered and the rest raised, so 0.9 becomes about
// 0.72 and 0.5 about 0.6.
float scaledValue(int type, float v) {
    if (type == 1) {
        v *= 0.85f;
    } else {
        // 0.79999995f: the float whose bits are 0x3F4CCCCC, one step below 0.8f.
        v = v > 0.8f ? v * 0.79999995f : v * 1.2f;
    }
    return std::min(v, 1.0f);
}

// Truncates instead of rounding: 0.85 gives 216.75 and so 216.
int toByte(float c) {
    return int(c * 255.0f);
}

} // namespace

// A known name, compared case-sensitively, decides alone and the style is ignored. A null or
// unknown name falls through to the style bits.
WindowClass wrapperForClass(const char* className, unsigned long style) {
    if (className) {
        for (const ClassRow& row : kClasses) {
            if (std::strcmp(row.name, className) == 0) {
                return {row.kind, false};
            }
        }
    }
    // Kind 0 needs bit 0x1 set and bit 0x8 clear; a style with both, 0x9, gives kind 1.
    if ((style & 0x9) == 0x1) {
        return {0, (style & 0x1000000) != 0};
    }
    return {1, false};
}

// exStyle matters only for kinds 0 and 1. Style 0x24 gives 0x1800 for kind 0, because the 0x20
// entry is for children only, and 0x81800 for kind 1. A kind without a row gives 0.
unsigned long translateStyle(int kind, unsigned long style, unsigned long exStyle) {
    unsigned long out = 0;
    if (kind == 0 || kind == 1) {
        const bool frame = kind == 0;
        for (const WindowBit& b : kWindowBits) {
            const unsigned long word = b.ex ? exStyle : style;
            if ((word & b.from) && (frame ? b.frame : b.child)) {
                out |= b.to;
            }
        }
        return out;
    }
    const ClassRow* row = classRow(kind);
    if (!row) {
        return 0;
    }
    out = row->always;
    for (const BitMap& b : row->bits) {
        if (b.from && (style & b.from)) {
            out |= b.to;
        }
    }
    return out;
}

// The three flags are independent and other bits are dropped: 0x5 gives 0x40A.
unsigned messageBoxStyle(unsigned flags) {
    unsigned out = 0;
    if (flags & 0x1) {
        out |= 0x400;
    }
    if (flags & 0x4) {
        out |= 0xA;
    }
    if (flags & 0x10) {
        out |= 0x10;
    }
    return out;
}

int messageBoxResult(MessageBoxAnswer answer) {
    switch (answer) {
    case MessageBoxAnswer::Yes:
    case MessageBoxAnswer::Ok:
        return 1;
    case MessageBoxAnswer::No:
    case MessageBoxAnswer::Cancel:
        return 0;
    case MessageBoxAnswer::Other:
        break;
    }
    return -1;
}

SysColour sysColorKind(int type) {
    switch (type) {
    case 0:
        return SysColour::ButtonFace;
    // These three types share one source colour; adjustSysColor then changes types 1 and 10 but
    // leaves 6 alone.
    case 1:
    case 6:
    case 10:
        return SysColour::Window;
    case 3:
        return SysColour::DarkShadow3D;
    case 4:
        return SysColour::ButtonHighlight;
    case 8:
        return SysColour::AppWorkspace;
    default:
        return SysColour::WindowText;
    }
}

// Converts to hue, saturation and value, scales only the value and converts back, so the tint
// survives. With type 1, 0x804020 has hue 20 and saturation 0.75; its value drops from 0.502 to
// 0.427, giving 0x6C361B.
int adjustSysColor(int type, int rgb) {
    if (type != 1 && type != 10) {
        return rgb;
    }
    const float r = float((rgb >> 16) & 0xFF) * kByteScale;
    const float g = float((rgb >> 8) & 0xFF) * kByteScale;
    const float b = float(rgb & 0xFF) * kByteScale;
    const float mx = std::max(r, std::max(g, b));
    const float mn = std::min(r, std::min(g, b));
    float h = 0.0f, s = 0.0f;
    // Greys skip this block and keep saturation 0. It also keeps black from dividing by zero,
    // since mx > mn means mx is above 0.
    if (mx > mn) {
        const float d = mx - mn;
        s = d / mx;
        // Exact comparison works because mx is a copy of one of the three channels.
        if (r == mx) {
            h = 60.0f * ((g - b) / d);
        } else if (g == mx) {
            h = 60.0f * ((b - r) / d + 2.0f);
        } else {
            h = 60.0f * ((r - g) / d + 4.0f);
        }
        // Happens when red is the largest and blue exceeds green: 0xFF0080 gives about -30, which
        // becomes 330.
        if (h < 0.0f) {
            h += 360.0f;
        }
    }
    const float v = scaledValue(type, mx);
    float ro = v, go = v, bo = v;
    if (s != 0.0f) {
        const float hs = h / 60.0f;
        const float fi = std::floor(hs);
        const float f = hs - fi;
        // A hue that rounds up to 360 is sector 0.
        const int i = int(fi) % 6;
        // p is the lowest channel; q falls and t rises as the hue moves through the sector.
        const float p = v * (1.0f - s);
        const float q = v * (1.0f - f * s);
        const float t = v * (1.0f - (1.0f - f) * s);
        switch (i) {
        case 0:
            ro = v, go = t, bo = p;
            break;
        case 1:
            ro = q, go = v, bo = p;
            break;
        case 2:
            ro = p, go = v, bo = t;
            break;
        case 3:
            ro = p, go = q, bo = v;
            break;
        case 4:
            ro = t, go = p, bo = v;
            break;
        default:
            ro = v, go = p, bo = q;
            break;
        }
    }
    return (toByte(ro) << 16) | (toByte(go) << 8) | toByte(bo);
}

// Swaps the lowest and third bytes and keeps the other two, so 0x332211 becomes 0x112233 and a
// second call restores the input.
int colorRefToRgb(int colorRef) {
    const uint32_t c = uint32_t(colorRef);
    return int((c & 0xFF00FF00u) | ((c & 0xFF) << 16) | ((c >> 16) & 0xFF));
}

// The range check must come before the shift and the array access. mask records which types were
// set, since a stored 0 is a valid black.
int SysColorOverrides::set(int type, int colorRef) {
    if (type < 0 || type > 10) {
        return 1;
    }
    mask |= 1u << type;
    colors[type] = colorRefToRgb(colorRef);
    return 0;
}

// Leaves rgb untouched when it returns false, so a caller can preload a fallback.
bool SysColorOverrides::get(int type, int& rgb) const {
    if (type < 0 || type > 10 || !(mask & (1u << type))) {
        return false;
    }
    rgb = colors[type];
    return true;
}

int fontFamilyToWx(int family) {
    return family >= 1 && family <= 6 ? 70 + family : 70;
}

// 70 is outside the accepted range, so family 0 does not survive a round trip: current is returned
// instead.
int fontFamilyFromWx(int wxFamily, int current) {
    return wxFamily >= 71 && wxFamily <= 76 ? wxFamily - 70 : current;
}

int fontStyleToWx(int style) {
    return style == 1 ? 93 : 90;
}

int fontStyleFromWx(int wxStyle, int current) {
    if (wxStyle == 90) {
        return 0;
    }
    if (wxStyle == 93) {
        return 1;
    }
    return current;
}

int fontWeightToWx(int weight) {
    return weight == 1 ? 300 : weight == 2 ? 700 : 400;
}

// Returns -1 for an unknown weight, where fontWeightToWx alone would turn it into 400.
int fontWeightToWxOrKeep(int weight) {
    return weight >= 0 && weight <= 2 ? fontWeightToWx(weight) : -1;
}

// Only the three exact weights are recognised; 500, for instance, returns current.
int fontWeightFromWx(int wxWeight, int current) {
    switch (wxWeight) {
    case 400:
        return 0;
    case 300:
        return 1;
    case 700:
        return 2;
    default:
        return current;
    }
}

// Joins the pieces with '|' up to the first empty one: "Text\0*.txt\0\0" becomes "Text|*.txt".
std::string convertFileFilter(const char* filter, size_t bytes) {
    std::string out;
    if (!filter) {
        return out;
    }
    size_t i = 0;
    // The bound is tested before the read, because i can be bytes + 1 after a last piece without a
    // NUL.
    while (i < bytes && filter[i]) {
        if (!out.empty()) {
            out += '|';
        }
        const void* nul = std::memchr(filter + i, '\0', bytes - i);
        const size_t end = nul ? size_t(static_cast<const char*>(nul) - filter) : bytes;
        out.append(filter + i, end - i);
        i = end + 1;
    }
    return out;
}

double roundContentScale(double s) {
    return std::floor(2.0 * s) / 2.0;
}

int mapKeyDown(int wxCode) {
    if (wxCode == 366) {
        return 0x1000016;
    }
    if (wxCode == 367) {
        return 0x1000017;
    }
    // Moves 324 to 333 onto 500 to 509; codes not handled here pass through unchanged.
    if (wxCode >= 324 && wxCode <= 333) {
        return wxCode + 176;
    }
    return wxCode;
}

ScrollStep scrollPosition(ScrollEvent event, int position, int line, int page, int range,
                          int thumb) {
    // Wide arithmetic: the sizes come from a hook and may be anything.
    const int64_t pos0 = position, ln = line, pg = page, rg = range;
    int64_t pos = 0;
    switch (event) {
    case ScrollEvent::ThumbTrack:
        return {thumb, false};
    case ScrollEvent::ThumbRelease:
        return {thumb, true};
    case ScrollEvent::LineDown:
        pos = pos0 + ln;
        // Stops where the last page fills the view: with range 100 and page 20, a step from 78 by
        // 5 ends at 80.
        if (pos + pg >= rg) {
            pos = rg - pg;
        }
        break;
    case ScrollEvent::LineUp:
        pos = pos0 - ln;
        break;
    case ScrollEvent::PageDown:
        // Goes straight to the end unless more than two pages remain: with range 100 and page 20,
        // 50 moves to 70, and 70 to 80.
        pos = pos0 + 2 * pg < rg ? pos0 + pg : rg - pg;
        break;
    case ScrollEvent::PageUp:
        pos = pos0 - pg;
        break;
    }
    // A page larger than the range makes rg - pg negative, which becomes 0 here. The upper bound
    // keeps the cast to int in range.
    pos = std::clamp<int64_t>(pos, 0, std::numeric_limits<int>::max());
    return {int(pos), true};
}

bool GridRowSelection::isSelected(int row) const {
    return std::find(selected.begin(), selected.end(), row) != selected.end();
}

// SelectOnly discards the earlier rows, so it has to precede the Add steps of a new selection. Add
// ignores duplicates, and SetCursor leaves the selection alone.
void GridRowSelection::apply(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        switch (s.kind) {
        case Step::SelectOnly:
            selected.assign(1, s.row);
            break;
        case Step::Add:
            if (!isSelected(s.row)) {
                selected.push_back(s.row);
            }
            break;
        case Step::SetCursor:
            currentRow = s.row;
            break;
        }
    }
}

std::vector<GridRowSelection::Step> GridRowSelection::leftClick(int row, bool ctrl, bool shift) {
    flagA = true;
    std::vector<Step> steps;
    if (ctrl) {
        anchor = row;
        steps.push_back({Step::SetCursor, row});
        if (selected.empty()) {
            steps.push_back({Step::Add, row});
        } else {
            // Rebuilds the selection without the clicked row, then adds that row if it was not
            // selected. With 2, 5 and 7 selected, a click on 5 gives SelectOnly 2, Add 7. If the
            // clicked row is the only one selected, no selection step results and it stays
            // selected.
            bool first = true;
            for (int r : selected) {
                if (r == row) {
                    continue;
                }
                steps.push_back({first ? Step::SelectOnly : Step::Add, r});
                first = false;
            }
            if (!isSelected(row)) {
                steps.push_back({Step::Add, row});
            }
        }
    } else if (shift && !selected.empty()) {
        // The anchor is not moved, so further shift clicks extend from the same row. With anchor
        // 4, a click on 2 selects 2 to 4. A negative anchor counts as the clicked row.
        const int from = std::min(anchor < 0 ? row : anchor, row);
        const int to = std::max(anchor < 0 ? row : anchor, row);
        for (int r = from; r <= to; ++r) {
            steps.push_back({r == from ? Step::SelectOnly : Step::Add, r});
        }
    } else {
        anchor = row;
        steps.push_back({Step::SelectOnly, row});
        steps.push_back({Step::SetCursor, row});
    }
    apply(steps);
    flagA = false;
    return steps;
}

// A click inside the selection keeps it and the anchor and moves only the cursor.
std::vector<GridRowSelection::Step> GridRowSelection::rightClick(int row) {
    std::vector<Step> steps;
    if (!isSelected(row)) {
        steps.push_back({Step::SelectOnly, row});
        anchor = row;
    }
    steps.push_back({Step::SetCursor, row});
    apply(steps);
    return steps;
}

std::vector<GridRowSelection::Step> GridRowSelection::rangeSelected(int top, int bottom,
                                                                    bool selecting) {
    std::vector<Step> steps;
    // Ignores calls made while a click or another range is being applied, as well as single-row
    // ranges other than row 0.
    if (flagA || flagB || !selecting || (top == bottom && top != 0) || top > bottom) {
        return steps;
    }
    flagB = true;
    for (int r = top; r <= bottom; ++r) {
        steps.push_back({r == top ? Step::SelectOnly : Step::Add, r});
    }
    apply(steps);
    flagB = false;
    return steps;
}

} // namespace TRNGUI
