// By-name render parameters held in a map: every parameter an array of numbers, a colour three
// numbers an element. The grid object's stand-in for the UI commands and the tests until the
// grid object exists.
#pragma once

#include "fluid/render/grid_services.h"

#include <map>
#include <string>
#include <vector>

class MapRenderParams : public TorvaneRenderParams {
public:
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

    int getInt(int& value, const char* name, float, int tab) override {
        const double* v = find(name, tab, 1);
        if (!v) {
            return 0;
        }
        value = static_cast<int>(*v);
        return 1;
    }
    int getFloat(float& value, const char* name, float, int tab) override {
        const double* v = find(name, tab, 1);
        if (!v) {
            return 0;
        }
        value = static_cast<float>(*v);
        return 1;
    }
    int getColor(float rgb[3], const char* name, float, int tab) override {
        const double* v = find(name, tab, 3);
        if (!v) {
            return 0;
        }
        for (int i = 0; i < 3; ++i) {
            rgb[i] = static_cast<float>(v[i]);
        }
        return 1;
    }
    int getCount(const char* name, double, int) override {
        auto it = values.find(name ? name : "");
        if (it == values.end()) {
            return 0;
        }
        return static_cast<int>(it->second.size() / widthOf(name));
    }
    int reset(int, int) override { return 0; }
    int setInt(const char* name, float, int value, int tab) override {
        return store(name, tab, {double(value)});
    }
    int setFloat(const char* name, float, float value, int tab) override {
        return store(name, tab, {double(value)});
    }
    int setColor(const char* name, float, const float* rgb, int tab) override {
        return store(name, tab, {rgb[0], rgb[1], rgb[2]});
    }
    int setArraySize(const char* name, int count) override {
        auto it = values.find(name ? name : "");
        if (it == values.end() || count < 0) {
            return 0;
        }
        it->second.resize(size_t(count) * widthOf(name), 0.0);
        return 1;
    }
    float densityScale(TorvaneFrameData*) override { return density; }
    float physicalScale(double) override { return physical; }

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
