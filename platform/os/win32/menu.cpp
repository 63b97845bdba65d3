/*
 * Keeps menus as records in the shared window state, keyed by made-up handles, and plays the
 * user's part when one is tracked. Functions taking a menu handle look up its record through
 * findMenu, so a destroyed handle fails there and sets the last error. Tracking copies the menu
 * into a call record, takes the next queued answer and returns or posts the resulting command.
 * Tests queue answers beforehand and read the call records afterwards.
 */
#include "platform/os/win32/menu.h"

#include "platform/os/file.h"
#include "platform/os/win32/window_state.h"

namespace KovaOS {

namespace {

using detail::state;

// The pointer leads into the state's map and must not be used once that menu is erased.
detail::MenuRecord* findMenu(HMENU menu) {
    auto& m = state().menus;
    auto it = m.find(menu);
    if (it == m.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

} // namespace

HMENU createPopupMenu() {
    if (!detail::onUiThread("createPopupMenu")) {
        return nullptr;
    }
    auto& s = state();
    // The counter only moves forward here, so a destroyed menu's handle is not given out again.
    // Indexing the map on the next line is what creates the empty record.
    const HMENU h = reinterpret_cast<HMENU>(s.nextMenu += 0x10);
    s.menus[h];
    return h;
}

bool appendMenu(HMENU menu, UINT flags, uintptr_t id, const char16_t* text) {
    detail::MenuRecord* m = findMenu(menu);
    if (!m) {
        return false;
    }
    MenuEntry e;
    e.flags = flags;
    e.id = flags & MF_SEPARATOR ? 0 : id;
    // A separator keeps neither id nor text; other texts may be null and are cut at 4096 units.
    for (size_t i = 0; !(flags & MF_SEPARATOR) && text && text[i] && i < 4096; ++i) {
        e.text += text[i];
    }
    m->entries.push_back(std::move(e));
    return true;
}

bool destroyMenu(HMENU menu) {
    detail::MenuRecord* m = findMenu(menu);
    if (!m) {
        return false;
    }
    // Its pop-ups go with it, as Windows destroys them.
    std::vector<HMENU> popups;
    for (const MenuEntry& e : m->entries) {
        if (e.flags & MF_POPUP) {
            popups.push_back(reinterpret_cast<HMENU>(e.id));
        }
    }
    state().menus.erase(menu);
    for (HMENU p : popups) {
        if (state().menus.count(p)) {
            destroyMenu(p);
        }
    }
    return true;
}

HMENU createMenu() {
    return createPopupMenu();
}

HMENU getSubMenu(HMENU menu, int position) {
    detail::MenuRecord* m = findMenu(menu);
    if (!m || position < 0 || size_t(position) >= m->entries.size() ||
        !(m->entries[size_t(position)].flags & MF_POPUP)) {
        return nullptr;
    }
    return reinterpret_cast<HMENU>(m->entries[size_t(position)].id);
}

int getMenuItemCount(HMENU menu) {
    detail::MenuRecord* m = findMenu(menu);
    return m ? int(m->entries.size()) : -1;
}

int enableMenuItem(HMENU menu, UINT item, UINT flags) {
    detail::MenuRecord* m = findMenu(menu);
    if (!m) {
        return -1;
    }
    MenuEntry* e = nullptr;
    if (flags & MF_BYPOSITION) {
        e = item < m->entries.size() ? &m->entries[item] : nullptr;
    } else {
        for (MenuEntry& k : m->entries) {
            // Separators all have id 0 and a pop-up's id is a menu handle, so neither may match a
            // command. Only this menu's own entries are searched, and the first match wins.
            if (!(k.flags & (MF_SEPARATOR | MF_POPUP)) && k.id == item) {
                e = &k;
                break;
            }
        }
    }
    if (!e) {
        return -1;
    }
    const int previous = int(e->flags & (MF_GRAYED | MF_DISABLED));
    // Replaces just the two state bits. An entry with MF_CHECKED | MF_GRAYED (9) given MF_DISABLED
    // (2) becomes 10, and the call answers 1.
    e->flags = (e->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return previous;
}

bool setMenuInfo(HMENU menu, const MENUINFO* info) {
    detail::MenuRecord* m = findMenu(menu);
    if (!m || !info || info->cbSize < sizeof(MENUINFO)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (info->fMask & MIM_STYLE) {
        m->style = info->dwStyle;
    }
    return true;
}

bool getMenuInfo(HMENU menu, MENUINFO* info) {
    detail::MenuRecord* m = findMenu(menu);
    if (!m || !info || info->cbSize < sizeof(MENUINFO)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (info->fMask & MIM_STYLE) {
        info->dwStyle = m->style;
    }
    return true;
}

int trackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    if (!detail::onUiThread("trackPopupMenu")) {
        return 0;
    }
    detail::MenuRecord* m = findMenu(menu);
    // A stale menu or owner returns before the queue is read, so a queued answer stays for the
    // next call.
    if (!m || !detail::findValid(owner)) {
        return 0;
    }
    auto& s = state();
    MenuCall call;
    call.entries = m->entries;
    call.style = m->style;
    call.x = x;
    call.y = y;
    call.flags = flags;
    call.owner = owner;
    int chosen = 0;
    if (!s.menuAnswers.empty()) {
        const int answer = s.menuAnswers.front();
        // The answer is used up even if it matches no entry that can be chosen.
        s.menuAnswers.pop_front();
        for (const MenuEntry& e : m->entries) {
            if (answer != 0 && e.id == uintptr_t(answer) && !(e.flags & MF_SEPARATOR)) {
                chosen = e.flags & (MF_GRAYED | MF_DISABLED) ? 0 : answer;
                break;
            }
        }
    }
    call.answer = chosen;
    // Dismissed menus are recorded too, with answer 0.
    s.menuCalls.push_back(std::move(call));
    if (flags & TPM_RETURNCMD) {
        return chosen;
    }
    if (chosen == 0) {
        return 0;
    }
    // Posted, not sent: the owner gets the command when its messages are next dispatched.
    postMessage(owner, WM_COMMAND, makeWParam(chosen, 0), 0);
    return 1;
}

namespace user {

void queueMenuAnswer(int id) {
    state().menuAnswers.push_back(id);
}

// Refers to the live list; a later trackPopupMenu may move its elements, so don't keep references
// to them across calls.
const std::vector<MenuCall>& menuCalls() {
    return state().menuCalls;
}

} // namespace user

} // namespace KovaOS
