/*
 * Checks the writer by reading its output back. Archives are flattened to lines of text by
 * contents() and compared, first for the presets against the builder's in-memory archive, then for
 * files from the test data against their rewritten form. The last test looks up particular values
 * of the "all" preset, so its numbers depend on the ones in presets.cpp.
 */
#include "kova_source_dir.h"
#include "platform/alembic/writer/ogawa_writer.h"

#include "platform/alembic/ogawa/ogawa_reader.h"
#include "platform/alembic/walk.h"
#include "platform/alembic/writer/presets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace {

using namespace Alembic::AbcTesting;
using Alembic::AbcCoreAbstract::MemoryByteSource;

// Opens the bytes straight from memory, so no temporary file is needed; "w.abc" is just the name
// handed to the reader.
IArchive reread(const std::vector<uint8_t>& bytes) {
    return IArchive(Alembic::Ogawa::openOgawa(std::make_shared<MemoryByteSource>(bytes), "w.abc"),
                    kWrapExisting);
}

// Every object and property of an archive with sample 0 and the last sample as text.
std::vector<std::string> contents(const IArchive& a) {
    std::vector<std::string> out;
    forEachObject(a.getTop(), [&](const IObject& o) {
        Digest d;
        // A missing digest prints as "-", so losing a digest, or gaining one, shows up as a
        // difference.
        out.push_back(o.getFullName() + " " + o.getMetaData().get("schema") + " " +
                      (o.getPropertiesHash(d) ? d.str() : "-"));
        forEachProperty(o.getProperties(), [&](const std::string& path, const PropertyHeader& h,
                                               const ICompoundProperty& parent) {
            std::string line = "  " + path + " " + h.getMetaData().serialize();
            if (h.isScalar()) {
                IScalarProperty p(parent, h.getName());
                line += " n=" + std::to_string(p.getNumSamples()) +
                        " ts=" + std::to_string(p.getTimeSamplingIndex()) +
                        " first=" + std::to_string(p.getFirstChangedIndex()) +
                        " last=" + std::to_string(p.getLastChangedIndex());
                // With 24 samples this reads 0 and 23; with one sample both indices are 0 and the
                // values appear twice, alike on both sides of a comparison. Samples in between are
                // not read, so a difference there does not show in the values.
                for (index_t i : {index_t{0}, static_cast<index_t>(p.getNumSamples()) - 1}) {
                    if (i >= 0) {
                        for (const auto& v : scalarValuesText(p, i)) {
                            line += " " + v;
                        }
                    }
                }
            } else if (h.isArray()) {
                // Array lines carry no first and last changed index, unlike scalar lines.
                // Compounds add nothing beyond path and metadata.
                IArrayProperty p(parent, h.getName());
                line += " n=" + std::to_string(p.getNumSamples()) +
                        " ts=" + std::to_string(p.getTimeSamplingIndex());
                for (index_t i : {index_t{0}, static_cast<index_t>(p.getNumSamples()) - 1}) {
                    if (i >= 0) {
                        for (const auto& v : arrayValuesText(p, i)) {
                            line += " " + v;
                        }
                    }
                }
            }
            out.push_back(line);
        });
    });
    return out;
}

TEST(OgawaWriter, PresetsRoundTrip) {
    for (const std::string& name : presetNames()) {
        // Names the preset in a failure message, since the same expectations run for each of them.
        SCOPED_TRACE(name);
        ArchiveBuilder b;
        buildPreset(name, b);
        std::vector<uint8_t> bytes = Alembic::Ogawa::writeOgawa(b);
        IArchive file = reread(bytes);
        EXPECT_EQ(contents(file), contents(b.archive()));
        EXPECT_EQ(file.getNumTimeSamplings(), b.archive().getNumTimeSamplings());
        // Same input, same bytes.
        EXPECT_EQ(Alembic::Ogawa::writeOgawa(b), bytes);
    }
}

