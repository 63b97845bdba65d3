/*
 * Turns a particle system back into grid channels of a frame. Particles are first binned into a
 * grid of half resolution, where each cell heads a linked list threaded through one shared index
 * array. Later passes walk these lists instead of searching the particles: one writes a liquid
 * value per full cell, the other averages a particle quantity into cells and spreads it to
 * neighbours before it is copied to the slots. Binning must be complete before either pass starts,
 * and the voxel and link arrays must stay in place while jobs hold pointers to them. A shared
 * abort flag stops the jobs early.
 */
#include "fluid/cache/particles_to_grid.h"

#include "fluid/cache/frame_data.h"
#include "fluid/cache/particle_system.h"
#include "fluid/util/log_message.h"
#include "platform/kova/valloc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

using TRNUtils::logMessage;

namespace {

// Relaxed order is enough because the flag only asks for a stop and no other data is read on the
// strength of it. A null flag means the pass cannot be stopped this way.
bool stopped(const std::atomic<int32_t>* flag) {
    return flag && flag->load(std::memory_order_relaxed) != 0;
}

// The half cell of a coordinate, or -1 when it lies outside [0, n) (NaN and values beyond int32
// included: the comparison fails for them).
int32_t halfCellOf(float p, int32_t n) {
    // For 5.7 the half cell is 2. For -0.5 the inner floor gives -1, so the particle is rejected
    // and not rounded into cell 0. The range is tested on the double, before the cast, since
    // casting an out-of-range value is undefined.
    const double h = std::floor(std::floor(double(p) * 0.5) + 0.5);
    return h >= 0.0 && h < double(n) ? int32_t(h) : -1;
}

// A lock on a plain int32 inside the voxel, held for the lifetime of the object. The acquire on
// entry pairs with the release on exit, so the next holder sees the finished head, count and link.
// It spins without yielding, so keep the guarded section to a few writes.
class SpinLock {
public:
    explicit SpinLock(int32_t& word) : m_word(word) {
        while (m_word.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    ~SpinLock() { m_word.exchange(0, std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

private:
    std::atomic_ref<int32_t> m_word;
};

// Orders each half cell's list by particle index, largest first. Binning pushes onto the head,
// which already gives that order for one job walking its ascending range; only lists that
// several jobs filled need the sort.
class SortHalfGridListsMT : public TRNUtils::TrnParallel {
public:
    void work(TRNUtils::Job& job) override {
        std::vector<int32_t> scratch;
        // Cells can be sorted in parallel without locks: a particle is in at most one list, so two
        // jobs do not touch the same link.
        for (int64_t c = job.start; c < job.end; ++c) {
            VoxelFLIP& v = voxels[c];
            if (v.count < 2) {
                continue;
            }
            bool ordered = true;
            for (int32_t i = v.head; next[i] >= 0; i = next[i]) {
                // Indices must fall along the list. For 9 -> 4 -> 7 the step from 4 to 7 fails the
                // test and the list is rebuilt as 9 -> 7 -> 4. The fixed order makes float sums
                // over a list independent of how the threads interleaved.
                if (next[i] > i) {
                    ordered = false;
                    break;
                }
            }
            if (ordered) {
                continue;
            }
            try {
                scratch.clear();
                for (int32_t i = v.head; i >= 0; i = next[i]) {
                    scratch.push_back(i);
                }
            } catch (const std::bad_alloc&) {
                continue; // unordered lists only change the order of additions
            }
            std::sort(scratch.begin(), scratch.end(), [](int32_t a, int32_t b) { return a > b; });
            v.head = scratch.front();
            for (size_t k = 0; k + 1 < scratch.size(); ++k) {
                next[scratch[k]] = scratch[k + 1];
            }
            // The new tail may have had a successor in the old order. Without the -1 the list
            // would run in a circle and the walks over it would not end.
            next[scratch.back()] = -1;
        }
    }
    const char* getName() override { return "SortHalfGridListsMT"; }

    VoxelFLIP* voxels = nullptr;
    int32_t* next = nullptr;
};

// Starts a pass object's jobs; false when its threads cannot be had.
bool startJobs(TRNUtils::TrnParallel& pass, int32_t threads,
               const TRNUtils::ProcessorGroupTable* table = nullptr,
               const TRNUtils::NodeSelection* nodes = nullptr) {
    try {
        pass.init(threads, table, nodes);
    } catch (const std::exception&) {
        return false;
    }
    return pass.jobCount > 0;
}

int64_t cellsOf(const int32_t n[3]) {
    // The cast comes first so that the whole product is 64-bit: a 2000 x 2000 x 2000 grid has 8e9
    // cells, more than an int32 holds.
    return int64_t(n[0]) * n[1] * n[2];
}

} // namespace

void halfGridSize(const int32_t fullSize[3], int32_t halfSize[3]) {
    for (int a = 0; a < 3; ++a) {
        // Rounds up so that an odd size keeps its last cell: 5 gives 3 and 4 gives 2. Sizes of 0
        // or less give 0, and the sum is 64-bit because INT32_MAX + 1 would overflow.
        halfSize[a] = fullSize[a] > 0 ? int32_t((int64_t(fullSize[a]) + 1) / 2) : 0;
    }
}

void ParticlesToHalfGridMT::work(TRNUtils::Job& job) {
    for (int64_t i = job.start; i < job.end; ++i) {
        if (stopped(abortFlag)) {
            return;
        }
        const float* p = holder->position(i);
        const int32_t hx = halfCellOf(p[0], halfSize[0]);
        const int32_t hy = halfCellOf(p[1], halfSize[1]);
        const int32_t hz = halfCellOf(p[2], halfSize[2]);
        // A particle outside the grid on one axis joins no list, and its link keeps the initial
        // -1. It therefore adds nothing in the later passes.
        if (hx < 0 || hy < 0 || hz < 0) {
            continue;
        }
        VoxelFLIP& v = voxels[(int64_t(hz) * halfSize[1] + hy) * halfSize[0] + hx];
        const auto index = int32_t(i);
        // Particles of different jobs can fall into the same cell. The link, the head and the
        // count have to change together, or a particle pushed at the same moment would drop out of
        // the list.
        SpinLock hold(v.lock);
        next[index] = v.head;
        v.head = index;
        ++v.count;
    }
}

// Returns false when sizes are out of range or when memory or threads are lacking. An abort still
// returns true, with lists that are empty or partly filled, so a caller that shares the flag has
// to test it as well.
bool runParticlesToHalfGrid(const ParticlesToGrid::BasePrtHolder& holder, int64_t particleCount,
                            ParticleLinks& next, VoxelFLIPArray& voxels, const int32_t halfSize[3],
                            std::atomic<int32_t>& abortFlag, int32_t threads,
                            const TRNUtils::ProcessorGroupTable* table,
                            const TRNUtils::NodeSelection* nodes) {
    // A head of -1 marks an empty list, as walks stop at the first negative index.
    const VoxelFLIP empty{-1, 0, 0};
    const int64_t halfCells = cellsOf(halfSize);
    // Particle indices are stored as int32 in heads and links, which limits the count to
    // INT32_MAX.
    if (halfCells < 0 || particleCount < 0 || particleCount > INT32_MAX) {
        return false;
    }
    // Emptied first so that cells from an earlier call do not survive with their old heads, which
    // would refer to particles of another run.
    if (!voxels.setSize(0) || !voxels.setSize(halfCells, &empty, true)) {
        return false;
    }
    const int32_t none = -1;
    if (!next.setSize(0) || !next.setSize(particleCount, &none, true)) {
        return false;
    }
    if (abortFlag.load() != 0) {
        return true;
    }
    ParticlesToHalfGridMT bin;
    if (!startJobs(bin, threads, table, nodes)) {
        return false;
    }
    bin.holder = &holder;
    bin.voxels = voxels.data;
    bin.abortFlag = &abortFlag;
    bin.next = next.data;
    std::memcpy(bin.halfSize, halfSize, sizeof(bin.halfSize));
    bin.split(particleCount);
    bin.run(0);
    if (bin.jobCount > 1) {
        SortHalfGridListsMT sort;
        if (!startJobs(sort, threads, table, nodes)) {
            return false;
        }
        sort.voxels = voxels.data;
        sort.next = next.data;
        sort.split(halfCells);
        sort.run(0);
    }
    return true;
}

// Estimates how deep a grid point lies in liquid from the offsets of nearby particles, in
// half-cell units. sum is the negated total of the offsets, so it points from the particles
// towards the point. The result is at most 1, and 0 without particles; a lone particle gives 1
// minus its distance, not below 0.
float liquidValueFromOffsets(const float* offsets, int32_t n, const float sum[3]) {
    if (n <= 0) {
        return 0.0f;
    }
    if (n == 1) {
        const float* o = offsets;
        return std::max(1.0f - std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]), 0.0f);
    }
    float d[3] = {sum[0], sum[1], sum[2]};
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const float largest = std::max({std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])});
    // The largest component cannot exceed the length, so this holds in practice only when the
    // length is 0. It keeps the division below from producing NaN.
    if (largest >= length * 1e18f) {
        return 1.0f; // the offsets cancel: the point lies amid the particles
    }
    for (float& c : d) {
        c /= length;
    }
    float s = 0.0f;
    // Finds a position s along d by repeated weighted averaging; particles far from the current
    // estimate weigh less. Two particles both 0.25 behind the point have t = -0.25, so the first
    // step is 0.25. The second has t = -0.5 and step 0, which ends the loop. The value is then
    // 0.25 + 0.5 = 0.75, the same as 1 - 0.25 for a lone particle.
    for (int iteration = 0; iteration < 10; ++iteration) {
        float weighted = 0.0f;
        float weights = 0.0f;
        for (int32_t k = 0; k < n; ++k) {
            const float* o = offsets + 3 * k;
            const float t =
                (o[0] - s * d[0]) * d[0] + (o[1] - s * d[1]) * d[1] + (o[2] - s * d[2]) * d[2];
            const float w = 1.0f / (t * t + 0.0625f);
            weighted += w * (t + 0.5f);
            weights += w;
        }
        const float step = weighted / weights;
        s += step;
        // Written as a negation so that a NaN step ends the loop too.
        if (!(std::fabs(step) >= 0.01f)) {
            break;
        }
    }
    float value = std::min(s + 0.5f, 1.0f);
    for (int32_t k = 0; k < n; ++k) {
        const float* o = offsets + 3 * k;
        // An offset from 0 up to 0.5 on each axis means the particle sits in the full cell itself,
        // as 0.5 half cells is one full cell. Such a cell is not given a value below 0.
        if (o[0] >= 0.0f && o[0] < 0.5f && o[1] >= 0.0f && o[1] < 0.5f && o[2] >= 0.0f &&
            o[2] < 0.5f) {
            value = std::max(value, 0.0f);
            break;
        }
    }
    return value;
}

