/*
 * Computes the grid's object-to-grid matrix and fills the volume shader's lookup tables. A build
 * first prepares its samplers, then allocates the table if it is still null, then walks the
 * entries, turning each index into a channel value through the table's range or, for raw values,
 * using the 0 to 1 position directly. The ranges must therefore be set before a build that is not
 * raw. The tables belong to the holder, which reuses them on later builds until freeLUTs.
 */
#include "fluid/render/render_luts.h"

#include "fluid/util/color_converter.h"
#include "fluid/util/fluid_alloc.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace TRNUtils {

// A count of 0 succeeds with a null pointer, a negative count fails. The old value of p is dropped
// without being freed, so the caller must not pass its only pointer to a live array.
bool newArray(KUtils::Color*& p, int64_t count) {
    static_assert(sizeof(KUtils::Color) == 12);
    p = nullptr;
    if (count <= 0) {
        return count == 0;
    }
    p = allocArray<KUtils::Color>(size_t(count));
    return p != nullptr;
}

bool newFloatArray(float*& p, int64_t count) {
    p = nullptr;
    if (count <= 0) {
        return count == 0;
    }
    p = allocFloatArray(size_t(count));
    return p != nullptr;
}

} // namespace TRNUtils

// The first call only sets the baseline: with a counter of 0 it returns the clock's whole time
// since its epoch. Uses the steady clock, so changes to the system time do not affect the result.
double elapsedSeconds(int64_t& counter) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const double seconds = double(now - counter) * 1e-9;
    counter = now;
    return seconds;
}

// Example: 10 x 20 x 30 cells of size 0.5 in mode 2 give the diagonal 2, 2, 2 and the translation
// 5, 10, 0; mode 1 gives 10, 20, 30 and 5, 10, 15. Outside mode 1 cellSize is a divisor and must
// not be zero, which setGridDims ensures for its own calls.
void TrnRender::makeGridScale(float cellSize, int nx, int ny, int nz, int placementMode,
                              bool swapYZ, float out[12]) {
    std::fill(out, out + 12, 0.0f);
    const bool unitObject = placementMode == 1;
    out[0] = unitObject ? float(nx) : 1.0f / cellSize;
    out[4] = unitObject ? float(ny) : 1.0f / cellSize;
    out[8] = unitObject ? float(nz) : 1.0f / cellSize;
    // Rounding down keeps the x and y offset on a whole cell: 5 cells give 2. The z offset of mode
    // 1 is not rounded, so 5 cells give 2.5.
    out[9] = std::floor(float(nx) * 0.5f);
    out[10] = std::floor(float(ny) * 0.5f);
    out[11] = unitObject ? float(nz) * 0.5f : 0.0f;
    if (swapYZ) {
        // Exchanges the y and z rows only; the translation stays in place.
        std::swap_ranges(out + 3, out + 6, out + 6);
    }
}

TorvaneContainerViewBase::TorvaneContainerViewBase() {
    TrnRender::makeGridScale(1.0f, cellCounts[0], cellCounts[1], cellCounts[2], 2, false,
                             objectToGrid);
}

void TorvaneContainerViewBase::setGridDims(int nx, int ny, int nz, float cellSize,
                                           int placementMode) {
    cellCounts[0] = nx < 2 ? 1 : nx;
    cellCounts[1] = ny < 2 ? 1 : ny;
    cellCounts[2] = nz < 2 ? 1 : nz;
    // Also catches NaN.
    if (!(cellSize >= 0.001f)) {
        cellSize = 0.001f;
    }
    TrnRender::makeGridScale(cellSize, cellCounts[0], cellCounts[1], cellCounts[2], placementMode,
                             false, objectToGrid);
}

