// CIWnd: one window of the window layer wrapped in an object, and the object's off-screen drawing
// surface with the module's anti-aliased primitives. One shared window procedure finds the object
// of a window in a list sorted by handle and turns messages into the virtual handlers below;
// window classes registered here carry a factory, so that a window made by class name (from a
// dialog resource) gets its object. All of it runs on the user-interface thread.
//
// Surface: Colours are 32-bit with red in the lowest byte, then green
// and blue; with kAlpha the top byte is an alpha. Pixels are rows top to bottom. Blends use
// 11-bit weights: each of red, green and blue becomes p + ((w (c - p)) >> 11), the top byte kept.
// Every write is clipped to the surface; a coordinate that is not finite draws nothing.
#pragma once

#include "fluid/util/trn_array.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/menu.h"
#include "platform/os/win32/window_class.h"

#include <cstdint>

namespace TRNUtils {

using KovaOS::HWND;

// WM_NOTIFY's record: the window layer's NMHDR and the 64-bit value of notifyParent.
struct NMHDR {
    HWND hwndFrom;
    uintptr_t idFrom;
    uint32_t code;
};
struct CIWndNotify {
    NMHDR hdr;
    int64_t value;
};

class CIWnd {
public:
    // The window list: every live window, sorted by handle, searched by bisection.
    using WLIST = TrnArray<CIWnd*>;
    using Factory = CIWnd* (*)();
    // The class table's record; names hold at most 63 units and the terminator.
    struct ClsCouple {
        char16_t name[64];
        Factory factory;
    };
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
    // Destroys the window when this object is the one listed for it (after the outermost
    // message of that window returns, when called from inside one), and releases the surface.
    virtual ~CIWnd();
    CIWnd(const CIWnd&) = delete;
    CIWnd& operator=(const CIWnd&) = delete;

    // The handlers, in slot order. x, y are client coordinates (y turned for y-up surfaces);
    // keys is the message's key-state word.
    virtual bool usesSurface() { return true; }
    virtual void onNcCreate(KovaOS::CreateStruct* cs) {}
    virtual void onCreate(KovaOS::CreateStruct* cs) {}
    virtual void onDestroy() {}
    virtual void onPaint(KovaOS::PAINTSTRUCT* ps) {}
    virtual KovaOS::LRESULT onCtlColorStatic(HWND control, KovaOS::HDC dc) { return 0; }
    virtual bool onEraseBackground() { return false; }
    virtual void onMouseMove(int x, int y, uint32_t keys) {}
    virtual void onLButtonDown(int x, int y, uint32_t keys) {}
    virtual void onMButtonDown(int x, int y, uint32_t keys) {}
    virtual void onRButtonDown(int x, int y, uint32_t keys) {}
    virtual void onLButtonUp(int x, int y, uint32_t keys) {}
    virtual void onMButtonUp(int x, int y, uint32_t keys) {}
    virtual void onRButtonUp(int x, int y, uint32_t keys) {}
    virtual void onLButtonDblClk(int x, int y, uint32_t keys) {}
    virtual void onMouseWheel(int x, int y, uint32_t keys, int delta) {}
    virtual void onSize(int w, int h, int type) {}
    virtual void onCommand(int id) {}
    virtual bool onSetCursor(HWND under, int hitTest, int mouseMessage) { return false; }
    virtual void onKeyDown(int key, uint32_t data) {}
    virtual void onKeyUp(int key, uint32_t data) {}
    virtual void onChar(int character, uint32_t data) {}
    virtual void onTimer(uintptr_t id) {}
    virtual bool hasFocusFrame() { return true; }
    // First for every message of a listed window; true consumes it (the answer is 0). It may
    // change the message and its parameters.
    virtual bool preTranslate(KovaOS::UINT* msg, KovaOS::WPARAM* w, KovaOS::LPARAM* l) {
        return false;
    }
    virtual void hook1() {}
    virtual void hook2() {}
    virtual void hook3() {}

    // Registers a window class once per name: class style 11, the shared window procedure, the
    // arrow cursor, the brush (a system colour index + 1 or a brush). The table gains the name
    // only when the layer's registration succeeds. False for a name longer than 63 units.
    static bool registerClass(KovaOS::HINSTANCE instance, const char16_t* name, Factory factory,
                              KovaOS::HBRUSH brush);
    // Creates this object's window of class "CIWndInstantable", centred on the parent's client
    // area (or the desktop), width x height widened by the style's frame when a style is given,
    // with the object as creation parameter (owned by its creator). False when it already has a
    // window or none could be made.
    bool create(int w, int h, const char16_t* title, HWND parent, uint32_t style, uint32_t exStyle,
                KovaOS::HBRUSH brush);
    // A modal one-line prompt (OK id 1, the edit id 254). The buffer (size units) receives the
    // typed text when OK is pressed (at most size - 1 units and a terminator) and is left as
    // it was on cancel. Always 1.
    static int Input(const char16_t* title, char16_t* buffer, int size, HWND parent);
    // The class table's factory for a class name, or null.
    static Factory factoryOf(const char16_t* name);
    // The object listed for a window, or null.
    static CIWnd* fromHandle(HWND h);
    static int listedCount();
    static KovaOS::LRESULT windowProc(HWND h, KovaOS::UINT msg, KovaOS::WPARAM w, KovaOS::LPARAM l);

    // Text in the layer's face on the surface, the top-left corner at (x, y) (turned for y-up
    // surfaces, scaled with kNormalised). Texts longer than 4096 units are cut.
    void drawText(float x, float y, const char16_t* text, uint32_t colour);
    void drawText(float x, float y, const char* utf8, uint32_t colour);
    // The formatted text's extent as one line.
    KovaOS::SIZE measureText(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The cursor in client coordinates (y turned for y-up surfaces).
    KovaOS::POINT getCursorPos();
    // WM_NOTIFY to the parent; answers the value as the parent's procedure left it.
    int64_t notifyParent(uint32_t code, int64_t value);
    void addStyle(bool extended, uint32_t bits);
    // Tracks the menu at the client point (turned for y-up surfaces); the chosen command
    // reaches the owner's (by default this window's) WM_COMMAND.
    int popupMenu(int x, int y, KovaOS::HMENU menu, HWND owner);
    // A REG_DWORD under HKEY_LOCAL_MACHINE; the default when the key or value is missing.
    static int readRegistryInt(const char16_t* keyPath, const char16_t* name, int fallback);
    static bool writeRegistryInt(const char16_t* keyPath, const char16_t* name, int value);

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
    HWND hwnd = nullptr;
    float penX = 0.0f;
    float penY = 0.0f;
    int32_t surfaceFlags = kDirty;
    int32_t width = -1;
    int32_t height = -1;
    uint32_t* pixels = nullptr;
    KovaOS::HDC memoryDc = nullptr;
    KovaOS::HBITMAP bitmap = nullptr;
    CIWnd* target = this;

private:
    bool ensureMemoryDc();
    void releaseBitmap();
    KovaOS::HGDIOBJ m_firstBitmap = nullptr; // the memory DC's own, selected back on release
    bool map(float& x, float& y) const;
    void blend(int x, int y, uint32_t colour, int weight);
    void splat(float x, float y, uint32_t colour);
    void put(int x, int y, uint32_t colour); // user rows, turned for kYUp
    int scaleX(int x) const;
    int scaleY(int y) const;
};

} // namespace TRNUtils
