/*
 * Exercises parameter blocks through a probe class: declaration, setting, animation keys,
 * references to nodes and the maps opened for editing. The validator, the accessor and the owner
 * each append to the shared events list, so a test can check the order of steps in a set and which
 * steps a refusal skips. The fixture clears that list, builds an Owner whose constructor obtains
 * its block from probeDesc, and puts it in the scene under a node. One test loads a module
 * instead, to see an accessor set a second parameter from within the first one's set.
 */
#include "platform/host/paramblock.h"

#include "platform/host/asset.h"
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/testing.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

// Shared by the whole file, so tests clear it right before the call they want to observe.
std::vector<std::string> events;

class ProbeDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"Probe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x77, 0x77); }
    const MCHAR* Category() override { return u""; }
};

class ProbeValidator : public PBValidator {
public:
    BOOL Validate(PB2Value& v) override {
        events.push_back("validate");
        // 13 is the one value refused. It reads the float member, so it fits float parameters
        // only.
        return v.f != 13.0f;
    }
};

// Four-argument Validate left to its default, which must call this one.
class OddOnly : public PBValidator {
public:
    // Comparing with 0 rather than 1 also accepts negative odd numbers, since -3 % 2 is -1 in C++.
    BOOL Validate(PB2Value& v) override { return v.i % 2 != 0; }
};

class ProbeAccessor : public PBAccessor {
public:
    void Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tab, TimeValue t) override {
        events.push_back("accessor " + std::to_string(id));
    }
};

// These objects and the descriptor below are constructed in the order written, so the declarations
// made by declare() can safely take their addresses.
ProbeDesc probeDesc;
ProbeValidator probeValidator;
ProbeAccessor probeAccessor;
OddOnly oddOnly;

// Declared 0, 1, 14, 13, with 15 sharing an internal name with 0.
ParamBlockDesc2 probeParams(0, u"ProbeParams", 0, &probeDesc,
                            P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP, 0,
                            {{0, 100, 1, 0, nullptr}, {1, 101, 2, 0, nullptr}});

bool declare() {
    // With P_MULTIMAP set on the descriptor, p_ui takes a map id first: this spinner sits on map 0
    // with controls 10 and 11, and the next parameter on map 1.
    probeParams.AddParam(0, u"value", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 1.0f, p_validator,
                         static_cast<PBValidator*>(&probeValidator), p_accessor,
                         static_cast<PBAccessor*>(&probeAccessor), p_ui, 0, TYPE_SPINNER,
                         EDITTYPE_FLOAT, 10, 11, 0.5f, p_end);
    probeParams.AddParam(1, u"count", TYPE_INT, P_ANIMATABLE, 0, p_default, 1, p_range, 1, 16, p_ui,
                         1, TYPE_SINGLECHECKBOX, 12, p_enabled, FALSE, p_end);
    probeParams.AddParam(14, u"nodes", TYPE_INODE_TAB, 2, P_VARIABLE_SIZE, 0, p_end);
    // Has no default, range, validator or accessor, which makes it the parameter for checking what
    // a set stores unaltered.
    probeParams.AddParam(13, u"free", TYPE_FLOAT, 0, 0, p_end);
    probeParams.AddParam(15, u"value", TYPE_INT, 0, 0, p_validator,
                         static_cast<PBValidator*>(&oddOnly), p_end);
    probeParams.AddParam(16, u"colour", TYPE_RGBA, P_ANIMATABLE, 0, p_default, Color(1, 0, 0),
                         p_end);
    return true;
}
// Runs declare() during static initialization, so the descriptor is complete before a fixture
// builds its first block.
const bool declared = declare();

