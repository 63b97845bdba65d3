/*
 * Checks how proxy mesh files are cut down to preview meshes, strands and boxes. Small files are
 * built in memory from triangle or hair voxels, written to a temporary directory and read back
 * through openMeshFilePreview, with the outputs gathered in one struct. The last two tests go
 * through KvsceneGeomMeshFile instead, where several geometries share one description's sample
 * map, so they depend on the animation mode that decides whether samples are kept.
 */
#include "scene/preview/preview_meshfile.h"

#include "scene/lang/value.h"
#include "scene/preview/testing/preview_testing.h"
#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;
using kvmeshTesting::Bytes;
using kvmeshTesting::Channel;
using previewTesting::FakeObject;

namespace {

// A voxel of n triangles over a strip of n + 2 vertices.
kvmeshTesting::Voxel triangleVoxel(int n, uint32_t flags, float y = 0) {
    // Vertex i lies at x = i, its height alternating between y and y + 1. Four triangles span x
    // from 0 to 5, giving the box (0, 0, 0)-(5, 1, 0) that the box test relies on.
    std::vector<float> xyz;
    for (int i = 0; i < n + 2; ++i) {
        xyz.insert(xyz.end(), {float(i), y + float(i % 2), 0});
    }
    std::vector<int32_t> abc;
    for (int i = 0; i < n; ++i) {
        // Neighbouring triangles reuse two vertices: n triangles need n + 2 points when shared but
        // 3n when each corner has its own, and the point counts below tell the two forms apart.
        abc.insert(abc.end(), {i, i + 1, i + 2});
    }
    kvmeshTesting::Voxel v;
    v.block = kvmeshTesting::voxelBlock(
        {kvmeshTesting::points(0, xyz, 1), kvmeshTesting::triangles(1, abc)});
    v.flags = flags;
    return v;
}

// Strand s stands at x = s and its point k at y = k, so a point shows its strand and its place
// along it, also after a flip.
kvmeshTesting::Voxel hairVoxel(int strands, int perStrand) {
    std::vector<float> xyz;
    std::vector<int32_t> counts;
    for (int s = 0; s < strands; ++s) {
        for (int k = 0; k < perStrand; ++k) {
            xyz.insert(xyz.end(), {float(s), float(k), 0});
        }
        counts.push_back(perStrand);
    }
    Channel countChannel{15, 14, 0, 4, uint32_t(counts.size()), {}, false};
    for (int32_t c : counts) {
        const auto* b = reinterpret_cast<const uint8_t*>(&c);
        countChannel.data.insert(countChannel.data.end(), b, b + 4);
    }
    kvmeshTesting::Voxel v;
    v.block = kvmeshTesting::voxelBlock({kvmeshTesting::points(14, xyz, 15), countChannel});
    v.flags = 4;
    return v;
}

struct Built {
    PtrArray<Vector> points;
    PtrArray<int> faces;
    PtrArray<Vector> strandPoints;
    PtrArray<int> strandCounts;
    // Starts with the mesh-file bit; a load adds the mesh and hair bits for what it found.
    int32_t dataType = ObjectDataTypeMeshFile;
    bool opened = false;
};

Built build(const std::string& path, PreviewSettings settings, int flip = 0, int countOnly = 0) {
    Built b;
    // The initialisers follow the field order of MeshFilePreviewLoader. Points and strand points
    // have one type, as do faces and strand counts, so a swapped pair would still compile.
    MeshFilePreviewLoader loader{&settings,       &b.dataType,     &b.points, &b.faces,
                                 &b.strandPoints, &b.strandCounts, countOnly, flip};
    b.opened = openMeshFilePreview(loader, CharString(path.c_str()), CharString(), 0.0);
    return b;
}

} // namespace

