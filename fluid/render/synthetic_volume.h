// A volume built in memory: an n^3 grid holding a sphere of smoke, centred at the world origin,
// for the render probe and the tests. The frame it binds stays with the builder.
#pragma once

#include "fluid/cache/frame_data.h"
#include "fluid/render/volume_primitive.h"

#include <memory>

namespace TrnRender {

struct SyntheticSphere {
    // Fills the shader: grid of n cells a side over [-worldSize / 2, worldSize / 2]^3, smoke
    // density 1 inside 0.35 n cells of the centre falling to 0 over 0.1 n, the surface level
    // 0.5 on the same channel; surface selects the isosurface mode. False when n < 2 or the
    // grid cannot be allocated.
    bool build(VolumeShaderKova& shader, int n, float worldSize, bool surface);

    std::unique_ptr<TorvaneFrameData> frame;
};

} // namespace TrnRender