void ParticlesAndHalfGridToFullGridMT::work(TRNUtils::Job& job) {
    const int64_t hn[3] = {halfSize[0], halfSize[1], halfSize[2]};
    const int64_t halfCells = hn[0] * hn[1] * hn[2];
    const int64_t step = jobCount > 0 ? jobCount : 1;
    ChannelData* target = targetSlot ? targetSlot->data : nullptr;
    if (!target) {
        return;
    }
    TRNUtils::TrnArray<float, int64_t> lists[8];
    for (auto& l : lists) {
        l.reserveExact(600); // 200 offsets
    }
    // Jobs take every step-th cell instead of a contiguous range: with 4 jobs, job 1 does 1, 5, 9
    // and so on. This spreads dense regions over the threads. Each half cell writes only its own
    // full cells, so the jobs do not write the same target.
    for (int64_t h = job.index; h < halfCells; h += step) {
        if (stopped(abortFlag)) {
            return;
        }
        const int64_t c[3] = {h % hn[0], (h / hn[0]) % hn[1], h / (hn[0] * hn[1])};
        int64_t lo[3];
        int64_t hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max<int64_t>(c[a] - 1, 0);
            hi[a] = std::min<int64_t>(c[a] + 1, hn[a] - 1);
        }
        int64_t cellsSeen = 0;
        int64_t crowded = 0;
        int64_t sum = 0;
        for (int64_t z = lo[2]; z <= hi[2]; ++z) {
            for (int64_t y = lo[1]; y <= hi[1]; ++y) {
                for (int64_t x = lo[0]; x <= hi[0]; ++x) {
                    const int32_t k = voxels[(z * hn[1] + y) * hn[0] + x].count;
                    ++cellsSeen;
                    // Six particles make a cell crowded. When the whole neighbourhood is crowded
                    // the value is set to 1, and when it is empty to 0, without walking a list.
                    // Only cells near a surface or in thin liquid pay for the full evaluation.
                    crowded += k >= 6 ? 1 : 0;
                    sum += k;
                }
            }
        }
        int64_t targets[8];
        for (int b = 0; b < 8; ++b) {
            // The bits of b select the lower or upper full cell on x, y and z. With an odd size
            // the upper one can lie outside: for size 5, half cell 2 covers 4 and 5, and 5 gets
            // target -1.
            const int64_t t[3] = {2 * c[0] + (b & 1), 2 * c[1] + ((b >> 1) & 1),
                                  2 * c[2] + (b >> 2)};
            targets[b] = t[0] < fullSize[0] && t[1] < fullSize[1] && t[2] < fullSize[2]
                             ? (t[2] * fullSize[1] + t[1]) * fullSize[0] + t[0]
                             : -1;
        }
        if (crowded == cellsSeen || sum == 0) {
            const float value = sum == 0 ? 0.0f : 1.0f;
            for (int64_t t : targets) {
                if (t >= 0) {
                    target->setValue(t, value);
                }
            }
            continue;
        }
        float sums[8][3] = {};
        for (auto& l : lists) {
            l.setSize(0);
        }
        const bool edge = c[0] == 0 || c[1] == 0 || c[2] == 0 || c[0] == hn[0] - 1 ||
                          c[1] == hn[1] - 1 || c[2] == hn[2] - 1;
        bool lost = false;
        // One neighbour in each direction is enough. The points lie at 0 and 0.5 within the cell
        // and the radius is 1, so the reach is -1 to 1.5, inside the block from -1 to 2.
        for (int nx = -1; nx <= 1; ++nx) {
            for (int ny = -1; ny <= 1; ++ny) {
                for (int nz = -1; nz <= 1; ++nz) {
                    int64_t cell[3] = {c[0] + nx, c[1] + ny, c[2] + nz};
                    float shift[3] = {0.0f, 0.0f, 0.0f};
                    if (edge) {
                        for (int a = 0; a < 3; ++a) {
                            // Past the border the edge cell is used again, moved outwards by one
                            // half cell. In cell 0 a particle at 0.6 has q = 0.3 and its copy has
                            // -0.7. Without the copies, liquid resting against the border would
                            // look as if it ended there.
                            if (cell[a] < 0) {
                                cell[a] = 0;
                                shift[a] = -1.0f;
                            } else if (cell[a] > hn[a] - 1) {
                                cell[a] = hn[a] - 1;
                                shift[a] = 1.0f;
                            }
                        }
                    }
                    const VoxelFLIP& v = voxels[(cell[2] * hn[1] + cell[1]) * hn[0] + cell[0]];
                    for (int32_t i = v.head; i >= 0; i = next[i]) {
                        const float* p = holder->position(i);
                        float q[3];
                        for (int a = 0; a < 3; ++a) {
                            q[a] = p[a] * 0.5f - float(c[a]) + shift[a];
                        }
                        for (int b = 0; b < 8; ++b) {
                            const float o[3] = {q[0] - float(b & 1) * 0.5f,
                                                q[1] - float((b >> 1) & 1) * 0.5f,
                                                q[2] - float(b >> 2) * 0.5f};
                            if (o[0] * o[0] + o[1] * o[1] + o[2] * o[2] <= 1.0f) {
                                // The append stands first in the expression so that it still runs
                                // once lost is set. The sum is the negated one that
                                // liquidValueFromOffsets() expects.
                                lost = !lists[b].appendValues(o, 3) || lost;
                                for (int a = 0; a < 3; ++a) {
                                    sums[b][a] -= o[a];
                                }
                            }
                        }
                    }
                }
            }
        }
        if (lost) {
            abortFlag->store(1); // out of memory: stop the conversion rather than write guesses
            return;
        }
        for (int b = 0; b < 8; ++b) {
            if (targets[b] >= 0) {
                const auto n = int32_t(lists[b].count / 3);
                target->setValue(targets[b], liquidValueFromOffsets(lists[b].data, n, sums[b]));
            }
        }
    }
}

