/*
 * Turns a grid of float values into a triangle mesh, and runs the parallel jobs that build
 * adjacency and vertex normals. marchCubes is the way in: the grid gets one layer of cells around
 * it, a gizmo may cut its values, and then cells are classified, vertices placed on crossing
 * edges, cubes marked and triangles made. These stages hand their results on through m_cellState,
 * m_slotMap and m_edgeTable, so their order is fixed. Jobs collect output in arrays of their own
 * and merge it in turn; failures are kept in m_lost and m_tooLarge until the last stage is over.
 */
#include "fluid/mesher/mesher.h"

#include "core/perf_timer.h"
#include "fluid/mesher/mc_tables.h"
#include "fluid/mesher/mesher_alloc.h"
#include "fluid/mesher/stage_clock.h"
#include "fluid/util/log_message.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

using KUtils::Vector;
using TRNUtils::Job;
using TRNUtils::logMessage;
using TRNUtils::TrnArray;

namespace {

// Vertex indices, edge table slots and pool positions are all stored as int32, so larger counts
// are refused.
constexpr int64_t kMostIndices = INT32_MAX;
constexpr int64_t kVertexReserve = 2000000;
constexpr int64_t kTriangleReserve = 4000000;
constexpr int64_t kLocalReserve = 500000;
constexpr int64_t kLocalTripleReserve = 600000;

// In stages 1 and 2 a job reads bytes of the next job's range while that job may be setting bits
// in them. The atomic access keeps this from being a data race; relaxed order is enough, because
// no other data is published through these bytes.
uint8_t loadState(uint8_t* p) {
    return std::atomic_ref<uint8_t>(*p).load(std::memory_order_relaxed);
}
void orState(uint8_t* p, uint8_t bits) {
    std::atomic_ref<uint8_t>(*p).fetch_or(bits, std::memory_order_relaxed);
}

} // namespace

Mesher::Mesher(KUtils::WinThreadManager* manager) : TrnParallel(manager) {}

Mesher::~Mesher() {
    releaseMaps();
}

void Mesher::releaseMaps() {
    TRNUtils::tryFree(m_slotMap);
    // Nulled because this runs more than once, at the end of a march and again from the
    // destructor.
    m_slotMap = nullptr;
    m_cellState.clear();
    m_edgeTable.clear();
}

void Mesher::runMemberJob(MemberJob job, void* argument) {
    // Stored on each call, also when the holder is kept, so the same job can get a different
    // argument every pass.
    memberArgument = argument;
    // A routine run pass after pass (the smoothing) keeps its holder: no allocation a pass.
    if (!holder || holder != heldHolder || heldJob != job) {
        heldHolder = new TRNUtils::TMTJobProcHolder<Mesher>(this, job);
        heldJob = job;
        setHolder(heldHolder);
    }
    runAgain();
}

bool Mesher::buildAdjacency(TrnModifiableMesh& mesh) {
    const int64_t nv = mesh.vertices.count, nt = mesh.triangles.count;
    // Below this the jobs' start and barriers cost more than the serial build.
    constexpr int64_t kSerialTriangles = 1 << 16;
    const int jobs = std::max(jobCount, 1);
    TrnArray<int32_t, int64_t> cursor;
    TrnArray<int64_t, int64_t> counts;
    TrnArray<uint64_t, int64_t> corners;
    // Tested from left to right, so nothing is allocated for a small or oversized mesh. The
    // cursors are int32 positions in the pool, which is why 3 * nt is limited.
    if (jobs < 2 || nt < kSerialTriangles || 3 * nt > INT32_MAX || nv > INT32_MAX ||
        !cursor.setSize(nv, nullptr, true) ||
        !counts.setSize(int64_t(jobs) * jobs, nullptr, true) ||
        !corners.setSize(3 * nt, nullptr, true) ||
        !mesh.adjacencyPool.setSize(3 * nt, nullptr, true)) {
        return mesh.buildAdjacency();
    }
    AdjacencyWork w;
    w.mesh = &mesh;
    w.cursor = cursor.data;
    w.counts = counts.data;
    w.corners = corners.data;
    // The caller may have a record of its own in place, so it is put back once the jobs are done.
    void* const previous = workRecord;
    workRecord = &w;
    runMemberJob(adjacencyJob, nullptr);
    workRecord = previous;
    // A bad corner, a refused allocation or a stop leaves the lists incomplete. The serial build
    // starts again from nothing, and for a bad corner it also writes the log line and returns
    // false.
    if (w.failed.load() || shouldStop()) {
        return mesh.buildAdjacency();
    }
    return true;
}

