/*
 * Exercises the Alembic mesh reader from the outside. The typical test describes a small archive
 * with ArchiveBuilder, writes it to a scratch folder, opens it with init and compares sources,
 * sets, boxes or voxel channels with numbers worked out by hand. Settings that shape the opening
 * go in before init, and a voxel obtained from the file is given back before the file is
 * destroyed. Source indices in the expectations rest on one order: geometry as added to the
 * archive unless sorting is on, then the preview source last. Process-wide state that a test
 * changes, such as the allocation switch or the factory, is put back at its end.
 */
#include "kova_source_dir.h"
#include "scene/alembic/alembic_mesh_file.h"
#include "scene/alembic/testing/scratch_folder.h"

#include "platform/alembic/testing.h"
#include "platform/alembic/writer/ogawa_writer.h"
#include "platform/alembic/writer/presets.h"
#include "platform/kova/valloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace KUtils;
using namespace Alembic::AbcTesting;

namespace {

// The static folder is made at the first call and shared by the whole run, so tests keep their
// file names distinct: two equal names would give one path.
std::string scratch(const std::string& name) {
    static const alembicTesting::ScratchFolder folder("alembic_mesh_file_test");
    return (folder.dir / name).string();
}

// Writes the builder as it stands at the call, so everything an archive needs has to be added
// before this.
std::string write(const ArchiveBuilder& b, const std::string& name) {
    const std::string path = scratch(name);
    Alembic::Ogawa::writeOgawaFile(b, path);
    return path;
}

// A right triangle in the plane z = 0 with legs of length 1 and its corner at x. triangle(5) spans
// x 5 to 6 and y 0 to 1, so a box or a corner tells which mesh it came from, and two calls with
// the same x give equal samples.
MeshSampleSpec triangle(float x = 0) {
    return {{{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}}, {0, 1, 2}, {3}, {}};
}

Table<CharString> list(std::initializer_list<std::string> names) {
    Table<CharString> t;
    for (const std::string& n : names) {
        t.append(CharString(n.c_str()));
    }
    return t;
}

// Releases the voxel when the scope ends, also when a failed ASSERT leaves the test early. Declare
// it after the file: locals are destroyed in reverse order, and the release needs the file alive.
struct Released {
    AlembicMeshFile& file;
    MeshVoxel* voxel;
    ~Released() { file.releaseVoxel(voxel, nullptr); }
};

} // namespace

TEST(AlembicMeshFile, SampleKeysToTimes) {
    AlembicMeshFile file;
    // The record is filled in directly, with no archive opened, because timeOfKey works from the
    // settings alone.
    AlembicFileSettings& s = file.record().settings;
    s.motionSampling = 1;
    s.subSamples = 2;
    s.startTime = 1.0;
    s.currentFrame = 10.0f;
    struct Case {
        uint32_t key;
        double time;
        float interval;
    };
    // At 24 frames per second and frame 10. Key 0 has no count of its own, so the setting's 2
    // applies and the interval is 1/(24*2) = 1/48 s. Key 1 is sub-sample 1 of 2, frame 10.5. Key
    // 0x00040001 carries count 4 in its high half and sub-sample 1 in its low half: frame 10.25,
    // interval 1/(24*4) = 1/96 s.
    const Case cases[] = {
        {0, 1.0 + 10.0 / 24, 1.0f / 48},
        {1, 1.0 + 10.5 / 24, 1.0f / 48},
        {0x00040001, 1.0 + 10.25 / 24, 1.0f / 96},
    };
    for (const Case& c : cases) {
        double t = 0;
        float dt = 0;
        file.timeOfKey(c.key, t, dt);
        EXPECT_NEAR(t, c.time, 1e-6) << c.key;
        EXPECT_FLOAT_EQ(dt, c.interval) << c.key;
    }
    // With motion sampling off the interval is a whole frame, although subSamples is still 2.
    s.motionSampling = 0;
    double t = 0;
    float dt = 0;
    file.timeOfKey(0, t, dt);
    EXPECT_NEAR(t, 1.0 + 10.0 / 24, 1e-6);
    EXPECT_FLOAT_EQ(dt, 1.0f / 24);

    // Both ends count: one second at 24 frames per second holds frames 0 to 24, which is 25.
    s.startTime = 0.0;
    s.endTime = 1.0;
    EXPECT_EQ(file.getNumFrames(), 25);
}

TEST(NormalizeObjectPath, Forms) {
    struct Case {
        const char* in;
        const char* out;
    };
    // "/" and "" both end as the empty text, since the added or given leading slash is also the
    // trailing one that gets dropped.
    const Case cases[] = {{"a\\b", "/a/b"}, {"/a//b/", "/a/b"}, {"/a/b", "/a/b"},
                          {"/", ""},        {"a", "/a"},        {"", ""}};
    for (const Case& c : cases) {
        EXPECT_STREQ(normalizeObjectPath(c.in).c_str(), c.out) << c.in;
    }
}

