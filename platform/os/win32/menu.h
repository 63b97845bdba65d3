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
constexpr UINT MF_POPUP = 0x10;
constexpr UINT MF_BYCOMMAND = 0;
constexpr UINT MF_BYPOSITION = 0x400;
constexpr UINT MF_SEPARATOR = 0x800;
constexpr UINT TPM_RETURNCMD = 0x100;
constexpr UINT TPM_RIGHTBUTTON = 0x2;
constexpr UINT TPM_RIGHTALIGN = 0x8;
constexpr uint32_t MIM_STYLE = 0x10;
constexpr uint32_t MNS_NOCHECK = 0x80000000u;

struct MENUINFO {
    uint32_t cbSize = sizeof(MENUINFO);
    uint32_t fMask = 0;
    uint32_t dwStyle = 0;
    UINT cyMax = 0;
    HBRUSH hbrBack = nullptr;
    uint32_t dwContextHelpID = 0;
    uintptr_t dwMenuData = 0;
};

struct MenuEntry {
    UINT flags = 0;
    uintptr_t id = 0;
    std::u16string text;
};

struct MenuCall {
    std::vector<MenuEntry> entries;
    int x = 0, y = 0;   // on the screen
    UINT flags = 0;     // TPM_* as given (TPM_RIGHTALIGN: x is the menu's right edge)
    uint32_t style = 0; // the menu's MENUINFO style (MNS_NOCHECK)
    HWND owner = nullptr;
    int answer = 0; // the command chosen, 0 when dismissed
};

HMENU createPopupMenu();
bool appendMenu(HMENU menu, UINT flags, uintptr_t id, const char16_t* text);
// A pop-up entry (MF_POPUP) holds its menu as id; destroying a menu destroys its pop-ups.
bool destroyMenu(HMENU menu);
HMENU createMenu();
HMENU getSubMenu(HMENU menu, int position);
int getMenuItemCount(HMENU menu); // -1 for a stale menu
// MF_GRAYED / MF_DISABLED by command or (MF_BYPOSITION) position; the previous state, or -1.
int enableMenuItem(HMENU menu, UINT item, UINT flags);
// MIM_STYLE sets and answers the style; other masks are accepted and not kept.
bool setMenuInfo(HMENU menu, const MENUINFO* info);
bool getMenuInfo(HMENU menu, MENUINFO* info);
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
