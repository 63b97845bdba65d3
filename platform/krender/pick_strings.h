// The render plug-in's string picker: a modal dialog of the window layer with one
// multiple-selection list of the items and OK and Cancel.
#pragma once

#include "platform/host/max_types.h"
#include "platform/host/tab.h"

namespace KUtils {

// Control ids of the picker's dialog.
constexpr int kPickStringsList = 1001;

// Shows items (texts; null entries show empty) in a list under title; after OK, selected holds
// the chosen indices in ascending order, after Cancel (or Escape) nothing. No items: no dialog,
// selected empty. Answers TRUE for OK.
BOOL showPickStringsDlg(HWND parent, const MCHAR* title, const Tab<const MCHAR*>& items,
                        Tab<int>& selected);

} // namespace KUtils