TEST(AlembicMeshFile, OpeningNumbersIdsAndSets) {
    ArchiveBuilder b;
    auto& mesh = b.top().addPolyMesh("mesh", {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                                               {0, 1, 2, 0, 2, 3, 1, 2, 3},
                                               {3, 3, 3},
                                               {}}});
    // Each of the three triangles gets a face set of its own, so this one mesh takes three shader
    // sets.
    mesh.addFaceSet("fa", {0});
    mesh.addFaceSet("fb", {1});
    mesh.addFaceSet("fc", {2});
    CompoundBuilder& h = b.top().addChild("hair").geomSchema("AbcGeom_Curve_v2");
    h.array<P3fTPTraits>("P", {{V3f(0, 0, 0), V3f(0, 1, 0)}});
    h.array<Int32TPTraits>("nVertices", {{2}});
    CompoundBuilder& p = b.top().addChild("dots").geomSchema("AbcGeom_Points_v1");
    p.array<P3fTPTraits>("P", {{V3f(0, 0, 0)}});
    p.array<Uint64TPTraits>(".pointIds", {{7}});
    const std::string path = write(b, "ids.abc");

    AlembicMeshFile file;
    const ErrorCode e = file.init(path.c_str());
    ASSERT_TRUE(e.isSuccess()) << e.toCharString().c_str();
    ASSERT_EQ(file.getNumVoxels(), 4);
    // The first material id of each source. The mesh uses 0, 1 and 2 for its face sets, so the
    // hair starts at 3 and the points at 4. Object ids instead go up by one per source, starting
    // at 1.
    const int32_t materials[] = {0, 3, 4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(file.source(i)->defaultMaterialId, materials[i]) << i;
        EXPECT_EQ(file.source(i)->defaultObjectId, i + 1) << i;
    }
    EXPECT_EQ(file.getVoxelFlags(0), uint32_t(kSourceMesh));
    EXPECT_EQ(file.getVoxelFlags(1), uint32_t(kSourceHair));
    EXPECT_EQ(file.getVoxelFlags(2), uint32_t(kSourceParticles));
    EXPECT_EQ(file.getVoxelFlags(3), uint32_t(kSourcePreview));
    EXPECT_EQ(file.source(3)->defaultObjectId, -1);
    std::vector<std::pair<int, std::string>> sets;
    file.sets().forEachId([&](int id, const CharString& n) { sets.emplace_back(id, n.c_str()); });
    // Sorted by id, so the comparison does not depend on the order in which forEachId visits the
    // sets.
    std::sort(sets.begin(), sets.end());
    EXPECT_EQ(sets, (std::vector<std::pair<int, std::string>>{
                        {0, "meshfa"}, {1, "meshfb"}, {2, "meshfc"}, {3, "hair"}, {4, "dots"}}));
    EXPECT_EQ(file.getFileType(), 2);
}

TEST(AlembicMeshFile, ShaderSetNamesByFaceSetModeAndFullNames) {
    ArchiveBuilder b;
    auto& mesh = b.top().addXform("grp", {}).addPolyMesh(
        "mesh", {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}, {3, 3}, {}}});
    mesh.addFaceSet("fa", {0});
    mesh.addFaceSet("fb", {1});
    CompoundBuilder& h = b.top().addChild("hair").geomSchema("AbcGeom_Curve_v2");
    h.array<P3fTPTraits>("P", {{V3f(0, 0, 0), V3f(0, 1, 0)}});
    h.array<Int32TPTraits>("nVertices", {{2}});
    const std::string path = write(b, "facesets.abc");
    using Names = std::vector<std::string>;
    // Mode 0 gives one set per mesh, mode 1 joins mesh and face-set name directly, and mode 2 puts
    // a slash between them. Full names replace the object's name with its path from the root. The
    // hair has no face sets, so the mode leaves its name alone.
    const struct {
        int mode, fullNames;
        Names names;
    } cases[] = {
        {0, 0, {"mesh", "hair"}},
        {1, 0, {"meshfa", "meshfb", "hair"}},
        {2, 0, {"mesh/fa", "mesh/fb", "hair"}},
        {2, 1, {"/grp/mesh/fa", "/grp/mesh/fb", "/hair"}},
        {0, 1, {"/grp/mesh", "/hair"}},
    };
    for (const auto& c : cases) {
        AlembicMeshFile file;
        // Both settings have to be in place before init, because the opening is what names the
        // sets.
        file.setFaceSetMode(c.mode);
        file.setUseFullNames(c.fullNames);
        ASSERT_TRUE(file.init(path.c_str()).isSuccess());
        std::vector<std::pair<int, std::string>> sets;
        file.sets().forEachId(
            [&](int id, const CharString& n) { sets.emplace_back(id, n.c_str()); });
        std::sort(sets.begin(), sets.end());
        Names got;
        // The pairs are sorted by id, so this list checks the numbering of the sets as well as
        // their names.
        for (const auto& s : sets) {
            got.push_back(s.second);
        }
        EXPECT_EQ(got, c.names) << "mode " << c.mode << " full names " << c.fullNames;
    }
}

