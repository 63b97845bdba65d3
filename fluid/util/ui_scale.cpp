/*
 * Parses the two texts into a UiScale, replacing unusable values with defaults, and derives
 * whole-number sizes from it. getUiScale() does this once from the environment and hands out that
 * same record afterwards.
 */
#include "fluid/util/ui_scale.h"

#include "fluid/util/c_locale.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace TRNUtils {

namespace {

int scaled(int32_t base, float factor) {
    const float v = float(base) * factor;
    // The negated test also catches NaN. The limit is 2^31 because INT_MAX has no exact float, and
    // converting a value outside the int range is undefined.
    if (!(v < 2147483648.0f)) {
        return INT_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT_MIN;
    }
    return int(v);
}

} // namespace

int UiScale::fontSize(int mode) const {
    const int size = fontSizeOverride != 0 ? fontSizeOverride : defaultFontSize;
    // The INT_MIN test keeps the subtraction from overflowing.
    return mode == 1 && size > INT_MIN ? size - 1 : size;
}

int UiScale::scaledMargin() const {
    return scaled(baseMargin, scaleFactor);
}

int UiScale::scaledExtraWidth() const {
    return scaled(baseExtraWidth, scaleFactor);
}

UiScale makeUiScale(const char* scaleText, const char* fontSizeText) {
    UiScale s;
    if (scaleText) {
        char* end = nullptr;
        const float v = strtofC(scaleText, &end);
        // NaN and infinity would make the scaled sizes undefined: they count as not parsed.
        if (end != scaleText && std::isfinite(v)) {
            s.scaleFactor = v;
        }
    }
    if (s.scaleFactor < 1.0f) {
        s.scaleFactor = 1.0f;
    }
    if (fontSizeText) {
        char* end = nullptr;
        errno = 0;
        const long v = strtolC(fontSizeText, &end, 0);
        // long can be wider than int, so ERANGE alone does not catch every value too large for the
        // field.
        if (end != fontSizeText && errno != ERANGE && v >= INT_MIN && v <= INT_MAX) {
            s.fontSizeOverride = int32_t(v);
        }
    }
    return s;
}

UiScale& getUiScale() {
    static UiScale s =
        makeUiScale(std::getenv("KOVA_KFB_UI_SCALE"), std::getenv("KOVA_KFB_FONT_SIZE"));
    return s;
}

} // namespace TRNUtils
