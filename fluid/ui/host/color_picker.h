// The gradient strip's colour selector on the host's colour dialog: previews reach the strip as
// phase 0, OK gives one 0, 1, 2 sequence (so a rollout's undo ends in one step), Cancel puts the
// keys' colours from before the dialog back.
#pragma once

#include "fluid/ui/curve_control.h"
#include "platform/host/hsv_dialog.h"

namespace TRNGUI {

class TorvaneColorGradientColorPicker3dsMax final
    : public HSVCallback,
      public TorvaneColorGradientColorSelectorInterface {
public:
    ~TorvaneColorGradientColorPicker3dsMax() override = default;
    void pickColor(TorvaneCurveControl* owner, float rgb[3]) override;
    void ColorChanged(AColor col, BOOL buttonUp) override;
    void OnOK() override;
    void OnCancel() override;

    TorvaneCurveControl* owner = nullptr;
    AColor initialColor;
    AColor currentColor;
    bool accepted = false;

private:
    void set(const AColor& c, int phase, bool restore = false);
};

} // namespace TRNGUI
