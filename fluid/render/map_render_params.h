// By-name render parameters held in a map: every parameter an array of numbers, a colour three
// numbers an element. The grid object's stand-in for the UI commands and the tests until the
// grid object exists. A name the map lacks reads as 0, as one the grid lacks; so that renders
// and tools over partial sets keep their results, it starts with the values the render fill
// and the fire lights used for the settings they could not read.
#pragma once

#include "fluid/render/grid_services.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

class MapRenderParams : public TorvaneParamsNarrow {
public:
    MapRenderParams() {
        static const std::pair<const char*, double> kDefaults[] = {
            {"rendstep", 80},
            {"rendshadstep", 200},
            {"displmul", 1},
            {"surflevel", 1500},
            {"difmul", 1},
            {"transfext", 1},
            {"transfown", 1},
            {"shad_strength", 1},
            {"sampler", 2},
            {"smoketransp", 0.5},
            {"stoptransp", 0.01},
            {"skiptransp", 0.01},
            {"noscatter", 2},
            {"brdfscatter", 0.25},
            {"brdfscatternogi", 0.25},
            {"gridreduct", 100},
            {"self_illum_map_min_pow", 0.1},
            {"al_decay", 2},
            {"mbsmooth", 3},
            {"optvolpass", 1},
            {"emult", 1},
            {"etmult", 1},
            {"radmult", 1},
            {"lightsmult", 1},
            {"lightsmultself", 1},
            {"al_cutoff", 0.01},
        };
        for (const auto& [name, value] : kDefaults) {
            values[name] = {value};
        }
    }

    MapRenderParams& set(const std::string& name, double v) {
        values[name] = {v};
        return *this;
    }
    MapRenderParams& setColorValue(const std::string& name, float r, float g, float b) {
        values[name] = {r, g, b};
        return *this;
    }
    MapRenderParams& setArray(const std::string& name, std::vector<double> v) {
        values[name] = std::move(v);
        return *this;
    }

    using TorvaneParamsNarrow::count;
    using TorvaneParamsNarrow::getFloat;
    using TorvaneParamsNarrow::getInt;
    using TorvaneParamsNarrow::getPoint3;

    int getInt(const char* name, double, int tab) override {
        const double* v = find(name, tab, 1);
        return v ? static_cast<int>(*v) : 0;
    }
    float getFloat(const char* name, double, int tab) override {
        const double* v = find(name, tab, 1);
        return v ? static_cast<float>(*v) : 0.0f;
    }
    float* getPoint3(float rgb[3], const char* name, double, int tab) override {
        const double* v = find(name, tab, 3);
        for (int i = 0; i < 3; ++i) {
            rgb[i] = v ? static_cast<float>(v[i]) : 0.0f;
        }
        return rgb;
    }
    // The element count (1 for a plain parameter, 0 when missing).
    int count(const char* name) override {
        auto it = values.find(name ? name : "");
        if (it == values.end()) {
            return 0;
        }
        return static_cast<int>(it->second.size() / widthOf(name));
    }
    int setInt(const char* name, double, int value, int tab) override {
        return store(name, tab, {double(value)});
    }
    int setFloat(const char* name, double, float value, int tab) override {
        return store(name, tab, {double(value)});
    }
    int setPoint3(const char* name, double, const float* rgb, int tab) override {
        return store(name, tab, {rgb[0], rgb[1], rgb[2]});
    }
    int setCount(const char* name, int count) override {
        auto it = values.find(name ? name : "");
        if (it == values.end() || count < 0) {
            return 0;
        }
        it->second.resize(size_t(count) * widthOf(name), 0.0);
        return 1;
    }
    float getDensityScale() override { return density; }
    float getPhysicalScale(double) override { return physical; }

    // Arrays whose elements are colours (three numbers each).
    std::map<std::string, int> widths;
    std::map<std::string, std::vector<double>> values;
    float density = 1.0f;
    float physical = 1500.0f;

private:
    size_t widthOf(const char* name) const {
        auto it = widths.find(name);
        return it == widths.end() ? 1 : size_t(it->second);
    }
    const double* find(const char* name, int tab, size_t width) const {
        if (!name) {
            return nullptr;
        }
        auto it = values.find(name);
        if (it == values.end() || tab < 0) {
            return nullptr;
        }
        const size_t at = size_t(tab) * width;
        if (at + width > it->second.size()) {
            return nullptr;
        }
        return it->second.data() + at;
    }
    int store(const char* name, int tab, std::vector<double> v) {
        auto it = values.find(name ? name : "");
        if (it == values.end() || tab < 0) {
            return 0;
        }
        const size_t at = size_t(tab) * v.size();
        if (at + v.size() > it->second.size()) {
            return 0;
        }
        for (size_t i = 0; i < v.size(); ++i) {
            it->second[at + i] = v[i];
        }
        return 1;
    }
};
