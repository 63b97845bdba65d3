// PreviewSettings: the voxel preview's settings, a record of 71 32-bit words in a fixed order
// (the change stamp sums them word by word), and the table from the grid object's parameter
// names to its words.
#pragma once

#include <cstdint>

namespace TRNUtils {

struct PreviewSettings {
    // Low and high colour (RGB) of each blended channel.
    float temperatureColour[2][3] = {{0, 0, 0}, {0, 0, 1}};
    float smokeColour[2][3] = {{0.2f, 0.2f, 0.2f}, {0.8f, 0.8f, 0.8f}};
    float velocityColour[2][3] = {{0, 0, 0}, {0.5f, 0, 0.5f}};
    float viscosityColour[2][3] = {{0, 0, 0}, {1, 0.25f, 0}};
    float forceColour[2][3] = {{0, 0, 1}, {1, 0, 0}};
    float fuelColour[2][3] = {{0, 0, 0}, {1, 1, 0}};
    // Accepted ranges (inclusive).
    float temperatureRange[2] = {1000, 3000};
    float smokeRange[2] = {0.01f, 1};
    float fuelRange[2] = {0.01f, 1};
    float velocityRange[2] = {10, 1000};
    float viscosityRange[2] = {0.01f, 1};
    float forceRange[2] = {10, 100};
    float rgbRange[2] = {0.01f, 1};
    float streamlineSpeedRange[2] = {10, 1000};
    int32_t showTemperature = 1;
    int32_t showSmoke = 1;
    int32_t showFuel = 0;
    int32_t showVelocity = 0;
    int32_t showStreamlines = 0;
    int32_t showForces = 0;
    int32_t showRgb = 1;
    int32_t showViscosity = 0;
    int32_t blackBody = 1;
    int32_t allChannels = 0;
    int32_t streamlineSteps = 5;
    int32_t downsampling = 0; // cell stride - 1
    int32_t sectionAxis = 3;  // 0, 1, 2: x, y, z of the object; any other: no section
    int32_t sectionLevel = 0; // cells
    int32_t autoRanges = 1;
    int32_t autoReduction = 1; // the time limits apply
    int32_t gatherLimitMs = 200;
    int32_t unusedLimitMs = 30;
    int32_t drawLimitMs = 80;

    static constexpr int kWords = 71;
    int32_t word(int i) const; // 0-based
    bool sectioned() const { return uint32_t(sectionAxis) <= 2; }
};
static_assert(sizeof(PreviewSettings) == 284, "71 words, no padding");

// Sets the words of a parameter ("prv_smoke_threshold", "prv_t_color", ...) from its values:
// three for a colour, one otherwise. "prv_dwnsmp" is clamped to 0..100; "prv_sect" off sets the
// axis to -1 and the level to 0. False for an unknown name or a wrong number of values.
bool setPreviewParameter(PreviewSettings& s, const char* name, const float* values, int count);

} // namespace TRNUtils
