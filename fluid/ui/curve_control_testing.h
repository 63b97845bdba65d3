// Test helpers of the diagram control: a composite over the model handler with a listener
// that records the phases it is told.
#pragma once

#include "fluid/ui/curve_control.h"
#include "fluid/ui/model_handler.h"

#include <memory>
#include <string>
#include <vector>

namespace TRNGUI::testing {

struct PhaseLog final : DiagramIntegrator {
    std::vector<int> curvePhases, gradientPhases;
    int detached = 0;
    void curveChanged(IxtRamps::MultiCurve&, int phase) override { curvePhases.push_back(phase); }
    void gradientChanged(IxtRamps::Gradient&, int phase) override {
        gradientPhases.push_back(phase);
    }
    void detach() override { ++detached; }
};

// A linear key, a smooth Bezier key with its handles, a spline key.
inline IxtRamps::MultiCurve sampleCurve() {
    IxtRamps::MultiCurve c;
    c.insertPoint(0, IxtRamps::Linear, 0.1f, 0.2f);
    c.insertPoint(1, IxtRamps::InHandle, 0.3f, 0.5f);
    c.insertPoint(2, IxtRamps::SmoothBezier, 0.5f, 0.5f);
    c.insertPoint(3, IxtRamps::OutHandle, 0.7f, 0.5f);
    c.insertPoint(4, IxtRamps::Spline, 0.9f, 0.8f);
    return c;
}

// A control of 400 x 225 pixels: its editor is 400 x 200 and shows [0, 1] x [0, 1], so value
// (x, y) lies at pixel (400 x, 200 (1 - y)).
struct DiagramFixture {
    ModelHandler handler;
    PhaseLog log; // outlives the control, which detaches it
    std::unique_ptr<TorvaneCurveControl> control = std::make_unique<TorvaneCurveControl>();

    explicit DiagramFixture(bool withCurve = true, bool withStrip = false,
                            IxtRamps::RampUiExpandAllocatorInterface* allocator = nullptr,
                            DiagramSettings settings = {}) {
        control->create(&handler, settings, "Fire Diagram", nullptr, 0, 0, 400, 225, withCurve,
                        withStrip, allocator, nullptr);
        control->view = {0.5f, 0.5f, 1.0f, 1.0f};
        control->addListener(&log);
    }
    TorvaneMulticurveEditor& editor() { return *control->editor; }
    IxtRamps::MultiCurve& curve() { return control->editor->curve; }
    void setCurve(const IxtRamps::MultiCurve& c) {
        control->setCurve(c, false, false);
        control->view = {0.5f, 0.5f, 1.0f, 1.0f};
    }
    static int px(float x) { return int(x * 400); }
    static int py(float y) { return int((1 - y) * 200); }
};

} // namespace TRNGUI::testing
