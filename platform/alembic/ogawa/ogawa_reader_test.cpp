/*
 * Tests the Ogawa reader on archives from testdata, on fixtures with known contents and on bytes
 * damaged in memory. Tests on files open them through IFactory, mostly with a quiet policy, so a
 * failure appears as an invalid archive with an error text. Tests on byte vectors call openOgawa
 * directly and meet an Exception instead. Sound archives are compared with literal trees, headers,
 * times, digests and values. Damaged ones must be refused or survive a full readEverything, and a
 * last test reads one property from eight threads.
 */
#include "kova_source_dir.h"
#include "platform/alembic/ogawa/ogawa_reader.h"

#include "platform/alembic/alembic.h"
#include "platform/alembic/murmur3.h"
#include "platform/alembic/walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace {

using namespace Alembic::AbcGeom;
using Alembic::AbcCoreAbstract::MemoryByteSource;
using Alembic::AbcCoreFactory::IFactory;

std::string testdata(const std::string& name) {
    return std::string(KOVA_SOURCE_DIR) + "/platform/alembic/testdata/" + name;
}

// A file that cannot be opened gives an empty vector and no error, which is why TruncationSweep
// checks for emptiness.
std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// No factory policy stands between the reader and the caller here, so a refusal arrives as an
// Exception.
IArchive openBytes(std::vector<uint8_t> bytes) {
    auto source = std::make_shared<MemoryByteSource>(std::move(bytes));
    return IArchive(Alembic::Ogawa::openOgawa(source, "bytes"), kWrapExisting);
}

IArchive openFile(const std::string& name) {
    IFactory factory;
    factory.setPolicy(ErrorHandler::kQuietNoopPolicy);
    IFactory::CoreType type = IFactory::kUnknown;
    IArchive a = factory.getArchive(testdata(name), type);
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // an IArchive cannot do.
    EXPECT_EQ(type, IFactory::kOgawa) << name;
    EXPECT_TRUE(a.valid()) << name << ": " << a.getErrorText();
    return a;
}

// Steps down one name at a time from the top object. "/cube1/cube1Shape" takes the names at 1 to 5
// and from 7 on; "/" has nothing after its slash, so the loop is skipped and the top object comes
// back.
IObject objectAt(const IArchive& a, const std::string& path) {
    IObject o = a.getTop();
    size_t at = 1;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        o = IObject(o, path.substr(at, end - at));
        at = end + 1;
    }
    return o;
}

// The tree as "path schema" lines, depth first.
std::vector<std::string> tree(const IArchive& a) {
    std::vector<std::string> out;
    forEachObject(a.getTop(), [&](const IObject& o) {
        // Objects without a schema get a dash, so that their lines still have two parts to
        // compare.
        std::string schema = o.getMetaData().get("schema");
        out.push_back(o.getFullName() + " " + (schema.empty() ? "-" : schema));
    });
    return out;
}

TEST(OgawaRealArchives, ObjectTrees) {
    const struct {
        const char* file;
        std::vector<std::string> tree;
    } cases[] = {
        {"cube.abc", {"/ -", "/cube1 AbcGeom_Xform_v3", "/cube1/cube1Shape AbcGeom_PolyMesh_v1"}},
        {"curves1.abc", {"/ -", "/really_long_curves_name AbcGeom_Curve_v2"}},
        {"polyMesh1.abc", {"/ -", "/meshy AbcGeom_PolyMesh_v1"}},
        {"layerObjA.abc",
         {"/ -", "/A -", "/A/A -", "/B -", "/B/A -", "/B/B -", "/C -", "/C/A -", "/C/B -"}},
        {"layerObjB.abc",
         {"/ -", "/A -", "/A/A -", "/A/A/B -", "/A/B -", "/B -", "/B/C -", "/C -"}},
        {"facesetSubD1.abc", {"/ -", "/subd AbcGeom_SubD_v1"}},
        {"particlesOut2.abc", {"/ -", "/somePoints AbcGeom_Points_v1"}},
    };
    for (const auto& c : cases) {
        IArchive a = openFile(c.file);
        ASSERT_TRUE(a.valid()) << c.file;
        // Compares whole vectors, so the order of siblings counts as well as their names and
        // schemas.
        EXPECT_EQ(tree(a), c.tree) << c.file;
        EXPECT_EQ(a.getLibraryVersion(), 10801) << c.file;
    }
    IArchive b = openFile("layerObjB.abc");
    EXPECT_EQ(objectAt(b, "/B").getMetaData().get("replace"), "1");
    EXPECT_EQ(objectAt(b, "/C").getMetaData().get("prune"), "1");
}