TEST(AlembicMeshFile, OpeningFailures) {
    ArchiveBuilder xforms;
    xforms.top().addXform("x", {translate(1, 0, 0)}).addXform("y", {translate(0, 1, 0)});
    const std::string onlyXforms = write(xforms, "xforms.abc");
    ArchiveBuilder zero;
    // The mesh object exists in the archive but has no samples, and such an object gives no
    // source.
    zero.top().addPolyMesh("m", {});
    const std::string zeroSamples = write(zero, "zero.abc");
    ArchiveBuilder one;
    one.top().addXform("a", {translate(0, 0, 0)}).addPolyMesh("m", {triangle()});
    const std::string good = write(one, "good.abc");
    const std::string hdf5 = scratch("hdf5.abc");
    {
        std::ofstream f(hdf5, std::ios::binary);
        // The eight signature bytes of HDF5 and some filler. The escape \x89 ends at H because H
        // is not a hex digit; a letter from A to F there would become part of the escape.
        f << "\x89HDF\r\n\x1a\nrest";
    }
    const std::string missing = scratch("missing.abc");
    const std::string data = std::string(KOVA_SOURCE_DIR) + "/platform/alembic/testdata/";
    struct Case {
        const char* what;
        Table<CharString> files;
        const char* object;
        int code;
        std::string text;
    };
    // Code -2 means that nothing usable was found, and the message names the first file of the
    // list even when a later one could be read. Code -1 means that the object path was not found,
    // and the message shows it normalized: "/a//nothing/" appears as "/a/nothing". The path "/"
    // normalizes to the empty text and fails with -1, whereas the empty argument in the other rows
    // does not lead to that error.
    const Case cases[] = {
        {"only xforms", list({onlyXforms}), "", -2, "File \"" + onlyXforms + "\" is empty!"},
        {"zero samples", list({zeroSamples}), "", -2, "File \"" + zeroSamples + "\" is empty!"},
        {"hdf5", list({hdf5}), "", -2, "File \"" + hdf5 + "\" is empty!"},
        {"missing first", list({missing, onlyXforms}), "", -2,
         "File \"" + missing + "\" is empty!"},
        {"no such object", list({good}), "/a//nothing/", -1,
         "Can't find Alembic object \"/a/nothing\" in file \"" + good + "\"!"},
        {"root path", list({good}), "/", -1,
         "Can't find Alembic object \"\" in file \"" + good + "\"!"},
        {"public subd without samples", list({data + "facesetSubD1.abc"}), "", -2,
         "File \"" + data + "facesetSubD1.abc\" is empty!"},
        {"public points without samples", list({data + "particlesOut2.abc"}), "", -2,
         "File \"" + data + "particlesOut2.abc\" is empty!"},
        {"public layered plain objects", list({data + "layerObjA.abc", data + "layerObjB.abc"}), "",
         -2, "File \"" + data + "layerObjA.abc\" is empty!"},
    };
    for (const Case& c : cases) {
        AlembicMeshFile file;
        const ErrorCode e = file.init(c.files, c.object);
        ASSERT_TRUE(e.isError()) << c.what;
        EXPECT_EQ(e.getCode(), c.code) << c.what;
        EXPECT_STREQ(e.getText(), c.text.c_str()) << c.what;
        EXPECT_STREQ(e.getFunction(), "AlembicMeshFile::init()") << c.what;
        // A failed opening leaves no sources behind, not even the preview.
        EXPECT_EQ(file.getNumVoxels(), 0) << c.what;
    }
    // The reason follows the message a caller matches.
    AlembicMeshFile file;
    const ErrorCode e = file.init(hdf5.c_str());
    ASSERT_EQ(e.count(), 2);
    EXPECT_STREQ(e.getText(1), "HDF5 archives are not supported");

    // Selected by a path in another spelling.
    AlembicMeshFile selected;
    EXPECT_TRUE(selected.init(list({good}), "a\\m").isSuccess());
    // The mesh m and the preview source; "a\m" is normalized to "/a/m" before the lookup.
    EXPECT_EQ(selected.getNumVoxels(), 2);
}

TEST(AlembicMeshFile, RealArchivesGiveOneSourceAndThePreview) {
    const std::string data = std::string(KOVA_SOURCE_DIR) + "/platform/alembic/testdata/";
    for (const char* name : {"cube.abc", "curves1.abc", "polyMesh1.abc"}) {
        AlembicMeshFile file;
        const ErrorCode e = file.init((data + name).c_str());
        ASSERT_TRUE(e.isSuccess()) << name << ": " << e.toCharString().c_str();
        // The archive's one geometry object and the preview source.
        EXPECT_EQ(file.getNumVoxels(), 2) << name;
    }
}

TEST(AlembicMeshFile, TimeRangeAndAncestorsUnderASelectedPath) {
    ArchiveBuilder b;
    // One sample per second from time 0, so the three samples of B fall at 0, 1 and 2 s.
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0, 0.0));
    auto& a = b.top().addXform("A", {translate(1, 0, 0)});
    auto& bb = a.addXform("B", {translate(0, 0, 0), translate(0, 1, 0), translate(0, 2, 0)}, ts);
    auto& sel = bb.addXform("S", {translate(0, 0, 1)});
    sel.addXform("P", {translate(0, 0, 0)}).addPolyMesh("m", {triangle()});
    const std::string path = write(b, "ancestors.abc");
    AlembicMeshFile file;
    ASSERT_TRUE(file.init(list({path}), "/A/B/S").isSuccess());
    ASSERT_EQ(file.getNumVoxels(), 2);
    const auto& xforms = file.source(0)->transforms();
    ASSERT_EQ(xforms.size(), 4u);
    // The transforms run from the mesh outwards and go on past the selected object S up to the
    // top. Without B and A the mesh would lose the movement of its parents.
    const char* names[] = {"P", "S", "B", "A"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(xforms[i].getName(), names[i]);
    }
    EXPECT_DOUBLE_EQ(file.record().settings.startTime, 0.0);
    // The end time comes from B, which lies above the selected path: ancestors count towards the
    // time range too.
    EXPECT_DOUBLE_EQ(file.record().settings.endTime, 2.0);
}

TEST(AlembicMeshFile, InstancesSurviveTheSort) {
    ArchiveBuilder b;
    b.top().addPolyMesh("z", {triangle()});
    b.top().addPolyMesh("b", {triangle(5)});
    b.top().addPolyMesh("a", {triangle()}); // the digest of z
    const std::string path = write(b, "instances.abc");
    // Sorting moves the sources to new indices, so the links between an instance and its source
    // have to be renumbered with them. In both orders z, the first of the equal pair in the
    // archive, remains the source and a the instance.
    for (int sort : {0, 1}) {
        AlembicMeshFile file;
        MeshFileSettings settings;
        settings.sortSwitch = sort;
        settings.instancingSwitch = 1;
        // Instancing and sorting take effect during the opening, so the settings are handed over
        // before init.
        file.exchangeSettings(&settings);
        ASSERT_TRUE(file.init(path.c_str()).isSuccess());
        ASSERT_EQ(file.getNumVoxels(), 4);
        // Unsorted: z 0, b 1, a 2; sorted: a 0, b 1, z 2.
        const int first = sort ? 2 : 0;
        const int instance = sort ? 0 : 2;
        EXPECT_STREQ(file.source(first)->getFullName().c_str(), "/z") << sort;
        EXPECT_EQ(file.source(instance)->instanceSource, first) << sort;
        EXPECT_TRUE(file.getVoxelFlags(instance) & kSourceInstance) << sort;
        ASSERT_EQ(file.source(first)->instanceList.count(), 1) << sort;
        EXPECT_EQ(file.source(first)->instanceList[0], instance) << sort;
        // An instance shares the object id of its source and takes no number of its own.
        EXPECT_EQ(file.source(instance)->defaultObjectId, file.source(first)->defaultObjectId);
        int sets = 0;
        file.sets().forEachId([&](int, const CharString&) { ++sets; });
        // One set for z and one for b.
        EXPECT_EQ(sets, 2) << "the instance adds no set";
    }
}