// An owner that holds the block and records the change messages it hears.
class Owner : public GeomObject {
public:
    // Fills reference 0 with a block made from probeParams, which asks for this with
    // P_AUTO_CONSTRUCT. The null initializer of the field runs before the constructor body, so it
    // does not wipe the new block.
    Owner() { probeDesc.MakeAutoParamBlocks(this); }
    Class_ID ClassID() override { return Class_ID(0x77, 0x77); }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return block; }
    void SetReference(int i, RefTargetHandle r) override { block = static_cast<IParamBlock2*>(r); }
    RefResult NotifyRefChanged(const Interval&, RefTargetHandle, PartID&, RefMessage m,
                               BOOL) override {
        // Other messages are ignored so that the log holds changes of parameters alone.
        if (m == REFMSG_CHANGE) {
            events.push_back("message " + std::to_string(block->LastNotifyParamID()));
        }
        return REF_SUCCEED;
    }
    IParamBlock2* block = nullptr;
};

class ParamBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        events.clear();
        // Animate mode is global. It is switched off here and in TearDown, because a failed ASSERT
        // between AnimateOn and AnimateOff would otherwise leave it on for the next test.
        AnimateOff();
        owner = new Owner;
        node = HostCore::instance().CreateObjectNode(owner);
        b = owner->block;
    }
    void TearDown() override {
        AnimateOff();
        // The fixture deletes neither the owner nor the node itself; clearing the scene is what
        // disposes of them.
        HostCore::instance().resetScene();
    }
    Owner* owner = nullptr;
    INode* node = nullptr;
    IParamBlock2* b = nullptr;
};

TEST(ParamBlockDesc, DeclarationOrderNamesAndTypedTags) {
    EXPECT_EQ(probeParams.Count(), 6);
    // Pairs of id and index. The index is the place in declaration order, so id 14, declared
    // third, has index 2.
    const int expected[][2] = {{0, 0}, {1, 1}, {14, 2}, {13, 3}};
    for (const auto& e : expected) {
        EXPECT_EQ(probeParams.IDtoIndex(ParamID(e[0])), e[1]);
        EXPECT_EQ(probeParams.IndextoID(e[1]), e[0]);
    }
    EXPECT_EQ(probeParams.IDtoIndex(99), -1);
    EXPECT_EQ(probeParams.NameToIndex(u"value"), 0); // the first of two
    EXPECT_EQ(probeParams.NameToIndex(u"free"), 3);
    EXPECT_EQ(probeParams.NameToIndex(u"none"), -1);
    EXPECT_EQ(probeDesc.GetParamBlockDescByID(0), &probeParams);
    EXPECT_EQ(probeParams.GetParamDef(1).ui.ctrlIds, std::vector<int>{12});

    std::vector<std::string> warnings;
    // The lambda captures nothing, so it reaches the local list through this static pointer.
    static std::vector<std::string>* sink;
    sink = &warnings;
    KovaHost::setWarningSink([](const std::string& m) { sink->push_back(m); });
    ParamBlockDesc2 bad(1, u"Bad", 0, nullptr, 0, 0);
    // The AddParam calls run while the array is being built, so the five warnings are already
    // recorded when the loop checks the results.
    const struct {
        const char* what;
        BOOL ok;
    } cases[] = {
        {"int default for a float", bad.AddParam(0, u"f", TYPE_FLOAT, 0, 0, p_default, 1, p_end)},
        {"text default for an int", bad.AddParam(1, u"i", TYPE_INT, 0, 0, p_default, u"x", p_end)},
        {"no p_end", bad.AddParam(2, u"g", TYPE_FLOAT, 0, 0, p_default, 1.0f)},
        {"range of one value", bad.AddParam(3, u"h", TYPE_INT, 0, 0, p_range, 1, p_end)},
        {"asset type on a float", bad.AddParam(4, u"j", TYPE_FLOAT, 0, 0, p_assetTypeID, 1, p_end)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.ok) << c.what;
    }
    // A refused declaration leaves nothing behind, which is why id 0 can be used again just below.
    EXPECT_EQ(bad.Count(), 0);
    EXPECT_EQ(warnings.size(), 5u);
    EXPECT_TRUE(bad.AddParam(0, u"f", TYPE_FLOAT, 0, 0, p_default, 2.5f, p_end));
    EXPECT_FALSE(bad.AddParam(0, u"again", TYPE_FLOAT, 0, 0, p_end)); // id taken
    EXPECT_TRUE(bad.ParamOption(0, p_range, 0.0f, 1.0f, p_end));
    // An int range does not fit a float parameter. The refusal leaves the earlier range in place,
    // so the upper limit still reads 1.0.
    EXPECT_FALSE(bad.ParamOption(0, p_range, 0, 1, p_end));
    EXPECT_EQ(bad.GetParamDef(0).range_high.f, 1.0f);
    // Must happen before the test returns, because the sink writes to the local warnings list.
    KovaHost::setWarningSink(nullptr);
}

