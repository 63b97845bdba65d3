#include "fluid/mesher/ocean.h"

#include "fluid/mesher/testing/ocean_fixtures.h"
#include "fluid/util/testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>

using KUtils::Vector;
using oceanTesting::oceanParams;
using Keep = std::function<bool(int, int)>;

namespace {

bool all(int, int) {
    return true;
}

// Containers (a 4 x 4 x 4 grid each, its liquid a flat patch at the level 2 spanning the extended
// cells -1 .. 4) and a sheet of unit squares, merged in master grid space. Container 0 is the
// master and has no mesh unless added.
struct Scene {
    std::vector<std::unique_ptr<oceanTesting::OceanParams>> owned;
    std::vector<MesherParams*> params;
    TrnModifiableMesh mesh;
    Ocean::IndexList border;
    Ocean::LoopList loops;
    Ocean::StitchReport report;
    int64_t trianglesBefore = 0;

    Scene() { addParams({}); }

    oceanTesting::OceanParams& addParams(Vector offset) {
        oceanTesting::GridSetup s = oceanTesting::grid(4, 4, 4);
        s.offset = offset;
        owned.push_back(oceanParams(s));
        params.push_back(owned.back().get());
        loops.setSize(int64_t(params.size()));
        return *owned.back();
    }

    // Open-edge endpoints of the triangles [from, to) of mesh, counted without the mesher.
    std::set<int32_t> borderVertices(int64_t from, int64_t to) const {
        std::map<std::pair<int32_t, int32_t>, int> uses;
        for (int64_t i = from; i < to; ++i) {
            const auto& t = mesh.triangles.data[i];
            for (int k = 0; k < 3; ++k) {
                const int32_t a = t.v[k], b = t.v[(k + 1) % 3];
                ++uses[{std::min(a, b), std::max(a, b)}];
            }
        }
        std::set<int32_t> out;
        for (const auto& [e, n] : uses) {
            if (n == 1) {
                out.insert(e.first);
                out.insert(e.second);
            }
        }
        return out;
    }

    // Appends a lattice moved by offset; the vertices get tag and the range of its triangles
    // is returned.
    std::pair<int64_t, int64_t> append(const TrnModifiableMesh& part, Vector offset, int32_t tag) {
        const int64_t base = mesh.vertices.count, t0 = mesh.triangles.count;
        for (int64_t i = 0; i < part.vertices.count; ++i) {
            TrnModifiableMesh::Vertex v = part.vertices.data[i];
            v.position = v.position + offset;
            v.tag = tag;
            mesh.vertices.append(v);
        }
        for (int64_t i = 0; i < part.triangles.count; ++i) {
            auto t = part.triangles.data[i];
            for (auto& x : t.v) {
                x += int32_t(base);
            }
            mesh.triangles.append(t);
        }
        return {t0, mesh.triangles.count};
    }

    // A container at offset (its own parameters unless it is the master, k = 0); its loop is
    // every vertex on an open edge (the stitching needs no order).
    oceanTesting::OceanParams& addContainer(Vector offset, const Keep& keep = all,
                                            bool master = false) {
        oceanTesting::OceanParams& p = master ? *owned[0] : addParams(offset);
        const size_t k = master ? 0 : params.size() - 1;
        const auto range = append(oceanTesting::lattice(-1, 4, -1, 4, 2.0f, keep), offset, 0);
        for (const int32_t v : borderVertices(range.first, range.second)) {
            loops.data[k].append(v);
        }
        return p;
    }

    // Sheet squares [x0, x1) x [y0, y1) kept by keep; open-edge vertices for which isBorder
    // holds get tag 1 and join the border list, all others -1.
    void addSheet(int x0, int x1, int y0, int y1, const Keep& keep,
                  const std::function<bool(Vector)>& isBorder) {
        const int64_t base = mesh.vertices.count;
        const auto range = append(oceanTesting::lattice(x0, x1, y0, y1, 2.0f, keep), {}, -1);
        for (const int32_t v : borderVertices(range.first, range.second)) {
            if (v >= base && isBorder(mesh.vertices.data[v].position)) {
                mesh.vertices.data[v].tag = 1;
                border.append(v);
            }
        }
    }

    bool stitch() {
        mesh.buildAdjacency();
        trianglesBefore = mesh.triangles.count;
        return Ocean::stitchSheet(mesh, params.data(), int(params.size()), border, loops, &report);
    }