void ParticleChannelToGridMT::work(TRNUtils::Job& job) {
    // The filling reads cells next to a job's own range, which other jobs may have gathered, so
    // the jobs meet at the barrier in between. gatherToCells() can return early, but the job still
    // reaches this barrier.
    gatherToCells(job);
    if (barrier() != 0) {
        return;
    }
    if (mode == 0) {
        fillVector(job);
    } else {
        fillScalar(job);
    }
}

void ParticleChannelToGridMT::gatherToCells(TRNUtils::Job& job) {
    const int64_t hn[3] = {halfSize[0], halfSize[1], halfSize[2]};
    const int64_t halfCells = hn[0] * hn[1] * hn[2];
    const int64_t step = jobCount > 0 ? jobCount : 1;
    const int components = mode == 0 ? 3 : 1;
    // Holder arrays are numbered like the particle channels: 4 carries three floats per particle,
    // 17 carries one. holdChannel() has to have filled the matching array beforehand.
    const TRNUtils::TrnArray<float, int64_t>& values = holder->arrays[mode == 0 ? 4 : 17];
    float* grid = mode == 0 ? vectorGrid : floatGrid;
    if (!grid) {
        return;
    }
    for (int64_t h = job.index; h < halfCells; h += step) {
        if (stopped(abortFlag)) {
            return;
        }
        const VoxelFLIP& v = voxels[h];
        if (v.count <= 0) {
            continue;
        }
        const int64_t base[3] = {2 * (h % hn[0]), 2 * ((h / hn[0]) % hn[1]),
                                 2 * (h / (hn[0] * hn[1]))};
        if (base[0] >= fullSize[0] || base[1] >= fullSize[1] || base[2] >= fullSize[2]) {
            continue;
        }
        int32_t counts[8] = {};
        int64_t cells[8];
        for (int32_t i = v.head; i >= 0; i = (*next)[i]) {
            const float* p = holder->position(i);
            int b = 0;
            int64_t t[3];
            for (int a = 0; a < 3; ++a) {
                // Picks the lower or upper full cell on each axis. With base 4, a particle at 5.3
                // goes to cell 5, while one at exactly 5.0 stays in 4. The second test keeps it in
                // the last cell when an odd size leaves no upper one.
                const bool up = p[a] - float(base[a]) > 1.0f && base[a] < fullSize[a] - 1;
                t[a] = base[a] + (up ? 1 : 0);
                b |= (up ? 1 : 0) << a;
            }
            const int64_t cell = (t[2] * fullSize[1] + t[1]) * fullSize[0] + t[0];
            cells[b] = cell;
            ++counts[b];
            const float* value = values.data + int64_t(i) * components;
            for (int k = 0; k < components; ++k) {
                // Sums first and divides after the list is done, which relies on the grid starting
                // out as zeros. No lock is needed, as a full cell belongs to a single half cell
                // and so to a single job.
                grid[cell * components + k] += value[k];
            }
            mask[cell] = 1;
        }
        for (int b = 0; b < 8; ++b) {
            // cells[b] is set only where counts[b] is above 0, so this test also keeps unset
            // entries from being read. A single value is already its own mean.
            if (counts[b] > 1) {
                for (int k = 0; k < components; ++k) {
                    grid[cells[b] * components + k] /= float(counts[b]);
                }
            }
        }
    }
}

