/*
 * Answers what shading code asks of the render as a whole: a process-wide bump switch, settings
 * objects looked up by id, and a gathered indirect light estimate. The estimate spawns rays about
 * the viewer-side normal, traces each through the context and averages the colours. Light-select
 * shares are summed beside the colour and scaled by the same factor, so both describe one mean.
 */
#include "platform/kova/render/sequence_data.h"

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/sampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace KUtils {

namespace {

// Relaxed access is enough because the flag stands alone and publishes no other data.
std::atomic<bool> gOldBumpRefl{false};

constexpr float kPi = 3.14159265358979f;

Vector normalised(Vector v) {
    const float l = std::sqrt(dot(v, v));
    return l > 0.0f ? v * (1.0f / l) : v;
}

Vector cosineAbout(Vector n, float u1, float u2) {
    // The helper axis must not be parallel to n, or the cross product vanishes. For n = (0.8, 0.6,
    // 0) the Y axis is taken, giving b1 = (0, 0, 1).
    const Vector t = std::fabs(n.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
    const Vector b1 =
        normalised(Vector(n.y * t.z - n.z * t.y, n.z * t.x - n.x * t.z, n.x * t.y - n.y * t.x));
    const Vector b2(n.y * b1.z - n.z * b1.y, n.z * b1.x - n.x * b1.z, n.x * b1.y - n.y * b1.x);
    const float r = std::sqrt(u1), phi = 2.0f * kPi * u2;
    // With u1 = 0.36, r is 0.6 and z 0.8. Directions follow the cosine, so draws need no weight of
    // their own.
    const float z = std::sqrt(std::max(0.0f, 1.0f - u1));
    return normalised(b1 * (r * std::cos(phi)) + b2 * (r * std::sin(phi)) + n * z);
}

// The cache's own draws: a block of dimensions apart from the BSDFs' and the lights'.
constexpr int kGICacheDims = 48;

} // namespace

bool getOldBumpRefl() {
    return gOldBumpRefl.load(std::memory_order_relaxed);
}

void setOldBumpRefl(bool on) {
    gOldBumpRefl.store(on, std::memory_order_relaxed);
}

void* KovaSequenceData::getInterface(int64_t id) {
    if (id == kChannelListId) {
        return channels;
    }
    if (id == kColorMappingId) {
        return &colorMapping;
    }
    return nullptr;
}

Color KovaSequenceData::giCacheColor(KovaContext& ctx, GICacheRecord& record) const {
    record.pass = 0;
    record.lightMask = 0;
    if (!giCache || !ctx.threadData) {
        return Color();
    }
    record.pass = 1;
    const Vector n = viewerNormal(ctx);
    const int count = std::max(giCacheSamples, 1);
    LightSelectLayerRecord shares;
    Color sum;
    for (int i = 0; i < count; ++i) {
        float u[2];
        // Dimensions stay within 48 to 63: draw 7 takes 62 and 63, draw 8 starts again at 48.
        DMCSampler::getDMCParams(ctx, kGICacheDims + 2 * (i % 8), 2, u);
        KovaContext* nc = ctx.newSpawnContext(int(kRayGI), Color{1, 1, 1}, kRayGI | kRaySpawned,
                                              cosineAbout(n, u[0], u[1]), -1);
        if (!nc) {
            continue;
        }
        nc->sampleSequenceIndex = kGICacheDims + 2 * i + ctx.dimensionBase;
        nc->sampleDensity = 1e18f; // the estimate stands alone: lights it reaches count whole
        shares.lightMask = 0;
        nc->drawnLightShares = ctx.enabledChannelMask ? &shares : nullptr;
        nc->trace();
        const Color c = nc->resultColor;
        if (std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b)) {
            sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
            for (int e = 0; e < 64; ++e) {
                const uint64_t bit = uint64_t(1) << e;
                if (shares.lightMask & bit) {
                    const Color& s = shares.colours[e];
                    Color& v = record.values[e];
                    // The first share overwrites, since values are not cleared on entry; only
                    // entries with a mask bit are valid.
                    v = record.lightMask & bit ? Color{v.r + s.r, v.g + s.g, v.b + s.b} : s;
                    record.lightMask |= bit;
                }
            }
        }
        ctx.releaseContext(nc);
    }
    // Refused and non-finite draws still count in the divisor, so they act as black.
    const float w = 1.0f / float(count);
    for (int e = 0; e < 64; ++e) {
        if (record.lightMask & (uint64_t(1) << e)) {
            record.values[e] = {record.values[e].r * w, record.values[e].g * w,
                                record.values[e].b * w};
        }
    }
    return {sum.r * w, sum.g * w, sum.b * w};
}

} // namespace KUtils
