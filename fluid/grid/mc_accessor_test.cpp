/*
 * Drives MCAccessor through a real parameter block: a test sets a parameter by id, the block calls
 * the accessor bound to it, and the test reads back what was copied. The descriptor, the accessors
 * and the parameter declarations are file-level objects shared by the tests, built in the order
 * they are written. Each test gets its own FacesOwner, whose block starts from the declared
 * defaults. The defaults differ from channel to channel, so a value read from the face tells which
 * channel it came from.
 */
#include "fluid/grid/mc_accessor.h"

#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"

#include <gtest/gtest.h>

namespace {

class FacesDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"FacesProbe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x51a7, 0x9e02); }
    const MCHAR* Category() override { return u""; }
};
FacesDesc facesDesc;

// The grid's three face accessors, as the render block binds them.
MCAccessor smoothEnableFace("sm_ch", "smoothenable_face",
                            {"enablesmoothtemp", "enablesmoothsmoke", "enablesmoothuvw",
                             "enablesmoothfuel", "enablesmoothvel"},
                            0, 0, 4);
// Linked to smoothEnableFace, which is how one change of "sm_ch" reaches both faces although the
// selector is bound to this accessor alone.
MCAccessor smoothFace("sm_ch", "smoothprm_face",
                      {"smoothtemp", "smoothsmoke", "smoothuvw", "smoothfuel", "smoothvel"}, 0, 0,
                      4, &smoothEnableFace);
MCAccessor surfaceFace("sarg", "surflevel",
                       {"surflevel_m", "surflevel_t", "surflevel_s", "surflevel_v", "surflevel_fl"},
                       0, 0, 0);

ParamBlockDesc2 rendDesc(0, u"Rend PB", 0, &facesDesc, P_AUTO_CONSTRUCT, 0);

// Runs once, during static initialization. The accessors find parameters by name, so the names
// here must match the strings given to their constructors.
bool declare() {
    // Base-class pointers, because a tagged argument list makes no conversion from MCAccessor* to
    // PBAccessor*.
    PBAccessor* surface = &surfaceFace;
    PBAccessor* smooth = &smoothFace;
    PBAccessor* enable = &smoothEnableFace;
    // The five p_vals entries line up with the five channels of surfaceFace: value 10 sits at
    // position 4 and so picks "surflevel_fl".
    rendDesc.AddParam(55, u"sarg", TYPE_INT, 0, 0, p_default, 0, p_vals, 0, 1, 2, 3, 10, p_accessor,
                      surface, p_end);
    rendDesc.AddParam(56, u"surflevel", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.0f, p_accessor,
                      surface, p_end);
    const char16_t* levels[] = {u"surflevel_m", u"surflevel_t", u"surflevel_s", u"surflevel_v",
                                u"surflevel_fl"};
    // Ids 290 to 294 get defaults 0.1 to 0.5, in channel order. The channels carry no accessor, so
    // setting one directly does not touch the face.
    for (int i = 0; i < 5; ++i) {
        rendDesc.AddParam(290 + i, levels[i], TYPE_FLOAT, P_ANIMATABLE, 0, p_default,
                          0.1f * float(i + 1), p_end);
    }
    rendDesc.AddParam(268, u"sm_ch", TYPE_INT, 0, 0, p_default, 1, p_vals, 1, 2, 101, 10, 100,
                      p_accessor, smooth, p_end);
    rendDesc.AddParam(269, u"smoothprm_face", TYPE_POINT3, 0, 0, p_accessor, smooth, p_end);
    // Bound straight to the second accessor, so an edit of this face does not pass through
    // smoothFace.
    rendDesc.AddParam(270, u"smoothenable_face", TYPE_BOOL, 0, 0, p_accessor, enable, p_end);
    const char16_t* params[] = {u"smoothtemp", u"smoothsmoke", u"smoothuvw", u"smoothfuel",
                                u"smoothvel"};
    const char16_t* switches[] = {u"enablesmoothtemp", u"enablesmoothsmoke", u"enablesmoothuvw",
                                  u"enablesmoothfuel", u"enablesmoothvel"};
    for (int i = 0; i < 5; ++i) {
        rendDesc.AddParam(300 + i, params[i], TYPE_POINT3, 0, 0, p_default,
                          Point3(float(i), 0.5f, 0.1f), p_end);
        // The switches alternate 0, 1, 0, 1, 0, so positions 1 and 3 are on.
        rendDesc.AddParam(310 + i, switches[i], TYPE_BOOL, 0, 0, p_default, i % 2, p_end);
    }
    return true;
}
// Must stay below rendDesc and the accessors: objects of one file are initialized in order, and
// declare() uses them all.
const bool declared = declare();

class FacesOwner : public ReferenceMaker {
public:
    FacesOwner() { facesDesc.MakeAutoParamBlocks(this); }
    // Released here, while this class's reference overrides still apply; in the base destructor
    // they would not.
    ~FacesOwner() override { DeleteAllRefs(); }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int) override { return block; }
    // There is one reference, so the index is ignored. MakeAutoParamBlocks delivers the new block
    // through this call.
    void SetReference(int, RefTargetHandle r) override { block = static_cast<IParamBlock2*>(r); }
    IParamBlock2* block = nullptr;
};

