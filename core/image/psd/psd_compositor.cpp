/*
 * Draws a selected part of a parsed PSD file into psd.canvas: the stored merged image, one
 * top-level group, or one layer. For a group, the flat layer list is first linked into a tree,
 * bounds are gathered, and the children are blended from the bottom up, with compositeGroup and
 * compositePSDLayer calling each other through nested groups. psdBlendPixel does the arithmetic
 * per pixel with a function from the blend table, and the finished canvas is spread over the
 * document. Drawing uses up the PSDFile: it releases planes, hides clipped layers and rewrites
 * blend modes, so a second draw does not start from the same state.
 */
#include "core/image/psd/psd_compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KUtils {

namespace {

// Groups nest far less deeply in real documents; a deeper chain is left out rather than
// recursed into.
constexpr int kMaxGroupDepth = 100;

bool isText(const PSDText& text, const char* ascii) {
    return text == psdTextFromAscii(ascii);
}

// int(v x 255). The small bias keeps results that are whole numbers in exact arithmetic (an
// opaque result, a colour carried through unchanged) from losing one to float rounding.
uint8_t toByte(float v) {
    // A byte 200 taken to float and back may come out as 199.99998, which the cast would cut to
    // 199; with the bias it stays 200.
    const float scaled = v * 255.0f + 1e-3f;
    // Written as a negated test so that NaN also ends up as 0 instead of reaching the integer
    // cast.
    if (!(scaled > 0.0f)) {
        return 0;
    }
    return scaled >= 255.0f ? 255 : uint8_t(int(scaled));
}

PSDRect intersect(const PSDRect& a, const PSDRect& b) {
    return psdIntersect(a, b);
}

// An empty rectangle adds nothing, whatever its coordinates. Without the two tests an empty one at
// the origin would stretch bounds that start at (10, 10) back to (0, 0).
PSDRect unite(const PSDRect& a, const PSDRect& b) {
    if (a.isEmpty()) {
        return b;
    }
    if (b.isEmpty()) {
        return a;
    }
    return {std::min(a.top, b.top), std::min(a.left, b.left), std::max(a.bottom, b.bottom),
            std::max(a.right, b.right)};
}

// The weights add up to 1, so white has luminance 1. The result is used for comparing two colours,
// not for output.
float lum(const float* c) {
    return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
}

// --- separable blend functions, one component at a time

template <float (*F)(float cb, float cs)>
void perComponent(const float* cb, const float* cs, float* out) {
    // F is a template argument, so an instance is an ordinary function that fits the blend table
    // beside the whole-colour functions.
    for (int i = 0; i < 3; ++i) {
        out[i] = F(cb[i], cs[i]);
    }
}

float bNormal(float, float cs) {
    return cs;
}
float bDarken(float cb, float cs) {
    return std::min(cb, cs);
}
float bMultiply(float cb, float cs) {
    return cb * cs;
}
// A black source would divide by zero, so it is settled first: white stays white and anything
// darker becomes black. Otherwise cb 0.5 with cs 0.8 gives 1 - 0.5 / 0.8 = 0.375.
float bColourBurn(float cb, float cs) {
    if (cs == 0.0f) {
        return cb == 1.0f ? 1.0f : 0.0f;
    }
    return std::max(0.0f, 1.0f - (1.0f - cb) / cs);
}
float bLinearBurn(float cb, float cs) {
    return std::max(0.0f, cb + cs - 1.0f);
}
float bLighten(float cb, float cs) {
    return std::max(cb, cs);
}
float bScreen(float cb, float cs) {
    return 1.0f - (1.0f - cb) * (1.0f - cs);
}
// The order of the tests matters: a black backdrop stays black even under a white source, and the
// second test keeps the divisor from being zero. For example, cb 0.25 with cs 0.5 gives 0.5.
float bColourDodge(float cb, float cs) {
    if (cb == 0.0f) {
        return 0.0f;
    }
    if (cs == 1.0f) {
        return 1.0f;
    }
    return std::min(1.0f, cb / (1.0f - cs));
}
float bLinearDodge(float cb, float cs) {
    return std::min(1.0f, cb + cs);
}
// Hard light with the roles swapped: the backdrop picks the formula. Both give cs at cb = 0.5, so
// there is no jump at the boundary.
float bOverlay(float cb, float cs) {
    return cb >= 0.5f ? 1.0f - 2.0f * (1.0f - cb) * (1.0f - cs) : 2.0f * cb * cs;
}
// At cs = 0.5 both formulas return cb unchanged, so a mid-grey source has no effect; lighter
// sources pull towards the square root of cb, darker ones towards its square.
float bSoftLight(float cb, float cs) {
    if (cs >= 0.5f) {
        return std::sqrt(cb) * (2.0f * cs - 1.0f) + 2.0f * cb * (1.0f - cs);
    }
    return cb * cb * (1.0f - 2.0f * cs) + 2.0f * cs * cb;
}
float bHardLight(float cb, float cs) {
    return cs >= 0.5f ? 1.0f - 2.0f * (1.0f - cs) * (1.0f - cb) : 2.0f * cs * cb;
}
// The source range is split in two: the lower half is stretched to 0..1 and burns, the upper half
// is stretched likewise and dodges. At cs = 0.5 the dodge strength is 0 and cb comes back as it
// was. In the burn half a black source gives black even over white, unlike bColourBurn.
float bVividLight(float cb, float cs) {
    if (cs < 0.5f) {
        const float s = 2.0f * cs;
        return s == 0.0f ? 0.0f : std::max(0.0f, 1.0f - (1.0f - cb) / s);
    }
    const float s = 2.0f * cs - 1.0f;
    if (cb == 0.0f) {
        return 0.0f;
    }
    if (s == 1.0f) {
        return 1.0f;
    }
    return std::min(1.0f, cb / (1.0f - s));
}
float bLinearLight(float cb, float cs) {
    return std::clamp(cb + 2.0f * cs - 1.0f, 0.0f, 1.0f);
}
// The source sets a limit: cs 0.75 raises the backdrop to at least 0.5, and cs 0.25 lowers it to
// at most 0.5.
float bPinLight(float cb, float cs) {
    return cs >= 0.5f ? std::max(2.0f * cs - 1.0f, cb) : std::min(2.0f * cs, cb);
}
float bHardMix(float cb, float cs) {
    float v;
    if (cb >= 0.5f) {
        const float s = 2.0f * cs - 1.0f;
        v = s == 1.0f ? 1.0f : std::min(1.0f, cb / (1.0f - s));
    } else {
        const float s = 2.0f * cs;
        v = 0.0f;
        if (s != 0.0f && cb != 0.0f) {
            const float burn = 1.0f - (1.0f - cb) / s;
            v = burn > 0.0f ? burn : 0.0f;
        }
    }
    return v >= 0.5f ? 1.0f : 0.0f;
}
float bDifference(float cb, float cs) {
    return std::fabs(cb - cs);
}
float bExclusion(float cb, float cs) {
    // The exact value cannot be negative for inputs in 0..1; the clamp catches float rounding near
    // cb = cs = 1.
    return std::max(0.0f, cb + cs - 2.0f * cb * cs);
}

// --- whole-colour blend functions

void bDarkerColour(const float* cb, const float* cs, float* out) {
    // On equal luminance the source wins, here and in bLighterColour, although the two comparisons
    // are written differently.
    const float* pick = lum(cb) >= lum(cs) ? cs : cb;
    std::copy_n(pick, 3, out);
}
void bLighterColour(const float* cb, const float* cs, float* out) {
    const float* pick = lum(cb) > lum(cs) ? cb : cs;
    std::copy_n(pick, 3, out);
}
// The four HSL functions convert both colours and differ in which parts come from the source (hs,
// ss, ls) and which from the backdrop (hb, sb, lb). A grey source has hue 0, so this one tints a
// coloured backdrop red.
void bHue(const float* cb, const float* cs, float* out) {
    float hs, ss, ls, hb, sb, lb;
    psdRGBToHSL(cs, hs, ss, ls);
    psdRGBToHSL(cb, hb, sb, lb);
    psdHSLToRGB(hs, sb, lb, out);
}
void bSaturation(const float* cb, const float* cs, float* out) {
    float hs, ss, ls, hb, sb, lb;
    psdRGBToHSL(cs, hs, ss, ls);
    psdRGBToHSL(cb, hb, sb, lb);
    psdHSLToRGB(hb, ss, lb, out);
}
void bColour(const float* cb, const float* cs, float* out) {
    float hs, ss, ls, hb, sb, lb;
    psdRGBToHSL(cs, hs, ss, ls);
    psdRGBToHSL(cb, hb, sb, lb);
    psdHSLToRGB(hs, ss, lb, out);
}
void bLuminosity(const float* cb, const float* cs, float* out) {
    float hs, ss, ls, hb, sb, lb;
    psdRGBToHSL(cs, hs, ss, ls);
    psdRGBToHSL(cb, hb, sb, lb);
    psdHSLToRGB(hb, sb, ls, out);
}

} // namespace