// A resolver that turns the allocation switch off, then throws out of the opening.
struct ThrowingResolver : SetResolver {
    SetEntry resolve(const CharString&) override {
        vallocSetDefaultAllocations(0);
        throw std::runtime_error("resolver refused");
    }
};

TEST(AlembicMeshFile, AllocationSwitchRestoredAfterAThrow) {
    ArchiveBuilder b;
    b.top().addPolyMesh("m", {triangle()});
    const std::string path = write(b, "resolved.abc");
    // The switch belongs to the process, not to the file, so its value is kept here and put back
    // at the end for the tests that follow.
    const int saved = vallocGetDefaultAllocationsEnable();
    // Set to 1 because the resolver sets 0: a value of 1 afterwards can then only come from the
    // opening restoring it.
    vallocSetDefaultAllocations(1);
    // Declared before the file so that it outlives it, since the file holds just a pointer to the
    // resolver.
    ThrowingResolver resolver;
    {
        AlembicMeshFile file;
        file.setSetResolver(&resolver);
        const ErrorCode e = file.init(path.c_str());
        EXPECT_FALSE(e.isSuccess());
        const std::string text = e.toCharString().c_str();
        // The text has to carry both the exception's own words and the message that names the
        // file.
        EXPECT_NE(text.find("resolver refused"), std::string::npos) << text;
        EXPECT_NE(text.find("Error reading Alembic archive for file \"" + path + "\"!"),
                  std::string::npos)
            << text;
        EXPECT_EQ(file.getNumVoxels(), 0) << "nothing kept from the failed opening";
    }
    EXPECT_EQ(vallocGetDefaultAllocationsEnable(), 1);
    vallocSetDefaultAllocations(saved);
}

// Gives each shader-set name a value of its own: "a" 10, "b" 20, anything else 99.
struct NamedResolver : SetResolver {
    SetEntry resolve(const CharString& name) override {
        SetEntry e;
        e.name = name;
        e.value = std::strcmp(name.c_str(), "a") == 0   ? 10
                  : std::strcmp(name.c_str(), "b") == 0 ? 20
                                                        : 99;
        return e;
    }
};

TEST(AlembicMeshFile, TheMeshFileSlots) {
    ArchiveBuilder b;
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0, 2.0)); // starts at 2 s
    auto& m = b.top().addPolyMesh("a", {triangle()}, ts);
    // The mesh's schema compound. A parameter placed directly in it under the name uv becomes a UV
    // set, while one under .arbGeomParams becomes a map channel.
    CompoundBuilder& g = m.properties().child(".geom");
    g.geomParam<V2fTPTraits>("uv", {{V2f(0, 0), V2f(1, 0), V2f(0, 1)}}, {}, kVertexScope);
    g.compound(".arbGeomParams")
        .geomParam<C3fTPTraits>("Cd", {{C3f(1, 0, 0), C3f(0, 1, 0), C3f(0, 0, 1)}}, {},
                                kVertexScope);
    b.top().addPolyMesh("b", {triangle(2)}, ts);
    const std::string path = write(b, "slots.abc");

    AlembicMeshFile file;
    // The offset depends on the start time, which is not known until an archive is open, so an
    // early call leaves it at 0.
    file.setFps(30.0f);
    EXPECT_EQ(file.record().settings.frameOffset, 0.0f) << "no start time before the opening";
    NamedResolver resolver;
    file.setSetResolver(&resolver);
    ASSERT_TRUE(file.init(path.c_str()).isSuccess());
    // Now the start time is known, and the offset moves the first sample to frame 0: -(2 s * 24) =
    // -48.
    file.setFps(24.0f);
    EXPECT_FLOAT_EQ(file.record().settings.frameOffset, -48.0f) << "24 fps from 2 s";

    // Shader sets resolved at the opening: one per mesh, by name.
    std::vector<int> resolved;
    // Runs past the two sets that exist, which is allowed: an id out of range gives value 0. The
    // search below then accepts either order of the sets.
    for (int id = 0; id < 4; ++id) {
        resolved.push_back(file.getSetValue(0, id).value);
    }
    EXPECT_NE(std::find(resolved.begin(), resolved.end(), 10), resolved.end());
    EXPECT_NE(std::find(resolved.begin(), resolved.end(), 20), resolved.end());
    EXPECT_EQ(file.getSetValue(0, -1).value, 0);
    EXPECT_EQ(file.getSetValue(0, 1000).value, 0);

    // UV sets first, then map channels numbered after them.
    const struct {
        int kind;
        const char* name;
        int index;
    } sets[] = {{0, "uv", 0},  {1, "Cd", 1}, {0, "Cd", -1},    {1, "uv", -1},
                {2, "uv", -1}, {0, "", -1},  {1, nullptr, -1}, {0, "nowhere", -1}};
    // The kind limits the search to one list, so "Cd" is not found among the UV sets nor "uv"
    // among the map channels. "Cd" has number 1 because the single UV set takes 0. findSetIndex
    // below has no kind and tries both lists.
    for (const auto& c : sets) {
        EXPECT_EQ(file.getSetIndex(c.kind, c.name), c.index)
            << c.kind << " " << (c.name ? c.name : "null");
    }
    EXPECT_EQ(file.findSetIndex("uv"), 0);
    EXPECT_EQ(file.findSetIndex("Cd"), 1);
    EXPECT_EQ(file.findSetIndex("nowhere"), -1);

    // The index map: identity while empty, 0 past its end, replaced by the next one.
    EXPECT_EQ(file.mapIndex(5), 5);
    Table<int, 100> remap;
    remap.append(7);
    remap.append(3);
    file.appendIndexMap(remap);
    const int mapped[][2] = {{0, 7}, {1, 3}, {2, 0}, {-1, 0}};
    for (const auto& c : mapped) {
        EXPECT_EQ(file.mapIndex(c[0]), c[1]) << c[0];
    }
    Table<int, 100> other;
    // The new map has one entry, so index 1 is now past its end and gives 0 instead of the earlier
    // 3.
    other.append(9);
    file.appendIndexMap(other);
    EXPECT_EQ(file.mapIndex(1), 0) << "the earlier map is gone";

    // Named entries, replaced as a whole.
    Table<SetEntry, 100> entries;
    entries.append(SetEntry{CharString("x"), 1});
    entries.append(SetEntry{CharString("y"), 2});
    file.appendSetEntries(entries);
    // getSetEntry passes its index straight to the table, so the count is asserted before entry 1
    // is read.
    ASSERT_EQ(file.getNumSetEntries(), 2);
    SetEntry out;
    file.getSetEntry(out, 1);
    EXPECT_STREQ(out.name.c_str(), "y");
    EXPECT_EQ(out.value, 2);
    Table<SetEntry, 100> one;
    one.append(SetEntry{CharString("z"), 3});
    file.appendSetEntries(one);
    EXPECT_EQ(file.getNumSetEntries(), 1);

    // The aux value and its pointer are one storage.
    file.setAuxValue(5);
    // The pointer leads to the file's own member: a write through it shows at once, and it is
    // valid as long as the file lives.
    int* aux = file.getAuxValuePtr();
    ASSERT_NE(aux, nullptr);
    EXPECT_EQ(*aux, 5);
    *aux = 6;
    EXPECT_EQ(*file.getAuxValuePtr(), 6);
}

