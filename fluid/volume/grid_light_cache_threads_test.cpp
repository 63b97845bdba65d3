/*
 * Checks that cached light depends on the cell alone, not on which thread lights it or when. The
 * same points are looked up by one thread and then by eight, with the cache cleared before each
 * run, and the results must match exactly.
 */
#include "fluid/volume/grid_light_cache.h"

#include "fluid/volume/illuminator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

using namespace TrnVolume;

namespace {

// Light that depends on the point and on the random stream of the gather, so the cell's seed
// decides the stored value.
class NoisyLight : public VolumeShader::Illuminator {
public:
    // The cache sets randomState to the cell's seed before a gather, so this noise repeats for a
    // cell whichever thread asks.
    AColor& gatherLight(AColor& out, const Vector& p, const AColor& d, void*, void*) override {
        const float n = random();
        out = {d.r * (p.x + n), d.g * (p.y + n), d.b * (p.z + n), d.a};
        return out;
    }
};

std::vector<AColor> lookAll(VolumeShader& shader, const std::vector<Vector>& points, int threads) {
    auto* cache = static_cast<VolumeShader::TrnGridLightCacheBasic*>(shader.lightCache);
    cache->clear();
    std::vector<AColor> out(points.size());
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            NoisyLight il;
            // Each thread starts from a different state, so a gather that used it instead of the
            // cell's seed would change the result.
            il.randomState = uint32_t(k) * 7919u;
            // Threads take interleaved points, with eight of them thread 3 takes 3, 11, 19, so no
            // two write the same element of out.
            for (size_t i = size_t(k); i < points.size(); i += size_t(threads)) {
                cache->lookup(out[i], shader, points[i], il);
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
    return out;
}

} // namespace

TEST(GridLightCacheThreads, OrderAndThreadsDoNotChangeTheLight) {
    VolumeShader shader;
    const int size[3] = {12, 10, 8};
    shader.setGridSize(size);
    ASSERT_TRUE(shader.lightCache->allocateGridLightCache(shader, size));
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> d(0.0f, 12.0f);
    std::vector<Vector> points(4000);
    for (Vector& p : points) {
        // The draws are scaled to the 12 by 10 by 8 grid; 4000 points over 960 cells make threads
        // meet at the same corners.
        p = {d(rng), d(rng) * 10.0f / 12.0f, d(rng) * 8.0f / 12.0f};
    }
    const std::vector<AColor> one = lookAll(shader, points, 1);
    const std::vector<AColor> eight = lookAll(shader, points, 8);
    for (size_t i = 0; i < points.size(); ++i) {
        ASSERT_EQ(one[i], eight[i]) << i;
    }
}