TEST(OgawaRealArchives, Properties) {
    // From a byte dump of each file: kind, POD[extent], samples, first and last changed, time
    // sampling, element count of sample 0 (-1: none).
    const struct {
        const char* file;
        const char* object;
        const char* property;
        bool array;
        PlainOldDataType pod;
        int extent;
        size_t samples;
        uint32_t first, last, ts;
        int64_t n;
    } cases[] = {
        {"cube.abc", "/cube1", ".xform/.inherits", false, kBooleanPOD, 1, 3, 0, 0, 0, -1},
        {"cube.abc", "/cube1", ".xform/.ops", false, kUint8POD, 1, 3, 0, 0, 0, -1},
        {"cube.abc", "/cube1", ".xform/.vals", false, kFloat64POD, 16, 3, 1, 2, 1, -1},
        {"cube.abc", "/cube1/cube1Shape", ".geom/P", true, kFloat32POD, 3, 1, 0, 0, 0, 8},
        {"cube.abc", "/cube1/cube1Shape", ".geom/.faceCounts", true, kInt32POD, 1, 1, 0, 0, 0, 6},
        {"cube.abc", "/cube1/cube1Shape", ".geom/.faceIndices", true, kInt32POD, 1, 1, 0, 0, 0, 24},
        {"cube.abc", "/cube1/cube1Shape", ".geom/.selfBnds", false, kFloat64POD, 6, 1, 0, 0, 0, -1},
        {"curves1.abc", "/really_long_curves_name", ".geom/P", true, kFloat32POD, 3, 5, 1, 4, 0,
         12},
        {"curves1.abc", "/really_long_curves_name", ".geom/nVertices", true, kInt32POD, 1, 5, 0, 0,
         0, 2},
        {"curves1.abc", "/really_long_curves_name", ".geom/width", true, kFloat32POD, 1, 5, 0, 0, 0,
         12},
        {"curves1.abc", "/really_long_curves_name", ".geom/curveBasisAndType", false, kUint8POD, 4,
         5, 0, 0, 0, -1},
        {"curves1.abc", "/really_long_curves_name", ".geom/.orders", true, kUint8POD, 1, 5, 0, 0, 0,
         3},
        {"curves1.abc", "/really_long_curves_name", ".geom/.knots", true, kFloat32POD, 1, 5, 0, 0,
         0, 4},
        {"polyMesh1.abc", "/meshy", ".geom/P", true, kFloat32POD, 3, 2, 1, 1, 0, 7},
        {"polyMesh1.abc", "/meshy", ".geom/uv", true, kFloat32POD, 2, 2, 1, 1, 0, 24},
        {"polyMesh1.abc", "/meshy", ".geom/N", true, kFloat32POD, 3, 2, 1, 1, 0, 24},
        {"facesetSubD1.abc", "/subd", ".geom/P", true, kFloat32POD, 3, 0, 0, 0, 0, -1},
        {"particlesOut2.abc", "/somePoints", ".geom/.pointIds", true, kUint64POD, 1, 0, 0, 0, 0,
         -1},
    };
    // Each row is opened afresh, so rows do not depend on one another, and the trace names the
    // failing one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.object + " " + c.property);
        IArchive a = openFile(c.file);
        std::string path = c.property;
        // The last slash splits the compound from the property: ".xform/.vals" gives the parent
        // ".xform" and the name ".vals".
        size_t slash = path.rfind('/');
        ICompoundProperty parent(objectAt(a, c.object).getProperties(), path.substr(0, slash));
        std::string name = path.substr(slash + 1);
        const PropertyHeader* h = parent.getPropertyHeader(name);
        // Has to be an ASSERT, since h is dereferenced right after it.
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->isArray(), c.array);
        EXPECT_EQ(h->getDataType(), DataType(c.pod, static_cast<uint8_t>(c.extent)));
        if (c.array) {
            IArrayProperty p(parent, name);
            EXPECT_EQ(p.getNumSamples(), c.samples);
            EXPECT_EQ(p.getFirstChangedIndex(), c.first);
            EXPECT_EQ(p.getLastChangedIndex(), c.last);
            EXPECT_EQ(p.getTimeSamplingIndex(), c.ts);
            // Rows with -1 are not read, because a property without samples has no sample 0 to
            // get.
            if (c.n >= 0) {
                ArraySamplePtr s;
                p.get(s);
                EXPECT_EQ(static_cast<int64_t>(s->size()), c.n);
            }
        } else {
            IScalarProperty p(parent, name);
            EXPECT_EQ(p.getNumSamples(), c.samples);
            EXPECT_EQ(p.getFirstChangedIndex(), c.first);
            EXPECT_EQ(p.getLastChangedIndex(), c.last);
            EXPECT_EQ(p.getTimeSamplingIndex(), c.ts);
        }
    }
}

