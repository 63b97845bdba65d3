/*
 * Opens the host's HSV dialog for a gradient strip and passes the dialog's callbacks on to the
 * strip's selected keys. pickColor must run first, since it sets the owner and the starting colour
 * the callbacks use. Colours reach the strip through one helper, which does nothing without an
 * owner or its gradient.
 */
#include "fluid/ui/host/color_picker.h"

#include "platform/host/interface.h"

namespace TRNGUI {

void TorvaneColorGradientColorPicker3dsMax::pickColor(TorvaneCurveControl* ownerArg, float rgb[3]) {
    owner = ownerArg;
    initialColor = currentColor = AColor(rgb[0], rgb[1], rgb[2], 1.0f);
    // Cleared at each opening: a true left from an earlier OK would make OnCancel skip the
    // restore.
    accepted = false;
    HWND main = nullptr;
    if (Interface* core = GetCOREInterface()) {
        main = core->GetMainWindow();
    }
    AColor colour = initialColor;
    HSVDlg_Do(main, &colour, nullptr, this, u"Gradient Color");
}

void TorvaneColorGradientColorPicker3dsMax::set(const AColor& c, int phase, bool restore) {
    if (owner && owner->gradient) {
        const float rgb[3] = {c.r, c.g, c.b};
        owner->gradient->setSelectedColor(rgb, phase, restore);
    }
}

void TorvaneColorGradientColorPicker3dsMax::ColorChanged(AColor col, BOOL) {
    if (!owner || !owner->gradient) {
        return;
    }
    currentColor = col;
    set(col, 0);
    KovaHost::redrawViewsNow();
}

void TorvaneColorGradientColorPicker3dsMax::OnOK() {
    accepted = true;
    set(currentColor, 0);
    set(initialColor, 1);
    set(currentColor, 2);
}

void TorvaneColorGradientColorPicker3dsMax::OnCancel() {
    // The strip's backup from before the dialog: keys of different colours each get their own
    // back (the starting colour is their average).
    if (!accepted) {
        set(initialColor, 1, true);
    }
}

} // namespace TRNGUI
