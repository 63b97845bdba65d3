// Ocean subdivision and detail normals: edges longer on screen than the camera resolves are
// split (marked on the jobs, split on the calling thread), then smoothing tags from the pixel
// footprint and normals tilted towards the large-scale slope of the displaced surface.
#include "fluid/mesher/mesher.h"
#include "fluid/mesher/ocean.h"
#include "fluid/util/log_message.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <new>

using KUtils::Vector;
using TRNUtils::Job;
using TRNUtils::logMessage;
using TRNUtils::TrnArray;
using Vertex = TrnModifiableMesh::Vertex;
using Triangle = TrnModifiableMesh::Triangle;

namespace {

// True when v can't be scaled to unit length: a zero vector gives 0 < 0, a length that underflowed
// to zero fails for the same reason, and a NaN makes the comparison false. The test is written as
// a negation so that these cases all land on the degenerate side.
bool degenerate(const Vector& v, float len) {
    const float m = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    return !(m < 1e18f * len);
}

// A degenerate vector comes back unscaled, so the result is not guaranteed to have unit length.
Vector normalisedUnlessDegenerate(const Vector& v) {
    const float len = KUtils::length(v);
    return degenerate(v, len) ? v : v * (1.0f / len);
}

// The edges of the image count as inside. NaN already fails the comparisons; the finite test on
// the sum also rejects an infinite z.
bool onScreen(const Vector& s, const MesherCamera& cam) {
    return s.z >= 0.0f && s.x >= 0.0f && s.x <= float(cam.desc.width) && s.y >= 0.0f &&
           s.y <= float(cam.desc.height) && std::isfinite(s.x + s.y + s.z);
}

// The water-plane points of pixel (x, y) and its left and upper neighbours, or of its right and
// lower ones when those miss; false when both miss.
bool pixelFootprint(const MesherCamera& cam, float x, float y, float level, int up, Vector p[3]) {
    // The fallback at the end overwrites whatever this first attempt left in p. After a false
    // return p may be partly written and must not be read.
    if (cam.intersectAxisPlane(x, y, level, up, p[0]) &&
        cam.intersectAxisPlane(x - 1.0f, y, level, up, p[1]) &&
        cam.intersectAxisPlane(x, y - 1.0f, level, up, p[2])) {
        return true;
    }
    return cam.intersectAxisPlane(x, y, level, up, p[0]) &&
           cam.intersectAxisPlane(x + 1.0f, y, level, up, p[1]) &&
           cam.intersectAxisPlane(x, y + 1.0f, level, up, p[2]);
}

// A midpoint waiting in a job's own list until its final vertex number is known. detailSize stays
// -1 outside ocean mode.
struct NewVertex {
    Vector position, normal, undisplaced;
    float detailSize = -1.0f;
};

// An edge of the vertex being marked that already has a midpoint, as an index into the job's own
// list of new vertices. It lets the second triangle on the edge reuse that midpoint.
struct Pair {
    int32_t neighbour;
    int32_t midpoint;
};

} // namespace

