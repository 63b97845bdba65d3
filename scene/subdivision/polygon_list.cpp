/*
 * Turns a triangle mesh whose triangles may hide some of their edges back into polygons.
 * reconstructPolygons checks the indices, joins triangles that hide the same edge into linked
 * groups, then visits the groups by their lowest triangle and gives each a vertex loop: single
 * triangles are copied, pairs are laid out as quads, and larger groups are traced along their
 * visible edges by walkLoop. The results collect in growing vectors first, because the number of
 * polygons is known only at the end; they are then copied into the exactly sized blocks of a
 * PolygonList, whose records point into those blocks.
 */
#include "scene/subdivision/polygon_list.h"

#include "core/hash_map.h"
#include "core/ptr_array.h"
#include "scene/subdivision/mesh_info.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace KUtils {

void PolygonList::clear() {
    m_polygons.reset();
    m_vertexStorage.reset();
    m_triangleStorage.reset();
    m_count = 0;
    m_vertexCount = 0;
    m_triangleCount = 0;
}

// The counts are set last, so an allocation that throws leaves a list that reports no polygons.
// The records' verts and faces stay null until the caller points them into the two blocks.
void PolygonList::allocate(int count, int vertexEntries, int triangleEntries) {
    clear();
    m_polygons = std::make_unique<Polygon[]>(size_t(count));
    m_vertexStorage = std::make_unique<int[]>(size_t(vertexEntries));
    m_triangleStorage = std::make_unique<int[]>(size_t(triangleEntries));
    m_count = count;
    m_vertexCount = vertexEntries;
    m_triangleCount = triangleEntries;
}

namespace {

// One entry per triangle. A group is a list threaded through the entries, and its root is its
// lowest triangle, so walking next from the root visits the members in ascending order.
struct Group {
    int parent = -1; // -1 for a root; else the root
    int next = -1;   // the next member in ascending triangle order
};

// One step is enough because mergeGroups writes the new root into each member it moves; no chains
// of parents build up.
int rootOf(const std::vector<Group>& groups, int t) {
    return groups[size_t(t)].parent < 0 ? t : groups[size_t(t)].parent;
}

// Merges the lists of roots a and b into the list of the lower one, kept ascending; answers
// the root.
int mergeGroups(std::vector<Group>& groups, int a, int b) {
    if (b < a) {
        std::swap(a, b);
    }
    // Ordinary merge of two sorted lists: x runs through a's members after a itself, y starts at
    // b, which stops being a root. With 0, 3 and 1, 2 the takes are 1, 2, 3 and the result is 0,
    // 1, 2, 3.
    int head = a;
    int tail = a;
    int x = groups[size_t(a)].next;
    int y = b;
    while (x >= 0 || y >= 0) {
        int take;
        if (y < 0 || (x >= 0 && x < y)) {
            take = x;
            x = groups[size_t(x)].next;
        } else {
            take = y;
            y = groups[size_t(y)].next;
        }
        groups[size_t(tail)].next = take;
        groups[size_t(take)].parent = head;
        tail = take;
    }
    groups[size_t(tail)].next = -1;
    groups[size_t(head)].parent = -1;
    return head;
}

struct Output {
    std::vector<int> verts;
    std::vector<int> triangles;
    std::vector<int> sizes; // vertex count per polygon
};

// The vertex loop of a group of three or more triangles along its visible edges; false when
// those edges are not one simple loop of triangles + 2 vertices.
bool walkLoop(MeshInfoSubdiv& mesh, const int* faces, const std::vector<int>& members,
              std::vector<int>& loop) {
    struct Edge {
        int from, to;
    };
    std::vector<Edge> edges;
    for (int t : members) {
        for (int e = 0; e < 3; ++e) {
            if (mesh.isEdgeVisible(t, e)) {
                edges.push_back({faces[3 * t + e], faces[3 * t + (e + 1) % 3]});
            }
        }
    }
    // Four triangles have 12 sides; joining them through three shared edges hides 6, which leaves
    // 6 = 4 + 2. A group with another count is rejected.
    const size_t n = members.size() + 2;
    if (edges.size() != n) {
        return false;
    }
    // Each vertex with its edges, sorted by vertex: a simple loop gives every vertex two.
    std::vector<std::pair<int, int>> ends;
    ends.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // An edge from a vertex to itself would enter that vertex twice and pass the pair test
        // below.
        if (edges[i].from == edges[i].to) {
            return false;
        }
        ends.emplace_back(edges[i].from, int(i));
        ends.emplace_back(edges[i].to, int(i));
    }
    std::sort(ends.begin(), ends.end());
    for (size_t i = 0; i < ends.size(); i += 2) {
        const bool pair = ends[i].first == ends[i + 1].first;
        const bool alone = i + 2 >= ends.size() || ends[i + 2].first != ends[i].first;
        if (!pair || !alone) {
            return false;
        }
    }
    // Finds a vertex's two adjacent entries; -1 sorts before every edge index, so the search lands
    // on the first of them.
    auto otherEdge = [&](int vertex, int edge) {
        const auto it = std::lower_bound(ends.begin(), ends.end(), std::make_pair(vertex, -1));
        return it->second == edge ? (it + 1)->second : it->second;
    };
    const int start = edges[0].from;
    int current = start;
    int edge = 0;
    loop.clear();
    while (loop.size() < n) {
        loop.push_back(current);
        const int next =
            edges[size_t(edge)].from == current ? edges[size_t(edge)].to : edges[size_t(edge)].from;
        // Coming back before n vertices means the edges form several separate loops, for example
        // two rings of three when n is 6.
        if (next == start) {
            return loop.size() == n;
        }
        current = next;
        edge = otherEdge(current, edge);
    }
    return false;
}

} // namespace

