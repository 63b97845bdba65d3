// The ocean stitching: ears over notches of the sheet's hole, then strips of triangles that zip
// the hole's border to the nearest container border loop. Tags carry the state: -1 is finished.
#include "fluid/mesher/mesher.h"
#include "fluid/mesher/ocean.h"
#include "fluid/util/log_message.h"

#include <algorithm>
#include <climits>
#include <cmath>

using KUtils::Vector;
using TRNUtils::logMessage;
using Vertex = TrnModifiableMesh::Vertex;
using Triangle = TrnModifiableMesh::Triangle;

namespace Ocean {

// The mesh's adjacency alone is consulted here. While triangles wait in the list beside it, the
// overload below must get them, or edges they already closed still look like boundary.
int32_t nextBoundaryVertex(const TrnModifiableMesh& mesh, int32_t v, int32_t previous) {
    return nextBoundaryVertex(mesh, v, previous, {});
}

// Returning v itself means the walk cannot continue, because v does not have exactly two boundary
// neighbours; callers test for next == current. With previous == -1 the first neighbour is taken
// unless it is finished, so a walk from the end of an open chain heads away from the finished
// side.
int32_t nextBoundaryVertex(const TrnModifiableMesh& mesh, int32_t v, int32_t previous,
                           TrnModifiableMesh::TriangleList more) {
    int32_t nb[36];
    if (mesh.boundaryNeighbours(v, nb, more) != 2) {
        return v;
    }
    if (previous == -1) {
        return mesh.vertices.data[nb[0]].tag < 0 ? nb[1] : nb[0];
    }
    return nb[0] != previous ? nb[0] : nb[1];
}

// Distances are squared and leave out the up axis. The fallback is measured whatever its tag and
// wins ties, while list entries tagged -1 are skipped. With a negative fallback and no usable
// entry, the result is that fallback and distance is INFINITY.
int32_t nearestBorderVertexInPlane(const TrnModifiableMesh& mesh, const int32_t* list, int64_t n,
                                   const Vector& point, int up, int32_t fallback, float& distance) {
    auto planar = [&](int32_t v) {
        Vector d = mesh.vertices.data[v].position - point;
        d[up] = 0.0f;
        return KUtils::dot(d, d);
    };
    int32_t best = fallback;
    float bestDistance = fallback >= 0 ? planar(fallback) : INFINITY;
    for (int64_t i = 0; i < n; ++i) {
        const int32_t v = list[i];
        if (mesh.vertices.data[v].tag == -1) {
            continue;
        }
        const float d = planar(v);
        if (d < bestDistance) {
            bestDistance = d;
            best = v;
        }
    }
    distance = bestDistance;
    return best;
}

namespace {

float squared(const Vector& v) {
    return KUtils::dot(v, v);
}

// Whether segments v-o and b-a cross in the x-y plane (ends included, near-parallel pairs not).
bool crossInPlane(const Vector& v, const Vector& o, const Vector& a, const Vector& b) {
    // Solves v + s(o - v) = b + t(a - b). For v (0,0), o (2,0), a (1,1), b (1,-1): det = 4, s =
    // 2/4 and t = 2/4, so they cross.
    const float dx = o.x - v.x, dy = o.y - v.y;
    const float ex = a.x - b.x, ey = a.y - b.y;
    const float det = dx * ey - ex * dy;
    // The negated comparison also rejects a NaN determinant.
    if (!(std::fabs(det) >= 1e-6f)) {
        return false;
    }
    const float rx = b.x - v.x, ry = b.y - v.y;
    const float s = (rx * ey - ry * ex) / det;
    const float t = (rx * dy - ry * dx) / det;
    return s >= 0.0f && s <= 1.0f && t >= 0.0f && t <= 1.0f;
}

// Works on one mesh whose adjacency lags behind its triangle array. Ears are made visible through
// the sorted side list, strip triangles stay invisible until the final rebuild, and the tags alone
// show which vertices the strips have used up.
class Stitcher {
public:
    // The adjacency must already cover every triangle in the mesh, since m_seen starts at the
    // current count and only later triangles get listed.
    Stitcher(TrnModifiableMesh& mesh, MesherParams* const* params, int count, IndexList& border,
             LoopList& loops, Mesher* jobs)
        : m_mesh(mesh), m_params(params), m_count(count), m_grids(params, count), m_border(border),
          m_loops(loops), m_up(m_grids.up), m_jobs(jobs), m_seen(mesh.triangles.count) {}

