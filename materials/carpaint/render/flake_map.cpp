/*
 * Bakes randomly placed flakes into square bitmaps. A build places flake records in a point tree,
 * then workers look up the nearest flake for each texel and write either its normal with a
 * coverage alpha, or, with filtering on, a mark in the channel of its orientation bin plus a
 * coverage map. The tree lives only during the build; the bitmaps and the orientation table stay
 * until the next build or destruction. Bin numbers follow one 6 by 6 layout shared by the hash,
 * the table and the texel writer.
 */
#include "materials/carpaint/render/flake_map.h"

#include "core/point_tree.h"
#include "core/thread_count.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace KUtils {

namespace {

constexpr float kQuarterPi = 0.785398163397448309616f;

} // namespace

// Fills cdf with the running sum of the Poisson terms lambda^k * e^-lambda / k! for 0 to 10. A
// density of 1 gives cdf[0] = 0.368 and cdf[1] = 0.736.
void FlakeDistribution::setup(float densityValue, float scaleValue, float sizeValue,
                              int32_t flagValue) {
    density = densityValue;
    scale = scaleValue;
    // A scale or size near zero or below gets an inverse of 0 instead of a huge or infinite value.
    invScale = scaleValue <= 1e-9f ? 0.0f : 1.0f / scaleValue;
    size = sizeValue;
    invSize = sizeValue <= 1e-9f ? 0.0f : 1.0f / sizeValue;
    flag = flagValue;
    // The floor applies to the table only; the density field keeps the value given. A negative
    // lambda would give terms of alternating sign.
    const double lambda = double(std::max(densityValue, 0.05f));
    double sum = 0.0;
    double factorial = 1.0;
    for (int k = 0; k <= 10; ++k) {
        if (k > 0) {
            factorial *= double(k);
        }
        sum += 1.0 / (std::pow(lambda, -double(k)) * std::exp(lambda) * factorial);
        cdf[k] = sum;
    }
    // Gives the tail of counts above 10 to the last entry, so the table ends at exactly 1.
    cdf[10] = 1.0;
}

// Hashes the seed twice for a row and a column of the 6 by 6 grid: u1 = 0.5 and u2 = 0.9 give a =
// 3, b = 5 and bin 23. The limit of 5 covers a fraction that rounds up to 1.0 as a float.
int flakeBinOf(uint32_t seed) {
    const uint32_t t1 = flakeHashStep(seed);
    const uint32_t t2 = flakeHashStep(t1);
    const float u1 = float(double(t1) / kFlakeTwoTo32);
    const float u2 = float(double(t2) / kFlakeTwoTo32);
    const int a = std::min(int(std::floor(6.0f * u1)), 5);
    const int b = std::min(int(std::floor(6.0f * u2)), 5);
    return b + 6 * a;
}

// Maps the unit square to the unit disc, turning concentric squares into circles. The larger of
// the two centred coordinates sets the radius and picks one of four wedges, their ratio the angle:
// p = 0.5, q = 1 gives radius 1 at a quarter turn, so (0, 1).
void concentricDiskMap(float p, float q, float* e1, float* e2) {
    const float alpha = 2.0f * p - 1.0f;
    const float beta = 2.0f * q - 1.0f;
    // At the centre the first wedge would divide zero by zero.
    if (std::fabs(alpha) < 1e-6f && std::fabs(beta) < 1e-16f) {
        *e1 = 0.0f;
        *e2 = 0.0f;
        return;
    }
    float r, phi;
    if (alpha >= std::fabs(beta)) {
        r = alpha;
        phi = kQuarterPi * (beta / alpha);
    } else if (beta > alpha && beta >= -alpha) {
        r = beta;
        phi = kQuarterPi * (2.0f - alpha / beta);
    } else if (beta < -alpha && beta <= alpha) {
        r = -beta;
        phi = kQuarterPi * (6.0f - alpha / beta);
    } else {
        r = -alpha;
        phi = kQuarterPi * (4.0f + beta / alpha);
    }
    *e1 = r * std::cos(phi);
    *e2 = r * std::sin(phi);
}

