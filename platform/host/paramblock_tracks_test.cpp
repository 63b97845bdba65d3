// Controllers of animatable parameters, transient values and the kept flags.
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/paramblock.h"
#include "platform/host/scene_file.h"
#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using KovaHost::HostCore;

// The descriptor the parameter blocks below attach to. Create answers null because the tests build
// their owners directly with new, and the class id has to stay equal to the one TrackOwner
// reports.
class TrackDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"TrackProbe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56FB30, 1); }
    const MCHAR* Category() override { return u""; }
};
TrackDesc trackDesc;

enum : ParamID {
    t_size = 0,
    t_count = 1,
    t_label = 2,
    t_scratch = 3,
    t_colour = 4,
    t_legacy = 5,
    t_map = 6,
    t_target = 7,
};

// With P_AUTO_CONSTRUCT and reference number 0, MakeAutoParamBlocks builds a block from this
// descriptor and hands it to the owner. It takes the address of trackDesc, which is defined above
// it so that static initialisation, which follows definition order within a file, has built it
// first.
ParamBlockDesc2 trackParams(0, u"TrackParams", 0, &trackDesc, P_AUTO_CONSTRUCT, 0);
// The rows are added during static initialisation. The && chain stops at the first refused row,
// which leaves trackDeclared false and makes SetUp fail. The tests count on this mix: three
// P_ANIMATABLE rows give three sub-anims, and one map plus one node row give two references.
const bool trackDeclared =
    trackParams.AddParam(t_size, u"size", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 1.0f, p_end) &&
    trackParams.AddParam(t_count, u"count", TYPE_INT, P_ANIMATABLE, 0, p_default, 2, p_end) &&
    trackParams.AddParam(t_label, u"label", TYPE_STRING, 0, 0, p_default, u"x", p_end) &&
    trackParams.AddParam(t_scratch, u"scratch", TYPE_FLOAT_TAB, 3, P_TRANSIENT | P_INVISIBLE, 0,
                         p_end) &&
    trackParams.AddParam(t_colour, u"colour", TYPE_POINT3, P_ANIMATABLE, 0, p_default,
                         Point3(1, 0.5f, 0.25f), p_end) &&
    trackParams.AddParam(t_legacy, u"legacy", TYPE_FLOAT, P_OBSOLETE, 0, p_end) &&
    trackParams.AddParam(t_map, u"map", TYPE_TEXMAP, 0, 0, p_end) &&
    trackParams.AddParam(t_target, u"target", TYPE_INODE, 0, 0, p_end);

class TrackOwner : public GeomObject {
public:
    // The block member's null initialiser runs before this body, so the pointer stored through
    // SetReference during construction is kept.
    TrackOwner() { trackDesc.MakeAutoParamBlocks(this); }
    Class_ID ClassID() override { return Class_ID(0x4B56FB30, 1); }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int) override { return block; }
    // The index is ignored because NumRefs answers 1. The cast is unchecked and relies on the
    // parameter block being the sole reference this owner is given.
    void SetReference(int, RefTargetHandle r) override { block = static_cast<IParamBlock2*>(r); }
    IParamBlock2* block = nullptr;
};

class Tracks : public ::testing::Test {
protected:
    // Animate mode is global, so it is switched off first; otherwise setting a plain value could
    // write a key. The range runs from frame 0 to frame 100, expressed in ticks.
    void SetUp() override {
        ASSERT_TRUE(trackDeclared);
        AnimateOff();
        a = new TrackOwner;
        b = new TrackOwner;
        HostCore::instance().CreateObjectNode(a);
        HostCore::instance().CreateObjectNode(b);
        HostCore::instance().setAnimRange(Interval(0, 100 * GetTicksPerFrame()));
    }
    // Runs even when an ASSERT ends a test early, so neither Animate mode nor scene contents carry
    // over into the next test.
    void TearDown() override {
        AnimateOff();
        HostCore::instance().resetScene();
    }
    // Sets a value with Animate on, so it becomes a key at t instead of a constant. The first key
    // away from frame 0 on an unkeyed track yields two keys, which is why later tests expect
    // NumKeys to be 2 after one call.
    static void key(IParamBlock2* block, ParamID id, TimeValue t, float v) {
        AnimateOn();
        block->SetValue(id, t, v);
        AnimateOff();
    }
    TrackOwner* a = nullptr;
    TrackOwner* b = nullptr;
};