TEST(OgawaRealArchives, TimeSamplingsAndDigests) {
    IArchive cube = openFile("cube.abc");
    // Entry 0 is a uniform sampling, checked further down, and entry 1 is the one stored for the
    // animation.
    ASSERT_EQ(cube.getNumTimeSamplings(), 2u);
    TimeSamplingPtr ts = cube.getTimeSampling(1);
    EXPECT_TRUE(ts->getTimeSamplingType().isCyclic());
    // The cycle length comes straight from the archive, and the three stored times make it three
    // samples per cycle.
    EXPECT_EQ(ts->getTimeSamplingType().getTimePerCycle(), 3.0);
    EXPECT_EQ(ts->getStoredTimes(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(cube.getMaxNumSamplesForTimeSamplingIndex(1), 3);
    EXPECT_TRUE(cube.getTimeSampling(0)->getTimeSamplingType().isUniform());

    // The expected strings are the hashes kept in the object header datum. The reader takes the
    // properties hash from the first 16 of its last 32 bytes, so swapping it with the children
    // hash would fail here.
    const struct {
        const char* file;
        const char* object;
        const char* digest;
    } digests[] = {
        {"cube.abc", "/", "1909f56bfc062723c751e8b465ee728b"},
        {"cube.abc", "/cube1", "257c0c014b0202006efedabf5fe858b2"},
        {"cube.abc", "/cube1/cube1Shape", "ee9c9ff3a5c7e6c23bc09a221661f162"},
        {"polyMesh1.abc", "/meshy", "b1e02c5cd283133be1f91861b8297b69"},
        {"curves1.abc", "/really_long_curves_name", "8c8d4628d86274782794b594c8e3b27a"},
        {"particlesOut2.abc", "/somePoints", "68705d02b2707b24f5883c996bb2bc15"},
    };
    for (const auto& d : digests) {
        Digest got;
        ASSERT_TRUE(objectAt(openFile(d.file), d.object).getPropertiesHash(got)) << d.object;
        EXPECT_EQ(got.str(), d.digest) << d.file << " " << d.object;
    }
}

// Every stored key of the public files is the hash of the value bytes after it.
TEST(OgawaRealArchives, SampleKeysAreHashesOfTheValues) {
    for (const char* file : {"cube.abc", "curves1.abc", "polyMesh1.abc"}) {
        IArchive a = openFile(file);
        size_t checked = 0;
        forEachObject(a.getTop(), [&](const IObject& o) {
            forEachProperty(o.getProperties(), [&](const std::string& path, const PropertyHeader& h,
                                                   const ICompoundProperty& parent) {
                // Elements from kStringPOD on are string objects in memory, not the bytes the
                // archive stores, so hashing getData() would not reproduce their keys.
                if (!h.isArray() || h.getDataType().getPod() >= kStringPOD) {
                    return;
                }
                IArrayProperty p(parent, h.getName());
                // Repeated samples are visited too, and they must report the key of the stored
                // sample they share.
                for (index_t i = 0; i < static_cast<index_t>(p.getNumSamples()); ++i) {
                    ArraySamplePtr s;
                    p.get(s, ISampleSelector(i));
                    Digest key;
                    p.getKey(key, ISampleSelector(i));
                    // The length is in bytes and getNumBytes covers the whole element: 8 points of
                    // three 4-byte floats make 96 bytes.
                    size_t bytes = s->size() * h.getDataType().getNumBytes();
                    EXPECT_EQ(key, Alembic::Util::murmur3_x64_128(s->getData(), bytes))
                        << file << " " << path << " " << i;
                    ++checked;
                }
            });
        });
        // Without this, a walk that met no numeric array would pass with nothing compared.
        EXPECT_GT(checked, 0u) << file;
    }
}

TEST(OgawaRealArchives, GeometrySchemas) {
    // The archive from openFile is a temporary that is gone after this statement, so the mesh
    // itself must keep the data reachable for the checks below.
    IPolyMesh cube(objectAt(openFile("cube.abc"), "/cube1/cube1Shape"), kWrapExisting);
    ASSERT_TRUE(cube.valid());
    IPolyMeshSchema::Sample s = cube.getSchema().getValue();
    EXPECT_EQ(s.getPositions()->size(), 8u);
    EXPECT_EQ(s.getFaceCounts()->size(), 6u);
    IXform xform(objectAt(openFile("cube.abc"), "/cube1"), kWrapExisting);
    ASSERT_TRUE(xform.valid());
    EXPECT_EQ(xform.getSchema().getNumSamples(), 3u);
    EXPECT_EQ(xform.getSchema().getNumOps(), 1u);
    // index_t{2} selects by sample number; a double would select by time.
    XformSample x = xform.getSchema().getValue(ISampleSelector(index_t{2}));
    ASSERT_EQ(x.getNumOps(), 1u);
    // One matrix operation fits the 16 doubles of .vals that the Properties test expects.
    EXPECT_EQ(x[0].getType(), kMatrixOperation);

    ICurves curves(objectAt(openFile("curves1.abc"), "/really_long_curves_name"), kWrapExisting);
    ASSERT_TRUE(curves.valid());
    ICurvesSchema::Sample cs = curves.getSchema().getValue();
    EXPECT_EQ(cs.getNumCurves(), 2u);
    EXPECT_EQ(cs.getPositions()->size(), 12u);
    EXPECT_TRUE(curves.getSchema().getWidthsParam().valid());
    EXPECT_EQ(curves.getSchema().getWidthsParam().getScope(), kVertexScope);
    // The points change between samples but the vertex counts do not, as the Properties table
    // shows, so the topology is homogenous and not constant.
    EXPECT_EQ(curves.getSchema().getTopologyVariance(), kHomogenousTopology);

    IPolyMesh meshy(objectAt(openFile("polyMesh1.abc"), "/meshy"), kWrapExisting);
    const IV2fGeomParam& uv = meshy.getSchema().getUVsParam();
    ASSERT_TRUE(uv.valid());
    EXPECT_FALSE(uv.isIndexed());
    EXPECT_EQ(uv.getScope(), kFacevaryingScope);
    // Unindexed values must still come back through the indexed getter, with their full count.
    EXPECT_EQ(uv.getIndexedValue().getVals()->size(), 24u);
    // The scope is not deduced from the number of values: N has 24 of them, like the facevarying
    // uv, and is still reported as constant.
    EXPECT_EQ(meshy.getSchema().getNormalsParam().getScope(), kConstantScope);
    EXPECT_EQ(meshy.getSchema().getTopologyVariance(), kHomogenousTopology);

    ISubD subd(objectAt(openFile("facesetSubD1.abc"), "/subd"), kWrapExisting);
    ASSERT_TRUE(subd.valid());
    // A schema without samples is still valid, so valid() alone does not promise that a value can
    // be read.
    EXPECT_EQ(subd.getSchema().getNumSamples(), 0u);
    IPoints points(objectAt(openFile("particlesOut2.abc"), "/somePoints"), kWrapExisting);
    ASSERT_TRUE(points.valid());
    EXPECT_EQ(points.getSchema().getNumSamples(), 0u);
    EXPECT_TRUE(points.getSchema().getIdsProperty().valid());
}

TEST(OgawaRealArchives, HostileFilesAreRefusedOrReadConsistently) {
    for (const char* file : {"hostile/badver.abc", "hostile/bad_strings_ogawa.abc",
                             "hostile/fuzzer_ReadDimensions.abc"}) {
        IFactory factory;
        factory.setPolicy(ErrorHandler::kQuietNoopPolicy);
        IArchive a = factory.getArchive(testdata(file));
        // Both outcomes are accepted here, but a refusal has to come with a reason.
        if (!a.valid()) {
            EXPECT_FALSE(a.getErrorText().empty()) << file;
            continue;
        }
        // Opening checks the structure, while sample bytes are looked at on reading, so an archive
        // that opened may still throw here.
        try {
            readEverything(a.getTop());
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()), "") << file;
        }
    }
    IFactory factory;
    factory.setPolicy(ErrorHandler::kQuietNoopPolicy);
    // The loop would also accept badver.abc being opened, so its refusal is pinned down
    // separately.
    EXPECT_FALSE(factory.getArchive(testdata("hostile/badver.abc")).valid());
}