// The first entry has to stay normal, since psdBlendMode falls back to it; the order of the others
// is free. Keys are four characters, padded with a space where needed. The flag picks the formula
// in psdBlendPixel, and the two luminance comparisons count as separable there. "diss" and "pass"
// have no entry because the layer and group code acts on them.
const PSDBlendMode kPSDBlendModes[kPSDBlendModeCount] = {
    {"norm", perComponent<bNormal>, true},
    {"dark", perComponent<bDarken>, true},
    {"mul ", perComponent<bMultiply>, true},
    {"idiv", perComponent<bColourBurn>, true},
    {"lbrn", perComponent<bLinearBurn>, true},
    {"dkCl", bDarkerColour, true},
    {"lite", perComponent<bLighten>, true},
    {"scrn", perComponent<bScreen>, true},
    {"div ", perComponent<bColourDodge>, true},
    {"lddg", perComponent<bLinearDodge>, true},
    {"lgCl", bLighterColour, true},
    {"over", perComponent<bOverlay>, true},
    {"sLit", perComponent<bSoftLight>, true},
    {"hLit", perComponent<bHardLight>, true},
    {"vLit", perComponent<bVividLight>, true},
    {"lLit", perComponent<bLinearLight>, true},
    {"pLit", perComponent<bPinLight>, true},
    {"hMix", perComponent<bHardMix>, true},
    {"diff", perComponent<bDifference>, true},
    {"smud", perComponent<bExclusion>, true},
    {"hue ", bHue, false},
    {"sat ", bSaturation, false},
    {"colr", bColour, false},
    {"lum ", bLuminosity, false},
};