// Runs on all jobs at once, in steps parted by barriers: job 0 makes room, the jobs clear the
// table and project the vertices, they mark long edges and displace the midpoints in private
// lists, job 0 numbers the chunks, and each job copies its midpoints into the mesh. The result is
// the midpoints table for splitMarkedTriangles: entry 3 * t + k holds the vertex that splits the
// edge of triangle t opposite corner k, or -1.
void Mesher::oceanSubdivideMarkJob(Mesher* m, Job& job) {
    const OceanWork& w = *static_cast<const OceanWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    MesherParams& p = *w.params;
    // The vertices go in chunks, taken by the jobs as they come free, as the midpoints crowd
    // where the camera is near; the midpoints are numbered in chunk order, so in vertex order
    // for every job count, and so is which endpoint owns an edge next time.
    const int64_t jobs = std::max(m->jobCount, 1);
    const int64_t chunks = 16 * jobs;
    const int64_t tableSize = 3 * mesh.triangles.count;
    if (job.index == 0) {
        // The table's room here, its fill on the jobs (fresh pages fault on every job at once).
        if (!m->midpoints.setSize(tableSize, nullptr, true) ||
            !m->markChunks.setSize(kMarkChunkEntries * chunks, nullptr, true) ||
            !m->markScreen.reserveExact(mesh.vertices.count)) {
            m->markLost.store(true);
            m->stopFlag.store(1);
        }
        // Both counts start equal, so a pass that stops early reports no new vertices.
        m->verticesBeforeSplit = m->verticesAfterSplit = mesh.vertices.count;
        m->markNextChunk.store(0);
    }
    if (m->barrier()) {
        return;
    }
    // -1 means an unmarked edge. The slices of the jobs tile the table without gaps, but a job
    // later marks entries in other jobs' slices and reads projections the others made, so the
    // barrier after the projection loop has to stay before the marking.
    std::fill(m->midpoints.data + tableSize * job.index / jobs,
              m->midpoints.data + tableSize * (job.index + 1) / jobs, -1);
    const int64_t n0 = m->verticesBeforeSplit;
    const MesherCamera* cam = p.camera.get();
    // Every vertex's projection once (into the room job 0 made): the marking asks for each a few
    // times, from each edge.
    Vector* screen = m->markScreen.data;
    for (int64_t v = n0 * job.index / jobs; cam && v < n0 * (job.index + 1) / jobs; ++v) {
        screen[v] = cam->project(mesh.vertices.data[v].position);
    }
    if (m->barrier()) {
        return;
    }
    // Rounded up so that the chunks cover all vertices: 100 vertices in 32 chunks give (100 + 31)
    // / 32 = 4 per chunk, chunk 24 takes 96 to 99, and the later chunks are empty because their
    // end is clamped to n0.
    const int64_t chunkSize = std::max<int64_t>(1, (n0 + chunks - 1) / chunks);
    int64_t* chunk = m->markChunks.data;
    const int up = Ocean::upAxisOf(p.gridUpAxis);
    const bool haveUndisplaced = mesh.undisplaced.count >= n0;
    auto undisplaced = [&](int32_t v) {
        return haveUndisplaced ? mesh.undisplaced.data[v] : mesh.vertices.data[v].position;
    };
    TrnArray<Pair, int64_t> pairs;
    TrnArray<NewVertex, int64_t> made;
    TrnArray<int64_t, int64_t> entries;
    TrnArray<int64_t, int64_t> taken; // the chunks this job marked, in order
    bool ok = pairs.reserveExact(100) && made.reserveExact(100000) &&
              entries.reserveExact(100000) && taken.reserveExact(2 * chunks / jobs + 1);
    int32_t* table = m->midpoints.data;
    for (int64_t ck; ok && (ck = m->markNextChunk.fetch_add(1)) < chunks;) {
        // A chunk's record: [0] its first midpoint in the job's list, [1] and [4] the begin and
        // end of its table entries in the job's list, [2] its number of midpoints, [3] the mesh
        // vertex its first midpoint becomes, which job 0 fills in after the marking.
        int64_t* info = chunk + kMarkChunkEntries * ck;
        info[0] = made.count;
        info[1] = entries.count;
        ok = taken.append(ck);
        const int64_t last = std::min(n0, (ck + 1) * chunkSize);
        // Without a camera nothing is marked, but the chunk's record is still filled in, with no
        // midpoints.
        for (int64_t v = ck * chunkSize; ok && cam && v < last; ++v) {
            pairs.count = 0;
            const Vertex& vx = mesh.vertices.data[v];
            const Vector sv = screen[v];
            if (!onScreen(sv, *cam)) {
                continue;
            }
            const float s = std::max(p.subdivisionStep, p.oceanMinPolySize);
            const Vector d = vx.position - cam->desc.framePosition;
            // c is 1 when the camera looks at the vertex from straight above and nears 0 at a
            // grazing view. With s = 1 and c = 0.64, tx is 1 / 0.8 = 1.25, so an edge is split
            // above 1.3 * 1.25 = 1.625 pixels across or 1.3 pixels down. A camera exactly at the
            // vertex makes c NaN, which fails the test and leaves tx at s.
            const float c = std::fabs(d[up]) / KUtils::length(d);
            const float tx = c > 0.001f ? std::min(s / std::sqrt(c), 2.0f) : s;
            const float ty = std::max(1.3f * s, p.subdivisionStep);
            for (int k = 0; ok && k < vx.adjacencyCount; ++k) {
                const int32_t t = vx.adjacency[k];
                const Triangle& tri = mesh.triangles.data[t];
                // A repeated vertex would break the search for the opposite corner below: for the
                // corners (v, w, w) it ends at 3, and 3 * t + 3 is an entry of the next triangle.
                if (tri.v[0] == tri.v[1] || tri.v[1] == tri.v[2] || tri.v[2] == tri.v[0]) {
                    continue;
                }
                for (int corner = 0; corner < 3; ++corner) {
                    const int32_t wv = tri.v[corner];
                    if (wv >= v) {
                        continue; // the higher endpoint owns the edge
                    }
                    int32_t mid = -1;
                    // One vertex has few split edges, so a linear search does. Both triangles on
                    // an edge must get the same midpoint, or the split would open a crack between
                    // them.
                    for (int64_t i = 0; i < pairs.count; ++i) {
                        if (pairs.data[i].neighbour == wv) {
                            mid = pairs.data[i].midpoint;
                            break;
                        }
                    }
                    if (mid < 0) {
                        const Vertex& wx = mesh.vertices.data[wv];
                        const Vector sw = screen[wv];
                        // The owner v had to be on screen; its neighbour needs just a finite
                        // projection with z not negative. An edge too short to split leaves
                        // nothing in pairs, so its other triangle tests it again and gets the same
                        // answer.
                        if (!(sw.z >= 0.0f) || !std::isfinite(sw.x + sw.y) ||
                            !(std::fabs(sw.x - sv.x) > 1.3f * tx || std::fabs(sw.y - sv.y) > ty)) {
                            continue;
                        }
                        NewVertex nv;
                        // The midpoint is taken between undisplaced positions where the mesh has
                        // them, and the displacement is evaluated afresh at that point below
                        // instead of being averaged from the two ends.
                        nv.undisplaced = (undisplaced(int32_t(v)) + undisplaced(wv)) * 0.5f;
                        nv.position = nv.undisplaced;
                        if (p.isOceanMode) {
                            const Vector sm = cam->project(nv.undisplaced);
                            nv.detailSize = Ocean::pixelWorldSize(p, sm.x, sm.y);
                        } else if (p.scalarDisplacement) {
                            // The loop after the marking pushes the midpoint along this normal, so
                            // it has to be set before that.
                            nv.normal = normalisedUnlessDegenerate(vx.normal + wx.normal);
                        }
                        // Midpoint indices are stored as int32_t, hence the limit on the list.
                        if (made.count >= INT32_MAX || !made.append(nv) ||
                            !pairs.append({wv, int32_t(made.count - 1)})) {
                            ok = false;
                            break;
                        }
                        mid = int32_t(made.count - 1);
                    }
                    // The corner of t that is neither v nor w names the edge.
                    int opposite = 0;
                    while (opposite < 3 && (tri.v[opposite] == v || tri.v[opposite] == wv)) {
                        ++opposite;
                    }
                    const int64_t e = 3 * int64_t(t) + opposite;
                    // An entry goes on the list only the first time it is set. Listed twice, it
                    // would have the chunk's base added twice in the last step and name a wrong
                    // vertex.
                    if (table[e] == -1 && !entries.append(e)) {
                        ok = false;
                        break;
                    }
                    table[e] = mid;
                }
            }
        }
        info[2] = made.count - info[0];
        info[4] = entries.count;
    }
    if (!ok) {
        // A lost local list leaves table entries that name no vertex: no split this time.
        m->markLost.store(true);
        m->stopFlag.store(1);
    }
    // Each job displaces its own midpoints. A vector displacement is added whole; a scalar one is
    // read from dv.y whatever the up axis is, and applied along the averaged normal, or along the
    // up axis in ocean mode.
    for (int64_t i = 0; ok && i < made.count; ++i) {
        NewVertex& nv = made.data[i];
        Vector dv;
        p.displacementAtVertex(dv, p.worldUpAxis, nv.position, nv.detailSize, job.index);
        if (!p.scalarDisplacement) {
            nv.position = nv.position + dv;
        } else if (!p.isOceanMode) {
            nv.position = nv.position + nv.normal * dv.y;
        } else {
            nv.position[up] += dv.y;
        }
    }
    if (m->barrier()) {
        return;
    }
    if (job.index == 0) {
        // A running sum in chunk order, so the numbering doesn't depend on which job took which
        // chunk. With 100 old vertices and chunks of 3, 0 and 2 midpoints, the chunks start at
        // 100, 103 and 103, and the total is 105.
        int64_t total = n0;
        for (int64_t c = 0; c < chunks; ++c) {
            chunk[kMarkChunkEntries * c + 3] = total;
            total += chunk[kMarkChunkEntries * c + 2];
        }
        m->verticesAfterSplit = total;
        // Room only: the jobs construct the new vertices where they write them. The counts are
        // set at once; nothing reads the new elements before the jobs have written them.
        if (total > INT32_MAX || !mesh.vertices.reserveExact(total) ||
            (haveUndisplaced && !mesh.undisplaced.reserveExact(total))) {
            m->markLost.store(true);
            m->stopFlag.store(1);
        } else {
            mesh.vertices.count = total;
            if (haveUndisplaced) {
                mesh.undisplaced.count = total;
            }
        }
    }
    if (m->barrier()) {
        return;
    }
    const bool normals = !p.isOceanMode && p.scalarDisplacement;
    for (int64_t k = 0; k < taken.count; ++k) {
        const int64_t* info = chunk + kMarkChunkEntries * taken.data[k];
        // Turns an index in the job's list into a mesh vertex. A chunk whose first midpoint is
        // number 7 in the list and becomes vertex 103 has base 96, so midpoint 8 goes to 104.
        // Chunks have separate vertex ranges, so the jobs write without locks.
        const int64_t base = info[3] - info[0];
        for (int64_t i = info[0]; i < info[0] + info[2]; ++i) {
            const NewVertex& nv = made.data[i];
            // The room past the old vertices is raw memory, so the vertex has to be constructed
            // there before its fields are assigned.
            Vertex* out = ::new (static_cast<void*>(mesh.vertices.data + base + i)) Vertex();
            out->position = nv.position;
            if (normals) {
                out->normal = nv.normal;
            }
            out->detailSize = nv.detailSize;
            if (haveUndisplaced) {
                mesh.undisplaced.data[base + i] = nv.undisplaced;
            }
        }
        // The entries name the job's list: the chunk's first midpoint becomes vertex info[3].
        for (int64_t i = info[1]; i < info[4]; ++i) {
            table[entries.data[i]] += int32_t(base);
        }
    }
}