TEST(MeshFilePreview, PreviewVoxelBudget) {
    kvmeshTesting::TempDir dir;
    // 150,000 triangles exceed the default limit of 100,000. The expected 33,333 is 100,000 / 3
    // rounded down, and three separate points per triangle make 99,999.
    const std::string big =
        dir.write("big.kvmesh", kvmeshTesting::kvmeshFile({{triangleVoxel(150000, 2)}}));
    const Built reduced = build(big, PreviewSettings());
    ASSERT_TRUE(reduced.opened);
    EXPECT_EQ(reduced.faces.count() / 3, 33333);
    EXPECT_EQ(reduced.points.count(), 3 * 33333);
    EXPECT_EQ(reduced.dataType, ObjectDataTypeMeshFile | ObjectDataTypeMesh);

    const std::string exact =
        dir.write("exact.kvmesh", kvmeshTesting::kvmeshFile({{triangleVoxel(100000, 2)}}));
    const Built whole = build(exact, PreviewSettings());
    EXPECT_EQ(whole.faces.count() / 3, 100000);
    EXPECT_EQ(whole.points.count(), 100002) << "shared vertices";
}

TEST(MeshFilePreview, MeshVoxelsFillTheLimitInFileOrder) {
    kvmeshTesting::TempDir dir;
    const std::string path = dir.write(
        "two.kvmesh",
        kvmeshTesting::kvmeshFile({{triangleVoxel(60000, 1), triangleVoxel(70000, 1, 5)}}));
    const Built b = build(path, PreviewSettings());
    ASSERT_EQ(b.faces.count() / 3, 100000);
    // Points are unshared here, so face f starts at point 3 * f: point 180,000 is the first corner
    // from the second voxel, which was raised to y = 5.
    EXPECT_EQ(b.points[3 * 60000].y, 5.0f) << "then the first 40,000 of the second";
}

TEST(MeshFilePreview, AxisFlips) {
    const struct {
        int flip;
        Vector expected;
    } cases[] = {{0, Vector(0, 1, 0)}, {1, Vector(0, 0, 1)}, {2, Vector(0, 0, -1)}};
    for (const auto& c : cases) {
        TraceTransform m = TraceTransform::identity();
        applyAxisFlip(c.flip, m);
        // The point (0, 1, 0) times the matrix as a row vector, so just row 1 contributes.
        float x = m.m.m[0].x * 0 + m.m.m[1].x * 1 + m.m.m[2].x * 0;
        float y = m.m.m[0].y * 0 + m.m.m[1].y * 1 + m.m.m[2].y * 0;
        float z = m.m.m[0].z * 0 + m.m.m[1].z * 1 + m.m.m[2].z * 0;
        EXPECT_EQ(Vector(x, y, z), c.expected) << c.flip;
    }
}

TEST(MeshFilePreview, HairVoxelsShareTheStrandLimit) {
    kvmeshTesting::TempDir dir;
    const std::string path =
        dir.write("hair.kvmesh", kvmeshTesting::kvmeshFile({{hairVoxel(6, 3), hairVoxel(4, 2)}}));
    PreviewSettings settings;
    settings.maxFaces = 4; // two strands each
    const Built b = build(path, settings, 1);
    ASSERT_EQ(b.strandCounts.count(), 4);
    // Four strands from the first voxel alone would pass the count above but give 12 points, not
    // 10.
    EXPECT_EQ(b.strandPoints.count(), 3 + 3 + 2 + 2);
    EXPECT_EQ(b.dataType, ObjectDataTypeMeshFile | ObjectDataTypeHair);
    // Flipped: (s, k, 0) becomes (s, 0, k).
    EXPECT_EQ(b.strandPoints[1].z, 1.0f);
    // The default mask 18 is 2 + 16; with 2 alone the hair is not read and its type bit stays
    // unset.
    settings.loadMask = 2;
    const Built none = build(path, settings);
    EXPECT_TRUE(none.strandPoints.isEmpty());
    EXPECT_EQ(none.dataType, ObjectDataTypeMeshFile);
}

