/*
 * Answers the LB_ and CB_ messages of list and combo boxes from the item data in their window
 * records. Texts, item values and selection flags are three parallel vectors, so items are added
 * and removed through insertItem, eraseItem and clearItems, which change all three together.
 * Single selection lives in one index; a multiple-selection list uses the flags, with the caret as
 * its current item. The message handlers themselves send no notifications: the owner hears only of
 * selections made through the scripted user calls at the end.
 */
#include "platform/os/win32/list_box.h"

#include "platform/os/file.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>

namespace KovaOS {

namespace {

using detail::find;
using detail::Window;

// Bounds both stored texts and texts searched for, so that the two are treated alike.
constexpr size_t kMaxItemText = 32767;

// Folds the letters A to Z only; an accented letter in upper and lower case compares as two
// different characters.
char16_t lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

// Case-insensitive order, as the sorted styles keep their items.
int compareNoCase(const std::u16string& a, const std::u16string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = lower(a[i]), y = lower(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // When one text is the beginning of the other, the shorter sorts first: "Tab" comes before
    // "table".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool multiple(const Window& w) {
    // The kind is checked because style bits belong to a window class: the same bits may mean
    // something else in a combo box's style.
    return w.kind == ControlKind::ListBox && (w.style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL));
}

bool inRange(const Window& w, intptr_t index) {
    return index >= 0 && size_t(index) < w.items.size();
}

// Adds text (from a caller's buffer) at index, or in sorted place when sorted; the index or the
// space error.
LRESULT addItem(Window& w, intptr_t index, const char16_t* text, bool sorted, LRESULT spaceError) {
    // A full list is refused before the caller's text is read. The caller passes its own message
    // family's space error.
    if (w.items.size() >= size_t(kMaxListItems)) {
        return spaceError;
    }
    const std::u16string item = detail::boundedText(text, kMaxItemText);
    if (sorted) {
        // upper_bound puts a new item after those that compare equal: "b" added to "A", "B", "c"
        // lands at index 2. The binary search counts on the items already being in this order.
        const auto at = std::upper_bound(w.items.begin(), w.items.end(), item,
                                         [](const std::u16string& a, const std::u16string& b) {
                                             return compareNoCase(a, b) < 0;
                                         });
        index = at - w.items.begin();
    } else if (index == -1) {
        index = intptr_t(w.items.size());
    } else if (index < 0 || size_t(index) > w.items.size()) {
        // Index -1 has been taken as append above, and an index equal to the count also appends;
        // anything else outside the list is refused. This -1 serves as both LB_ERR and CB_ERR.
        return -1;
    }
    detail::insertItem(w, int(index), item);
    return index;
}

// Copies the whole item and its terminator; the length.
LRESULT copyItem(const Window& w, intptr_t index, LPARAM buffer) {
    // The caller's buffer must have room for the text and its terminator, one unit more than
    // LB_GETTEXTLEN or CB_GETLBTEXTLEN answers, since neither message passes a buffer size.
    if (!inRange(w, index) || !buffer) {
        return -1;
    }
    const std::u16string& t = w.items[size_t(index)];
    auto* out = reinterpret_cast<char16_t*>(buffer);
    std::copy(t.begin(), t.end(), out);
    out[t.size()] = 0;
    return LRESULT(t.size());
}

LRESULT findExact(const Window& w, intptr_t start, LPARAM text) {
    if (!text || w.items.empty()) {
        return -1;
    }
    const std::u16string wanted =
        detail::boundedText(reinterpret_cast<const char16_t*>(text), kMaxItemText);
    const size_t n = w.items.size();
    // After start, wrapping round to it; from the top when start is outside the list.
    const size_t first = inRange(w, start) ? size_t(start) + 1 : 0;
    // With four items and start 2 the order is 3, 0, 1, 2, so the start item itself is tried last.
    // A start on the last item gives first = 4, which the remainder turns into 0.
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (first + k) % n;
        if (compareNoCase(w.items[i], wanted) == 0) {
            return LRESULT(i);
        }
    }
    return -1;
}

void notifyList(HWND h, const Window& w, int code) {
    if (w.style & LBS_NOTIFY) {
        detail::notifyOwner(h, code);
    }
}

} // namespace