namespace {

// Triangle i split by its marked edges M (-1 unmarked): i keeps one part, the others go to out
// in order; the count written. The two-edge case cuts along the shorter diagonal of the
// undisplaced positions.
template <typename At>
int splitTriangle(Triangle& t, const int32_t M[3], At at, Triangle* out) {
    // M[k] lies on the edge opposite corner k. The number of marked edges is also the number of
    // triangles added, which is what lets the callers size the array beforehand. All parts keep
    // the winding of the original triangle.
    auto squared = [](const Vector& v) { return KUtils::dot(v, v); };
    const int splits = (M[0] >= 0) + (M[1] >= 0) + (M[2] >= 0);
    const int32_t p[3] = {t.v[0], t.v[1], t.v[2]};
    if (splits == 1) {
        // The cut runs from corner mm to the middle of the opposite edge. With mm = 0, out gets
        // (M0, p0, p1) and t becomes (p0, M0, p2).
        const int mm = M[0] >= 0 ? 0 : (M[1] >= 0 ? 1 : 2);
        out[0] = {{M[mm], p[mm], p[(mm + 1) % 3]}};
        t.v[(mm + 1) % 3] = M[mm];
    } else if (splits == 2) {
        // u is the corner between the two marked edges. out[0] cuts that corner off, and the
        // remaining quad M[b], p[a], p[b], M[a] is cut from p[c] to M[c]. If the diagonal at b is
        // longer, c is a; equal lengths give b. The part left in t keeps the unmarked edge.
        const int u = M[0] < 0 ? 0 : (M[1] < 0 ? 1 : 2);
        const int a = (u + 1) % 3, b = (u + 2) % 3;
        out[0] = {{M[b], M[a], p[u]}};
        const int c = squared(at(p[b]) - at(M[b])) > squared(at(p[a]) - at(M[a])) ? a : b;
        out[1] = {{p[c], M[a], M[b]}};
        t.v[u] = M[c];
    } else if (splits == 3) {
        // The three corners become new triangles and t keeps the middle one.
        for (int k = 0; k < 3; ++k) {
            out[k] = {{p[k], M[(k + 2) % 3], M[(k + 1) % 3]}};
        }
        t = {{M[0], M[1], M[2]}};
    }
    return splits;
}

} // namespace

