// Streamlines of the voxel preview: short lines traced through the frame's velocity from seeds
// on the (downsampled) grid or on a section plane, each thread into arrays of its own, merged
// into the cache afterwards.
#include "fluid/cache/frame_data.h"
#include "fluid/util/preview/preview_cache.h"
#include "fluid/util/preview/preview_records.h"
#include "fluid/util/trn_parallel.h"

#include <algorithm>
#include <cmath>

namespace TRNUtils {

namespace {

using previewDetail::strideOf;
using previewDetail::VoxelDepictionAggregatorPerThread;

// Ends each line in an index array. It shares the array with point numbers, so no point may carry
// this value.
constexpr uint32_t kLineEnd = 0xFFFFFFFFu;
constexpr int32_t kMaxSteps = 10000;

// Each job writes only to the vertex array, index array, line count and record of its own index,
// so tracing needs no locks. The arrays are joined by merge() once run() is done.
class MTStreamlineGather : public TrnParallel {
public:
    void work(Job& job) override {
        const int32_t j = job.index;
        VoxelDepictionAggregatorPerThread& q = records[j];
        // gather() set a start on the calling thread's clock. A CPU time of another thread can't
        // be compared with it, so it is taken again here.
        q.start = getThreadCpuTime(); // this thread's own clock
        const int64_t k = strideOf(settings);
        // The jobs share the seed slices in turn. With a stride of 2 and 4 threads, job 1 takes z
        // = 2, 10, 18 and so on.
        for (int64_t z = k * j; z < reader->nz; z += k * threads) {
            for (int64_t y = 0; y < reader->ny; y += k) {
                for (int64_t x = 0; x < reader->nx; x += k) {
                    const float p[3] = {float(x), float(y), float(z)};
                    if (!trace(p, j, -1, 0)) {
                        finish(q);
                        return;
                    }
                }
            }
        }
        finish(q);
    }

    void finish(VoxelDepictionAggregatorPerThread& q) {
        q.elapsedMs = uint32_t(std::max(0.0, (getThreadCpuTime() - q.start) * 1000.0));
    }

    // False when the thread must end (time limit or out of memory).
    bool trace(const float seed[3], int32_t t, int32_t axis, int32_t level) {
        // Each point takes two entries in vertices, its position and then its velocity, while the
        // indices count points and not entries.
        VoxelDepictionAggregatorPerThread& q = records[t];
        TrnArray<Vec3, int64_t>& vertices = vertexArrays[t];
        TrnArray<uint32_t, int64_t>& indices = indexArrays[t];
        if (steps <= 0) {
            return true;
        }
        float p[3] = {seed[0], seed[1], seed[2]};
        const int64_t size[3] = {reader->nx, reader->ny, reader->nz};
        int64_t points = 0;
        for (int32_t s = 0; s < steps; ++s) {
            q.cells += 1;
            // The clock is read only once in 2048 steps, counted over all lines of this thread.
            // The aborted flag stays set, so later calls for the same record end at once too.
            if (q.cells % 2048 == 0 && settings.autoReduction &&
                (getThreadCpuTime() - q.start) * 1000.0 > double(settings.gatherLimitMs)) {
                q.aborted = 1;
            }
            if (q.aborted) {
                return false;
            }
            bool inside = true;
            for (int c = 0; c < 3; ++c) {
                // A point belongs to the grid while its nearest cell does. On an axis of 10 cells,
                // 9.4 rounds to 9 and is inside, 9.5 rounds to 10 and is outside.
                const float r = std::round(p[c]); // half away from zero
                inside = inside && r >= 0.0f && r < float(size[c]);
            }
            // On a section the line also ends once it is half a cell or more away from the plane.
            // An axis of -1 switches this test off.
            if (!inside ||
                (axis >= 0 && !(p[axis] > float(level) - 0.5f && p[axis] < float(level) + 0.5f))) {
                break;
            }
            float v[3] = {0, 0, 0};
            if (!frame || !frame->sampleChannels(p, 4, 3, v)) {
                break;
            }
            const float s2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
            // Comparing squares spares the root for rejected points. Speeds equal to either limit
            // are kept.
            if (s2 < minSpeed * minSpeed || s2 > maxSpeed * maxSpeed) {
                break;
            }
            if (!vertices.append({p[0], p[1], p[2]}) || !vertices.append({v[0], v[1], v[2]})) {
                q.outOfMemory = 1;
                return false;
            }
            points += 1;
            const float len = std::sqrt(s2);
            // The step is one cell long whatever the speed. Without the test a zero velocity would
            // divide 0 by 0 and turn the position into NaN.
            if (len > 0.0f) {
                for (int c = 0; c < 3; ++c) {
                    p[c] += v[c] / len;
                }
            }
        }
        if (points >= 2) {
            // The index count less the line ends is the number of points already stored by this
            // thread. After one line of 3 points the array holds 0, 1, 2 and the end mark, so b =
            // 4 - 1 = 3.
            const int64_t b = indices.count - lineCounts[t];
            for (int64_t i = 0; i < points; ++i) {
                if (!indices.append(uint32_t(b + i))) {
                    q.outOfMemory = 1;
                    return false;
                }
            }
            if (!indices.append(kLineEnd)) {
                q.outOfMemory = 1;
                return false;
            }
            lineCounts[t] += 1;
        } else if (points == 1) {
            // One point makes no line. Its two entries must go, or the point numbers of all later
            // lines would no longer match the vertices.
            vertices.setSize(vertices.count - 2);
        }
        return true;
    }