void Mesher::adjacencyJob(Mesher* m, Job& job) {
    AdjacencyWork& w = *static_cast<AdjacencyWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    const int64_t nv = mesh.vertices.count, nt = mesh.triangles.count;
    const int64_t jobs = std::max(m->jobCount, 1), k = job.index;
    // Job k reads triangles [t0, t1) and owns vertices [k * chunk, (k + 1) * chunk). Each
    // corner goes, as its vertex and t, to its owner's part of the corner list (the parts in
    // vertex order, each in the order of the sending jobs, so ascending in t); the owner then
    // sorts its part by vertex, stably, into the pool. The owner reads no triangle: its
    // vertices' counters stay in cache.
    const int64_t t0 = nt * k / jobs, t1 = nt * (k + 1) / jobs;
    // Rounded up so that the jobs cover all vertices: 10 vertices over 4 jobs give chunks of 3 and
    // a last one of 1. With 5 vertices the chunk is 2 and job 3 would start at 6; the min below
    // turns that into an empty range.
    const int64_t chunk = std::max<int64_t>(1, (nv + jobs - 1) / jobs);
    const int64_t v0 = std::min(nv, k * chunk), v1 = std::min(nv, v0 + chunk);
    const TrnModifiableMesh::Triangle* tris = mesh.triangles.data;
    // a / chunk by a multiply (a division a corner was most of the time): exact for 32-bit a
    // with 2^64 / chunk rounded up, which fits 64 bits for chunk >= 2.
    const unsigned __int128 one = 1;
    // A chunk of 1 would need 2^64 itself, which does not fit, so 0 stands for "the owner is a".
    // For a chunk of 3, a = 5 gives 1.
    const uint64_t reciprocal =
        chunk > 1 ? uint64_t(((one << 64) + uint64_t(chunk) - 1) / uint64_t(chunk)) : 0;
    auto owner = [reciprocal](uint32_t a) {
        return reciprocal ? int64_t((a * static_cast<unsigned __int128>(reciprocal)) >> 64)
                          : int64_t(a);
    };
    int64_t* sent = w.counts + k * jobs; // row k: what job k sends to each owner
    for (int64_t o = 0; o < jobs; ++o) {
        sent[o] = 0;
    }
    for (int64_t t = t0; t < t1; ++t) {
        for (int32_t a : tris[t].v) {
            if (a < 0 || a >= nv) {
                w.failed.store(true, std::memory_order_relaxed);
                // Ends the outer loop as well. The job still goes on to the barrier, where the
                // others are waiting, and all of them give up after it.
                t = t1;
                break;
            }
            ++sent[owner(uint32_t(a))];
        }
    }
    if (m->barrier() || w.failed.load(std::memory_order_relaxed)) {
        return;
    }
    // Where this job's corners for owner o start: the parts of the owners before o, then what
    // the jobs before k send to o.
    int64_t at[64];
    TrnArray<int64_t, int64_t> wide;
    int64_t* to = jobs <= 64 ? at : (wide.setSize(jobs, nullptr, true) ? wide.data : nullptr);
    int64_t partStart = 0, partEnd = 0;
    {
        // With two jobs that send {4, 2} and {3, 5}, owner 0's part is [0, 7) and owner 1's is [7,
        // 14). Job 1 then writes from 4 in the first and from 9 in the second, so no two jobs
        // write the same entry.
        int64_t running = 0;
        for (int64_t o = 0; o < jobs; ++o) {
            if (o == k) {
                partStart = running;
            }
            for (int64_t j = 0; j < jobs; ++j) {
                if (j == k && to) {
                    to[o] = running;
                }
                running += w.counts[j * jobs + o];
            }
            if (o == k) {
                partEnd = running;
            }
        }
    }
    if (!to) {
        // No return here: the job has to reach the next barrier, after which every job sees the
        // flag.
        w.failed.store(true, std::memory_order_relaxed);
    }
    uint64_t* corners = w.corners;
    for (int64_t t = t0; to && t < t1; ++t) {
        for (int c = 0; c < 3; ++c) {
            const uint32_t a = uint32_t(tris[t].v[c]);
            // The vertex goes into the upper half and the triangle into the lower, so one 64-bit
            // entry carries all the owner needs.
            corners[to[owner(a)]++] = uint64_t(a) << 32 | uint64_t(t);
        }
    }
    if (m->barrier() || w.failed.load(std::memory_order_relaxed)) {
        return;
    }
    int32_t* pool = mesh.adjacencyPool.data;
    int32_t* cursor = w.cursor;
    for (int64_t v = v0; v < v1; ++v) {
        cursor[v] = 0;
    }
    for (int64_t i = partStart; i < partEnd; ++i) {
        ++cursor[corners[i] >> 32];
    }
    // The parts lie in vertex order, so partStart is also where this job's lists begin in the
    // pool. cursor[v] held the count of v until here and becomes its write position.
    int64_t running = partStart;
    for (int64_t v = v0; v < v1; ++v) {
        TrnModifiableMesh::Vertex& vx = mesh.vertices.data[v];
        vx.adjacency = pool + running;
        vx.adjacencyCount = cursor[v];
        cursor[v] = int32_t(running);
        running += vx.adjacencyCount;
    }
    for (int64_t i = partStart; i < partEnd; ++i) {
        pool[cursor[corners[i] >> 32]++] = int32_t(uint32_t(corners[i]));
    }
}