// Uses up the marks: the table is cleared on each return. True means the triangles were split and
// the adjacency rebuilt. False means either that nothing was split, with the mesh untouched, or
// that memory or the adjacency failed, with the mesh emptied, so a caller has to look at the mesh
// to tell these apart.
bool Mesher::splitMarkedTriangles(TrnModifiableMesh& mesh) {
    const int64_t n = mesh.triangles.count;
    if (midpoints.count < 3 * n) {
        midpoints.clear();
        return false;
    }
    const int32_t* table = midpoints.data;
    const int64_t nv = mesh.vertices.count;
    // Large meshes count and split on the jobs, each job's new triangles after those of the
    // jobs before it: the serial order.
    constexpr int64_t kSerialTriangles = 1 << 16;
    const int jobs = std::max(jobCount, 1);
    TrnArray<int64_t, int64_t> counts;
    // If the counters can't be allocated, the work simply falls back to the serial path, which
    // gives the same triangles.
    const bool onJobs = jobs > 1 && n >= kSerialTriangles && counts.setSize(jobs, nullptr, true);
    SplitWork w{&mesh, counts.data, n, nv};
    void* const previous = workRecord;
    int64_t needed = 0;
    if (onJobs) {
        // The jobs find their work through workRecord. It is put back right after each run because
        // w lives on this stack frame and the surrounding pass may still need its own record.
        workRecord = &w;
        runMemberJob(splitCountJob, nullptr);
        workRecord = previous;
        for (int j = 0; j < jobs; ++j) {
            needed += counts.data[j];
        }
    } else {
        // Each marked entry adds one triangle, so an inner edge counts twice, once from each side.
        // The loop ends at the first entry that names no vertex.
        for (int64_t i = 0; i < 3 * n && !w.invalid.load(); ++i) {
            if (table[i] >= 0) {
                w.invalid.store(table[i] >= nv);
                ++needed;
            }
        }
    }
    if (w.invalid.load() || (onJobs && shouldStop())) {
        midpoints.clear();
        return false; // names no vertex: nothing is split
    }
    if (needed == 0) {
        midpoints.clear();
        return false;
    }
    // Room for every new triangle first, so that no growth fails half way through; a failure
    // here leaves the triangles empty, like a failed adjacency.
    if (n + needed > INT32_MAX || !mesh.triangles.reserveExact(std::max(
                                      n + needed, n + 2 * (nv - verticesBeforeSplit) + 100))) {
        midpoints.clear();
        mesh.triangles.clear();
        mesh.clear();
        return false;
    }
    const bool haveUndisplaced = mesh.undisplaced.count >= nv;
    if (onJobs && mesh.triangles.setSize(n + needed)) {
        workRecord = &w;
        runMemberJob(splitWriteJob, nullptr);
        workRecord = previous;
    } else {
        auto at = [&](int32_t v) {
            return haveUndisplaced ? mesh.undisplaced.data[v] : mesh.vertices.data[v].position;
        };
        // Runs over the old triangles only, as n was read before the appends. The parts go through
        // a local array because the slots past the end don't exist until they are appended.
        for (int64_t i = 0; i < n; ++i) {
            Triangle made[3];
            const int k = splitTriangle(mesh.triangles.data[i], table + 3 * i, at, made);
            for (int j = 0; j < k; ++j) {
                mesh.triangles.append(made[j]);
            }
        }
    }
    midpoints.clear();
    // The old adjacency describes the triangles before the split, so it must be rebuilt before the
    // mesh is used again.
    if (!buildAdjacency(mesh)) {
        mesh.triangles.clear();
        mesh.clear();
        return false;
    }
    return true;
}

