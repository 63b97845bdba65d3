// Test helper: a map-backed TorvaneParams. Parameters are declared with their kind, defaults and
// whether the filtered reset touches them; every change is also recorded as one line of text
// ("reset 0 1" for resetParams, "setInt \"rendMode\" 0", "setFloat \"blackbody\" 0.5",
// "setColor \"simple_color\" 1 1 1" for setPoint3, "setArraySize \"x_p\" 4" for setCount;
// reads are not recorded).
// With acceptUnknown a set of an undeclared name declares it (an int, float or colour array
// as the call implies) instead of answering 0.
#pragma once

#include "fluid/cache/torvane_params.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace cacheTesting {

// Keeps every parameter as floats whatever its kind, so one lookup (element) and one writer
// (store) serve the int, float and colour calls. Setters record their text before store decides,
// so calls also lists attempts that answer 0. The unnamed double argument is ignored throughout:
// values do not vary with it.
class FakeTorvaneParams : public TorvaneParamsNarrow {
public:
    enum class Kind { Int, Float, Color };

    struct Param {
        Kind kind = Kind::Float;
        bool resettable = true;    // the object's preset filter accepts it
        std::vector<float> values; // 1 or 3 floats per element
        std::vector<float> defaults;
        int width() const { return kind == Kind::Color ? 3 : 1; }
        // Elements, not floats: a colour parameter holding 6 floats counts as 2.
        int count() const { return int(values.size()) / width(); }
    };

    bool acceptUnknown = false;
    std::vector<std::string> calls;
    std::map<std::string, Param> params;
    int followUpUpdates = 0; // block-0 follow-ups run by reset

    void declare(const std::string& name, Kind kind, std::vector<float> defaults,
                 bool resettable = true) {
        // This creates the entry or finds the existing one, so declaring a name again replaces its
        // kind, values and defaults.
        Param& p = params[name];
        p.kind = kind;
        p.resettable = resettable;
        // Copied first, because the next line moves the argument away.
        p.defaults = defaults;
        p.values = std::move(defaults);
    }
    void declareInt(const std::string& name, int value, bool resettable = true) {
        declare(name, Kind::Int, {float(value)}, resettable);
    }
    void declareFloat(const std::string& name, float value, bool resettable = true) {
        declare(name, Kind::Float, {value}, resettable);
    }
    void declareColor(const std::string& name, float r, float g, float b, bool resettable = true) {
        declare(name, Kind::Color, {r, g, b}, resettable);
    }

    const Param* find(const std::string& name) const {
        auto it = params.find(name);
        return it == params.end() ? nullptr : &it->second;
    }
    // Answers -1 for an undeclared name, which count reports as 0 just like an empty array.
    int arraySize(const std::string& name) const {
        const Param* p = find(name);
        return p ? p->count() : -1;
    }
    // Component c of element i; NaN when absent.
    float value(const std::string& name, int i = 0, int c = 0) const {
        const Param* p = find(name);
        if (!p || i < 0 || i >= p->count() || c >= p->width()) {
            // NaN compares unequal to every number, so a test that expects a value fails on a
            // missing element.
            return __builtin_nanf("");
        }
        return p->values[size_t(i) * p->width() + c];
    }

    using TorvaneParamsNarrow::count;
    using TorvaneParamsNarrow::getFloat;
    using TorvaneParamsNarrow::getInt;
    using TorvaneParamsNarrow::getPoint3;

    // Values pass through float, so integers are exact up to 2^24 in magnitude. An undeclared
    // name, another kind or an index past the end reads as 0.
    int getInt(const char* name, double, int tabIndex) override {
        const float* v = element(name, Kind::Int, tabIndex);
        return v ? int(*v) : 0;
    }
    float getFloat(const char* name, double, int tabIndex) override {
        const float* v = element(name, Kind::Float, tabIndex);
        return v ? *v : 0.0f;
    }
    float* getPoint3(float out[3], const char* name, double, int tabIndex) override {
        const float* v = element(name, Kind::Color, tabIndex);
        out[0] = v ? v[0] : 0.0f;
        out[1] = v ? v[1] : 0.0f;
        out[2] = v ? v[2] : 0.0f;
        return out;
    }
    int count(const char* name) override {
        const Param* p = name ? find(name) : nullptr;
        return p ? p->count() : 0;
    }

