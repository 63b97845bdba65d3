// The mesh post-processing pipeline and its job bodies: smoothing, particle attraction,
// normal smoothing, displacement, particle binning, the wave height and the fade factor.
#include "core/exception_msg.h"
#include "fluid/cache/frame_data.h"
#include "fluid/mesher/mesher.h"
#include "fluid/mesher/stage_clock.h"
#include "fluid/render/ray_triangle.h"
#include "fluid/util/log_message.h"
#include "platform/distmeasure/distance_measurer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using KUtils::Vector;
using TRNUtils::Job;
using TRNUtils::logMessage;
using TRNUtils::TrnArray;
using Vertex = TrnModifiableMesh::Vertex;
using Triangle = TrnModifiableMesh::Triangle;

namespace {

// The convention for "degenerate": the largest component at least 1e18 times the length
// (zero, infinite or not a number).
bool degenerate(const Vector& v, float len) {
    const float m = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    return !(m < 1e18f * len);
}

Vector normalisedUnlessDegenerate(const Vector& v) {
    const float len = KUtils::length(v);
    return degenerate(v, len) ? v : v * (1.0f / len);
}

// A fan triangle's corners and face normal as a projection pass reads them.
struct FanCorners {
    Vector a, b, c, normal;
};
constexpr int kKeptFan = 24;
// Chunks a job takes of a smoothing pass's list.
constexpr int64_t kPassChunks = 16;

// dot(normalisedUnlessDegenerate(a), normalisedUnlessDegenerate(b)) > 0. Scaling by positive
// factors keeps the sign, so where the cosine is far from zero (and both lengths are far from
// underflow and overflow) the plain dot product decides without the two square roots; anywhere
// else the normalised form does, as rounding could tip it.
bool facesSameWay(const Vector& a, const Vector& b) {
    const float aa = KUtils::dot(a, a), bb = KUtils::dot(b, b), d = KUtils::dot(a, b);
    const float ab = aa * bb;
    if (aa > 1e-30f && bb > 1e-30f && ab < 1e30f && d * d > 1e-8f * ab) {
        return d > 0.0f;
    }
    return KUtils::dot(normalisedUnlessDegenerate(a), normalisedUnlessDegenerate(b)) > 0.0f;
}

// A position in the plain passes' dense copies: no initialiser, so that the copies' pages are first
// touched by the jobs filling them, not all by the caller zeroing them.
struct DensePoint {
    float x, y, z;
};
static_assert(std::is_trivially_default_constructible_v<DensePoint>);

DensePoint densePoint(const Vector& v) {
    return {v.x, v.y, v.z};
}

Vector vectorOf(const DensePoint& p) {
    return {p.x, p.y, p.z};
}

// The end of fanCentroid from its sums over the fan.
bool fanCentroidFromSums(float area, float cx, float cy, float cz, float nx, float ny, float nz,
                         DensePoint& out) {
    const float nlen = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (!(area >= 1e-4f) || degenerate(Vector(nx, ny, nz), nlen)) {
        return false;
    }
    const float r = 1.0f / area;
    out.x = cx * r;
    out.y = cy * r;
    out.z = cz * r;
    return true;
}

// The area-weighted centroid of a fan (triangles below 1e-5 in doubled area left out) over
// dense positions, into out; false, out untouched, when the fan's area is below 1e-4 or its
// normal sum degenerate. Written out in scalars, in the order of the vector form the other
// passes use, so that the results are the same to the bit: the plain passes run this a
// hundred times over large meshes, and the vector form kept its sums in memory. corner(k, j) is
// corner j of the fan's k-th triangle.
template <typename Corner>
bool fanCentroid(const DensePoint* p, int count, const Corner& corner, DensePoint& out) {
    float area = 0.0f, cx = 0.0f, cy = 0.0f, cz = 0.0f, nx = 0.0f, ny = 0.0f, nz = 0.0f;
    for (int k = 0; k < count; ++k) {
        const DensePoint a = p[corner(k, 0)], b = p[corner(k, 1)], c = p[corner(k, 2)];
        const float ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
        const float vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
        const float mx = uy * vz - uz * vy, my = uz * vx - ux * vz, mz = ux * vy - uy * vx;
        const float e = std::sqrt(mx * mx + my * my + mz * mz);
        if (e <= 1e-5f) {
            continue;
        }
        area += e;
        const float s = e / 3.0f;
        cx = cx + (a.x + b.x + c.x) * s;
        cy = cy + (a.y + b.y + c.y) * s;
        cz = cz + (a.z + b.z + c.z) * s;
        nx = nx + mx;
        ny = ny + my;
        nz = nz + mz;
    }
    return fanCentroidFromSums(area, cx, cy, cz, nx, ny, nz, out);
}

#if defined(__SSE2__)
constexpr bool kWideCentroids = true;

// fanCentroid for four fans at once, lane by lane the same operations in the same order
// (SSE's add, multiply, divide and square root round as the scalar ones do). Each result is
// written to out[v] (or from[v] where the fan does not qualify). The sums of a lane that are not
// all finite are redone by fanCentroid: the order of a not-a-number's operands, which decides
// which one comes out, is not kept. Each corner is read as the four floats from its start: the
// copies hold one point more than the vertices.
// tri(l, k) gives the three corners of lane l's k-th fan triangle.
template <typename Tri>
void plainFanCentroids4(const DensePoint* p, const int32_t v[4], const int32_t count[4],
                        const Tri& tri, DensePoint* out) {
    const int most = std::max({count[0], count[1], count[2], count[3]});
    const __m128 zero = _mm_setzero_ps(), third = _mm_set1_ps(3.0f), least = _mm_set1_ps(1e-5f);
    __m128 area = zero, cx = zero, cy = zero, cz = zero, nx = zero, ny = zero, nz = zero;
    const __m128 counts = _mm_castsi128_ps(_mm_setr_epi32(count[0], count[1], count[2], count[3]));
    for (int k = 0; k < most; ++k) {
        __m128 a[4], b[4], c[4];
        // A lane past its fan reads its own vertex (its sums are not taken).
        for (int l = 0; l < 4; ++l) {
            const int32_t past[3] = {v[l], v[l], v[l]};
            const int32_t* t = k < count[l] ? tri(l, k) : past;
            a[l] = _mm_loadu_ps(&p[t[0]].x);
            b[l] = _mm_loadu_ps(&p[t[1]].x);
            c[l] = _mm_loadu_ps(&p[t[2]].x);
        }
        _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
        _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
        _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
        const __m128 ux = _mm_sub_ps(b[0], a[0]), uy = _mm_sub_ps(b[1], a[1]),
                     uz = _mm_sub_ps(b[2], a[2]);
        const __m128 vx = _mm_sub_ps(c[0], a[0]), vy = _mm_sub_ps(c[1], a[1]),
                     vz = _mm_sub_ps(c[2], a[2]);
        const __m128 mx = _mm_sub_ps(_mm_mul_ps(uy, vz), _mm_mul_ps(uz, vy));
        const __m128 my = _mm_sub_ps(_mm_mul_ps(uz, vx), _mm_mul_ps(ux, vz));
        const __m128 mz = _mm_sub_ps(_mm_mul_ps(ux, vy), _mm_mul_ps(uy, vx));
        const __m128 e = _mm_sqrt_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(mx, mx), _mm_mul_ps(my, my)), _mm_mul_ps(mz, mz)));
        // The lane has a k-th triangle and it is not below the least area (not-a-number is not).
        const __m128 take = _mm_and_ps(
            _mm_cmpnle_ps(e, least),
            _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_castps_si128(counts), _mm_set1_epi32(k))));
        auto add = [&](__m128& sum, __m128 term) {
            sum = _mm_or_ps(_mm_and_ps(take, _mm_add_ps(sum, term)), _mm_andnot_ps(take, sum));
        };
        const __m128 s = _mm_div_ps(e, third);
        add(area, e);
        add(cx, _mm_mul_ps(_mm_add_ps(_mm_add_ps(a[0], b[0]), c[0]), s));
        add(cy, _mm_mul_ps(_mm_add_ps(_mm_add_ps(a[1], b[1]), c[1]), s));
        add(cz, _mm_mul_ps(_mm_add_ps(_mm_add_ps(a[2], b[2]), c[2]), s));
        add(nx, mx);
        add(ny, my);
        add(nz, mz);
    }
    alignas(16) float sums[7][4];
    _mm_store_ps(sums[0], area);
    _mm_store_ps(sums[1], cx);
    _mm_store_ps(sums[2], cy);
    _mm_store_ps(sums[3], cz);
    _mm_store_ps(sums[4], nx);
    _mm_store_ps(sums[5], ny);
    _mm_store_ps(sums[6], nz);
    for (int l = 0; l < 4; ++l) {
        DensePoint q = p[v[l]];
        bool finite = true;
        for (int m = 0; m < 7; ++m) {
            finite = finite && std::isfinite(sums[m][l]);
        }
        if (finite) {
            fanCentroidFromSums(sums[0][l], sums[1][l], sums[2][l], sums[3][l], sums[4][l],
                                sums[5][l], sums[6][l], q);
        } else {
            fanCentroid(
                p, count[l], [&](int k, int j) { return tri(l, k)[j]; }, q);
        }
        out[v[l]] = q;
    }
}
#else
constexpr bool kWideCentroids = false;