TEST_F(Tracks, SubAnimsAreTheAnimatableParametersInOrder) {
    IParamBlock2* block = a->block;
    ASSERT_EQ(block->NumSubs(), 3);
    EXPECT_EQ(block->SubAnimName(0), MSTR(u"size"));
    EXPECT_EQ(block->SubAnimName(1), MSTR(u"count"));
    EXPECT_EQ(block->SubAnimName(2), MSTR(u"colour"));
    EXPECT_EQ(block->SubAnim(0), block->GetController(t_size));
    // Index 3 is one past the last of the three sub-anims and must answer null.
    EXPECT_EQ(block->SubAnim(3), nullptr);
    EXPECT_EQ(block->GetController(t_label), nullptr);
    auto* size = static_cast<Control*>(block->SubAnim(0));
    EXPECT_EQ(size->SuperClassID(), CTRL_FLOAT_CLASS_ID);
    EXPECT_EQ(block->GetController(t_colour)->SuperClassID(), CTRL_POINT3_CLASS_ID);
    // A controller exists before any key does; it then simply answers the declared default, 1.0.
    EXPECT_FALSE(size->IsAnimated());
    float v = 0;
    Interval valid = FOREVER;
    size->GetValue(0, &v, valid);
    EXPECT_EQ(v, 1.0f);
}

TEST_F(Tracks, DeleteKeysKeepsTheValueAtTheRangeStart) {
    IParamBlock2* block = a->block;
    key(block, t_size, 0, 2.0f);
    key(block, t_size, 10 * GetTicksPerFrame(), 6.0f);
    // The range start moves to frame 5, halfway between the key of 2 at frame 0 and the key of 6
    // at frame 10. Deleting the keys must therefore leave (2 + 6) / 2 = 4 as the constant, read
    // alike at frame 0 and frame 50.
    HostCore::instance().setAnimRange(Interval(5 * GetTicksPerFrame(), 100 * GetTicksPerFrame()));
    Control* c = block->GetController(t_size);
    EXPECT_EQ(c->NumKeys(), 2);
    c->DeleteKeys(TRACK_DOALL);
    EXPECT_EQ(c->NumKeys(), 0);
    EXPECT_EQ(block->GetFloat(t_size, 0), 4.0f);
    EXPECT_EQ(block->GetFloat(t_size, 50 * GetTicksPerFrame()), 4.0f);
    // A preset's "delete, then set" sets; the track forgot nothing it should keep.
    EXPECT_TRUE(block->SetValue(t_size, 0, 7.0f));
    // With no keys and Animate off, the value set at time 0 is a constant, so it also holds at
    // frame 30.
    EXPECT_EQ(block->GetFloat(t_size, 30 * GetTicksPerFrame()), 7.0f);
    // Through the block: every parameter's keys.
    key(block, t_count, 20 * GetTicksPerFrame(), 9.0f);
    block->DeleteKeys(TRACK_DOALL);
    EXPECT_EQ(block->GetController(t_count)->NumKeys(), 0);
}