TEST(AlembicMeshFile, VoxelsAreSharedFreedAndRebuilt) {
    ArchiveBuilder b;
    b.top().addPolyMesh("m", {triangle()});
    // One position but corner indices up to 2. The mesh still becomes a source, and its voxel
    // build fails.
    b.top().addPolyMesh("bad", {{{{0, 0, 0}}, {0, 1, 2}, {3}, {}}});
    const std::string path = write(b, "cache.abc");
    AlembicMeshFile file;
    ASSERT_TRUE(file.init(path.c_str()).isSuccess());
    // Each call overwrites its counter rather than adding to it, which is why a cache hit brings
    // built back to 0.
    uint64_t built = 0, freed = 0;
    MeshVoxel* a = file.getVoxelByIndex(0, &built);
    ASSERT_TRUE(a);
    EXPECT_GT(built, 0u);
    MeshVoxel* b2 = file.getVoxelByIndex(0, &built);
    EXPECT_EQ(a, b2);
    EXPECT_EQ(built, 0u) << "a cache hit builds nothing";
    file.releaseVoxel(a, &freed);
    // Two requests gave the same voxel two users, so the first release leaves it in memory and
    // reports nothing freed.
    EXPECT_EQ(freed, 0u);
    file.releaseVoxel(b2, &freed);
    EXPECT_GT(freed, 0u);
    MeshVoxel* c = file.getVoxelByIndex(0, &built);
    ASSERT_TRUE(c);
    EXPECT_GT(built, 0u) << "built again after the last release";
    EXPECT_EQ(c->sample, 0u);
    file.releaseVoxel(c, nullptr);
    // Index 1 is the mesh with the bad corner indices and index 7 lies past the last source. Both
    // give null, and the caller has nothing to release.
    EXPECT_EQ(file.getVoxelByIndex(1, nullptr), nullptr);
    EXPECT_EQ(file.getVoxelByIndex(7, nullptr), nullptr);
    Box box;
    file.getVoxelBBox(box, 7);
    EXPECT_TRUE(box.isEmpty());
}

TEST(AlembicMeshFile, MapChannelNumbersStopBelowTheIndexChannels) {
    // 1,100 per-vertex colours: value channels 1000 + m must stay below the index channels'
    // 2000 + m, so only the first 999 names get numbers.
    ArchiveBuilder b;
    auto& m = b.top().addPolyMesh("m", {triangle()});
    CompoundBuilder& arb = m.properties().child(".geom").compound(".arbGeomParams");
    for (int k = 0; k < 1100; ++k) {
        char name[16];
        // Padding to four digits makes the names sort as text in the order of their numbers, c0000
        // to c1099.
        std::snprintf(name, sizeof name, "c%04d", k);
        arb.geomParam<C3fTPTraits>(name, {{C3f(1, 0, 0), C3f(0, 1, 0), C3f(0, 0, 1)}}, {},
                                   kVertexScope);
    }
    const std::string path = write(b, "channels.abc");
    AlembicMeshFile file;
    ASSERT_TRUE(file.init(path.c_str()).isSuccess());
    MeshVoxel* v = file.getVoxelByIndex(0, nullptr);
    ASSERT_TRUE(v);
    Released released{file, v};
    int values = 0, indices = 0;
    for (int i = 0; i < v->getNumChannels(); ++i) {
        const MeshChannel& c = v->channel(i);
        if (c.id >= 1000 && c.id < 2000) {
            ++values;
            EXPECT_EQ(c.elementCount, 3u) << c.id;
        } else if (c.id >= 2000) {
            ++indices;
            // Index channel m is 2000 + m, so this bound keeps m at 998 or less, in line with 999
            // kept names counted from 0.
            EXPECT_LT(c.id, 2999) << "an index channel past the last kept map channel";
        }
    }
    EXPECT_EQ(values, 999);
    EXPECT_LE(indices, 999);
}