void Mesher::work(Job& job) {
    switch (job.mode) {
    case 0:
        classifyCells(job);
        break;
    case 1:
        makeEdgeVertices(job);
        break;
    case 2:
        markInterest(job);
        break;
    case 3:
        makeTriangles(job);
        break;
    default:
        break;
    }
}

void Mesher::sampleCoordinate(int64_t x, int64_t y, int64_t z, int64_t g[3]) const {
    const MesherParams& p = *m_march.params;
    // Padded coordinates are one ahead of grid coordinates, so padded 0 is grid -1, just outside.
    g[0] = x - 1;
    g[1] = y - 1;
    g[2] = z - 1;
    // A crop box that is empty along some axis means no cropping.
    if (!(p.cropMin[0] < p.cropMax[0] && p.cropMin[1] < p.cropMax[1] &&
          p.cropMin[2] < p.cropMax[2])) {
        return;
    }
    // An outside cell that the water level makes liquid keeps its place, so it is still judged by
    // that level. Other cells are moved to the nearest one in the crop box: with a box from 2 to
    // 6, grid coordinate 0 samples 2 and 8 samples 6.
    if (outsideGrid(g) && ((float(g[p.gridUpAxis]) < p.waterLevelCells) == p.keepBelowB)) {
        return;
    }
    for (int a = 0; a < 3; ++a) {
        g[a] = std::clamp<int64_t>(g[a], p.cropMin[a], p.cropMax[a]);
    }
}

bool Mesher::outsideGrid(const int64_t g[3]) const {
    for (int a = 0; a < 3; ++a) {
        if (g[a] < 0 || g[a] >= m_res[a]) {
            return true;
        }
    }
    return false;
}

double Mesher::gridValue(const int64_t g[3]) const {
    // g must lie inside the grid. x runs fastest: with a resolution of (4, 5, 6), cell (1, 2, 3)
    // is value (3 * 5 + 2) * 4 + 1 = 69.
    return double(m_grid[(g[2] * m_res[1] + g[1]) * m_res[0] + g[0]]);
}

// Stage 0: bit 0 of every cell's byte = liquid.
void Mesher::classifyCells(Job& job) {
    const MesherParams& p = *m_march.params;
    const int64_t nx = m_ext[0], nxy = m_ext[0] * m_ext[1];
    for (int64_t c = job.start; c < job.end; ++c) {
        int64_t g[3];
        sampleCoordinate(c % nx, (c / nx) % m_ext[1], c / nxy, g);
        bool liquid;
        if (outsideGrid(g)) {
            // Outside the grid there is no value, so the height along the up axis decides.
            liquid = (float(g[p.gridUpAxis]) < p.waterLevelCells) == p.keepBelowB;
        } else {
            // With a surface level of 0.5 a value of 0.8 is liquid when keepBelowA is true and air
            // when it is false. A value equal to the level, or NaN, falls on the same side as the
            // values below it.
            liquid = (p.surfaceLevel < float(gridValue(g))) == p.keepBelowA;
        }
        // Assigned rather than combined, which also wipes the marks the cutter left in this array.
        m_cellState.data[c] = liquid ? 1 : 0;
    }
}