namespace detail {

void insertItem(Window& w, int index, const std::u16string& text) {
    // An index outside the list is moved to the nearest end, where addItem would have refused it.
    index = std::clamp(index, 0, int(w.items.size()));
    // Both vectors are brought to the old item count before anything is inserted; if one were
    // shorter, begin() + index could point past its end.
    w.itemData.resize(w.items.size(), 0);
    w.itemSelected.resize(w.items.size(), 0);
    w.items.insert(w.items.begin() + index, text);
    w.itemData.insert(w.itemData.begin() + index, 0);
    w.itemSelected.insert(w.itemSelected.begin() + index, 0);
    // Keeps the selection on the same item: with item 2 selected, inserting at 2 makes it 3. No
    // selection is -1, which is below every index and so stays as it is.
    if (w.selection >= index) {
        ++w.selection;
    }
    if (w.caretItem >= index) {
        ++w.caretItem;
    }
}

void eraseItem(Window& w, int index) {
    if (index < 0 || size_t(index) >= w.items.size()) {
        return;
    }
    w.itemData.resize(w.items.size(), 0);
    w.itemSelected.resize(w.items.size(), 0);
    w.items.erase(w.items.begin() + index);
    w.itemData.erase(w.itemData.begin() + index);
    w.itemSelected.erase(w.itemSelected.begin() + index);
    // Removing the selected item leaves nothing selected rather than selecting its neighbour; a
    // selection further down moves up by one with its item. The caret follows the same rule.
    if (w.selection == index) {
        w.selection = -1;
    } else if (w.selection > index) {
        --w.selection;
    }
    if (w.caretItem == index) {
        w.caretItem = -1;
    } else if (w.caretItem > index) {
        --w.caretItem;
    }
}

void clearItems(Window& w) {
    w.items.clear();
    w.itemData.clear();
    w.itemSelected.clear();
    // The old indexes would point at nothing, so all three are reset. Column width, tab stops and
    // horizontal extent survive.
    w.selection = -1;
    w.caretItem = -1;
    w.anchorItem = -1;
}

// True means that the message was answered, even when the answer is an error. False leaves out
// untouched, so the caller must supply the result itself.
bool listBoxMessage(HWND h, Window& w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out) {
    const auto index = intptr_t(wParam);
    switch (msg) {
    case LB_ADDSTRING:
        *out = addItem(w, -1, reinterpret_cast<const char16_t*>(lParam), w.style & LBS_SORT,
                       LB_ERRSPACE);
        return true;
    // Puts the text exactly where asked, even in a list with LBS_SORT.
    case LB_INSERTSTRING:
        *out = addItem(w, index, reinterpret_cast<const char16_t*>(lParam), false, LB_ERRSPACE);
        return true;
    case LB_DELETESTRING:
        if (!inRange(w, index)) {
            *out = LB_ERR;
            return true;
        }
        eraseItem(w, int(index));
        *out = LRESULT(w.items.size());
        return true;
    case LB_RESETCONTENT:
        clearItems(w);
        *out = 0;
        return true;
    case LB_GETCOUNT:
        *out = LRESULT(w.items.size());
        return true;
    case LB_GETTEXT:
        *out = copyItem(w, index, lParam);
        return true;
    case LB_GETTEXTLEN:
        *out = inRange(w, index) ? LRESULT(w.items[size_t(index)].size()) : LB_ERR;
        return true;
    case LB_SETITEMDATA:
        if (!inRange(w, index)) {
            *out = LB_ERR;
            return true;
        }
        // Indexed by a position checked against items, which holds only because the vectors have
        // equal lengths.
        w.itemData[size_t(index)] = lParam;
        *out = 1;
        return true;
    case LB_GETITEMDATA:
        *out = inRange(w, index) ? w.itemData[size_t(index)] : LB_ERR;
        return true;
    case LB_FINDSTRINGEXACT:
        *out = findExact(w, index, lParam);
        return true;
    // An index outside the list, other than -1, leaves the current selection as it was, whereas
    // CB_SETCURSEL clears it.
    case LB_SETCURSEL:
        // Single selection only; -1 clears it and answers LB_ERR, as Windows does.
        if (multiple(w)) {
            *out = LB_ERR;
        } else if (index == -1) {
            w.selection = -1;
            *out = LB_ERR;
        } else if (!inRange(w, index)) {
            *out = LB_ERR;
        } else {
            w.selection = int(index);
            w.caretItem = int(index);
            *out = index;
        }
        return true;
    // A multiple-selection list answers with its caret item, whether or not that item is selected.
    case LB_GETCURSEL:
        if (multiple(w)) {
            *out = w.caretItem >= 0 ? w.caretItem : LB_ERR;
        } else {
            *out = w.selection >= 0 ? w.selection : LB_ERR;
        }
        return true;
    case LB_GETCARETINDEX:
        *out = w.caretItem >= 0 ? w.caretItem : (multiple(w) ? 0 : w.selection);
        return true;
    case LB_SETSEL: {
        // wParam: select or not; lParam: the item, -1 for all.
        const auto item = intptr_t(lParam);
        if (!multiple(w) || (item != -1 && !inRange(w, item))) {
            *out = LB_ERR;
            return true;
        }
        if (item == -1) {
            // Stored as exactly 0 or 1, because LB_GETSELCOUNT counts the entries equal to 1: a
            // wParam of 2 must still count. Changing all items leaves the caret and the anchor in
            // place.
            std::fill(w.itemSelected.begin(), w.itemSelected.end(), char(wParam != 0));
        } else {
            w.itemSelected[size_t(item)] = wParam != 0;
            w.caretItem = int(item);
            w.anchorItem = int(item);
        }
        *out = LB_OKAY;
        return true;
    }
    case LB_GETSEL:
        if (!inRange(w, index)) {
            *out = LB_ERR;
        } else if (multiple(w)) {
            *out = w.itemSelected[size_t(index)] ? 1 : 0;
        } else {
            *out = w.selection == index ? 1 : 0;
        }
        return true;
    case LB_GETSELCOUNT:
        *out = multiple(w) ? LRESULT(std::count(w.itemSelected.begin(), w.itemSelected.end(), 1))
                           : LB_ERR;
        return true;
    case LB_GETSELITEMS: {
        const auto capacity = intptr_t(wParam);
        auto* buffer = reinterpret_cast<int*>(lParam);
        // A null buffer is accepted with a capacity of 0, in which case nothing is written and the
        // answer is 0.
        if (!multiple(w) || capacity < 0 || (capacity > 0 && !buffer)) {
            *out = LB_ERR;
            return true;
        }
        intptr_t n = 0;
        // Writes indexes in ascending order and stops when the buffer is full: with items 1, 3 and
        // 4 selected and room for two, it stores 1 and 3 and answers 2.
        for (size_t i = 0; i < w.itemSelected.size() && n < capacity; ++i) {
            if (w.itemSelected[i]) {
                buffer[n++] = int(i);
            }
        }
        *out = n;
        return true;
    }
    case LB_SETTABSTOPS: {
        const auto count = intptr_t(wParam);
        const auto* stops = reinterpret_cast<const int*>(lParam);
        // Checked before the array is read. A count of 0 passes even with a null pointer and
        // empties the stored stops.
        if (count < 0 || count > kMaxTabStops || (count > 0 && !stops)) {
            *out = 0;
            return true;
        }
        w.tabStops.assign(stops, stops + count);
        *out = 1;
        return true;
    }
    case LB_SETCOLUMNWIDTH:
        // Only remembered, for listBoxColumnWidth to report; no item is moved or measured here.
        w.columnWidth = int(wParam);
        *out = 0;
        return true;
    case LB_SETHORIZONTALEXTENT:
        w.horizontalExtent = int(wParam);
        *out = 0;
        return true;
    case LB_GETHORIZONTALEXTENT:
        *out = w.horizontalExtent;
        return true;
    default:
        (void)h;
        return false;
    }
}

// Shares the item storage and helpers with listBoxMessage and has the same true or false contract.
// A combo box has just the single selection, and setting it does not move the caret item.
bool comboMessage(HWND h, Window& w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out) {
    const auto index = intptr_t(wParam);
    switch (msg) {
    case CB_ADDSTRING:
        *out = addItem(w, -1, reinterpret_cast<const char16_t*>(lParam), w.style & CBS_SORT,
                       CB_ERRSPACE);
        return true;
    case CB_INSERTSTRING:
        *out = addItem(w, index, reinterpret_cast<const char16_t*>(lParam), false, CB_ERRSPACE);
        return true;
    case CB_DELETESTRING:
        if (!inRange(w, index)) {
            *out = CB_ERR;
            return true;
        }
        eraseItem(w, int(index));
        *out = LRESULT(w.items.size());
        return true;
    case CB_RESETCONTENT:
        clearItems(w);
        *out = 0;
        return true;
    case CB_GETCOUNT:
        *out = LRESULT(w.items.size());
        return true;
    case CB_GETLBTEXT:
        *out = copyItem(w, index, lParam);
        return true;
    case CB_GETLBTEXTLEN:
        *out = inRange(w, index) ? LRESULT(w.items[size_t(index)].size()) : CB_ERR;
        return true;
    case CB_SETITEMDATA:
        if (!inRange(w, index)) {
            *out = CB_ERR;
            return true;
        }
        w.itemData[size_t(index)] = lParam;
        *out = 1;
        return true;
    case CB_GETITEMDATA:
        *out = inRange(w, index) ? w.itemData[size_t(index)] : CB_ERR;
        return true;
    case CB_FINDSTRINGEXACT:
        *out = findExact(w, index, lParam);
        return true;
    // Needs no test for an empty selection: it is stored as -1, the value of CB_ERR.
    case CB_GETCURSEL:
        *out = w.selection;
        return true;
    case CB_SETCURSEL:
        // Out of the list, or -1: the selection is cleared and CB_ERR answers.
        w.selection = inRange(w, index) ? int(index) : -1;
        *out = w.selection;
        return true;
    case CB_SETDROPPEDWIDTH:
        if (index < 0) {
            *out = CB_ERR;
            return true;
        }
        // Limited while still at full width, as narrowing to int first could change a large value.
        // A request for 40000 is stored and answered as 32767.
        w.droppedWidth = int(std::min<intptr_t>(index, 32767));
        *out = w.droppedWidth;
        return true;
    // Until a width above 0 has been set, the answer is the control's own width.
    case CB_GETDROPPEDWIDTH:
        *out = w.droppedWidth > 0 ? w.droppedWidth : w.width;
        return true;
    default:
        (void)h;
        return false;
    }
}

} // namespace detail