// ---- fixtures written by make_ogawa.py

TEST(OgawaFixtures, MetadataInlineAndIndexed) {
    IArchive one = openFile("fixtures/one_object.abc");
    IObject thing = objectAt(one, "/thing");
    EXPECT_EQ(thing.getMetaData().get("schema"), "Test_v1");
    EXPECT_EQ(thing.getMetaData().get("color"), "red");
    // Reads a value as well, so the object's property group and the sample offset are covered
    // along with its metadata.
    EXPECT_EQ(IInt32Property(thing.getProperties(), "n").getValue(), 42);
    EXPECT_EQ(one.getTop().getMetaData().get("_ai_AlembicVersion"), "fixture");

    IArchive indexed = openFile("fixtures/indexed_md.abc");
    IObject first = objectAt(indexed, "/first");
    EXPECT_EQ(first.getMetaData().get("schema"), "Indexed_v1");
    EXPECT_EQ(first.getProperties().getPropertyHeader("a")->getMetaData().get("interpretation"),
              "special");
    IObject second = objectAt(indexed, "/second");
    // The same text is expected on a property of /first and on the object /second, as both kinds
    // of header look up one table through metaDataAt.
    EXPECT_EQ(second.getMetaData().get("interpretation"), "special");
    EXPECT_TRUE(second.getProperties().getPropertyHeader("b")->getMetaData().empty());

    IArchive empty = openFile("fixtures/empty_top.abc");
    // A top object with nothing below it must still hand out a usable, empty property compound.
    EXPECT_EQ(empty.getTop().getNumChildren(), 0u);
    EXPECT_EQ(empty.getTop().getProperties().getNumProperties(), 0u);
}