void Mesher::splitCountJob(Mesher* m, Job& job) {
    SplitWork& w = *static_cast<SplitWork*>(m->workRecord);
    const int64_t n = w.triangles, jobs = std::max(m->jobCount, 1);
    const int32_t* table = m->midpoints.data;
    int64_t count = 0;
    // Slices are cut in whole triangles and then scaled by 3, exactly as splitWriteJob cuts them;
    // the counts are offsets for that job, so the two must change together.
    for (int64_t i = 3 * (n * job.index / jobs); i < 3 * (n * (job.index + 1) / jobs); ++i) {
        if (table[i] >= 0) {
            if (table[i] >= w.vertices) {
                // Only true is ever stored here, so one job can't wipe out what another has found.
                w.invalid.store(true);
            }
            ++count;
        }
    }
    w.counts[job.index] = count;
}

void Mesher::splitWriteJob(Mesher* m, Job& job) {
    SplitWork& w = *static_cast<SplitWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    const int64_t jobs = std::max(m->jobCount, 1);
    const int64_t n = w.triangles;
    // New triangles start after the old ones and after those of the earlier jobs: with counts 4, 6
    // and 2, job 2 starts at n + 10. Each job writes its own old triangles and its own range past
    // n, so no two write the same slot.
    int64_t to = n;
    for (int64_t j = 0; j < job.index; ++j) {
        to += w.counts[j];
    }
    const bool haveUndisplaced = mesh.undisplaced.count >= w.vertices;
    auto at = [&](int32_t v) {
        return haveUndisplaced ? mesh.undisplaced.data[v] : mesh.vertices.data[v].position;
    };
    const int32_t* table = m->midpoints.data;
    Triangle* tris = mesh.triangles.data;
    for (int64_t i = n * job.index / jobs; i < n * (job.index + 1) / jobs; ++i) {
        to += splitTriangle(tris[i], table + 3 * i, at, tris + to);
    }
}

