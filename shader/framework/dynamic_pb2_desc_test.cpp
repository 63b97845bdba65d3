/*
 * Checks the exact parameter ids, control ids, defaults and names that the descriptor builders
 * produce, and how the id set behaves when it runs full. The run-time tests feed small tweaks
 * through addTweakParams() and read the finished definitions back by index. The static test looks
 * up the last slot by parameter id. Expected numbers are written out, so a change to the numbering
 * scheme has to be repeated here.
 */
#include "shader/framework/dynamic_pb2_desc.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace KovaShader;

// The least a class descriptor needs for blocks to be attached to it; Create() returns null
// because no plug-in is ever instantiated.
class TestDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"BlockTest"; }
    SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56F002, 1); }
    const MCHAR* Category() override { return u""; }
};

OSLTweak tweak(const char* name, int type) {
    OSLTweak t;
    t.name = name;
    t.type = type;
    return t;
}

// Owns what the builder does not delete. The descriptor is taken off cd before it is deleted, so
// cd holds no dangling pointer when it is destroyed afterwards. cd is declared first because b
// receives its address.
struct Built {
    TestDesc cd;
    DynamicPB2Desc b{300, u"Runtime", &cd, 0, 0, 0};
    ~Built() {
        cd.RemoveParamBlockDesc(b.desc);
        delete b.desc;
    }
};

TEST(RuntimeBlock, FloatColourTextureIdsAndControls) {
    Built built;
    OSLTweak f = tweak("f", TweakFloat);
    f.value.f[0] = 0.5f;
    f.floatMin = 0;
    f.floatMax = 2;
    f.sensitivity = 0.1f;
    OSLTweak c = tweak("c", TweakColor);
    c.value.f[0] = 1;
    addTweakParams(built.b, f, 0);
    addTweakParams(built.b, c, 1);
    addTweakParams(built.b, tweak("t", TweakTexture), 2);
    built.b.attachClassDesc();
    ParamBlockDesc2* d = built.b.desc;
    EXPECT_EQ(built.cd.GetParamBlockDescByID(300), d);
    // Three tweaks make two parameters each.
    ASSERT_EQ(d->Count(), 6);
    // The controls follow from one running counter: the float's spinner takes 0 and 1, then 2 to 5
    // go to one control each. The texture's companion has none, which leaves nextControlId at 6.
    const struct {
        const char16_t* name;
        int type;
        int flags;
        int subtex;
        std::vector<int> controls;
    } want[] = {
        {u"f", TYPE_FLOAT, P_ANIMATABLE, -1, {1, 0}},
        {u"f_tex", TYPE_TEXMAP, 0, 0, {2}},
        {u"c", TYPE_RGBA, P_ANIMATABLE, -1, {3}},
        {u"c_tex", TYPE_TEXMAP, 0, 1, {4}},
        {u"t", TYPE_TEXMAP, 0, 2, {5}},
        {u"t_tex", TYPE_TEXMAP, 0, -1, {}},
    };
    for (int i = 0; i < 6; ++i) {
        const ParamDef& p = d->GetParamDefByIndex(i);
        // The builder starts at parameter id 0, so index and id agree.
        EXPECT_EQ(p.ID, i);
        EXPECT_EQ(p.int_name, want[i].name) << i;
        EXPECT_EQ(p.type, want[i].type) << i;
        EXPECT_EQ(p.flags, want[i].flags) << i;
        EXPECT_EQ(p.sub_texmap, want[i].subtex) << i;
        EXPECT_EQ(p.ui.ctrlIds, want[i].controls) << i;
        EXPECT_EQ(p.ui.present, !want[i].controls.empty()) << i;
    }
    const ParamDef& fp = d->GetParamDefByIndex(0);
    EXPECT_EQ(fp.def.f, 0.5f);
    EXPECT_TRUE(fp.hasRange);
    EXPECT_EQ(fp.range_high.f, 2.0f);
    EXPECT_EQ(fp.ui.step, 0.1f);
    EXPECT_EQ(fp.ui.editType, EDITTYPE_FLOAT);
    EXPECT_EQ(d->GetParamDefByIndex(2).def.c.r, 1.0f);
    EXPECT_EQ(built.b.nextControlId, 6);
    // The last nextParam() has reset the type.
    EXPECT_EQ(built.b.currentType, 255);
}

