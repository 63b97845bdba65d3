// The colour-gradient strip in its minimal form: the gradient along the composite's horizontal
// view with the display gamma, its data and the fit of its keys.
#include "fluid/ui/curve_control.h"
#include "fluid/ui/paint_struct.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace TRNGUI {

TorvaneColorGradient::TorvaneColorGradient(TorvaneCurveControl* ownerArg) : owner(ownerArg) {}

TorvaneColorGradient::~TorvaneColorGradient() = default;

void TorvaneColorGradient::setGradient(const IxtRamps::Gradient& g, bool fit) {
    gradient.assign(g);
    gradient.clearSelection();
    if (fit) {
        fitSelection();
    }
    InvalidateRect(nullptr, 0);
}

void TorvaneColorGradient::fitSelection() {
    if (!owner) {
        return;
    }
    FitBox box;
    for (int i = 0; i < gradient.keyCount(); ++i) {
        if (gradient.selected[i]) {
            box.addX(gradient.positions.keys[i].v);
        }
    }
    if (box.items == 0) {
        owner->fitAll();
        return;
    }
    owner->view = fitView(owner->view, box, owner->settings.viewLimits);
    owner->redraw(true, true, false);
}

void TorvaneColorGradient::OnDestroy() {
    if (owner && owner->gradient == this) {
        owner->gradient = nullptr;
    }
}

int TorvaneColorGradient::OnSize(int width, int height) {
    const int oldW = widthPx;
    widthPx = width;
    heightPx = height;
    // The value per pixel stays, unless a curve editor keeps the view.
    if (owner && !owner->editor && oldW > 0 && width > 0) {
        owner->view.width = owner->view.width / float(oldW) * float(width);
        owner->clampView(true);
    }
    return -1;
}

int TorvaneColorGradient::OnPaint(PaintStruct* ps) {
    if (!owner || !ps || widthPx <= 0 || heightPx <= 0) {
        return -1;
    }
    const DiagramSettings& st = owner->settings;
    const int W = widthPx, H = heightPx;
    std::vector<uint8_t> rgb(size_t(W) * size_t(H) * 3);
    const bool act = owner->isActive();
    const DiagramView& v = owner->view;
    const double left = double(v.cx) - double(v.width) / 2;
    const float inv = st.displayGamma > 0 ? 1.0f / st.displayGamma : 1.0f;
    for (int x = 0; x < W; ++x) {
        uint8_t c[3] = {uint8_t(st.inactiveBackgroundColor >> 16),
                        uint8_t(st.inactiveBackgroundColor >> 8),
                        uint8_t(st.inactiveBackgroundColor)};
        if (act && gradient.keyCount() > 0) {
            float col[3];
            gradient.evaluate(float(left + double(x) / W * v.width), col);
            for (int k = 0; k < 3; ++k) {
                c[k] = uint8_t(
                    std::clamp(std::pow(std::clamp(col[k], 0.0f, 1.0f), inv), 0.0f, 1.0f) * 255.0f +
                    0.5f);
            }
        }
        for (int y = 0; y < H; ++y) {
            std::copy(c, c + 3, &rgb[(size_t(y) * size_t(W) + size_t(x)) * 3]);
        }
    }
    ps->drawRGB(0, 0, W, H, rgb.data());
    return -1;
}

} // namespace TRNGUI