TEST_F(ParamBlocks, ASetValidatesStoresRunsTheAccessorThenNotifies) {
    EXPECT_TRUE(b->SetValue(0, 0, 2.0f));
    EXPECT_EQ(events, (std::vector<std::string>{"validate", "accessor 0", "message 0"}));
    EXPECT_EQ(b->GetFloat(0), 2.0f);
    events.clear();
    // A refusal by the validator comes before storing, so neither the accessor nor a message
    // follows and the old 2.0 remains.
    EXPECT_FALSE(b->SetValue(0, 0, 13.0f)); // the validator refuses
    EXPECT_EQ(events, std::vector<std::string>{"validate"});
    EXPECT_EQ(b->GetFloat(0), 2.0f);
    // The one-argument Validate is reached through the four-argument default.
    EXPECT_FALSE(b->SetValue(15, 0, 4));
    EXPECT_TRUE(b->SetValue(15, 0, 5));
    events.clear();
    // Silences the message to dependents but nothing else: the validator and accessor still run
    // and the value is stored.
    b->EnableNotifications(FALSE);
    EXPECT_TRUE(b->SetValue(0, 0, 3.0f));
    EXPECT_EQ(events, (std::vector<std::string>{"validate", "accessor 0"}));
    EXPECT_EQ(b->GetFloat(0), 3.0f);
}

TEST_F(ParamBlocks, RangeTypeAndIndexRefusals) {
    const struct {
        int value;
        BOOL ok;
    } cases[] = {{16, TRUE},  {1, TRUE},        {0, FALSE},
                 {17, FALSE}, {INT_MIN, FALSE}, {INT_MAX, FALSE}};
    for (const auto& c : cases) {
        // Starts each row from 5, a value in range, so a refused set can be recognised by the 5
        // that remains. Its own message is then cleared from the log.
        ASSERT_TRUE(b->SetValue(1, 0, 5));
        events.clear();
        EXPECT_EQ(b->SetValue(1, 0, c.value), c.ok) << c.value;
        EXPECT_EQ(b->GetInt(1), c.ok ? c.value : 5) << c.value;
        // This parameter has neither validator nor accessor, so a successful set logs just the
        // change message.
        EXPECT_EQ(events.size(), c.ok ? 1u : 0u) << c.value;
    }
    float f = 7;
    Interval valid = FOREVER;
    EXPECT_FALSE(b->GetValue(99, 0, f, valid));
    // A failed read leaves the caller's variable untouched.
    EXPECT_EQ(f, 7);
    EXPECT_FALSE(b->SetValue(1, 0, 1.5f)); // a float for an int
    INode* n = nullptr;
    EXPECT_FALSE(b->GetValue(14, 0, n, valid, 5));
    // Index 2 is the first one past a table of two. A set does not grow the table; SetCount or
    // Append has to do that.
    EXPECT_FALSE(b->SetValue(14, 0, node, 2));
    EXPECT_EQ(b->Count(14), 2);
    // -1 marks a parameter that is not a table, as distinct from a table with no entries.
    EXPECT_EQ(b->Count(0), -1);
    EXPECT_FALSE(b->SetCount(14, -1));
    EXPECT_FALSE(b->SetCount(14, INT_MAX));
    EXPECT_EQ(b->Count(14), 2);
    // Without a range a float keeps what it is given, NaN and infinity included.
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::denorm_min()}) {
        EXPECT_TRUE(b->SetValue(13, 0, v));
        const float got = b->GetFloat(13);
        // NaN never equals itself, so it needs its own test. The denormal checks that tiny values
        // are not flushed to zero.
        EXPECT_TRUE(std::isnan(v) ? std::isnan(got) : got == v);
    }
}

