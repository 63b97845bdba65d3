/*
 * Builds each vertex's list of triangles and finds a vertex's open border from that list.
 * buildAdjacency lays all lists end to end in one pool by counting, summing and filling;
 * boundaryNeighbours then reads them, so it needs a build after the triangles change.
 */
#include "fluid/mesher/mesh.h"

#include "fluid/util/log_message.h"

#include <cstdint>

// The vertices' adjacency pointers lead into the pool, so both are released together.
void TrnModifiableMesh::clear() {
    vertices.clear();
    undisplaced.clear();
    adjacencyPool.clear();
}

namespace {

// The border neighbours of v over its triangles list[0 .. n - 1] (see boundaryNeighbours).
template <typename List>
int borderNeighbours(const TrnModifiableMesh& mesh, int v, int n, List list, int32_t out[36]) {
    constexpr int kMost = 36;
    // Vertex indices are not negative, which leaves the sign bit free to mean "met more than
    // once". A neighbour is stored at its first occurrence and marked at its second; further ones
    // change nothing. Those left unmarked lie across a border edge.
    constexpr int32_t kMark = int32_t(0x80000000u);
    int32_t local[kMost];
    int found = 0;
    for (int i = 0; i < n; ++i) {
        const TrnModifiableMesh::Triangle& t = mesh.triangles.data[list(i)];
        for (int c = 0; c < 3; ++c) {
            const int32_t w = t.v[c];
            if (w == v) {
                continue;
            }
            int at = -1;
            for (int k = 0; k < found; ++k) {
                if ((local[k] & ~kMark) == w) {
                    at = k;
                    break;
                }
            }
            if (at >= 0) {
                local[at] |= kMark;
            } else if (found < kMost) {
                local[found++] = w;
            }
        }
    }
    int count = 0;
    for (int k = 0; k < found; ++k) {
        if (!(local[k] & kMark)) {
            out[count++] = local[k];
        }
    }
    return count;
}

} // namespace

int TrnModifiableMesh::boundaryNeighbours(int v, int32_t out[36]) const {
    const Vertex& vertex = vertices.data[v];
    return borderNeighbours(
        *this, v, vertex.adjacencyCount, [&](int i) { return vertex.adjacency[i]; }, out);
}

int TrnModifiableMesh::boundaryNeighbours(int v, int32_t out[36], TriangleList more) const {
    const Vertex& vertex = vertices.data[v];
    const int listed = vertex.adjacencyCount;
    return borderNeighbours(
        *this, v, listed + more.count,
        [&](int i) { return i < listed ? vertex.adjacency[i] : more.triangles[i - listed]; }, out);
}

bool TrnModifiableMesh::buildAdjacency() {
    const int64_t nv = vertices.count;
    const int64_t nt = triangles.count;
    // The counts and fill cursors in a dense array of their own when there is room (the
    // vertices are wide, and the triangles visit them in no order); else in the vertices.
    TRNUtils::TrnArray<int32_t, int64_t> dense;
    const int32_t zero = 0;
    // The counts later become int32 positions in the pool, hence the limit on 3 * nt. They are
    // only incremented from here, so they must start at zero.
    int32_t* count = 3 * nt <= INT32_MAX && dense.setSize(nv, &zero, true) ? dense.data : nullptr;
    for (int64_t i = 0; i < nv; ++i) {
        vertices.data[i].adjacencyCount = 0;
    }
    for (int64_t t = 0; t < nt; ++t) {
        for (int i = 0; i < 3; ++i) {
            const int32_t a = triangles.data[t].v[i];
            // Each corner is checked here, before the pool is touched, because the fill loops
            // below index by it unchecked.
            if (a < 0 || a >= nv) {
                TRNUtils::logMessage("[ERROR] triangle index out of range: %d -> v%d=%d\n", int(t),
                                     i, a);
                return false;
            }
            ++(count ? count[a] : vertices.data[a].adjacencyCount);
        }
    }
    if (!adjacencyPool.setSize(3 * nt, nullptr, true)) {
        TRNUtils::logMessage("[ERROR] Cannot allocate enough memory for meshing!\n");
        return false;
    }
    // Running sum of the counts: counts 3, 2, 4 give lists starting at 0, 3 and 5. With the dense
    // array, adjacencyCount gets its final value now and count[i] turns into the write position;
    // without it, adjacencyCount returns to 0 and grows back while the list fills.
    int64_t running = 0;
    for (int64_t i = 0; i < nv; ++i) {
        Vertex& v = vertices.data[i];
        v.adjacency = adjacencyPool.data + running;
        if (count) {
            v.adjacencyCount = count[i];
            count[i] = int32_t(running);
        }
        running += v.adjacencyCount;
        if (!count) {
            v.adjacencyCount = 0;
        }
    }
    if (count) {
        int32_t* pool = adjacencyPool.data;
        for (int64_t t = 0; t < nt; ++t) {
            for (int i = 0; i < 3; ++i) {
                // Triangles are visited in rising order, so every list comes out ascending.
                pool[count[triangles.data[t].v[i]]++] = int32_t(t);
            }
        }
        return true;
    }
    for (int64_t t = 0; t < nt; ++t) {
        for (int i = 0; i < 3; ++i) {
            Vertex& v = vertices.data[triangles.data[t].v[i]];
            v.adjacency[v.adjacencyCount++] = int32_t(t);
        }
    }
    return true;
}