TEST_F(Tracks, AssignCopiesValuesOrIndependentKeys) {
    // A constant source: its value.
    b->block->SetValue(t_size, 0, 3.5f);
    ASSERT_TRUE(a->block->Assign(t_size, b->block, t_size));
    EXPECT_FALSE(a->block->GetController(t_size)->IsAnimated());
    EXPECT_EQ(a->block->GetFloat(t_size, 0), 3.5f);
    // An animated source: a copy of its keys, independent of later changes.
    key(b->block, t_size, 10 * GetTicksPerFrame(), 8.0f);
    ASSERT_TRUE(a->block->Assign(t_size, b->block, t_size));
    EXPECT_EQ(a->block->GetController(t_size)->NumKeys(), 2);
    // Keying an existing time replaces that key in b. The copy in a must still read 8, which shows
    // that Assign shares no track between the blocks.
    key(b->block, t_size, 10 * GetTicksPerFrame(), 100.0f);
    EXPECT_EQ(a->block->GetFloat(t_size, 10 * GetTicksPerFrame()), 8.0f);
    EXPECT_EQ(b->block->GetFloat(t_size, 10 * GetTicksPerFrame()), 100.0f);
    // Types must agree.
    EXPECT_FALSE(a->block->Assign(t_size, b->block, t_label));
    // No row declares id 99, so an unknown source is refused just like one of the wrong type.
    EXPECT_FALSE(a->block->Assign(t_size, b->block, 99));
}

TEST_F(Tracks, ControllersCopyAndANewDefaultFloatController) {
    Control* fresh = NewDefaultFloatController();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->SuperClassID(), CTRL_FLOAT_CLASS_ID);
    EXPECT_EQ(fresh->NumKeys(), 0);
    key(b->block, t_size, 20 * GetTicksPerFrame(), 5.0f);
    // Copy brings over both keys of the source track, so the controller that started with none now
    // has two.
    fresh->Copy(b->block->GetController(t_size));
    EXPECT_EQ(fresh->NumKeys(), 2);
    ASSERT_TRUE(a->block->SetController(t_size, 0, fresh));
    EXPECT_EQ(a->block->GetFloat(t_size, 20 * GetTicksPerFrame()), 5.0f);
    // Another kind of track is refused.
    EXPECT_FALSE(a->block->SetController(t_colour, 0, fresh));
    fresh->DeleteThis();
}

TEST_F(Tracks, TransientValuesHoldAndAreNotSaved) {
    IParamBlock2* block = a->block;
    // The count comes from the table size given right after the type in the AddParam row.
    ASSERT_EQ(block->Count(t_scratch), 3);
    // The last argument is the table index and the 0 before the value is the time, so this writes
    // the second of three entries.
    ASSERT_TRUE(block->SetValue(t_scratch, 0, 20.0f, 1));
    EXPECT_EQ(block->GetFloat(t_scratch, 0, 1), 20.0f);
    const ParamDef& def = trackParams.GetParamDef(t_scratch);
    EXPECT_EQ(def.flags, P_TRANSIENT | P_INVISIBLE);
    EXPECT_EQ(trackParams.GetParamDef(t_legacy).flags, P_OBSOLETE);
    EXPECT_EQ(P_INVISIBLE, 0x10);
    EXPECT_NE(P_RESET_DEFAULT, P_INVISIBLE);
}

