/*
 * Exercises by-name parameter access against real host parameter blocks. Two descriptors get their
 * parameters during static initialisation, the host builds a block from each for the probe
 * component, and the component's findParam searches them in order. Reported failures end up as
 * text in the probe's list, so a test can compare the neutral answer and the message together. The
 * fixture makes a new component for each test and resets the host scene after it, so neither
 * values nor reports carry over.
 */
#include "fluid/grid/torvane_params_max.h"

#include "fluid/util/trn_string.h"
#include "platform/host/classdesc.h"
#include "platform/host/control.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

class GridDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"ParamsProbe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x51a7, 0x9e01); }
    const MCHAR* Category() override { return u""; }
};
// Must stand above the two block descriptors: statics in one source file are constructed from top
// to bottom, and both descriptors are handed this object in their constructors.
GridDesc gridDesc;

// Two blocks with names of the grid's rows: every kind and table kind in the first, the
// preview names only in the second.
ParamBlockDesc2 rendDesc(0, u"Rend PB", 0, &gridDesc, P_AUTO_CONSTRUCT, 0);
// With P_AUTO_CONSTRUCT the last argument is the reference slot, so this block arrives in
// blocks[1] and the one above in blocks[0], which is also the order findParam searches.
ParamBlockDesc2 previewDesc(1, u"preview PB", 0, &gridDesc, P_AUTO_CONSTRUCT, 1);

bool declare() {
    rendDesc.AddParam(35, u"rendstep", TYPE_INT, P_ANIMATABLE, 0, p_default, 50, p_end);
    rendDesc.AddParam(56, u"surflevel", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.5f, p_end);
    rendDesc.AddParam(30, u"simple_color", TYPE_POINT3, P_ANIMATABLE, 0, p_default,
                      Point3(1, 0.5f, 0.25f), p_end);
    rendDesc.AddParam(376, u"usrchmap", TYPE_STRING, 0, 0, p_end);
    rendDesc.AddParam(261, u"fadeobj", TYPE_INODE, 0, 0, p_end);
    rendDesc.AddParam(77, u"stex", TYPE_TEXMAP, 0, 0, p_end);
    rendDesc.AddParam(448, u"epower_t.epower_t_p", TYPE_FLOAT_TAB, 2, P_VARIABLE_SIZE, 0, p_default,
                      0.25f, p_end);
    rendDesc.AddParam(450, u"epower_t.epower_t_i", TYPE_INT_TAB, 0, P_VARIABLE_SIZE, 0, p_end);
    rendDesc.AddParam(449, u"ecolor_t.ecolor_tc", TYPE_POINT3_TAB, 0, P_VARIABLE_SIZE, 0, p_end);
    rendDesc.AddParam(500, u"prt_names", TYPE_STRING_TAB, 0, P_VARIABLE_SIZE, 0, p_end);
    rendDesc.AddParam(501, u"maps", TYPE_TEXMAP_TAB, 0, P_VARIABLE_SIZE, 0, p_end);
    previewDesc.AddParam(432, u"gpu_viewport", TYPE_BOOL, 0, 0, p_default, 1, p_end);
    previewDesc.AddParam(437, u"gpu_lightnodes", TYPE_INODE_TAB, 0, P_VARIABLE_SIZE, 0, p_end);
    return true;
}
// Runs declare() before any test starts and after the descriptors above are constructed. A
// component built earlier would get blocks without these parameters.
const bool declared = declare();

// A component over the two blocks that finds a name the way the grid's render component does
// and records every failure report.
class ProbeComponent : public ReferenceMaker, public TorvaneParamsMax {
public:
    ProbeComponent() { gridDesc.MakeAutoParamBlocks(this); }
    // References are dropped here because the host reaches them through the virtual GetReference
    // and SetReference; in a base destructor these overrides would no longer be in effect.
    ~ProbeComponent() override { DeleteAllRefs(); }
    int NumRefs() override { return 2; }
    RefTargetHandle GetReference(int i) override { return blocks[i]; }
    void SetReference(int i, RefTargetHandle r) override {
        blocks[i] = static_cast<IParamBlock2*>(r);
    }

    // Id 0 passes the >= 0 test as a valid id, so a miss is told apart by the null block, not by
    // the returned 0. If both blocks held a name, the first would win.
    ParamID findParam(const char* name, IParamBlock2*& block) override {
        for (IParamBlock2* b : blocks) {
            const ParamID id = getParamIdByName(b, name);
            if (id >= 0) {
                block = b;
                return id;
            }
        }
        block = nullptr;
        return 0;
    }
    void reportFailure(const char* format, const char* name, int index) override {
        char text[256];
        // Formats without an index slot ignore the extra argument, which the printf rules allow.
        // The size limit cuts the text to 255 characters, so the 100000-character name below can't
        // overrun it.
        std::snprintf(text, sizeof text, format, name ? name : "(null)", index);
        reports.push_back(text);
    }