void ParticleChannelToGridMT::fillVector(TRNUtils::Job& job) {
    fill<3>(job, vectorGrid);
}

void ParticleChannelToGridMT::fillScalar(TRNUtils::Job& job) {
    fill<1>(job, floatGrid);
}

template <int C>
void ParticleChannelToGridMT::fill(TRNUtils::Job& job, float* grid) {
    const int64_t n[3] = {fullSize[0], fullSize[1], fullSize[2]};
    const int64_t plane = n[0] * n[1];
    const int64_t start = job.start;
    const int64_t length = job.end - job.start;
    auto* buffer = static_cast<float*>(KUtils::vmalloc(size_t(length * C + 1) * sizeof(float)));
    auto* bits = static_cast<uint32_t*>(KUtils::vcalloc(size_t(length / 32 + 1), 4));
    // A job without memory does not return here. It records the failure, sets the stop flag and
    // goes on to the barrier where the other jobs arrive.
    if (!buffer || !bits || !grid) {
        status.exchange(2);
        stopFlag.store(1);
        logMessage("Out-of-memory during particlesToArray buffer initialization\n");
    }
    auto done = [&] {
        KUtils::vfree(buffer);
        KUtils::vfree(bits);
    };
    if (barrier() != 0) {
        done();
        return;
    }
    // One bit per cell of the job's range: k = 37 is bit 5 of word 1. Newly filled cells are noted
    // here and not in mask, which other jobs are still reading.
    auto setBit = [&](int64_t k) { bits[k >> 5] |= 1u << (k & 31); };
    auto bit = [&](int64_t k) { return (bits[k >> 5] >> (k & 31)) & 1u; };
    auto coordinates = [&](int64_t i, int64_t c[3]) {
        c[0] = i % n[0];
        c[1] = (i / n[0]) % n[1];
        c[2] = i / plane;
    };
    // The lower 2x2x2 block of every cell: the gathered values move half a cell.
    for (int64_t k = 0; k < length; ++k) {
        int64_t c[3];
        coordinates(start + k, c);
        float acc[C] = {};
        int found = 0;
        for (int b = 0; b < 8; ++b) {
            // At the lower border the cell itself stands in for the missing neighbour. It is then
            // counted twice in both acc and found, so the mean does not shift.
            const int64_t x = (b & 1) && c[0] > 0 ? c[0] - 1 : c[0];
            const int64_t y = (b & 2) && c[1] > 0 ? c[1] - 1 : c[1];
            const int64_t z = (b & 4) && c[2] > 0 ? c[2] - 1 : c[2];
            const int64_t cell = z * plane + y * n[0] + x;
            if (mask[cell]) {
                for (int j = 0; j < C; ++j) {
                    acc[j] += grid[cell * C + j];
                }
                ++found;
            }
        }
        for (int j = 0; j < C; ++j) {
            buffer[k * C + j] = found ? acc[j] / float(found) : 0.0f;
        }
        if (found) {
            setBit(k);
        }
    }
    auto copyBack = [&] {
        // The first barrier waits until the jobs have finished reading the old grid and mask; the
        // second waits until the new values are in place. Without either one, results would depend
        // on thread timing.
        if (barrier() != 0) {
            return false;
        }
        std::memcpy(grid + start * C, buffer, size_t(length * C) * sizeof(float));
        for (int64_t k = 0; k < length; ++k) {
            if (bit(k)) {
                mask[start + k] = 1;
            }
        }
        return barrier() == 0;
    };
    if (!copyBack()) {
        done();
        return;
    }
    // Each pass fills one more layer of empty cells from the six face neighbours. Along a row
    // where only cell 10 had particles, the block step fills 10 and 11, the first pass extends
    // that to 9 to 12 and the second to 8 to 13.
    for (int pass = 0; pass < 2; ++pass) {
        for (int64_t k = 0; k < length; ++k) {
            const int64_t i = start + k;
            // The buffer keeps the value this cell had at the last copy, and copyBack() writes it
            // again. Clearing the buffer between passes would erase the filled cells.
            if (mask[i]) {
                continue;
            }
            int64_t c[3];
            coordinates(i, c);
            float acc[C] = {};
            int found = 0;
            const int64_t strides[3] = {1, n[0], plane};
            for (int a = 0; a < 3; ++a) {
                for (int side = -1; side <= 1; side += 2) {
                    const int64_t v = c[a] + side;
                    // Tested per axis because the linear index alone would step from the end of
                    // one row into the start of the next.
                    if (v < 0 || v >= n[a]) {
                        continue;
                    }
                    const int64_t cell = i + side * strides[a];
                    if (mask[cell]) {
                        for (int j = 0; j < C; ++j) {
                            acc[j] += grid[cell * C + j];
                        }
                        ++found;
                    }
                }
            }
            for (int j = 0; j < C; ++j) {
                buffer[k * C + j] = found ? acc[j] / float(found) : 0.0f;
            }
            if (found) {
                setBit(k);
            }
        }
        if (!copyBack()) {
            done();
            return;
        }
    }
    done();
    if (job.index == 0) {
        int64_t running = 1;
        // Changes status only if it is still 1, so the 2 stored on lack of memory is not
        // overwritten.
        status.compare_exchange_strong(running, 0);
    }
}