// Lifts the disc point to a unit vector on the upper hemisphere, keeping equal areas equal. With
// squared radius r2, z is 1 - r2 and the horizontal part has squared length r2 * (2 - r2), which
// add up to length 1. The disc centre gives (0, 0, 1), its rim z = 0.
void flakeNormalOf(float p, float q, float* normal) {
    float e1, e2;
    concentricDiskMap(p, q, &e1, &e2);
    const float z = 1.0f - (e1 * e1 + e2 * e2);
    const float g = std::sqrt(z + 1.0f);
    normal[0] = g * e1;
    normal[1] = g * e2;
    normal[2] = z;
}

FlakesMap::~FlakesMap() {
    freeMaps();
}

// Also works on a half-built set, since entries not yet created are null. The pointers and counts
// are cleared so that a second call does nothing.
void FlakesMap::freeMaps() {
    if (bitmaps) {
        for (int k = 0; k < m_bitmapCount; ++k) {
            delete bitmaps[k];
        }
        delete[] bitmaps;
        bitmaps = nullptr;
    }
    m_bitmapCount = 0;
    delete[] orientationTable;
    orientationTable = nullptr;
    bins = 0;
}

// Counts the bitmaps only, not the orientation table.
int64_t FlakesMap::memUsage() {
    int64_t bytes = 0;
    for (int k = 0; k < bitmapCount(); ++k) {
        if (bitmaps[k]) {
            bytes += bitmaps[k]->memUsage();
        }
    }
    return bytes;
}

void FlakesMap::build(const FlakeDistribution& distribution, ThreadManager* threadManager,
                      int mapSize, int filteringValue, uint32_t seed) {
    buildOnThreads(distribution, threadManager, mapSize, filteringValue, seed, getNumThreads());
}

// Frees the old maps first, so a rebuild never mixes two results. The steps depend on each other:
// records must be placed before the tree is built, and the tree must stand until the workers
// finish.
void FlakesMap::buildOnThreads(const FlakeDistribution& distribution, ThreadManager* threadManager,
                               int mapSize, int filteringValue, uint32_t seed, int threadCount) {
    freeMaps();
    placedFlakes = 0;
    storedRecords = 0;
    buildMemory = 0;
    try {
        flakeSize = distribution.size;
        filtering = filteringValue;
        // Rounds the side down to whole cells of 4 texels: 1023 gives 255 cells and 1020 texels.
        // Sizes below 4 give an empty map.
        cellsPerSide = std::max(mapSize, 0) / 4;
        texelsPerSide = 4 * cellsPerSide;
        bins = filtering != 0 ? kDirectionalBins : 0;

        const int count = filtering != 0 ? kDirectionalBitmaps : 1;
        // The parentheses set all pointers to null, which lets freeMaps clean up if a later
        // allocation throws.
        bitmaps = new Bitmap*[size_t(count)]();
        m_bitmapCount = count;
        for (int k = 0; k < count; ++k) {
            bitmaps[k] = new Bitmap(threadManager, nullptr);
            bitmaps[k]->setSize(texelsPerSide, texelsPerSide);
        }

        orientationTable = new float[kDirectionalBins][2];
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 6; ++j) {
                // Each bin stands for the centre of its grid square: bin 23 (i = 3, j = 5) gets
                // 7/12 and 11/12.
                orientationTable[6 * i + j][0] = float(2 * i + 1) / 12.0f;
                orientationTable[6 * i + j][1] = float(2 * j + 1) / 12.0f;
            }
        }
        for (int bin = 0; bin < kDirectionalBins; ++bin) {
            float normal[3];
            flakeNormalOf(orientationTable[bin][0], orientationTable[bin][1], normal);
            // x and y run from -1 to 1 and are moved into 0 to 1 for storage; z is already in that
            // range.
            m_binTexels[bin][0] = (normal[0] + 1.0f) / 2.0f;
            m_binTexels[bin][1] = (normal[1] + 1.0f) / 2.0f;
            m_binTexels[bin][2] = normal[2];
        }

        const int threads = std::max(threadCount, 1);
        tree.reset();
        tree.readerLock.setNumThreads(threads);
        // A single worker needs no locking, so both the tree and the texel loop skip it.
        useLocks = threads > 1 ? 1 : 0;
        tree.useReaderLock = useLocks;

        placeFlakes(distribution, seed);
        storedRecords = tree.points.lockedRecordCount();
        buildPointTree(tree);
        // Must be read before the tree is reset below.
        buildMemory = uint64_t(tree.points.lockedBytesHeld()) +
                      uint64_t(tree.nodes.lockedBytesHeld()) +
                      uint64_t(tree.leaves.lockedBytesHeld());
        if (tree.root && cellsPerSide > 0) {
            // Each worker's search stack, made here: nothing may throw inside the workers.
            m_stackStride = size_t(std::max(tree.maxDepth, 0)) + 5;
            // One block cut into a slice per worker: with depth 12 the stride is 17, and worker 2
            // starts at entry 34.
            m_stacks.assign(m_stackStride * size_t(threads), nullptr);
            // One item is a row of cells, four texel rows, so no two workers write the same row.
            MultiThreadedFor::run(this, threadManager, cellsPerSide, threads, nullptr, 0);
        }
        // The stacks hold pointers into the tree and are dropped with it.
        tree.reset();
        m_stacks = {};
        for (int k = 0; k < count; ++k) {
            bitmaps[k]->buildMipmaps(1);
        }
    } catch (...) {
        // A failed build leaves no maps or table behind, and the caller still gets the exception.
        tree.reset();
        freeMaps();
        throw;
    }
}