// A voxel's strands are read when its flags have the value 4 and not the value 2: also beside
// the mesh voxel's value 1.
TEST(MeshFilePreview, HairIsTheValue4WithoutThe2) {
    const struct {
        uint32_t flags;
        int strands;
    } cases[] = {{4, 3}, {1 | 4, 3}, {2 | 4, 0}, {1, 0}};
    for (const auto& c : cases) {
        kvmeshTesting::TempDir dir;
        kvmeshTesting::Voxel v = hairVoxel(3, 2);
        v.flags = c.flags;
        const std::string path = dir.write("h.kvmesh", kvmeshTesting::kvmeshFile({{v}}));
        PreviewSettings settings;
        const Built b = build(path, settings);
        EXPECT_EQ(b.strandCounts.count(), c.strands) << c.flags;
    }
}

TEST(MeshFilePreview, BoxFormsAndUnreadableFiles) {
    kvmeshTesting::TempDir dir;
    kvmeshTesting::Voxel v = triangleVoxel(4, 1);
    // No minimum <= maximum test holds for a NaN, so this record box cannot count as valid.
    v.boxMin[0] = std::nanf("");
    const std::string nan = dir.write("nan.kvmesh", kvmeshTesting::kvmeshFile({{v}}));
    PreviewSettings settings;
    settings.previewMode = 1;
    const Built box = build(nan, settings);
    ASSERT_EQ(box.points.count(), 8);
    EXPECT_EQ(box.points[7], Vector(5, 1, 0)) << "a NaN record box falls through to the voxels";
    EXPECT_EQ(box.points[0], Vector(0, 0, 0));

    const std::string good =
        dir.write("good.kvmesh", kvmeshTesting::kvmeshFile({{triangleVoxel(4, 1)}}));
    // An untouched record this time: (1, 1, 1) differs from the vertices' maximum (5, 1, 0), which
    // shows that the stored bounds were used.
    const Built bounds = build(good, settings);
    EXPECT_EQ(bounds.points[7], Vector(1, 1, 1)) << "the file's own bounds";

    Bytes cut = kvmeshTesting::kvmeshFile({{triangleVoxel(4, 1)}});
    cut.resize(cut.size() / 2);
    for (const std::string& path :
         {dir.write("cut.kvmesh", cut), dir.write("a.abc", cut), dir.path("missing.kvmesh")}) {
        const Built b = build(path, PreviewSettings());
        EXPECT_FALSE(b.opened) << path;
        EXPECT_TRUE(b.points.isEmpty()) << path;
    }
    using PBox = KUtils::Kvscene::Preview::Box;
    EXPECT_EQ(fixEmptyBox(PBox()), PBox(Vector(-1, -1, -1), Vector(1, 1, 1)));
}

