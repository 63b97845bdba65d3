/*
 * Renders a frame by handing 16 x 16 tiles to worker threads through an atomic counter and
 * averaging each pixel's samples into the frame buffer. run first publishes the camera and
 * sequence data on the renderer, creates the extra planes and the thread data, and only then
 * starts the workers, which write planes through stored pointers. For each sample a worker starts
 * a context at the camera, traces it and reads colour, opacity and plane values before releasing
 * it. One thread builds all sums of a pixel in sample order, so the order of addition does not
 * depend on the thread count.
 */
#include "platform/kova/render/render_job.h"

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/module_channels.h"
#include "platform/kova/render/sampler.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KUtils {

namespace {

// A plane the job fills from each sample's camera context.
struct PlaneSpec {
    int alias;     // built-in channel kind, or kLightSelectAlias
    int entry;     // light-select entry
    int component; // 0..2
    bool nearest;  // the nearest sample's value instead of the mean
    std::string name;
    std::vector<float>* plane = nullptr;
};

float component(const Color& c, int k) {
    return k == 0 ? c.r : k == 1 ? c.g : c.b;
}

float sampleValue(const KovaRenderer& renderer, const KovaContext& ctx, const PlaneSpec& p) {
    switch (p.alias) {
    case kAliasNormal: {
        Vector n = ctx.hasHit ? ctx.shadingNormal : Vector();
        return p.component == 0 ? n.x : p.component == 1 ? n.y : n.z;
    }
    case kAliasZDepth:
        return ctx.hasHit ? ctx.hitDist : 0.0f;
    case kAliasVelocity: {
        Vector v = ctx.hasHit ? renderer.velocityOf(ctx) : Vector();
        return p.component == 0 ? v.x : p.component == 1 ? v.y : v.z;
    }
    case kAliasObjectId:
        return renderer.objectIdOf(ctx);
    case kAliasDiffuseFilter:
        return component(ctx.parts.diffuse, p.component);
    case kAliasLighting:
        return component(ctx.parts.lighting, p.component);
    case kAliasGI:
        return component(ctx.parts.gi, p.component);
    case kAliasReflection:
        return component(ctx.parts.reflection, p.component);
    case kLightSelectAlias:
        // lightingResults holds four floats per entry, so entry 1, component 2 is read at index 6.
        // An entry whose written bit is clear counts as 0 instead of being read.
        return ctx.lightingResults && ((ctx.writtenChannelMask >> p.entry) & 1)
                   ? ctx.lightingResults[p.entry * 4 + p.component]
                   : 0.0f;
    default:
        return 0.0f;
    }
}

std::vector<PlaneSpec> planesOf(KovaRenderer& renderer, FrameBuffer& out) {
    std::vector<PlaneSpec> planes;
    static const char* kSuffix[3] = {".R", ".G", ".B"};
    if (RenderChannelTable* list = renderer.channels) {
        for (int i = 0; i < list->getChannelCount(); ++i) {
            const char* name = list->getChannelName(i);
            int alias = list->getChannelAlias(i);
            // A built-in name without an alias gets its alias here, so a plain "normal" is handled
            // as 131; the list itself is left unchanged.
            if (!alias && name) {
                alias = builtInChannelAlias(name);
            }
            // Channels of other aliases are the modules' (module_channels.h).
            if (!name || alias == 0 || alias == kLightSelectAlias || list->isLightSelect(i) ||
                !builtInChannelName(alias)[0]) {
                continue;
            }
            // Depth and object id take one plane without a suffix and keep the nearest sample,
            // since the mean of two ids, say 2 and 4, would name a third object.
            bool scalar = alias == kAliasZDepth || alias == kAliasObjectId;
            bool nearest = scalar;
            for (int k = 0; k < (scalar ? 1 : 3); ++k) {
                std::string plane = scalar ? std::string(name) : std::string(name) + kSuffix[k];
                planes.push_back({alias, 0, k, nearest, plane});
            }
        }
    }
    for (const auto& [name, entry] : renderer.lightSelectPlanes) {
        // entry is a bit position in the 64-bit channel masks; shifting by a negative amount or by
        // 64 or more is undefined.
        if (entry < 0 || entry >= 64) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            planes.push_back({kLightSelectAlias, entry, k, false, "ls_" + name + kSuffix[k]});
        }
    }
    // Made first, then found: making a plane moves the others.
    for (PlaneSpec& p : planes) {
        out.channel(p.name);
    }
    for (PlaneSpec& p : planes) {
        p.plane = &out.channel(p.name);
    }
    return planes;
}

} // namespace