PolygonList reconstructPolygons(MeshInfoSubdiv& mesh) {
    PolygonList list;
    const int numFaces = mesh.getNumFaces();
    const int numVerts = mesh.getNumVerts();
    const int* faces = mesh.getFaces();
    if (numFaces <= 0 || !faces) {
        return list;
    }
    for (int i = 0; i < 3 * numFaces; ++i) {
        if (faces[i] < 0 || faces[i] >= numVerts) {
            return list;
        }
    }

    // Grouping: a hidden edge waits in the map until the next triangle that hides it.
    std::vector<Group> groups(static_cast<size_t>(numFaces));
    IntPairHashMap<int> pending(10, 0.8f, 0.25f);
    for (int t = 0; t < numFaces; ++t) {
        int g = t;
        // Unmatched edges enter the map only after the whole triangle is done, so a triangle such
        // as 0, 1, 0 cannot pair with itself, and they are stored with the group it ended up in.
        IntPair remembered[3];
        int rememberedCount = 0;
        for (int e = 0; e < 3; ++e) {
            if (mesh.isEdgeVisible(t, e)) {
                continue;
            }
            const int v = faces[3 * t + e];
            const int w = faces[3 * t + (e + 1) % 3];
            const IntPair key{std::min(v, w), std::max(v, w)};
            const uint32_t slot = pending.find(key);
            if (slot >= pending.capacity()) {
                remembered[rememberedCount++] = key;
                continue;
            }
            const int h = pending.valueAt(slot);
            // A matched edge leaves the map: of three triangles hiding one edge the first two join
            // and the third waits for a fourth.
            pending.removeAt(slot);
            // The stored index was a root when it was inserted but may have been merged since.
            const int rh = rootOf(groups, h);
            const int rg = rootOf(groups, g);
            g = rh == rg ? rg : mergeGroups(groups, rh, rg);
        }
        for (int i = 0; i < rememberedCount; ++i) {
            pending.findOrInsert(remembered[i], g);
        }
    }

    const PtrArray<int> starts = mesh.getPolygonStarts();
    int nextStart = 0;
    Output out;
    out.verts.reserve(size_t(numFaces) + 16);
    out.triangles.reserve(size_t(numFaces));
    std::vector<int> members;
    std::vector<int> loop;
    auto emitTriangle = [&](int t) {
        out.verts.insert(out.verts.end(), faces + 3 * t, faces + 3 * t + 3);
        out.triangles.push_back(t);
        out.sizes.push_back(3);
    };
    for (int root = 0; root < numFaces; ++root) {
        if (groups[size_t(root)].parent >= 0) {
            continue;
        }
        members.clear();
        for (int t = root; t >= 0; t = groups[size_t(t)].next) {
            members.push_back(t);
        }
        if (members.size() == 1) {
            emitTriangle(root);
            continue;
        }
        if (members.size() == 2) {
            const int* first = faces + 3 * members[0];
            const int* second = faces + 3 * members[1];
            const int a = first[0], b = first[1], c = first[2];
            int d = a;
            for (int k = 0; k < 3; ++k) {
                if (second[k] != a && second[k] != b && second[k] != c) {
                    d = second[k];
                    break;
                }
            }
            auto inSecond = [&](int v) {
                return second[0] == v || second[1] == v || second[2] == v;
            };
            auto sharedHidden = [&](int e, int v, int w) {
                return !mesh.isEdgeVisible(members[0], e) && inSecond(v) && inSecond(w);
            };
            // d goes between the corners of the shared edge, so the loop does not cross itself.
            int quad[4] = {a, b, c, d};
            // The initial order already suits a shared edge c-a. For 0, 1, 2 and 1, 0, 3 the
            // shared edge is a-b and d is 3, giving 0, 3, 1, 2.
            if (!sharedHidden(2, c, a)) {
                if (sharedHidden(0, a, b)) {
                    quad[1] = d, quad[2] = b, quad[3] = c;
                } else if (sharedHidden(1, b, c)) {
                    quad[2] = d, quad[3] = c;
                }
            }
            out.verts.insert(out.verts.end(), quad, quad + 4);
            out.triangles.insert(out.triangles.end(), members.begin(), members.end());
            out.sizes.push_back(4);
            continue;
        }
        // The entry is taken before the walk, so a group that fails it uses one up as well.
        // Without an entry start is -1, which no loop contains, and the order stays.
        const int start = starts.data() && nextStart < starts.count() ? starts[nextStart] : -1;
        if (starts.data() && nextStart < starts.count()) {
            ++nextStart;
        }
        if (!walkLoop(mesh, faces, members, loop)) {
            // Not one simple loop: the group's triangles stand as polygons of their own.
            for (int t : members) {
                emitTriangle(t);
            }
            continue;
        }
        const auto at = std::find(loop.begin(), loop.end(), start);
        if (at != loop.end() && at != loop.begin()) {
            std::rotate(loop.begin(), at, loop.end());
        }
        out.verts.insert(out.verts.end(), loop.begin(), loop.end());
        out.triangles.insert(out.triangles.end(), members.begin(), members.end());
        out.sizes.push_back(int(loop.size()));
    }

    list.allocate(int(out.sizes.size()), int(out.verts.size()), int(out.triangles.size()));
    std::copy(out.verts.begin(), out.verts.end(), list.vertexStorage());
    std::copy(out.triangles.begin(), out.triangles.end(), list.triangleStorage());
    int* verts = list.vertexStorage();
    int* triangles = list.triangleStorage();
    for (size_t i = 0; i < out.sizes.size(); ++i) {
        Polygon& polygon = list.polygons()[i];
        polygon.numVerts = out.sizes[i];
        polygon.verts = verts;
        polygon.faces = triangles;
        verts += out.sizes[i];
        triangles += out.sizes[i] - 2;
    }
    return list;
}

} // namespace KUtils
