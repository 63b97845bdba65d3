// The car paint's procedural flake map: flakes scattered over a square, tileable domain by a
// seeded hash, indexed in a point tree, and rasterised in parallel into 8-bit mip-mapped
// bitmaps. Every flake has one of 36 orientations. Simple filtering keeps one bitmap holding the
// nearest flake's encoded normal in every texel and the coverage in alpha; directional filtering
// keeps nine bitmaps with one channel per orientation bin (set where a flake of that bin covers
// the texel) and a tenth with the coverage, so that mip levels give the share of a footprint
// each orientation covers.
#pragma once

#include "core/multi_threaded_for.h"
#include "core/pool_set.h"
#include "texture/buffers/mip_map_buffer.h"

#include <cstdint>
#include <vector>

namespace KUtils {

// The flake parameters of one material, filled before each build.
struct FlakeDistribution {
    float density = 0.0f;
    float scale = 0.0f;
    float invScale = 0.0f; // 0 when scale <= 1e-9
    float size = 0.0f;     // the flake diameter in cells
    float invSize = 0.0f;  // 0 when size <= 1e-9
    int32_t flag = 0;
    // The Poisson cumulative distribution of flakes per cell for the mean max(density, 0.05):
    // cdf[k] = P(N <= k); cdf[10] is 1.
    double cdf[11] = {};

