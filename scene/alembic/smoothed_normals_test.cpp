/*
 * Runs computeSmoothedNormals on small hand-made meshes, writing into real mesh channels, and
 * checks how many normals come out, which corners share them and their directions. The helper
 * compute selects the path from the angle, so one mesh can be tried both angle-limited and
 * all-smooth. The number of normals is the main evidence: it rises by one for each group of
 * corners that a hard edge keeps apart. Further tests cover zero-area faces, edges of three faces,
 * pool block boundaries and refused meshes.
 */
#include "scene/alembic/smoothed_normals.h"

#include "scene/proxymesh/mesh_channel.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <set>
#include <vector>

using namespace KUtils;

namespace {

using Vec = std::array<float, 3>;

// Flat arrays: three floats per vertex and three vertex indices per triangle.
struct Mesh {
    std::vector<float> vertices;
    std::vector<uint32_t> triangles;
};

// The normals of a mesh at an angle, as the Alembic meshes ask for them: the all-smooth path
// from 179.999 degrees on.
struct Result {
    bool ok = false;
    MeshChannel normals;
    MeshChannel indices;
    // The creator leaves the data with the channels, so the result frees both, including when a
    // test ends early on a failed assertion.
    ~Result() {
        normals.freeData();
        indices.freeData();
    }
    Vec normal(uint32_t i) const {
        const float* p = static_cast<const float*>(normals.data) + 3 * i;
        return {p[0], p[1], p[2]};
    }
    // The normal number at corner k of triangle t.
    int32_t corner(uint32_t t, int k) const {
        // Meaningful only after an angle-limited run; the all-smooth path leaves the index channel
        // without data.
        return static_cast<const int32_t*>(indices.data)[3 * t + uint32_t(k)];
    }
};

void compute(Result& r, const Mesh& mesh, float angle) {
    SmoothMeshInfoBuffer info;
    info.vertexCount = uint32_t(mesh.vertices.size() / 3);
    info.triangleCount = int32_t(mesh.triangles.size() / 3);
    info.angle = angle;
    // The comparison is strict, so 179 is still angle-limited while exactly 179.999f takes the
    // all-smooth path.
    info.useAngle = angle < 179.999f ? 1 : 0;
    info.vertices = mesh.vertices.data();
    info.triangles = mesh.triangles.data();
    MeshVoxelSmoothMeshCreator creator(&r.normals, &r.indices);
    r.ok = computeSmoothedNormals(creator, info);
}

// Needs a nonzero vector, as the length is divided by without a check.
Vec unit(Vec v) {
    const double l = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    return {float(v[0] / l), float(v[1] / l), float(v[2] / l)};
}

// Works out the normal in double and apart from the library's code, so the expected values don't
// depend on what is being tested.
Vec faceNormal(const Mesh& m, uint32_t t) {
    const float* a = &m.vertices[3 * m.triangles[3 * t]];
    const float* b = &m.vertices[3 * m.triangles[3 * t + 1]];
    const float* c = &m.vertices[3 * m.triangles[3 * t + 2]];
    const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    return unit({float(u[1] * v[2] - u[2] * v[1]), float(u[2] * v[0] - u[0] * v[2]),
                 float(u[0] * v[1] - u[1] * v[0])});
}

void expectNear(const Vec& got, const Vec& want, const char* what) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[size_t(i)], want[size_t(i)], 1e-5f) << what << " component " << i;
    }
}

// A unit cube, 8 shared corners, 12 outward triangles.
Mesh cube() {
    Mesh m;
    for (int i = 0; i < 8; ++i) {
        // The bits of i are the coordinates: corner 5, binary 101, is at x = 1, y = 0, z = 1.
        m.vertices.insert(m.vertices.end(), {float(i & 1), float((i >> 1) & 1), float(i >> 2)});
    }
    // Each quad runs counter-clockwise seen from outside. The first, 0, 2, 3, 1, lies in z = 0 and
    // its cross product points to -z.
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads) {
        m.triangles.insert(m.triangles.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
    }
    return m;
}

} // namespace