TEST(AlembicMeshFile, VisibilityMaskAndTheObjectsOwn) {
    ArchiveBuilder b;
    b.top().addPolyMesh("a", {triangle()});
    b.top().addPolyMesh("b", {triangle()});
    // Visibility is given as samples, and the value 0 means hidden.
    b.top().addPolyMesh("c", {triangle()}).setVisibility({0});
    const std::string path = write(b, "visibility.abc");
    AlembicMeshFile file;
    ASSERT_TRUE(file.init(path.c_str()).isSuccess());
    // Two bits for four sources. Bit 0 is clear and hides a, bit 1 leaves b visible, and c has no
    // bit, so its own visibility decides.
    BitArray mask(2, true);
    mask.set(0, false);
    file.setVisibilityMask(mask);
    EXPECT_TRUE(file.getVoxelFlags(0) & kSourceHidden);
    EXPECT_FALSE(file.getVoxelFlags(1) & kSourceHidden);
    EXPECT_TRUE(file.getVoxelFlags(2) & kSourceHidden) << "past the mask: its own visibility";
}

TEST(AlembicMeshFile, PreviewDecimates) {
    ArchiveBuilder b;
    // 30 triangles in one mesh, 10 strands, 50 points.
    MeshSampleSpec many;
    // The triangles share no vertices: 30 of them give 90 positions, and the one numbered i starts
    // at x = i, so a kept corner tells which triangle it belongs to.
    for (int i = 0; i < 30; ++i) {
        const float x = float(i);
        const int32_t v = int32_t(many.positions.size());
        many.positions.insert(many.positions.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}});
        many.faceIndices.insert(many.faceIndices.end(), {v, v + 1, v + 2});
        many.faceCounts.push_back(3);
    }
    b.top().addPolyMesh("mesh", {many});
    CompoundBuilder& h = b.top().addChild("hair").geomSchema("AbcGeom_Curve_v2");
    std::vector<V3f> hp;
    for (int s = 0; s < 10; ++s) {
        hp.insert(hp.end(), {V3f(float(s), 0, 0), V3f(float(s), 1, 0)});
    }
    h.array<P3fTPTraits>("P", {hp});
    h.array<Int32TPTraits>("nVertices", {std::vector<int32_t>(10, 2)});
    CompoundBuilder& p = b.top().addChild("dots").geomSchema("AbcGeom_Points_v1");
    std::vector<V3f> pts;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 50; ++i) {
        pts.emplace_back(float(i), 2, 0);
        ids.push_back(uint64_t(i));
    }
    p.array<P3fTPTraits>("P", {pts});
    p.array<Uint64TPTraits>(".pointIds", {ids});
    const std::string path = write(b, "preview.abc");

    AlembicMeshFile file;
    // The step is the count over the budget, rounded up: 30/12 = 2.5 gives 3 and keeps 10
    // triangles; 10/4 = 2.5 also gives 3 and keeps 4 strands. The result may therefore stay below
    // the budget.
    file.setPreviewTriangleBudget(12); // step 3: triangles 0, 3, ..., 27
    file.setPreviewStrandBudget(4);    // step 3: strands 0, 3, 6, 9
    // Points are not thinned by a whole step. A step of 3 would keep 17 of the 50, but exactly the
    // budget of 20 is expected.
    file.setPreviewParticleBudget(20);
    ASSERT_TRUE(file.init(path.c_str()).isSuccess());
    ASSERT_EQ(file.getNumVoxels(), 4);
    MeshVoxel* v = file.getVoxelByIndex(3, nullptr);
    ASSERT_TRUE(v);
    Released hold{file, v};
    ASSERT_TRUE(v->getChannel(1));
    EXPECT_EQ(v->getChannel(1)->elementCount, 10u);
    EXPECT_EQ(v->getChannel(0)->elementCount, 30u);
    const float* corner = static_cast<const float*>(v->getChannel(0)->data);
    // Each triangle takes 3 corners of 3 floats, so float 9 is the x of the second kept triangle's
    // first corner. With step 3 that is triangle 3, at x = 3.
    EXPECT_FLOAT_EQ(corner[9], 3.0f) << "the second triangle is the fourth of the mesh";
    const std::vector<int32_t> strands(static_cast<const int32_t*>(v->getChannel(15)->data),
                                       static_cast<const int32_t*>(v->getChannel(15)->data) + 4);
    EXPECT_EQ(strands, (std::vector<int32_t>{2, 2, 2, 2}));
    const float* hv = static_cast<const float*>(v->getChannel(14)->data);
    // Strands have two vertices, so the fourth kept strand starts at vertex 6, float 18. Its x of
    // 9 shows it is strand 9.
    EXPECT_FLOAT_EQ(hv[6 * 3], 9.0f) << "strand 9 last";
    EXPECT_EQ(v->getChannel(30)->elementCount, 20u);
    std::set<int> got;
    for (int i = 0; i < v->getNumChannels(); ++i) {
        got.insert(v->channel(i).id);
    }
    // A set drops repeated ids, so the two channels with id 54 appear once here and are counted
    // separately below.
    EXPECT_EQ(got, (std::set<int>{0, 1, 6, 8, 12, 14, 15, 30, 31, 36, 37, 54}));
    // Both material-path channels keep id 54, the meshes' first.
    int fiftyFour = 0;
    for (int i = 0; i < v->getNumChannels(); ++i) {
        fiftyFour += v->channel(i).id == 54;
    }
    EXPECT_EQ(fiftyFour, 2);
    // Building the preview leaves the sources' set index and the record's build flag at 0.
    EXPECT_EQ(file.source(0)->setIndex, 0);
    EXPECT_EQ(file.source(1)->setIndex, 0);
    EXPECT_EQ(file.record().settings.previewBuild, 0);

    Box all;
    file.getVoxelBBox(all, 3);
    // Mesh corners reach x = 30 and the strands x = 9, so the points decide the maximum.
    EXPECT_FLOAT_EQ(all.max[0], 50.0f) << "the last point, 49, and the multiplier as its radius";

    // The set lists (channels 12, 36, 37): the sources' own counts, the preview's totals.
    struct SetCase {
        uint16_t id;
        uint32_t sourceVertices, sourceElements, previewVertices, previewElements;
        int32_t firstElement, endElement, firstObject;
    };
    // Vertices follow from elements: 30 triangles of 3 make 90, and the 10 kept make 30; 10
    // strands of 2 make 20, and the 4 kept make 8; a point is its own vertex. The last three
    // numbers are the range of kept elements, end excluded, and the object, numbered in source
    // order.
    const SetCase setCases[] = {
        {12, 90, 30, 30, 10, 0, 10, 0}, // 30 triangles kept 10
        {36, 20, 10, 8, 4, 0, 4, 1},    // 10 strands kept 4
        {37, 50, 50, 20, 20, 0, 20, 2}, // 50 points kept 20
    };
    for (const SetCase& c : setCases) {
        const MeshChannel* block = v->getChannel(c.id);
        ASSERT_TRUE(block && block->data) << c.id;
        const auto* bytes = static_cast<const uint8_t*>(block->data);
        // Copied with memcpy because a name of any length stands before the later words, so they
        // need not lie on a 4-byte boundary.
        auto word = [&](size_t at) {
            uint32_t w;
            std::memcpy(&w, bytes + at, 4);
            return w;
        };
        EXPECT_EQ(word(0), c.sourceVertices) << c.id;
        EXPECT_EQ(word(4), c.sourceElements) << c.id;
        EXPECT_EQ(word(8), c.previewVertices) << c.id;
        EXPECT_EQ(word(12), c.previewElements) << c.id;
        ASSERT_EQ(word(20), 1u) << c.id << ": one set";
        // The header takes 24 bytes, then come the set's id and name length at 24 and 28, then the
        // name. A length of 5 would put the set's numbers at 24 + 8 + 5 = 37.
        const size_t at = 24 + 8 + word(28); // past the id, the name length and the name
        EXPECT_EQ(word(at), c.sourceVertices) << c.id;
        EXPECT_EQ(word(at + 4), c.sourceElements) << c.id;
        EXPECT_EQ(int32_t(word(at + 8)), c.firstElement) << c.id;
        EXPECT_EQ(int32_t(word(at + 12)), c.endElement) << c.id;
        EXPECT_EQ(int32_t(word(at + 16)), c.firstObject) << c.id;
        EXPECT_EQ(int32_t(word(at + 20)), c.firstObject + 1) << c.id;
    }
}

