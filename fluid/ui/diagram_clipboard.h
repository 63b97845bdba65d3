// The curve editor's clipboard text: "TrnDiagram", the number of point lines ("%d\n"), then one
// line per point, "%f %f %d\n" (x, y, point kind, '.' as decimal point).
#pragma once

#include "fluid/util/ramps.h"

#include <cstddef>
#include <string>

namespace TRNGUI {

// The text of what a copy takes: every point when none is selected; otherwise every selected
// key, and for a selected handle its key with the key's two handles. Each point is written once,
// in list order (a key selected with its handle is not repeated).
std::string diagramClipboardText(const IxtRamps::MultiCurve& curve);

// Pastes length bytes of text (outside input) into curve: the text must start with the token
// "TrnDiagram" and a positive count, else nothing changes (false). The curve is then replaced by
// the points read, with unbounded limits, up to the count or the first token that does not read
// (kinds 0 and 2 become 3). When the points read do not make a valid curve (order, handles, an
// unknown kind, a number that is not finite) the curve is left as it was (false). True when the
// curve was replaced: the caller fits the view and notifies phase 3. Linear in the text;
// allocates nothing beyond the points read.
bool pasteDiagramText(IxtRamps::MultiCurve& curve, const char* text, size_t length);

} // namespace TRNGUI