TEST_F(ParamBlocks, KeysBlendHoldAndNarrowTheValidity) {
    const int tpf = GetTicksPerFrame();
    PB2Value k;
    k.f = 1.0f;
    ASSERT_TRUE(b->SetKey(0, 0, k));
    k.f = 3.0f;
    ASSERT_TRUE(b->SetKey(0, 10 * tpf, k));
    // Keys are 1 at frame 0 and 3 at frame 10. Frame 5 blends to 1 + 2 x 5/10 = 2 and is valid for
    // that tick alone; outside the keys the nearest one holds, so the validity reaches to infinity
    // on that side.
    const struct {
        double frame;
        float value;
        TimeValue start, end;
    } floats[] = {{5, 2.0f, 5 * tpf, 5 * tpf},
                  {-4, 1.0f, TIME_NegInfinity, 0},
                  {12, 3.0f, 10 * tpf, TIME_PosInfinity}};
    for (const auto& c : floats) {
        float v = 0;
        Interval valid = FOREVER;
        ASSERT_TRUE(b->GetValue(0, TimeValue(c.frame * tpf), v, valid));
        EXPECT_FLOAT_EQ(v, c.value) << c.frame;
        EXPECT_EQ(valid.Start(), c.start) << c.frame;
        EXPECT_EQ(valid.End(), c.end) << c.frame;
    }
    PB2Value i;
    i.i = 1;
    ASSERT_TRUE(b->SetKey(1, 0, i));
    i.i = 5;
    ASSERT_TRUE(b->SetKey(1, 10 * tpf, i));
    int iv = 0;
    Interval valid = FOREVER;
    // Integers do not blend: just before frame 10 the first key still holds. Its value also
    // applies before frame 0, so the validity runs from negative infinity to one tick before the
    // second key.
    ASSERT_TRUE(b->GetValue(1, TimeValue(9.9 * tpf), iv, valid));
    EXPECT_EQ(iv, 1);
    EXPECT_EQ(valid, Interval(TIME_NegInfinity, 10 * tpf - 1));
    valid = FOREVER;
    float free = 0;
    b->GetValue(13, 0, free, valid);
    EXPECT_EQ(valid, FOREVER);
    // A set with animate mode off moves the whole curve.
    ASSERT_TRUE(b->SetValue(0, 0, 2.0f));
    // The set raises the value at frame 0 from 1 to 2, and the same +1 lifts the key at frame 10
    // from 3 to 4.
    EXPECT_FLOAT_EQ(b->GetFloat(0, 0), 2.0f);
    EXPECT_FLOAT_EQ(b->GetFloat(0, 10 * tpf), 4.0f);
    ASSERT_TRUE(b->SetValue(1, 0, 7));
    // An int curve is not shifted by the difference: that would give 5 + 6 = 11 at frame 10, but
    // it reads the new 7.
    EXPECT_EQ(b->GetInt(1, 10 * tpf), 7);
    // Animate mode on: a key at the time, the value so far kept at frame 0.
    AnimateOn();
    ASSERT_TRUE(b->SetValue(16, 10 * tpf, Color(0, 0, 1)));
    AnimateOff();
    // The set made one key at frame 10 and the default red was kept as another at frame 0, so
    // halfway the red component is 0.5.
    EXPECT_EQ(b->KeyCount(16), 2);
    EXPECT_FLOAT_EQ(b->GetColor(16, 5 * tpf).r, 0.5f);
    // Clone keeps keys; Reset drops them.
    RemapDir remap;
    auto* copy = static_cast<IParamBlock2*>(remap.CloneRef(b));
    EXPECT_EQ(copy->KeyCount(0), 2);
    EXPECT_FLOAT_EQ(copy->GetFloat(0, 10 * tpf), 4.0f);
    copy->DeleteMe();
    ASSERT_TRUE(b->Reset(0));
    EXPECT_EQ(b->KeyCount(0), 0);
    EXPECT_EQ(b->GetFloat(0, 10 * tpf), 1.0f);
}

