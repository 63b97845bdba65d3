/*
 * Writes named parameter values into a PreviewSettings record and reads the record back as raw
 * 32-bit words. A name is looked up among the three-value colours first, then, once a single value
 * is assured, among the floats, the integers and two names with rules of their own. The lookup
 * tables are rebuilt on each call because they hold pointers into the record passed in.
 */
#include "fluid/util/preview/preview_settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace TRNUtils {

// Copies the bytes, so a float word comes back as its bit pattern, not its value, without breaking
// aliasing rules. The index is not checked: i must lie in 0..kWords - 1.
int32_t PreviewSettings::word(int i) const {
    int32_t w = 0;
    std::memcpy(&w, reinterpret_cast<const char*>(this) + 4 * i, 4);
    return w;
}

namespace {

// The bound 2147483520 is the largest float below 2^31, so the cast cannot overflow. Fractions
// drop toward zero (2.9 gives 2, -0.5 gives 0); NaN and infinities give 0.
int32_t toInt(float v) {
    return std::isfinite(v) ? int32_t(std::clamp(v, -2147483520.0f, 2147483520.0f)) : 0;
}

} // namespace

// When it returns false, the record is unchanged.
bool setPreviewParameter(PreviewSettings& s, const char* name, const float* v, int count) {
    struct Colour {
        const char* name;
        float* rgb;
    };
    const Colour colours[] = {
        {"prv_t_color", s.temperatureColour[0]},   {"prv_t_color2", s.temperatureColour[1]},
        {"prv_smoke_color", s.smokeColour[0]},     {"prv_smoke_color2", s.smokeColour[1]},
        {"prv_v_color", s.velocityColour[0]},      {"prv_v_color2", s.velocityColour[1]},
        {"prv_visc_color1", s.viscosityColour[0]}, {"prv_visc_color2", s.viscosityColour[1]},
        {"prv_f_color", s.forceColour[0]},         {"prv_f_color2", s.forceColour[1]},
        {"prv_fuel_color", s.fuelColour[0]},       {"prv_fuel_color2", s.fuelColour[1]},
    };
    for (const Colour& c : colours) {
        if (std::strcmp(name, c.name) == 0) {
            if (count != 3) {
                return false;
            }
            std::copy(v, v + 3, c.rgb);
            return true;
        }
    }
    if (count != 1) {
        return false;
    }
    struct Float {
        const char* name;
        float* word;
    };
    const Float floats[] = {
        {"prv_t_threshold", &s.temperatureRange[0]},
        {"prv_t_threshold2", &s.temperatureRange[1]},
        {"prv_smoke_threshold", &s.smokeRange[0]},
        {"prv_smoke_threshold2", &s.smokeRange[1]},
        {"prv_fuel_threshold", &s.fuelRange[0]},
        {"prv_fuel_threshold2", &s.fuelRange[1]},
        {"prv_v_threshold", &s.velocityRange[0]},
        {"prv_v_threshold2", &s.velocityRange[1]},
        {"prv_visc_threshold1", &s.viscosityRange[0]},
        {"prv_visc_threshold2", &s.viscosityRange[1]},
        {"prv_f_threshold", &s.forceRange[0]},
        {"prv_f_threshold2", &s.forceRange[1]},
        {"prv_uvw_threshold", &s.rgbRange[0]},
        {"prv_uvw_threshold2", &s.rgbRange[1]},
    };
    for (const Float& f : floats) {
        if (std::strcmp(name, f.name) == 0) {
            *f.word = v[0];
            return true;
        }
    }
    struct Int {
        const char* name;
        int32_t* word;
    };
    const Int ints[] = {
        {"prv_temperature", &s.showTemperature},
        {"prv_smoke", &s.showSmoke},
        {"prv_fuel", &s.showFuel},
        {"prv_velocity", &s.showVelocity},
        {"prv_forces", &s.showForces},
        {"prv_uvw", &s.showRgb},
        {"prv_viscosity", &s.showViscosity},
        {"prv_plank_t", &s.blackBody},
        {"prv_and", &s.allChannels},
        {"prv_sect_axis", &s.sectionAxis},
        {"prv_sect_lvl", &s.sectionLevel},
        {"prv_autorange", &s.autoRanges},
        {"prv_autoreduct", &s.autoReduction},
    };
    for (const Int& i : ints) {
        if (std::strcmp(name, i.name) == 0) {
            *i.word = toInt(v[0]);
            return true;
        }
    }
    if (std::strcmp(name, "prv_dwnsmp") == 0) {
        // Converted before clamping: 250 gives 100, -3 gives 0. A stored 3 makes strideOf answer
        // 4.
        s.downsampling = std::clamp(toInt(v[0]), 0, 100);
        return true;
    }
    if (std::strcmp(name, "prv_sect") == 0) {
        // Any value that truncates to 0, such as 0.5, turns the section off: axis -1 becomes a
        // large unsigned number in sectioned(). Other values change nothing yet still return true.
        if (toInt(v[0]) == 0) {
            s.sectionAxis = -1;
            s.sectionLevel = 0;
        }
        return true;
    }
    return false;
}

} // namespace TRNUtils
