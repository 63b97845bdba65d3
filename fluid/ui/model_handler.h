// A recording handler that also keeps what a window system would: each window's rectangle,
// text and enabled state, sizes delivered as OnSize, memory contexts in plain memory
// (SoftPaintStruct), menus whose items can be read back, and a redraw that paints the window
// into a context of its own. Lets composite controls run headless with synthetic hook calls.
#pragma once

#include "fluid/ui/recording_handler.h"
#include "fluid/ui/soft_paint_struct.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TRNGUI {

struct MenuItem {
    int id = 0; // 0 for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;
};

class RecordingMenu final : public Menu {
public:
    void addItem(int id, const char* text, int kind, bool enabled) override;
    void* addSeparator() override;
    void enableItem(int id, bool enable) override;
    void checkItem(int, bool) override {}
    std::vector<MenuItem> items;
};

class ModelHandler final : public RecordingHandler {
public:
    struct WindowState {
        Rect rect;
        std::string text;
        bool enabled = true;
        int id = -1;
        unsigned long style = 0;
    };

    // The state of a created window; null for one this handler did not create.
    WindowState* state(const GenWnd* obj);
    // The items of the last menu shown by PopupMenu, and where.
    std::vector<MenuItem> shownMenu;
    Point shownAt;
    // The window's last painted picture (Redraw paints it); null before.
    SoftPaintStruct* screen(const GenWnd* obj);
    // The windows created with parent, in creation order.
    std::vector<GenWnd*> children(const GenWnd* parent) const;
    int memoryContexts = 0; // alive

    int Create(GenWnd* obj, GenWnd* parent, const char* text, unsigned long style,
               unsigned long exStyle, int id, int x, int y, int width, int height, int minWidth,
               int minHeight) override;
    int DestroyWnd(GenWnd* obj) override;
    int Enable(GenWnd* obj, bool enable) override;
    int IsEnabled(GenWnd* obj) override;
    int setWindowText(GenWnd* obj, const char* text) override;
    int getWindowText(GenWnd* obj, char* buf, int size) override;
    int Resize(GenWnd* obj, int width, int height) override;
    int SizeMove(GenWnd* obj, int x, int y, int width, int height) override;
    int Move(GenWnd* obj, int x, int y) override;
    int GetClientSize(GenWnd* obj, int* width, int* height) override;
    int GetSize(GenWnd* obj, int* width, int* height) override;
    int getGeometry(GenWnd* obj, int* width, int* height) override;
    int getWindowRect(GenWnd* obj, int* x, int* y, int* width, int* height) override;
    int Redraw(GenWnd* obj, Rect* rect) override;
    PaintStruct* newMemoryPaintStruct(int width, int height) override;
    void deleteMemoryPaintStruct(PaintStruct* context) override;
    Menu* newMenu() override;
    void deleteMenu(Menu* menu) override;
    void PopupMenu(GenWnd* obj, Menu* menu, int x, int y) override;

private:
    void resized(GenWnd* obj, int width, int height);

    std::map<const GenWnd*, WindowState> m_windows;
    std::vector<std::pair<const GenWnd*, GenWnd*>> m_order; // (parent, child)
    std::map<const GenWnd*, std::unique_ptr<SoftPaintStruct>> m_screens;
};

} // namespace TRNGUI
