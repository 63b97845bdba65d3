#include "fluid/mesher/mesh.h"

#include "fluid/util/log_message.h"

void TrnModifiableMesh::clear() {
    vertices.clear();
    undisplaced.clear();
    adjacencyPool.clear();
}

int TrnModifiableMesh::boundaryNeighbours(int v, int32_t out[36]) const {
    constexpr int kMost = 36;
    constexpr int32_t kMark = int32_t(0x80000000u);
    int32_t local[kMost];
    int n = 0;
    const Vertex& vertex = vertices.data[v];
    for (int i = 0; i < vertex.adjacencyCount; ++i) {
        const Triangle& t = triangles.data[vertex.adjacency[i]];
        for (int c = 0; c < 3; ++c) {
            const int32_t w = t.v[c];
            if (w == v) {
                continue;
            }
            int found = -1;
            for (int k = 0; k < n; ++k) {
                if ((local[k] & ~kMark) == w) {
                    found = k;
                    break;
                }
            }
            if (found >= 0) {
                local[found] |= kMark;
            } else if (n < kMost) {
                local[n++] = w;
            }
        }
    }
    int count = 0;
    for (int k = 0; k < n; ++k) {
        if (!(local[k] & kMark)) {
            out[count++] = local[k];
        }
    }
    return count;
}

bool TrnModifiableMesh::buildAdjacency() {
    const int64_t nv = vertices.count;
    const int64_t nt = triangles.count;
    for (int64_t i = 0; i < nv; ++i) {
        vertices.data[i].adjacencyCount = 0;
    }
    for (int64_t t = 0; t < nt; ++t) {
        for (int i = 0; i < 3; ++i) {
            const int32_t a = triangles.data[t].v[i];
            if (a < 0 || a >= nv) {
                TRNUtils::logMessage("[ERROR] triangle index out of range: %d -> v%d=%d\n", int(t),
                                     i, a);
                return false;
            }
            ++vertices.data[a].adjacencyCount;
        }
    }
    if (!adjacencyPool.setSize(3 * nt, nullptr, true)) {
        TRNUtils::logMessage("[ERROR] Cannot allocate enough memory for meshing!\n");
        return false;
    }
    int64_t running = 0;
    for (int64_t i = 0; i < nv; ++i) {
        Vertex& v = vertices.data[i];
        v.adjacency = adjacencyPool.data + running;
        running += v.adjacencyCount;
        v.adjacencyCount = 0;
    }
    for (int64_t t = 0; t < nt; ++t) {
        for (int i = 0; i < 3; ++i) {
            Vertex& v = vertices.data[triangles.data[t].v[i]];
            v.adjacency[v.adjacencyCount++] = int32_t(t);
        }
    }
    return true;
}