TEST(OgawaFixtures, ThreeTimeSamplings) {
    IArchive a = openFile("fixtures/time_samplings.abc");
    // Three samplings are declared besides entry 0, so the ones under test have the indices 1 to
    // 3.
    ASSERT_EQ(a.getNumTimeSamplings(), 4u);
    EXPECT_TRUE(a.getTimeSampling(1)->getTimeSamplingType().isUniform());
    EXPECT_DOUBLE_EQ(a.getTimeSampling(1)->getSampleTime(24), 2.0);
    EXPECT_TRUE(a.getTimeSampling(2)->getTimeSamplingType().isCyclic());
    // The cyclic type computes times beyond its first cycle from the stored ones plus whole
    // cycles.
    EXPECT_DOUBLE_EQ(a.getTimeSampling(2)->getSampleTime(3), 4.0);
    EXPECT_TRUE(a.getTimeSampling(3)->getTimeSamplingType().isAcyclic());
    EXPECT_DOUBLE_EQ(a.getTimeSampling(3)->getSampleTime(2), 2.0);
    ICompoundProperty props = objectAt(a, "/timed").getProperties();
    IDoubleProperty uniform(props, "uniform");
    EXPECT_EQ(uniform.getTimeSamplingIndex(), 1u);
    // A double passed to ISampleSelector is a time, so this goes through the property's own time
    // sampling to find the sample.
    EXPECT_EQ(uniform.getValue(ISampleSelector(1.0 + 1.0 / 24)), 1.0);
    IDoubleProperty cyclic(props, "cyclic");
    // Time 4.0 belongs to sample 3 according to the check above, so lookup by time has to invert
    // getSampleTime.
    EXPECT_EQ(cyclic.getValue(ISampleSelector(4.0)), 3.0);
    IDoubleProperty acyclic(props, "acyclic");
    EXPECT_EQ(acyclic.getValue(ISampleSelector(1.9)), 7.0);
    EXPECT_EQ(a.getMaxNumSamplesForTimeSamplingIndex(2), 4);
}