    int resetParams(int block, int filtered) override {
        // The call is recorded even for a block that is then ignored with 0.
        calls.push_back("reset " + std::to_string(block) + " " + std::to_string(filtered));
        if (block != TorvaneParamsBlock::Rendering) {
            return 0;
        }
        for (auto& [name, p] : params) {
            if (!filtered || p.resettable) {
                // The whole array is replaced, so one that was resized returns to its declared
                // length; a parameter that a set declared has no defaults and ends up empty.
                p.values = p.defaults;
            }
        }
        ++followUpUpdates;
        return 1;
    }
    int isResettableParam(const char* name) override {
        const Param* p = name ? find(name) : nullptr;
        return p && p->resettable ? 1 : 0;
    }

    int setInt(const char* name, double, int value, int tabIndex) override {
        calls.push_back("setInt \"" + std::string(name) + "\" " + std::to_string(value) +
                        tabText(tabIndex));
        float v = float(value);
        return store(name, Kind::Int, &v, tabIndex);
    }
    int setFloat(const char* name, double, float value, int tabIndex) override {
        calls.push_back("setFloat \"" + std::string(name) + "\" " + number(value) +
                        tabText(tabIndex));
        return store(name, Kind::Float, &value, tabIndex);
    }
    int setPoint3(const char* name, double, const float* rgb, int tabIndex) override {
        calls.push_back("setColor \"" + std::string(name) + "\" " + number(rgb[0]) + " " +
                        number(rgb[1]) + " " + number(rgb[2]) + tabText(tabIndex));
        return store(name, Kind::Color, rgb, tabIndex);
    }
    // acceptUnknown does not apply here: an undeclared name answers 0, though the call is
    // recorded.
    int setCount(const char* name, int count) override {
        calls.push_back("setArraySize \"" + std::string(name) + "\" " + std::to_string(count));
        auto it = params.find(name);
        if (it == params.end() || count < 0) {
            return 0;
        }
        Param& p = it->second;
        // Sized in floats: 4 colours need 12. Shrinking drops the tail, growing adds zeros.
        p.values.resize(size_t(count) * p.width(), 0.0f);
        return 1;
    }

private:
    // The format keeps six significant digits, so 0.5 stays 0.5 but 1234567 is recorded as
    // 1.23457e+06.
    static std::string number(float v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", double(v));
        return text;
    }
    // Index 0 is left out. A negative index is printed, as in [-1], although its value goes to
    // element 0.
    static std::string tabText(int tabIndex) {
        return tabIndex == 0 ? std::string() : " [" + std::to_string(tabIndex) + "]";
    }
    // The pointer reaches width() floats and holds until the values are resized, reset or declared
    // again.
    const float* element(const char* name, Kind kind, int tabIndex) const {
        const Param* p = name ? find(name) : nullptr;
        const int i = tabIndex < 0 ? 0 : tabIndex;
        if (!p || p->kind != kind || i >= p->count()) {
            return nullptr;
        }
        return &p->values[size_t(i) * p->width()];
    }
    int store(const char* name, Kind kind, const float* v, int tabIndex) {
        auto it = params.find(name);
        if (it == params.end()) {
            if (!acceptUnknown) {
                return 0;
            }
            // The empty default list leaves count at 0, so the growth below makes room for the
            // first value; resettable stays true.
            declare(name, kind, {});
            it = params.find(name);
        }
        Param& p = it->second;
        const int i = tabIndex < 0 ? 0 : tabIndex;
        // Checked before the array can grow, so a set of the wrong kind changes nothing.
        if (p.kind != kind) {
            return 0;
        }
        if (i >= p.count()) {
            if (!acceptUnknown) {
                return 0;
            }
            // A set past the end fills the gap with zeros: writing colour element 2 of an empty
            // array makes 9 floats, the first 6 of them 0.
            p.values.resize(size_t(i + 1) * p.width(), 0.0f);
        }
        for (int c = 0; c < p.width(); ++c) {
            p.values[size_t(i) * p.width() + c] = v[c];
        }
        return 1;
    }
};

} // namespace cacheTesting
