/*
 * Computes vertex normals along one of two paths, after checking that every triangle names
 * existing vertices. The all-smooth path adds raw face normals per vertex and lets the creator
 * normalise them. The angle-limited path finds the edges shared by two faces, marks the smooth
 * ones, and floods from each unassigned corner across smooth edges around its vertex, giving the
 * corners it reaches one shared normal. Those normals and the index triples collect in pools,
 * which the creator copies into mesh channels, normalising each sum on the way.
 */
#include "scene/alembic/smoothed_normals.h"

#include "scene/proxymesh/mesh_channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace KUtils {

namespace {

// Normals, edges and triangles are numbered in int32_t with -1 for none, so counts stay in its
// positive range.
constexpr uint32_t kMaxCount = 0x7fffffffu;

// n scaled to unit length unless its largest component is 1e18 times its length or more (a
// zero or vanishing normal stays as it is).
void normalizeUnlessVanishing(float n[3]) {
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const float largest = std::max({std::fabs(n[0]), std::fabs(n[1]), std::fabs(n[2])});
    // For a zero vector both sides are 0, and >= returns before the division. A largest component
    // of 1e-30 squares to 0 in float, so its length is 0 too and it is left alone the same way.
    if (largest >= 1e18f * length) {
        return;
    }
    n[0] /= length;
    n[1] /= length;
    n[2] /= length;
}

// An edge shared by the triangles that use the same two vertices in either direction. Only the
// first two faces are recorded; later ones just raise faceCount and clear smooth, so face[1] may
// be used only when faceCount is 2.
struct Edge {
    uint32_t first; // endpoints in the first face's corner order
    uint32_t second;
    int32_t face[2]; // -1 until set
    int32_t faceCount;
    uint8_t local[2]; // the edge's number in each face
    uint8_t smooth;
    // Crossings per endpoint: bit 2p + s is "crossed from face s for endpoint p".
    uint8_t crossed;
};

// An entry in the list of edges whose smaller endpoint is the same vertex. The links are indices
// into m_chain, not pointers, so they survive the vector growing; -1 ends the list.
struct ChainLink {
    int32_t next;
    uint32_t larger;
    int32_t edge;
};

// Serves a single run: the tables and pools start empty and are filled once. It keeps references
// to the creator and the mesh, which must outlive it.
class AngleLimitedBuilder {
public:
    AngleLimitedBuilder(SmoothedNormalsMeshCreator& creator, const SmoothedNormalsMeshInfo& info)
        : m_creator(creator), m_info(info), m_triangles(info.triangleCount),
          m_normals(kSmoothNormalBlock), m_indices(kSmoothIndexBlock), m_queue(kSmoothQueueBlock) {}

    void run() {
        // Angle in float, as the mesh stores it.
        m_threshold = std::cos(m_info.angle * 0.017453292f);
        // The order is fixed: edges need the face normals to decide smoothness, and grouping needs
        // the edges and triples that are all still -1.
        loadFaces();
        buildEdges();
        makeIndexTriples();
        groupNormals();
        m_creator.setGroupedNormals(m_normals, m_indices);
    }

private:
    void loadFaces() {
        const size_t n = size_t(m_triangles);
        m_faces.resize(3 * n);
        m_faceNormals.resize(3 * n);
        for (int32_t t = 0; t < m_triangles; ++t) {
            uint32_t* f = &m_faces[3 * size_t(t)];
            m_info.getFace(f, t);
            const float* a = m_info.getVertex(f[0]);
            const float* b = m_info.getVertex(f[1]);
            const float* c = m_info.getVertex(f[2]);
            const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            float* nn = &m_faceNormals[3 * size_t(t)];
            // The products are taken in double and rounded once at the end, which preserves small
            // differences in thin triangles. The result is then scaled to unit length so that
            // faceDot yields a cosine.
            nn[0] = float(double(u[1]) * v[2] - double(u[2]) * v[1]);
            nn[1] = float(double(u[2]) * v[0] - double(u[0]) * v[2]);
            nn[2] = float(double(u[0]) * v[1] - double(u[1]) * v[0]);
            normalizeUnlessVanishing(nn);
        }
    }