TEST(OgawaFixtures, SamplesRepeatsStringsAndShapes) {
    IArchive a = openFile("fixtures/samples.abc");
    ICompoundProperty props = objectAt(a, "/data").getProperties();
    IInt32Property repeats(props, "repeats");
    EXPECT_EQ(repeats.getNumSamples(), 6u);
    // With six samples and a changed range of 2 to 3, samples 0 and 1 share the first stored
    // value, 2 and 3 have their own, and 4 and 5 repeat the last. Three stored values thus produce
    // the six expected ones.
    EXPECT_EQ(repeats.getFirstChangedIndex(), 2u);
    EXPECT_EQ(repeats.getLastChangedIndex(), 3u);
    const int expected[] = {0, 0, 1, 2, 2, 2};
    IInt32ArrayProperty pairs(props, "pairs");
    for (index_t i = 0; i < 6; ++i) {
        EXPECT_EQ(repeats.getValue(ISampleSelector(i)), expected[i]) << i;
        auto s = pairs.getValue(ISampleSelector(i));
        ASSERT_EQ(s->size(), 2u);
        // The second element is the negated value, so the array is checked against the same repeat
        // pattern as the scalar.
        EXPECT_EQ((*s)[1], -expected[i]) << i;
    }
    EXPECT_FALSE(pairs.isConstant());

    IStringArrayProperty names(props, "names");
    auto n0 = names.getValue();
    ASSERT_EQ(n0->size(), 3u);
    EXPECT_EQ((*n0)[0], "a");
    // An empty string between two others must keep its place in the array, or "bc" would move up
    // to index 1.
    EXPECT_EQ((*n0)[1], "");
    EXPECT_EQ((*n0)[2], "bc");
    EXPECT_EQ((*names.getValue(ISampleSelector(index_t{1})))[0], "d");
    EXPECT_FALSE(names.isHomogeneous());

    IArrayProperty nothing(props, "nothing");
    EXPECT_EQ(nothing.getNumSamples(), 0u);
    // The type comes from the header, so it is known although there is no sample to read.
    EXPECT_EQ(nothing.getDataType(), DataType(kFloat32POD, 3));

    IFloatArrayProperty grid(props, "grid");
    Dimensions dims;
    grid.getDimensions(dims);
    // The shape is stored apart from the data. Both 2 by 3 and a flat 6 would hold six elements,
    // so the size check below could not tell them apart.
    EXPECT_EQ(dims, Dimensions(std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(grid.getValue()->size(), 6u);
    // Unlike "nothing", which has no samples, this property has a sample that holds zero elements.
    EXPECT_EQ(IFloatArrayProperty(props, "void").getValue()->size(), 0u);

    ICompoundProperty geom(props, ".geom");
    EXPECT_EQ(geom.getMetaData().get("schema"), "Group_v1");
    EXPECT_EQ(IUInt32Property(geom, "inner").getValue(), 7u);
}

TEST(OgawaFixtures, EveryPlainTypeAndFieldSize) {
    for (const char* file :
         {"fixtures/pods_hint0.abc", "fixtures/pods_hint1.abc", "fixtures/pods_hint2.abc"}) {
        SCOPED_TRACE(file);
        ICompoundProperty props = objectAt(openFile(file), "/p").getProperties();
        // The order matters below: property number pod is expected to have plain type pod and the
        // name built from it.
        ASSERT_EQ(props.getNumProperties(), 14u);
        for (int pod = 0; pod < 14; ++pod) {
            const PropertyHeader& h = props.getPropertyHeader(static_cast<size_t>(pod));
            EXPECT_EQ(h.getName(), "pod" + std::to_string(pod));
            EXPECT_EQ(h.getDataType().getPod(), static_cast<PlainOldDataType>(pod));
            IScalarProperty p(props, h.getName());
            // Comparing text lets one loop cover types that would otherwise need 14 different
            // typed readers.
            std::vector<std::string> text = scalarValuesText(p, 0);
            ASSERT_EQ(text.size(), 1u);
            // Plain types 12 and 13 are the two string kinds and print in quotes; 0 is the
            // boolean; the numeric ones hold 1.
            const char* want =
                pod == 0 ? "true" : (pod == 12 ? "\"s\"" : (pod == 13 ? "\"w\"" : "1"));
            EXPECT_EQ(text[0], want) << h.getName();
        }
        // A property with more than one sample, so the sample count field is checked with a value
        // other than 1 in each file.
        EXPECT_EQ(IInt16Property(props, "pod4").getNumSamples(), 3u);
    }
}

// ---- hostile bytes

std::vector<uint8_t> cubeBytes() {
    return bytesOf(testdata("cube.abc"));
}

// Does not check bounds: at + 8 must not exceed b.size(). The same holds for put64, its inverse,
// which overwrites bytes in place and does not grow the vector.
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | b[at + static_cast<size_t>(i)];
    }
    return v;
}