TEST_F(ParamBlocks, NodeEntriesAreReferences) {
    Interface* core = GetCOREInterface();
    INode* a = core->CreateObjectNode(nullptr);
    INode* c = core->CreateObjectNode(nullptr);
    ASSERT_TRUE(b->SetValue(14, 0, a, 0));
    ASSERT_TRUE(b->SetValue(14, 0, c, 1));
    // The dependent is the block itself, not its owner, because the block holds the reference.
    EXPECT_EQ(a->Dependents(), std::vector<ReferenceMaker*>{b});
    EXPECT_EQ(c->Dependents(), std::vector<ReferenceMaker*>{b});
    core->DeleteNode(c);
    // Deleting a node empties its entry but keeps the table's length, so the indices of other
    // entries do not shift.
    EXPECT_EQ(b->Count(14), 2);
    EXPECT_EQ(b->GetINode(14, 0, 0), a);
    EXPECT_EQ(b->GetINode(14, 0, 1), nullptr);
    INode* const more[] = {a, node};
    ASSERT_TRUE(b->Append(14, 2, more));
    EXPECT_EQ(b->Count(14), 4);
    EXPECT_EQ(b->GetINode(14, 0, 3), node);
    // The table is now a, null, a, node. Removing three entries from index 0 moves node to the
    // front and drops both references to a.
    ASSERT_TRUE(b->Delete(14, 0, 3));
    EXPECT_EQ(b->GetINode(14, 0, 0), node);
    EXPECT_TRUE(a->Dependents().empty());
    // The owner's own node (it holds the block that refers back to it) can still go.
    core->DeleteNode(node);
}

TEST_F(ParamBlocks, TheWidthAccessorSetsHalfWidthFromInsideItsSet) {
    std::string error;
    ASSERT_NE(KovaHost::ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error), nullptr)
        << error;
    auto* box = static_cast<SimpleObject2*>(
        HostCore::instance().CreateInstance(GEOMOBJECT_CLASS_ID, Class_ID(0x4B564601, 1)));
    ASSERT_NE(box, nullptr);
    INode* n = HostCore::instance().CreateObjectNode(box);
    IParamBlock2* fb = box->pblock2;
    ASSERT_NE(fb, nullptr);
    // Defaults.
    EXPECT_EQ(fb->GetFloat(0), 1.0f);
    EXPECT_EQ(fb->GetInt(3), 1);
    EXPECT_EQ(fb->GetInt(4), 1);
    EXPECT_EQ(std::u16string(fb->GetStr(5)), u"box");
    EXPECT_FALSE(fb->GetAssetUser(6).IsValid());
    EXPECT_EQ(fb->GetDesc()->NameToIndex(u"height"), 2);
    // Records the parameter id behind each message it receives, in order. It references the block
    // alongside the box, so it hears the same changes.
    struct Listener : ReferenceMaker {
        int NumRefs() override { return 1; }
        RefTargetHandle GetReference(int) override { return target; }
        void SetReference(int, RefTargetHandle r) override { target = r; }
        RefResult NotifyRefChanged(const Interval&, RefTargetHandle, PartID&, RefMessage m,
                                   BOOL) override {
            ids.push_back(static_cast<IParamBlock2*>(target)->LastNotifyParamID());
            return REF_SUCCEED;
        }
        RefTargetHandle target = nullptr;
        std::vector<int> ids;
    };
    auto* listener = new Listener;
    listener->ReplaceReference(0, fb);
    ASSERT_TRUE(fb->SetValue(0, 0, 4.0f));
    // The accessor for parameter 0 sets parameter 9 to half the width, and that inner set notifies
    // first. The outer message must still name 0, so the last id has to be right again after the
    // nested set.
    EXPECT_EQ(listener->ids, (std::vector<int>{9, 0}));
    EXPECT_EQ(fb->LastNotifyParamID(), 0);
    EXPECT_EQ(fb->GetFloat(9), 2.0f);
    ASSERT_TRUE(fb->SetValue(1, 0, 3.0f));
    // Area follows from the two sizes set above: 4 x 3 = 12.
    EXPECT_EQ(fb->GetFloat(8), 12.0f); // area, transient
    Box3 bounds;
    box->GetLocalBoundBox(0, n, nullptr, bounds);
    // The box is centred in x and y, so its corner lies at half of 4 and half of 3.
    EXPECT_EQ(bounds.pmax, Point3(2.0f, 1.5f, 0.5f));
    // The validator takes geometry nodes only.
    INode* helper = HostCore::instance().CreateObjectNode(nullptr);
    // The table needs two entries first, or the second set would fail on its index and not on the
    // validator.
    ASSERT_TRUE(fb->SetCount(7, 2));
    EXPECT_TRUE(fb->SetValue(7, 0, n, 0));
    EXPECT_FALSE(fb->SetValue(7, 0, helper, 1));
    // Removed before the modules are unloaded, since it still refers to a block of an object the
    // module created.
    listener->DeleteThis();
    KovaHost::ModuleRegistry::instance().unloadAll();
}

