// The render loop: 16 x 16 tiles on N threads (1..64), taken in order from one counter; each
// pixel takes spp samples, sample s at (i + u0, j + u1) with u from dimensions 0 and 1 and the
// shutter time from dimension 2; the pixel is the mean of its samples. Every sample's contexts
// are released at its end (the ones a BSDF forgot are counted as leaked). The progress callback
// gets the tile count as its total and each finished tile; once it answers isAborted no tile
// is started.
#pragma once

#include "core/progress_callback.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"

#include <cstdint>

namespace KUtils {

struct RenderJobResult {
    bool aborted = false;
    ContextCounters contexts; // summed over the threads
    uint64_t rays = 0;
    // Values BSDFs answered that could not be used (renderer.h), reported once through the
    // renderer's sink.
    uint64_t droppedShading = 0;
};

class RenderJob {
public:
    static constexpr int kTile = 16;
    RenderJob(KovaRenderer& renderer, const RenderCamera& camera)
        : renderer_(renderer), camera_(camera) {}
    // Threads outside 1..64 are clamped into it.
    RenderJobResult run(FrameBuffer& out, int spp, int threads,
                        ProgressCallback* progress = nullptr);

private:
    KovaRenderer& renderer_;
    const RenderCamera& camera_;
};

} // namespace KUtils
