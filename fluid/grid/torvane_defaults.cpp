/*
 * Fills the name-keyed tables once in the constructor and answers lookups from them, using the
 * caller's fallback for absent names.
 */
#include "fluid/grid/torvane_defaults.h"

TorvaneDefaultsMax::TorvaneDefaultsMax() {
    strings.insert("rendinput", u"");
    strings.insert("inpathraw", u"");
    points.insert("prv_t_color2", Point{{1.0f, 1.0f, 0.0f}});
    ints.insert("prv_particles", 0);
}

int TorvaneDefaultsMax::getInt(const char* name, int fallback) {
    // Testing the pointer, not the value, lets a stored 0 such as "prv_particles" win over the
    // fallback.
    const int* v = ints.lookup(name);
    return v ? *v : fallback;
}

float TorvaneDefaultsMax::getFloat(const char* name, float fallback) {
    const float* v = floats.lookup(name);
    return v ? *v : fallback;
}

void TorvaneDefaultsMax::getPoint3(const char* name, const float fallback[3], float out[3]) {
    const Point* p = points.lookup(name);
    // The base class writes out.
    TorvaneDefaults::getPoint3(name, p ? p->v : fallback, out);
}

const MCHAR* TorvaneDefaultsMax::getString(const char* name, const MCHAR* fallback) {
    const MCHAR* const* v = strings.lookup(name);
    return v ? *v : fallback;
}