TEST(AlembicMeshFile, AHiddenSourceIsPreviewedAtItsVisibleInstance) {
    ArchiveBuilder b;
    // Hidden through its parent, so its own properties stay those of its instance.
    b.top().addXform("off", {}).setVisibility({0}).addPolyMesh("z", {triangle()});
    // The same triangle as z, so it becomes an instance of it, but moved by 10 in x so that the
    // preview shows which of the two it used.
    b.top().addXform("moved", {translate(10, 0, 0)}).addPolyMesh("a", {triangle()});
    const std::string path = write(b, "hidden.abc");
    AlembicMeshFile file;
    MeshFileSettings settings;
    settings.instancingSwitch = 1;
    file.exchangeSettings(&settings);
    ASSERT_TRUE(file.init(path.c_str()).isSuccess());
    ASSERT_EQ(file.getNumVoxels(), 3);
    ASSERT_TRUE(file.getVoxelFlags(1) & kSourceInstance);
    MeshVoxel* v = file.getVoxelByIndex(2, nullptr);
    ASSERT_TRUE(v);
    Released hold{file, v};
    const MeshChannel* corners = v->getChannel(0);
    ASSERT_TRUE(corners);
    ASSERT_EQ(corners->elementCount, 3u) << "one triangle: the instance's, not the hidden one";
    const float* p = static_cast<const float*>(corners->data);
    for (int k = 0; k < 3; ++k) {
        // The triangle's own x values are 0 and 1, so under the instance's transform they lie at
        // 10 and 11. The hidden source would give values below 10.
        EXPECT_GE(p[3 * k], 10.0f) << "corner " << k << " at the instance's transform";
    }
}

TEST(AlembicMeshFile, PreviewTextAndFrameOffsetChannels) {
    ArchiveBuilder b;
    // Samples start at 2 s, which at 24 frames per second makes the frame offset -(2 * 24) = -48.
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0, 2.0));
    b.top().addPolyMesh("m", {triangle()}, ts);
    const std::string path = write(b, "offset.abc");
    AlembicMeshFile file;
    MeshFileSettings settings;
    settings.previewText = CharString("hello");
    file.exchangeSettings(&settings);
    ASSERT_TRUE(file.init(path.c_str()).isSuccess());
    MeshVoxel* v = file.getVoxelByIndex(1, nullptr);
    ASSERT_TRUE(v);
    Released hold{file, v};
    ASSERT_TRUE(v->getChannel(39));
    EXPECT_STREQ(static_cast<const char*>(v->getChannel(39)->data), "hello");
    ASSERT_TRUE(v->getChannel(45)) << "offset -48";
    EXPECT_FLOAT_EQ(*static_cast<const float*>(v->getChannel(45)->data), -48.0f);
}

