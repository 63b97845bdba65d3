/*
 * Exercises the parameter utilities against real parameter blocks and a hand-made animatable tree.
 * Two static block descriptors get their parameters before the tests run; each test then has its
 * own owner object, whose constructor builds one block from each descriptor. The block tests set
 * values or keys and read them back, while the tree test logs which tracks were told to drop their
 * keys.
 */
#include "fluid/grid/param_utils.h"

#include "platform/host/classdesc.h"
#include "platform/host/control.h"
#include "platform/host/host_core.h"
#include "platform/host/interface.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Gives the block descriptors a class to belong to; Create returns null because no test makes an
// object through it.
class UtilDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"UtilProbe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x51a7, 0x9e04); }
    const MCHAR* Category() override { return u""; }
};
UtilDesc utilDesc;

// The last argument is the owner's reference slot that receives the block: 1 here, 3 for the
// second.
ParamBlockDesc2 firstDesc(0, u"Rend PB", 0, &utilDesc, P_AUTO_CONSTRUCT, 1);
ParamBlockDesc2 secondDesc(1, u"preview PB", 0, &utilDesc, P_AUTO_CONSTRUCT, 3);

bool declare() {
    firstDesc.AddParam(56, u"surflevel", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.5f, p_end);
    firstDesc.AddParam(57, u"solidbelow", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.25f, p_end);
    secondDesc.AddParam(432, u"gpu_viewport", TYPE_INT, 0, 0, p_default, 1, p_end);
    // Id 56 also belongs to surflevel in the first block, so an id means nothing without its
    // block.
    secondDesc.AddParam(56, u"prv_scale", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 2.0f, p_end);
    return true;
}
// Statics of one source file are initialised in order of definition, so this runs after both
// descriptors exist and before a test builds an owner.
const bool declared = declare();

// Blocks in slots 1 and 3; slots 0 and 2 are empty.
class UtilOwner : public ReferenceMaker {
public:
    UtilOwner() { utilDesc.MakeAutoParamBlocks(this); }
    // Released here because in the base destructor the overrides of NumRefs and SetReference would
    // no longer be reached.
    ~UtilOwner() override { DeleteAllRefs(); }
    int NumRefs() override { return 4; }
    RefTargetHandle GetReference(int i) override { return refs[i]; }
    void SetReference(int i, RefTargetHandle r) override { refs[i] = r; }
    IParamBlock2* block(int i) { return static_cast<IParamBlock2*>(refs[i == 0 ? 1 : 3]); }
    RefTargetHandle refs[4] = {nullptr, nullptr, nullptr, nullptr};
};

class ParamUtils : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(declared); }
    // The fixture's owner is still alive here; it is destroyed after the scene reset.
    void TearDown() override { KovaHost::HostCore::instance().resetScene(); }
    UtilOwner o;
};

TEST_F(ParamUtils, TheFirstBlockHoldingTheNameWins) {
    EXPECT_EQ(objectParamBlockCount(&o), 2);
    EXPECT_EQ(objectParamBlock(&o, 1), o.block(1));
    EXPECT_EQ(objectParamBlock(&o, 2), nullptr);
    IParamBlock2* block = nullptr;
    EXPECT_EQ(findParamInObjectBlocks(&o, u"solidbelow", block), 57);
    EXPECT_EQ(block, o.block(0));
    EXPECT_EQ(findParamInObjectBlocks(&o, u"gpu_viewport", block), 432);
    EXPECT_EQ(block, o.block(1));
    EXPECT_EQ(findParamInObjectBlocks(&o, u"missing", block), -1);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(findParamInObjectBlocks(nullptr, u"surflevel", block), -1);
    EXPECT_EQ(findParamInObjectBlocks(&o, nullptr, block), -1);

    ParamID id = 0;
    EXPECT_TRUE(findParamByName(u"prv_scale", &o, block, id));
    EXPECT_EQ(id, 56);
    EXPECT_EQ(block, o.block(1));
    EXPECT_FALSE(findParamByName(u"", &o, block, id));
    EXPECT_EQ(id, -1);
}

TEST_F(ParamUtils, CopyFloatParamTakesTheAnimationOrTheValue) {
    IParamBlock2* a = o.block(0);
    IParamBlock2* b = o.block(1);
    // Constant source: the value at 0, no keys.
    copyFloatParam(b, a, 56, 57, 0, 0);
    // 0.25 is the default of solidbelow, which replaces the 2.0 default of prv_scale.
    EXPECT_FLOAT_EQ(b->GetFloat(56, 0), 0.25f);
    EXPECT_EQ(b->KeyCount(56), 0);
    // Animated source: its keys, as a copy.
    PB2Value k;
    k.f = 1.0f;
    ASSERT_TRUE(a->SetKey(56, 0, k));
    k.f = 5.0f;
    ASSERT_TRUE(a->SetKey(56, 480, k));
    copyFloatParam(b, a, 56, 56, 0, 0);
    EXPECT_EQ(b->KeyCount(56), 2);
    EXPECT_FLOAT_EQ(b->GetFloat(56, 480), 5.0f);
    k.f = 7.0f;
    a->SetKey(56, 480, k);
    // The source key at 480 is now 7, yet the target still reads 5, so the two share no
    // controller.
    EXPECT_FLOAT_EQ(b->GetFloat(56, 480), 5.0f);
    copyFloatParam(nullptr, a, 56, 56, 0, 0);
}

// A tree of animatables that records whose keys were deleted.
struct Track : Animatable {
    Track(std::map<std::string, int>& log, std::string n) : deleted(log), name(std::move(n)) {}
    int NumSubs() override { return int(subs.size()); }
    Animatable* SubAnim(int i) override { return subs[size_t(i)]; }
    void DeleteKeys(DWORD flags) override {
        EXPECT_EQ(flags, TRACK_DOALL);
        ++deleted[name];
    }
    std::map<std::string, int>& deleted;
    std::string name;
    std::vector<Animatable*> subs;
};

TEST_F(ParamUtils, ClearAnimationDeletesKeysOnlyOnLeavesOnceEach) {
    std::map<std::string, int> deleted;
    Track root(deleted, "root"), left(deleted, "left"), right(deleted, "right");
    Track l1(deleted, "l1"), l2(deleted, "l2"), r1(deleted, "r1"), lone(deleted, "lone");
    // The null child checks that a missing sub-animatable is skipped.
    root.subs = {&left, nullptr, &right, &lone};
    left.subs = {&l1, &l2};
    right.subs = {&r1};
    clearAnimationRecursive(&root);
    // Root, left and right have sub-animatables, so they must not appear in the log at all.
    EXPECT_EQ(deleted, (std::map<std::string, int>{{"l1", 1}, {"l2", 1}, {"lone", 1}, {"r1", 1}}));
    clearAnimationRecursive(nullptr);

    // A block's tracks are its sub-animatables.
    PB2Value k;
    k.f = 2.0f;
    ASSERT_TRUE(o.block(0)->SetKey(56, 100, k));
    clearAnimationRecursive(o.block(0));
    EXPECT_EQ(o.block(0)->KeyCount(56), 0);
}

TEST_F(ParamUtils, FormatUniverseValueIsTheHostsText) {
    const MCHAR* host = GetCOREInterface()->FormatUniverseValue(12.5f);
    const std::u16string expected = host ? host : u"";
    EXPECT_EQ(formatUniverseValue(12.5f).str(), expected);
    EXPECT_FALSE(expected.empty());
}

} // namespace
