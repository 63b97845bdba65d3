/*
 * Checks layering through the factory, from archive names to the merged tree. One test reads two
 * archive files from the test data in both orders, one builds two small archives in memory to
 * cover the merge rules, and one mixes in paths that cannot be opened. Trees are compared as flat
 * lists of full names, so a wrong position fails a test just as a lost object does. The in-memory
 * archives must stay registered while the factory opens them by name.
 */
#include "kova_source_dir.h"
#include "platform/alembic/factory.h"
#include "platform/alembic/testing.h"
#include "platform/alembic/walk.h"

#include <gtest/gtest.h>

namespace {

using namespace Alembic::AbcTesting;
using Alembic::AbcCoreFactory::IFactory;

// The expected lists in the tests rely on the walk visiting a parent before its children and
// siblings in stored order.
std::vector<std::string> tree(const IArchive& a) {
    std::vector<std::string> out;
    forEachObject(a.getTop(), [&](const IObject& o) { out.push_back(o.getFullName()); });
    return out;
}

// The quiet policy lets a test look at valid() and the error text instead of catching an
// exception.
IArchive layered(const std::vector<std::string>& names, IFactory::CoreType& type) {
    IFactory factory;
    factory.setPolicy(ErrorHandler::kQuietNoopPolicy);
    return factory.getArchive(names, type);
}

std::string testdata(const std::string& name) {
    return std::string(KOVA_SOURCE_DIR) + "/platform/alembic/testdata/" + name;
}

TEST(Layered, PublicLayerFiles) {
    IFactory::CoreType type = IFactory::kUnknown;
    IArchive a = layered({testdata("layerObjA.abc"), testdata("layerObjB.abc")}, type);
    ASSERT_TRUE(a.valid()) << a.getErrorText();
    EXPECT_EQ(type, IFactory::kLayer);
    // A: /A/A /B/{A,B} /C/{A,B}; B: /A/{A/B, B}, /B replace=1 with /B/C, /C prune=1.
    EXPECT_EQ(tree(a),
              (std::vector<std::string>{"/", "/A", "/A/A", "/A/A/B", "/A/B", "/B", "/B/C"}));
    Digest d;
    // /A has parts in both files, so it has no digest. /A/B comes from the second file alone, and
    // /B was replaced and so is back to a single part; both keep theirs.
    EXPECT_FALSE(IObject(a.getTop(), "A").getPropertiesHash(d));
    EXPECT_TRUE(IObject(IObject(a.getTop(), "A"), "B").getPropertiesHash(d));
    EXPECT_TRUE(IObject(a.getTop(), "B").getPropertiesHash(d));

    IArchive reversed = layered({testdata("layerObjB.abc"), testdata("layerObjA.abc")}, type);
    // B first: A's children add to B's; nothing of A prunes or replaces.
    EXPECT_EQ(tree(reversed),
              (std::vector<std::string>{"/", "/A", "/A/A", "/A/A/B", "/A/B", "/B", "/B/C", "/B/A",
                                        "/B/B", "/C", "/C/A", "/C/B"}));
}

// Ties a registration to a scope, so the name is removed even when an ASSERT leaves the test early
// and cannot leak into another test.
struct Registered {
    explicit Registered(const std::string& n, const ArchiveBuilder& b) : name(n) {
        b.registerAs(name);
    }
    ~Registered() { unregisterArchive(name); }
    std::string name;
};

TEST(Layered, MergeRules) {
    ArchiveBuilder a;
    a.top().addChild("onlyA");
    auto& both = a.top().addChild("both");
    both.addChild("x");
    both.addChild("y");
    both.metaData().set("k", "fromA");
    auto& ap = both.properties();
    ap.scalar<Int32TPTraits>("value", {1});
    ap.scalar<Int32TPTraits>("keep", {5});
    ap.compound("group").scalar<Int32TPTraits>("first", {1});
    a.top().addChild("replaced").addChild("old");
    a.top().addChild("pruned").addChild("gone");

    ArchiveBuilder b;
    // Index 0 is the default sampling, so this returns 1. The merged archive must end up with the
    // same sampling for "value", which the time checks below confirm.
    uint32_t ts = b.addTimeSampling(TimeSampling(0.5, 10.0));
    auto& both2 = b.top().addChild("both");
    both2.addChild("z");
    // "x" exists in both archives, so it merges and gains "deep" instead of appearing twice.
    both2.addChild("x").addChild("deep");
    both2.metaData().set("k", "fromB");
    both2.metaData().set("extra", "1");
    auto& bp = both2.properties();
    bp.scalar<Int32TPTraits>("value", {2, 3}, ts);
    MetaData groupMd;
    groupMd.set("from", "B");
    bp.compound("group", groupMd).scalar<Int32TPTraits>("second", {2});
    b.top().addChild("onlyB");
    MetaData replace;
    replace.set("replace", "1");
    b.top().addChild("replaced", replace).addChild("new");
    MetaData prune;
    prune.set("prune", "1");
    b.top().addChild("pruned", prune);

    Registered ra("test://layer-a.abc", a);
    Registered rb("test://layer-b.abc", b);
    IFactory::CoreType type = IFactory::kUnknown;
    IArchive m = layered({ra.name, rb.name}, type);
    ASSERT_TRUE(m.valid()) << m.getErrorText();
    // "replaced" keeps its place ahead of "onlyB" but loses "old", and "pruned" is gone with its
    // child.
    EXPECT_EQ(tree(m), (std::vector<std::string>{"/", "/onlyA", "/both", "/both/x", "/both/x/deep",
                                                 "/both/y", "/both/z", "/replaced", "/replaced/new",
                                                 "/onlyB"}));
    IObject merged(m.getTop(), "both");
    EXPECT_EQ(merged.getMetaData().get("k"), "fromA");
    EXPECT_EQ(merged.getMetaData().get("extra"), "1");
    Digest d;
    EXPECT_FALSE(merged.getPropertiesHash(d));
    EXPECT_TRUE(IObject(m.getTop(), "onlyB").getPropertiesHash(d));

    ICompoundProperty props = merged.getProperties();
    ASSERT_EQ(props.getNumProperties(), 3u);
    // The second archive's "value" takes over the samples but stays in first place.
    EXPECT_EQ(props.getPropertyHeader(0).getName(), "value");
    IInt32Property value(props, "value");
    EXPECT_EQ(value.getNumSamples(), 2u);
    EXPECT_EQ(value.getValue(ISampleSelector(index_t{1})), 3);
    // The sampling starts at 10.0 with a step of 0.5, so sample 1 lies at 10.0 + 0.5 = 10.5.
    EXPECT_DOUBLE_EQ(value.getTimeSampling()->getSampleTime(1), 10.5);
    EXPECT_EQ(m.getTimeSampling(value.getTimeSamplingIndex())->getSampleTime(0), 10.0);
    EXPECT_EQ(IInt32Property(props, "keep").getValue(), 5);
    ICompoundProperty group(props, "group");
    EXPECT_EQ(group.getMetaData().get("from"), "B");
    EXPECT_EQ(group.getNumProperties(), 2u);
    EXPECT_EQ(IInt32Property(group, "first").getValue(), 1);
    EXPECT_EQ(IInt32Property(group, "second").getValue(), 2);
}

TEST(Layered, UnreadableLayersAreLeftOut) {
    ArchiveBuilder a;
    a.top().addChild("here");
    Registered ra("test://layer-only.abc", a);
    IFactory::CoreType type = IFactory::kUnknown;
    // One readable archive is enough. The reported type is still kLayer, since several names were
    // given.
    IArchive m = layered({"/nonexistent/x.abc", ra.name}, type);
    ASSERT_TRUE(m.valid());
    EXPECT_EQ(type, IFactory::kLayer);
    EXPECT_EQ(tree(m), (std::vector<std::string>{"/", "/here"}));
    IArchive none = layered({"/nonexistent/x.abc", "/nonexistent/y.abc"}, type);
    EXPECT_FALSE(none.valid());
    EXPECT_NE(none.getErrorText().find("none of the layered archives"), std::string::npos);
}

} // namespace
