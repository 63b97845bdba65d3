// The grid's container view (cell counts and object-to-grid matrix) and the four lookup tables
// through which the volume shader turns a channel value into emitted light, fire opacity,
// diffuse colour and opacity. Tables have 8000 entries; entry i stands for the channel value
// low + width x i / 8000 of the table's range. Opacity tables hold ln(transparency of a unit of
// density) x the density scale.
//
// Runs on the render-preparation thread before rendering; the tables are only read while
// rendering and live until freeLUTs or destruction.
#pragma once

#include "core/trace_types.h"
#include "fluid/render/grid_services.h"
#include "fluid/volume/volume_types.h"

#include <cstdint>

namespace TRNUtils {
// count RGB entries (12 bytes each) from the renderer heap. On failure logs
// "[ERROR] newArray failed to allocate %.0f\n" with the count, leaves p null and answers false.
bool newArray(KUtils::Color*& p, int64_t count);
// count float32 from the renderer heap, with the same failure rule.
bool newFloatArray(float*& p, int64_t count);
} // namespace TRNUtils

// Seconds since the counter's last reading; the counter takes the new reading.
double elapsedSeconds(int64_t& counter);

// The object-to-grid matrix of a grid: twelve floats, rows x, y, z, then the translation. The
// diagonal is 1 / cellSize (placement mode 1: the cell counts, for a unit object); the grid is
// centred in x and y (floor(n / 2)) and starts at z = 0 (mode 1: centred in z, n / 2). In its
// namespace: the cache frames' makeGridScale (fluid/cache) has the same signature.
namespace TrnRender {
void makeGridScale(float cellSize, int nx, int ny, int nz, int placementMode, bool swapYZ,
                   float out[12]);
} // namespace TrnRender

class TorvaneContainerViewBase {
public:
    TorvaneContainerViewBase();
    virtual ~TorvaneContainerViewBase() = default;

    // Counts below 2 become 1, the cell size is raised to at least 0.001, then the matrix is
    // rebuilt for them.
    void setGridDims(int nx, int ny, int nz, float cellSize, int placementMode);
    TrnVolume::GridTM objectToGridTM() const;
    // The inverse; identity for a singular matrix.
    TrnVolume::GridTM gridToObject() const;

    int32_t cellCounts[3] = {100, 100, 100};
    float objectToGrid[12] = {};
};

// The default filters of the grid's render parameters and its by-name defaults; the grid
// object's holder overrides them.
class TorvaneDefaults {
public:
    virtual ~TorvaneDefaults() = default;
    virtual int defaultInt(int value) { return value; }
    virtual float defaultFloat(float value) { return value; }
    virtual void defaultColor(const float value[3], float out[3]) {
        out[0] = value[0];
        out[1] = value[1];
        out[2] = value[2];
    }
    // The grid's parameter rows read a few defaults by name; the base answers the fallback.
    virtual int getInt(const char* name, int fallback) { return fallback; }
    virtual float getFloat(const char* name, float fallback) { return fallback; }
    virtual void getPoint3(const char* name, const float fallback[3], float out[3]) {
        out[0] = fallback[0];
        out[1] = fallback[1];
        out[2] = fallback[2];
    }
};

class TorvaneVolumeRenderLUTholder : public TorvaneContainerViewBase {
public:
    static constexpr int kEntries = 8000;
    static constexpr float kStep = 0.000125f;

    struct Range {
        float low = 0.0f;
        float width = 0.0f;
    };

    TorvaneVolumeRenderLUTholder() = default;
    TorvaneVolumeRenderLUTholder(const TorvaneVolumeRenderLUTholder&) = delete;
    TorvaneVolumeRenderLUTholder& operator=(const TorvaneVolumeRenderLUTholder&) = delete;
    ~TorvaneVolumeRenderLUTholder() override;

    // The render component builds each table for the render time.
    virtual void prepareEmissionLUT(double time) = 0;
    virtual void prepareColorLUT(double time) = 0;
    virtual void prepareOpacityLUT(double time) = 0;

    // Each builder leaves its table as it was when a sampler cannot prepare, allocates it on
    // first use (null, untouched, when that fails) and overwrites it on later builds.
    void buildColorLUT(IRenderGradientSampler& gradient, bool rawValues);
    void buildEmissionLUT(IRenderDiagramSampler& power, IRenderGradientSampler& color,
                          bool rawValues, int fireOpacityMode, float blackbody,
                          float luminanceScale, float densityScale, float emissionMult,
                          float fireOpacityMult);
    void buildOpacityLUT(IRenderDiagramSampler& curve, bool rawValues, float densityScale,
                         bool valuesAreOpacity);
    void freeLUTs();

    // The kelvin per unit of the source channel of a selector (temperature 1, smoke and fuel
    // 3000, speed 10, others 0).
    static float kelvinScale(int selector);

    KUtils::Color* emissionLUT = nullptr;
    float* fireOpacityLUT = nullptr;
    KUtils::Color* colorLUT = nullptr;
    float* opacityLUT = nullptr;
    Range emissionRange;
    Range colorRange;
    Range opacityRange;
};
