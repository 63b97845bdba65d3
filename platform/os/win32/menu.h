// Pop-up menus. trackPopupMenu shows nothing: it records the menu (its entries with their
// states, the position) and takes the user's choice from a queue of answers.
#pragma once

#include "platform/os/win32/window_class.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KovaOS {

constexpr UINT MF_STRING = 0;
constexpr UINT MF_GRAYED = 1;
constexpr UINT MF_DISABLED = 2;
constexpr UINT MF_CHECKED = 8;
constexpr UINT MF_SEPARATOR = 0x800;
constexpr UINT TPM_RETURNCMD = 0x100;

struct MenuEntry {
    UINT flags = 0;
    uintptr_t id = 0;
    std::u16string text;
};

struct MenuCall {
    std::vector<MenuEntry> entries;
    int x = 0, y = 0; // on the screen
    UINT flags = 0;
    HWND owner = nullptr;
    int answer = 0; // the command chosen, 0 when dismissed
};

HMENU createPopupMenu();
bool appendMenu(HMENU menu, UINT flags, uintptr_t id, const char16_t* text);
bool destroyMenu(HMENU menu);
// With TPM_RETURNCMD answers the chosen command; else posts WM_COMMAND with it to the owner and
// answers TRUE. An empty answer queue, or an answer naming a greyed, separator or missing entry,
// dismisses the menu: 0.
int trackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                   const RECT* ignored);

namespace user {
void queueMenuAnswer(int id); // 0 dismisses
const std::vector<MenuCall>& menuCalls();
} // namespace user

} // namespace KovaOS
