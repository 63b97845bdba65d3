// kova texture lookup: interpolated and trilinear lookups on a generated texture.
#pragma once

#include "tools/kova/command.h"
#include "tools/kova/texture/texture_source.h"

#include <string>
#include <vector>

namespace kovatool {

struct TexturePoint {
    float u = 0, v = 0;
    bool trilinear = false; // with the footprint (fu, fv)
    float fu = 0, fv = 0;
    bool filtered = false; // with the derivative vectors dx, dy
    float dux = 0, dvx = 0, duy = 0, dvy = 0;
};

// The filter of filteredLookup and its parameters.
struct TextureFilterOptions {
    std::string filter; // "", "box", "ewa", "probes" or "axis" (plane: also "trilinear", "all")
    float blur = 1.0f;
    float alpha = 2.0f;
    float maxAniso = 16.0f;
    bool singleLevel = false;
};

// The filter kind of a name (box 0, ewa 1, probes 2, axis 3), -1 for another.
int filterKindOf(const std::string& name);
// Binds the parameters (one setFilterParams) and the kind to the buffer.
void applyFilter(KUtils::MipMapBmpFloatBuf& buffer, const TextureFilterOptions& filter, int kind);
// Adds --blur, --alpha, --max-aniso and --single-level to app.
void addFilterOptions(CLI::App& app, TextureFilterOptions& filter);

struct TextureLookupOptions {
    SourceSpec texture;
    std::vector<TexturePoint> points;
    int level = 0;
    int wrap = 1;
    int interpolation = 0;
    TextureFilterOptions filter;
    int threads = 1;
};

// One line a point: the level used, then R G B A.
int textureLookup(const TextureLookupOptions& options);

} // namespace kovatool
