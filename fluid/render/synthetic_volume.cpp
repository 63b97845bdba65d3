#include "fluid/render/synthetic_volume.h"

#include "fluid/volume/volume_flags.h"

#include <algorithm>
#include <cmath>

namespace TrnRender {

bool SyntheticSphere::build(VolumeShaderKova& shader, int n, float worldSize, bool surface) {
    using namespace TrnVolume;
    if (n < 2 || n > 1024 || !(worldSize > 0.0f)) {
        return false;
    }
    frame = std::make_unique<TorvaneFrameData>();
    frame->gridSize[0] = frame->gridSize[1] = frame->gridSize[2] = n;
    ChannelSlot& smoke = frame->slots[GridChannels::Smoke];
    if (!smoke.allocate(frame->gridSize)) {
        return false;
    }
    frame->channelMask |= 1 << GridChannels::Smoke;
    float* v = smoke.values();
    const float c = 0.5f * float(n), R = 0.35f * float(n), edge = 0.1f * float(n);
    for (int z = 0; z < n; ++z) {
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const float dx = float(x) + 0.5f - c, dy = float(y) + 0.5f - c,
                            dz = float(z) + 0.5f - c;
                const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                v[(int64_t(z) * n + y) * n + x] = std::clamp((R + edge - r) / edge, 0.0f, 1.0f);
            }
        }
    }
    static_cast<VolumeShaderBase&>(shader).release();
    const int size[3] = {n, n, n};
    shader.setGridSize(size);
    GridTM w2g;
    const float s = float(n) / worldSize;
    w2g.axis[0] = {s, 0, 0};
    w2g.axis[1] = {0, s, 0};
    w2g.axis[2] = {0, 0, s};
    w2g.t = {c, c, c};
    shader.setTransforms(w2g, w2g, GridTM::identity());
    shader.VolumeShader::flags = kVolFlagSegmentLighting | kVolFlagGridSet | kVolFlagDiffuse |
                                 (surface ? kVolFlagIsosurface : 0u);
    shader.params.smokeTranspLog = std::log(0.5f);
    shader.params.surfLevel = 0.5f;
    shader.params.simpleColor[0] = shader.params.simpleColor[1] = shader.params.simpleColor[2] =
        1.0f;
    shader.channels[kSlotTransparency].share(smoke);
    shader.channels[kSlotSurface].share(smoke);
    shader.channelFrames[kSlotTransparency] = frame.get();
    shader.channelFrames[kSlotSurface] = frame.get();
    shader.computeWorldBounds(false);
    return true;
}

} // namespace TrnRender