// Gives each vertex a tag from 0 to 100 that grows with the size of the pixel footprint on the
// water relative to half the length of the vertex normal. It depends on that length, so it has to
// run before detailNormalsJob, which replaces the normals with unit ones.
void Mesher::computeSmoothingTagsJob(Mesher* m, Job& job) {
    const OceanWork& w = *static_cast<const OceanWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    const MesherParams& p = *w.params;
    const int64_t n = mesh.vertices.count;
    if (job.index == 0) {
        m->split(n);
        // Reset ahead of the barrier, so no job can take a chunk from a cursor left over from an
        // earlier pass.
        m->chunkCursor.store(0);
    }
    if (m->barrier()) {
        return;
    }
    const MesherCamera* cam = p.camera.get();
    const int up = Ocean::upAxisOf(p.gridUpAxis);
    const float disc = p.subdivisionStep * p.subdivisionStep * 3.1415925f;
    // Vertices off the water or with large fans cost little: the jobs take chunks as they come
    // free.
    constexpr int64_t kChunk = 4096;
    for (int64_t first = kChunk * m->chunkCursor.fetch_add(1); first < n;
         first = kChunk * m->chunkCursor.fetch_add(1)) {
        for (int64_t i = first; i < std::min(n, first + kChunk); ++i) {
            Vertex& vx = mesh.vertices.data[i];
            vx.tag = 0;
            const float a = KUtils::length(vx.normal) * 0.5f;
            // Large enough already: the tag stays 0 without a projection.
            if (a >= 6.283185f) {
                continue;
            }
            Vector P[3];
            const Vector s = cam ? cam->project(vx.position) : Vector();
            if (!cam || !pixelFootprint(*cam, s.x, s.y, p.waterLevelCells, up, P)) {
                // No camera, or a pixel that misses the water plane: the highest tag.
                vx.tag = 100;
                continue;
            }
            // With a step of 2, disc is about 12.57; footprint sides of 0.1 and 0.1 give f of
            // about 0.126, and with a = 0.05 the tag is 0.126 * 5 / 0.05, cut down to 12.
            const float f = KUtils::length(P[0] - P[2]) * KUtils::length(P[0] - P[1]) * disc;
            if (f <= a) {
                continue;
            }
            const float q = f * 5.0f / a;
            // Compared before the cast, because a zero a makes q infinite and a NaN may arrive
            // here too; neither can be converted to an integer, and both end as 100.
            vx.tag = q < 100.0f ? int32_t(q) : 100;
        }
    }
}