class Faces : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(declared); }
    // Runs while o is still alive, since the fixture's members are destroyed after TearDown.
    void TearDown() override { KovaHost::HostCore::instance().resetScene(); }
    FacesOwner o;
};

TEST_F(Faces, TheSelectorCopiesItsChannelIntoTheFaceAndTheFaceWritesBack) {
    IParamBlock2* b = o.block;
    ASSERT_TRUE(b->SetValue(55, 0, 2)); // "sarg" 2: the list value of "surflevel_s"
    // Position 2 is id 292, with default 0.1 * 3 = 0.3.
    EXPECT_FLOAT_EQ(b->GetFloat(56, 0), 0.3f);
    ASSERT_TRUE(b->SetValue(56, 0, 0.75f)); // editing the face writes "surflevel_s" only
    EXPECT_FLOAT_EQ(b->GetFloat(292, 0), 0.75f);
    for (ParamID other : {290, 291, 293, 294}) {
        EXPECT_NE(b->GetFloat(other, 0), 0.75f) << other;
    }
    ASSERT_TRUE(b->SetValue(55, 0, 10)); // the fifth list value
    EXPECT_FLOAT_EQ(b->GetFloat(56, 0), 0.5f);
}

TEST_F(Faces, TheChainUpdatesBothSmoothingFaces) {
    IParamBlock2* b = o.block;
    ASSERT_TRUE(b->SetValue(268, 0, 100)); // "sm_ch" 100: "smoothvel", "enablesmoothvel"
    EXPECT_EQ(b->GetPoint3(269, 0).x, 4.0f);
    // Position 4 has its switch at 4 % 2 = 0, which is no proof of a copy by itself; selector
    // value 2 below is position 1 and must turn the face to 1.
    EXPECT_EQ(b->GetInt(270, 0), 0);
    ASSERT_TRUE(b->SetValue(268, 0, 101));
    EXPECT_EQ(b->GetPoint3(269, 0).x, 2.0f);
    EXPECT_EQ(b->GetInt(270, 0), 0);
    ASSERT_TRUE(b->SetValue(268, 0, 2));
    EXPECT_EQ(b->GetPoint3(269, 0).x, 1.0f);
    EXPECT_EQ(b->GetInt(270, 0), 1);
}

// Records that the next accessor runs even when this one copies nothing.
class Recorder : public PBAccessor {
public:
    void Set(PB2Value&, ReferenceMaker*, ParamID id, int, TimeValue) override { ids.push_back(id); }
    std::vector<ParamID> ids;
};

TEST_F(Faces, OutsideTheListNothingIsCopiedAndTheNextAccessorStillRuns) {
    Recorder next;
    IParamBlock2* b = o.block;
    ASSERT_TRUE(b->SetValue(55, 0, 7)); // no list value 7: nothing copied either way
    // The value 7 leaves l at last + 1 = 5, outside 0 to 4, so the face keeps its default.
    EXPECT_FLOAT_EQ(b->GetFloat(56, 0), 0.0f);
    ASSERT_TRUE(b->SetValue(56, 0, 0.9f));
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(b->GetFloat(290 + i, 0), 0.1f * float(i + 1)) << i;
    }

    // The next accessor runs after one whose owner has no block at its index, or no owner.
    struct Forward : MCAccessor {
        // MCAccessor links to another MCAccessor, so a Recorder cannot be chained directly; this
        // subclass takes the link and reports each call to it.
        Forward(Recorder& r) : MCAccessor("sarg", "surflevel", {"surflevel_m"}, 0, 0, 0), rec(r) {}
        void Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tab, TimeValue t) override {
            MCAccessor::Set(v, owner, id, tab, t);
            rec.Set(v, owner, id, tab, t);
        }
        Recorder& rec;
    } forward(next);
    // Index 5 is beyond the owner's single block.
    MCAccessor head("sarg", "surflevel", {"surflevel_m"}, 0, 5, 0, &forward);
    PB2Value v;
    head.Set(v, &o, 55, 0, 0);
    head.Set(v, nullptr, 56, 0, 0);
    EXPECT_EQ(next.ids, (std::vector<ParamID>{55, 56}));
}

TEST_F(Faces, AnAnimatedChannelArrivesAsACopyOfItsKeys) {
    IParamBlock2* b = o.block;
    PB2Value k;
    k.f = 1.0f;
    ASSERT_TRUE(b->SetKey(291, 0, k));
    k.f = 3.0f;
    ASSERT_TRUE(b->SetKey(291, 100, k));
    // The keys were set on id 291 without an accessor call, so the face receives them when the
    // selector is set to position 1.
    ASSERT_TRUE(b->SetValue(55, 0, 1)); // "surflevel_t"
    EXPECT_EQ(b->KeyCount(56), 2);
    EXPECT_FLOAT_EQ(b->GetFloat(56, 100), 3.0f);
    k.f = 9.0f;
    b->SetKey(291, 100, k); // a copy: the face keeps its own keys
    EXPECT_FLOAT_EQ(b->GetFloat(56, 100), 3.0f);
}

} // namespace
