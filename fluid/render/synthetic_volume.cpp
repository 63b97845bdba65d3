/*
 * Fills a sphere of smoke into a new frame and binds a frame's channel to a volume shader. build
 * makes the grid and its world-to-grid transform, then hands both to bindProbeVolume, which also
 * takes a frame from elsewhere. The shader keeps a pointer to the frame, which SyntheticSphere
 * owns.
 */
#include "fluid/render/synthetic_volume.h"

#include "fluid/volume/volume_flags.h"

#include <algorithm>
#include <cmath>

namespace TrnRender {

using namespace TrnVolume;

bool bindProbeVolume(VolumeShaderKova& shader, TorvaneFrameData& frame, int channel,
                     const GridTM& worldToGrid, bool surface, float level) {
    int32_t size[3];
    frame.getGridSize(size);
    if (size[0] < 1 || size[1] < 1 || size[2] < 1) {
        return false;
    }
    // The grid and the channel are checked before the release, so a failed bind leaves the shader
    // as it was.
    ChannelSlot* slot = frame.getChannel(channel);
    if (!slot || !slot->present) {
        return false;
    }
    static_cast<VolumeShaderBase&>(shader).release();
    shader.setGridSize(size);
    shader.setTransforms(worldToGrid, worldToGrid, GridTM::identity());
    shader.VolumeShader::flags = kVolFlagSegmentLighting | kVolFlagGridSet | kVolFlagDiffuse |
                                 (surface ? kVolFlagIsosurface : 0u);
    shader.params.smokeTranspLog = std::log(0.92f);
    shader.params.surfLevel = level;
    shader.params.simpleColor[0] = shader.params.simpleColor[1] = shader.params.simpleColor[2] =
        1.0f;
    shader.channels[kSlotTransparency].share(*slot);
    shader.channels[kSlotSurface].share(*slot);
    shader.channelFrames[kSlotTransparency] = &frame;
    shader.channelFrames[kSlotSurface] = &frame;
    shader.computeWorldBounds(false);
    return true;
}

bool SyntheticSphere::build(VolumeShaderKova& shader, int n, float worldSize, bool surface) {
    // Written as a negated comparison so that a NaN size is refused too.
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
                // With n = 10, R is 3.5 and edge is 1: density is 1 up to r = 3.5, 0.5 at r = 4
                // and 0 from r = 4.5.
                v[(int64_t(z) * n + y) * n + x] = std::clamp((R + edge - r) / edge, 0.0f, 1.0f);
            }
        }
    }
    GridTM w2g;
    // With n = 4 and worldSize = 2, s is 2 and c is 2, so world -1 maps to cell 0 and world 1 to
    // cell 4.
    const float s = float(n) / worldSize;
    w2g.axis[0] = {s, 0, 0};
    w2g.axis[1] = {0, s, 0};
    w2g.axis[2] = {0, 0, s};
    w2g.t = {c, c, c};
    return bindProbeVolume(shader, *frame, GridChannels::Smoke, w2g, surface, 0.5f);
}

} // namespace TrnRender