RenderJobResult RenderJob::run(FrameBuffer& out, int spp, int threads, ProgressCallback* progress) {
    threads = std::clamp(threads, 1, int(kMaxTraceThreads));
    spp = std::max(spp, 1);
    renderer_.view = camera_.view();
    renderer_.settings.renderThreads = threads;
    int width = std::min(out.width(), camera_.width());
    int height = std::min(out.height(), camera_.height());
    // The frame's sequence data, seen by every context made from here on (kova_context.h).
    RenderSequenceData sequence(renderer_, CameraView::from(renderer_.view, renderer_.originOffset,
                                                            renderer_.region, renderer_.frameNumber,
                                                            renderer_.frameTime));
    renderer_.renderSequence = &sequence;
    // The renderer holds a pointer to a local of this function. This object is declared after
    // sequence, so it is destroyed first and clears the pointer while the sequence still exists,
    // on an exception as well.
    struct SequenceReset {
        KovaRenderer& r;
        ~SequenceReset() { r.renderSequence = nullptr; }
    } sequenceReset{renderer_};
    // A render region renders its pixels only; the rest stays black.
    const RenderRegion& region = renderer_.region;
    const int xBegin = region.set ? region.left : 0;
    const int yBegin = region.set ? region.top : 0;
    // right and bottom are margins from the far edges. Overlapping margins give an empty range:
    // width 100, left 60 and right 50 make max(60, 50) = 60, equal to xBegin.
    const int xEnd = region.set ? std::max(xBegin, width - region.right) : width;
    const int yEnd = region.set ? std::max(yBegin, height - region.bottom) : height;
    // Rounded up so a partial tile at the edge counts: 24 x 16 pixels make 2 x 1 tiles. The grid
    // spans the whole frame even with a region, so tiles outside it are still taken and reported,
    // with no pixels rendered.
    int tilesX = (width + kTile - 1) / kTile, tilesY = (height + kTile - 1) / kTile;
    int total = tilesX * tilesY;
    std::atomic<int> next{0}, done{0};
    std::atomic<bool> aborted{false};
    std::mutex progressMutex;
    if (progress) {
        progress->setTotal(total);
        if (progress->isAborted()) {
            aborted.store(true);
        }
    }
    // One bit per light-select entry, handed to each sample's context as its enabled mask: entries
    // 0 and 1 give 3.
    uint64_t stamp = 0;
    for (const auto& [name, entry] : renderer_.lightSelectPlanes) {
        if (entry >= 0 && entry < 64) {
            stamp |= uint64_t(1) << entry;
        }
    }
    // Each thread owns threadDataCount thread data; its samples take them in turn. Indices run
    // over every thread's data (thread t owns t * count .. t * count + count - 1), so stores
    // kept per thread-data index are never shared by two threads.
    std::vector<std::unique_ptr<KovaThreadData>> data;
    const int dataCount = std::clamp(renderer_.settings.threadDataCount, 1, int(kMaxThreadData));
    for (int t = 0; t < threads; ++t) {
        for (int d = 0; d < dataCount; ++d) {
            data.push_back(
                std::make_unique<KovaThreadData>(uint32_t(t), uint32_t(t * dataCount + d)));
        }
    }
    // The modules' channels: one store per thread, planes NAME.R/.G/.B.
    const ModuleChannels moduleChannels(renderer_.channels);
    // Three pointers per slot in the order R, G, B, so slot k, component c sits at 3k + c, the
    // same index as in moduleSums.
    std::vector<std::vector<float>*> modulePlanes;
    for (const ModuleChannels::Slot& slot : moduleChannels.slots()) {
        for (const char* suffix : {".R", ".G", ".B"}) {
            out.channel(slot.name + suffix);
        }
    }
    // Found only after every plane is made: making a plane moves the others.
    std::vector<PlaneSpec> planes = planesOf(renderer_, out);
    for (const ModuleChannels::Slot& slot : moduleChannels.slots()) {
        for (const char* suffix : {".R", ".G", ".B"}) {
            modulePlanes.push_back(&out.channel(slot.name + suffix));
        }
    }

    const uint64_t droppedBefore = renderer_.droppedShading.load();
    auto work = [&](int t) {
        const size_t own = size_t(t) * size_t(dataCount);
        std::unique_ptr<unsigned char[]> block;
        RayChannelData store = moduleChannels.newStore(block);
        const size_t slotCount = moduleChannels.slots().size();
        std::vector<double> moduleSums(slotCount * 3);
        // The abort test comes before the counter, so a stopped worker claims no further tile. In
        // a grid 2 tiles wide, tile 3 starts at pixel (16, 16).
        for (int tile; !aborted.load() && (tile = next.fetch_add(1)) < total;) {
            int x0 = (tile % tilesX) * kTile, y0 = (tile / tilesX) * kTile;
            for (int y = std::max(y0, yBegin); y < std::min(y0 + kTile, yEnd); ++y) {
                for (int x = std::max(x0, xBegin); x < std::min(x0 + kTile, xEnd); ++x) {
                    double r = 0, g = 0, b = 0, a = 0;
                    std::vector<double> sums(planes.size(), 0.0);
                    std::fill(moduleSums.begin(), moduleSums.end(), 0.0);
                    float nearestDist = 1e30f;
                    for (int s = 0; s < spp; ++s) {
                        KovaThreadData& td = *data[own + size_t(s % dataCount)];
                        KovaContext* ctx = td.acquireContext(false);
                        // init comes first because startCameraSample reads the context's renderer;
                        // the mask and the channel store must be in place before trace shades.
                        ctx->init(&td, &renderer_);
                        startCameraSample(*ctx, camera_, x, y, s, spp);
                        ctx->enabledChannelMask = stamp;
                        if (slotCount) {
                            store.reset(0);
                            ctx->channelData = &store;
                            ctx->channelData2 = &store;
                            ctx->contextFlags |= kContextChannelData;
                        }
                        ctx->trace();
                        // Decided once per sample, so the nearest-kept planes and slots take their
                        // values from the same sample. The test is strict: at equal distances the
                        // earlier sample stays.
                        bool nearer = ctx->hasHit && ctx->hitDist < nearestDist;
                        if (nearer) {
                            nearestDist = ctx->hitDist;
                        }
                        for (size_t p = 0; p < planes.size(); ++p) {
                            float value = sampleValue(renderer_, *ctx, planes[p]);
                            // Nearest planes take a miss only from sample 0, as a starting value
                            // that a later hit replaces: a miss, then hits at 7, 5 and 6 leave the
                            // value of the hit at 5.
                            if (!planes[p].nearest) {
                                sums[p] += value;
                            } else if (nearer || (s == 0 && !ctx->hasHit)) {
                                sums[p] = value;
                            }
                        }
                        for (size_t k = 0; k < slotCount; ++k) {
                            const float* v = moduleChannels.value(store, int(k));
                            const bool keep = moduleChannels.slots()[k].accumulated;
                            for (size_t c = 0; c < 3; ++c) {
                                double& sum = moduleSums[3 * k + c];
                                if (keep) {
                                    sum += v[c];
                                } else if (nearer || (s == 0 && !ctx->hasHit)) {
                                    sum = v[c];
                                }
                            }
                        }
                        r += ctx->resultColor.r;
                        g += ctx->resultColor.g;
                        b += ctx->resultColor.b;
                        a += (ctx->resultOpacity.r + ctx->resultOpacity.g + ctx->resultOpacity.b) /
                             3.0;
                        // The results have been read by now. Releasing the sample's own context
                        // first leaves releaseOutstanding the contexts that shading did not give
                        // back.
                        td.releaseContext(ctx);
                        td.releaseOutstanding();
                    }
                    out.setPixel(x, y, {float(r / spp), float(g / spp), float(b / spp)},
                                 float(a / spp));
                    // The row length is the buffer's own, not the clamped width, as the buffer may
                    // be wider than the camera's view. Tiles do not overlap, so threads write
                    // different elements and need no lock.
                    size_t at = size_t(y) * size_t(out.width()) + size_t(x);
                    for (size_t p = 0; p < planes.size(); ++p) {
                        (*planes[p].plane)[at] = float(planes[p].nearest ? sums[p] : sums[p] / spp);
                    }
                    for (size_t k = 0; k < slotCount * 3; ++k) {
                        const bool keep = moduleChannels.slots()[k / 3].accumulated;
                        (*modulePlanes[k])[at] = float(keep ? moduleSums[k] / spp : moduleSums[k]);
                    }
                }
            }
            // fetch_add answers the count before this tile, hence the + 1. The lock lets one
            // worker at a time into the callback; after an abort, tiles already under way still
            // finish.
            int finished = done.fetch_add(1) + 1;
            if (progress) {
                std::lock_guard<std::mutex> lock(progressMutex);
                progress->reportProgress(finished);
                if (progress->isAborted()) {
                    aborted.store(true);
                }
            }
        }
    };
    // With more than one thread every one is a pool thread: work's captures live in this frame,
    // and the calling thread running work here would keep writing beside them, so every other
    // thread's read of a capture would miss.
    if (threads == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back(work, t);
        }
        // work refers to locals of this function, so all threads must end before it goes on; the
        // joins also let the counters below be read without a lock.
        for (std::thread& th : pool) {
            th.join();
        }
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
    result.droppedShading = renderer_.droppedShading.load() - droppedBefore;
    if (result.droppedShading && renderer_.sink) {
        renderer_.sink->report("%llu non-finite shading values dropped\n",
                               (unsigned long long)result.droppedShading);
    }
    return result;
}

} // namespace KUtils