TEST(SmoothedNormals, FlatQuadSharesOneNormalPerVertex) {
    const Mesh quad{{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 3}};
    for (float angle : {0.5f, 30.0f, 179.0f}) {
        Result r;
        compute(r, quad, angle);
        ASSERT_TRUE(r.ok);
        // The two triangles have six corners. Vertices 0 and 2 lie on the shared diagonal and
        // merge their pairs, leaving four normals.
        ASSERT_EQ(r.normals.elementCount, 4u) << angle;
        EXPECT_EQ(r.normals.id, 4);
        EXPECT_EQ(r.normals.relatedId, 5);
        EXPECT_EQ(r.normals.flags, kChannelPerVertex | kChannelOwned);
        EXPECT_EQ(r.indices.id, 5);
        EXPECT_EQ(r.indices.relatedId, 0);
        EXPECT_EQ(r.indices.flags, kChannelIndexList | kChannelOwned);
        ASSERT_EQ(r.indices.elementCount, 2u);
        for (uint32_t i = 0; i < 4; ++i) {
            expectNear(r.normal(i), {0, 0, 1}, "quad normal");
        }
        EXPECT_EQ(r.corner(0, 0), r.corner(1, 0)) << "vertex 0";
        EXPECT_EQ(r.corner(0, 2), r.corner(1, 1)) << "vertex 2";
        // Vertices 1 and 3 get separate numbers although their normals are equal: groups never
        // span vertices.
        EXPECT_NE(r.corner(0, 1), r.corner(1, 2));
    }
}

TEST(SmoothedNormals, CubeAtThirtyDegreesHasThreeNormalsPerCorner) {
    const Mesh m = cube();
    Result r;
    compute(r, m, 30.0f);
    ASSERT_TRUE(r.ok);
    // Eight corners times three cube faces. The faces meet at 90 degrees, whose cosine 0 is below
    // the 0.866 for 30 degrees, while the diagonal inside each face joins two coplanar triangles
    // and is smooth.
    ASSERT_EQ(r.normals.elementCount, 24u);
    std::map<uint32_t, std::set<int32_t>> perVertex;
    for (uint32_t t = 0; t < 12; ++t) {
        const Vec face = faceNormal(m, t);
        for (int k = 0; k < 3; ++k) {
            const int32_t n = r.corner(t, k);
            ASSERT_GE(n, 0);
            ASSERT_LT(n, 24);
            expectNear(r.normal(uint32_t(n)), face, "cube corner");
            // Collects the distinct normal numbers seen at each cube corner, across all triangles
            // that touch it.
            perVertex[m.triangles[3 * t + uint32_t(k)]].insert(n);
        }
    }
    for (const auto& [vertex, normals] : perVertex) {
        EXPECT_EQ(normals.size(), 3u) << "vertex " << vertex;
    }

    // At the all-smooth angle one normal per vertex, through the triangles.
    Result smooth;
    compute(smooth, m, 180.0f);
    ASSERT_TRUE(smooth.ok);
    EXPECT_EQ(smooth.normals.elementCount, 8u);
    EXPECT_EQ(smooth.normals.relatedId, 1);
    EXPECT_EQ(smooth.normals.flags, kChannelPerVertex | kChannelOwned);
    EXPECT_EQ(smooth.indices.data, nullptr) << "no index channel";
}

TEST(SmoothedNormals, AllSmoothWeighsByAreaAndLeavesUnusedVerticesZero) {
    // Two faces at a right angle along the edge 0-1: +z of area 2 and -y of area 1; vertex
    // 4 is in no triangle.
    const Mesh tent{{0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, -1, 5, 5, 5}, {0, 1, 2, 0, 3, 1}};
    Result r;
    compute(r, tent, 179.999f);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.normals.elementCount, 5u);
    // The raw cross products are (0, 0, 4) and (0, -2, 0), twice the areas 2 and 1, and their sum
    // gives the ridge direction. Equal weights would give (0, -1, 1) instead.
    const Vec ridge = unit({0, -2, 4});
    expectNear(r.normal(0), ridge, "vertex 0");
    expectNear(r.normal(1), ridge, "vertex 1");
    expectNear(r.normal(2), {0, 0, 1}, "vertex 2");
    expectNear(r.normal(3), {0, -1, 0}, "vertex 3");
    expectNear(r.normal(4), {0, 0, 0}, "unused vertex");

    // Angle-limited, the group adds unit face normals: 90 degrees between the faces keep
    // them apart below 90 and join them above.
    struct Case {
        float angle;
        uint32_t normals;
        Vec atVertex0;
    };
    // At 30 degrees all six corners stay apart. At 100 the threshold is about -0.17, below the
    // faces' cosine of 0, so vertices 0 and 1 each merge two corners and four normals remain.
    const Case cases[] = {{30.0f, 6, {0, 0, 1}}, {100.0f, 4, unit({0, -1, 1})}};
    for (const Case& c : cases) {
        Result a;
        compute(a, tent, c.angle);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.normals.elementCount, c.normals) << c.angle;
        expectNear(a.normal(uint32_t(a.corner(0, 0))), c.atVertex0, "angle-limited vertex 0");
    }
}

