/*
 * Turns polygons into the topology data a subdivision needs: corner and crease sharpness, sorted
 * half-edges, edge records, and a mesh split at vertices where it is not manifold.
 * TopologyDescriptor does the work through virtual accessors; GeometryDescriptor points them at
 * the mesh and MapChannelDescriptor at a map channel, whose polygons buildMapPolygons must create
 * first. Half-edges, boundary counts and edges are built on demand and cached. prepareTopology
 * uses them to mark vertices, split renumbers the topology, and commitTopology hands the new
 * arrays to the mesh or channel. Indices must be in range before the tables are built.
 */
#include "scene/subdivision/topology_descriptor.h"

#include "core/block_pool.h"
#include "scene/subdivision/mesh_info.h"

#include <algorithm>
#include <utility>

namespace KUtils {

namespace {

// Quicksort over [first, last): the middle element swapped to the end as pivot, the smaller
// side recursed and the larger continued; ten or fewer elements by selection sort.
template <class T, class Less>
void quickSort(T* first, T* last, Less less) {
    while (last - first > 10) {
        T* end = last - 1;
        std::swap(first[(last - first) / 2], *end);
        const T pivot = *end;
        T* i = first;
        T* j = end - 1;
        for (;;) {
            // Both scans stop at elements equal to the pivot, which are then swapped, so a long
            // run of equal keys still divides near the middle. The bounds i <= j keep the scans
            // inside the range.
            while (i <= j && less(*i, pivot)) {
                ++i;
            }
            while (j >= i && less(pivot, *j)) {
                --j;
            }
            if (i >= j) {
                break;
            }
            std::swap(*i, *j);
            ++i;
            --j;
        }
        std::swap(*i, *end);
        // Recursing only into the smaller side limits the depth to about log2 of the length.
        if (i - first < last - (i + 1)) {
            quickSort(first, i, less);
            first = i + 1;
        } else {
            quickSort(i + 1, last, less);
            last = i;
        }
    }
    for (T* a = first; a < last; ++a) {
        T* smallest = a;
        for (T* b = a + 1; b < last; ++b) {
            if (less(*b, *smallest)) {
                smallest = b;
            }
        }
        std::swap(*a, *smallest);
    }
}

template <class T>
PtrArray<T> newArray(int n) {
    PtrArray<T> a = PtrArray<T>::make(n);
    for (int i = 0; i < n; ++i) {
        a[i] = T();
    }
    return a;
}

} // namespace

// Puts the half-edges of one edge next to each other, which the run counting below relies on. They
// compare equal, and the sort is not stable, so their order among themselves need not follow the
// polygon index.
void sortHalfEdges(HalfEdge* first, HalfEdge* last) {
    quickSort(first, last, [](const HalfEdge& a, const HalfEdge& b) {
        return a.lower != b.lower ? a.lower < b.lower : a.higher < b.higher;
    });
}

// Compares the higher vertex only; the caller sorts one lower vertex's range at a time.
void sortEdgeKeys(EdgeKey* first, EdgeKey* last) {
    quickSort(first, last, [](const EdgeKey& a, const EdgeKey& b) { return a.key < b.key; });
}

// --- TopologyDescriptor ----------------------------------------------------------------------

TopologyDescriptor::TopologyDescriptor(MeshInfoSubdiv& mesh) : m_mesh(mesh) {}
TopologyDescriptor::~TopologyDescriptor() = default;

Polygon* TopologyDescriptor::getPolygons() {
    return getSourcePolygons();
}
int TopologyDescriptor::getNumVelocities() {
    return 0;
}
Vector* TopologyDescriptor::getVelocities() {
    return nullptr;
}
int TopologyDescriptor::getNumSpareVertices() {
    return 0;
}

// Replaces both arrays with zeroed ones. Callers that extend or filter the corners first keep the
// old arrays in locals and copy from those.
void TopologyDescriptor::setCorners(int n) {
    cornerVerts = newArray<int>(n);
    cornerSharpness = newArray<float>(n);
}

void TopologyDescriptor::setCreases(int n) {
    creaseVerts = newArray<int>(2 * n);
    creaseSharpness = newArray<float>(n);
}

// Gate for the table building and the split, which index by these values without testing them:
// loops of at least three vertices, vertices in range, and triangle lists in range. A mesh without
// polygons may have a null polygon pointer.
bool TopologyDescriptor::checkIndices() {
    const int numVerts = getNumVertices();
    const int numPolygons = getNumPolygons();
    const Polygon* polygons = getPolygons();
    if (numPolygons > 0 && !polygons) {
        return false;
    }
    int64_t halfEdges = 0;
    for (int i = 0; i < numPolygons; ++i) {
        const Polygon& p = polygons[i];
        if (p.numVerts < 3 || !p.verts) {
            return false;
        }
        for (int k = 0; k < p.numVerts; ++k) {
            if (p.verts[k] < 0 || p.verts[k] >= numVerts) {
                return false;
            }
        }
        // Summed in 64 bits so that a total too large for the int half-edge count is noticed
        // instead of wrapping.
        halfEdges += p.numVerts;
    }
    const int* triangles = getTriangles();
    const int numTriangles = getNumTriangles();
    for (int i = 0; i < 3 * numTriangles; ++i) {
        if (triangles[i] < 0 || triangles[i] >= numVerts) {
            return false;
        }
    }
    for (int i = 0; i < numPolygons; ++i) {
        const Polygon& p = polygons[i];
        for (int k = 0; k < p.numVerts - 2; ++k) {
            if (!p.faces || p.faces[k] < 0 || p.faces[k] >= numTriangles) {
                return false;
            }
        }
    }
    return halfEdges <= INT32_MAX;
}

// Filters corners and creases by counting the survivors, then copying them in order into arrays of
// that size. A crease goes if either end is out of range: with 8 vertices, crease 3-9 is dropped
// together with its sharpness.
void TopologyDescriptor::dropOutOfRangeEntries() {
    const int numVerts = getNumVertices();
    int keep = 0;
    for (int i = 0; i < cornerVerts.count(); ++i) {
        keep += cornerVerts[i] >= 0 && cornerVerts[i] < numVerts;
    }
    if (keep != cornerVerts.count()) {
        PtrArray<int> verts = cornerVerts;
        PtrArray<float> sharpness = cornerSharpness;
        setCorners(keep);
        for (int i = 0, k = 0; i < verts.count(); ++i) {
            if (verts[i] >= 0 && verts[i] < numVerts) {
                cornerVerts[k] = verts[i];
                cornerSharpness[k++] = sharpness[i];
            }
        }
    }
    const int creases = creaseSharpness.count();
    auto inRange = [&](int i) {
        const int a = creaseVerts[2 * i], b = creaseVerts[2 * i + 1];
        return a >= 0 && a < numVerts && b >= 0 && b < numVerts;
    };
    keep = 0;
    for (int i = 0; i < creases; ++i) {
        keep += inRange(i);
    }
    if (keep != creases) {
        PtrArray<int> verts = creaseVerts;
        PtrArray<float> sharpness = creaseSharpness;
        // A second test on the saved array, because setCreases replaces the one inRange reads.
        auto wasInRange = [&](int i) {
            const int a = verts[2 * i], b = verts[2 * i + 1];
            return a >= 0 && a < numVerts && b >= 0 && b < numVerts;
        };
        setCreases(keep);
        for (int i = 0, k = 0; i < creases; ++i) {
            if (wasInRange(i)) {
                creaseVerts[2 * k] = verts[2 * i];
                creaseVerts[2 * k + 1] = verts[2 * i + 1];
                creaseSharpness[k++] = sharpness[i];
            }
        }
    }
}

// Needed when the polygons' vertex numbers have changed; the next build then reads the current
// loops.
void TopologyDescriptor::forgetEdges() {
    m_halfEdges.clear();
    m_edges.clear();
    m_halfEdgesBuilt = false;
    m_edgesBuilt = false;
}

// Makes one entry per polygon side, sorted by lower and then higher vertex. Polygon 0, 1, 2 has
// the sides 0-1, 1-2 and 2-0, which become (0,1), (0,2), (1,2); each entry remembers its polygon
// and corner, so the original direction can be recovered.
void TopologyDescriptor::buildHalfEdges() {
    if (m_halfEdgesBuilt) {
        return;
    }
    m_halfEdgesBuilt = true;
    const int numVerts = getNumVertices();
    const int numPolygons = getNumPolygons();
    const Polygon* polygons = getPolygons();
    m_numHalfEdges = 0;
    for (int i = 0; i < numPolygons; ++i) {
        m_numHalfEdges += polygons[i].numVerts;
    }
    // Counting sort on the lower vertex, then each vertex's bucket by the higher one.
    std::vector<int> start(size_t(numVerts) + 1, 0);
    for (int i = 0; i < numPolygons; ++i) {
        const Polygon& p = polygons[i];
        for (int j = 0; j < p.numVerts; ++j) {
            // Counts go one slot up, so the running sum turns start[v] into the first entry of
            // vertex v. For a lone triangle 0, 1, 2 the counts 0, 2, 1, 0 become 0, 2, 3, 3.
            ++start[size_t(std::min(p.verts[j], p.verts[(j + 1) % p.numVerts])) + 1];
        }
    }
    for (int v = 0; v < numVerts; ++v) {
        start[size_t(v) + 1] += start[size_t(v)];
    }
    m_halfEdges.assign(size_t(m_numHalfEdges), HalfEdge{});
    std::vector<int> next(start.begin(), start.end() - 1);
    for (int i = 0; i < numPolygons; ++i) {
        const Polygon& p = polygons[i];
        for (int j = 0; j < p.numVerts; ++j) {
            const int v = p.verts[j], w = p.verts[(j + 1) % p.numVerts];
            const int lower = std::min(v, w);
            m_halfEdges[size_t(next[size_t(lower)]++)] = HalfEdge{lower, std::max(v, w), i, j};
        }
    }
    // The last vertex's bucket is always empty (no higher vertex exists), so sorting every
    // bucket leaves the spare vertex's alone as well.
    for (int v = 0; v < numVerts; ++v) {
        if (start[size_t(v) + 1] - start[size_t(v)] > 1) {
            sortHalfEdges(m_halfEdges.data() + start[size_t(v)],
                          m_halfEdges.data() + start[size_t(v) + 1]);
        }
    }
}

// A run of one half-edge is a side with no partner. It adds one to both of its vertices, so a
// vertex inside a closed surface has 0 and one on a plain open border has 2; a single quad gives
// each corner 2.
void TopologyDescriptor::countBoundaryEdges() {
    if (m_boundaryCounted) {
        return;
    }
    m_boundaryCounted = true;
    buildHalfEdges();
    m_boundaryCounts.assign(size_t(getNumVertices()), 0);
    for (size_t i = 0; i < m_halfEdges.size();) {
        size_t j = i + 1;
        while (j < m_halfEdges.size() && m_halfEdges[j].lower == m_halfEdges[i].lower &&
               m_halfEdges[j].higher == m_halfEdges[i].higher) {
            ++j;
        }
        if (j - i == 1) {
            ++m_boundaryCounts[size_t(m_halfEdges[i].lower)];
            ++m_boundaryCounts[size_t(m_halfEdges[i].higher)];
        }
        i = j;
    }
}

// The records follow the half-edge order; half-edges firstHalfEdge to firstHalfEdge + faceCount -
// 1 belong to the same edge.
void TopologyDescriptor::buildEdgeList() {
    if (m_edgesBuilt) {
        return;
    }
    m_edgesBuilt = true;
    buildHalfEdges();
    m_edges.clear();
    for (size_t i = 0; i < m_halfEdges.size();) {
        size_t j = i + 1;
        while (j < m_halfEdges.size() && m_halfEdges[j].lower == m_halfEdges[i].lower &&
               m_halfEdges[j].higher == m_halfEdges[i].higher) {
            ++j;
        }
        m_edges.push_back(EdgeRecord{int32_t(j - i), int32_t(i)});
        i = j;
    }
}

// Appends a pinned corner for each vertex with exactly two boundary edges; vertices with more are
// left to prepareTopology, whose split pins their copies. The counts use the vertex numbers from
// before a split, so pinning belongs ahead of it.
void TopologyDescriptor::pinBoundaryVertices() {
    buildHalfEdges();
    countBoundaryEdges();
    int pinned = 0;
    for (int count : m_boundaryCounts) {
        pinned += count == 2;
    }
    if (pinned == 0) {
        return;
    }
    PtrArray<int> verts = cornerVerts;
    PtrArray<float> sharpness = cornerSharpness;
    setCorners(verts.count() + pinned);
    for (int i = 0; i < verts.count(); ++i) {
        cornerVerts[i] = verts[i];
        cornerSharpness[i] = sharpness[i];
    }
    int k = verts.count();
    for (size_t v = 0; v < m_boundaryCounts.size(); ++v) {
        if (m_boundaryCounts[v] == 2) {
            cornerVerts[k] = int(v);
            cornerSharpness[k++] = kPinnedSharpness;
        }
    }
}

// Accepts the mesh as it is when no vertex has more than two boundary edges and no edge more than
// two faces. Otherwise it marks the vertices concerned, spreads the marks to neighbours that the
// split would push past the limit, and splits.
void TopologyDescriptor::prepareTopology() {
    buildHalfEdges();
    countBoundaryEdges();
    const int numVerts = getNumVertices();
    bool manifold = true;
    for (int count : m_boundaryCounts) {
        manifold = manifold && count <= 2;
    }
    buildEdgeList();
    for (const EdgeRecord& e : m_edges) {
        manifold = manifold && e.faceCount <= 2;
    }
    if (manifold) {
        return;
    }
    std::vector<uint8_t> marked(size_t(numVerts), 0);
    for (const EdgeRecord& e : m_edges) {
        if (e.faceCount > 2) {
            const HalfEdge& h = m_halfEdges[size_t(e.firstHalfEdge)];
            marked[size_t(h.lower)] = 1;
            marked[size_t(h.higher)] = 1;
        }
    }
    for (int v = 0; v < numVerts; ++v) {
        if (m_boundaryCounts[size_t(v)] > 2) {
            marked[size_t(v)] = 1;
        }
    }

    // Propagation: an unmarked vertex whose two-face edges reach marked vertices counts two
    // boundary edges for each; past two it is marked too.
    std::vector<int> adjacencyStart(size_t(numVerts) + 1, 0);
    for (const EdgeRecord& e : m_edges) {
        const HalfEdge& h = m_halfEdges[size_t(e.firstHalfEdge)];
        ++adjacencyStart[size_t(h.lower) + 1];
        ++adjacencyStart[size_t(h.higher) + 1];
    }
    for (int v = 0; v < numVerts; ++v) {
        adjacencyStart[size_t(v) + 1] += adjacencyStart[size_t(v)];
    }
    std::vector<int> adjacency(static_cast<size_t>(adjacencyStart[size_t(numVerts)]));
    {
        std::vector<int> fill(adjacencyStart.begin(), adjacencyStart.end() - 1);
        for (size_t i = 0; i < m_edges.size(); ++i) {
            const HalfEdge& h = m_halfEdges[size_t(m_edges[i].firstHalfEdge)];
            adjacency[size_t(fill[size_t(h.lower)]++)] = int(i);
            adjacency[size_t(fill[size_t(h.higher)]++)] = int(i);
        }
    }
    // A copy, so that the simulated edges do not alter the cached counts.
    std::vector<int> working(m_boundaryCounts);
    BlockQueue<int> queue(1000);
    for (int v = 0; v < numVerts; ++v) {
        if (marked[size_t(v)]) {
            queue.push(v);
        }
    }
    int v = 0;
    // Splitting a marked vertex pulls apart the two faces of each edge to it, which leaves the
    // neighbour with two new boundary edges. An interior neighbour goes from 0 to 2 and stays; a
    // second marked neighbour takes it to 4 and marks it. A border vertex starting at 2 is marked
    // at once. Marks are set before pushing, so a vertex is queued once and the loop ends.
    while (queue.pop(v)) {
        for (int a = adjacencyStart[size_t(v)]; a < adjacencyStart[size_t(v) + 1]; ++a) {
            const EdgeRecord& e = m_edges[size_t(adjacency[size_t(a)])];
            // One-face edges were counted as boundary already, and both ends of edges with more
            // than two faces were marked at the start.
            if (e.faceCount != 2) {
                continue;
            }
            const HalfEdge& h = m_halfEdges[size_t(e.firstHalfEdge)];
            const int u = h.lower == v ? h.higher : h.lower;
            if (marked[size_t(u)]) {
                continue;
            }
            working[size_t(u)] += 2;
            if (working[size_t(u)] > 2) {
                marked[size_t(u)] = 1;
                queue.push(u);
            }
        }
    }
    split(marked);
}

// Gives each marked vertex one copy per polygon corner that uses it and rewrites loops, triangles,
// corners and creases to the new numbers. Loops are changed in place, while positions and
// triangles go into new arrays that commitTopology installs. Corner and crease vertices must be in
// range here.
void TopologyDescriptor::split(std::vector<uint8_t>& marked) {
    const int numVerts = getNumVertices();
    const int numPolygons = getNumPolygons();
    Polygon* polygons = getPolygons();
    std::vector<int> uses(size_t(numVerts), 0);
    for (int i = 0; i < numPolygons; ++i) {
        for (int k = 0; k < polygons[i].numVerts; ++k) {
            ++uses[size_t(polygons[i].verts[k])];
        }
    }
    std::vector<int> firstNew(size_t(numVerts) + 1, 0);
    for (int v = 0; v < numVerts; ++v) {
        // Prefix sums give old vertex v the new numbers firstNew[v] up to firstNew[v + 1] - 1. If
        // only vertex 1 of three is marked and has three uses, firstNew is 0, 1, 4, 5: copies 1 to
        // 3, and vertex 2 becomes 4. An unused marked vertex keeps one copy.
        const int copies = marked[size_t(v)] ? std::max(uses[size_t(v)], 1) : 1;
        firstNew[size_t(v) + 1] = firstNew[size_t(v)] + copies;
    }
    const int newCount = firstNew[size_t(numVerts)];

    const Vector* positions = getVertexPositions();
    const int* triangles = getTriangles();
    const int numTriangles = getNumTriangles();
    splitPositions = newArray<Vector>(newCount);
    splitTriangles = newArray<int>(3 * numTriangles);
    m_splitSources.assign(size_t(newCount), 0);
    for (int v = 0; v < numVerts; ++v) {
        for (int d = firstNew[size_t(v)]; d < firstNew[size_t(v) + 1]; ++d) {
            splitPositions[d] = positions[v];
            // Remembers the old vertex behind each new one, so that other per-vertex data can
            // follow the copies.
            m_splitSources[size_t(d)] = v;
        }
    }
    // Triangles outside every polygon keep each vertex's first copy.
    for (int i = 0; i < 3 * numTriangles; ++i) {
        splitTriangles[i] = firstNew[size_t(triangles[i])];
    }
    std::vector<int> current(firstNew.begin(), firstNew.end() - 1);
    for (int i = 0; i < numPolygons; ++i) {
        Polygon& p = polygons[i];
        // The polygon's triangles are written before its loop advances the cursors, so both name
        // the same copies.
        for (int k = 0; k < p.numVerts - 2; ++k) {
            const int t = p.faces[k];
            for (int c = 0; c < 3; ++c) {
                splitTriangles[3 * t + c] = current[size_t(triangles[3 * t + c])];
            }
        }
        for (int k = 0; k < p.numVerts; ++k) {
            const int old = p.verts[k];
            const int d = current[size_t(old)];
            p.verts[k] = d;
            // The next polygon corner takes the next copy. With copies 1 to 3 the cursor goes 1,
            // 2, 3 and halts at the last one, inside the vertex's range.
            if (marked[size_t(old)] && current[size_t(old)] + 1 < firstNew[size_t(old) + 1]) {
                ++current[size_t(old)];
            }
        }
    }

    // Corners move to their vertex's first copy; every copy of a split vertex is pinned.
    int pinned = 0;
    for (int v = 0; v < numVerts; ++v) {
        if (marked[size_t(v)]) {
            pinned += firstNew[size_t(v) + 1] - firstNew[size_t(v)];
        }
    }
    {
        PtrArray<int> verts = cornerVerts;
        PtrArray<float> sharpness = cornerSharpness;
        setCorners(verts.count() + pinned);
        for (int i = 0; i < verts.count(); ++i) {
            cornerVerts[i] = firstNew[size_t(verts[i])];
            cornerSharpness[i] = sharpness[i];
        }
        int k = verts.count();
        for (int v = 0; v < numVerts; ++v) {
            if (marked[size_t(v)]) {
                for (int d = firstNew[size_t(v)]; d < firstNew[size_t(v) + 1]; ++d) {
                    cornerVerts[k] = d;
                    cornerSharpness[k++] = kPinnedSharpness;
                }
            }
        }
    }
    // Creases: between unmarked vertices moved; to a marked one, one per copy; between two
    // marked ones dropped.
    {
        PtrArray<int> verts = creaseVerts;
        PtrArray<float> sharpness = creaseSharpness;
        const int creases = sharpness.count();
        int count = 0;
        // This pass only counts; it must tell the cases apart exactly as the writing pass below
        // does, or the arrays would not fit. A crease from an unmarked vertex to one with three
        // copies counts as three.
        for (int i = 0; i < creases; ++i) {
            const int a = verts[2 * i], b = verts[2 * i + 1];
            if (!marked[size_t(a)] && !marked[size_t(b)]) {
                ++count;
            } else if (!marked[size_t(a)] || !marked[size_t(b)]) {
                const int m = marked[size_t(a)] ? a : b;
                count += firstNew[size_t(m) + 1] - firstNew[size_t(m)];
            }
        }
        setCreases(count);
        int k = 0;
        for (int i = 0; i < creases; ++i) {
            const int a = verts[2 * i], b = verts[2 * i + 1];
            if (!marked[size_t(a)] && !marked[size_t(b)]) {
                creaseVerts[2 * k] = firstNew[size_t(a)];
                creaseVerts[2 * k + 1] = firstNew[size_t(b)];
                creaseSharpness[k++] = sharpness[i];
            } else if (!marked[size_t(a)] || !marked[size_t(b)]) {
                const int m = marked[size_t(a)] ? a : b;
                const int u = marked[size_t(a)] ? b : a;
                for (int d = firstNew[size_t(m)]; d < firstNew[size_t(m) + 1]; ++d) {
                    creaseVerts[2 * k] = d;
                    creaseVerts[2 * k + 1] = firstNew[size_t(u)];
                    creaseSharpness[k++] = sharpness[i];
                }
            }
        }
    }
    m_split = true;
    // The loops already carry the new numbers, so the owner has to take the matching positions and
    // triangles now.
    commitTopology();
}

// --- GeometryDescriptor ----------------------------------------------------------------------

GeometryDescriptor::GeometryDescriptor(MeshInfoSubdiv& mesh) : TopologyDescriptor(mesh) {
    cornerVerts = mesh.getCornerVerts();
    cornerSharpness = mesh.getCornerSharpness();
    // Vertices and sharpness are paired by index; lists whose lengths disagree are discarded as a
    // whole.
    if (cornerVerts.count() != cornerSharpness.count()) {
        cornerVerts.release();
        cornerSharpness.release();
    }
    creaseVerts = mesh.getCreaseEdges();
    creaseSharpness = mesh.getCreaseSharpness();
    if (creaseVerts.count() != 2 * creaseSharpness.count()) {
        creaseVerts.release();
        creaseSharpness.release();
    }
    dropOutOfRangeEntries();
    m_velocities = mesh.getVelocities();
    for (int i = 0; i < mesh.getNumPolygons(); ++i) {
        m_numHalfEdges += mesh.getPolygons()[i].numVerts;
    }
}

Polygon* GeometryDescriptor::getSourcePolygons() {
    return m_mesh.getPolygons();
}
int* GeometryDescriptor::getTriangles() {
    return m_mesh.getFaces();
}
Vector* GeometryDescriptor::getVertexPositions() {
    return m_mesh.getVerts();
}
int GeometryDescriptor::getNumPolygons() {
    return m_mesh.getNumPolygons();
}
int GeometryDescriptor::getNumVertices() {
    return m_mesh.getNumVerts();
}
int GeometryDescriptor::getNumTriangles() {
    return m_mesh.getNumFaces();
}
int GeometryDescriptor::getNumVelocities() {
    return m_velocities.count();
}
Vector* GeometryDescriptor::getVelocities() {
    return m_velocities.data();
}
bool GeometryDescriptor::refinesReferenceMesh() {
    return true;
}
int GeometryDescriptor::getNumSpareVertices() {
    return 0;
}

void GeometryDescriptor::commitTopology() {
    // Velocities of the old vertices go with their copies, as the positions do.
    const int oldCount = m_mesh.getNumVerts();
    // Only velocity lists with one entry per old vertex are carried over, each copy taking the
    // value of its source vertex.
    if (m_velocities.count() == oldCount && m_velocities.data()) {
        PtrArray<Vector> moved = PtrArray<Vector>::make(int(splitSources().size()));
        for (int d = 0; d < moved.count(); ++d) {
            moved[d] = m_velocities[splitSources()[size_t(d)]];
        }
        m_velocities = moved;
        m_mesh.setVelocities(moved);
    }
    m_mesh.setVerts(splitPositions);
    m_mesh.setFaces(splitTriangles);
    m_mesh.clearNormals();
}

// --- MapChannelDescriptor --------------------------------------------------------------------

MapChannelDescriptor::MapChannelDescriptor(MeshInfoSubdiv& mesh, MapChannelBase& channel)
    : TopologyDescriptor(mesh), m_channel(channel) {}

Polygon* MapChannelDescriptor::getSourcePolygons() {
    return m_polygons.empty() ? nullptr : m_polygons.data();
}
int* MapChannelDescriptor::getTriangles() {
    return m_channel.getMapFaces();
}
Vector* MapChannelDescriptor::getVertexPositions() {
    return m_channel.getMapVerts();
}
int MapChannelDescriptor::getNumPolygons() {
    return int(m_polygons.size());
}
int MapChannelDescriptor::getNumVertices() {
    return m_channel.getNumMapVerts();
}
int MapChannelDescriptor::getNumTriangles() {
    return m_channel.getNumMapFaces();
}
bool MapChannelDescriptor::refinesReferenceMesh() {
    return false;
}
int MapChannelDescriptor::getNumSpareVertices() {
    return 1;
}
void MapChannelDescriptor::commitTopology() {
    m_channel.setMapVerts(splitPositions);
    m_channel.setMapFaces(splitTriangles);
}

// Builds one map loop for each geometry polygon, with the same corners in the same order. The
// polygon's triangles tell which map vertex sits at each geometry vertex: loop 4, 5, 6, 7 with
// triangles 4, 5, 6 and 4, 6, 7 and map triangles 0, 1, 2 and 0, 2, 3 gives 0, 1, 2, 3. Corners
// without a map vertex get -1 and make the answer false, but the remaining polygons are still
// filled.
bool MapChannelDescriptor::buildMapPolygons() {
    const int numPolygons = m_mesh.getNumPolygons();
    const Polygon* source = m_mesh.getPolygons();
    const int* faces = m_mesh.getFaces();
    const int* mapFaces = m_channel.getMapFaces();
    const int numGeometryVerts = m_mesh.getNumVerts();
    const int numTriangles = std::min(m_mesh.getNumFaces(), m_channel.getNumMapFaces());
    int total = 0;
    for (int i = 0; i < numPolygons; ++i) {
        total += source[i].numVerts;
    }
    // Sized in full beforehand, because the records point into it and a later growth would leave
    // them dangling.
    m_polygonVerts.assign(size_t(total), -1);
    m_polygons.assign(size_t(numPolygons), Polygon{});
    m_numHalfEdges = total;
    std::vector<int> mapOf(size_t(numGeometryVerts), -1);
    int offset = 0;
    bool complete = true;
    for (int i = 0; i < numPolygons; ++i) {
        const Polygon& p = source[i];
        for (int k = 0; k < p.numVerts - 2; ++k) {
            const int t = p.faces[k];
            if (t < 0 || t >= numTriangles) {
                complete = false;
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                const int g = faces[3 * t + c];
                if (g >= 0 && g < numGeometryVerts) {
                    mapOf[size_t(g)] = mapFaces[3 * t + c];
                }
            }
        }
        Polygon& m = m_polygons[size_t(i)];
        m.numVerts = p.numVerts;
        m.verts = m_polygonVerts.data() + offset;
        // Shared with the mesh's polygon list, which must therefore outlive these records.
        m.faces = p.faces;
        for (int k = 0; k < p.numVerts; ++k) {
            const int g = p.verts[k];
            m.verts[k] = g >= 0 && g < numGeometryVerts ? mapOf[size_t(g)] : -1;
            complete = complete && m.verts[k] >= 0;
        }
        // The scratch entries of this polygon are cleared for the next one.
        for (int k = 0; k < p.numVerts - 2; ++k) {
            const int t = p.faces[k];
            if (t >= 0 && t < numTriangles) {
                for (int c = 0; c < 3; ++c) {
                    const int g = faces[3 * t + c];
                    if (g >= 0 && g < numGeometryVerts) {
                        mapOf[size_t(g)] = -1;
                    }
                }
            }
        }
        offset += p.numVerts;
    }
    return complete;
}

// Gives each map vertex the largest sharpness among its own corner and the geometry corners it
// meets in the triangles. A geometry vertex of sharpness 2 that has map vertices 5 and 9 makes
// both at least 2. Without geometry corners the channel's own are left untouched.
void MapChannelDescriptor::takeGeometryCorners(TopologyDescriptor& geometry) {
    if (geometry.cornerVerts.count() == 0) {
        return;
    }
    const int numMapVerts = getNumVertices();
    const int numGeometryVerts = geometry.getNumVertices();
    std::vector<float> value(size_t(numMapVerts), 0.0f);
    for (int i = 0; i < cornerVerts.count(); ++i) {
        value[size_t(cornerVerts[i])] = cornerSharpness[i];
    }
    std::vector<float> geometryCorner(size_t(numGeometryVerts), 0.0f);
    for (int i = 0; i < geometry.cornerVerts.count(); ++i) {
        float& g = geometryCorner[size_t(geometry.cornerVerts[i])];
        g = std::max(g, geometry.cornerSharpness[i]);
    }
    const int* faces = geometry.getTriangles();
    const int* mapFaces = getTriangles();
    // Triangle t is the same face in both meshes, so corner k pairs a map vertex with a geometry
    // vertex.
    const int numTriangles = std::min(geometry.getNumTriangles(), getNumTriangles());
    for (int t = 0; t < numTriangles; ++t) {
        for (int k = 0; k < 3; ++k) {
            float& v = value[size_t(mapFaces[3 * t + k])];
            v = std::max(v, geometryCorner[size_t(faces[3 * t + k])]);
        }
    }
    int count = 0;
    for (float v : value) {
        count += v > 1e-6f;
    }
    setCorners(count);
    for (int m = 0, k = 0; m < numMapVerts; ++m) {
        if (value[size_t(m)] > 1e-6f) {
            cornerVerts[k] = m;
            cornerSharpness[k++] = value[size_t(m)];
        }
    }
}

// Replaces the channel's creases by the map sides of the creased geometry edges. A half-edge names
// its polygon and corner, and the map polygon with the same index has the matching side there. A
// crease that is no polygon side finds nothing and is lost in the map; without geometry creases
// the channel keeps its own.
void MapChannelDescriptor::takeGeometryCreases(TopologyDescriptor& geometry) {
    const int creases = geometry.creaseSharpness.count();
    if (creases == 0 || geometry.creaseVerts.count() != 2 * creases) {
        return;
    }
    const int numGeometryVerts = geometry.getNumVertices();
    const int numPolygons = geometry.getNumPolygons();
    const Polygon* polygons = geometry.getPolygons();
    // The geometry's half-edges as {higher, polygon, corner}, grouped by the lower vertex and
    // sorted by the higher one within each group.
    std::vector<int> start(size_t(numGeometryVerts) + 1, 0);
    for (int i = 0; i < numPolygons; ++i) {
        const Polygon& p = polygons[i];
        for (int j = 0; j < p.numVerts; ++j) {
            ++start[size_t(std::min(p.verts[j], p.verts[(j + 1) % p.numVerts])) + 1];
        }
    }
    for (int v = 0; v < numGeometryVerts; ++v) {
        start[size_t(v) + 1] += start[size_t(v)];
    }
    std::vector<EdgeKey> keys(static_cast<size_t>(start[size_t(numGeometryVerts)]));
    {
        std::vector<int> fill(start.begin(), start.end() - 1);
        for (int i = 0; i < numPolygons; ++i) {
            const Polygon& p = polygons[i];
            for (int j = 0; j < p.numVerts; ++j) {
                const int v = p.verts[j], w = p.verts[(j + 1) % p.numVerts];
                keys[size_t(fill[size_t(std::min(v, w))]++)] = EdgeKey{std::max(v, w), i, j};
            }
        }
    }
    for (int v = 0; v < numGeometryVerts; ++v) {
        sortEdgeKeys(keys.data() + start[size_t(v)], keys.data() + start[size_t(v) + 1]);
    }
    std::vector<int> mapCreases;
    std::vector<float> mapSharpness;
    for (int c = 0; c < creases; ++c) {
        const int a = geometry.creaseVerts[2 * c], b = geometry.creaseVerts[2 * c + 1];
        const int lower = std::min(a, b), higher = std::max(a, b);
        EdgeKey* first = keys.data() + start[size_t(lower)];
        EdgeKey* last = keys.data() + start[size_t(lower) + 1];
        EdgeKey* it = std::lower_bound(first, last, higher,
                                       [](const EdgeKey& k, int value) { return k.key < value; });
        // Each polygon on the edge adds its own side, because the map vertices may differ across a
        // seam. Where the map is continuous the same pair is entered twice, in opposite directions
        // for polygons of like winding.
        for (; it != last && it->key == higher; ++it) {
            if (it->polygon >= int(m_polygons.size())) {
                continue;
            }
            const Polygon& m = m_polygons[size_t(it->polygon)];
            mapCreases.push_back(m.verts[it->corner]);
            mapCreases.push_back(m.verts[(it->corner + 1) % m.numVerts]);
            mapSharpness.push_back(geometry.creaseSharpness[c]);
        }
    }
    setCreases(int(mapSharpness.size()));
    for (size_t i = 0; i < mapSharpness.size(); ++i) {
        creaseVerts[int(2 * i)] = mapCreases[2 * i];
        creaseVerts[int(2 * i + 1)] = mapCreases[2 * i + 1];
        creaseSharpness[int(i)] = mapSharpness[i];
    }
}

// Collects map vertices to pin and appends them to the corners. Mode 1 takes the seams, geometry
// edges whose two faces use different map vertices; mode 2 takes both ends of each open edge of
// the map itself; other modes add nothing. A vertex met on two such edges is entered twice.
void MapChannelDescriptor::holdMapBoundaries(TopologyDescriptor& geometry, int mode) {
    std::vector<int> pins;
    if (mode == 1) {
        const auto& halfEdges = geometry.halfEdges();
        for (const EdgeRecord& e : geometry.edges()) {
            if (e.faceCount != 2) {
                continue;
            }
            const HalfEdge& h1 = halfEdges[size_t(e.firstHalfEdge)];
            // The half-edges of an edge are adjacent, so the second face is the next entry. Their
            // polygon and corner numbers hold even after a split, which keeps both orders.
            const HalfEdge& h2 = halfEdges[size_t(e.firstHalfEdge) + 1];
            if (h1.polygon >= int(m_polygons.size()) || h2.polygon >= int(m_polygons.size())) {
                continue;
            }
            const Polygon& p1 = m_polygons[size_t(h1.polygon)];
            const Polygon& p2 = m_polygons[size_t(h2.polygon)];
            const int a = p1.verts[h1.corner], a2 = p1.verts[(h1.corner + 1) % p1.numVerts];
            const int b = p2.verts[h2.corner], b2 = p2.verts[(h2.corner + 1) % p2.numVerts];
            // Neighbours of like winding run along a shared edge in opposite directions. Sides 10,
            // 11 and 11, 10 are continuous; 10, 11 and 31, 30 are a seam, and all four vertices
            // are pinned.
            if (a != b2 || a2 != b) {
                pins.insert(pins.end(), {a, a2, b, b2});
            }
        }
    } else if (mode == 2) {
        // Tables made before a split carry old vertex numbers, so they are rebuilt from the
        // current map loops.
        forgetEdges();
        buildEdgeList();
        for (const EdgeRecord& e : edges()) {
            if (e.faceCount == 1) {
                const HalfEdge& h = halfEdges()[size_t(e.firstHalfEdge)];
                pins.push_back(h.lower);
                pins.push_back(h.higher);
            }
        }
    }
    if (pins.empty()) {
        return;
    }
    PtrArray<int> verts = cornerVerts;
    PtrArray<float> sharpness = cornerSharpness;
    setCorners(verts.count() + int(pins.size()));
    for (int i = 0; i < verts.count(); ++i) {
        cornerVerts[i] = verts[i];
        cornerSharpness[i] = sharpness[i];
    }
    for (size_t i = 0; i < pins.size(); ++i) {
        cornerVerts[verts.count() + int(i)] = pins[i];
        cornerSharpness[verts.count() + int(i)] = kPinnedSharpness;
    }
}

// Discards the corners gathered so far; afterwards corner i is map vertex i.
void MapChannelDescriptor::pinAllMapVertices() {
    const int n = getNumVertices();
    setCorners(n);
    for (int i = 0; i < n; ++i) {
        cornerVerts[i] = i;
        cornerSharpness[i] = kPinnedSharpness;
    }
}

} // namespace KUtils
