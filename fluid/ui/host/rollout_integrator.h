// The listener that turns a rollout diagram's edits into parameter writes with undo. The
// control's notification is sent as a message to the rollout's dialog (0x1492 curve, 0x1493
// gradient, the phase as wParam), whose procedure hands it to handleMessage on the same thread:
// phase 0 or 3 begins a hold, every phase writes, phase 2 or 3 accepts it, so a drag is one undo
// step and the writes happen before the control continues.
#pragma once

#include "fluid/ui/curve_control.h"
#include "fluid/util/trn_string.h"

#include <cstdint>

struct HWND__;
class TorvaneParams;

namespace TRNGUI {

constexpr uint32_t kCurveChangedMessage = 0x1492;
constexpr uint32_t kGradientChangedMessage = 0x1493;

class DiagramIntegratorMax : public DiagramIntegrator {
public:
    ~DiagramIntegratorMax() override = default;
    void curveChanged(IxtRamps::MultiCurve& curve, int phase) override;
    void gradientChanged(IxtRamps::Gradient& gradient, int phase) override;
    void detach() override;
    virtual void writeCurve(const IxtRamps::MultiCurve&, float) {}
    virtual void writeGradient(const IxtRamps::Gradient&, float) {}

    IxtRamps::MultiCurve* curve = nullptr;
    IxtRamps::Gradient* gradient = nullptr;
    HWND__* hwnd = nullptr;
};

// The parameter names of a rollout's curve (positions, values, point kinds) and gradient
// (positions, colours) for a source channel (1, 2, 3, 10); null for any other channel or a kind
// without that data. Kinds: 0 fire, 1 smoke colour, 2 smoke opacity.
struct CurveParamNames {
    const char* positions;
    const char* values;
    const char* kinds;
};
struct GradientParamNames {
    const char* positions;
    const char* colours;
};
const CurveParamNames* rolloutCurveNames(int kind, int channel);
const GradientParamNames* rolloutGradientNames(int kind, int channel);

class RenderDiagramIntegratorMax final : public DiagramIntegratorMax {
public:
    // What the rollout's procedure does with every message it gets (msg, time in ticks, wParam).
    void handleMessage(uint32_t msg, float time, uintptr_t wParam);
    // Writes what differs from the stored data, at time t; nothing when the stored data cannot
    // be read. A different count sets the count of every array and writes every element.
    void writeCurve(const IxtRamps::MultiCurve& curve, float time) override;
    void writeGradient(const IxtRamps::Gradient& gradient, float time) override;

    int kind = -1;
    TRNUtils::TrnString sourceParamName;
    TorvaneParams* params = nullptr;

private:
    int sourceChannel() const;
};

} // namespace TRNGUI