void FlakesMap::placeFlakes(const FlakeDistribution& distribution, uint32_t seed) {
    ThreadSafePool<FlakeRecord>& pool = tree.points;
    placedFlakes = placeFlakeRecords(distribution, cellsPerSide, flakeSize, seed,
                                     [&](const FlakeRecord& record) {
                                         if (useLocks) {
                                             tree.readerLock.writeLock(0);
                                         }
                                         try {
                                             CriticalSectionLock hold(pool.lock());
                                             *pool.allocate(1) = record;
                                         } catch (...) {
                                             // The write lock is released by hand on both paths,
                                             // as no scope object holds it; the pool's lock is
                                             // freed by its guard.
                                             if (useLocks) {
                                                 tree.readerLock.writeUnlock(0);
                                             }
                                             throw;
                                         }
                                         if (useLocks) {
                                             tree.readerLock.writeUnlock(0);
                                         }
                                     });
}

// Depth-first search with the nearer side first. The caller supplies the stack, which needs room
// for one waiting node per tree level. The distance returned is squared and in map units (0 to 1);
// with no tree the result is null and 1e18.
const FlakeRecord* FlakesMap::findNearest(float x, float y, float* distance2,
                                          const PointTreeNode** stack) const {
    float best = 1e18f;
    const void* found = nullptr;
    // Squared distance to a box, 0 inside it: x = 0.2 against a box from 0.5 to 0.7, with y
    // within, gives 0.09.
    const auto boxDistance2 = [x, y](const float* lo, const float* hi) {
        const float dx = x < lo[0] ? lo[0] - x : (x > hi[0] ? x - hi[0] : 0.0f);
        const float dy = y < lo[1] ? lo[1] - y : (y > hi[1] ? y - hi[1] : 0.0f);
        return dx * dx + dy * dy;
    };
    // A leaf whose box is farther than the best holds no point nearer, so it is passed over.
    const auto scan = [&](const PointTreeLeaf* leaf) {
        if (boxDistance2(leaf->boxMin, leaf->boxMax) > best) {
            return;
        }
        for (int32_t k = 0; k < leaf->count; ++k) {
            const float dx = leaf->positions[k][0] - x, dy = leaf->positions[k][1] - y;
            const float d2 = dx * dx + dy * dy;
            // On equal distances the first record found stays.
            if (d2 < best) {
                best = d2;
                found = leaf->records[k];
            }
        }
    };
    if (tree.root) {
        if (tree.rootKind == kPointTreeLeaf) {
            scan(static_cast<const PointTreeLeaf*>(tree.root));
        } else {
            int top = 0;
            const PointTreeNode* node = static_cast<const PointTreeNode*>(tree.root);
            while (node) {
                const PointTreeNode* next = nullptr;
                // Tested when a node is visited, not when it is pushed, because best may have
                // shrunk while the node waited.
                if (boxDistance2(node->boxMin, node->boxMax) <= best) {
                    const uint32_t axis = node->flags & kPointTreeAxisMask;
                    const float q = axis == 0 ? x : (axis == 1 ? y : 0.0f);
                    // The split only decides the order of the visit. The box tests decide what is
                    // skipped, so a poor order costs time, not correctness.
                    const bool leftFirst = node->split >= q;
                    const void* nearChild = leftFirst ? node->left : node->right;
                    const void* farChild = leftFirst ? node->right : node->left;
                    const bool nearLeaf =
                        (node->flags & (leftFirst ? kPointTreeLeftLeaf : kPointTreeRightLeaf)) != 0;
                    const bool farLeaf =
                        (node->flags & (leftFirst ? kPointTreeRightLeaf : kPointTreeLeftLeaf)) != 0;
                    if (nearLeaf) {
                        scan(static_cast<const PointTreeLeaf*>(nearChild));
                    } else {
                        next = static_cast<const PointTreeNode*>(nearChild);
                    }
                    if (farLeaf) {
                        scan(static_cast<const PointTreeLeaf*>(farChild));
                    } else {
                        // At most one push per level, which is what the stack size relies on.
                        stack[top++] = static_cast<const PointTreeNode*>(farChild);
                    }
                }
                if (!next && top > 0) {
                    next = stack[--top];
                }
                node = next;
            }
        }
    }
    *distance2 = best;
    return static_cast<const FlakeRecord*>(found);
}