    // The cosine of the angle between two faces. A zero-area face has a zero normal and gives 0
    // with every neighbour, so it joins them only once the threshold is 0 or less, from about 90
    // degrees.
    float faceDot(int32_t s, int32_t t) const {
        const float* a = &m_faceNormals[3 * size_t(s)];
        const float* b = &m_faceNormals[3 * size_t(t)];
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    }

    void buildEdges() {
        const size_t n = size_t(m_triangles);
        m_edges.reserve(3 * n);
        m_triangleEdges.resize(3 * n);
        // One list head per vertex, indexed by the smaller endpoint; this relies on
        // computeSmoothedNormals having checked all vertex indices.
        m_chainHead.assign(m_info.vertexCount, -1);
        m_chain.reserve(std::max<size_t>(1, n / 4));
        for (int32_t t = 0; t < m_triangles; ++t) {
            const uint32_t* f = &m_faces[3 * size_t(t)];
            for (int j = 0; j < 3; ++j) {
                const uint32_t a = f[j];
                const uint32_t b = f[(j + 1) % 3];
                // Neighbouring triangles usually run along a shared edge in opposite directions;
                // ordering the endpoints lets 0-1 and 1-0 find the same entry.
                const uint32_t lo = std::min(a, b);
                const uint32_t hi = std::max(a, b);
                int32_t found = -1;
                for (int32_t link = m_chainHead[lo]; link >= 0; link = m_chain[size_t(link)].next) {
                    if (m_chain[size_t(link)].larger == hi) {
                        found = m_chain[size_t(link)].edge;
                        break;
                    }
                }
                if (found >= 0) {
                    Edge& e = m_edges[size_t(found)];
                    ++e.faceCount;
                    if (e.faceCount == 2) {
                        e.face[1] = t;
                        e.local[1] = uint8_t(j);
                        // A larger cosine means a smaller angle, so the edge is smooth when the
                        // faces' cosine reaches the threshold: at 30 degrees, about 0.866.
                        e.smooth = m_threshold <= faceDot(e.face[0], t);
                    } else {
                        // A third face makes the edge hard for all its faces, even though the
                        // first two may have been smooth.
                        e.smooth = 0;
                    }
                } else {
                    found = int32_t(m_edges.size());
                    // Starts as a border edge with one face and smooth 0, so it stays hard unless
                    // a second face turns up. The endpoints keep the triangle's order here; only
                    // the lookup uses the sorted pair.
                    m_edges.push_back(Edge{a, b, {t, -1}, 1, {uint8_t(j), 0}, 0, 0});
                    m_chain.push_back(ChainLink{m_chainHead[lo], hi, found});
                    m_chainHead[lo] = int32_t(m_chain.size() - 1);
                }
                m_triangleEdges[3 * size_t(t) + size_t(j)] = found;
            }
        }
    }

    // One triple per triangle, all -1, in full pool blocks; the directory holds each block's
    // first triangle.
    void makeIndexTriples() {
        for (int32_t first = 0; first < m_triangles; first += kSmoothIndexBlock) {
            const int32_t n = std::min(kSmoothIndexBlock, m_triangles - first);
            NormalIndexTriple* block = m_indices.allocate(n);
            // Bytes of 0xff make each int32_t read as -1.
            std::memset(static_cast<void*>(block), 0xff, sizeof(NormalIndexTriple) * size_t(n));
            m_directory.push_back(Directory{first, block});
        }
    }

    NormalIndexTriple& triple(int32_t t) {
        // Finds the first block that starts after t and steps back one. With blocks starting at 0
        // and 100000, triangle 120000 lands in the second at position 20000. The first block
        // starts at 0, so stepping back stays inside the directory.
        auto it = std::upper_bound(m_directory.begin(), m_directory.end(), t,
                                   [](int32_t v, const Directory& d) { return v < d.first; });
        --it;
        return it->block[t - it->first];
    }