template <typename Tri>
void plainFanCentroids4(const DensePoint*, const int32_t[4], const int32_t[4], const Tri&,
                        DensePoint*) {}
#endif

// Plain passes in one call of the jobs. The vertices go in segments of consecutive vertices,
// taken by the jobs as they come free, each segment keeping its list of the vertices still moving
// (vertex order, compacted in place as they stop). The positions are double-buffered, pass k
// reading buffer k % 2 and writing the other, so a pass needs no write-back and one barrier: a
// vertex whose tag is k copies its last position across in pass k and leaves the list, and from
// then on both buffers hold it. Each vertex's result depends on the positions alone, so who takes
// which segment does not change the mesh.
struct SegmentPassWork {
    TrnModifiableMesh* mesh = nullptr;
    int32_t passes = 0;
    int64_t segmentSize = 0, segments = 0;
    DensePoint* buffer[2] = {nullptr, nullptr};
    int32_t* index = nullptr; // per segment from its first vertex on: its moving vertices
    int32_t* tags = nullptr;  // beside them, their passes
    Mesher::FanRef* fans = nullptr;
    int64_t* counts = nullptr;  // per segment: its moving vertices
    int64_t* cursors = nullptr; // per phase (the fill, each pass, the write-back): next segment
    int64_t* left = nullptr;    // per pass: entries the next pass keeps
    int32_t done = 0;           // passes completed (job 0's count: read once the jobs end)
    bool wide = false;          // fans four at a time (the copies hold one point more)
    // Each list entry's fan as its triangles' corners, three a triangle (null: read the
    // triangles), each segment's from its start on.
    int32_t* corners = nullptr;
    int64_t cornerRoom = 0;
    int64_t* at = nullptr;           // beside the list: the entry's first corner
    int64_t* cornerStarts = nullptr; // per segment: its corners' start (first its count)
};

// Runs body(s) for the segments the job takes from the phase's cursor.
template <typename Body>
void takeSegments(int64_t* cursor, int64_t segments, const Body& body) {
    std::atomic_ref<int64_t> next(*cursor);
    for (int64_t s = next.fetch_add(1, std::memory_order_relaxed); s < segments;
         s = next.fetch_add(1, std::memory_order_relaxed)) {
        body(s);
    }
}

