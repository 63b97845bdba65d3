// TorvaneParams: the volume grid object's by-name parameter interface, as the cache's render
// presets and the user interface see it. The grid object implements it; tests use the
// map-backed fake in fluid/cache/testing/fake_torvane_params.h.
//
// Every operation names its parameter by a C string and answers 1 when the parameter exists and
// was read or set, else 0; a missing parameter is not reported anywhere. For an array parameter
// the tab index is the element index; for a plain one it is 0 (or -1 from the object's own
// reset). Times are scene times; the presets always pass 0.
#pragma once

namespace TorvaneParamsBlock {
constexpr int Rendering = 0; // the block the presets reset
}

class TorvaneParams {
public:
    virtual ~TorvaneParams() = default;

    // Reads: value (or the three floats of a colour) left untouched when the answer is 0.
    virtual int getInt(int& value, const char* name, float time, int tabIndex) = 0;
    virtual int getFloat(float& value, const char* name, float time, int tabIndex) = 0;
    virtual int getColor(float rgb[3], const char* name, float time, int tabIndex) = 0;

    // Resets parameter block `block` to its defaults. selective 1: only the parameters the
    // object's own filter accepts for presets (each with tab index -1, updating the interface
    // and calling the set handlers); then the object's follow-up updates for block 0 run.
    virtual int reset(int block, int selective) = 0;

    virtual int setInt(const char* name, float time, int value, int tabIndex) = 0;
    virtual int setFloat(const char* name, float time, float value, int tabIndex) = 0;
    virtual int setColor(const char* name, float time, const float* rgb, int tabIndex) = 0;
    // The number of elements of an array parameter.
    virtual int setArraySize(const char* name, int count) = 0;
};