    void setup(float density, float scale, float size, int32_t flag);
};

struct FlakeRecord {
    float position[3]; // z is 0
    float normal[3];   // (0, 0, 1), not read
    float weight;      // 0, not read
    uint32_t seed;
};

// The map's hash step: s · 1217 + 179424671 on wrapping 32-bit arithmetic.
constexpr uint32_t flakeHashStep(uint32_t s) {
    return s * 1217u + 179424671u;
}

constexpr double kFlakeTwoTo32 = 4294967296.0;

// Places the flakes of a map of n cells a side and margin flakeSize / n and hands every stored
// record to store, in order: cell rows, columns, the cell's flakes, then the copies at
// dx = -1, 0, 1 and inside dy = -1, 0, 1 that fall strictly within the margin around the unit
// square. Answers the number of flakes placed (before their copies).
template <class Store>
int64_t placeFlakeRecords(const FlakeDistribution& distribution, int n, float flakeSize,
                          uint32_t seed, Store&& store) {
    if (double(distribution.density) <= 1e-6 || n <= 0) {
        return 0;
    }
    const float invN = 1.0f / float(n);
    const float margin = flakeSize / float(n);
    int64_t placed = 0;
    for (uint32_t r = 0; r < uint32_t(n); ++r) {
        for (uint32_t c = 0; c < uint32_t(n); ++c) {
            const uint32_t h = (3u * seed - r) * 0x127EFB9u +
                               ((8u * c) ^ (r >> 2) ^ c ^ r) * 0x10BD0BEBu - 0x15669C9Fu;
            uint32_t s = flakeHashStep(((h ^ seed) * 2u) ^ h);
            const double u = double(s) / kFlakeTwoTo32;
            int flakes = 0;
            for (int k = 1; k <= 9; ++k) {
                flakes += u > distribution.cdf[k] ? 1 : 0;
            }
            for (int f = 0; f < flakes; ++f) {
                const uint32_t s1 = flakeHashStep(s);
                const uint32_t s2 = flakeHashStep(s1);
                const uint32_t s3 = flakeHashStep(s2);
                const float x = float(double(s1) / kFlakeTwoTo32 + double(c)) * invN;
                const float y = float(double(s2) / kFlakeTwoTo32 + double(r)) * invN;
                ++placed;
                for (int dx = -1; dx <= 1; ++dx) {
                    for (int dy = -1; dy <= 1; ++dy) {
                        const float px = x + float(dx), py = y + float(dy);
                        if (-margin < px && px < 1.0f + margin && -margin < py &&
                            py < 1.0f + margin) {
                            store(FlakeRecord{{px, py, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.0f, s3});
                        }
                    }
                }
                s = s3;
            }
        }
    }
    return placed;
}

// The orientation bin (0 to 35) of a flake's seed.
int flakeBinOf(uint32_t seed);

// The concentric map of (p, q) in the unit square to (e1, e2) in the unit disc.
void concentricDiskMap(float p, float q, float* e1, float* e2);

// The normal (g·e1, g·e2, z) of the table point (p, q): the disc point lifted to the hemisphere
// by the equal-area map, z = 1 - (e1² + e2²), g = √(z + 1).
void flakeNormalOf(float p, float q, float* normal);

class FlakesMap : public MultiThreadedFor {
public:
    static constexpr int32_t kDirectionalBins = 36;
    static constexpr int32_t kDirectionalBitmaps = 10; // nine of four bins, then the coverage

    using Bitmap = MipMapBmpBuf<RGB32Bmp>;

    FlakesMap() = default;
    ~FlakesMap() override;
    FlakesMap(const FlakesMap&) = delete;
    FlakesMap& operator=(const FlakesMap&) = delete;

    // Frees the previous maps and builds new ones for mapSize / 4 cells a side on
    // getNumThreads() threads of the manager (null: on the calling thread), which waits. The
    // flake size is distribution.size. Throws ExceptionMsg when a pool block cannot be
    // allocated; the map is then left without bitmaps.
    void build(const FlakeDistribution& distribution, ThreadManager* threadManager, int mapSize,
               int filtering, uint32_t seed);
    // The same on a given number of threads (at least 1).
    void buildOnThreads(const FlakeDistribution& distribution, ThreadManager* threadManager,
                        int mapSize, int filtering, uint32_t seed, int threadCount);

    // Rasterises texel rows 4·item to 4·item + 3.
    void process(int item, int threadIndex);
    void processItem(int32_t item, std::atomic<int32_t>* stopFlag, int32_t threadIndex,
                     int32_t threadCount) override {
        process(item, threadIndex);
    }

    // Deletes every bitmap, frees the pointer array and the orientation table; bins becomes 0.
    void freeMaps();
    // 0 without bitmaps, else the bytes of all their level images.
    int64_t memUsage();

    // The nearest record to (x, y) in the plane (squared distance in x and y) and its squared
    // distance in *distance2, or null when the tree is empty. stack: room for the tree's depth
    // plus 5 entries. While the tree exists only (during a build).
    const FlakeRecord* findNearest(float x, float y, float* distance2,
                                   const PointTreeNode** stack) const;

    // Bitmaps held (0, 1 or 10) and one of them.
    int32_t bitmapCount() const { return bitmaps ? m_bitmapCount : 0; }
    Bitmap* bitmap(int k) const {
        return bitmaps && k >= 0 && k < m_bitmapCount ? bitmaps[k] : nullptr;
    }

    int32_t bins = 0;          // 0 simple, 36 directional
    int32_t cellsPerSide = 0;  // n
    int32_t texelsPerSide = 0; // S = 4n
    Bitmap** bitmaps = nullptr;
    float (*orientationTable)[2] = nullptr; // entry 6i + j: ((2i + 1)/12, (2j + 1)/12)
    PoolSet<FlakeRecord> tree;
    int32_t useLocks = 0;
    float flakeSize = 0.0f;
    int32_t filtering = 0;
    uint64_t buildMemory = 0; // bytes the tree's pools held once the tree was built

    // What the last build placed: flakes before their wrapped copies, and records stored.
    int64_t placedFlakes = 0;
    int64_t storedRecords = 0;

private:
    void placeFlakes(const FlakeDistribution& distribution, uint32_t seed);

    int32_t m_bitmapCount = 0;
    std::vector<const PointTreeNode*> m_stacks; // one search stack per worker, during a build
    size_t m_stackStride = 0;
    // The simple-filtering texel of every bin: the encoded normal, alpha left to the caller.
    float m_binTexels[kDirectionalBins][3] = {};
};

} // namespace KUtils