void FloatGridToCacheChannelMT::work(TRNUtils::Job& job) {
    ChannelData* target = targetSlot ? targetSlot->data : nullptr;
    for (int64_t i = job.start; i < job.end && target; ++i) {
        if (stopped(abortFlag)) {
            return;
        }
        target->setValue(i, floatGrid[i]);
    }
}

void VectorGridToCacheChannelMT::work(TRNUtils::Job& job) {
    ChannelData* targets[3];
    for (int k = 0; k < 3; ++k) {
        targets[k] = targetSlots[k] ? targetSlots[k]->data : nullptr;
        // Nothing is written unless the three targets exist, so a vector is not left with only
        // some of its components.
        if (!targets[k]) {
            return;
        }
    }
    for (int64_t i = job.start; i < job.end; ++i) {
        if (stopped(abortFlag)) {
            return;
        }
        // The grid holds the components interleaved, three floats per cell, while the cache keeps
        // one channel per component. Cell 2 is read from floats 6, 7 and 8.
        for (int k = 0; k < 3; ++k) {
            targets[k]->setValue(i, vectorGrid[3 * i + k]);
        }
    }
}

namespace {

// True when the slot can take one value for each cell of the given size. The stored value count is
// compared only for data that is not external.
bool fitsFrame(const ChannelSlot& slot, const int32_t size[3]) {
    const ChannelData* d = slot.data;
    if (!slot.present || !d || d->size[0] != size[0] || d->size[1] != size[1] ||
        d->size[2] != size[2]) {
        return false;
    }
    return d->external || d->values.count >= d->cellCount();
}

// Copies count x components floats of a particle channel into a holder array.
bool holdChannel(ParticlesToGrid::BasePrtHolder& holder, TorvaneFramePartSys& system,
                 int32_t channel, int32_t components) {
    const auto* values = static_cast<const float*>(system.channelData(channel, true));
    const int64_t n = int64_t(system.count) * components;
    // decompressed.count is in bytes, hence the factor 4. A channel shorter than the particle
    // count is refused, so the copy does not read past its end.
    if (!values || system.channels[channel].decompressed.count < n * 4) {
        return false;
    }
    return holder.arrays[channel].setSize(0) && holder.arrays[channel].appendValues(values, n);
}

// The gather-and-fill of one quantity, then the write into the slots.
bool quantityToChannels(ParticlesToGrid::BasePrtHolder& holder, const VoxelFLIPArray& voxels,
                        const ParticleLinks& next, const int32_t halfSize[3],
                        const int32_t fullSize[3], std::atomic<int32_t>& abortFlag, int32_t mode,
                        ChannelSlot* const* slots, int32_t threads) {
    const int64_t cells = cellsOf(fullSize);
    const int components = mode == 0 ? 3 : 1;
    // Both have to start as zeros: mask marks cells without a value by 0, and gathering adds onto
    // the grid. The extra element keeps the request above zero for an empty grid.
    auto* mask = static_cast<uint8_t*>(KUtils::vcalloc(size_t(cells) + 1, 1));
    auto* grid = static_cast<float*>(KUtils::vcalloc(size_t(cells * components) + 1, 4));
    auto done = [&] {
        KUtils::vfree(mask);
        KUtils::vfree(grid);
    };
    if (!mask || !grid) {
        done();
        return false;
    }
    {
        ParticleChannelToGridMT spread;
        if (!startJobs(spread, threads)) {
            done();
            return false;
        }
        spread.abortFlag = &abortFlag;
        spread.halfSize = halfSize;
        spread.fullSize = fullSize;
        spread.holder = &holder;
        spread.voxels = voxels.data;
        spread.next = &next;
        spread.mode = mode;
        spread.mask = mask;
        (mode == 0 ? spread.vectorGrid : spread.floatGrid) = grid;
        spread.split(cells);
        spread.run(0);
    }
    if (mode == 0) {
        VectorGridToCacheChannelMT write;
        if (startJobs(write, threads)) {
            write.abortFlag = &abortFlag;
            for (int k = 0; k < 3; ++k) {
                write.targetSlots[k] = slots[k];
            }
            write.vectorGrid = grid;
            write.split(cells);
            write.run(0);
        }
    } else {
        FloatGridToCacheChannelMT write;
        if (startJobs(write, threads)) {
            write.abortFlag = &abortFlag;
            write.targetSlot = slots[0];
            write.floatGrid = grid;
            write.split(cells);
            write.run(0);
        }
    }
    done();
    return true;
}

} // namespace