void segmentPassJob(Mesher* m, Job& job) {
    SegmentPassWork& w = *static_cast<SegmentPassWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    const int64_t n = mesh.vertices.count, size = w.segmentSize;
    const int32_t passes = w.passes;
    const int32_t* pool = mesh.adjacencyPool.data;
    const Triangle* triangles = mesh.triangles.data;
    // Job 0 drops the corners after the first barrier when they do not fit: until the next one
    // the jobs go by what was asked.
    const bool wantCorners = w.corners != nullptr;
    // The dense copies and each segment's list: border vertices never move, and no vertex moves
    // in more passes than there are.
    takeSegments(&w.cursors[0], w.segments, [&](int64_t s) {
        int32_t border[36];
        const int64_t first = s * size, end = std::min(n, first + size);
        int64_t kept = first;
        for (int64_t i = first; i < end; ++i) {
            const Vertex& vx = mesh.vertices.data[i];
            w.buffer[0][i] = densePoint(vx.position);
            w.buffer[1][i] = densePoint(vx.position);
            const int32_t tag = std::min(vx.tag, passes);
            if (tag > 0 && mesh.boundaryNeighbours(int(i), border) == 0) {
                w.index[kept] = int32_t(i);
                w.tags[kept] = tag;
                w.fans[kept++] = {vx.adjacency ? int32_t(vx.adjacency - pool) : 0,
                                  vx.adjacency ? vx.adjacencyCount : 0};
            }
        }
        w.counts[s] = kept - first;
        if (wantCorners) {
            int64_t corners = 0;
            for (int64_t i = first; i < kept; ++i) {
                corners += 3 * int64_t(w.fans[i].count);
            }
            w.cornerStarts[s] = corners;
        }
    });
    if (m->barrier()) {
        return;
    }
    // The fans' corners, where they fit, so that the passes read no triangle.
    if (wantCorners) {
        if (job.index == 0) {
            int64_t total = 0;
            for (int64_t s = 0; s < w.segments; ++s) {
                const int64_t count = w.cornerStarts[s];
                w.cornerStarts[s] = total;
                total += count;
            }
            if (total > w.cornerRoom) {
                w.corners = nullptr;
            }
        }
        if (m->barrier()) {
            return;
        }
    }
    if (w.corners) {
        takeSegments(&w.cursors[2 + passes], w.segments, [&](int64_t s) {
            const int64_t first = s * size, end = first + w.counts[s];
            int64_t next = w.cornerStarts[s];
            for (int64_t i = first; i < end; ++i) {
                const Mesher::FanRef fan = w.fans[i];
                w.at[i] = next;
                for (int k = 0; k < fan.count; ++k) {
                    const Triangle& t = triangles[pool[fan.start + k]];
                    w.corners[next++] = t.v[0];
                    w.corners[next++] = t.v[1];
                    w.corners[next++] = t.v[2];
                }
            }
        });
        if (m->barrier()) {
            return;
        }
    }
    const int32_t* corners = w.corners;
    int32_t done = 0;
    for (int32_t k = 0; k < passes; ++k) {
        const DensePoint* from = w.buffer[k % 2];
        DensePoint* to = w.buffer[1 - k % 2];
        int64_t left = 0;
        takeSegments(&w.cursors[1 + k], w.segments, [&](int64_t s) {
            const int64_t first = s * size, end = first + w.counts[s];
            int64_t kept = first;
            // Moving vertices wait in fours for the wide centroids.
            int32_t lanes[4], laneCounts[4];
            Mesher::FanRef laneFans[4];
            int64_t laneAt[4];
            int waiting = 0;
            auto fromTriangles = [&](int l, int q) {
                return triangles[pool[laneFans[l].start + q]].v;
            };
            auto fromCorners = [&](int l, int q) { return corners + laneAt[l] + 3 * q; };
            auto centroid = [&](int l) {
                DensePoint out = from[lanes[l]];
                if (corners) {
                    fanCentroid(
                        from, laneCounts[l], [&](int q, int j) { return fromCorners(l, q)[j]; },
                        out);
                } else {
                    fanCentroid(
                        from, laneCounts[l], [&](int q, int j) { return fromTriangles(l, q)[j]; },
                        out);
                }
                to[lanes[l]] = out;
            };
            for (int64_t i = first; i < end; ++i) {
                // The fans are scattered over the arrays: fetch the triangles of the fan after
                // next.
                if (!corners && i + 2 < end) {
                    const Mesher::FanRef ahead = w.fans[i + 2];
                    for (int q = 0; q < ahead.count && q < 8; ++q) {
                        __builtin_prefetch(&triangles[pool[ahead.start + q]]);
                    }
                }
                const int32_t v = w.index[i], tag = w.tags[i];
                if (tag <= k) {
                    to[v] = from[v];
                    continue;
                }
                const Mesher::FanRef fan = w.fans[i];
                lanes[waiting] = v;
                laneCounts[waiting] = fan.count;
                laneFans[waiting] = fan;
                if (corners) {
                    laneAt[waiting] = w.at[i];
                    w.at[kept] = w.at[i];
                }
                w.index[kept] = v;
                w.tags[kept] = tag;
                w.fans[kept++] = fan;
                if (!kWideCentroids || !w.wide) {
                    centroid(0);
                } else if (++waiting == 4) {
                    if (corners) {
                        plainFanCentroids4(from, lanes, laneCounts, fromCorners, to);
                    } else {
                        plainFanCentroids4(from, lanes, laneCounts, fromTriangles, to);
                    }
                    waiting = 0;
                }
            }
            for (int l = 0; l < waiting; ++l) {
                centroid(l);
            }
            w.counts[s] = kept - first;
            left += kept - first;
        });
        std::atomic_ref<int64_t>(w.left[k]).fetch_add(left, std::memory_order_relaxed);
        if (m->barrier()) {
            return;
        }
        done = k + 1;
        if (job.index == 0) {
            w.done = done;
        }
        if (std::atomic_ref<int64_t>(w.left[k]).load(std::memory_order_relaxed) == 0) {
            break;
        }
    }
    const DensePoint* last = w.buffer[done % 2];
    takeSegments(&w.cursors[1 + passes], w.segments, [&](int64_t s) {
        const int64_t first = s * size, end = std::min(n, first + size);
        for (int64_t i = first; i < end; ++i) {
            Vertex& vx = mesh.vertices.data[i];
            vx.position = vectorOf(last[i]);
            vx.normal = vx.position;
        }
    });
}

// Plain passes by segments (see SegmentPassWork), the positions written back; false, with nothing
// moved, when there is no room for the copies.
bool segmentPasses(Mesher& m, TrnModifiableMesh& mesh, int passes) {
    const int64_t n = mesh.vertices.count;
    if (mesh.adjacencyPool.count > INT32_MAX || n > INT32_MAX) {
        return false;
    }
    m.split(n); // makes the jobs on first use
    const int64_t jobs = std::max(m.jobCount, 1);
    const int64_t size = std::max<int64_t>(256, (n + 64 * jobs - 1) / (64 * jobs));
    const int64_t segments = (n + size - 1) / size;
    TrnArray<DensePoint, int64_t> a, b;
    TrnArray<int32_t, int64_t> index, tags;
    TrnArray<Mesher::FanRef, int64_t> fans;
    TrnArray<int64_t, int64_t> counts, cursors, left;
    const int64_t zero = 0;
    // The wide centroids read four floats from each corner's start: one point of room after the
    // last.
    if (!a.setSize(n + 1, nullptr, true) || !b.setSize(n + 1, nullptr, true) ||
        !index.setSize(n, nullptr, true) || !tags.setSize(n, nullptr, true) ||
        !fans.setSize(n, nullptr, true) || !counts.setSize(segments, nullptr, true) ||
        !cursors.setSize(int64_t(passes) + 3, &zero, true) || !left.setSize(passes, &zero, true)) {
        return false;
    }
    // The corners: three a pool entry are room for every fan; without that room the passes
    // read the triangles.
    TrnArray<int32_t, int64_t> corners;
    TrnArray<int64_t, int64_t> at, cornerStarts;
    const int64_t cornerRoom = 3 * mesh.adjacencyPool.count;
    const bool withCorners = corners.setSize(cornerRoom, nullptr, true) &&
                             at.setSize(n, nullptr, true) &&
                             cornerStarts.setSize(segments, nullptr, true);
    SegmentPassWork w;
    w.mesh = &mesh;
    w.passes = passes;
    w.segmentSize = size;
    w.segments = segments;
    w.buffer[0] = a.data;
    w.buffer[1] = b.data;
    w.index = index.data;
    w.tags = tags.data;
    w.fans = fans.data;
    w.counts = counts.data;
    w.cursors = cursors.data;
    w.left = left.data;
    w.wide = m.fastPlainPasses;
    if (withCorners && m.fastPlainPasses) {
        w.corners = corners.data;
        w.cornerRoom = cornerRoom;
        w.at = at.data;
        w.cornerStarts = cornerStarts.data;
    }
    a.data[n] = b.data[n] = DensePoint{0.0f, 0.0f, 0.0f};
    m.workRecord = &w;
    try {
        m.runMemberJob(segmentPassJob, nullptr);
    } catch (const KUtils::ExceptionMsg&) {
        // The heap refused the jobs' holder: they never ran.
        m.workRecord = nullptr;
        return false;
    }
    m.workRecord = nullptr;
    if (m.shouldStop()) {
        // The jobs left before their write-back: the last pass they all finished.
        const DensePoint* last = w.buffer[w.done % 2];
        for (int64_t i = 0; i < n; ++i) {
            mesh.vertices.data[i].position = vectorOf(last[i]);
            mesh.vertices.data[i].normal = vectorOf(last[i]);
        }
    }
    return true;
}