// Rows as AddParam declares them: what the descriptor keeps of each.
TEST(ParamRows, ControlsScalesAndEnableLists) {
    // Both locals are static, and desc comes first because rows keeps its address; statics are
    // destroyed in reverse order, so desc outlives rows.
    static TrackDesc desc;
    static ParamBlockDesc2 rows(5, u"Rows", 0, &desc, 0, 0);
    ASSERT_TRUE(rows.AddParam(0, u"tint", TYPE_POINT3, 0, 0, p_ui, TYPE_COLORSWATCH, 10, p_end));
    // A point spinner takes three pairs of control ids, one per component, here 11 to 16, and then
    // the step. The arguments are variadic, so their number and types must match what the row's
    // type calls for.
    ASSERT_TRUE(rows.AddParam(1, u"offset", TYPE_POINT3, 0, 0, p_ui, TYPE_SPINNER, EDITTYPE_FLOAT,
                              11, 12, 13, 14, 15, 16, 0.1f, p_end));
    // A float takes a single pair, and p_end follows at once without a step, so the step must come
    // out as SPIN_AUTOSCALE.
    ASSERT_TRUE(rows.AddParam(2, u"size", TYPE_FLOAT, 0, 0, p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, 17,
                              18, p_end));
    // The 2 after p_enable_ctrls says how many parameter ids follow, here 0 and 1; p_enabled then
    // starts the next tag.
    ASSERT_TRUE(rows.AddParam(3, u"use", TYPE_BOOL, 0, 0, p_ui, TYPE_SINGLECHECKBOX, 19,
                              p_enable_ctrls, 2, 0, 1, p_enabled, FALSE, p_end));
    ASSERT_TRUE(rows.AddParam(4, u"map", TYPE_TEXMAP, 0, 0, p_ui, TYPE_TEXMAPBUTTON, 20, p_end));
    ASSERT_TRUE(rows.AddParam(5, u"old", TYPE_FLOAT, P_OBSOLETE, 0, p_end));
    EXPECT_EQ(rows.GetParamDef(0).ui.kind, TYPE_COLORSWATCH);
    EXPECT_EQ(rows.GetParamDef(1).ui.ctrlIds, (std::vector<int>{11, 12, 13, 14, 15, 16}));
    EXPECT_FLOAT_EQ(rows.GetParamDef(1).ui.step, 0.1f);
    EXPECT_EQ(rows.GetParamDef(2).ui.step, SPIN_AUTOSCALE);
    EXPECT_EQ(rows.GetParamDef(3).enableCtrls, (std::vector<ParamID>{0, 1}));
    EXPECT_FALSE(rows.GetParamDef(3).enabled);
    EXPECT_EQ(rows.GetParamDef(4).ui.kind, TYPE_TEXMAPBUTTON);
    EXPECT_EQ(rows.GetParamDef(5).flags, P_OBSOLETE);
    // The codes modules rely on.
    EXPECT_EQ(int(TYPE_COLORSWATCH), 4);
    EXPECT_EQ(int(TYPE_TEXMAPBUTTON), 8);
    for (int taken : {0, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 22}) {
        EXPECT_NE(int(TYPE_PICKNODEBUTTON), taken);
    }
    // Four spinner pairs are more than a point has.
    EXPECT_FALSE(rows.AddParam(6, u"wide", TYPE_POINT3, 0, 0, p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, 1,
                               2, 3, 4, 5, 6, 7, 8, 0.5f, p_end));
}

// A map value is a reference of the block, after its node slots.
TEST_F(Tracks, MapValuesAreReferencesAfterTheNodeSlots) {
    // The target is declared after the map, yet node slots come first: slot 0 is the target and
    // slot 1 the map.
    IParamBlock2* block = a->block;
    auto* map = new KovaHost::ConstantMap;
    HostCore::instance().addMap(map); // the scene keeps it alive
    ASSERT_EQ(block->NumRefs(), 2);
    ASSERT_TRUE(block->SetValue(t_map, 0, static_cast<Texmap*>(map)));
    EXPECT_EQ(block->GetTexmap(t_map), map);
    EXPECT_EQ(block->GetReference(1), map);
    EXPECT_EQ(block->GetReference(0), nullptr);
    EXPECT_EQ(block->slotType(1), TYPE_TEXMAP);
    EXPECT_EQ(block->slotType(0), TYPE_INODE);
    // The check after the map is cleared searches deps again, so Dependents has to answer the live
    // list, not a copy.
    const auto& deps = map->Dependents();
    EXPECT_NE(std::find(deps.begin(), deps.end(), block), deps.end());
    // A map is no float.
    EXPECT_FALSE(block->SetValue(t_size, 0, static_cast<Texmap*>(map)));
    ASSERT_TRUE(block->SetValue(t_map, 0, static_cast<Texmap*>(nullptr)));
    EXPECT_EQ(std::find(deps.begin(), deps.end(), block), deps.end());
    // A deleted map leaves a null entry.
    ASSERT_TRUE(block->SetValue(t_map, 0, static_cast<Texmap*>(map)));
    // The block must drop its pointer when the map goes. Neither map nor deps may be used after
    // this call.
    map->DeleteMe();
    EXPECT_EQ(block->GetTexmap(t_map), nullptr);
}

} // namespace