// Stage 1: one vertex on every crossing edge, merged in job order.
void Mesher::makeEdgeVertices(Job& job) {
    const MesherParams& p = *m_march.params;
    TrnModifiableMesh& mesh = *m_march.mesh;
    // A sample that is outside the grid or NaN is given a value 0.1 from the surface level, on the
    // side its cell was classified to. If both ends are such samples, the vertex lands halfway.
    const double lo = double(p.surfaceLevel) - 0.1, hi = double(p.surfaceLevel) + 0.1;
    const double liquidFallback = p.keepBelowA ? hi : lo;
    const double airFallback = p.keepBelowA ? lo : hi;
    const int64_t reserve = std::min(m_localReserve, 3 * (job.end - job.start) + 8);
    TrnArray<TrnModifiableMesh::Vertex, int64_t> vertices;
    TrnArray<int32_t, int64_t> triples;
    TrnArray<int64_t, int64_t> cells;
    bool ok = vertices.reserveExact(std::min(reserve, kLocalReserve)) &&
              triples.reserveExact(std::min(reserve, kLocalTripleReserve)) &&
              cells.reserveExact(std::min(reserve, kLocalReserve));
    const int64_t nx = m_ext[0], nxy = m_ext[0] * m_ext[1];
    uint8_t* state = m_cellState.data;
    for (int64_t c = job.start; c < job.end && ok; ++c) {
        const int64_t xyz[3] = {c % nx, (c / nx) % m_ext[1], c / nxy};
        int32_t triple[3] = {-1, -1, -1};
        const bool here = loadState(state + c) & 1;
        bool any = false;
        for (int a = 0; a < 3; ++a) {
            // The last layer has no neighbour along this axis; adding the stride would reach the
            // next row or leave the array.
            if (xyz[a] + 1 >= m_ext[a]) {
                continue;
            }
            const bool there = loadState(state + c + m_stride[a]) & 1;
            if (there == here) {
                continue;
            }
            // Bits 1 to 3 record a crossing along x, y and z; markInterest builds on them.
            orState(state + c, uint8_t(1u << (1 + a)));
            TrnModifiableMesh::Vertex v;
            v.position = {float(xyz[0] - 1), float(xyz[1] - 1), float(xyz[2] - 1)};
            int64_t g[3];
            sampleCoordinate(xyz[0], xyz[1], xyz[2], g);
            double sa = outsideGrid(g) ? (here ? liquidFallback : airFallback) : gridValue(g);
            if (std::isnan(sa)) {
                sa = here ? liquidFallback : airFallback;
            }
            ++g[a];
            double sb = outsideGrid(g) ? (there ? liquidFallback : airFallback) : gridValue(g);
            if (std::isnan(sb)) {
                sb = there ? liquidFallback : airFallback;
            }
            // Linear interpolation: with level 0.5, sa 0.2 and sb 1.0 the vertex sits 0.375 of a
            // cell along the axis. Equal values at the level give 0 / 0, which is caught as NaN
            // before the clamp because clamping would let it through.
            const double td = (double(p.surfaceLevel) - sa) / (sb - sa);
            float t = std::isnan(td) ? 0.5f : std::clamp(float(td), -1.0f, 1.0f);
            if (std::isnan(t)) {
                t = 0.5f;
            }
            v.position[a] += t;
            if (!vertices.append(v)) {
                ok = false;
                break;
            }
            triple[a] = int32_t(vertices.count - 1);
            any = true;
        }
        if (any && ok) {
            // A triple is kept only for a cell with a crossing, and cells grows in step: the
            // triple of cells[i] starts at 3 * i.
            ok = triples.appendValues(triple, 3) && cells.append(c);
        }
    }
    // A job that failed still waits for its turn and arrives below, so the jobs after it are not
    // held up.
    if (!ok) {
        m_lost.store(true);
    }
    int64_t s = 0;
    bool merged = false;
    if (!job.waitForAll()) {
        const int64_t base = mesh.vertices.count;
        s = m_edgeTable.count;
        if (base + vertices.count > kMostIndices || s + triples.count > kMostIndices) {
            m_tooLarge.store(true);
        } else if (ok) {
            // Local vertex numbers become mesh numbers: with 100 vertices already merged, the
            // triple (0, -1, 1) becomes (100, -1, 101).
            for (int64_t i = 0; i < triples.count; ++i) {
                if (triples.data[i] >= 0) {
                    triples.data[i] += int32_t(base);
                }
            }
            // A -1 entry stays -1: it names no vertex.
            if (mesh.vertices.appendValues(vertices.data, vertices.count) &&
                m_edgeTable.appendValues(triples.data, triples.count)) {
                merged = true;
            } else {
                m_lost.store(true);
            }
        }
    }
    job.arrive();
    // The slot base s was taken during this job's turn, and each job writes only its own cells'
    // entries, so this loop needs no turn and can run beside the other jobs.
    if (merged) {
        for (int64_t i = 0; i < cells.count; ++i) {
            m_slotMap[cells.data[i]] = int32_t(s + 3 * i);
        }
    }
}

// Stage 2: marks the cubes that may hold triangles.
void Mesher::markInterest(Job& job) {
    const int64_t nx = m_ext[0], ny = m_ext[1], nz = m_ext[2], nxy = nx * ny;
    uint8_t* state = m_cellState.data;
    // Moves the crossing bits down to 0 to 2 and drops the one named by clear. The edge from the x
    // neighbour further along x is not part of this cube, but its y and z edges are; the same
    // holds for the other two axes.
    auto shifted = [&](int64_t i, uint8_t clear) {
        const int8_t b = int8_t(loadState(state + i));
        return uint8_t(uint8_t(b >> 1) & uint8_t(~clear));
    };
    for (int64_t c = job.start; c < job.end; ++c) {
        const int64_t x = c % nx, y = (c / nx) % ny, z = c / nxy;
        uint8_t add = 0;
        if (x + 1 < nx && shifted(c + 1, 1)) {
            add |= 2;
        }
        if (y + 1 < ny && shifted(c + nx, 2)) {
            add |= 4;
        }
        if (z + 1 < nz && shifted(c + nxy, 4)) {
            add |= 8;
        }
        if (add) {
            orState(state + c, add);
        }
    }
}