TrnVolume::GridTM TorvaneContainerViewBase::objectToGridTM() const {
    TrnVolume::GridTM m;
    for (int r = 0; r < 3; ++r) {
        m.axis[r] = {objectToGrid[r * 3], objectToGrid[r * 3 + 1], objectToGrid[r * 3 + 2]};
    }
    m.t = {objectToGrid[9], objectToGrid[10], objectToGrid[11]};
    return m;
}

TrnVolume::GridTM TorvaneContainerViewBase::gridToObject() const {
    TrnVolume::GridTM inv;
    if (!TrnVolume::invertGridTM(objectToGridTM(), inv)) {
        // Reached, for example, after an infinite cell size: it passes the lower limit, and its
        // reciprocal is a zero diagonal.
        return TrnVolume::GridTM::identity();
    }
    return inv;
}

TorvaneVolumeRenderLUTholder::~TorvaneVolumeRenderLUTholder() {
    freeLUTs();
}

void TorvaneVolumeRenderLUTholder::freeLUTs() {
    TRNUtils::freeArray(emissionLUT);
    TRNUtils::freeArray(fireOpacityLUT);
    TRNUtils::freeArray(colorLUT);
    TRNUtils::freeArray(opacityLUT);
    // The builders allocate only when a pointer is null, and the destructor frees again, so a
    // stale pointer would be written to or freed twice.
    emissionLUT = nullptr;
    fireOpacityLUT = nullptr;
    colorLUT = nullptr;
    opacityLUT = nullptr;
}

// An unknown selector gives 0, which buildEmissionLUT then raises to its lowest temperature for
// every entry.
float TorvaneVolumeRenderLUTholder::kelvinScale(int selector) {
    static const float kScale[11] = {0, 1, 3000, 10, 0, 0, 0, 0, 0, 0, 3000};
    return selector >= 0 && selector < 11 ? kScale[selector] : 0.0f;
}

namespace {

KUtils::Color clampedBlack(KUtils::Color c) {
    return {std::max(c.r, 0.0f), std::max(c.g, 0.0f), std::max(c.b, 0.0f)};
}

// A NaN passes through, because both comparisons fail and keep the first argument; buildOpacityLUT
// replaces such values before it calls this.
float clampf(float v, float lo, float hi) {
    return std::min(std::max(v, lo), hi);
}

} // namespace

void TorvaneVolumeRenderLUTholder::buildColorLUT(IRenderGradientSampler& gradient, bool rawValues) {
    if (!gradient.prepare()) {
        return;
    }
    if (!colorLUT && !TRNUtils::newArray(colorLUT, kEntries)) {
        return;
    }
    // Positions run from 0 to 7999/8000, so the upper end of the range is never sampled. With low
    // 1 and width 2, entry 4000 is 0.5 x 2 + 1 = 2.
    for (int i = 0; i < kEntries; ++i) {
        float x = float(i) * kStep;
        if (!rawValues) {
            x = x * colorRange.width + colorRange.low;
        }
        colorLUT[i] = clampedBlack(gradient.evaluate(x));
    }
}

