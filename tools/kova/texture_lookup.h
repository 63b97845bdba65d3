// kova texture lookup: interpolated and trilinear lookups on a generated texture.
#pragma once

#include "tools/kova/texture_pattern.h"

#include <string>
#include <vector>

namespace kovatool {

struct TexturePoint {
    float u = 0, v = 0;
    bool trilinear = false; // with the footprint (fu, fv)
    float fu = 0, fv = 0;
};

struct TextureLookupOptions {
    PatternSpec texture;
    std::vector<TexturePoint> points;
    int level = 0;
    int wrap = 1;
    int interpolation = 0;
};

// One line a point: the level used, then R G B A.
int textureLookup(const TextureLookupOptions& options);

} // namespace kovatool
