// Test doubles of the grid object's parameters and curve samplers: a map-backed parameter set
// (every parameter an array of numbers; colours are three numbers an element) and samplers over
// plain functions.
#pragma once

#include "fluid/render/grid_services.h"
#include "fluid/render/map_render_params.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace renderTesting {

using FakeRenderParams = ::MapRenderParams;

class FunctionDiagramSampler : public IRenderDiagramSampler {
public:
    FunctionDiagramSampler(std::function<float(float)> f, int sourceSelector, bool ok = true)
        : fn(std::move(f)), ready(ok) {
        source = sourceSelector;
    }
    bool prepare() override { return ready; }
    float evaluate(float x, int edgeMode) override {
        lastEdgeMode = edgeMode;
        return fn(x);
    }
    std::function<float(float)> fn;
    bool ready;
    int lastEdgeMode = -1;
};

class FunctionGradientSampler : public IRenderGradientSampler {
public:
    explicit FunctionGradientSampler(std::function<KUtils::Color(float)> f, bool ok = true)
        : fn(std::move(f)), ready(ok) {}
    bool prepare() override { return ready; }
    KUtils::Color evaluate(float x) override { return fn(x); }
    std::function<KUtils::Color(float)> fn;
    bool ready;
};

} // namespace renderTesting