TEST(OgawaWriter, RewritingAReadFileKeepsItsContents) {
    for (const char* file : {"cube.abc", "curves1.abc", "polyMesh1.abc", "layerObjB.abc"}) {
        std::string path = std::string(KOVA_SOURCE_DIR) + "/platform/alembic/testdata/" + file;
        // This index comes from a file and not from a builder, so the writer has to fetch sample
        // datums through the reader's byte source.
        auto index = Alembic::Ogawa::indexOgawa(
            std::make_shared<Alembic::Ogawa::FileByteSource>(path), path);
        // Opened from the same index that is written next, so both sides of the comparison start
        // from the same data.
        IArchive original(Alembic::AbcCoreAbstract::openArchiveIndex(index), kWrapExisting);
        IArchive rewritten = reread(Alembic::Ogawa::writeOgawa(*index));
        EXPECT_EQ(contents(rewritten), contents(original)) << file;
    }
}

TEST(OgawaWriter, PresetShapes) {
    ArchiveBuilder b;
    buildPreset("all", b);
    IArchive a = reread(Alembic::Ogawa::writeOgawa(b));
    IObject top = a.getTop();
    EXPECT_EQ(a.getNumTimeSamplings(), 2u); // the default and the 24 fps frames, shared
    IXform x(IObject(top, "cube_xform"), kWrapExisting);
    ASSERT_TRUE(x.valid());
    EXPECT_EQ(x.getSchema().getNumSamples(), 24u);
    // The translation is the first operation and moves 0.25 per frame, so channel 0 at sample 4 is
    // 0.25 * 4 = 1.0, exact in binary floating point.
    EXPECT_EQ(x.getSchema().getValue(ISampleSelector(index_t{4}))[0].getChannelValue(0), 1.0);
    ISubD subd(IObject(top, "subd_cube"), kWrapExisting);
    ASSERT_TRUE(subd.valid());
    // Three creases of two points each.
    EXPECT_EQ(subd.getSchema().getValue().getCreaseIndices()->size(), 6u);
    EXPECT_EQ((*subd.getSchema().getValue().getCornerSharpnesses())[0], 10.0f);
    ICurves hair(IObject(top, "hair"), kWrapExisting);
    EXPECT_EQ(hair.getSchema().getValue().getNumCurves(), 4u);
    // Four strands of five points, one width per point.
    EXPECT_EQ(hair.getSchema().getWidthsParam().getIndexedValue().getVals()->size(), 20u);
    // The strand sizes are given once while the positions change with the frame.
    EXPECT_EQ(hair.getSchema().getTopologyVariance(), kHomogenousTopology);
    IPoints points(IObject(top, "particles"), kWrapExisting);
    auto ids = points.getSchema().getValue(ISampleSelector(index_t{3})).getIds();
    // Frame 3 holds ids 3 to 7.
    EXPECT_EQ((*ids)[0], 3u);
    Digest left;
    Digest right;
    ASSERT_TRUE(IObject(IObject(top, "left"), "mesh").getPropertiesHash(left));
    ASSERT_TRUE(IObject(IObject(top, "right"), "mesh").getPropertiesHash(right));
    // The cubes are equal and the differing translations sit on the parent transforms, so the mesh
    // digests must agree.
    EXPECT_EQ(left, right);
    IObject again(top, "left_again");
    EXPECT_EQ(again.instanceSourcePath(), "/left");
    // The instance was built without children. Its child is found through the source "/left", yet
    // its full name must lie under the instance's own path.
    EXPECT_EQ(again.getChild(0).getFullName(), "/left_again/mesh");
    IPolyMesh dressed(IObject(IObject(top, "dressed"), "mesh"), kWrapExisting);
    std::vector<std::string> sets;
    dressed.getSchema().getFaceSetNames(sets);
    // Also checks the order, which is that of the addFaceSet calls.
    EXPECT_EQ(sets, (std::vector<std::string>{"top_faces", "side_faces"}));
    EXPECT_TRUE(dressed.getSchema().getUVsParam().isIndexed());
    ICompoundProperty arb = dressed.getSchema().getArbGeomParams();
    ASSERT_TRUE(arb.valid());
    // The scope is carried by the property's metadata, so this also checks that the metadata
    // survived the table.
    EXPECT_EQ(GetGeometryScope(arb.getPropertyHeader("shop_materialpath")->getMetaData()),
              kUniformScope);
    EXPECT_TRUE(IStringGeomParam(arb, "shop_materialpath").isIndexed());
}

} // namespace
