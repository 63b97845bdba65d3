/*
 * Averages a sampler's colours over a fixed number of draws, and keeps a mutex-guarded list of
 * photon starts. Both turn away non-finite input before it can spoil a sum or the list. Each
 * counts its rejects in an atomic, one program-wide and one per log.
 */
#include "platform/kova/render/light_interface.h"

#include "platform/kova/render/kova_context.h"

#include <cmath>

namespace KUtils {

namespace {

std::atomic<uint64_t> gAdaptiveDropped{0};

bool finiteColour(const Color& c) {
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}

bool finiteVector(const Vector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

uint64_t adaptiveDropped() {
    return gAdaptiveDropped.load();
}

void runAdaptive(Color& out, AdaptiveColorSampler& sampler, KovaContext& ctx, KovaContext* child,
                 int sampleCount, int tag) {
    out = Color();
    if (sampleCount <= 0) {
        return;
    }
    // Past the Sobol' dimensions: hashed values, a block of 4096 per tag.
    uint32_t key = uint32_t(tag) * 2654435761u;
    // Tag -1 wraps to key 1640531535, giving base 1000 + 31535 * 4096 = 129168360; the largest
    // base, 409596904, still fits an int.
    int base = 1000 + int(key % 100000u) * 4096;
    double r = 0, g = 0, b = 0;
    for (int i = 0; i < sampleCount; ++i) {
        // Past 4096 samples the dimensions repeat instead of running into the next block.
        float u = ctx.getDMCParam(base + (i % 4096));
        Color c;
        bool valid = true;
        sampler.sample(c, ctx, child, u, valid);
        if (!valid) {
            continue;
        }
        if (!finiteColour(c)) {
            gAdaptiveDropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        r += c.r;
        g += c.g;
        b += c.b;
    }
    // Skipped samples still count in the divisor: 3 kept of 4 are divided by 4.
    float w = 1.0f / float(sampleCount);
    sampler.scale(w);
    out = {float(r * w), float(g * w), float(b * w)};
}

void PhotonLog::startPhoton(KovaContext&, Vector position, Vector direction, float time,
                            Color power, int flags) {
    if (!finiteColour(power) || !finiteVector(position) || !finiteVector(direction)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({position, direction, time, power, flags});
}

std::vector<PhotonRecord> PhotonLog::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

void PhotonLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The dropped_ count survives a clear.
    records_.clear();
}

} // namespace KUtils