// Stage 3: the case table's triangles of every marked cube, merged in job order.
void Mesher::makeTriangles(Job& job) {
    using MarchingCubes::kCornerEdge;
    TrnModifiableMesh& mesh = *m_march.mesh;
    const int64_t nx = m_ext[0], ny = m_ext[1], nz = m_ext[2], nxy = nx * ny;
    const int64_t tableCount = m_edgeTable.count;
    const int32_t* table = m_edgeTable.data;
    TrnArray<TrnModifiableMesh::Triangle, int64_t> local;
    bool ok = local.reserveExact(std::min(m_localReserve, 2 * (job.end - job.start) + 8));
    const uint8_t* state = m_cellState.data;
    // Indexed by k = dx + 2 dy + 4 dz, the order that kCornerEdge and cornerBit expect.
    const int64_t cornerOffset[8] = {0, 1, nx, nx + 1, nxy, nxy + 1, nxy + nx, nxy + nx + 1};
    for (int64_t c = job.start; c < job.end && ok; ++c) {
        const int64_t x = c % nx, y = (c / nx) % ny, z = c / nxy;
        // The last layer along each axis starts no cube. Bit 0 is masked out, since being liquid
        // alone does not mean that a surface passes.
        if (x + 1 >= nx || y + 1 >= ny || z + 1 >= nz || !(state[c] & 0xfe)) {
            continue;
        }
        int32_t edgeVertex[12];
        int caseIndex = 0;
        for (int k = 0; k < 8; ++k) {
            const int64_t ck = c + cornerOffset[k];
            const int64_t s = m_slotMap[ck];
            for (int a = 0; a < 3; ++a) {
                const int e = kCornerEdge[k][a];
                if (e >= 0) {
                    // Each cube edge belongs to the cell at its lower corner: e5 is the y edge of
                    // offset 5. A cell without crossings has slot 0 and so picks up vertices that
                    // are not its own. They go unused, because a table row names only crossed
                    // edges, and the cells of those have real slots.
                    edgeVertex[e] = s + a < tableCount ? table[s + a] : -1;
                }
            }
            if (state[ck] & 1) {
                caseIndex |= 1 << MarchingCubes::cornerBit(k);
            }
        }
        const auto& row = MarchingCubes::kTriangleTable[size_t(caseIndex)];
        for (int i = 0; i < 15 && row[size_t(i)] >= 0; i += 3) {
            // The table's triangles face the liquid. Swapping the first two corners turns them
            // round, so the mesh's face normals point out of it: case 1 becomes edges 8, 0, 3.
            const TrnModifiableMesh::Triangle t{{edgeVertex[row[size_t(i + 1)]],
                                                 edgeVertex[row[size_t(i)]],
                                                 edgeVertex[row[size_t(i + 2)]]}};
            if (!local.append(t)) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        m_lost.store(true);
    }
    if (!job.waitForAll()) {
        if (mesh.triangles.count + local.count > kMostIndices) {
            m_tooLarge.store(true);
        } else if (ok && !mesh.triangles.appendValues(local.data, local.count)) {
            m_lost.store(true);
        }
    }
    job.arrive();
}

// The grid is used up: it is empty on return whether or not a mesh was made, and a failed march
// leaves the mesh empty. The mesh's previous triangles and vertices are dropped first.
void Mesher::marchCubes(TrnArray<float, int64_t>& grid, MesherParams& params,
                        const GizmoRecord* gizmo, TrnModifiableMesh& mesh, int threads) {
    try {
        marchStages(grid, params, gizmo, mesh, threads);
    } catch (...) {
        // The jobs' own records (jobs, events, holders) come from the throwing heap: when it
        // refuses, nothing is meshed.
        stage.store(-2);
        workRecord = nullptr;
        releaseMaps();
        m_grid = nullptr;
        mesh.triangles.clear();
        mesh.clear();
        grid.clear();
    }
}

void Mesher::marchStages(TrnArray<float, int64_t>& grid, MesherParams& params,
                         const GizmoRecord* gizmo, TrnModifiableMesh& mesh, int threads) {
    init(threads);
    for (int a = 0; a < 3; ++a) {
        m_res[a] = params.gridResolution[a] > 0 ? params.gridResolution[a] : 0;
        // One extra layer on each side gives the border cells neighbours, so the surface can close
        // where the liquid meets the edge of the grid.
        m_ext[a] = m_res[a] + 2;
    }
    StageClock clock;
    // Multiplied in 128 bits and compared before narrowing: three extents of 2^22 give 2^66, which
    // 64 bits would lose.
    const __int128 wide = __int128(m_ext[0]) * m_ext[1] * m_ext[2];
    mesh.vertices.clear();
    mesh.triangles.clear();
    if (wide > kMostIndices) {
        logMessage("Build Mesh: grid too large for meshing: %lld cells\n",
                   static_cast<long long>(wide > __int128(INT64_MAX) ? INT64_MAX : int64_t(wide)));
        grid.clear();
        mesh.clear();
        return;
    }
    const int64_t n = int64_t(wide);
    // Below the padded count, so the product fits.
    const int64_t cells = m_res[0] * m_res[1] * m_res[2];
    if (grid.count < cells) {
        // Values that do not fill the grid would be read past their end.
        logMessage("[ERROR] Build Mesh: %lld grid values for %lld cells\n",
                   static_cast<long long>(grid.count), static_cast<long long>(cells));
        grid.clear();
        mesh.clear();
        return;
    }
    m_grid = grid.data;
    // The reservations are hints: crossing edges are at most 3 n.
    mesh.vertices.reserveExact(std::min(kVertexReserve, 3 * n));
    mesh.triangles.reserveExact(std::min(kTriangleReserve, 6 * n));
    m_localReserve = kLocalReserve;
    m_lost.store(false);
    m_tooLarge.store(false);
    releaseMaps();
    // Zeroed because stage 1 writes slots only for cells with a crossing, while stage 3 reads the
    // slots of all corners.
    m_slotMap = static_cast<int32_t*>(TRNUtils::tryAllocateZeroed(size_t(n) * sizeof(int32_t)));
    if (!m_cellState.setSize(n) || !m_slotMap) {
        releaseMaps();
        m_grid = nullptr;
        grid.clear();
        return;
    }
    m_march = {&mesh, &params, gizmo};
    workRecord = &m_march;
    split(n);
    clock.lap();
    if (gizmo && gizmo->tree) {
        // The cutter borrows the cell bytes for its marks, indexed without the padding, and
        // expects them to start at zero.
        std::memset(m_cellState.data, 0, size_t(n));
        stage.store(-1);
        runMemberJob(gizmoCutJob, nullptr);
        logMessage("Build Mesh: cutter: %f\n", clock.lap());
    }
    stage.store(0);
    run(0);
    logMessage("Build Mesh: march cubes build smap:%f\n", clock.lap());
    m_stride[0] = 1;
    m_stride[1] = m_ext[0];
    m_stride[2] = m_ext[0] * m_ext[1];
    stage.store(1);
    run(1);
    // Stage 1 is the last to read grid values, so their memory is given back before the triangles
    // need theirs. m_grid points into it and goes too.
    grid.clear();
    m_grid = nullptr;
    logMessage("Build Mesh: march cubes vertices:%f\n", clock.lap());
    stage.store(2);
    // One pass marks a cube for crossings on edges that start at its x, y or z neighbour. The
    // edges that start at the diagonal corners, such as the z edge at (1, 1, 0), reach it through
    // the neighbour's mark in the second pass. A cube marked needlessly finds an empty table row.
    run(2);
    run(2);
    logMessage("Build Mesh: march cubes interest:%f\n", clock.lap());
    stage.store(3);
    run(3);
    stage.store(-2);
    logMessage("Build Mesh: march cubes conn time: %f result vertices:%d triangles:%d\n",
               clock.lap(), int(mesh.vertices.count), int(mesh.triangles.count));
    releaseMaps();
    workRecord = nullptr;
    if (m_tooLarge.load()) {
        logMessage("Build Mesh: grid too large for meshing: %lld cells\n",
                   static_cast<long long>(n));
        mesh.triangles.clear();
        mesh.clear();
        return;
    }
    // Adjacency is not attempted on a mesh with lost parts. When buildAdjacency fails it has
    // logged its own line, so the message below is for lost parts only.
    if (m_lost.load() || !mesh.buildAdjacency()) {
        if (m_lost.load()) {
            // A job's lost vertices leave its cells without slots: the triangles would name
            // vertices of other cells.
            logMessage("[ERROR] Cannot allocate enough memory for meshing!\n");
        }
        mesh.triangles.clear();
        mesh.clear();
    }
}

// The cutter.
void Mesher::gizmoCutJob(Mesher* m, Job& job) {
    // For each axis, a ray runs along every grid line through the gizmo's tree. Stretches to be
    // cleared are marked with 0x80, and the two cells around a hit get blended values and the axis
    // bit. The marked cells without an axis bit are set to zero at the end.
    const MarchWork& w = m->m_march;
    const GizmoRecord& gizmo = *w.gizmo;
    float* values = m->m_grid;
    uint8_t* scratch = m->m_cellState.data;
    const int64_t res[3] = {m->m_res[0], m->m_res[1], m->m_res[2]};
    const int64_t plainStride[3] = {1, res[0], res[0] * res[1]};
    // Grid to gizmo space; normals back through the transpose of its linear part, which is
    // the cofactor matrix of its inverse scaled by that inverse's (positive) determinant.
    const KUtils::RowMatrix34 t =
        KUtils::followedBy(KUtils::toRows(w.params->gridToWorld), gizmo.worldToGizmo);
    const int jobs = m->jobCount > 0 ? m->jobCount : 1;
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        const int outer = std::max(b, c), inner = std::min(b, c);
        const int64_t length = res[a];
        // The direction is that of one grid step, so the ray parameter counts cells: a hit at 3.25
        // lies between cells 3 and 4.
        const Vector dir = t.direction(a == 0   ? Vector(1, 0, 0)
                                       : a == 1 ? Vector(0, 1, 0)
                                                : Vector(0, 0, 1));
        // The lines are dealt out by their outer coordinate. Two jobs never have the same one, so
        // they write different cells within an axis.
        for (int64_t o = job.index; o < res[outer]; o += jobs) {
            for (int64_t i = 0; i < res[inner]; ++i) {
                int64_t first[3];
                first[a] = 0;
                first[outer] = o;
                first[inner] = i;
                const int64_t base = first[0] * plainStride[0] + first[1] * plainStride[1] +
                                     first[2] * plainStride[2];
                const int64_t step = plainStride[a];
                const Vector origin = t.point({float(first[0]), float(first[1]), float(first[2])});
                TRNUtils::TrnKDTree::Ray ray;
                ray.tmin = 0.0f;
                ray.tmax = 1e18f;
                for (int k = 0; k < 3; ++k) {
                    ray.origin[k] = origin[k];
                    ray.dir[k] = dir[k];
                    const float inv = 1.0f / dir[k];
                    // A direction component of zero has an infinite inverse; the clamp makes it
                    // finite for the tree.
                    ray.invDir[k] = std::clamp(inv, -1e18f, 1e18f);
                }
                int64_t cur = 0;
                bool pending = false;
                int64_t pendingCell = 0;
                float pendingValue = 0.0f;
                bool pendingSign = false;
                for (int q = 0; q < 10000; ++q) {
                    int side = 0;
                    const int hit = gizmo.tree->intersect(ray, nullptr, 0, &side);
                    bool inside;
                    int64_t end;
                    if (hit >= 0) {
                        // True when the cells up to this hit are to be cleared: side 1 without
                        // invert, any other side with it. After the last hit the rest of the line
                        // is cleared unless invert is set, so a line that misses the gizmo is
                        // cleared whole or left alone.
                        inside = gizmo.invert == (side != 1);
                        const float tt = ray.tmax;
                        // Converting an infinite or NaN float to an integer is undefined, hence
                        // the test before the cast.
                        end = std::min<int64_t>(std::isfinite(tt) ? int64_t(tt) : length, length);
                        end = std::max<int64_t>(end, 0);
                    } else {
                        inside = !gizmo.invert;
                        end = length;
                        // Nothing more is hit, and the last blended far cell disagrees with what
                        // the rest of the line turned out to be. It gets its earlier value back
                        // and loses this axis's bit.
                        if (pending && pendingSign != inside) {
                            values[pendingCell] = pendingValue;
                            scratch[pendingCell] &= uint8_t(~(1u << a));
                        }
                    }
                    if (inside) {
                        for (int64_t k = cur; k < end; ++k) {
                            scratch[base + k * step] |= 0x80;
                        }
                    }
                    cur = std::max(cur, end);
                    if (end >= length) {
                        break;
                    }
                    Vector normal = gizmo.tree->getNormal(hit, ray);
                    normal = {KUtils::dot(t.row[0], normal), KUtils::dot(t.row[1], normal),
                              KUtils::dot(t.row[2], normal)};
                    normal = KUtils::normaliseOrKeep(normal);
                    if (gizmo.invert) {
                        normal = -normal;
                    }
                    const float tt = ray.tmax;
                    // Blending needs a cell on each side of the hit, so a hit past the last cell
                    // is left out.
                    if (end < length - 1) {
                        float f = tt - float(end);
                        const int64_t c0 = base + end * step, c1 = c0 + step;
                        // Only where the grid's own value, interpolated at the hit, is above 0.5
                        // is there anything to cut.
                        if (0.5f < f * values[c1] + (1.0f - f) * values[c0]) {
                            if (gizmo.invert) {
                                f = side == 1 ? f + (1.0f - f) * 0.1f : f * 0.9f;
                            }
                            // The two weights make the line between them pass 0.5 exactly at the
                            // hit. For f = 0.25 and a normal component of 1 they are 0.625 and
                            // 0.125, and 0.75 * 0.625 + 0.25 * 0.125 = 0.5.
                            const float w0 = 0.5f + f * 0.5f * normal[a];
                            // The first cut through a cell replaces its value; later ones, also
                            // along other axes, can only raise it.
                            if (!(scratch[c0] & 7) || values[c0] < w0) {
                                values[c0] = w0;
                            }
                            scratch[c0] |= uint8_t(1u << a);
                            const float w1 = 0.5f + (f - 1.0f) * 0.5f * normal[a];
                            pendingValue = values[c1];
                            if (!(scratch[c1] & 7) || values[c1] < w1) {
                                values[c1] = w1;
                            }
                            scratch[c1] |= uint8_t(1u << a);
                            pending = true;
                            pendingCell = c1;
                            pendingSign = (f - 1.0f) * 0.5f * normal[a] < 0.0f;
                        }
                        // Both blended cells are skipped by the next stretch's marking.
                        cur = end + 2;
                    }
                    // The search resumes one cell on, so every round advances and a second hit
                    // within the same cell is passed over. tmax must be opened again because it
                    // holds the distance of the last hit.
                    ray.tmin = float(end + 1);
                    ray.tmax = 1e10f;
                }
            }
        }
        // Lines of different axes share cells, so every job has to finish this axis before any
        // starts the next.
        if (m->barrier()) {
            return;
        }
    }
    const int64_t cells = res[0] * res[1] * res[2];
    // The job ranges were split over the padded count, which is larger than the number of grid
    // values.
    const int64_t to = std::min(job.end, cells);
    for (int64_t i = job.start; i < to; ++i) {
        if ((scratch[i] & 0x80) && !(scratch[i] & 7)) {
            values[i] = 0.0f;
        }
    }
}

