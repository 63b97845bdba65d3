// The kova fluid render pictures beyond the plain march: the isosurface of the surface source
// with its normals as colours, and overlapping copies of a grid shaded segment by segment.
#pragma once

#include "tools/kova/fluid/fluid_render_view.h"

#include <vector>

namespace kovatool {

// Each pixel's ray (as renderView's) meets the isosurface at the shader's surfLevel or not:
// normal n as colour 0.5 + 0.5 n where it does, black where it does not. meanTransmittance is
// the share of pixels that miss.
ViewResult renderIsosurface(const TrnVolume::VolumeShader& shader, const ViewOptions& options);

// A copy of the grid in the world: its corner and its cell size in world units.
struct GridPlacement {
    TrnVolume::Vector corner;
    float cell = 1.0f;
};

// The copies (each shader placed by its transforms as given) seen along the view axis across
// the world box of all of them: every pixel one segment through VolumeInstancesTree's segment
// shading, lit by the directional light of options.
ViewResult renderSegments(const std::vector<const TrnVolume::VolumeShader*>& copies,
                          const std::vector<GridPlacement>& placements, const ViewOptions& options);

} // namespace kovatool