// Plug-ins naming one file and object path share its samples only when they flip it alike:
// each flip gives its own orientation, next to a plug-in of the other flip and alone. The
// voxel's vertex (1, 1, 0) turns to (1, 0, 1) with flip 1 and (1, 0, -1) with flip 2.
TEST(MeshFilePreview, SamplesAreSharedOnlyAlikeFlipped) {
    kvmeshTesting::TempDir dir;
    const std::string mesh =
        dir.write("m.kvmesh", kvmeshTesting::kvmeshFile({{triangleVoxel(4, 1)}}));
    // Both orders are tried because the first read fills the cache that later ones may hit; the
    // last scene puts two alike plug-ins before a different one.
    const std::vector<std::vector<int>> scenes = {{1, 2}, {2, 1}, {1}, {2}, {2, 2, 1}};
    for (const std::vector<int>& flips : scenes) {
        KvsceneDesc desc;
        // Mode 2 keeps samples per time. Without caching no plug-in could pick up another's points
        // and the test would prove nothing.
        desc.settings.animationMode = 2;
        // Declared before the geometries, which hold raw pointers to the plug-ins and so have to
        // be destroyed first.
        std::vector<std::unique_ptr<FakeObject>> plugins;
        std::vector<std::unique_ptr<KvsceneGeomMeshFile>> geometries;
        for (int flip : flips) {
            plugins.push_back(std::make_unique<FakeObject>("m", "GeomMeshFile"));
            plugins.back()->set("file", Value(CharString(mesh.c_str())));
            plugins.back()->set("flip_axis", Value(double(flip)));
            geometries.push_back(
                std::make_unique<KvsceneGeomMeshFile>(&desc, plugins.back().get()));
        }
        for (size_t i = 0; i < flips.size(); ++i) {
            const PtrArray<Vector> points = geometries[i]->getPoints(0.0);
            const Vector mine = flips[i] == 1 ? Vector(1, 0, 1) : Vector(1, 0, -1);
            const Vector other = flips[i] == 1 ? Vector(1, 0, -1) : Vector(1, 0, 1);
            // Vertices with y = 0 look the same under either flip, so the turned (1, 1, 0) has to
            // appear and its mirror image must not.
            int seen = 0, wrong = 0;
            for (int k = 0; k < points.count(); ++k) {
                seen += points[k] == mine;
                wrong += points[k] == other;
            }
            EXPECT_GT(seen, 0) << "plug-in " << i << " of " << flips.size();
            EXPECT_EQ(wrong, 0) << "plug-in " << i << " of " << flips.size();
        }
    }
}

TEST(MeshFilePreview, GeometriesShareSamplesAndLearnTheirKind) {
    kvmeshTesting::TempDir dir;
    const std::string mesh =
        dir.write("m.kvmesh", kvmeshTesting::kvmeshFile({{triangleVoxel(4, 1)}}));
    const std::string hair =
        dir.write("h.kvmesh", kvmeshTesting::kvmeshFile({{triangleVoxel(4, 1), hairVoxel(2, 2)}}));
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    FakeObject a("a", "GeomMeshFile");
    a.set("file", Value(CharString(mesh.c_str())));
    FakeObject b("b", "GeomMeshFile");
    b.set("file", Value(CharString(mesh.c_str())));
    FakeObject h("h", "GeomMeshFile");
    h.set("file", Value(CharString(hair.c_str())));
    KvsceneGeomMeshFile first(&desc, &a);
    KvsceneGeomMeshFile second(&desc, &b);
    KvsceneGeomMeshFile withHair(&desc, &h);
    // Asked before any points are read, so the kind must already be known from construction.
    EXPECT_EQ(first.getDataType(), ObjectDataTypeMeshFile | ObjectDataTypeMesh);
    EXPECT_EQ(withHair.getDataType(),
              ObjectDataTypeMeshFile | ObjectDataTypeMesh | ObjectDataTypeHair);
    const PtrArray<Vector> p1 = first.getPoints(1.0);
    const PtrArray<Vector> p2 = second.getPoints(1.0);
    EXPECT_EQ(p1.count(), 12);
    EXPECT_EQ(p1.data(), p2.data()) << "one sample for both";
    EXPECT_EQ(desc.meshFileSamples.size(), 1u);
    // Another time of the same file adds a sample under the existing key, so begin() still names
    // the one key there is.
    first.getPoints(2.0);
    EXPECT_EQ(desc.meshFileSamples.begin()->second.count(), 2u);

    desc.settings.animationMode = 1;
    KvsceneGeomMeshFile uncached(&desc, &h);
    uncached.getPoints(1.0);
    // The key is entered although no sample is stored under it. The size is checked first because
    // operator[] below would itself insert a missing key.
    EXPECT_EQ(desc.meshFileSamples.size(), 2u);
    const MeshFileKey key{CharString(hair.c_str()), CharString()};
    EXPECT_EQ(desc.meshFileSamples[key].count(), 0u) << "mode 1 stores nothing";
    FakeObject missing("x", "GeomMeshFile");
    KvsceneGeomMeshFile nothing(&desc, &missing);
    EXPECT_FALSE(nothing.getBoundingBox(0.0).isValid());
}
