// Clipboard texts of the curve and gradient editors (CF_TEXT).
#pragma once

#include "fluid/util/trn_string.h"

namespace TRNUtils {

// Puts text on the clipboard; 0 on success, -1 on any failure (the clipboard is closed again
// and a block that was not handed over is freed).
int copyTextToClipboard(const char* text);
// The clipboard's text; empty when it cannot be opened or holds none.
TrnString getClipboardText();

} // namespace TRNUtils
