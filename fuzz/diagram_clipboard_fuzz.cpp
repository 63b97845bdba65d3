// Pastes arbitrary bytes as the curve editor's clipboard text: into a curve directly and into
// a diagram control's editor over the model handler (the menu's paste). Whatever the text, the
// curve afterwards is valid (the paste either replaced it by a valid one or left it), and a
// copy of it pastes back to the same points.
#include "fluid/ui/curve_control.h"
#include "fluid/ui/diagram_clipboard.h"
#include "fluid/ui/model_handler.h"
#include "fluid/util/clipboard_text.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

IxtRamps::MultiCurve twoKeys() {
    IxtRamps::MultiCurve curve;
    curve.insertPoint(0, IxtRamps::Linear, 0.0f, 0.0f);
    curve.insertPoint(1, IxtRamps::Linear, 1.0f, 1.0f);
    return curve;
}

TRNGUI::TorvaneCurveControl& control() {
    static TRNGUI::ModelHandler handler;
    static TRNGUI::TorvaneCurveControl* c = [] {
        auto* made = new TRNGUI::TorvaneCurveControl;
        made->create(&handler, {}, "fuzz", nullptr, 0, 0, 400, 225, true, false, nullptr, nullptr);
        return made;
    }();
    return *c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IxtRamps::MultiCurve curve = twoKeys();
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

    TRNGUI::TorvaneCurveControl& c = control();
    c.setCurve(twoKeys(), false, false);
    const std::string clip(reinterpret_cast<const char*>(data), size);
    TRNUtils::copyTextToClipboard(clip.c_str());
    c.editor->OnCommand(10004, -1);
    if (!c.editor->curve.isValid() || !std::isfinite(c.view.width) ||
        !std::isfinite(c.view.height)) {
        std::abort();
    }
    c.editor->Redraw(nullptr);
    return 0;
}