// Fills those channels of the frame that exist at its grid size and that the particles can supply.
// Targets that do not fit are skipped without an error, so filledFlags, which may be null, is how
// a caller learns what was written. Flags set before a later step fails stay set:
// NoViscosityBuffers can come back with 7, 8 and 9 already marked.
LiquidRebuild rebuildChannelsFromParticles(TorvaneFrameData& frame, TorvaneFramePartSys& system,
                                           int32_t liquidChannel, uint8_t* filledFlags,
                                           int32_t threads) {
    const int32_t* size = frame.gridSize;
    if (system.count <= 0) {
        return LiquidRebuild::Done; // nothing to bin
    }
    if (!system.channelData(0, true)) {
        logMessage("[WARNING] Particle system %s has no positions\n", system.name());
        return LiquidRebuild::NoPositions;
    }
    auto outOfGrid = [] {
        logMessage("Out-of-memory during frame blending - could not allocate blended frame's "
                   "grid!\n");
        return LiquidRebuild::NoHalfGrid;
    };
    ParticlesToGrid::BasePrtHolder holder;
    if (!holdChannel(holder, system, 0, 3)) {
        return outOfGrid();
    }
    int32_t halfSize[3];
    halfGridSize(size, halfSize);
    VoxelFLIPArray voxels;
    ParticleLinks next;
    // Local to this call, so a nonzero value after the liquid pass can only come from that pass
    // running out of memory.
    std::atomic<int32_t> abortFlag{0};
    if (!runParticlesToHalfGrid(holder, system.count, next, voxels, halfSize, abortFlag, threads)) {
        return outOfGrid();
    }
    // Liquid values need only the positions and the lists, so no further particle channel is asked
    // for.
    if (liquidChannel >= 0 && liquidChannel < 32 && fitsFrame(frame.slots[liquidChannel], size)) {
        ParticlesAndHalfGridToFullGridMT liquid;
        if (!startJobs(liquid, threads)) {
            return outOfGrid();
        }
        liquid.holder = &holder;
        liquid.voxels = voxels.data;
        std::memcpy(liquid.halfSize, halfSize, sizeof(liquid.halfSize));
        std::memcpy(liquid.fullSize, size, sizeof(liquid.fullSize));
        liquid.abortFlag = &abortFlag;
        liquid.targetSlot = &frame.slots[liquidChannel];
        liquid.next = next.data;
        liquid.split(cellsOf(halfSize));
        liquid.run(0);
        if (abortFlag.load() != 0) {
            return outOfGrid();
        }
        if (filledFlags) {
            filledFlags[liquidChannel] = 1;
        }
    }
    // The three slots are filled together or not at all, from the three floats that channel 4 has
    // per particle.
    if (fitsFrame(frame.slots[7], size) && fitsFrame(frame.slots[8], size) &&
        fitsFrame(frame.slots[9], size) && system.hasChannel(4)) {
        ChannelSlot* slots[3] = {&frame.slots[7], &frame.slots[8], &frame.slots[9]};
        if (!holdChannel(holder, system, 4, 3) ||
            !quantityToChannels(holder, voxels, next, halfSize, size, abortFlag, 0, slots,
                                threads)) {
            logMessage("Out-of-memory during frame blending - could not allocate RGB to grid "
                       "buffers!\n");
            return LiquidRebuild::NoColourBuffers;
        }
        // Channel 4 is not read again, so its copy is dropped before channel 17 is copied for the
        // next quantity.
        holder.arrays[4].clear();
        if (filledFlags) {
            filledFlags[7] = filledFlags[8] = filledFlags[9] = 1;
        }
    }
    if (fitsFrame(frame.slots[22], size) && system.hasChannel(17)) {
        ChannelSlot* slots[1] = {&frame.slots[22]};
        if (!holdChannel(holder, system, 17, 1) ||
            !quantityToChannels(holder, voxels, next, halfSize, size, abortFlag, 1, slots,
                                threads)) {
            logMessage("Out-of-memory during frame blending - could not allocate viscosity to "
                       "grid buffers!\n");
            return LiquidRebuild::NoViscosityBuffers;
        }
        if (filledFlags) {
            filledFlags[22] = 1;
        }
    }
    return LiquidRebuild::Done;
}
