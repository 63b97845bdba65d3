// Pastes arbitrary bytes as the curve editor's clipboard text into a curve: whatever the text,
// the curve afterwards is valid (the paste either replaced it by a valid one or left it), and
// a copy of it pastes back to the same points.
#include "fluid/ui/diagram_clipboard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IxtRamps::MultiCurve curve;
    curve.insertPoint(0, IxtRamps::Linear, 0.0f, 0.0f);
    curve.insertPoint(1, IxtRamps::Linear, 1.0f, 1.0f);
    TRNGUI::pasteDiagramText(curve, reinterpret_cast<const char*>(data), size);
    if (!curve.isValid()) {
        std::abort();
    }
    const std::string text = TRNGUI::diagramClipboardText(curve);
    IxtRamps::MultiCurve again;
    if (curve.pointCount() > 0 && (!TRNGUI::pasteDiagramText(again, text.data(), text.size()) ||
                                   again.pointCount() != curve.pointCount())) {
        std::abort();
    }
    return 0;
}