Vector faceNormal(const TrnModifiableMesh& mesh, const Triangle& t) {
    const Vector a = mesh.vertices.data[t.v[0]].position;
    return KUtils::cross(mesh.vertices.data[t.v[1]].position - a,
                         mesh.vertices.data[t.v[2]].position - a);
}

// The corner of t that follows v (cyclic); v itself when absent.
int32_t cornerAfter(const Triangle& t, int32_t v) {
    for (int k = 0; k < 3; ++k) {
        if (t.v[k] == v) {
            return t.v[(k + 1) % 3];
        }
    }
    return v;
}

float clamp01(float x) {
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The pipeline

void Mesher::postProcessMesh(TrnModifiableMesh* meshes, MesherParams* const* params, int count,
                             bool renderDetail, LiquidParticles* particleSet,
                             const GizmoRecord* gizmo, int threads) {
    if (count < 1 || !meshes || !params) {
        return;
    }
    try {
        postStages(meshes, params, count, renderDetail, particleSet, gizmo, threads);
    } catch (...) {
        // The jobs' own records come from the throwing heap: when it refuses, the build has
        // no mesh rather than one a stage left half done.
        logMessage("[ERROR] Out of memory during mesh post-processing!\n");
        workRecord = nullptr;
        midpoints.clear();
        meshes[0].triangles.clear();
        meshes[0].clear();
    }
}

void Mesher::postStages(TrnModifiableMesh* meshes, MesherParams* const* params, int count,
                        bool renderDetail, LiquidParticles* particleSet, const GizmoRecord* gizmo,
                        int threads) {
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += meshes[i].vertices.count;
    }
    if (total == 0) {
        return;
    }
    init(threads);
    particles = particleSet;
    StageClock clock;
    TrnModifiableMesh& mesh = meshes[0];
    MesherParams& p = *params[0];
    if (p.isOceanMesh) {
        if (!extendOcean(meshes, params, count)) {
            workRecord = nullptr;
            return;
        }
        logMessage("Build Mesh: extend time %f vertices:%d triangles:%d\n", clock.lap(),
                   int(mesh.vertices.count), int(mesh.triangles.count));
    }

    smoothMesh(mesh, p, p.smoothMesh, gizmo, false);
    logMessage("Build Mesh: smooth %f\n", clock.lap());

    if (p.displacementOn) {
        if (p.oceanHorizonRoughness > 0.0f) {
            avgWaveHeight = averageWaveHeight(p);
            logMessage("Build Mesh: avgWaveHeight:%f\n", double(avgWaveHeight));
        }
        if (!mesh.undisplaced.setSize(mesh.vertices.count, nullptr, true) ||
            mesh.vertices.count == 0) {
            midpoints.clear();
            return;
        }
        if (!p.isOceanMode && p.scalarDisplacement) {
            const uint8_t normalise = 1;
            NormalsWork w{&mesh, &p, &normalise};
            workRecord = &w;
            runMemberJob(computeVertexNormalsJob, nullptr);
            logMessage("Build Mesh: normals %f\n", clock.lap());
        }
        DisplaceWork d{&mesh, &p};
        workRecord = &d;
        runMemberJob(displaceVerticesJob, nullptr);
        logMessage("Build Mesh: displacement %f\n", clock.lap());
        if (p.isOceanMode) {
            subdivideOcean(mesh, p, clock);
        }
    }

    const bool detail = p.isOceanMode && p.displacementOn;
    {
        const uint8_t normalise = detail ? 0 : 1;
        NormalsWork w{&mesh, &p, &normalise};
        workRecord = &w;
        runMemberJob(computeVertexNormalsJob, nullptr);
        logMessage("Build Mesh: calculate normals %f\n", clock.lap());
    }
    if (detail) {
        OceanWork o{&mesh, &p};
        if (renderDetail) {
            split(mesh.vertices.count);
            workRecord = &o;
            runMemberJob(computeSmoothingTagsJob, nullptr);
            smoothMesh(mesh, p, 100, gizmo, true);
        }
        split(mesh.vertices.count);
        const uint8_t normalise = 1;
        NormalsWork w{&mesh, &p, &normalise};
        workRecord = &w;
        runMemberJob(computeVertexNormalsJob, nullptr);
        workRecord = &o;
        runMemberJob(detailNormalsJob, nullptr);
        logMessage("Build Mesh: add detail to normals %f\n", clock.lap());
    }

    for (int k = 0; k < p.smoothMesh; ++k) {
        workRecord = &mesh;
        runMemberJob(normalSmoothingJob, nullptr);
    }
    logMessage("Build Mesh: normals smoothing:%f\n", clock.lap());

    underwaterQuad(mesh, p);
    midpoints.clear();
    workRecord = nullptr;
}

void Mesher::subdivideOcean(TrnModifiableMesh& mesh, MesherParams& p, StageClock& clock) {
    for (int iteration = 0; iteration < 3; ++iteration) {
        OceanWork w{&mesh, &p};
        markLost.store(false);
        workRecord = &w;
        runMemberJob(oceanSubdivideMarkJob, nullptr);
        markScreen.clear();
        if (markLost.load() || shouldStop()) {
            // No split this time: the table may name midpoints that were never written.
            midpoints.clear();
            if (mesh.vertices.count < verticesBeforeSplit) {
                // A failed growth took the vertices with it.
                mesh.triangles.clear();
                mesh.clear();
                return;
            }
            if (mesh.vertices.count > verticesBeforeSplit) {
                mesh.vertices.setSize(verticesBeforeSplit);
            }
            if (mesh.undisplaced.count > verticesBeforeSplit) {
                mesh.undisplaced.setSize(verticesBeforeSplit);
            }
        }
        const bool added = splitMarkedTriangles(mesh);
        logMessage("Build Mesh: subdiv %d %f\n", iteration, clock.lap());
        if (!added) {
            break;
        }
    }
}