    int32_t at(Vector p) const {
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            const Vector q = mesh.vertices.data[i].position;
            if (q.x == p.x && q.y == p.y && q.z == p.z) {
                return int32_t(i);
            }
        }
        return -1;
    }
    Vector normal(int64_t t) const {
        const auto& tr = mesh.triangles.data[t];
        const Vector a = mesh.vertices.data[tr.v[0]].position;
        return KUtils::cross(mesh.vertices.data[tr.v[1]].position - a,
                             mesh.vertices.data[tr.v[2]].position - a);
    }
    bool uses(int64_t t, int32_t v) const {
        const auto& tr = mesh.triangles.data[t];
        return tr.v[0] == v || tr.v[1] == v || tr.v[2] == v;
    }
};

// A straight sheet border along y = -2 from x = -2 to 5 (the sheet below it), the chain's ends
// joining finished vertices: an open chain.
void straightChain(Scene& s) {
    s.addSheet(-4, 9, -6, -2, all, [](Vector p) { return p.y == -2 && p.x >= -2 && p.x <= 5; });
}

TEST(OceanStitch, NoQualifyingVertexRebuildsAndSucceeds) {
    Scene s;
    s.addContainer({});
    s.addSheet(-6, 10, -6, -3, all, [](Vector) { return false; });
    // An interior sheet vertex has no boundary neighbour.
    const int32_t inner = s.at({0, -4, 2});
    s.mesh.vertices.data[inner].tag = 1;
    s.border.append(inner);
    EXPECT_TRUE(s.stitch());
    EXPECT_EQ(s.mesh.triangles.count, s.trianglesBefore);
    EXPECT_EQ(s.report.restarts, 0);
    EXPECT_EQ(s.mesh.vertices.data[inner].adjacencyCount, 6) << "adjacency rebuilt";
}

TEST(OceanStitch, EarsFillNotchesButNotStraightRuns) {
    // Around (20, 20), far from the grid: an L of three squares makes (20, 20) a right-angled
    // notch between (21, 20) and (20, 21); three squares in a row put (20, 20) on a line
    // between (19, 20) and (21, 20).
    struct Case {
        std::vector<std::pair<int, int>> squares;
        std::vector<Vector> border;
        int ears;
    } cases[] = {
        {{{19, 19}, {20, 19}, {19, 20}}, {{20, 20, 2}, {21, 20, 2}, {20, 21, 2}}, 1},
        {{{19, 19}, {20, 19}, {21, 19}}, {{19, 20, 2}, {20, 20, 2}, {21, 20, 2}}, 0},
    };
    for (const Case& c : cases) {
        Scene s;
        std::set<std::pair<int, int>> keep(c.squares.begin(), c.squares.end());
        s.addSheet(
            18, 23, 18, 23,
            [&](int i, int j) {
                return keep.count({i, j}) > 0;
            },
            [&](Vector p) {
                return std::find_if(c.border.begin(), c.border.end(), [&](Vector q) {
                           return q.x == p.x && q.y == p.y;
                       }) != c.border.end();
            });
        ASSERT_EQ(s.border.count, 3);
        EXPECT_TRUE(s.stitch());
        EXPECT_EQ(s.report.earTriangles, c.ears);
        if (c.ears == 1) {
            ASSERT_GT(s.mesh.triangles.count, s.trianglesBefore);
            const int32_t v = s.at({20, 20, 2});
            EXPECT_TRUE(s.uses(s.trianglesBefore, v));
            EXPECT_TRUE(s.uses(s.trianglesBefore, s.at({21, 20, 2})));
            EXPECT_TRUE(s.uses(s.trianglesBefore, s.at({20, 21, 2})));
            EXPECT_GT(s.normal(s.trianglesBefore).z, 0.0f) << "master keeps below: faces up";
            EXPECT_EQ(s.mesh.vertices.data[v].tag, -1);
        }
    }
}

TEST(OceanStitch, OpenChainStartsAtItsEnd) {
    Scene s;
    s.addContainer({});
    straightChain(s);
    EXPECT_TRUE(s.stitch());
    ASSERT_GT(s.mesh.triangles.count, s.trianglesBefore);
    EXPECT_EQ(s.report.earTriangles, 0);
    EXPECT_TRUE(s.uses(s.trianglesBefore, s.at({5, -2, 2})))
        << "the last entry with a finished neighbour starts";
    for (int64_t i = 0; i < s.border.count; ++i) {
        EXPECT_EQ(s.mesh.vertices.data[s.border.data[i]].tag, -1);
    }
}

