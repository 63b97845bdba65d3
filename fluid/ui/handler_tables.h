// The GUI handler's pure rules, apart from any window system: which wrapper a class name asks
// for and its wx style bits, the message box's style and answers, the system-colour adjustment
// and overrides, the font maps, the file-filter conversion, the content-scale rounding, the key
// mapping, the scroll arithmetic and the grid's row selection. The wx numbers are written here
// as numbers, so this library needs no wx headers; the wx back end checks them against its
// headers at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TRNGUI {

// The wrapper a class name asks for: the kind, and whether the frame becomes the handler's main
// window (style bit 0x1000000 on a frame).
struct WindowClass {
    int kind = 0;
    bool mainWindow = false;
};
// Exact names "Dialog", "Static", "Button", "ReportView", "GridView", "EditBox", "CheckBox",
// "ComboBox" ("Dialog" ignores style); any other name (or null) is a frame when style & 0x9 is
// 0x1, else a child panel.
WindowClass wrapperForClass(const char* className, unsigned long style);

// The wx style bits for a window of that kind (kinds of wrapperForClass; others 0).
unsigned long translateStyle(int kind, unsigned long style, unsigned long exStyle);

// Style bit 0x4000: the window paints through a buffered context (frames and panels).
constexpr unsigned long kBufferedPaintStyle = 0x4000;

// Message box flags 0x1, 0x4, 0x10 → wxICON_QUESTION 0x400, wxYES_NO 0xA, wxCANCEL 0x10.
unsigned messageBoxStyle(unsigned flags);
enum class MessageBoxAnswer { Yes, No, Ok, Cancel, Other };
int messageBoxResult(MessageBoxAnswer answer); // 1 Yes and OK, 0 No and Cancel, -1 otherwise

// The system colour a getSysColor type reads.
enum class SysColour {
    ButtonFace,
    Window,
    DarkShadow3D,
    ButtonHighlight,
    AppWorkspace,
    WindowText
};
SysColour sysColorKind(int type);
// The type's adjustment of a colour 0xRRGGBB: type 1 scales the HSV value by 0.85, type 10 by
// 0.79999995 above 0.8 and by 1.2 otherwise (both capped at 1); others unchanged.
int adjustSysColor(int type, int rgb);
// A Win32 COLORREF 0x00BBGGRR as 0xRRGGBB (the lowest and third-lowest bytes exchanged).
int colorRefToRgb(int colorRef);

// The overrides of slot 78: types 0 to 10. set answers 0, or 1 (nothing stored) for any other
// type; get answers whether the type is overridden.
struct SysColorOverrides {
    uint32_t mask = 0;
    int32_t colors[11] = {};

    int set(int type, int colorRef);
    bool get(int type, int& rgb) const;
};

// wx font numbers: families default 70, decorative 71 .. teletype 76; styles normal 90,
// italic 93, slant 94; weights light 300, normal 400, bold 700.
int fontFamilyToWx(int family);                  // 1..6 → 71..76, others 70
int fontFamilyFromWx(int wxFamily, int current); // 71..76 → 1..6, others current
int fontStyleToWx(int style);                    // 1 → italic, others normal
int fontStyleFromWx(int wxStyle, int current);   // normal 0, italic 1, others current
// setFontParams: 1 light, 2 bold, others normal.
int fontWeightToWx(int weight);
// chooseFont: 0, 1, 2 → normal, light, bold; -1 for any other (the font's default kept).
int fontWeightToWxOrKeep(int weight);
int fontWeightFromWx(int wxWeight, int current); // normal 0, light 1, bold 2, others current

// NUL-separated description/pattern strings ended by two NULs → the '|'-separated form. Reads at
// most bytes bytes; an unterminated filter ends at that length.
std::string convertFileFilter(const char* filter, size_t bytes);

// floor(2 s) / 2: rounded down to a multiple of 0.5.
double roundContentScale(double s);

// A panel's key-down code: page up 366 → 0x1000016, page down 367 → 0x1000017, keypad digits
// 324..333 → 500..509; others unchanged.
int mapKeyDown(int wxCode);

enum class ScrollEvent { LineUp, LineDown, PageUp, PageDown, ThumbTrack, ThumbRelease };
struct ScrollStep {
    int pos = 0;
    bool mayMove = false; // whether the bar moves when OnScroll answers nonzero
};
// The new position of a window scroll bar: steps from position with the line and page sizes,
// clamped to range - page at the end and to 0; thumb events take thumb.
ScrollStep scrollPosition(ScrollEvent event, int position, int line, int page, int range,
                          int thumb);

// The grid's whole-row selection: the selected rows in the grid's order, the anchor and the
// current row, with the two re-entrancy flags (A while a click is handled, B while a range is
// applied). Each operation also lists the steps a grid must take to show the result.
class GridRowSelection {
public:
    struct Step {
        enum Kind { SelectOnly, Add, SetCursor } kind;
        int row;
        bool operator==(const Step&) const = default;
    };

    std::vector<int> selected;
    int anchor = -1;
    int currentRow = -1;
    bool flagA = false;
    bool flagB = false;

    bool isSelected(int row) const;
    std::vector<Step> leftClick(int row, bool ctrl, bool shift);
    std::vector<Step> rightClick(int row);
    // A range the grid reported; ignored under either flag, for a deselection, and for a single
    // row other than row 0.
    std::vector<Step> rangeSelected(int top, int bottom, bool selecting);

private:
    void apply(const std::vector<Step>& steps);
};

} // namespace TRNGUI