// Fills the four texel rows of one cell row. Distances are turned from map units into cells before
// the disc test: with 255 cells and flakeSize 1, a distance of 0.001 is 0.255 cells and inside,
// 0.002 is 0.51 and outside.
void FlakesMap::process(int item, int threadIndex) {
    const int size = texelsPerSide;
    const float cells = float(cellsPerSide);
    const PointTreeNode** stack = m_stacks.data() + size_t(threadIndex) * m_stackStride;
    const bool directional = filtering != 0;
    Bitmap* coverage = directional ? bitmaps[kDirectionalBitmaps - 1] : nullptr;
    for (int i = 4 * item; i < 4 * item + 4 && i < size; ++i) {
        const float y = float(i) / float(size);
        for (int j = 0; j < size; ++j) {
            const float x = float(j) / float(size);
            if (useLocks) {
                tree.readerLock.readLock(threadIndex);
            }
            float d2;
            const FlakeRecord* nearest = findNearest(x, y, &d2, stack);
            if (useLocks) {
                tree.readerLock.readUnlock(threadIndex);
            }
            if (!nearest) {
                continue;
            }
            // A flake is a disc of diameter flakeSize cells; a size of 0 or less covers nothing.
            const bool inside = flakeSize > 0.0f && std::sqrt(d2) * cells / flakeSize < 0.5f;
            const int bin = flakeBinOf(nearest->seed);
            if (!directional) {
                // The nearest flake's normal is stored even outside its disc; alpha alone tells
                // whether the texel is covered.
                const float texel[4] = {m_binTexels[bin][0], m_binTexels[bin][1],
                                        m_binTexels[bin][2], inside ? 1.0f : 0.0f};
                bitmaps[0]->setPixel(unsigned(j), unsigned(i), texel);
            } else if (inside) {
                // Four bins share a bitmap, one per channel: bin 23 is channel 3 of bitmap 5. The
                // texel is read first so that its other channels survive.
                Bitmap* binMap = bitmaps[bin / 4];
                TexColor texel = binMap->getPixel(unsigned(j), unsigned(i));
                texel[bin % 4] = 1.0f;
                binMap->setPixel(unsigned(j), unsigned(i), texel.rgba);
                const float full[4] = {1.0f, 1.0f, 1.0f, 1.0f};
                coverage->setPixel(unsigned(j), unsigned(i), full);
            }
        }
    }
}

} // namespace KUtils