const PSDBlendMode& psdBlendMode(const std::array<char, 4>& key) {
    for (const PSDBlendMode& mode : kPSDBlendModes) {
        // Compares exactly four bytes because the key array holds no terminator.
        if (std::memcmp(mode.key, key.data(), 4) == 0) {
            return mode;
        }
    }
    return kPSDBlendModes[0];
}

// Colours go in and come out without alpha multiplied in; the weighted sum is divided by the
// result alpha through k. Half-opaque black over opaque white in normal mode gives 0.5 * 0 + 1 * 1
// - 0.5 * (0 + 1 - 0) = 0.5 with alpha 1.
void psdBlendPixel(const PSDBlendMode& mode, const float* cb, float ab, const float* cs, float as,
                   float* out, float& alphaOut) {
    // as + ab - as ab, in the form that is exactly 1 when either alpha is.
    const float ar = 1.0f - (1.0f - as) * (1.0f - ab);
    // With both alphas zero the division would be by zero; k = 0 then yields black with alpha 0.
    const float k = (as != 0.0f || ab != 0.0f) ? 1.0f / ar : 0.0f;
    float b[3];
    mode.function(cb, cs, b);
    for (int i = 0; i < 3; ++i) {
        if (mode.separable) {
            out[i] = (as * cs[i] + ab * cb[i] - as * ab * (cs[i] + cb[i] - b[i])) * k;
        } else {
            // The source's own colour does not enter where the backdrop is transparent.
            out[i] = (as * b[i] + ab * cb[i] - as * ab * cb[i]) * k;
        }
    }
    alphaOut = ar;
}

// All three results lie in 0..1, with hue as a fraction of a full turn. For (1, 0.5, 0) the
// lightness is 0.5, the saturation 1, and the hue db - dg = 0.6667 - 0.5833 = 0.0833, which is 30
// degrees.
void psdRGBToHSL(const float* rgb, float& h, float& s, float& l) {
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    l = (mx + mn) / 2.0f;
    const float d = mx - mn;
    // Grey has no hue. Returning here also avoids dividing by d, and for black or white by the
    // saturation's divisor.
    if (d == 0.0f) {
        h = s = 0.0f;
        return;
    }
    s = l < 0.5f ? d / (mx + mn) : d / (2.0f - mx - mn);
    const float dr = ((mx - r) / 6.0f + d / 2.0f) / d;
    const float dg = ((mx - g) / 6.0f + d / 2.0f) / d;
    const float db = ((mx - b) / 6.0f + d / 2.0f) / d;
    if (r == mx) {
        h = db - dg;
    } else if (g == mx) {
        h = 0.3333333f + dr - db;
    } else {
        h = 0.666666f + dg - dr;
    }
    // Hue is a circle, so values past either end wrap. (1, 0, 0.5) first gives -0.0833 and ends as
    // 0.9167.
    if (h < 0.0f) {
        h += 1.0f;
    }
    if (h > 1.0f) {
        h -= 1.0f;
    }
}