    // Crossing edge e from face `from` for endpoint w; refused when the opposite crossing is
    // already marked.
    void cross(Edge& e, int32_t from, uint32_t w) {
        // For endpoint 0, crossing from face 1 sets bit 1 and is refused if bit 0 is set. This
        // stops the flood from going straight back over the edge it came by, while the other
        // endpoint has its own two bits.
        const int p = e.first == w ? 0 : 1;
        const int side = e.face[0] == from ? 0 : 1;
        const uint8_t mine = uint8_t(1u << (2 * p + side));
        const uint8_t opposite = uint8_t(1u << (2 * p + (1 - side)));
        if (e.crossed & opposite) {
            return;
        }
        m_queue.push(e.face[1 - side]);
        e.crossed |= mine;
    }

    void crossSmoothEdges(int32_t t, uint32_t w) {
        for (int j = 0; j < 3; ++j) {
            Edge& e = m_edges[size_t(m_triangleEdges[3 * size_t(t) + size_t(j)])];
            // The endpoint test drops the edge opposite w, which keeps the flood turning around
            // that one vertex.
            if (e.faceCount == 2 && e.smooth && (e.first == w || e.second == w)) {
                cross(e, t, w);
            }
        }
    }

    void groupNormals() {
        int32_t made = 0;
        for (int32_t t = 0; t < m_triangles; ++t) {
            for (int k = 0; k < 3; ++k) {
                NormalIndexTriple& own = triple(t);
                // An earlier group has already reached this corner.
                if (own.corner[k] != -1) {
                    continue;
                }
                const uint32_t w = m_faces[3 * size_t(t) + size_t(k)];
                SmoothedNormal* normal = m_normals.allocate(1);
                const float* fn = &m_faceNormals[3 * size_t(t)];
                *normal = SmoothedNormal{fn[0], fn[1], fn[2]};
                // Normals are allocated one at a time, so g is also the normal's position in pool
                // order. setGroupedNormals copies in that order, which is what makes g a valid
                // index into the channel.
                const int32_t g = made++;
                own.corner[k] = g;
                crossSmoothEdges(t, w);
                int32_t u = 0;
                while (m_queue.pop(u)) {
                    // Past the cap the popped triangle and all waiting ones are dropped. Their
                    // corners that are still -1 start groups of their own when the outer loop gets
                    // to them.
                    if (m_queue.size() > kSmoothQueueCap) {
                        m_queue.reset();
                        break;
                    }
                    const float* un = &m_faceNormals[3 * size_t(u)];
                    // Adds a unit normal, so faces count equally whatever their area. A triangle
                    // queued from two sides is added twice.
                    normal->x += un[0];
                    normal->y += un[1];
                    normal->z += un[2];
                    const uint32_t* uf = &m_faces[3 * size_t(u)];
                    NormalIndexTriple& theirs = triple(u);
                    for (int c = 0; c < 3; ++c) {
                        if (uf[c] == w) {
                            // The first number stays, so a corner keeps its group when its
                            // triangle comes up again.
                            if (theirs.corner[c] == -1) {
                                theirs.corner[c] = g;
                            }
                            break;
                        }
                    }
                    crossSmoothEdges(u, w);
                }
            }
        }
    }

    struct Directory {
        int32_t first;
        NormalIndexTriple* block;
    };

    SmoothedNormalsMeshCreator& m_creator;
    const SmoothedNormalsMeshInfo& m_info;
    const int32_t m_triangles;
    // Cosine of the smoothing angle, set at the start of run.
    float m_threshold = 1.0f;
    std::vector<uint32_t> m_faces;
    std::vector<float> m_faceNormals;
    std::vector<Edge> m_edges;
    // Three edge numbers per triangle; entry j is the edge from corner j to the next corner.
    std::vector<int32_t> m_triangleEdges;
    std::vector<int32_t> m_chainHead;
    std::vector<ChainLink> m_chain;
    // Sorted by first, as the binary search in triple requires.
    std::vector<Directory> m_directory;
    SmoothedNormalPool m_normals;
    NormalIndexPool m_indices;
    BlockQueue<int32_t> m_queue;
};

void smoothEverything(SmoothedNormalsMeshCreator& creator, const SmoothedNormalsMeshInfo& info) {
    creator.beginVertexNormals(info.vertexCount);
    for (int32_t t = 0; t < info.triangleCount; ++t) {
        uint32_t f[3];
        info.getFace(f, t);
        const float* a = info.getVertex(f[0]);
        const float* b = info.getVertex(f[1]);
        const float* c = info.getVertex(f[2]);
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // Left unnormalised on purpose of the sum: the cross product's length is twice the
        // triangle's area, so larger triangles weigh more in the vertex normal.
        const float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                            u[0] * v[1] - u[1] * v[0]};
        creator.addVertexNormal(f[0], n);
        creator.addVertexNormal(f[1], n);
        creator.addVertexNormal(f[2], n);
    }
    creator.endVertexNormals();
}

} // namespace