    PreviewVoxelCache* cache = nullptr;
    PreviewDataReader* reader = nullptr;
    TorvaneFrameData* frame = nullptr;
    PreviewSettings settings;
    TrnArray<TrnArray<Vec3, int64_t>, int64_t> vertexArrays;
    TrnArray<TrnArray<uint32_t, int64_t>, int64_t> indexArrays;
    TrnArray<int> lineCounts;
    TrnArray<VoxelDepictionAggregatorPerThread> records;
    int32_t threads = 1;
    float minSpeed = 0.0f, maxSpeed = 0.0f;
    int32_t steps = 0;
};

// Appends every thread's arrays to the cache's; false when out of memory.
bool merge(MTStreamlineGather& J, PreviewVoxelCache& C) {
    // The full size is requested before anything is copied, so a shortage shows early. The counts
    // then return to 0 for the appends below.
    int64_t total = 0, totalIndices = 0;
    for (int64_t t = 0; t < J.vertexArrays.count; ++t) {
        total += J.vertexArrays[t].count;
        totalIndices += J.indexArrays[t].count;
    }
    TrnArray<Vec3, int64_t>& V = C.streamlineVertices;
    TrnArray<uint32_t, int64_t>& I = C.streamlineIndices;
    if (!V.setSize(V.count + total, nullptr, true) ||
        !I.setSize(I.count + totalIndices, nullptr, true)) {
        return false;
    }
    V.setSize(0);
    I.setSize(0);
    bool first = true;
    for (int64_t t = 0; t < J.vertexArrays.count; ++t) {
        const TrnArray<Vec3, int64_t>& v = J.vertexArrays[t];
        if (v.count > 0 && !V.appendValues(v.data, v.count)) {
            return false;
        }
        const TrnArray<uint32_t, int64_t>& idx = J.indexArrays[t];
        if (idx.count == 0) {
            continue;
        }
        // The first thread with lines numbers its points from 0, which is already right for the
        // merged array.
        if (first) {
            if (!I.appendValues(idx.data, idx.count)) {
                return false;
            }
            first = false;
            continue;
        }
        // u: the point number before the cache's last line end.
        const uint32_t u = I.count >= 2 ? I[I.count - 2] : 0;
        for (int64_t i = 0; i < idx.count; ++i) {
            const uint32_t w = idx[i] == kLineEnd ? kLineEnd : u + 1 + idx[i];
            if (!I.append(w)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Returns 0 when the lines are in the cache, 1 when a thread reached the time limit, and 2 when
// memory ran out in all 40 attempts. In the last two cases the cache's streamline arrays are left
// empty.
int gatherPreviewStreamlines(PreviewVoxelCache& C, PreviewDataReader& R, const PreviewSettings& S) {
    MTStreamlineGather J;
    const int32_t n = std::max(J.defaultJobCount(), 1);
    C.streamlineVertices.setSize(0);
    C.streamlineIndices.setSize(0);
    J.cache = &C;
    J.reader = &R;
    J.frame = R.frameData();
    J.settings = S;
    J.threads = n;
    J.steps = std::min(S.streamlineSteps, kMaxSteps);
    J.minSpeed = S.streamlineSpeedRange[0];
    J.maxSpeed = S.streamlineSpeedRange[1];
    for (int attempt = 0; attempt < 40; ++attempt) {
        // The downsampling comes from the cache's settings and not from S, because the retries
        // below raise it there. The upper limit keeps d * d * d at 2^60 at most, within 64 bits.
        const int64_t d = std::clamp(C.settings.downsampling, 0, 1 << 20);
        J.settings.downsampling = int32_t(d);
        bool oom = !J.vertexArrays.setSize(0) || !J.vertexArrays.setSize(n) ||
                   !J.indexArrays.setSize(0) || !J.indexArrays.setSize(n) ||
                   !J.lineCounts.setSize(n) || !J.records.setSize(n);
        // A downsampling of 0 skips the reservation, which would otherwise divide by zero.
        if (!oom && d > 0) {
            // floor(0.4 x cells / (d^3 n)) in 64-bit integers, capped to what an array takes.
            const int64_t cube = d * d * d;
            // For 1,000,000 cells, d = 2 and 4 threads this gives 125,000, then 50,000, then
            // 12,500 entries for each thread.
            int64_t reserve = R.cellCount() / cube * 2 / 5 / n;
            reserve = std::min<int64_t>(reserve, int64_t(1) << 26);
            for (int32_t t = 0; t < n && !oom; ++t) {
                oom = !J.vertexArrays[t].setSize(reserve, nullptr, true) ||
                      !J.indexArrays[t].setSize(reserve, nullptr, true);
                J.vertexArrays[t].setSize(0);
                J.indexArrays[t].setSize(0);
            }
        }
        if (!oom) {
            for (int32_t t = 0; t < n; ++t) {
                // Counts from a failed attempt must not survive, since trace() derives its point
                // numbers from lineCounts.
                J.lineCounts[t] = 0;
                J.records[t] = VoxelDepictionAggregatorPerThread();
                J.records[t].thread = t;
                J.records[t].start = getThreadCpuTime();
            }
            if (!S.sectioned()) {
                J.init(n);
                J.split(R.nz);
                J.run(0);
            } else {
                // A section is traced on the calling thread alone with record 0, whose start was
                // taken on this thread just above.
                int32_t axis = S.sectionAxis, level = S.sectionLevel;
                const int64_t k = strideOf(J.settings);
                PreviewDataReader::sectionToGridAxis(int32_t(k), R.transform, axis, level);
                const int64_t size[3] = {R.nx, R.ny, R.nz};
                if (level >= 0 && level < size[axis]) {
                    // The two axes within the plane: 2 and 1 for axis 0, 2 and 0 for axis 1, 1 and
                    // 0 for axis 2.
                    const int a = axis == 2 ? 1 : 2, b = axis == 0 ? 1 : 0;
                    for (int64_t i = 0; i < size[a]; i += k) {
                        for (int64_t j = 0; j < size[b]; j += k) {
                            float p[3];
                            p[axis] = float(level);
                            p[a] = float(i);
                            p[b] = float(j);
                            if (!J.trace(p, 0, axis, level)) {
                                // Ends the outer loop as well, since after a time limit or a
                                // memory failure no further seed can be traced.
                                i = size[a];
                                break;
                            }
                        }
                    }
                }
            }
            bool aborted = false;
            for (int32_t t = 0; t < n; ++t) {
                aborted = aborted || J.records[t].aborted;
                oom = oom || J.records[t].outOfMemory;
            }
            // A time limit is tested before memory and is not retried here; the caller learns of
            // it through the 1.
            if (aborted) {
                return 1;
            }
            if (!oom) {
                oom = !merge(J, C);
            }
        }
        if (!oom) {
            C.newData = true;
            return 0;
        }
        C.streamlineVertices.setSize(0);
        C.streamlineIndices.setSize(0);
        // A coarser grid has fewer seeds and so needs less memory. The raised value stays in the
        // cache's settings after the call.
        C.settings.downsampling += 1;
    }
    return 2;
}

} // namespace TRNUtils