    bool run(StitchReport& report);

private:
    enum class Step { Restart, Failed };

    Vector pos(int32_t v) const { return m_mesh.vertices.data[v].position; }
    int32_t& tag(int32_t v) { return m_mesh.vertices.data[v].tag; }
    // Counts a vertex only the first time, so run() can compare m_finished before and after a
    // stitch to see whether it made progress.
    void finish(int32_t v) {
        if (tag(v) != -1) {
            tag(v) = -1;
            ++m_finished;
        }
    }
    bool add(int32_t a, int32_t b, int32_t c, bool keepBelow);
    bool rebuild();
    // After each ear pass the triangles added since the last rebuild are listed beside the
    // adjacency (sorted by vertex, then triangle, which is where a rebuild would put them after
    // the vertex's others), so that what follows sees the mesh as rebuilt; false when that list
    // has no room.
    bool listAdded();
    TrnModifiableMesh::TriangleList added(int32_t v) const;
    int neighbours(int32_t v, int32_t nb[36]) const {
        return m_mesh.boundaryNeighbours(v, nb, added(v));
    }
    // One ear pass; -1 on failure, else the fills.
    int64_t earPass();
    bool earAllowed(int32_t v, int32_t a, int32_t b);
    // The next start (-1: none) and whether its chain is open.
    int32_t findStart(bool& open);
    Step stitch(int32_t start, bool open);
    // Tests a candidate strip edge against the partner's grid alone, whereas ears are tested
    // against all grids.
    bool passes(int k, int32_t from, int32_t to) const {
        const Vector p0 = pos(from), p1 = pos(to);
        return !m_grids.segmentMeets(k, p0, p1, -0.99f, -0.01f);
    }