void TorvaneVolumeRenderLUTholder::buildEmissionLUT(IRenderDiagramSampler& power,
                                                    IRenderGradientSampler& color, bool rawValues,
                                                    int fireOpacityMode, float blackbody,
                                                    float luminanceScale, float densityScale,
                                                    float emissionMult, float fireOpacityMult) {
    if (!power.prepare() || !color.prepare()) {
        return;
    }
    // Remembers whether this build made the emission table, since only then may a later failure
    // free it; a table from an earlier build holds valid entries.
    const bool freshEmission = !emissionLUT;
    if (freshEmission && !TRNUtils::newArray(emissionLUT, kEntries)) {
        return;
    }
    const bool fireOpacity = fireOpacityMode == 2;
    if (fireOpacity && !fireOpacityLUT && !TRNUtils::newFloatArray(fireOpacityLUT, kEntries)) {
        // A table allocated here is still unfilled and the shader would read it.
        if (freshEmission) {
            TRNUtils::freeArray(emissionLUT);
            emissionLUT = nullptr;
        }
        return;
    }
    // Also called with -1 and 8000, the neighbours of the first and last entries, for the zero
    // test below.
    auto valueAt = [&](int k) {
        const float x = float(k) * kStep;
        return rawValues ? x : x * emissionRange.width + emissionRange.low;
    };
    const TRNUtils::ColorConverter* bb = TRNUtils::getColorConverter();
    const float D = clampf(blackbody, 0.0f, 1.0f);
    const float kelvin = kelvinScale(power.source);
    for (int i = 0; i < kEntries; ++i) {
        const float vPrev = valueAt(i - 1), v = valueAt(i), vNext = valueAt(i + 1);
        float p = power.evaluate(v, 1);
        // Removes the power where the channel passes through 0, so empty space gets no fire
        // opacity. With low -1 and width 2, entries 3999, 4000 and 4001 match. A zero width is
        // left out because all its entries share one value and could all match.
        if (fireOpacity && emissionRange.width > 0.0f &&
            ((vPrev <= 0.0f && 0.0f <= v) || (v <= 0.0f && 0.0f <= vNext))) {
            p = 0.0f;
        }
        // The negated comparison also catches NaN; only positive infinity needs its own test.
        if (!(p > 0.0f) || std::isinf(p)) {
            p = 0.0f;
        }
        const KUtils::Color c = clampedBlack(color.evaluate(v));
        // Rounds to the nearest kelvin and limits it to 150..9999 before it becomes an index into
        // xyz. The negated comparison sends NaN to 150, as converting NaN to int is undefined.
        float T = std::floor(v * kelvin + 0.5f);
        T = !(T >= 150.0f) ? 150.0f : (T > 9999.0f ? 9999.0f : T);
        const float Y = bb->xyz[int(T)][1];
        // Blends from a plain factor of 1 at weight 0 to the scaled black body luminance at weight
        // 1.
        const float A = (1.0f - D) + Y * 683.0f * luminanceScale * D;
        if (fireOpacity) {
            // Power 0.5, multiplier 1.5 and density scale 2 leave a transparency of 0.25, stored
            // as ln(0.25) x 2, about -2.77.
            fireOpacityLUT[i] =
                std::log(clampf(1.0f - p * fireOpacityMult, 1e-6f, 1.0f)) * densityScale;
            // The power is left out of the emission here, since it already went into the fire
            // opacity; the other branch multiplies by it.
            const float s = emissionMult * A * 3.5f;
            emissionLUT[i] = {c.r * s, c.g * s, c.b * s};
        } else {
            const float s = A * p;
            emissionLUT[i] = {c.r * s * emissionMult, c.g * s * emissionMult,
                              c.b * s * emissionMult};
        }
    }
}

void TorvaneVolumeRenderLUTholder::buildOpacityLUT(IRenderDiagramSampler& curve, bool rawValues,
                                                   float densityScale, bool valuesAreOpacity) {
    if (!curve.prepare()) {
        return;
    }
    if (!opacityLUT && !TRNUtils::newFloatArray(opacityLUT, kEntries)) {
        return;
    }
    for (int i = 0; i < kEntries; ++i) {
        float x = float(i) * kStep;
        if (!rawValues) {
            x = x * opacityRange.width + opacityRange.low;
        }
        float d = curve.evaluate(x, 2);
        // Must come before the inversion: a non-finite opacity becomes 0 and then full
        // transparency, while a non-finite transparency becomes fully opaque.
        if (!std::isfinite(d)) {
            d = 0.0f;
        }
        if (valuesAreOpacity) {
            d = 1.0f - d;
        }
        // The lower limit keeps the logarithm finite, at about -13.8; the upper one keeps it from
        // turning positive, which would amplify light instead of absorbing it.
        opacityLUT[i] = std::log(clampf(d, 1e-6f, 1.0f)) * densityScale;
    }
}