// Builds a right-angled triangle in the water plane with its right angle at point, one leg across
// the view and one along it. Before displacement, the cross product of the legs as
// detailNormalsJob takes it points along the positive up axis; swapping out[0] and out[1] would
// flip it.
void Mesher::detailTriangle(const MesherParams& p, const Vector& point, Vector out[3]) const {
    const int upAxis = Ocean::upAxisOf(p.gridUpAxis);
    Vector up;
    up[upAxis] = 1.0f;
    const MesherCamera* cam = p.camera.get();
    const Vector forward = cam ? cam->desc.frameForward : Vector(1, 0, 0);
    const Vector frameUp = cam ? cam->desc.frameUp : Vector(0, 0, 1);
    Vector u = KUtils::cross(up, forward);
    // A view nearly straight along the up axis leaves almost no cross product to give a direction.
    // For a unit forward vector the limit is a sine of about 0.032, or 1.8 degrees; the camera's
    // own up vector then takes over.
    if (KUtils::dot(u, u) < 0.001f) {
        u = KUtils::cross(frameUp, up);
    }
    const Vector v = KUtils::cross(u, up);
    // The legs are ten average wave heights long, so the displaced corners show the slope of the
    // large swell more than that of a single small wave.
    const float h = 10.0f * avgWaveHeight;
    out[0] = point + v * (h / KUtils::length(v));
    out[1] = point + u * (h / KUtils::length(u));
    out[2] = point;
}

