/*
 * Fills the elliptical filter's weight table: alpha is settled first, then the radius, then the
 * weights from both.
 */
#include "texture/buffers/gauss_filter_table.h"

#include <cmath>

namespace KUtils {

namespace {
constexpr float kLn10k = 9.2103405f; // ln(10^4)
constexpr float kDefaultAlpha = 2.0f;
} // namespace

void initGaussFilterTable(GaussFilterTable& table, float alpha) {
    if (!(alpha > 0.0f) || !std::isfinite(alpha)) {
        alpha = kDefaultAlpha;
    }
    // At this radius the Gaussian has fallen to 10^-4; alpha 2 gives sqrt(4.605) = 2.146.
    float r = std::sqrt(kLn10k / alpha);
    if (!(r >= 1.0f)) {
        r = 1.0f;
    }
    table.weights.setCount(GaussFilterTable::kWeights);
    table.radius = r;
    const float r2 = r * r;
    const float step = -1.0f / 3000.0f;
    float* w = table.weights.data();
    for (int i = 0; i < GaussFilterTable::kWeights; ++i) {
        w[i] = std::exp(((float(i) * alpha) * step) * r2);
    }
}

} // namespace KUtils