// Indexes come out in ascending order. A stale window and a list with nothing selected both give
// an empty result.
std::vector<int> selectedItems(HWND listBox) {
    std::vector<int> out;
    Window* w = find(listBox);
    if (!w) {
        return out;
    }
    if (multiple(*w)) {
        for (size_t i = 0; i < w->itemSelected.size(); ++i) {
            if (w->itemSelected[i]) {
                out.push_back(int(i));
            }
        }
    } else if (w->selection >= 0) {
        out.push_back(w->selection);
    }
    return out;
}

int listBoxColumnWidth(HWND listBox) {
    Window* w = find(listBox);
    return w ? w->columnWidth : 0;
}

std::vector<int> listBoxTabStops(HWND listBox) {
    Window* w = find(listBox);
    return w ? w->tabStops : std::vector<int>();
}

namespace user {

bool selectItems(HWND listBox, const std::vector<int>& indices) {
    Window* w = find(listBox);
    if (!w || !w->enabled || w->kind != ControlKind::ListBox) {
        return false;
    }
    // All indexes are checked before anything changes, so a refused call leaves the old selection
    // whole.
    for (int i : indices) {
        if (!inRange(*w, i)) {
            return false;
        }
    }
    if (multiple(*w)) {
        // The new selection replaces the old one. An index given twice does no harm here, while a
        // single-selection list refuses any two indexes, even equal ones.
        w->itemSelected.assign(w->items.size(), 0);
        for (int i : indices) {
            w->itemSelected[size_t(i)] = 1;
        }
        // The caret goes to the last index given and the anchor to the first: {4, 1, 2} puts them
        // on 2 and 4. An empty set clears the flags but moves neither.
        w->caretItem = indices.empty() ? w->caretItem : indices.back();
        w->anchorItem = indices.empty() ? w->anchorItem : indices.front();
    } else {
        if (indices.size() > 1) {
            return false;
        }
        w->selection = indices.empty() ? -1 : indices.front();
        w->caretItem = w->selection;
    }
    // Sent after the state is updated, so an owner that queries the list gets the new selection.
    // It goes out even if the selection is the same as before.
    notifyList(listBox, *w, LBN_SELCHANGE);
    return true;
}

bool doubleClickItem(HWND listBox, int index) {
    if (!selectItems(listBox, {index})) {
        return false;
    }
    // The owner may destroy the list while handling the selection change, so the window is looked
    // up afresh; if it has gone, the second notification is left out and the answer is still true.
    if (Window* w = find(listBox)) {
        notifyList(listBox, *w, LBN_DBLCLK);
    }
    return true;
}

} // namespace user

} // namespace KovaOS