// Inverse of psdRGBToHSL. q is the strongest and p the weakest component, placed around the
// lightness: l 0.5 and s 1 give q = 1 and p = 0, and hue 0.0833 then yields (1, 0.5, 0) again.
void psdHSLToRGB(float h, float s, float l, float* rgb) {
    if (s == 0.0f) {
        rgb[0] = rgb[1] = rgb[2] = l;
        return;
    }
    const float q = l < 0.5f ? l * (1.0f + s) : l + s - l * s;
    const float p = 2.0f * l - q;
    // One curve serves all three components, read a third of a turn apart: it rises from p to q in
    // the first sixth, holds q until one half, falls back by two thirds and stays at p.
    auto hue = [p, q](float t) {
        if (t < 0.0f) {
            t += 1.0f;
        }
        if (t > 1.0f) {
            t -= 1.0f;
        }
        if (t < 0.166667f) {
            return p + 6.0f * (q - p) * t;
        }
        if (t < 0.5f) {
            return q;
        }
        if (t < 0.666666f) {
            return p + 6.0f * (q - p) * (0.666666f - t);
        }
        return p;
    };
    rgb[0] = hue(h + 0.333333f);
    rgb[1] = hue(h);
    rgb[2] = hue(h - 0.333333f);
}

// --- selection

PSDSelection psdSelection(const PSDText& layerName, const PSDText& alphaName) {
    // An alpha name of "KovaSingleLayer" is a switch rather than a channel name, and the layer is
    // then drawn with the "Default" alpha rule. In the other mode both names are needed: with
    // either one empty the selection becomes the merged image with "Transparency".
    PSDSelection s;
    s.singleLayer = isText(alphaName, "KovaSingleLayer");
    if (s.singleLayer) {
        s.layerName = layerName;
        s.alphaName = psdTextFromAscii("Default");
        if (layerName.empty()) {
            s.layerName = psdTextFromAscii("Composite");
            s.alphaName = psdTextFromAscii("Transparency");
        }
    } else if (!layerName.empty() && !alphaName.empty()) {
        s.layerName = layerName;
        s.alphaName = alphaName;
    } else {
        s.layerName = psdTextFromAscii("Composite");
        s.alphaName = psdTextFromAscii("Transparency");
    }
    return s;
}

int psdAlphaIndex(const PSDFile& psd, const PSDText& alphaName) {
    for (size_t i = 0; i < psd.alphaNames.size(); ++i) {
        if (psd.alphaNames[i] == alphaName) {
            // Alpha channels are stored after the colour channels, so with three colour channels
            // the second name refers to channel 4.
            const int d = int(i) + psdSourceChannelCount(psd.colourMode);
            // A name without a channel behind it selects nothing.
            return d < int(psd.channelCount) ? d : -1;
        }
    }
    return -1;
}