TEST(OceanStitch, PartnerTiesGoToTheFirstContainer) {
    // The start (5, -2) is sqrt(2) from (4, -1) of container 1 and from (6, -1) of container 2.
    Scene s;
    s.addContainer({});
    const int64_t second = s.mesh.vertices.count;
    s.addContainer({7, 0, 0});
    straightChain(s);
    EXPECT_TRUE(s.stitch());
    ASSERT_GT(s.mesh.triangles.count, s.trianglesBefore);
    const auto& t = s.mesh.triangles.data[s.trianglesBefore];
    for (const int32_t v : t.v) {
        EXPECT_FALSE(v >= second && v < 2 * second) << "container 2's vertex " << v;
    }
    EXPECT_TRUE(s.uses(s.trianglesBefore, s.at({4, -1, 2})));
}

TEST(OceanStitch, StitchesWindByThePartnerEarsByTheMaster) {
    for (const bool partnerKeepsBelow : {true, false}) {
        Scene s;
        s.addContainer({}).keepBelowB = partnerKeepsBelow;
        straightChain(s);
        EXPECT_TRUE(s.stitch());
        ASSERT_GT(s.report.stitchTriangles, 0);
        for (int64_t t = s.trianglesBefore; t < s.mesh.triangles.count; ++t) {
            EXPECT_EQ(s.normal(t).z > 0.0f, partnerKeepsBelow) << t;
        }
    }
}

// The sheet around the hole (-2, 5)^2 over the master's own patch.
bool outsideHole(int i, int j) {
    return i + 1 <= -2 || i >= 5 || j + 1 <= -2 || j >= 5;
}

bool nearHole(Vector p) {
    return p.x >= -4 && p.x <= 7 && p.y >= -4 && p.y <= 7;
}

TEST(OceanStitch, RingClosesAroundTheContainer) {
    Scene s;
    s.addContainer({}, all, true);
    s.addSheet(-8, 13, -8, 13, outsideHole, nearHole);
    ASSERT_EQ(s.border.count, 28);
    EXPECT_TRUE(s.stitch());
    EXPECT_FALSE(s.report.stopped);
    int inner = 0;
    for (const auto& [a, b] : oceanTesting::openEdges(s.mesh)) {
        inner += nearHole(s.mesh.vertices.data[a].position) ? 1 : 0;
    }
    EXPECT_EQ(inner, 0) << "open edges left at the seam";
}

// Randomised notches in the sheet and the container, and vertices finished beforehand (the
// keep traps): every configuration ends within its restart bound, and no border vertex that
// could start a stitch is left.
TEST(OceanStitch, TerminatesOnRandomisedBorders) {
    std::mt19937 rng(110);
    for (int round = 0; round < 200; ++round) {
        std::set<std::pair<int, int>> sheetCut, liquidCut;
        for (int i = -3; i <= 5; ++i) {
            for (int j = -3; j <= 5; ++j) {
                if (rng() % 3 == 0) {
                    sheetCut.insert({i, j});
                }
                if ((i == -1 || i == 3 || j == -1 || j == 3) && rng() % 4 == 0) {
                    liquidCut.insert({i, j});
                }
            }
        }
        Scene s;
        s.addContainer(
            {},
            [&](int i, int j) {
                return !liquidCut.count({i, j});
            },
            true);
        s.addSheet(
            -8, 13, -8, 13,
            [&](int i, int j) {
                return outsideHole(i, j) && !sheetCut.count({i, j});
            },
            nearHole);
        for (int64_t i = 0; i < s.border.count; ++i) {
            if (rng() % 7 == 0) {
                s.mesh.vertices.data[s.border.data[i]].tag = -1;
            }
        }
        for (int64_t i = 0; i < s.loops.data[0].count; ++i) {
            if (rng() % 7 == 0) {
                s.mesh.vertices.data[s.loops.data[0].data[i]].tag = -1;
            }
        }
        std::vector<int32_t> border(s.border.data, s.border.data + s.border.count);
        const int64_t bound = s.border.count + s.loops.data[0].count;
        fluidTesting::LogCapture log(false);
        ASSERT_TRUE(s.stitch()) << round;
        EXPECT_FALSE(s.report.stopped) << round;
        EXPECT_LE(s.report.restarts, bound) << round;
        // The adjacency the stitches were chosen on: the input and the ears.
        TrnModifiableMesh earMesh;
        earMesh.vertices = s.mesh.vertices;
        for (int64_t t = 0; t < s.trianglesBefore + s.report.earTriangles; ++t) {
            earMesh.triangles.append(s.mesh.triangles.data[t]);
        }
        ASSERT_TRUE(earMesh.buildAdjacency());
        int32_t nb[36];
        // A vertex between two finished ones starts nothing.
        auto done = [&](int32_t v) { return s.mesh.vertices.data[v].tag == -1; };
        for (const int32_t v : border) {
            const bool qualifies =
                !done(v) && earMesh.boundaryNeighbours(v, nb) == 2 && !(done(nb[0]) && done(nb[1]));
            EXPECT_FALSE(qualifies) << "round " << round << " vertex " << v;
        }
    }
}