TEST(SmoothedNormals, EdgeOfThreeFacesIsHard) {
    // Coplanar triangles on the edge 0-1: with two the edge is smooth, with three it is hard
    // for all of them.
    const std::vector<float> v{0, 0, 0, 1, 0, 0, 0.5f, 1, 0, 0.5f, -1, 0, 0.5f, 2, 0};
    struct Case {
        std::vector<uint32_t> triangles;
        uint32_t normals;
    };
    // All the triangles face +z, so the angle can't be what separates them. Two faces share
    // vertices 0 and 1, 6 - 2 = 4 normals; with the third face none of the nine corners merge.
    const Case cases[] = {{{0, 1, 2, 1, 0, 3}, 4}, {{0, 1, 2, 1, 0, 3, 0, 1, 4}, 9}};
    for (const Case& c : cases) {
        Result r;
        compute(r, Mesh{v, c.triangles}, 45.0f);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.normals.elementCount, c.normals) << c.triangles.size() / 3 << " faces";
    }
}

TEST(SmoothedNormals, ClosedFanAddsTheOppositeTriangleTwice) {
    // Centre 0 raised a little over an irregular rim of six points, so the face normals all
    // differ and every spoke is smooth at 60 degrees.
    const float rim[6][3] = {{1, 0, 0},        {0.6f, 0.9f, 0.1f}, {-0.4f, 1.1f, -0.1f},
                             {-1.2f, 0, 0.2f}, {-0.3f, -0.8f, 0},  {0.7f, -1.0f, -0.2f}};
    Mesh fan;
    fan.vertices = {0.05f, 0.02f, 0.3f};
    for (const auto& p : rim) {
        fan.vertices.insert(fan.vertices.end(), {p[0], p[1], p[2]});
    }
    for (uint32_t i = 0; i < 6; ++i) {
        // The last triangle is 0, 6, 1, which closes the ring, so every spoke has two faces.
        fan.triangles.insert(fan.triangles.end(), {0, i + 1, (i + 1) % 6 + 1});
    }
    Result r;
    compute(r, fan, 60.0f);
    ASSERT_TRUE(r.ok);
    // Triangle 0's corner at the centre; the other five must carry the same number.
    const int32_t centre = r.corner(0, 0);
    for (uint32_t t = 0; t < 6; ++t) {
        EXPECT_EQ(r.corner(t, 0), centre) << "triangle " << t;
    }
    // The group starts with triangle 0 and reaches triangle 3 from both sides.
    Vec sum{0, 0, 0};
    Vec once{0, 0, 0};
    for (uint32_t t = 0; t < 6; ++t) {
        const Vec n = faceNormal(fan, t);
        for (int i = 0; i < 3; ++i) {
            // From triangle 0 the flood goes to 1 and 5, then to 2 and 4, and both of those queue
            // triangle 3. It therefore adds its normal twice, which the expected sum reproduces.
            sum[size_t(i)] += n[size_t(i)] * (t == 3 ? 2.0f : 1.0f);
            once[size_t(i)] += n[size_t(i)];
        }
    }
    const Vec got = r.normal(uint32_t(centre));
    expectNear(got, unit(sum), "centre normal");
    const Vec plain = unit(once);
    // Guards the test itself: if the doubled and plain sums pointed the same way, the check above
    // would pass for either.
    EXPECT_GT(std::fabs(got[0] - plain[0]) + std::fabs(got[1] - plain[1]), 1e-3f)
        << "the fixture must tell the doubled weight apart";
    // Each rim vertex joins its two triangles across its spoke: 1 + 6.
    EXPECT_EQ(r.normals.elementCount, 7u);
}