namespace {

// The merged channel d when it was read whole, else null.
const uint8_t* mergedPlane(const PSDFile& psd, int d) {
    // Accepts the -1 of psdAlphaIndex, so callers need not test it first. The length check lets
    // them index a non-null plane over the whole document area.
    if (d < 0 || size_t(d) >= psd.merged.size()) {
        return nullptr;
    }
    const std::vector<uint8_t>& data = psd.merged[size_t(d)].data;
    return data.size() >= size_t(psd.documentRect().area()) ? data.data() : nullptr;
}

// The merged image into a canvas over the document, alpha 255.
void drawMerged(PSDFile& psd) {
    const PSDRect doc = psd.documentRect();
    PSDPlanes& canvas = psd.canvas;
    canvas.create(doc);
    const size_t n = size_t(doc.area());
    std::fill(canvas.alpha.begin(), canvas.alpha.end(), uint8_t(255));
    if (psd.colourMode == kPSDBitmap) {
        // Rows of one-bit images are padded to whole bytes: 10 pixels take 2 bytes.
        const size_t rowBytes = (size_t(psd.width) + 7) / 8;
        if (psd.merged.empty() || psd.merged[0].data.size() < rowBytes * psd.height) {
            return;
        }
        const uint8_t* bits = psd.merged[0].data.data();
        for (size_t y = 0; y < psd.height; ++y) {
            for (size_t x = 0; x < psd.width; ++x) {
                // The leftmost pixel is in the highest bit, and a set bit means black.
                const bool set = (bits[y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
                const size_t i = y * psd.width + x;
                canvas.red[i] = canvas.green[i] = canvas.blue[i] = set ? 0 : 255;
            }
        }
        return;
    }
    const uint8_t* sources[4] = {};
    const int sourceCount = psdSourceChannelCount(psd.colourMode);
    for (int c = 0; c < sourceCount; ++c) {
        // A channel that was not read whole is passed on as a null entry, in its own position, so
        // the remaining channels keep their meaning.
        sources[c] = mergedPlane(psd, c);
    }
    convertPSDPixels(psd, sources, n, canvas.red.data(), canvas.green.data(), canvas.blue.data());
}

// The merged image with the alpha rule of the names.
void drawComposite(PSDFile& psd, const PSDText& alphaName, int d) {
    drawMerged(psd);
    if (isText(alphaName, "Default")) {
        return;
    }
    // Without a usable plane the merged image stays opaque, the same outcome as for "Default".
    const uint8_t* plane = mergedPlane(psd, d);
    if (!plane || alphaName.empty()) {
        return;
    }
    std::vector<uint8_t>& alpha = psd.canvas.alpha;
    for (size_t i = 0; i < alpha.size(); ++i) {
        alpha[i] = uint8_t(int(float(plane[i]) / 255.0f * float(alpha[i])));
    }
}

void moveCanvasToDocument(PSDFile& psd) {
    // The drawn planes are moved out first because the canvas is about to be created anew over the
    // document.
    PSDPlanes old = std::move(psd.canvas);
    psd.canvas = PSDPlanes{};
    const PSDRect doc = psd.documentRect();
    psd.canvas.create(doc);
    const PSDRect overlap = intersect(old.rect, doc);
    if (old.isEmpty()) {
        return;
    }
    for (int64_t row = overlap.top; row < overlap.bottom; ++row) {
        for (int64_t col = overlap.left; col < overlap.right; ++col) {
            // Rows and columns are document coordinates; each set of planes turns them into its
            // own offset, so the two rectangles may differ.
            const size_t from = old.index(row, col), to = psd.canvas.index(row, col);
            psd.canvas.red[to] = old.red[from];
            psd.canvas.green[to] = old.green[from];
            psd.canvas.blue[to] = old.blue[from];
            psd.canvas.alpha[to] = old.alpha[from];
        }
    }
}

// Returns the layer's own mask as a factor in 0..1, or 1 when there is no active mask. Outside the
// mask's rectangle, or with no mask data, the default colour applies, and inversion covers that
// value too: a default of 255 becomes 0 when inverted.
float ownMaskTerm(const PSDLayer& layer, int64_t row, int64_t column) {
    if (!layer.mask || layer.mask->disabled) {
        return 1.0f;
    }
    const PSDMask& mask = *layer.mask;
    uint8_t v = mask.defaultColour;
    if (mask.rect.contains(row, column) && !mask.plane.empty()) {
        v = mask.plane[size_t((row - mask.rect.top) * mask.rect.width() +
                              (column - mask.rect.left))];
    }
    const float t = float(v) / 255.0f;
    return mask.invert ? 1.0f - t : t;
}

// Unites the rectangles of the layers below the group and stores the result in each group visited,
// so one call prepares the nested groups as well. It needs the tree from buildPSDLayerTree.
// Visibility plays no part, so hidden layers widen the bounds too.
PSDRect groupBounds(PSDFile& psd, int group, int depth) {
    PSDLayer& g = psd.layers[size_t(group)];
    PSDRect bounds;
    if (depth < kMaxGroupDepth) {
        for (int child : g.children) {
            const PSDLayer& c = psd.layers[size_t(child)];
            if (c.sectionType == kPSDLayer) {
                bounds = unite(bounds, c.rect);
            } else if (c.sectionType == kPSDGroup) {
                bounds = unite(bounds, groupBounds(psd, child, depth + 1));
            }
        }
    }
    g.bounds = bounds;
    return bounds;
}

// Declared ahead because this function and compositeChildren call each other.
void compositeGroup(PSDFile& psd, int group, PSDPlanes& target, int depth);

void compositeChildren(PSDFile& psd, int group, PSDPlanes& target, int depth) {
    // Children are in ascending index order, which is bottom to top, so later ones paint over
    // earlier ones.
    for (int child : psd.layers[size_t(group)].children) {
        const int type = psd.layers[size_t(child)].sectionType;
        if (type == kPSDLayer) {
            compositePSDLayer(psd, child, target);
        } else if (type == kPSDGroup) {
            compositeGroup(psd, child, target, depth + 1);
        }
    }
}

// A group draws into its overlap with the document (only document pixels survive); a
// dissolving group keeps its whole bounds, as its random numbers run over all of them.
PSDRect groupPlanesRect(const PSDFile& psd, const PSDLayer& g) {
    return g.hasBlendMode("diss") ? g.bounds : intersect(g.bounds, psd.documentRect());
}

void compositeGroup(PSDFile& psd, int group, PSDPlanes& target, int depth) {
    PSDLayer& g = psd.layers[size_t(group)];
    if (g.children.empty() || !g.visible || g.opacity == 0) {
        return;
    }
    if (depth >= kMaxGroupDepth) {
        psd.warnings.push_back("layer groups nested too deeply were left out");
        return;
    }
    // Has to come before the children are drawn: in a pass-through group they read this mask
    // through psdMaskFactor.
    loadPSDLayerMask(psd, g);
    if (g.hasBlendMode("pass")) {
        // A pass-through group has no planes of its own. Its children blend straight into the
        // target, and each picks up the group's opacity and mask on the way.
        compositeChildren(psd, group, target, depth);
    } else if (g.planes.create(groupPlanesRect(psd, g))) {
        compositeChildren(psd, group, g.planes, depth);
        // compositePSDLayer works from the layer's rectangle and skips a layer whose planes have a
        // different area, so the two must agree before the group is blended like a single layer.
        g.rect = g.planes.rect;
        compositePSDLayer(psd, group, target);
    } else {
        psd.warnings.push_back("a layer group too large to draw was left out");
    }
    g.planes.release();
}

// Blends the clipped layer's colour onto its base layer; the base keeps its alpha.
void clipOnto(PSDLayer& base, const PSDLayer& clip) {
    // The result replaces the base's colour in place, so several clipped layers build up on each
    // other.
    const PSDRect overlap = intersect(base.rect, clip.rect);
    const PSDBlendMode& mode = psdBlendMode(clip.blendMode);
    const float opacity = float(clip.opacity) / 255.0f;
    for (int64_t row = overlap.top; row < overlap.bottom; ++row) {
        for (int64_t col = overlap.left; col < overlap.right; ++col) {
            const size_t s = clip.planes.index(row, col), b = base.planes.index(row, col);
            const float cs[3] = {clip.planes.red[s] / 255.0f, clip.planes.green[s] / 255.0f,
                                 clip.planes.blue[s] / 255.0f};
            const float cb[3] = {base.planes.red[b] / 255.0f, base.planes.green[b] / 255.0f,
                                 base.planes.blue[b] / 255.0f};
            const float as = clip.planes.alpha[s] / 255.0f * opacity * ownMaskTerm(clip, row, col);
            // The base's opacity is left out here because compositePSDLayer applies it when the
            // base itself is blended.
            const float ab = base.planes.alpha[b] / 255.0f * ownMaskTerm(base, row, col);
            float out[3], alphaOut;
            psdBlendPixel(mode, cb, ab, cs, as, out, alphaOut);
            base.planes.red[b] = toByte(out[0]);
            base.planes.green[b] = toByte(out[1]);
            base.planes.blue[b] = toByte(out[2]);
        }
    }
}

// Turns partial coverage into a pattern of kept and dropped pixels. For a layer the pixel's alpha
// enters the chance: alpha 128 at opacity 0.5 gives d = 0.25, and the pixel becomes 255 if d
// exceeds the random threshold, else 0. For a group, opacity and mask alone decide, and a kept
// pixel retains its alpha. A number is drawn only when d lies strictly between 0 and 1, so the
// scan order and these tests are part of the resulting pattern.
void dissolve(PSDLayer& layer, bool isGroup, float opacity) {
    PSDDissolveRandom random;
    const PSDRect& r = layer.rect;
    for (int64_t row = r.top; row < r.bottom; ++row) {
        for (int64_t col = r.left; col < r.right; ++col) {
            uint8_t& alpha = layer.planes.alpha[layer.planes.index(row, col)];
            const float mask = ownMaskTerm(layer, row, col);
            if (!isGroup) {
                const float d = alpha / 255.0f * opacity * mask;
                if (d <= 0.0f) {
                    alpha = 0;
                } else if (d >= 1.0f) {
                    alpha = 255;
                } else {
                    alpha = d > random.threshold() ? 255 : 0;
                }
            } else {
                const float d = opacity * mask;
                if (d <= 0.0f) {
                    alpha = 0;
                } else if (d < 1.0f && !(d > random.threshold())) {
                    alpha = 0;
                }
            }
        }
    }
}

} // namespace

void buildPSDLayerTree(PSDFile& psd) {
    // Old links are cleared first, so the tree can be built again on the same file.
    for (PSDLayer& layer : psd.layers) {
        layer.parent = -1;
        layer.children.clear();
    }
    int current = -1;
    // Groups are found by walking from the last layer down: a group entry opens, its end marker
    // closes. With 0 = end, 1 = layer, 2 = group, 3 = layer, layer 3 stays at the top level, 2
    // opens, 1 becomes its child, and 0 leads back to the top.
    for (int i = int(psd.layers.size()) - 1; i >= 0; --i) {
        PSDLayer& layer = psd.layers[size_t(i)];
        layer.parent = current;
        if (current != -1) {
            psd.layers[size_t(current)].children.push_back(i);
        }
        if (layer.sectionType == kPSDGroup) {
            current = i;
        } else if (layer.sectionType == kPSDGroupEnd && current != -1) {
            current = psd.layers[size_t(current)].parent;
        }
    }
    for (PSDLayer& layer : psd.layers) {
        // The last child is the group's end marker; a group without one keeps all children.
        if (!layer.children.empty() &&
            psd.layers[size_t(layer.children.back())].sectionType == kPSDGroupEnd) {
            // Must happen before the reversal, as the marker is last only while the children are
            // still in descending order.
            layer.children.pop_back();
        }
        std::reverse(layer.children.begin(), layer.children.end());
    }
}

PSDRect computePSDGroupBounds(PSDFile& psd, int group) {
    return groupBounds(psd, group, 0);
}

void compositePSDGroup(PSDFile& psd, int group, PSDPlanes& target) {
    compositeGroup(psd, group, target, 0);
}

float psdMaskFactor(const PSDFile& psd, int layer, int64_t row, int64_t column) {
    // Multiplies the layer's own mask with those of the pass-through groups directly above it. The
    // walk stops at the first group of another kind, because that group's mask is applied when its
    // finished planes are blended.
    float factor = ownMaskTerm(psd.layers[size_t(layer)], row, column);
    for (int p = psd.layers[size_t(layer)].parent;
         p != -1 && psd.layers[size_t(p)].hasBlendMode("pass"); p = psd.layers[size_t(p)].parent) {
        factor *= ownMaskTerm(psd.layers[size_t(p)], row, column);
    }
    return factor;
}

void compositePSDLayer(PSDFile& psd, int index, PSDPlanes& target) {
    PSDLayer& layer = psd.layers[size_t(index)];
    if (!layer.visible) {
        return;
    }
    const bool isGroup = layer.sectionType == kPSDGroup;
    // A group arrives with its planes already filled by compositeGroup; an ordinary layer has to
    // load its channels now.
    if (!isGroup) {
        if (!loadPSDLayerChannels(psd, layer)) {
            return;
        }
        // Clipped layers follow their base directly in the list, and the run ends at the first
        // layer that is not clipped. They are merged into the base before it meets the target, so
        // the base's alpha, opacity and blend mode govern them all.
        for (size_t j = size_t(index) + 1; j < psd.layers.size() && psd.layers[j].clipping; ++j) {
            PSDLayer& clip = psd.layers[j];
            if (!clip.visible) {
                continue;
            }
            if (loadPSDLayerChannels(psd, clip)) {
                clipOnto(layer, clip);
            }
            // Already merged into the base; hiding it keeps compositeChildren from drawing it a
            // second time when it reaches this index.
            clip.visible = false;
            clip.planes.release();
        }
    }
    if (layer.planes.isEmpty() || layer.planes.rect.area() != layer.rect.area()) {
        layer.planes.release();
        return;
    }
    float opacity = float(layer.opacity) / 255.0f;
    if (layer.hasBlendMode("diss")) {
        dissolve(layer, isGroup, opacity);
        // Mask and opacity are already worked into the dissolved alpha, so both are neutralised
        // here to avoid applying them twice.
        layer.mask.reset();
        layer.setBlendMode("norm");
        opacity = 1.0f;
    }
    // Pass-through groups are not blended themselves, so their opacity is applied here: a layer at
    // 128 inside such a group at 128 ends near 0.25. Coming after the dissolve step, it fades the
    // kept pixels rather than changing which ones are kept.
    for (int p = layer.parent; p != -1 && psd.layers[size_t(p)].hasBlendMode("pass");
         p = psd.layers[size_t(p)].parent) {
        opacity *= float(psd.layers[size_t(p)].opacity) / 255.0f;
    }
    const PSDBlendMode& mode = psdBlendMode(layer.blendMode);
    // Target pixels outside the layer stay untouched.
    const PSDRect area = intersect(layer.rect, target.rect);
    const PSDPlanes& src = layer.planes;
    for (int64_t row = area.top; row < area.bottom; ++row) {
        for (int64_t col = area.left; col < area.right; ++col) {
            const size_t s = src.index(row, col), t = target.index(row, col);
            const float cs[3] = {src.red[s] / 255.0f, src.green[s] / 255.0f, src.blue[s] / 255.0f};
            const float cb[3] = {target.red[t] / 255.0f, target.green[t] / 255.0f,
                                 target.blue[t] / 255.0f};
            const float as = src.alpha[s] / 255.0f * opacity * psdMaskFactor(psd, index, row, col);
            const float ab = target.alpha[t] / 255.0f;
            float out[3], alphaOut;
            psdBlendPixel(mode, cb, ab, cs, as, out, alphaOut);
            target.red[t] = toByte(out[0]);
            target.green[t] = toByte(out[1]);
            target.blue[t] = toByte(out[2]);
            target.alpha[t] = toByte(alphaOut);
        }
    }
    if (!isGroup) {
        layer.planes.release();
        if (layer.mask) {
            // Swapping with an empty vector gives the memory back, while clear would keep the
            // capacity.
            std::vector<uint8_t>().swap(layer.mask->plane);
        }
    }
}

int drawPSDSelection(PSDFile& psd, const PSDText& layerName, const PSDText& alphaName) {
    const PSDSelection s = psdSelection(layerName, alphaName);
    const int d = psdAlphaIndex(psd, s.alphaName);
    // The merged image needs no layers, so the tree is not built for it.
    if (isText(s.layerName, "Composite")) {
        drawComposite(psd, s.alphaName, d);
        return kPSDSuccess;
    }
    buildPSDLayerTree(psd);
    int found = -1;
    for (size_t i = 0; i < psd.layers.size(); ++i) {
        const PSDLayer& l = psd.layers[i];
        // Matches top-level groups alone; an ordinary layer or a nested group of the same name is
        // passed over. The lowest index wins.
        if (l.name == s.layerName && l.parent == -1 && l.sectionType == kPSDGroup) {
            found = int(i);
            break;
        }
    }
    if (found == -1) {
        return kPSDReadError;
    }
    PSDLayer& group = psd.layers[size_t(found)];
    // A group asked for by name is drawn even if the document has it hidden.
    group.visible = true;
    computePSDGroupBounds(psd, found);
    // The canvas starts with nothing underneath, so the group's own mode has no backdrop to act
    // on. Dissolve is kept because it works on the group's alpha.
    if (!group.hasBlendMode("diss")) {
        group.setBlendMode("norm");
    }
    // Only what lies on the document is kept, so the canvas needs no more than the document.
    if (psd.canvas.create(intersect(group.bounds, psd.documentRect()))) {
        compositePSDGroup(psd, found, psd.canvas);
    } else {
        // Still counts as success: the caller gets a canvas without the group, plus this warning.
        psd.warnings.push_back("a layer group too large to draw was left out");
    }
    moveCanvasToDocument(psd);
    if (isText(s.alphaName, "Default")) {
        return kPSDSuccess;
    }
    const uint8_t* plane = mergedPlane(psd, d);
    PSDPlanes& c = psd.canvas;
    for (size_t i = 0; i < c.alpha.size(); ++i) {
        // The group's own transparency is discarded below, so fully transparent pixels are turned
        // white first. This test must come before alpha is overwritten with 255.
        if (c.alpha[i] == 0) {
            c.red[i] = c.green[i] = c.blue[i] = 255;
        }
        c.alpha[i] = 255;
        // Without a usable channel behind the alpha name the picture stays opaque.
        if (plane) {
            c.alpha[i] = uint8_t(int(float(plane[i]) / 255.0f * float(c.alpha[i])));
        }
    }
    return kPSDSuccess;
}

int drawPSDSingleLayer(PSDFile& psd, const PSDText& layerName) {
    const PSDSelection s = psdSelection(layerName, psdTextFromAscii("KovaSingleLayer"));
    const int d = psdAlphaIndex(psd, s.alphaName);
    // Reached with an empty layer name, which psdSelection turns into "Composite", or when that
    // name is given directly.
    if (isText(s.layerName, "Composite")) {
        drawComposite(psd, s.alphaName, d);
        return kPSDSuccess;
    }
    int found = -1;
    for (size_t i = 0; i < psd.layers.size(); ++i) {
        // Unlike the group selection, this looks through the flat list without building the tree,
        // and the first name match is taken at whatever depth it sits.
        if (psd.layers[i].name == s.layerName) {
            found = int(i);
            break;
        }
    }
    if (found == -1) {
        return kPSDReadError;
    }
    PSDLayer& layer = psd.layers[size_t(found)];
    layer.visible = true;
    // As for a group, a single layer has nothing beneath it to blend with, so all modes but
    // dissolve are reduced to normal.
    if (!layer.hasBlendMode("diss")) {
        layer.setBlendMode("norm");
    }
    const PSDRect& r = layer.rect;
    const bool inside = r.top >= 0 && r.left >= 0 && r.bottom >= 0 && r.right >= 0 && r.top <= 0 &&
                        r.left <= 0 && int64_t(r.bottom) <= int64_t(psd.height) &&
                        int64_t(r.right) <= int64_t(psd.width);
    if (!inside) {
        drawMerged(psd);
        return kPSDSuccess;
    }
    psd.canvas.create(psd.documentRect());
    compositePSDLayer(psd, found, psd.canvas);
    moveCanvasToDocument(psd);
    return kPSDSuccess;
}

int drawPSD(PSDFile& psd, const PSDText& layerName, const PSDText& alphaName) {
    // The alpha name alone decides the mode. Either way a name that matches nothing ends in
    // kPSDReadError, and otherwise the picture is left in psd.canvas.
    if (isText(alphaName, "KovaSingleLayer")) {
        return drawPSDSingleLayer(psd, layerName);
    }
    return drawPSDSelection(psd, layerName, alphaName);
}

} // namespace KUtils