// Ragged holes whose ears come over several passes (each pass sees the ears of the passes
// before it, not its own): the stitched meshes, tags and counts of 120 random holes, as a
// fingerprint of the stitching that rebuilt the adjacency after every pass.
TEST(OceanStitch, EarPassesSeeTheEarsOfThePassesBefore) {
    std::mt19937 rng(4);
    uint32_t h = 2166136261u;
    auto mix = [&](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ static_cast<const uint8_t*>(p)[i]) * 16777619u;
        }
    };
    int64_t ears = 0;
    for (int round = 0; round < 120; ++round) {
        std::set<std::pair<int, int>> cut;
        for (int i = -5; i <= 7; ++i) {
            for (int j = -5; j <= 7; ++j) {
                if (rng() % 2 == 0) {
                    cut.insert({i, j});
                }
            }
        }
        Scene s;
        s.addContainer({}, all, true);
        s.addSheet(
            -8, 13, -8, 13,
            [&](int i, int j) {
                return outsideHole(i, j) && !cut.count({i, j});
            },
            [](Vector p) { return p.x >= -6 && p.x <= 9 && p.y >= -6 && p.y <= 9; });
        fluidTesting::LogCapture log(false);
        ASSERT_TRUE(s.stitch()) << round;
        ears += s.report.earTriangles;
        mix(s.mesh.triangles.data,
            size_t(s.mesh.triangles.count) * sizeof(s.mesh.triangles.data[0]));
        for (int64_t i = 0; i < s.mesh.vertices.count; ++i) {
            mix(&s.mesh.vertices.data[i].tag, sizeof(int32_t));
        }
        const int64_t counts[3] = {s.report.earTriangles, s.report.stitchTriangles,
                                   s.report.restarts};
        mix(counts, sizeof(counts));
    }
    EXPECT_GT(ears, 1000);
    EXPECT_EQ(h, 575137529u);
}

TEST(OceanStitch, NextBoundaryVertexAndNearest) {
    Scene s;
    straightChain(s);
    s.mesh.buildAdjacency();
    const int32_t a = s.at({0, -2, 2}), left = s.at({-1, -2, 2}), right = s.at({1, -2, 2});
    EXPECT_EQ(Ocean::nextBoundaryVertex(s.mesh, a, left), right);
    EXPECT_EQ(Ocean::nextBoundaryVertex(s.mesh, a, right), left);
    const int32_t inner = s.at({0, -4, 2});
    EXPECT_EQ(Ocean::nextBoundaryVertex(s.mesh, inner, -1), inner) << "not exactly two";
    // previous -1: the first neighbour unless it is negative-tagged.
    int32_t nb[36];
    ASSERT_EQ(s.mesh.boundaryNeighbours(a, nb), 2);
    s.mesh.vertices.data[nb[0]].tag = -1;
    EXPECT_EQ(Ocean::nextBoundaryVertex(s.mesh, a, -1), nb[1]);
    s.mesh.vertices.data[nb[0]].tag = 1;
    EXPECT_EQ(Ocean::nextBoundaryVertex(s.mesh, a, -1), nb[0]);
    // Nearest in the plane: up ignored, finished entries skipped, ties keep the earlier.
    s.mesh.vertices.data[left].position.z = 50.0f;
    const int32_t list[3] = {right, left, a};
    float d = 0;
    EXPECT_EQ(Ocean::nearestBorderVertexInPlane(s.mesh, list, 3, {-0.9f, -2, 2}, 2, right, d),
              left);
    EXPECT_NEAR(d, 0.01f, 1e-5f);
    s.mesh.vertices.data[left].tag = -1;
    EXPECT_EQ(Ocean::nearestBorderVertexInPlane(s.mesh, list, 3, {-0.9f, -2, 2}, 2, right, d), a);
    EXPECT_EQ(Ocean::nearestBorderVertexInPlane(s.mesh, list, 3, {0.5f, -2, 2}, 2, right, d),
              right);
}

} // namespace