TEST(RuntimeBlock, Float3IntBoolAndStringWithPresets) {
    Built built;
    // A start other than 0 shows that controls count from nextControlId: the table takes 10 ...
    // 15, its map 16 and the integer after it 17 and 18.
    built.b.nextControlId = 10;
    OSLTweak v = tweak("v", TweakFloat3);
    // Set to something other than 0 so that the default check below proves this value is not
    // carried over.
    v.value.f[0] = 4;
    addTweakParams(built.b, v, 0);
    const ParamDef& p = built.b.desc->GetParamDefByIndex(0);
    EXPECT_EQ(p.type, TYPE_FLOAT_TAB);
    EXPECT_EQ(p.tableSize, 3);
    EXPECT_EQ(p.def.f, 0.0f) << "the block's default is 0";
    EXPECT_EQ(p.ui.ctrlIds, (std::vector<int>{15, 14, 13, 12, 11, 10}));
    // The tweak's sensitivity was left at its initial value, and it reaches the spinner unchanged.
    EXPECT_EQ(p.ui.step, -1.0f);
    EXPECT_EQ(built.b.desc->GetParamDefByIndex(1).ui.ctrlIds, (std::vector<int>{16}));

    OSLTweak i = tweak("i", TweakInt);
    i.value.i[0] = 3;
    i.intMin = -5;
    i.intMax = 5;
    addTweakParams(built.b, i, 1);
    const ParamDef& ip = built.b.desc->GetParamDefByIndex(2);
    EXPECT_EQ(ip.type, TYPE_INT);
    EXPECT_EQ(ip.def.i, 3);
    EXPECT_EQ(ip.range_low.i, -5);
    EXPECT_EQ(ip.ui.editType, EDITTYPE_INT);
    EXPECT_EQ(ip.ui.ctrlIds, (std::vector<int>{18, 17}));

    addTweakParams(built.b, tweak("b", TweakBool), 2);
    // The third tweak's value sits at index 4, after two pairs.
    EXPECT_EQ(built.b.desc->GetParamDefByIndex(4).ui.kind, TYPE_SINGLECHECKBOX);

    OSLTweak s = tweak("s", TweakString);
    s.stringValue = "x";
    TweakPreset pr;
    pr.name = "x";
    pr.value.SetTSTR(MSTR(u"x"));
    s.setPresets({pr});
    addTweakParams(built.b, s, 3);
    const ParamDef& sp = built.b.desc->GetParamDefByIndex(6);
    EXPECT_EQ(sp.type, TYPE_STRING);
    EXPECT_EQ(sp.ui.kind, TYPE_EDITBOX);
    const ParamDef& sm = built.b.desc->GetParamDefByIndex(7);
    EXPECT_EQ(sm.ID, 7);
    // The companion still holds id 7 although it has neither a sub-texture number nor a control.
    EXPECT_EQ(sm.sub_texmap, -1);
    EXPECT_FALSE(sm.ui.present);

    // An unshown type declares only its map parameter.
    addTweakParams(built.b, tweak("m", TweakMaterial), 4);
    // Four pairs and a lone map make nine.
    EXPECT_EQ(built.b.desc->Count(), 9);
    EXPECT_EQ(built.b.desc->GetParamDefByIndex(8).int_name, u"m_tex");
}

TEST(RuntimeBlock, IdsAreRandomDistinctAndRunOut) {
    BlockIdSet set;
    std::set<int> seen;
    for (int i = 0; i < 500; ++i) {
        const int id = DynamicPB2Desc::newBlockId(set);
        EXPECT_GE(id, 8);
        EXPECT_LE(id, 32759);
        // insert() reports false for an id seen before, so a repeated draw fails here.
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
    // Frees the 500 ids drawn above; otherwise the loop that empties the set would run out early.
    set.clear();
    EXPECT_EQ(set.usedCount(), 0);
    for (int i = 0; i < BlockIdSet::kIdCount; ++i) {
        ASSERT_NE(set.take(), 0) << i;
    }
    EXPECT_EQ(DynamicPB2Desc::newBlockId(set), 0) << "full: 0 at once";
    // With 8 as the one free id, the search must reach it from wherever the random draw starts, so
    // the result is certain.
    DynamicPB2Desc::releaseBlockId(set, 8);
    EXPECT_FALSE(set.isUsed(8));
    EXPECT_EQ(DynamicPB2Desc::newBlockId(set), 8);
}

TEST(StaticTweakBlocks, SlotsIdsControlsAndNames) {
    TestDesc cd;
    ParamBlockDesc2* d = declareStaticTweakBlock(&cd, true);
    EXPECT_EQ(d->int_name, u"KovaOSLMtl tweaks");
    EXPECT_EQ(d->ID, 1);
    EXPECT_EQ(d->flags, 0);
    // 24 slots of nine parameters.
    ASSERT_EQ(d->Count(), 216);
    std::vector<int> ids, controls;
    for (int j = 0; j < 9; ++j) {
        // Slot 23 is the last: its ids start at 500 + 230 = 730 and its controls at 1000 + 1150 =
        // 2150.
        const ParamDef& p = d->GetParamDef(ParamID(730 + j));
        ids.push_back(p.ID);
        controls.insert(controls.end(), p.ui.ctrlIds.begin(), p.ui.ctrlIds.end());
    }
    EXPECT_EQ(ids, (std::vector<int>{730, 731, 732, 733, 734, 735, 736, 737, 738}));
    // 2176 is absent because the bitmap parameter has no control. The table controls appear in
    // pairs four apart, such as 2151 and 2155.
    std::vector<int> want = {2150, 2151, 2155, 2152, 2156, 2153, 2157, 2154, 2158, 2159,
                             2163, 2160, 2164, 2161, 2165, 2162, 2166, 2167, 2171, 2168,
                             2172, 2169, 2173, 2170, 2174, 2175, 2177, 2178, 2179};
    EXPECT_EQ(controls, want);
    EXPECT_EQ(d->GetParamDef(736).sub_texmap, 23);
    EXPECT_EQ(d->GetParamDef(731).tableSize, 4);
    EXPECT_EQ(d->GetParamDef(737).def.c.a, 1.0f);
    EXPECT_EQ(d->GetParamDef(737).ui.kind, TYPE_COLORSWATCH_FRGBA);
    // The run-time names are the static ones with the flag reversed.
    EXPECT_EQ(runtimeTweakBlockName(true), std::u16string(u"KovaOSLTex tweaks"));
    EXPECT_EQ(runtimeTweakBlockName(false), std::u16string(u"KovaOSLMtl tweaks"));
    EXPECT_EQ(staticTweakBlockName(false), std::u16string(u"KovaOSLTex tweaks"));
    // This descriptor was registered when it was made, so it is removed before being deleted.
    cd.RemoveParamBlockDesc(d);
    delete d;
}

} // namespace