// Sums the cross products of each vertex's triangles into its normal. It reads positions and
// writes only normals, so jobs can share neighbouring vertices. The adjacency lists must be
// current.
void Mesher::computeVertexNormalsJob(Mesher* m, Job& job) {
    const NormalsWork& w = *static_cast<const NormalsWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    const int64_t n = mesh.vertices.count;
    // One job resets the shared cursor, and the barrier keeps the others from taking a chunk
    // before that.
    if (job.index == 0) {
        m->split(n);
        m->chunkCursor.store(0);
    }
    if (m->barrier()) {
        return;
    }
    const bool normalise = w.normalise && *w.normalise;
    const int up = std::clamp(w.params->gridUpAxis, 0, 2);
    const float upSign = w.params->keepBelowB ? 1.0f : -1.0f;
    // The fans' triangles lie close in memory in some parts of the mesh and far apart in others:
    // the jobs take chunks as they come free.
    constexpr int64_t kChunk = 4096;
    // Each fetch hands out one chunk: 10000 vertices are taken from 0, 4096 and 8192, the last
    // ending at 10000. A job stops at its first start past the end.
    for (int64_t first = kChunk * m->chunkCursor.fetch_add(1); first < n;
         first = kChunk * m->chunkCursor.fetch_add(1)) {
        for (int64_t i = first, end = std::min(n, first + kChunk); i < end; ++i) {
            TrnModifiableMesh::Vertex& v = mesh.vertices.data[i];
            Vector sum;
            for (int k = 0; k < v.adjacencyCount; ++k) {
                const TrnModifiableMesh::Triangle& t = mesh.triangles.data[v.adjacency[k]];
                const Vector a = mesh.vertices.data[t.v[0]].position;
                const Vector nv = KUtils::cross(mesh.vertices.data[t.v[1]].position - a,
                                                mesh.vertices.data[t.v[2]].position - a);
                // The cross product is twice the triangle's area long, so large triangles weigh
                // more. Slivers are left out, and so are NaN results, which fail the comparison.
                if (KUtils::dot(nv, nv) >= 1e-20f) {
                    sum = sum + nv;
                }
            }
            if (normalise) {
                const float len = KUtils::length(sum);
                // Written as a negation so that a zero sum and a NaN also take this branch. Such a
                // vertex gets the up axis instead of a division by zero.
                if (!(KUtils::largestAbsComponent(sum) < 1e18f * len)) {
                    sum = {};
                    sum[up] = upSign;
                } else {
                    sum = sum * (1.0f / len);
                }
            }
            v.normal = sum;
        }
    }
    m->barrier();
}
