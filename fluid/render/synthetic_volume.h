// Volumes for the render probe and the tests: a frame's channel put into a volume primitive as
// its smoke and surface source, and a sphere of smoke built in memory.
#pragma once

#include "fluid/cache/frame_data.h"
#include "fluid/render/volume_primitive.h"

#include <memory>

namespace TrnRender {

// Puts channel `channel` of the frame into the (released) shader as its smoke density and
// surface source: constant white smoke of transparency 0.92 per cell at density 1, the surface
// at `level`, the isosurface mode when surface is set, world-to-grid as given, world bounds
// computed. The frame must outlive the shader's use of it. False when the frame has no grid or
// no such channel.
bool bindProbeVolume(VolumeShaderKova& shader, TorvaneFrameData& frame, int channel,
                     const GridTM& worldToGrid, bool surface, float level);

struct SyntheticSphere {
    // A grid of n cells a side over [-worldSize / 2, worldSize / 2]^3: smoke of density 1 within
    // 0.35 n cells of the centre falling to 0 over 0.1 n, bound through bindProbeVolume with the
    // surface at 0.5. False when n is outside 2..1024 or the grid cannot be allocated.
    bool build(VolumeShaderKova& shader, int n, float worldSize, bool surface);

    std::unique_ptr<TorvaneFrameData> frame;
};

} // namespace TrnRender
