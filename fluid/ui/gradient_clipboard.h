// The gradient editor's clipboard text: "TrnGradient", the number of key lines ("%d\n"), then
// one line per key in key order, "%f %f %f %f\n" (position, red, green, blue; '.' as decimal
// point).
#pragma once

#include "fluid/util/ramps.h"

#include <cstddef>
#include <string>

namespace TRNGUI {

// Every key when none is selected, else the selected keys.
std::string gradientClipboardText(const IxtRamps::Gradient& gradient);

// Pastes length bytes of text (outside input): the text must start with "TrnGradient" and a
// positive count, else nothing changes (false). The gradient is then replaced by an empty one
// (mode 7) and gets the keys read, sorted by position and unselected, up to the count or the
// first token that does not read; a number that is not finite ends the read as such a token
// does. True when the gradient was replaced: the caller fits the view and notifies phase 3.
// Linear in the text (apart from the sort); allocates nothing beyond the keys read.
bool pasteGradientText(IxtRamps::Gradient& gradient, const char* text, size_t length);

} // namespace TRNGUI
