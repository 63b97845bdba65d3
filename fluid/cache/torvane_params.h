// TorvaneParams: the volume grid object's by-name parameter interface. The cache input, the
// render integration, the mesher and the grid's panels read and write every grid setting
// through it; the grid's render component implements it over its parameter blocks
// (fluid/grid/torvane_params_max.h), tests use map-backed fakes.
//
// A parameter is named by its internal (ASCII) name, a time in host ticks and a table index (0
// for a plain parameter). A name no block holds never fails loudly: getters answer 0, 0.0,
// (0, 0, 0), an empty string or null, setters and counts 0. The host types are only declared
// here so the cache library stays free of the host.
#pragma once

#include <cstdint>

class INode;
class Texmap;
namespace TRNUtils {
class TrnString;
}
using MCHAR = char16_t; // the host's wide character

namespace TorvaneParamsBlock {
constexpr int Rendering = 0; // the block the presets reset
}

class TorvaneParams {
public:
    // Wide-name forms: the name converted to UTF-8, then the narrow operation (a null name
    // stays null, which no block holds).
    virtual int getInt(const MCHAR* name, double t, int index) = 0;
    virtual float getFloat(const MCHAR* name, double t, int index) = 0;
    virtual float* getPoint3(float out[3], const MCHAR* name, double t, int index) = 0;
    virtual Texmap* getTexmap(const MCHAR* name, double t, int index) = 0;
    virtual INode* getNode(const MCHAR* name, double t, int index) = 0;
    virtual int count(const MCHAR* name) = 0;
    // The scene's physical light scale at time t.
    virtual float getPhysicalScale(double t) = 0;
    virtual void reserved7() {}
    virtual void reserved8() {}
    virtual void reserved9() {}
    virtual void reserved10() {}
    // The factor of the grid's density: 1, or with "alphaunitscale" on 3 / (sum of the lengths
    // of the grid transform's axes) x "basedensityscale".
    virtual float getDensityScale() = 0;

    // Getters read at the tick nearest t (a read at 0.5 reads tick 1).
    virtual int getInt(const char*, double, int) { return 0; }
    virtual float getFloat(const char*, double, int) { return 0.0f; }
    // Answers out; colours are points.
    virtual float* getPoint3(float out[3], const char*, double, int) { return out; }
    virtual TRNUtils::TrnString& getString(TRNUtils::TrnString& out, const char* name, double t,
                                           int index);
    virtual Texmap* getTexmap(const char*, double, int) { return nullptr; }
    virtual INode* getNode(const char*, double, int) { return nullptr; }
    // The entry count of a table parameter.
    virtual int count(const char*) { return 0; }

    // Setters write at t truncated towards zero (a write at 0.5 writes tick 0); 1 when the value
    // was stored, else 0.
    virtual int setNode(const char*, double, INode*, int) { return 0; }
    virtual int setTexmap(const char*, double, Texmap*, int) { return 0; }
    virtual int setString(const char*, double, const char*, int) { return 0; }
    virtual int setPoint3(const char*, double, const float*, int) { return 0; }
    virtual int setFloat(const char*, double, float, int) { return 0; }
    virtual int setInt(const char*, double, int, int) { return 0; }
    virtual int setCount(const char*, int) { return 0; }
    // The host's answer of the deletion of `number` entries from `first`.
    virtual int deleteEntries(const char*, int, int) { return 0; }
    // Append the element `times` times (none for 0 or less); answer the count before.
    virtual int appendNode(const char*, int, INode*) { return 0; }
    virtual int appendTexmap(const char*, int, Texmap*) { return 0; }
    virtual int appendString(const char*, int, const char*) { return 0; }
    virtual int appendPoint3(const char*, int, const float*) { return 0; }
    virtual int appendFloat(const char*, int, float) { return 0; }
    virtual int appendInt(const char*, int, int32_t) { return 0; }
    // The parameter's default value.
    virtual void reset(const char*, int) {}
    // Resets block `block` to its defaults; filtered 1: only the parameters the object's preset
    // filter accepts, then the object's follow-up updates for block 0.
    virtual int resetParams(int, int) { return 0; }
    virtual int isResettableParam(const char*) { return 0; }

    virtual ~TorvaneParams() = default;
};

// The wide-name forms over the narrow ones, for the map-backed implementations (the parameter
// sets of the tools and tests).
class TorvaneParamsNarrow : public TorvaneParams {
public:
    using TorvaneParams::count;
    using TorvaneParams::getFloat;
    using TorvaneParams::getInt;
    using TorvaneParams::getNode;
    using TorvaneParams::getPoint3;
    using TorvaneParams::getTexmap;
    int getInt(const MCHAR* name, double t, int index) override;
    float getFloat(const MCHAR* name, double t, int index) override;
    float* getPoint3(float out[3], const MCHAR* name, double t, int index) override;
    Texmap* getTexmap(const MCHAR* name, double t, int index) override;
    INode* getNode(const MCHAR* name, double t, int index) override;
    int count(const MCHAR* name) override;
    float getPhysicalScale(double) override { return 1500.0f; }
    float getDensityScale() override { return 1.0f; }
};