    IParamBlock2* blocks[2] = {nullptr, nullptr};
    std::vector<std::string> reports;
};

class ByName : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(declared); }
    // Also runs when an ASSERT ends a test early, so animate mode can't stay on for the next one.
    // The component is still alive here, since the fixture's members are destroyed after TearDown.
    void TearDown() override {
        AnimateOff();
        KovaHost::HostCore::instance().resetScene();
    }
    ProbeComponent c;
};

TEST_F(ByName, FindsNamesInEitherBlockAndAnswersNeutralValuesOtherwise) {
    EXPECT_EQ(c.getInt("rendstep", 0.0, 0), 50);
    EXPECT_EQ(c.getInt("gpu_viewport", 0.0, 0), 1); // found after "Rend PB" misses
    EXPECT_TRUE(c.reports.empty());

    EXPECT_EQ(c.getInt("no_such", 0.0, 0), 0);
    EXPECT_TRUE(c.reports.empty()) << "getInt never reports";
    EXPECT_EQ(c.getFloat("no_such", 0.0, 3), 0.0f);
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_EQ(c.reports[0], "Get no_such[3]:NOT FOUND\n");

    c.reports.clear();
    float out[3] = {7, 7, 7};
    EXPECT_EQ(c.getPoint3(out, "no_such", 0.0, 0), out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    TRNUtils::TrnString s("old");
    EXPECT_STREQ(c.getString(s, "no_such", 0.0, 0).c_str(), "");
    EXPECT_EQ(c.getTexmap("no_such", 0.0, 0), nullptr);
    EXPECT_EQ(c.getNode("no_such", 0.0, 0), nullptr);
    EXPECT_EQ(c.count("no_such"), 0);
    EXPECT_EQ(c.setFloat("no_such", 0.0, 1.0f, 2), 0);
    EXPECT_EQ(c.setCount("no_such", 4), 0);
    EXPECT_EQ(c.deleteEntries("no_such", 0, 1), 0);
    EXPECT_EQ(c.appendFloat("no_such", 2, 1.0f), 0);
    c.reset("no_such", 1);
    // One entry for each call above, in call order. The append asked for two entries but reports
    // once, and the texts for count, delete and append carry no index.
    const std::vector<std::string> expected = {
        "Get no_such[0]:NOT FOUND\n",    "Get no_such[0]:NOT FOUND\n", "Get no_such[0]:NOT FOUND\n",
        "Get no_such[0]:NOT FOUND\n",    "Count no_such:NOT FOUND\n",  "Set no_such[2]:NOT FOUND\n",
        "Set Count no_such:NOT FOUND\n", "Delete no_such:NOT FOUND\n", "Append no_such:NOT FOUND\n",
        "Reset no_such[1]:NOT FOUND\n"};
    EXPECT_EQ(c.reports, expected);
}

TEST_F(ByName, EveryKindRoundTrips) {
    EXPECT_EQ(c.setFloat("surflevel", 0.0, 0.75f, 0), 1);
    EXPECT_EQ(c.getFloat("surflevel", 0.0, 0), 0.75f);

    float rgb[3] = {0, 0, 0};
    c.getPoint3(rgb, "simple_color", 0.0, 0);
    EXPECT_EQ(rgb[1], 0.5f);
    const float v[3] = {0.1f, 0.2f, 0.3f};
    EXPECT_EQ(c.setPoint3("simple_color", 0.0, v, 0), 1);
    EXPECT_EQ(c.getPoint3(rgb, "simple_color", 0.0, 0)[2], 0.3f);

    // The last two bytes are one UTF-8 character, so the text has to survive conversion to the
    // host's wide characters and back.
    EXPECT_EQ(c.setString("usrchmap", 0.0, "a=b \xc3\xa9", 0), 1);
    TRNUtils::TrnString s;
    EXPECT_STREQ(c.getString(s, "usrchmap", 0.0, 0).c_str(), "a=b \xc3\xa9");

    INode* node = KovaHost::HostCore::instance().CreateObjectNode(nullptr);
    EXPECT_EQ(c.setNode("fadeobj", 0.0, node, 0), 1);
    EXPECT_EQ(c.getNode("fadeobj", 0.0, 0), node);

    EXPECT_EQ(c.count("epower_t.epower_t_p"), 2);
    EXPECT_EQ(c.getFloat("epower_t.epower_t_p", 0.0, 1), 0.25f);
    EXPECT_EQ(c.deleteEntries("epower_t.epower_t_p", 0, 1), 1);
    EXPECT_EQ(c.count("epower_t.epower_t_p"), 1);
    const float p[3] = {1, 2, 3};
    // An append answers the count before it, which is the index of its first new entry: 0 for the
    // empty table, then 2. The third entry is therefore read at index 2.
    EXPECT_EQ(c.appendPoint3("ecolor_t.ecolor_tc", 2, p), 0);
    EXPECT_EQ(c.appendPoint3("ecolor_t.ecolor_tc", 1, p), 2);
    EXPECT_EQ(c.getPoint3(rgb, "ecolor_t.ecolor_tc", 0.0, 2)[1], 2.0f);
    EXPECT_EQ(c.appendString("prt_names", 2, "smoke"), 0);
    EXPECT_STREQ(c.getString(s, "prt_names", 0.0, 1).c_str(), "smoke");
    EXPECT_EQ(c.appendInt("epower_t.epower_t_i", 3, 7), 0);
    EXPECT_EQ(c.getInt("epower_t.epower_t_i", 0.0, 2), 7);
    EXPECT_EQ(c.appendTexmap("maps", 2, nullptr), 0);
    EXPECT_EQ(c.count("maps"), 2);
    EXPECT_EQ(c.appendFloat("epower_t.epower_t_p", 0, 1.0f), 1) << "no append for 0 times";
    EXPECT_EQ(c.appendFloat("epower_t.epower_t_p", -5, 1.0f), 1);
    EXPECT_EQ(c.count("epower_t.epower_t_p"), 1);

    c.setFloat("surflevel", 0.0, 3.0f, 0);
    c.reset("surflevel", 0);
    EXPECT_EQ(c.getFloat("surflevel", 0.0, 0), 0.5f);
    EXPECT_TRUE(c.reports.empty());
}

TEST_F(ByName, ReadsRoundToTheNearestTickAndWritesTruncate) {
    // Keys go in through the block itself, so the two reads test only the getter's rounding: 0.5 +
    // 0.5 floors to 1, 0.49 + 0.5 floors to 0.
    PB2Value k;
    k.i = 10;
    ASSERT_TRUE(c.blocks[0]->SetKey(35, 0, k));
    k.i = 20;
    ASSERT_TRUE(c.blocks[0]->SetKey(35, 1, k));
    EXPECT_EQ(c.getInt("rendstep", 0.5, 0), 20) << "a read at 0.5 reads tick 1";
    EXPECT_EQ(c.getInt("rendstep", 0.49, 0), 10);

    // In animate mode a set makes a key at the written tick, so tick 0 becomes 30 while tick 1
    // keeps its 20. Reading back through the block keeps the getter's rounding out of the result.
    AnimateOn();
    EXPECT_EQ(c.setInt("rendstep", 0.5, 30, 0), 1);
    AnimateOff();
    EXPECT_EQ(c.blocks[0]->GetInt(35, 0), 30) << "a write at 0.5 writes tick 0";
    EXPECT_EQ(c.blocks[0]->GetInt(35, 1), 20);

    // Far beyond single precision: 2^24 + 0.75 ticks reads tick 2^24 + 1.
    const TimeValue far = 1 << 24;
    // 2^24 + 0.75 + 0.5 floors to 16777217, which a float can't hold because its spacing there is
    // 2. Rounding in single precision would land on 2^24 and read 1.
    k.i = 1;
    ASSERT_TRUE(c.blocks[0]->SetKey(35, far, k));
    k.i = 2;
    ASSERT_TRUE(c.blocks[0]->SetKey(35, far + 1, k));
    EXPECT_EQ(c.getInt("rendstep", double(far) + 0.75, 0), 2);
    EXPECT_EQ(TorvaneParamsMax::readTick(double(far) + 0.75), far + 1);
    // Truncation takes -0.5 to 0, where a floor would give -1. Times past the int range must
    // clamp, since converting such a double to int is undefined.
    EXPECT_EQ(TorvaneParamsMax::writeTick(-0.5), 0);
    EXPECT_EQ(TorvaneParamsMax::readTick(1e300), INT_MAX);
    EXPECT_EQ(TorvaneParamsMax::readTick(-1e300), INT_MIN);
}

TEST_F(ByName, TablesAndRefusals) {
    INode* node = KovaHost::HostCore::instance().CreateObjectNode(nullptr);
    EXPECT_EQ(c.appendNode("gpu_lightnodes", 3, node), 0);
    EXPECT_EQ(c.count("gpu_lightnodes"), 3);
    EXPECT_EQ(c.appendNode("gpu_lightnodes", 1, nullptr), 3) << "answers the count before";
    // The node sits at 0, 1 and 2 and the null at 3, so 0 shows that the first match is the
    // answer. The next check passes an address no entry holds.
    EXPECT_EQ(c.findNodeInTable("gpu_lightnodes", node), 0);
    EXPECT_EQ(c.findNodeInTable("gpu_lightnodes", reinterpret_cast<INode*>(&c)), -1);
    EXPECT_EQ(c.findNodeInTable("no_such", node), -1);

    EXPECT_EQ(c.setCount("no_such", 2), 0);
    EXPECT_EQ(c.setCount("epower_t.epower_t_p", 4), 1);
    EXPECT_EQ(c.setCount("epower_t.epower_t_p", -1), 0);
    EXPECT_EQ(c.setCount("epower_t.epower_t_p", (1 << 24) + 1), 0);
    EXPECT_EQ(c.count("epower_t.epower_t_p"), 4);

    // Out of range: refused, nothing stored.
    EXPECT_EQ(c.setFloat("epower_t.epower_t_p", 0.0, 9.0f, 4), 0);
    EXPECT_EQ(c.setFloat("epower_t.epower_t_p", 0.0, 9.0f, -1), 0);
    EXPECT_EQ(c.count("epower_t.epower_t_p"), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(c.getFloat("epower_t.epower_t_p", 0.0, i), 9.0f);
    }
    EXPECT_EQ(c.getFloat("epower_t.epower_t_p", 0.0, 99), 0.0f);
    // The wrong kind is the host's refusal, and the first refused append ends the loop.
    EXPECT_EQ(c.setString("surflevel", 0.0, "x", 0), 0);
    // An int doesn't fit a node table. With INT_MAX repeats the call ends quickly only because it
    // stops at the first refusal, and 4 is the count before it: three nodes and the null.
    EXPECT_EQ(c.appendInt("gpu_lightnodes", INT_MAX, 5), 4);
    EXPECT_EQ(c.count("gpu_lightnodes"), 4);

    // The base class's answers for the component operations.
    EXPECT_EQ(c.resetParams(0, 1), 0);
    EXPECT_EQ(c.isResettableParam("rendstep"), 0);
    EXPECT_EQ(c.getPhysicalScale(0.0), 1500.0f);
    EXPECT_EQ(c.getDensityScale(), 1.0f);
}

TEST_F(ByName, WideNamesOfAnyFormAnswerWithoutACrash) {
    EXPECT_EQ(c.getInt(u"rendstep", 0.0, 0), 50);
    EXPECT_EQ(c.count(static_cast<const MCHAR*>(nullptr)), 0);
    EXPECT_EQ(c.getInt(static_cast<const MCHAR*>(nullptr), 0.0, 0), 0);
    EXPECT_EQ(c.getFloat(u"", 0.0, 0), 0.0f);
    // A surrogate without its partner is not valid UTF-16; it reaches the report as U+FFFD, the
    // bytes ef bf bd, instead of ending the name.
    const std::u16string lone = u"rend\xD800step";
    EXPECT_EQ(c.getFloat(lone.c_str(), 0.0, 0), 0.0f);
    const std::u16string longName(100000, u'x');
    EXPECT_EQ(c.getFloat(longName.c_str(), 0.0, 0), 0.0f);
    float out[3] = {1, 1, 1};
    c.getPoint3(out, longName.c_str(), 0.0, 0);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(c.getNode(longName.c_str(), 0.0, 0), nullptr);
    EXPECT_EQ(c.getTexmap(u"stex", 0.0, 0), nullptr);
    EXPECT_EQ(c.count(u"epower_t.epower_t_p"), 2);
    ASSERT_EQ(c.reports.size(), 6u);
    EXPECT_EQ(c.reports[0], "Count (null):NOT FOUND\n");
    EXPECT_EQ(c.reports[2], "Get rend\xef\xbf\xbdstep[0]:NOT FOUND\n");
    EXPECT_EQ(c.getFloat(static_cast<const char*>(nullptr), 0.0, 0), 0.0f);
    EXPECT_EQ(TorvaneParamsMax::getParamIdByName(nullptr, "rendstep"), -1);
    EXPECT_EQ(TorvaneParamsMax::getParamIdByName(c.blocks[0], nullptr), -1);
    EXPECT_EQ(TorvaneParamsMax::getParamIdByName(c.blocks[1], "rendstep"), -1);
    EXPECT_EQ(TorvaneParamsMax::getParamIdByName(c.blocks[1], "gpu_lightnodes"), 437);
}

} // namespace