void Mesher::underwaterQuad(TrnModifiableMesh& mesh, MesherParams& p) {
    const MesherCamera* cam = p.camera.get();
    if (!p.underwaterGlasses || !cam) {
        return;
    }
    const int up = std::clamp(p.gridUpAxis, 0, 2);
    if ((cam->desc.framePosition[up] < p.waterLevelCells) != p.keepBelowB) {
        return;
    }
    const int64_t n = mesh.vertices.count;
    if (n > INT32_MAX - 4) {
        return;
    }
    const float w = float(std::max(cam->desc.width, 1));
    const float h = float(std::max(cam->desc.height, 1));
    const float mx = w * p.oceanExtraMargin + 1.0f;
    const float my = h * p.oceanExtraMargin + 1.0f;
    const Vector normal = normalisedUnlessDegenerate(cam->desc.frameForward) * -1.0f;
    const bool undisplaced = mesh.undisplaced.count > 0;
    for (int k = 0; k < 4; ++k) {
        const float x = (k & 1) ? w + mx : -mx;
        const float y = (k & 2) ? h + my : -my;
        Vertex v;
        v.position = cam->desc.framePosition + cam->rayDirection(x, y);
        v.normal = normal;
        if (!mesh.vertices.append(v)) {
            mesh.triangles.clear();
            mesh.clear();
            return;
        }
        if (undisplaced && !mesh.undisplaced.append(v.position)) {
            mesh.undisplaced.clear();
        }
    }
    const int32_t b = int32_t(n);
    const Triangle t0{{b, b + 3, b + 1}};
    const Triangle t1{{b, b + 2, b + 3}};
    if (!mesh.triangles.append(t0) || !mesh.triangles.append(t1) || !mesh.buildAdjacency()) {
        mesh.triangles.clear();
        mesh.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Smoothing

void Mesher::smoothMesh(TrnModifiableMesh& mesh, MesherParams& params, int passes,
                        const GizmoRecord* gizmo, bool plain) {
    if (passes < 1) {
        return;
    }
    const bool withParticles = particles && particles->positions && particles->count > 0 && !plain;
    if (withParticles) {
        if (!resetCellBins(cellBins, params.gridResolution, particles->count, false)) {
            return;
        }
        split(particles->count);
        runMemberJob(insertParticlesIntoCellsJob, nullptr);
    }
    if (plain && segmentPasses(*this, mesh, passes)) {
        return;
    }
    const int64_t n = mesh.vertices.count;
    TrnArray<int32_t, int64_t> index;
    if (!index.setSize(n, nullptr, true)) {
        return;
    }
    split(n);
    const int total = withParticles ? passes + 1 : passes;
    const uint8_t plainFlag = plain ? 1 : 0;
    int32_t pass = 0;
    // The topology stays during the passes, so each vertex's border test is made once.
    TrnArray<uint8_t, int64_t> border;
    SmoothWork w{&mesh,
                 &params,
                 &index,
                 gizmo,
                 &plainFlag,
                 &pass,
                 border.setSize(n, nullptr, true) ? border.data : nullptr};
    // Projection passes without particles work on dense copies of the positions (written back
    // to the vertices, and their scratch field, once at the end); the particle pass reads and
    // moves the vertices themselves between passes. Plain passes get here only when there was no
    // room for their own copies, and then work on the vertices too.
    TrnArray<Vector, int64_t> positions, next;
    TrnArray<FanRef, int64_t> fans;
    const bool dense = !plain && !withParticles && mesh.adjacencyPool.count <= INT32_MAX &&
                       positions.setSize(n, nullptr, true) && next.setSize(n, nullptr, true) &&
                       fans.setSize(n, nullptr, true);
    // The list, the border marks and the dense copies are filled on the jobs (one job: here,
    // without a job holder to allocate).
    DenseCopyWork copy{
        &mesh, index.data, w.border, dense ? positions.data : nullptr, dense ? fans.data : nullptr,
        false};
    auto fill = [&] {
        if (jobCount > 1) {
            workRecord = &copy;
            runMemberJob(denseCopyJob, nullptr);
        } else {
            denseCopy(copy, 0, n);
        }
    };
    fill();
    if (dense) {
        w.positions = positions.data;
        w.next = next.data;
        w.fans = fans.data;
    }
    w.entries = n;
    for (int k = 0; k < total; ++k) {
        pass = k;
        workRecord = &w;
        runMemberJob(smoothPassJob, nullptr);
        if (withParticles && k == (passes + 1) / 2) {
            workRecord = &w;
            runMemberJob(particleAttractionJob, nullptr);
        }
    }
    if (dense) {
        copy.back = true;
        split(n);
        fill();
    }
    workRecord = nullptr;
}

void Mesher::denseCopyJob(Mesher* m, Job& job) {
    denseCopy(*static_cast<const DenseCopyWork*>(m->workRecord), job.start, job.end);
}

void Mesher::denseCopy(const DenseCopyWork& w, int64_t begin, int64_t end) {
    TrnModifiableMesh& mesh = *w.mesh;
    if (w.back) {
        for (int64_t i = begin; i < end; ++i) {
            Vertex& vx = mesh.vertices.data[i];
            vx.position = w.positions[i];
            vx.normal = vx.position;
        }
        return;
    }
    const int32_t* pool = mesh.adjacencyPool.data;
    for (int64_t i = begin; i < end; ++i) {
        w.index[i] = int32_t(i);
        if (w.border) {
            w.border[i] = 0;
        }
        if (!w.positions) {
            continue;
        }
        const Vertex& vx = mesh.vertices.data[i];
        w.positions[i] = vx.position;
        w.fans[i] = {vx.adjacency ? int32_t(vx.adjacency - pool) : 0,
                     vx.adjacency ? vx.adjacencyCount : 0};
    }
}

void Mesher::smoothPassJob(Mesher* m, Job& job) {
    const SmoothWork& w = *static_cast<const SmoothWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    const bool plain = *w.plain != 0;
    const int32_t pass = *w.pass;
    const int32_t* index = w.index->data;
    int32_t border[36];
    FanCorners kept[kKeptFan];
    // Dense passes keep the positions, the pass's results and each entry's fan in dense arrays,
    // and read no vertex.
    Vector* positions = w.positions;
    Vector* next = w.next;
    const int32_t* pool = mesh.adjacencyPool.data;
    auto at = [&](int32_t v) { return positions ? positions[v] : mesh.vertices.data[v].position; };
    auto fanOf = [&](int64_t i, int32_t& count) {
        if (w.fans) {
            count = w.fans[i].count;
            return pool + w.fans[i].start;
        }
        const Vertex& vx = mesh.vertices.data[index[i]];
        count = vx.adjacencyCount;
        return static_cast<const int32_t*>(vx.adjacency);
    };
    // The entries go in chunks, chunk c to job c mod jobs: the cost of an entry varies along the
    // list (near the camera the neighbours lie far apart in memory), and even ranges left jobs
    // waiting on the slowest. Each entry's result depends on the positions alone.
    const int64_t jobs = std::max(m->jobCount, 1);
    const int64_t chunks = kPassChunks * jobs, entries = w.entries;
    const int64_t chunkSize = std::max<int64_t>(1, (entries + chunks - 1) / chunks);
    auto chunkBegin = [&](int64_t c) { return std::min(entries, c * chunkSize); };
    for (int64_t c = job.index; c < chunks; c += jobs) {
        const int64_t end = chunkBegin(c + 1);
        for (int64_t i = chunkBegin(c); i < end; ++i) {
            // The fans are scattered over the arrays: fetch the triangles of the fan after next
            // (and, reading the vertices, the vertex a few entries on).
            if (!w.fans && i + 8 < end) {
                __builtin_prefetch(&mesh.vertices.data[index[i + 8]]);
            }
            if (i + 2 < end) {
                int32_t count;
                const int32_t* ahead = fanOf(i + 2, count);
                for (int k = 0; k < count && k < 8; ++k) {
                    __builtin_prefetch(&mesh.triangles.data[ahead[k]]);
                }
            }
            const int32_t v = index[i];
            Vector& out = next ? next[i] : mesh.vertices.data[v].normal;
            out = at(v);
            if (plain && pass >= mesh.vertices.data[v].tag) {
                continue;
            }
            int32_t fanCount;
            const int32_t* fan = fanOf(i, fanCount);
            uint8_t* known = w.border ? w.border + v : nullptr;
            bool onBorder;
            if (known && *known != 0) {
                onBorder = *known == 2;
            } else {
                onBorder = mesh.boundaryNeighbours(v, border) != 0;
                if (known) {
                    *known = onBorder ? 2 : 1;
                }
            }
            if (onBorder) {
                continue;
            }
            // Projection reads each fan triangle's corners and face normal twice more: kept here
            // for fans of usual size.
            const bool keep = !plain && fanCount <= kKeptFan;
            float area = 0.0f;
            Vector centroid, nsum;
            for (int k = 0; k < fanCount; ++k) {
                const Triangle& t = mesh.triangles.data[fan[k]];
                const Vector a = at(t.v[0]), b = at(t.v[1]), c = at(t.v[2]);
                const Vector nrm = KUtils::cross(b - a, c - a);
                if (keep) {
                    kept[k] = {a, b, c, nrm};
                }
                const float e = KUtils::length(nrm);
                if (e <= 1e-5f) {
                    continue;
                }
                area += e;
                centroid = centroid + (a + b + c) * (e / 3.0f);
                nsum = nsum + nrm;
            }
            const float nlen = KUtils::length(nsum);
            if (!(area >= 1e-4f) || degenerate(nsum, nlen)) {
                continue;
            }
            const Vector c = centroid * (1.0f / area);
            if (plain) {
                out = c;
                continue;
            }
            const Vector dir = nsum * (1.0f / nlen);
            auto corners = [&](int k) {
                if (keep) {
                    return kept[k];
                }
                const Triangle& t = mesh.triangles.data[fan[k]];
                const Vector a = at(t.v[0]), b = at(t.v[1]), c = at(t.v[2]);
                return FanCorners{a, b, c, KUtils::cross(b - a, c - a)};
            };
            for (int k = fanCount - 1; k >= 0; --k) {
                const FanCorners f = corners(k);
                TRNUtils::TrnKDTree::Ray ray{
                    -1.0f, 1e18f, {c.x, c.y, c.z}, {dir.x, dir.y, dir.z}, {0.0f, 0.0f, 0.0f}};
                if (TrnRender::rayTriangleSideTest(f.a, f.b, f.c, 0, ray) != 0) {
                    out = c + dir * ray.tmax;
                    break;
                }
            }
            // A move that turns one of the fan's triangles over is refused.
            for (int k = 0; k < fanCount; ++k) {
                const Triangle& t = mesh.triangles.data[fan[k]];
                const FanCorners f = corners(k);
                const Vector a = t.v[0] == v ? out : f.a, b = t.v[1] == v ? out : f.b,
                             cc = t.v[2] == v ? out : f.c;
                if (!facesSameWay(f.normal, KUtils::cross(b - a, cc - a))) {
                    out = at(v);
                    break;
                }
            }
        }
    }
    if (m->barrier()) {
        return;
    }
    for (int64_t c = job.index; c < chunks; c += jobs) {
        for (int64_t i = chunkBegin(c); i < chunkBegin(c + 1); ++i) {
            if (next) {
                positions[index[i]] = next[i];
            } else {
                Vertex& vx = mesh.vertices.data[index[i]];
                vx.position = vx.normal;
            }
        }
    }
}

void Mesher::particleAttractionJob(Mesher* m, Job& job) {
    const SmoothWork& w = *static_cast<const SmoothWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    const MesherParams& params = *w.params;
    const int32_t* index = w.index->data;
    const int64_t n = w.index->count;
    for (int64_t i = job.start; i < job.end; ++i) {
        Vertex& vx = mesh.vertices.data[index[i]];
        Vector s;
        for (int k = 0; k < vx.adjacencyCount; ++k) {
            s = s + faceNormal(mesh, mesh.triangles.data[vx.adjacency[k]]);
        }
        vx.normal = normalisedUnlessDegenerate(s);
    }
    if (m->barrier()) {
        return;
    }
    const GizmoRecord* gizmo = w.gizmo && w.gizmo->tree ? w.gizmo : nullptr;
    KUtils::RowMatrix34 toGizmo;
    if (gizmo) {
        toGizmo = KUtils::followedBy(KUtils::toRows(params.gridToWorld), gizmo->worldToGizmo);
    }
    const LiquidParticles& ps = *m->particles;
    const ParticleCellBins& bins = m->cellBins;
    const int32_t* res = bins.resolution;
    const float offset = ps.offset;
    const int jobs = std::max(m->jobCount, 1);
    // New positions are applied after every job has read the old ones, so no job reads a
    // position another job already moved and the result does not depend on the job count.
    TrnArray<int32_t, int64_t> near;
    TrnArray<int32_t, int64_t> movedIndex;
    TrnArray<Vector, int64_t> moved;
    const bool haveNear = near.reserveExact(10000);
    for (int64_t i = job.index; haveNear && i < n; i += jobs) {
        const int32_t v = index[i];
        const Vector p = mesh.vertices.data[v].position;
        const Vector nrm = mesh.vertices.data[v].normal;
        gatherVerticesWithinRadius(mesh, v, 9.0f, near);
        int32_t lo[3], hi[3];
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            if (!(std::fabs(p[a]) < 1073741824.0f) || res[a] < 1) {
                inside = false;
                break;
            }
            const int32_t f = int32_t(std::floor(p[a]));
            lo[a] = std::clamp(f - 3, 0, res[a] - 1);
            hi[a] = std::clamp(f + 4, 0, res[a] - 1);
        }
        if (!inside || near.count == 0) {
            continue;
        }
        double sum = 0.0, total = 0.0;
        for (int32_t z = lo[2]; z < hi[2]; ++z) {
            for (int32_t y = lo[1]; y < hi[1]; ++y) {
                for (int32_t x = lo[0]; x < hi[0]; ++x) {
                    const int64_t cell = x + int64_t(res[0]) * (y + int64_t(res[1]) * z);
                    for (int32_t q = bins.head.data[cell]; q >= 0; q = bins.next.data[q]) {
                        const Vector qp(ps.positions[3 * int64_t(q)],
                                        ps.positions[3 * int64_t(q) + 1],
                                        ps.positions[3 * int64_t(q) + 2]);
                        if (gizmo &&
                            gizmo->tree->hitsSegment(toGizmo.point(qp), 0) == gizmo->invert) {
                            continue;
                        }
                        const Vector dq = qp - p;
                        const float wq = 9.0f - KUtils::dot(dq, dq);
                        if (wq < 0.0f) {
                            continue;
                        }
                        int32_t u = -1;
                        float best = 10.0f;
                        for (int64_t k = 0; k < near.count; ++k) {
                            const Vector d = mesh.vertices.data[near.data[k]].position - qp;
                            const float d2 = KUtils::dot(d, d);
                            if (d2 < best) {
                                best = d2;
                                u = near.data[k];
                            }
                        }
                        if (u < 0) {
                            continue;
                        }
                        const float e = KUtils::dot(mesh.vertices.data[u].position - qp,
                                                    mesh.vertices.data[u].normal);
                        const double w2 = double(wq) / (double(e) * e * e * e + 1.0);
                        sum += w2;
                        total += w2 * double(KUtils::dot(dq, nrm));
                    }
                }
            }
        }
        if (!(sum > 0.001)) {
            continue;
        }
        float f = 1.0f;
        if (params.isOceanMode) {
            const float nx = float(params.gridResolution[0]), ny = float(params.gridResolution[1]);
            f = clamp01(p.x / 12.0f) * clamp01(p.y / 12.0f) * clamp01((nx - p.x) / 12.0f) *
                clamp01((ny - p.y) / 12.0f);
        }
        const float d = (float(total / sum) + offset) * f;
        if (!movedIndex.append(v) || !moved.append(p + nrm * d)) {
            movedIndex.clear();
            moved.clear();
            break;
        }
    }
    if (m->barrier()) {
        return;
    }
    for (int64_t k = 0; k < moved.count && k < movedIndex.count; ++k) {
        mesh.vertices.data[movedIndex.data[k]].position = moved.data[k];
    }
}

void Mesher::normalSmoothingJob(Mesher* m, Job& job) {
    TrnModifiableMesh& mesh = *static_cast<TrnModifiableMesh*>(m->workRecord);
    if (job.index == 0) {
        m->split(mesh.vertices.count);
    }
    if (m->barrier()) {
        return;
    }
    TrnArray<Vector, int64_t> local;
    const bool have = local.setSize(job.end - job.start, nullptr, true);
    if (have) {
        for (int64_t i = job.start; i < job.end; ++i) {
            const Vertex& vx = mesh.vertices.data[i];
            Vector s = vx.normal * float(vx.adjacencyCount);
            for (int k = 0; k < vx.adjacencyCount; ++k) {
                const int32_t next = cornerAfter(mesh.triangles.data[vx.adjacency[k]], int32_t(i));
                s = s + mesh.vertices.data[next].normal;
            }
            local.data[i - job.start] = normalisedUnlessDegenerate(s);
        }
    }
    if (m->barrier() || !have) {
        return;
    }
    for (int64_t i = job.start; i < job.end; ++i) {
        mesh.vertices.data[i].normal = local.data[i - job.start];
    }
}

// ---------------------------------------------------------------------------------------------
// Displacement and its inputs

void Mesher::displaceVerticesJob(Mesher* m, Job& job) {
    const DisplaceWork& w = *static_cast<const DisplaceWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    MesherParams& p = *w.params;
    if (job.index == 0) {
        m->split(mesh.vertices.count);
    }
    if (m->barrier()) {
        return;
    }
    const int64_t n = job.end - job.start;
    TrnArray<Vector, int64_t> batch;
    TrnArray<float, int64_t> sizes;
    const bool useBatch = p.prefersBatch() && n > 0 && n <= INT32_MAX &&
                          batch.setSize(n, nullptr, true) && sizes.setSize(n, nullptr, true);
    if (useBatch) {
        for (int64_t i = 0; i < n; ++i) {
            batch.data[i] = mesh.vertices.data[job.start + i].position;
            sizes.data[i] = mesh.vertices.data[job.start + i].detailSize;
        }
        p.displacementBatch(p.worldUpAxis, batch.data, sizes.data, int(n), job.index);
    }
    const int up = std::clamp(p.gridUpAxis, 0, 2);
    for (int64_t i = job.start; i < job.end; ++i) {
        Vertex& vx = mesh.vertices.data[i];
        mesh.undisplaced.data[i] = vx.position;
        Vector d;
        if (useBatch) {
            d = batch.data[i - job.start];
        } else {
            p.displacementAtVertex(d, p.worldUpAxis, vx.position, vx.detailSize, job.index);
        }
        if (p.scalarDisplacement) {
            if (p.isOceanMode) {
                vx.position[up] += d.y;
            } else {
                vx.position = vx.position + vx.normal * d.y;
            }
        } else {
            vx.position = vx.position + d;
        }
    }
    m->barrier();
}

void Mesher::displaceTriangleCorners(MesherParams& p, Vector* corners, int count, int job) {
    if (!corners || count < 1 || count > INT32_MAX / 3) {
        return;
    }
    const int n = 3 * count;
    // One triangle per call is the detail normals' case: no heap for it.
    Vector few[3];
    TrnArray<Vector, int64_t> many;
    if (n > 3 && !many.setSize(n, nullptr, true)) {
        return;
    }
    Vector* copy = n > 3 ? many.data : few;
    for (int i = 0; i < n; ++i) {
        copy[i] = corners[i];
    }
    p.displacementBatch(p.worldUpAxis, corners, nullptr, n, job);
    const int up = std::clamp(p.gridUpAxis, 0, 2);
    for (int i = 0; i < n; ++i) {
        const Vector d = corners[i];
        corners[i] = copy[i];
        if (p.scalarDisplacement) {
            corners[i][up] += d.y;
        } else {
            corners[i] = corners[i] + d;
        }
    }
}

float Mesher::averageWaveHeight(MesherParams& p) {
    if (!p.isOceanMode) {
        return 0.0f;
    }
    const int up = std::clamp(p.gridUpAxis, 0, 2);
    Vector v(1.0f, 0.0f, 0.0f);
    if (const MesherCamera* cam = p.camera.get()) {
        Vector f = cam->desc.frameForward;
        f[up] = 0.0f;
        const float len = KUtils::length(f);
        v = degenerate(f, len) ? Vector(1.0f, 0.0f, 0.0f) : f * (1.0f / len);
    }
    constexpr int kPoints = 1000;
    TrnArray<Vector, int64_t> points;
    if (!points.setSize(kPoints, nullptr, true)) {
        return 0.0f;
    }
    uint32_t g = 3032418u;
    for (int i = 0; i < kPoints; ++i) {
        g = g * 1103515245u + 12345u;
        const float s = float(double(g) * 2.3283064370807974e-05);
        points.data[i] = v * s;
    }
    p.displacementBatch(p.worldUpAxis, points.data, nullptr, kPoints, 0);
    double sum = 0.0;
    for (int i = 0; i < kPoints; ++i) {
        sum += std::fabs(double(points.data[i][up]));
    }
    return float(sum / kPoints);
}

void gatherVerticesWithinRadius(const TrnModifiableMesh& mesh, int32_t start, float radiusSquared,
                                TrnArray<int32_t, int64_t>& out) {
    out.count = 0;
    if (start < 0 || start >= mesh.vertices.count) {
        return;
    }
    if (out.capacity < 1 && !out.reserveExact(1)) {
        return;
    }
    out.data[out.count++] = start;
    const Vector origin = mesh.vertices.data[start].position;
    int64_t begin = 0;
    while (begin < out.count) {
        const int64_t end = out.count;
        for (int64_t l = begin; l < end; ++l) {
            const int32_t u = out.data[l];
            const Vertex& vu = mesh.vertices.data[u];
            for (int k = 0; k < vu.adjacencyCount; ++k) {
                const int32_t c = cornerAfter(mesh.triangles.data[vu.adjacency[k]], u);
                const Vector d = mesh.vertices.data[c].position - origin;
                if (KUtils::dot(d, d) > radiusSquared) {
                    continue;
                }
                bool seen = false;
                for (int64_t j = 0; j < out.count && !seen; ++j) {
                    seen = out.data[j] == c;
                }
                if (!seen && out.count < out.capacity) {
                    out.data[out.count++] = c;
                }
            }
        }
        begin = end;
    }
}

void Mesher::insertParticlesIntoCellsJob(Mesher* m, Job& job) {
    const LiquidParticles& ps = *m->particles;
    ParticleCellBins& bins = m->cellBins;
    const int32_t* res = bins.resolution;
    int32_t* counts = bins.counts.count > 0 ? bins.counts.data : nullptr;
    for (int64_t i = job.start; i < job.end; ++i) {
        int64_t c[3];
        bool inside = true;
        for (int a = 0; a < 3 && inside; ++a) {
            const float x = ps.positions[3 * i + a];
            // Not finite or far outside: no cell (the cast would be undefined).
            if (!(std::fabs(x) <= 1073741824.0f)) {
                inside = false;
                break;
            }
            c[a] = int64_t(std::floor(x));
            inside = c[a] >= 0 && c[a] < res[a];
        }
        if (!inside) {
            continue;
        }
        const int64_t cell = c[0] + int64_t(res[0]) * (c[1] + int64_t(res[1]) * c[2]);
        std::atomic_ref<int32_t> head(bins.head.data[cell]);
        int32_t taken;
        while ((taken = head.exchange(-2, std::memory_order_acquire)) == -2) {
        }
        bins.next.data[i] = taken;
        if (counts) {
            ++counts[cell];
        }
        head.exchange(int32_t(i), std::memory_order_release);
    }
}

float displacementFadeFactor(const DisplacementFade& fade, const Vector& p, float a, float b) {
    float factor = 1.0f;
    const float pt[3] = {p.x, p.y, p.z};
    if (const auto* measurer = static_cast<const MeshDistanceMeasurer*>(fade.distanceMeasurer)) {
        if (measurer->nearBounds(pt, a, b)) {
            if (measurer->inside(pt)) {
                return 0.0f;
            }
            if (fade.geometryFade > 1e-6f) {
                MeshDistanceResult r{};
                measurer->nearestSurface(&r, pt, fade.geometryFade, 0);
                if (r.found != 0) {
                    const float x = r.distance / fade.geometryFade;
                    factor = (3.0f - 2.0f * x) * x * x;
                }
            }
        }
    }
    if (fade.fadeByVelocity && fade.frameData) {
        TorvaneFrameData& frame = *fade.frameData;
        const Vector g = fade.worldToGrid.point(p);
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) {
            const float f = std::floor(g[k]);
            inside = f >= 0.0f && f < float(frame.gridSize[k]);
        }
        float vel[3] = {0, 0, 0};
        const float gp[3] = {g.x, g.y, g.z};
        if (inside && frame.sampleChannels(gp, 4, 3, vel)) {
            // The frame's affine velocity map, row-vector form: g * M + t.
            const float* am = frame.auxTransforms[0];
            Vector diff;
            for (int k = 0; k < 3; ++k) {
                const float mapped = g.x * am[k] + g.y * am[3 + k] + g.z * am[6 + k] + am[9 + k];
                diff[k] = vel[k] - mapped;
            }
            factor *= clamp01(1.0f - KUtils::length(diff) * fade.invVelocityFade);
        }
    }
    if (fade.fadeByLevel) {
        const float h = KUtils::dot(fade.levelAxis, p - fade.gridToWorld.t);
        factor *=
            clamp01((fade.levelHeight + fade.levelFadeDistance - h) * fade.invLevelFadeDistance);
    }
    return factor;
}