bool computeSmoothedNormals(SmoothedNormalsMeshCreator& creator,
                            const SmoothedNormalsMeshInfo& info) {
    // Both checks come before the creator is called, so a refused mesh leaves the channels
    // untouched.
    if (info.vertexCount > kMaxCount || info.triangleCount < 0) {
        return false;
    }
    // A triangle naming a vertex past the end would index every per-vertex table out of
    // bounds: such a mesh gets no normals.
    for (int32_t t = 0; t < info.triangleCount; ++t) {
        uint32_t f[3];
        info.getFace(f, t);
        if (f[0] >= info.vertexCount || f[1] >= info.vertexCount || f[2] >= info.vertexCount) {
            return false;
        }
    }
    if (info.useAngle == 0) {
        smoothEverything(creator, info);
    } else {
        // The builder and its pools die at the end of this statement, so the creator has to copy
        // what it is given.
        AngleLimitedBuilder(creator, info).run();
    }
    return true;
}

void MeshVoxelSmoothMeshCreator::beginVertexNormals(uint32_t vertexCount) {
    m_normals->init(12, vertexCount, kChannelNormals, kChannelFaces, kChannelPerVertex, true);
    // addVertexNormal only adds, so the sums must start at zero. An empty channel skips memset,
    // which needs a valid pointer even for size 0.
    if (vertexCount) {
        std::memset(m_normals->data, 0, size_t(m_normals->dataSize()));
    }
}

void MeshVoxelSmoothMeshCreator::addVertexNormal(uint32_t vertex, const float n[3]) {
    float* p = static_cast<float*>(m_normals->data) + 3 * size_t(vertex);
    p[0] += n[0];
    p[1] += n[1];
    p[2] += n[2];
}

void MeshVoxelSmoothMeshCreator::endVertexNormals() {
    float* p = static_cast<float*>(m_normals->data);
    for (uint32_t i = 0; i < m_normals->elementCount; ++i, p += 3) {
        const float length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        // A vertex of no triangle, or only of zero-area ones, keeps a zero normal, not NaN.
        if (length > 0.0f) {
            p[0] /= length;
            p[1] /= length;
            p[2] /= length;
        }
    }
}

void MeshVoxelSmoothMeshCreator::setGroupedNormals(const SmoothedNormalPool& normals,
                                                   const NormalIndexPool& indices) {
    m_normals->init(12, uint32_t(normals.handedOut()), kChannelNormals, kChannelNormalFaces,
                    kChannelPerVertex, true);
    m_indices->init(12, uint32_t(indices.handedOut()), kChannelNormalFaces, 0, kChannelIndexList,
                    true);
    float* out = static_cast<float*>(m_normals->data);
    for (auto* block = normals.firstBlock(); block; block = block->next) {
        // Only the used part of each block is copied, while out runs on across blocks, so the
        // normals end up contiguous and keep their numbers.
        for (int32_t i = 0; i < block->used; ++i, out += 3) {
            const SmoothedNormal& n = block->elements[i];
            out[0] = n.x;
            out[1] = n.y;
            out[2] = n.z;
            normalizeUnlessVanishing(out);
        }
    }
    auto* triples = static_cast<NormalIndexTriple*>(m_indices->data);
    for (auto* block = indices.firstBlock(); block; block = block->next) {
        // Triples were allocated in triangle order, so copying block after block puts triangle t's
        // triple at element t.
        std::memcpy(static_cast<void*>(triples), block->elements,
                    sizeof(NormalIndexTriple) * size_t(block->used));
        triples += block->used;
    }
}

} // namespace KUtils
