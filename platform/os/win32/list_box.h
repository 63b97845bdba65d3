// List boxes (ControlKind::ListBox, class "LISTBOX", template ordinal 0x83) and the messages of
// combo boxes (ControlKind::DropDown) beside the landed drop-down calls of window.h. Both keep
// their items with item data; a list box keeps one selection, or a selection flag per item with
// LBS_MULTIPLESEL or LBS_EXTENDEDSEL. Indices below 0 or beyond the count answer LB_ERR / CB_ERR
// and write nothing. LB_GETTEXT and CB_GETLBTEXT write the whole text and its terminator, as
// Windows does: a caller sizes its buffer with LB_GETTEXTLEN / CB_GETLBTEXTLEN first.
#pragma once

#include "platform/os/win32/window.h"

#include <vector>

namespace KovaOS {

constexpr uint32_t LBS_NOTIFY = 0x0001;
constexpr uint32_t LBS_SORT = 0x0002;
constexpr uint32_t LBS_MULTIPLESEL = 0x0008;
constexpr uint32_t LBS_HASSTRINGS = 0x0040;
constexpr uint32_t LBS_USETABSTOPS = 0x0080;
constexpr uint32_t LBS_MULTICOLUMN = 0x0200;
constexpr uint32_t LBS_EXTENDEDSEL = 0x0800;
constexpr uint32_t CBS_DROPDOWNLIST = 0x0003;
constexpr uint32_t CBS_SORT = 0x0100;

constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_INSERTSTRING = 0x0181;
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETSEL = 0x0185;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETSEL = 0x0187;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_GETSELCOUNT = 0x0190;
constexpr UINT LB_GETSELITEMS = 0x0191;
constexpr UINT LB_SETTABSTOPS = 0x0192;
constexpr UINT LB_GETHORIZONTALEXTENT = 0x0193;
constexpr UINT LB_SETHORIZONTALEXTENT = 0x0194;
constexpr UINT LB_SETCOLUMNWIDTH = 0x0195;
constexpr UINT LB_GETITEMDATA = 0x0199;
constexpr UINT LB_SETITEMDATA = 0x019A;
constexpr UINT LB_GETCARETINDEX = 0x019F;
constexpr UINT LB_FINDSTRINGEXACT = 0x01A2;
constexpr LRESULT LB_OKAY = 0;
constexpr LRESULT LB_ERR = -1;
constexpr LRESULT LB_ERRSPACE = -2;
constexpr int LBN_SELCHANGE = 1;
constexpr int LBN_DBLCLK = 2;

constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr UINT CB_GETDROPPEDWIDTH = 0x015F;
constexpr UINT CB_SETDROPPEDWIDTH = 0x0160;
constexpr LRESULT CB_ERR = -1;
constexpr LRESULT CB_ERRSPACE = -2;

// Items beyond this many answer LB_ERRSPACE / CB_ERRSPACE; texts are cut at 32,767 units.
constexpr int kMaxListItems = 1 << 20;
constexpr int kMaxTabStops = 1024;

// The selected items of a list box, ascending (the one selection, or every flagged item).
std::vector<int> selectedItems(HWND listBox);
// The kept column width, horizontal extent and tab stops.
int listBoxColumnWidth(HWND listBox);
std::vector<int> listBoxTabStops(HWND listBox);

namespace user {
// Selects exactly the given items of a list box (one of them without a multiple-selection
// style), then one LBN_SELCHANGE. False, and nothing changes, for an index outside the list.
bool selectItems(HWND listBox, const std::vector<int>& indices);
// A double click on an item: it is selected, then LBN_SELCHANGE and LBN_DBLCLK.
bool doubleClickItem(HWND listBox, int index);
} // namespace user

} // namespace KovaOS
