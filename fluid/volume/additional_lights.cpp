/*
 * Turns a volume's emission into a brightness-ordered list of lights. calcAdditionalLights
 * averages the grid into coarse cells, lets MTGatherLights collect one light per bright cell in
 * parallel, then joins, sorts and cuts the lists. Each job writes only to its own list and drop
 * counter, so no lock is needed. The caller's list is replaced only at the end, so the earlier
 * exits leave it as it was.
 */
#include "fluid/volume/additional_lights.h"

#include "core/progress_callback.h"
#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"
#include "fluid/volume/downsample_grid.h"
#include "fluid/volume/volume_shader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

namespace TrnVolume {

namespace {

float colorSum(const FireLightProps& p) {
    return p.color.g + p.color.r + p.color.b;
}

} // namespace

// A growth builds the larger array beside the old one and takes its place only when it could be
// had.
bool appendFireLight(FireLightArray& a, const FireLightProps& p) {
    // With room left, the append needs no new memory. Otherwise the array grows by a quarter, but
    // at least 8: 8 becomes 16 and 40 becomes 50.
    if (a.count < a.capacity) {
        return a.append(p);
    }
    FireLightArray fresh;
    if (!fresh.reserveExact(a.count + std::max(8, a.count / 4))) {
        return false;
    }
    fresh.appendValues(a.data, a.count);
    fresh.append(p);
    a = std::move(fresh);
    return true;
}

namespace {

// Sorts r from brightest to dimmest, merging through scratch. Each half gets the matching part of
// scratch, so that needs no more than count records: 7 splits into 3 and 4.
void sortRange(const LightSort& order, FireLightProps* r, int count, FireLightProps* scratch) {
    if (count <= 6) {
        for (int i = 0; i + 1 < count; ++i) {
            for (int j = i + 1; j < count; ++j) {
                // compare is true when r[j] is brighter, so after the inner loop r[i] is the
                // brightest of what is left.
                if (order.compare(r[i], r[j])) {
                    std::swap(r[i], r[j]);
                }
            }
        }
        return;
    }
    const int n = count / 2;
    sortRange(order, r, n, scratch);
    sortRange(order, r + n, count - n, scratch + n);
    int a = 0, b = n, k = 0;
    while (a < n && b < count) {
        // On equal sums the left record goes first, as compare is true only for a strictly
        // brighter right one.
        scratch[k++] = order.compare(r[a], r[b]) ? r[b++] : r[a++];
    }
    while (a < n) {
        scratch[k++] = r[a++];
    }
    while (b < count) {
        scratch[k++] = r[b++];
    }
    // The caller merges from r, so the result must be back there before returning.
    std::copy(scratch, scratch + count, r);
}

} // namespace

bool LightSort::compare(const FireLightProps& a, const FireLightProps& b) const {
    return colorSum(b) > colorSum(a);
}

void sortFireLights(LightSort& array, int first, int count, FireLightProps* scratch) {
    if (count == 0) {
        count = array.count - first;
    }
    // Subtracting instead of testing first + count avoids an overflow for large arguments.
    if (first < 0 || count <= 1 || first > array.count - count) {
        return;
    }
    FireLightProps* own = nullptr;
    // Ranges of up to 6 are sorted in place and need no buffer.
    if (count > 6 && !scratch) {
        own = TRNUtils::allocArray<FireLightProps>(size_t(count));
        if (!own) {
            return;
        }
        scratch = own;
    }
    sortRange(array, array.data + first, count, scratch);
    // own stays null when the caller gave scratch, so the caller's buffer is not released here.
    TRNUtils::freeArray(own);
}

void MTGatherLights::work(TRNUtils::Job& job) {
    const int64_t tx = size[0], ty = size[1];
    const int64_t total = tx * ty * size[2];
    const int64_t stride = std::max(1, jobCount);
    FireLightArray& mine = jobLights[job.index];
    int64_t visited = 0;
    // The jobs take interleaved cells: of three jobs, job 1 visits 1, 4, 7 and so on. This spreads
    // a bright region over all of them.
    for (int64_t i = job.index; i < total; i += stride, ++visited) {
        const Color& c = colors[i];
        if (c.r + c.g + c.b > threshold) {
            FireLightProps p;
            p.color = c * reduction;
            // x runs fastest, then y, then z: with tx = 10 and ty = 5, cell 57 is (7, 0, 1).
            // Multiplying by the reduction turns coarse cells back into fine grid units, which
            // gridToWorld expects.
            const Vector g{float(i % tx) * reduction, float((i / tx) % ty) * reduction,
                           float(i / (tx * ty)) * reduction};
            p.position = gridToWorld.apply(g);
            p.radius = radius;
            if (!appendFireLight(mine, p)) {
                ++dropped[job.index];
            }
        }
        // Polled on the first cell and then every 4096 cells, to keep the check cheap.
        if (visited % 4096 == 0 && shouldStop()) {
            break;
        }
        // Only job 0 reports; because cells are interleaved, its index also tells how far the
        // whole grid is.
        if (job.index == 0) {
            progress.store(int32_t(i), std::memory_order_relaxed);
        }
    }
}

// Answers true only for an abort. A missing grid or a failed coarse allocation gives false, just
// like success.
bool VolumeShader::calcAdditionalLights(int maxLights, FireLightArray& out, int decay,
                                        int threads) {
    (void)decay;
    if (!(flags & kVolFlagGridSet)) {
        return false;
    }
    GridTM G;
    gridToWorldTMAt(0.0f, G);
    const GridTM C = cutter ? composeGridTM(cutterInverse, G) : GridTM::identity();
    progressTitle("Calculating additional lights, pass 1");
    KUtils::ProgressCallback* progress = getProgress();

    // The cube root turns cells per light into an edge length: a reduction factor of 1 gives 512
    // cells and u = 8. Rounding up keeps the partly covered border, so 100 cells become 13.
    const float cellsPerLight = reductionFactor() * 512.0f;
    const float u = std::pow(cellsPerLight, 0.33333334f);
    const float inv = 1.0f / u;
    int32_t t[3];
    int64_t coarse = 1;
    for (int a = 0; a < 3; ++a) {
        const float f = float(gridSize[a]) * inv;
        t[a] = int32_t(std::ceil(f));
        coarse *= t[a];
    }
    // The gathering counts cells in 32 bits; a coarser grid than that cannot be had.
    Color* grid =
        coarse > 0 && coarse <= INT32_MAX ? TRNUtils::allocArray<Color>(size_t(coarse)) : nullptr;
    if (!grid) {
        return false;
    }
    std::fill(grid, grid + coarse, Color{});
    // A downsampling that did not finish is reported as an abort.
    if (!downsampleGrid(this, 0, grid, C, t, gridSize, u, cellsPerLight, 0.0f, 1.0f, threads,
                        progress)) {
        TRNUtils::freeArray(grid);
        return true;
    }
    progressTitle("Calculating additional lights, pass 2");
    (void)getProgress();

    LightSort lights;
    int64_t droppedTotal = 0;
    bool aborted = false;
    {
        MTGatherLights job;
        // With unit axes and u = 8 the radius is 3 * 0.21346667 * 8, about 5.12.
        job.radius = (length(G.axis[0]) + length(G.axis[1]) + length(G.axis[2])) * 0.21346667f * u;
        job.reduction = u;
        job.threshold = params.selfIllumMinPow * 0.001953125f;
        job.gridToWorld = G;
        job.colors = grid;
        for (int a = 0; a < 3; ++a) {
            job.size[a] = t[a];
        }
        job.init(threads);
        job.split(coarse);
        // Read after init and split, since the lists must match the job count and exist before
        // run. The minimum of 1 matches the stride in work().
        const int jobs = std::max(1, job.jobCount);
        std::vector<FireLightArray> perJob(static_cast<size_t>(jobs));
        std::vector<int64_t> dropped(static_cast<size_t>(jobs), 0);
        job.jobLights = perJob.data();
        job.dropped = dropped.data();
        if (progress) {
            progress->setTotal(int32_t(coarse));
        }
        job.run(0, progress);
        aborted = progress && progress->isAborted();
        for (int k = 0; k < jobs && !aborted; ++k) {
            droppedTotal += dropped[size_t(k)];
            // A list that cannot be joined counts as dropped, and the remaining ones are still
            // tried.
            if (!lights.appendValues(perJob[size_t(k)].data, perJob[size_t(k)].count)) {
                droppedTotal += perJob[size_t(k)].count;
            }
        }
    }
    TRNUtils::freeArray(grid);
    if (aborted) {
        return true;
    }
    if (droppedTotal > 0) {
        TRNUtils::logMessage("[ERROR] calcAdditionalLights: not enough memory, %lld lights "
                             "dropped\n",
                             static_cast<long long>(droppedTotal));
    }
    // Sorting has to come before the cut, so that maxLights keeps the brightest; 0 means no limit.
    sortFireLights(lights, 0, 0, nullptr);
    int count = lights.count;
    if (maxLights != 0 && count > maxLights) {
        count = maxLights;
    }
    FireLightArray result;
    if (count > 0 && (!result.reserveExact(count) || !result.appendValues(lights.data, count))) {
        TRNUtils::logMessage("[ERROR] calcAdditionalLights: not enough memory, %d lights "
                             "dropped\n",
                             count);
        count = 0;
    }
    out = std::move(result);
    TRNUtils::logMessage("Additional lights created: %d\n", count);
    progressEnd();
    // At this point out already holds the new list, whatever the answer.
    return progress && progress->isAborted();
}

} // namespace TrnVolume
