// Pastes arbitrary bytes as the gradient editor's clipboard text: the keys afterwards are sorted
// and finite, and a copy of them pastes back to as many keys.
#include "fluid/ui/gradient_clipboard.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IxtRamps::Gradient g;
    const float black[3] = {0, 0, 0};
    g.addKey(0.0f, black);
    TRNGUI::pasteGradientText(g, reinterpret_cast<const char*>(data), size);
    for (int i = 0; i < g.keyCount(); ++i) {
        if (!std::isfinite(g.positions.keys[i].v) ||
            (i > 0 && g.positions.keys[i].v < g.positions.keys[i - 1].v)) {
            std::abort();
        }
    }
    const std::string text = TRNGUI::gradientClipboardText(g);
    IxtRamps::Gradient again;
    if (g.keyCount() > 0 && (!TRNGUI::pasteGradientText(again, text.data(), text.size()) ||
                             again.keyCount() != g.keyCount())) {
        std::abort();
    }
    return 0;
}