void Mesher::detailNormalsJob(Mesher* m, Job& job) {
    const OceanWork& w = *static_cast<const OceanWork*>(m->workRecord);
    TrnModifiableMesh& mesh = *w.mesh;
    MesherParams& p = *w.params;
    // All jobs leave here together, before the first barrier, so none is left waiting. The normals
    // then keep their lengths.
    if (!(p.oceanHorizonRoughness > 0.0f)) {
        return;
    }
    const int64_t n = mesh.vertices.count, jobs = std::max(m->jobCount, 1);
    if (job.index == 0) {
        m->split(n);
        const int64_t zero = 0;
        m->chunkCursor.store(0);
        // Emptied first so that no count of an earlier run is carried over. If the counters can't
        // be allocated, detailChunked is false and each job works through its fixed share from
        // split instead.
        m->detailBad.setSize(0);
        m->detailChunked = m->detailBad.setSize(jobs, &zero, true);
    }
    if (m->barrier()) {
        return;
    }
    const MesherCamera* cam = p.camera.get();
    const int up = Ocean::upAxisOf(p.gridUpAxis);
    const float step = p.subdivisionStep;
    // A zero or infinite step would turn the rounded screen position into NaN.
    const bool snap = step > 0.0f && std::isfinite(step);
    const float F = m->avgWaveHeight * m->avgWaveHeight;
    const bool haveUndisplaced = mesh.undisplaced.count >= n;
    auto detail = [&](int64_t begin, int64_t end) {
        int bad = 0;
        for (int64_t i = begin; i < end; ++i) {
            Vertex& vx = mesh.vertices.data[i];
            // The footprint is looked up at the undisplaced point, while the test against the eye
            // uses the displaced one.
            const Vector U = haveUndisplaced ? mesh.undisplaced.data[i] : vx.position;
            const Vector X = vx.position;
            Vector nrm = vx.normal;
            Vector P[3];
            if (cam) {
                Vector s = cam->project(U);
                if (snap) {
                    // Vertices close together on screen share one footprint this way: with a step
                    // of 2, x = 101.3 becomes round(50.65) * 2 = 102.
                    s.x = std::round(s.x / step) * step;
                    s.y = std::round(s.y / step) * step;
                }
                if (pixelFootprint(*cam, s.x, s.y, p.waterLevelCells, up, P)) {
                    const float d2 = KUtils::length(P[0] - P[2]), d1 = KUtils::length(P[0] - P[1]);
                    const float R = d2 * d1 * step * step;
                    // The normal is tilted only where the footprint is larger than the square of
                    // the average wave height. Requiring F above zero leaves flat water alone.
                    if (R > F && F > 0.0f) {
                        // Fades the tilt with the distance between the vertex and the footprint,
                        // reaching zero at 10 * (d1 + d2) * step. With d1 = d2 = 1 and a step of
                        // 2, a distance of 10 gives 1 - 0.025 * 10 = 0.75.
                        const float M =
                            std::clamp(1.0f - 0.1f / ((d2 + d1) * step) * KUtils::length(U - P[0]),
                                       0.0f, 1.0f);
                        if (M > 0.0f) {
                            const Vector probe = std::fabs(P[0].z - U.z) > 1e-4f ? P[0] : U;
                            Vector tri[3];
                            m->detailTriangle(p, probe, tri);
                            m->displaceTriangleCorners(p, tri, 1, job.index);
                            const Vector nd = normalisedUnlessDegenerate(
                                KUtils::cross(tri[0] - tri[2], tri[1] - tri[2]));
                            // The weight rises as the footprint outgrows the waves: F = 0.25 and R
                            // = 4 give 1 - 0.25 = 0.75, and with M = 0.8 and a roughness of 0.5
                            // the weight is 0.3.
                            const float wgt = (1.0f - std::sqrt(std::min(F / R, 1.0f))) * M *
                                              p.oceanHorizonRoughness;
                            const Vector n2 = nrm * (1.0f - wgt) + nd * wgt;
                            const Vector toEye = cam->desc.framePosition - X;
                            // The blend is dropped when it would turn the normal from facing the
                            // eye to facing away, or the reverse; the vertex then keeps its
                            // original direction.
                            if ((KUtils::dot(toEye, nrm) > 0.0f) ==
                                (KUtils::dot(toEye, n2) > 0.0f)) {
                                nrm = n2;
                            }
                        }
                    }
                }
            }
            const float len = KUtils::length(nrm);
            // A normal without a direction is replaced by the up axis, pointing to the side
            // keepBelowB selects, and counted, so the vertex still ends with a unit normal.
            if (degenerate(nrm, len)) {
                nrm = Vector();
                nrm[up] = p.keepBelowB ? 1.0f : -1.0f;
                ++bad;
            } else {
                nrm = nrm * (1.0f / len);
            }
            vx.normal = nrm;
        }
        return bad;
    };
    int bad = 0;
    if (!m->detailChunked) {
        bad = detail(job.start, job.end);
    } else {
        // The work per vertex varies a lot along the mesh (vertices off the water or off screen
        // cost little), so the jobs take chunks as they come free; each job's count, and so its
        // line, still covers the share split gave it.
        constexpr int64_t kChunks = 16;
        for (int64_t c = m->chunkCursor.fetch_add(1); c < jobs * kChunks;
             c = m->chunkCursor.fetch_add(1)) {
            // Sixteen pieces for each job's share. With 1000 vertices and 4 jobs, chunk 37 is
            // piece 5 of share 2, which runs from 500 to 750, so it covers 578 up to but not
            // including 593. The wide product keeps owner * n from overflowing.
            const int64_t owner = c / kChunks, piece = c % kChunks;
            const int64_t first = int64_t(__int128(owner) * n / jobs);
            const int64_t last = owner + 1 == jobs ? n : int64_t(__int128(owner + 1) * n / jobs);
            const int64_t begin = first + (last - first) * piece / kChunks;
            const int64_t end = first + (last - first) * (piece + 1) / kChunks;
            const int found = detail(begin, end);
            if (found > 0) {
                // Several jobs may work on pieces of the same share, so the addition has to be
                // atomic.
                std::atomic_ref<int64_t>(m->detailBad.data[owner]).fetch_add(found);
            }
        }
        // Other jobs may still be adding to this job's count until all of them have passed this
        // point.
        if (m->barrier()) {
            return;
        }
        bad = int(std::atomic_ref<int64_t>(m->detailBad.data[job.index]).load());
    }
    if (bad > 0) {
        logMessage("Build Mesh: Bad normals: %d\n", bad);
    }
}
