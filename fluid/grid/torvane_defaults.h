// The defaults holder read while the grid's parameter rows are built: a few defaults come by
// name from the host's holder instead of the row, each with the row's fallback.
#pragma once

#include "core/string_hash_map.h"
#include "fluid/render/render_luts.h"
#include "platform/host/max_types.h"

// Six name-keyed tables; the getters answer a stored value, else the fallback.
class TorvaneDefaultsMax : public TorvaneDefaults {
public:
    // The host's entries: "rendinput" and "inpathraw" empty, "prv_t_color2" (1, 1, 0),
    // "prv_particles" 0.
    TorvaneDefaultsMax();

    int getInt(const char* name, int fallback) override;
    float getFloat(const char* name, float fallback) override;
    void getPoint3(const char* name, const float fallback[3], float out[3]) override;
    const MCHAR* getString(const char* name, const MCHAR* fallback);

    struct Point {
        float v[3];
    };
    KUtils::StringHashMap<int> ints;
    KUtils::StringHashMap<float> floats;
    KUtils::StringHashMap<Point> points;
    KUtils::StringHashMap<const MCHAR*> strings;
    KUtils::StringHashMap<int> unusedA;
    KUtils::StringHashMap<int> unusedB;
};
