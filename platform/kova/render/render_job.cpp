#include "platform/kova/render/render_job.h"

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/sampler.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace KUtils {

RenderJobResult RenderJob::run(FrameBuffer& out, int spp, int threads, ProgressCallback* progress) {
    threads = std::clamp(threads, 1, int(kMaxTraceThreads));
    spp = std::max(spp, 1);
    int width = std::min(out.width(), camera_.width());
    int height = std::min(out.height(), camera_.height());
    int tilesX = (width + kTile - 1) / kTile, tilesY = (height + kTile - 1) / kTile;
    int total = tilesX * tilesY;
    std::atomic<int> next{0}, done{0};
    std::atomic<bool> aborted{false};
    std::mutex progressMutex;
    std::vector<std::unique_ptr<KovaThreadData>> data;
    for (int t = 0; t < threads; ++t) {
        data.push_back(std::make_unique<KovaThreadData>(uint32_t(t), 0));
    }

    auto work = [&](int t) {
        KovaThreadData& td = *data[size_t(t)];
        for (int tile; !aborted.load() && (tile = next.fetch_add(1)) < total;) {
            int x0 = (tile % tilesX) * kTile, y0 = (tile / tilesX) * kTile;
            for (int y = y0; y < std::min(y0 + kTile, height); ++y) {
                for (int x = x0; x < std::min(x0 + kTile, width); ++x) {
                    double r = 0, g = 0, b = 0, a = 0;
                    for (int s = 0; s < spp; ++s) {
                        KovaContext* ctx = td.acquireContext(false);
                        ctx->init(&td, &renderer_);
                        ctx->pixel[0] = x;
                        ctx->pixel[1] = y;
                        ctx->sampleIndex = s;
                        double sx = x + DMCSampler::getDMCParam(*ctx, 0);
                        double sy = y + DMCSampler::getDMCParam(*ctx, 1);
                        ctx->shutterTime = DMCSampler::getDMCParam(*ctx, 2);
                        ctx->setTime(ctx->shutterTime);
                        ctx->imageSample[0] = sx;
                        ctx->imageSample[1] = sy;
                        CameraRay ray = camera_.screenRay(sx, sy);
                        ctx->setRay(ray.origin, ray.dir, 0.0f, 1e18f);
                        ctx->dPdx = ray.dOdx;
                        ctx->dPdy = ray.dOdy;
                        ctx->dDdx = ray.dDdx;
                        ctx->dDdy = ray.dDdy;
                        ctx->rayFlags = kRayCamera;
                        ctx->trace();
                        r += ctx->resultColor.r;
                        g += ctx->resultColor.g;
                        b += ctx->resultColor.b;
                        a += (ctx->resultOpacity.r + ctx->resultOpacity.g + ctx->resultOpacity.b) /
                             3.0;
                        td.releaseContext(ctx);
                        td.releaseOutstanding();
                    }
                    out.setPixel(x, y, {float(r / spp), float(g / spp), float(b / spp)},
                                 float(a / spp));
                }
            }
            int finished = done.fetch_add(1) + 1;
            if (progress) {
                std::lock_guard<std::mutex> lock(progressMutex);
                if (!progress->progress(finished, total)) {
                    aborted.store(true);
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) {
        pool.emplace_back(work, t);
    }
    work(0);
    for (std::thread& th : pool) {
        th.join();
    }
    RenderJobResult result;
    result.aborted = aborted.load();
    for (const auto& td : data) {
        const ContextCounters& c = td->counters();
        result.contexts.live += c.live;
        result.contexts.spawned += c.spawned;
        result.contexts.released += c.released;
        result.contexts.leaked += c.leaked;
        result.rays += td->rayStatistics;
    }
    return result;
}

} // namespace KUtils