TEST(SmoothedNormals, ZeroAreaTriangleIsSmoothFromNinetyDegrees) {
    // Triangle 1 is degenerate (its corners lie on a line) and shares the edge 0-1.
    const Mesh m{{0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0}, {0, 1, 2, 1, 0, 3}};
    struct Case {
        float angle;
        uint32_t normals;
    };
    // The zero normal gives a dot product of 0. The cosine of 89 degrees is about 0.017, so the
    // edge is hard and six normals remain; at 90 the edge is smooth and vertices 0 and 1 merge
    // their corners.
    for (const Case c : {Case{89.0f, 6}, Case{90.0f, 4}}) {
        Result r;
        compute(r, m, c.angle);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.normals.elementCount, c.normals) << c.angle;
        // Holds at both angles, because joining the degenerate face only adds a zero vector.
        expectNear(r.normal(uint32_t(r.corner(0, 0))), {0, 0, 1}, "vertex 0 of the real face");
        // The degenerate face's own normals stay zero rather than NaN.
        expectNear(r.normal(uint32_t(r.corner(1, 2))), {0, 0, 0}, "vertex 3");
    }
}

TEST(SmoothedNormals, FewTrianglesAndPoolBlockBoundaries) {
    // One and three triangles: the edge chain starts with room for one entry.
    const Mesh one{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}};
    // A strip of three triangles has seven distinct edges, so the chain has to grow past its
    // initial room.
    const Mesh three{{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0}, {0, 1, 2, 1, 3, 2, 1, 4, 3}};
    for (const Mesh* m : {&one, &three}) {
        Result r;
        compute(r, *m, 30.0f);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.indices.elementCount, m->triangles.size() / 3);
        // The meshes are flat and connected around each vertex, so each vertex ends up with
        // exactly one normal.
        EXPECT_EQ(r.normals.elementCount, m->vertices.size() / 3);
    }

    // A flat 250 × 250 grid: 125000 triangles (two index blocks), 63001 normals (four normal
    // blocks), one per vertex.
    constexpr uint32_t kSide = 250;
    Mesh grid;
    for (uint32_t y = 0; y <= kSide; ++y) {
        for (uint32_t x = 0; x <= kSide; ++x) {
            grid.vertices.insert(grid.vertices.end(), {float(x), float(y), 0.0f});
        }
    }
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            const uint32_t a = y * (kSide + 1) + x;
            // Going round the cell, b is right of a, c is above b and d is above a; both triangles
            // share the diagonal from a to c.
            const uint32_t b = a + 1, c = a + kSide + 2, d = a + kSide + 1;
            grid.triangles.insert(grid.triangles.end(), {a, b, c, a, c, d});
        }
    }
    Result r;
    compute(r, grid, 10.0f);
    ASSERT_TRUE(r.ok);
    const uint32_t vertices = (kSide + 1) * (kSide + 1);
    ASSERT_EQ(r.normals.elementCount, vertices);
    // Holds the number first seen at each vertex, -1 before that. Every later corner of the vertex
    // must match it, including those whose triples lie in the other index block.
    std::vector<int32_t> normalOf(vertices, -1);
    const uint32_t triangles = uint32_t(grid.triangles.size() / 3);
    for (uint32_t t = 0; t < triangles; ++t) {
        for (int k = 0; k < 3; ++k) {
            const uint32_t v = grid.triangles[3 * t + uint32_t(k)];
            const int32_t n = r.corner(t, k);
            ASSERT_GE(n, 0);
            if (normalOf[v] < 0) {
                normalOf[v] = n;
            }
            ASSERT_EQ(normalOf[v], n) << "vertex " << v << " of triangle " << t;
        }
    }
    // A stride of 997 samples 64 normals spread over all four blocks, enough to show a copy that
    // slips at a block boundary.
    for (uint32_t i = 0; i < vertices; i += 997) {
        expectNear(r.normal(i), {0, 0, 1}, "grid normal");
    }
}

TEST(SmoothedNormals, MeshesNamingMissingVerticesAreRefused) {
    // Only the second triangle is bad, naming vertex 3 of three, so the whole mesh must be checked
    // before anything is written.
    const Mesh bad{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 2, 1, 3}};
    for (float angle : {30.0f, 180.0f}) {
        Result r;
        compute(r, bad, angle);
        EXPECT_FALSE(r.ok);
        // Null data shows that the refusal came before either path set up a channel.
        EXPECT_EQ(r.normals.data, nullptr);
        EXPECT_EQ(r.indices.data, nullptr);
    }
    SmoothMeshInfoBuffer huge;
    // One past the limit of 2^31 - 1. There are no triangles, so the count alone must cause the
    // refusal, before a table with one entry per vertex is sized from it.
    huge.vertexCount = 0x80000000u;
    huge.useAngle = 1;
    MeshChannel n, i;
    MeshVoxelSmoothMeshCreator creator(&n, &i);
    EXPECT_FALSE(computeSmoothedNormals(creator, huge));
    EXPECT_EQ(n.data, nullptr);
}