TEST(AlembicMeshFile, CreateMeshFileOpensAbcOnceRegistered) {
    registerAlembicMeshFiles();
    // No such file was written: the reader is chosen by the extension, in upper or lower case, and
    // nothing is opened yet.
    std::unique_ptr<MeshFile> f(createMeshFile("x.ABC"));
    ASSERT_TRUE(f);
    EXPECT_TRUE(dynamic_cast<AlembicMeshFile*>(f.get()));
    // The registration is global, so it is taken back for the tests that follow.
    setAlembicMeshFileFactory(nullptr);
}

namespace {

// The raw bytes of the values in the machine's own order. They match the file's contents where
// that order is little-endian, as in the archive.
template <class T>
std::vector<uint8_t> bytesOf(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// Makes the datum that holds payload claim more bytes than the file has. A sample datum is an
// 8-byte little-endian size, a 16-byte key, then the value: the payload found, the size field
// stands 24 bytes before it.
bool overstateDatum(std::vector<uint8_t>& file, const std::vector<uint8_t>& payload) {
    // Takes the first match, so the payload has to be unique in the file. The callers use 1000.25
    // for that, which float and double both hold exactly.
    auto at = std::search(file.begin(), file.end(), payload.begin(), payload.end());
    if (at == file.end() || at - file.begin() < 24) {
        return false;
    }
    uint8_t* size = &*at - 24;
    // Reads the little-endian size from its highest byte down.
    uint64_t stored = 0;
    for (int i = 7; i >= 0; --i) {
        stored = stored << 8 | size[i];
    }
    // The stored size counts the 16-byte key as well: nine floats take 36 bytes and are stored as
    // 52. A different number means that the bytes found are not a whole datum, and the file is
    // left unchanged.
    if (stored != payload.size() + 16) {
        return false;
    }
    // Six bytes of 0xff under two zero bytes make 2^48 - 1, far more than the file holds. The
    // length of the file stays the same, so the other offsets in it still lead to the right
    // places.
    for (int i = 0; i < 8; ++i) {
        size[i] = i < 6 ? 0xff : 0;
    }
    return true;
}

} // namespace

// The archive is read on demand: a damaged sample met after a good opening gives the query's
// empty answer and keeps the reason, while the other sources still answer.
TEST(AlembicMeshFile, DamagedSamplesFailOnlyTheirQueries) {
    ArchiveBuilder b;
    b.top().addPolyMesh("good", {triangle()});
    b.top().addPolyMesh("damaged", {triangle(1000.25f)});
    // The box of the damaged mesh as stored: minimum, then maximum, as six doubles. The good mesh
    // lies at x 0 to 1, so neither payload occurs in its data.
    const std::vector<uint8_t> bounds = bytesOf<double>({1000.25, 0, 0, 1001.25, 1, 0});
    const std::vector<uint8_t> positions =
        bytesOf<float>({1000.25f, 0, 0, 1001.25f, 0, 0, 1000.25f, 1, 0});
    struct Case {
        const char* what;
        const std::vector<uint8_t>& payload;
        bool boxEmpty;
        bool voxelNull;
    };
    // With damaged bounds both the box and the voxel fail. With damaged positions the box can
    // still be read from the intact bounds, and just the voxel fails.
    const Case cases[] = {
        {"bounds", bounds, true, true},
        {"positions", positions, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, so the damage of one does not carry into the next.
        std::vector<uint8_t> bytes = Alembic::Ogawa::writeOgawa(b);
        ASSERT_TRUE(overstateDatum(bytes, c.payload));
        const std::string path = scratch(std::string("damaged-") + c.what + ".abc");
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before init reads it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        AlembicMeshFile file;
        ASSERT_TRUE(file.init(path.c_str()).isSuccess());
        ASSERT_EQ(file.getNumVoxels(), 3);
        int good = -1, damaged = -1;
        for (int i = 0; i < 2; ++i) {
            (file.source(i)->getFullName() == CharString("/good") ? good : damaged) = i;
        }
        ASSERT_GE(good, 0);
        ASSERT_GE(damaged, 0);
        Box box, goodBox, previewBox;
        EXPECT_NO_THROW(file.getVoxelBBox(box, damaged));
        EXPECT_EQ(box.isEmpty(), c.boxEmpty);
        file.getVoxelBBox(goodBox, good);
        EXPECT_EQ(goodBox.max[0], 1.0f);
        EXPECT_NO_THROW(file.getVoxelBBox(previewBox, 2));
        // A source whose box fails adds nothing to the union: the good mesh alone reaches x = 1,
        // while with readable bounds the damaged one extends it to 1001.25.
        EXPECT_EQ(previewBox.max[0], c.boxEmpty ? 1.0f : 1001.25f) << "the others still count";
        MeshVoxel* v = nullptr;
        EXPECT_NO_THROW(v = file.getVoxelByIndex(damaged, nullptr));
        EXPECT_EQ(v == nullptr, c.voxelNull);
        // Null is accepted here, so the release needs no test of the result above.
        file.releaseVoxel(v, nullptr);
        MeshVoxel* preview = nullptr;
        EXPECT_NO_THROW(preview = file.getVoxelByIndex(2, nullptr));
        // The preview passes over the source it cannot read and is built from the good mesh.
        EXPECT_TRUE(preview);
        file.releaseVoxel(preview, nullptr);
        // Setting the mask reads visibility from the archive, so it too must not throw on a
        // damaged file.
        EXPECT_NO_THROW(file.setVisibilityMask(BitArray(3, true)));
        // The first failure's reason is kept, so the successful queries after it do not clear the
        // text.
        EXPECT_NE(file.readFailure().find("runs past the end"), std::string::npos)
            << file.readFailure();
    }
}