void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

TEST(OgawaHostile, HeaderAndRootVariants) {
    const std::vector<uint8_t> good = cubeBytes();
    const size_t root = le64(good, 8);
    // Skips the root's 8-byte child count and two child words to reach the third word, at root +
    // 24, which points to the top object.
    const size_t topWordAt = root + 8 + 2 * 8;
    const uint64_t top = le64(good, topWordAt);
    // Each reason is a fragment of the expected message, so a case cannot pass by failing for
    // another cause. The absurd child count ends in the root message because group() returns an
    // empty list for it. A top object that contains itself is made by overwriting its second child
    // word, the slot of its first child object.
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* reason;
    } cases[] = {
        {"bad magic", [](auto& b) { b[0] = 'o'; }, "not an Ogawa archive"},
        {"version 2", [](auto& b) { b[7] = 2; }, "version 2"},
        {"left unfinished", [](auto& b) { b[5] = 0; }, "unfinished"},
        {"root past the end", [](auto& b) { put64(b, 8, b.size() + 100); }, "past the end"},
        {"root with 5 children", [&](auto& b) { put64(b, root, 5); }, "root"},
        {"top object as data", [&](auto& b) { put64(b, topWordAt, top | 1ULL << 63); }, "root"},
        {"root contains itself", [&](auto& b) { put64(b, topWordAt, root); }, "itself"},
        {"top object contains itself", [&](auto& b) { put64(b, top + 8 + 8, top); }, "itself"},
        {"absurd child count", [&](auto& b) { put64(b, root, 1ULL << 63); }, "root"},
        {"library version 9998",
         [&](auto& b) {
             // The root's second child word leads to the library version datum once its data bit
             // is cleared.
             size_t at = le64(b, root + 8 + 8) & ~(1ULL << 63);
             // The content starts 8 bytes into the datum. Low byte first, 0e 27 is 0x270e = 9998,
             // one below the lowest accepted version; the two upper bytes are already zero in
             // 10801.
             b[at + 8] = 0x0e;
             b[at + 9] = 0x27;
         },
         "library version"},
        {"shorter than the header", [](auto& b) { b.resize(10); }, "shorter than its header"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        std::vector<uint8_t> bytes = good;
        c.change(bytes);
        try {
            openBytes(bytes);
            // Records a failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": opened";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// The fixtures and public files cut at every length: refused, or read without fault.
TEST(OgawaHostile, TruncationSweep) {
    for (const char* file : {"cube.abc", "curves1.abc", "polyMesh1.abc", "fixtures/samples.abc",
                             "fixtures/pods_hint2.abc", "fixtures/time_samplings.abc"}) {
        std::vector<uint8_t> bytes = bytesOf(testdata(file));
        ASSERT_FALSE(bytes.empty()) << file;
        size_t opened = 0;
        // Stops one byte short of the full length, since the whole file is expected to open.
        for (size_t n = 0; n < bytes.size(); ++n) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
            try {
                IArchive a = openBytes(cut);
                // Counted before readEverything, so a cut archive that opens and then throws on
                // reading still breaks the expectation below.
                ++opened;
                readEverything(a.getTop());
            } catch (const Exception&) {
            }
        }
        // The root and headers sit at the end: no proper prefix is a whole archive.
        EXPECT_EQ(opened, 0u) << file;
    }
}

// Bytes flipped at random places: refused, or read without fault.
TEST(OgawaHostile, CorruptedBytes) {
    // The fixed seed repeats the same damage on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 random(7);
    for (const char* file : {"cube.abc", "polyMesh1.abc", "fixtures/samples.abc"}) {
        const std::vector<uint8_t> good = bytesOf(testdata(file));
        // Starts behind the 16-byte header. Magic, version and root offset stay intact, so the
        // damage reaches the groups and data and is not stopped at the first check.
        std::uniform_int_distribution<size_t> at(16, good.size() - 1);
        for (int round = 0; round < 400; ++round) {
            std::vector<uint8_t> bytes = good;
            for (int k = 0; k < 3; ++k) {
                bytes[at(random)] = static_cast<uint8_t>(random());
            }
            // No result is asserted, since the damage may hit a plain value and go unnoticed. The
            // round fails through a crash or through an exception of another type.
            try {
                readEverything(openBytes(bytes).getTop());
            } catch (const Exception&) {
            }
        }
    }
}

TEST(OgawaFactory, RecognisesFilesByTheirFirstBytes) {
    const std::string dir = testing::TempDir();
    // The type is expected even for refused files: "Ogawa" alone is recognised as kOgawa and then
    // fails for being shorter than the header.
    const struct {
        const char* name;
        std::string bytes;
        IFactory::CoreType type;
        const char* reason;
    } cases[] = {
        {"hdf5.abc", std::string("\x89HDF\r\n\x1a\n", 8) + "rest", IFactory::kHDF5,
         "HDF5 archives are not supported"},
        {"text.abc", "hello world", IFactory::kUnknown, "not an Alembic archive"},
        {"empty.abc", "", IFactory::kUnknown, "empty"},
        {"short.abc", "Ogawa", IFactory::kOgawa, "shorter than its header"},
    };
    for (const auto& c : cases) {
        std::string path = dir + "/" + c.name;
        // The stream is a temporary, so the file is flushed and closed before the factory opens
        // it.
        std::ofstream(path, std::ios::binary) << c.bytes;
        IFactory factory;
        factory.setPolicy(ErrorHandler::kQuietNoopPolicy);
        // Starts at a value that no row expects, so the check below shows that getArchive really
        // set it.
        IFactory::CoreType type = IFactory::kLayer;
        IArchive a = factory.getArchive(path, type);
        EXPECT_FALSE(a.valid()) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_NE(a.getErrorText().find(c.reason), std::string::npos)
            << c.name << ": " << a.getErrorText();
        // With its policy left at the default, the factory must throw for the file the quiet one
        // returned as invalid.
        IFactory throwing;
        EXPECT_THROW(throwing.getArchive(path), Exception) << c.name;
    }
    IFactory factory;
    factory.setPolicy(ErrorHandler::kQuietNoopPolicy);
    // A file that does not exist is reported in the same quiet way as one with bad contents.
    EXPECT_FALSE(factory.getArchive(dir + "/missing.abc").valid());
}

TEST(OgawaThreads, EightThreadsReadOneFile) {
    IArchive a = openFile("polyMesh1.abc");
    IP3fArrayProperty p(
        IObject(a.getTop(), "meshy").getProperties().getPtr()
            ? ICompoundProperty(IObject(a.getTop(), "meshy").getProperties(), ".geom")
            : ICompoundProperty(),
        "P");
    // The reference samples are read before the threads start, so they come from undisturbed
    // reads.
    auto s0 = p.getValue(ISampleSelector(index_t{0}));
    auto s1 = p.getValue(ISampleSelector(index_t{1}));
    // Each thread writes just its own slot and the vector keeps its size, so no lock is needed.
    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop variable moves on while the thread runs. The rest is
        // captured by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 100; ++round) {
                // Neighbouring threads read opposite samples: thread 0 starts with 0, 1, 0 and
                // thread 1 with 1, 0, 1. A position shared between reads would mix the two up.
                index_t i = (t + round) % 2;
                auto s = p.getValue(ISampleSelector(i));
                const auto& want = i == 0 ? s0 : s1;
                // The sizes are compared first so that memcmp does not run past a shorter sample.
                if (s->size() != want->size() ||
                    std::memcmp(s->get(), want->get(), s->size() * sizeof(V3f)) != 0) {
                    ++bad[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Checked after the joins on the main thread; comparing the whole vector shows which threads
    // saw wrong data and how often.
    EXPECT_EQ(bad, std::vector<int>(8, 0));
}

} // namespace
