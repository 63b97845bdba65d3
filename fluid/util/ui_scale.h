// The fluid controls' font sizes and pixel metrics, from the frame-buffer window's scale and
// font-size environment variables (KOVA_KFB_UI_SCALE, KOVA_KFB_FONT_SIZE).
#pragma once

#include <cstdint>

namespace TRNUtils {

struct UiScale {
    float scaleFactor = 1.0f;     // at least 1
    int32_t defaultFontSize = 9;  // points
    int32_t fontSizeOverride = 0; // 0: none
    int32_t baseMargin = 2;       // pixels at scale 1
    int32_t baseExtraWidth = 20;  // pixels at scale 1

    float factor() const { return scaleFactor; }
    // The override when set, else the default size; one point less for mode 1 (the smaller
    // variant).
    int fontSize(int mode) const;
    // The base sizes times the scale factor, truncated; INT_MAX when that does not fit.
    int scaledMargin() const;
    int scaledExtraWidth() const;
};

// The record for two variable texts (null: unset). The scale reads as "%f" would in the C
// locale and becomes 1 when it is missing, not a finite number or below 1; the font size reads
// as "%i" would and becomes 0 when missing or outside the int range.
UiScale makeUiScale(const char* scaleText, const char* fontSizeText);

// The process-wide record, filled from the environment on the first call (thread-safe).
UiScale& getUiScale();

} // namespace TRNUtils