class RecordingProc : public ParamMap2UserDlgProc {
public:
    INT_PTR DlgProc(TimeValue, IParamMap2*, HWND, UINT, WPARAM, LPARAM) override { return 0; }
    void DeleteThis() override {
        ++deletes;
        delete this;
    }
    // Counts across instances and outlives them, so the test resets it before creating the first
    // procedure.
    static inline int deletes = 0;
};

TEST_F(ParamBlocks, MapsOpenWithTheirEnableStatesAndDeleteTheirProcedures) {
    RecordingProc::deletes = 0;
    // Ownership passes to the descriptor's side: the test never deletes a procedure and instead
    // counts the calls to DeleteThis.
    probeDesc.SetUserDlgProc(&probeParams, new RecordingProc);
    probeDesc.BeginEditParams(nullptr, owner, 0, nullptr);
    ASSERT_EQ(probeDesc.openMaps().size(), 2u);
    IParamMap2* m0 = b->GetMap(0);
    IParamMap2* m1 = b->GetMap(1);
    ASSERT_NE(m0, nullptr);
    ASSERT_NE(m1, nullptr);
    // The maps exist without a window, so their state can be checked with no user interface.
    EXPECT_EQ(m0->GetHWnd(), nullptr);
    EXPECT_TRUE(m0->enabled(0));
    EXPECT_FALSE(m1->enabled(1)); // p_enabled FALSE
    m0->Enable(0, FALSE);
    EXPECT_FALSE(m0->enabled(0));
    // One call is logged, the one just made; the initial states taken from the declaration do not
    // count.
    EXPECT_EQ(m0->enableCalls().size(), 1u);
    probeParams.InvalidateUI(0);
    // Invalidating a parameter without naming a table entry is recorded with index -1.
    EXPECT_EQ(m0->invalidations(), (std::vector<std::pair<ParamID, int>>{{0, -1}}));
    // Replacing the open map's procedure deletes the one before.
    probeDesc.SetUserDlgProc(&probeParams, new RecordingProc);
    EXPECT_EQ(RecordingProc::deletes, 1);
    probeDesc.EndEditParams(nullptr, owner, 0, nullptr);
    // Ending the edit deletes the replacement procedure as well, bringing the total to two, one
    // for each created.
    EXPECT_EQ(RecordingProc::deletes, 2);
    EXPECT_EQ(b->GetMap(0), nullptr);
    EXPECT_TRUE(probeDesc.openMaps().empty());
}

} // namespace
