// Drawing a parsed Photoshop document into its canvas: the merged image, a top-level layer
// group composited with blend modes, opacities, masks, clipping and pass-through groups, or one
// layer alone.
#pragma once

#include "core/image/psd/psd_reader.h"

namespace KUtils {

// What the caller's two names come to: the layer name and alpha name that are drawn with, and
// whether one layer is drawn alone (the alpha name "KovaSingleLayer").
struct PSDSelection {
    PSDText layerName;
    PSDText alphaName;
    bool singleLayer = false;
};
PSDSelection psdSelection(const PSDText& layerName, const PSDText& alphaName);

// The merged channel that holds the named alpha channel, or -1.
int psdAlphaIndex(const PSDFile& psd, const PSDText& alphaName);

// Draws the caller's choice into psd.canvas: a status (0, or 2 when the layer is not found).
int drawPSD(PSDFile& psd, const PSDText& layerName, const PSDText& alphaName);
int drawPSDSelection(PSDFile& psd, const PSDText& layerName, const PSDText& alphaName);
int drawPSDSingleLayer(PSDFile& psd, const PSDText& layerName);

// Parents and child lists (bottom to top) of every layer record.
void buildPSDLayerTree(PSDFile& psd);
// The union of the children's rectangles, recursively; stored in each group's bounds.
PSDRect computePSDGroupBounds(PSDFile& psd, int group);

void compositePSDGroup(PSDFile& psd, int group, PSDPlanes& target);
void compositePSDLayer(PSDFile& psd, int layer, PSDPlanes& target);

// The product of the masks that apply to the layer at the pixel: its own, then those of the
// pass-through groups around it.
float psdMaskFactor(const PSDFile& psd, int layer, int64_t row, int64_t column);

// A blend mode's colour B(Cb, Cs) for the three components (values 0..1).
using PSDBlendFunction = void (*)(const float* cb, const float* cs, float* out);
struct PSDBlendMode {
    char key[5];
    PSDBlendFunction function;
    bool separable; // false for hue, saturation, colour and luminosity
};
// The entry of the key; "norm" for a key that is not in the table.
const PSDBlendMode& psdBlendMode(const std::array<char, 4>& key);
constexpr int kPSDBlendModeCount = 24;
extern const PSDBlendMode kPSDBlendModes[kPSDBlendModeCount];

// One pixel blended: backdrop (cb, ab) and source (cs, as) give the result colour and alpha.
void psdBlendPixel(const PSDBlendMode& mode, const float* cb, float ab, const float* cs, float as,
                   float* out, float& alphaOut);

void psdRGBToHSL(const float* rgb, float& h, float& s, float& l);
void psdHSLToRGB(float h, float s, float l, float* rgb);

// The dissolve pattern's generator: the same sequence on every run and every thread.
class PSDDissolveRandom {
public:
    static constexpr uint32_t kSeed = 737893334u;
    explicit PSDDissolveRandom(uint32_t seed = kSeed) : m_state(seed) {}
    int next() {
        m_state = m_state * 214013u + 2531011u;
        return int((m_state >> 16) & 0x7FFF);
    }
    // The threshold a pixel's coverage is compared with: 0 .. 1 in steps of 0.001.
    float threshold() { return float(next() % 1001) * 0.001f; }

private:
    uint32_t m_state;
};

} // namespace KUtils