    TrnModifiableMesh& m_mesh;
    MesherParams* const* m_params;
    int m_count;
    Footprints m_grids;
    IndexList& m_border;
    LoopList& m_loops;
    // Initialised from m_grids.up, so it has to stay declared after m_grids.
    int m_up;
    Mesher* m_jobs;
    int64_t m_finished = 0;
    int64_t m_added = 0;
    // Set when a triangle could not be appended; rebuild() then drops the mesh instead of indexing
    // an incomplete one.
    bool m_lost = false;
    struct Listed {
        int32_t vertex, triangle;
    };
    TRNUtils::TrnArray<Listed, int64_t> m_listed;
    TRNUtils::TrnArray<int32_t, int64_t> m_listedVertex, m_listedTriangle;
    int64_t m_seen; // triangles in the adjacency or the list beside it
};

// Each new triangle gives three entries, one per corner. Triangles 100 = {7,3,9} and 101 =
// {3,7,12} sort to vertices 3,3,7,7,9,12 beside triangles 100,101,100,101,100,101. Entries from
// earlier passes stay in and are sorted again with the new ones. After a false return the caller
// must rebuild, because the list may be half filled.
bool Stitcher::listAdded() {
    const int64_t n = m_mesh.triangles.count;
    for (int64_t t = m_seen; t < n; ++t) {
        for (const int32_t v : m_mesh.triangles.data[t].v) {
            if (!m_listed.append({v, int32_t(t)})) {
                return false;
            }
        }
    }
    m_seen = n;
    std::sort(m_listed.begin(), m_listed.end(), [](const Listed& a, const Listed& b) {
        return a.vertex != b.vertex ? a.vertex < b.vertex : a.triangle < b.triangle;
    });
    // Split into two parallel arrays so that added() can hand out a plain run of triangle indices.
    if (!m_listedVertex.setSize(m_listed.count) || !m_listedTriangle.setSize(m_listed.count)) {
        m_listed.clear();
        return false;
    }
    for (int64_t i = 0; i < m_listed.count; ++i) {
        m_listedVertex.data[i] = m_listed.data[i].vertex;
        m_listedTriangle.data[i] = m_listed.data[i].triangle;
    }
    return true;
}

// The equal range of v in the sorted vertex array marks its run of triangles; in the example
// above, vertex 7 gives positions 2 to 3, triangles 100 and 101. The result points into
// m_listedTriangle, so it is valid only until the next listAdded() or rebuild().
TrnModifiableMesh::TriangleList Stitcher::added(int32_t v) const {
    if (m_listedVertex.count == 0) {
        return {};
    }
    const int32_t* first = m_listedVertex.begin();
    const int32_t* end = m_listedVertex.end();
    const int32_t* lo = std::lower_bound(first, end, v);
    const int32_t* hi = std::upper_bound(lo, end, v);
    return {m_listedTriangle.data + (lo - first), int32_t(hi - lo)};
}

// The corner order passed in does not matter: b and c are swapped when needed so that the normal
// points up with keepBelow and down without it.
bool Stitcher::add(int32_t a, int32_t b, int32_t c, bool keepBelow) {
    const Vector n = KUtils::cross(pos(b) - pos(a), pos(c) - pos(a));
    const Triangle t = (n[m_up] > 0.0f) == keepBelow ? Triangle{{a, b, c}} : Triangle{{a, c, b}};
    if (!m_mesh.triangles.append(t)) {
        m_lost = true;
        return false;
    }
    ++m_added;
    return true;
}

// Empties the side list first, since the new adjacency will hold those triangles and they would
// otherwise be counted twice. On failure the mesh is emptied as well, so a false result never
// leaves a partly stitched mesh behind.
bool Stitcher::rebuild() {
    m_listed.clear();
    m_listedVertex.clear();
    m_listedTriangle.clear();
    if (m_lost || !(m_jobs ? m_jobs->buildAdjacency(m_mesh) : m_mesh.buildAdjacency())) {
        if (m_lost) {
            logMessage("[ERROR] Out of memory during ocean extend!\n");
        }
        m_mesh.triangles.clear();
        m_mesh.clear();
        return false;
    }
    m_seen = m_mesh.triangles.count;
    return true;
}

// Decides whether triangle v, a, b may close the notch at v. It gathers the finished vertices that
// share a triangle with v, which show on which side of v the sheet already lies.
bool Stitcher::earAllowed(int32_t v, int32_t a, int32_t b) {
    const Vertex& vx = m_mesh.vertices.data[v];
    const TrnModifiableMesh::TriangleList more = added(v);
    int32_t others[64];
    int nOthers = 0;
    // One index runs over both sources: first the adjacency of v, then the ears listed since the
    // last rebuild.
    for (int k = 0; k < vx.adjacencyCount + more.count; ++k) {
        const int32_t ti =
            k < vx.adjacencyCount ? vx.adjacency[k] : more.triangles[k - vx.adjacencyCount];
        const Triangle& t = m_mesh.triangles.data[ti];
        bool hasA = false, hasB = false;
        for (const int32_t w : t.v) {
            hasA = hasA || w == a;
            hasB = hasB || w == b;
            if (w == v || w == a || w == b || tag(w) != -1) {
                continue;
            }
            bool seen = false;
            for (int i = 0; i < nOthers && !seen; ++i) {
                seen = others[i] == w;
            }
            if (!seen && nOthers < 64) {
                others[nOthers++] = w;
            }
        }
        if (hasA && hasB) {
            return false; // the ear is there already
        }
    }
    // Without a finished neighbour nothing tells the notch from the covered side, so the ear is
    // refused.
    if (nOthers == 0) {
        return false;
    }
    const Vector pv = pos(v), pa = pos(a), pb = pos(b);
    // With a and b 2 apart and v opposite their middle, an offset of up to about 0.32 is refused
    // (2 * sqrt(1 + 0.1) < 2.1). A right-angled notch with unit sides passes, as 2 > 1.05 * 1.41.
    if (KUtils::length(pv - pa) + KUtils::length(pv - pb) <= 1.05f * KUtils::length(pa - pb)) {
        return false; // too flat
    }
    for (int i = 0; i < nOthers; ++i) {
        // If the edge from v to a finished neighbour crosses a-b, the ear would lie over existing
        // sheet triangles.
        if (crossInPlane(pv, pos(others[i]), pa, pb)) {
            return false;
        }
    }
    const Vector corners[3] = {pv, pa, pb};
    return !m_grids.triangleMeetsAny(corners, -1.1f, 0.1f);
}

// Tags change at once but new ears are listed only after the pass, so both ends of an ear still
// see v as a neighbour, now finished. They normally fall short of two open neighbours and wait for
// the next pass.
int64_t Stitcher::earPass() {
    int64_t fills = 0;
    const bool keepBelow = m_params[0]->keepBelowB;
    int32_t nb[36];
    for (int64_t at = m_border.count - 1; at >= 0;) {
        const int32_t v = m_border.data[at];
        const int n = neighbours(v, nb);
        int32_t b2[2];
        int nb2 = 0;
        for (int i = 0; i < n; ++i) {
            if (tag(nb[i]) == 1) {
                if (nb2 < 2) {
                    b2[nb2] = nb[i];
                }
                ++nb2;
            }
        }
        // Exactly two neighbours tagged 1 are required; with more, it would be unclear which pair
        // spans the notch.
        if (nb2 != 2 || !earAllowed(v, b2[0], b2[1])) {
            --at;
            continue;
        }
        if (!add(v, b2[1], b2[0], keepBelow)) {
            return -1;
        }
        finish(v);
        const bool wasLast = at == m_border.count - 1;
        // Shifting keeps the border in its order. The next entry slides into this slot and is
        // examined again: filling index 2 of 10,11,12,13 leaves 10,11,13 and looks at 13 once
        // more. Only when the last entry was removed must the index step down.
        for (int64_t i = at; i + 1 < m_border.count; ++i) {
            m_border.data[i] = m_border.data[i + 1];
        }
        --m_border.count;
        ++fills;
        if (wasLast) {
            --at;
        }
    }
    return fills;
}

// An open chain, whose end has one finished neighbour, takes precedence over an untouched closed
// one, so a strip that broke off is continued first. The last open end found wins, but the first
// closed candidate. Vertices with both neighbours finished are never a start.
int32_t Stitcher::findStart(bool& open) {
    int32_t closedStart = -1, openStart = -1;
    int32_t nb[36];
    for (int64_t i = 0; i < m_border.count; ++i) {
        const int32_t v = m_border.data[i];
        if (tag(v) == -1 || neighbours(v, nb) != 2) {
            continue;
        }
        const int f = (tag(nb[0]) == -1 ? 1 : 0) + (tag(nb[1]) == -1 ? 1 : 0);
        if (f == 0 && closedStart < 0) {
            closedStart = v;
        } else if (f == 1) {
            openStart = v;
        }
    }
    open = openStart >= 0;
    return open ? openStart : closedStart;
}

// Sews one strip from start and returns Restart however it ends, except when a triangle cannot be
// stored. What is left unfinished is picked up by the next findStart().
Stitcher::Step Stitcher::stitch(int32_t start, bool open) {
    // 3. The partner: the container loop vertex nearest in the horizontal plane.
    int partner = -1;
    int32_t c0 = -1;
    float best = INFINITY;
    for (int k = 0; k < m_count; ++k) {
        const IndexList& loop = m_loops.data[k];
        if (loop.count == 0) {
            continue;
        }
        float d = 0.0f;
        const int32_t v = nearestBorderVertexInPlane(m_mesh, loop.data, loop.count, pos(start),
                                                     m_up, loop.data[0], d);
        // The first non-empty loop is taken whatever its distance; a later one must be strictly
        // nearer.
        if (partner < 0 || d < best) {
            partner = k;
            best = d;
            c0 = v;
        }
    }
    if (partner < 0) {
        return Step::Restart;
    }
    const MesherParams& pk = *m_params[partner];
    const bool keepBelow = pk.keepBelowB;

    // 4. The frame: the partner grid's centre at the master's water level.
    const int32_t* res = pk.gridResolution;
    Vector C = m_grids.fromContainer(
        partner, Vector(float(res[0]) * 0.5f, float(res[1]) * 0.5f, float(res[2]) * 0.5f));
    C[m_up] = m_params[0]->waterLevelCells;

    // 5. Orientation of the sheet chain around C.
    Vector A;
    {
        // This walk chooses its first neighbour by the same rule as the zipper below, and no tag
        // changes in between, so A describes the direction the zipper will take.
        int32_t current = start, previous = -1;
        for (int64_t steps = 0; steps < 1000000; ++steps) {
            const int32_t next = nextBoundaryVertex(m_mesh, current, previous, added(current));
            if (tag(next) == -1 || next == start || next == current) {
                break;
            }
            if (steps > 0) {
                // Sums next x current around C, so a counter-clockwise chain seen from above gives
                // a downward A. The first edge is left out, which means a chain of only two
                // vertices leaves A at zero.
                A = A + KUtils::cross(pos(next) - C, pos(current) - C);
            }
            previous = current;
            current = next;
        }
    }
    // Too little turning, or a NaN, gives no usable direction. Finishing the start keeps it from
    // being chosen again.
    if (!(squared(A) >= 1.0f)) {
        finish(start);
        return Step::Restart;
    }

    // 6. The zipper.
    int32_t e = start, ePrevious = -1, eNext = start;
    int32_t c = c0, cPrevious = -1, cNext = c0;
    bool eDone = false, cDone = false;
    // On a closed chain the first vertex of each side stays unfinished through its first step, so
    // that the strip can come back round to it. An open chain has no such return.
    bool keepE = !open, keepC = !open;
    int32_t nb[36];
    // Every step finishes a vertex or clears a keep flag, so this bound is never the one
    // that ends a stitch of a well-formed border.
    const int64_t most = 4 * (m_border.count + m_mesh.vertices.count) + 16;
    for (int64_t it = 0; it < most; ++it) {
        if (!eDone) {
            eNext = nextBoundaryVertex(m_mesh, e, ePrevious, added(e));
            eDone = eNext == e;
        }
        if (!cDone) {
            if (neighbours(c, nb) < 2) {
                cDone = true;
                cNext = c;
            } else {
                const int32_t u = nb[0], w = nb[1];
                // Same product order as in A: w is taken when going from u to w turns around C the
                // way the sheet chain does, so both sides advance together. From the second step
                // on, the vertex just left decides instead.
                cNext = KUtils::dot(A, KUtils::cross(pos(w) - C, pos(u) - C)) > 0.0f ? w : u;
                if (cPrevious != -1) {
                    cNext = u != cPrevious ? u : w;
                }
            }
        } else {
            cNext = c;
        }
        // A step on the sheet side creates edge c-eNext, one on the container side creates
        // cNext-e; each new edge has to clear the partner's grid.
        const bool canE = !eDone && passes(partner, c, eNext);
        const bool canC = !cDone && passes(partner, cNext, e);
        bool preferE = canE;
        if (canE && canC) {
            // The shorter new edge wins, and a tie goes to the container side.
            preferE = squared(pos(c) - pos(eNext)) < squared(pos(cNext) - pos(e));
        }
        bool shortE = false;
        if (!cDone && canE) {
            const float ec = squared(pos(e) - pos(c)), ecn = squared(pos(e) - pos(cNext));
            const float cen = squared(pos(c) - pos(eNext));
            const float cnen = squared(pos(cNext) - pos(eNext));
            // True where the two sides spread apart: the current edge is the shortest of the four
            // and the far edge the longest. With squared lengths ec 1, ecn 2, cen 3, cnen 4 the
            // sheet side advances, although the container's new edge is shorter.
            shortE = ec < ecn && ec < cen && ecn < cnen && cen < cnen;
        }
        if (canE && (shortE || preferE)) {
            if (!add(c, eNext, e, keepBelow)) {
                return Step::Failed;
            }
            // The vertex left behind is finished because the strip has passed it.
            if (!keepE) {
                finish(e);
            }
            keepE = false;
            if (tag(eNext) == -1) {
                eDone = true;
            } else {
                ePrevious = e;
                e = eNext;
            }
        } else if (canC) {
            if (!add(c, cNext, e, keepBelow)) {
                return Step::Failed;
            }
            if (!keepC) {
                finish(c);
            }
            keepC = false;
            if (tag(cNext) == -1) {
                cDone = true;
            } else {
                cPrevious = c;
                c = cNext;
            }
        } else {
            // Without canC, preferE equals canE, so canE is false whenever this branch is reached.
            // Each side that has moved on from its start is finished here; if neither has, both
            // starts are, so the same blocked pair is not tried again.
            if (!keepC && (eDone || !canE)) {
                finish(c);
            }
            if (!keepE && !canE) {
                finish(e);
            }
            if (keepC && keepE && !canE) {
                finish(c);
                finish(e);
            }
            return Step::Restart;
        }
        if ((tag(eNext) == -1 && cDone) || (tag(cNext) == -1 && eDone)) {
            return Step::Restart;
        }
        // With the sheet chain used up, further container steps fan around e. That goes on only
        // while e is the border vertex nearest to c; once another is nearer, e is finished and the
        // rest is left to a new strip.
        if (eDone) {
            float d = 0.0f;
            const int32_t nearest = nearestBorderVertexInPlane(m_mesh, m_border.data,
                                                               m_border.count, pos(c), m_up, e, d);
            if (nearest != e) {
                finish(e);
                return Step::Restart;
            }
        }
    }
    return Step::Restart;
}

bool Stitcher::run(StitchReport& report) {
    // 1. Ears, pass after pass, until a pass fills none. The stitches see the mesh with its
    // ears (and not the stitches before them): the ears stay listed beside the adjacency, which
    // is rebuilt at the end (or whenever the list has no room).
    for (;;) {
        const int64_t before = m_added;
        const int64_t fills = earPass();
        report.earTriangles += m_added - before;
        // The failed append has set m_lost, so this rebuild only reports the error and empties the
        // mesh.
        if (fills < 0) {
            rebuild();
            return false;
        }
        if (fills == 0) {
            break;
        }
        // No room for the list is not fatal: a full rebuild makes the same ears visible.
        if (!listAdded() && !rebuild()) {
            return false;
        }
    }
    int64_t loopVertices = 0;
    for (int k = 0; k < m_count && k < m_loops.count; ++k) {
        loopVertices += m_loops.data[k].count;
    }
    // Every return to the start finishes at least one vertex of the border or the loops.
    const int64_t mostRestarts = m_border.count + loopVertices;
    const int64_t stitchStart = m_added;
    for (;;) {
        bool open = false;
        const int32_t start = findStart(open);
        if (start < 0) {
            break;
        }
        // The count in the report is not reset here, so a report that arrives with restarts in it
        // uses up part of the allowance.
        if (report.restarts >= mostRestarts) {
            logMessage("Build Mesh: stitching stopped after %d restarts\n",
                       int(std::min<int64_t>(report.restarts, INT_MAX)));
            report.stopped = true;
            break;
        }
        const int64_t finishedBefore = m_finished;
        if (stitch(start, open) == Step::Failed) {
            report.stitchTriangles = m_added - stitchStart;
            rebuild();
            return false;
        }
        // A strip that finished nothing would be found again from the same start, so the start is
        // given up.
        if (m_finished == finishedBefore) {
            finish(start);
        }
        ++report.restarts;
    }
    report.stitchTriangles = m_added - stitchStart;
    // Brings ears and strips into the adjacency together.
    return rebuild();
}

} // namespace

// Expects the open border vertices tagged 1. Ear vertices are removed from border and tags are
// overwritten. A null report is allowed, and with null jobs the mesh builds its own adjacency.
// False means the mesh has been emptied.
bool stitchSheet(TrnModifiableMesh& mesh, MesherParams* const* params, int count, IndexList& border,
                 LoopList& loops, StitchReport* report, Mesher* jobs) {
    StitchReport local;
    Stitcher stitcher(mesh, params, count, border, loops, jobs);
    return stitcher.run(report ? *report : local);
}

} // namespace Ocean
