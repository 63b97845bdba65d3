/*
 * Checks how a tweak's value moves between the tweak and a parameter block, how presets are
 * matched against it, and what a copy keeps. A typical test sets type and value, writes into a
 * fresh Block and reads back into a second tweak, so a mistake in either direction shows up.
 * TweakImpl takes the block id as given, while OSLTweak turns an index into two ids unless its
 * flags say otherwise. The descriptor from typesDesc() and the accessor it refers to are shared by
 * the tests, so a test that changes them has to put them back.
 */
#include "shader/framework/tweak.h"

#include "platform/host/classdesc.h"
#include "platform/host/paramblock.h"
#include "platform/host/ref.h"
#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace KovaShader;

// The least a descriptor must answer for typesDesc() to attach it. Create returns null, as no test
// makes an object through it.
class TestDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"TweakTest"; }
    SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56F001, 1); }
    const MCHAR* Category() override { return u""; }
};
TestDesc testDesc;

// Holds the block under test as its single reference. SetReference casts without a check, so only
// a parameter block or null may be set here.
class BlockOwner : public ReferenceMaker {
public:
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int) override { return block; }
    void SetReference(int, RefTargetHandle r) override { block = static_cast<IParamBlock2*>(r); }
    IParamBlock2* block = nullptr;
};

// A map answering an inspector for the shader-inspection id.
class InspectedMap : public KovaHost::ConstantMap {
public:
    // Hands out the address of a member, so a test can tell by pointer that the inspector came
    // from this very map.
    void* GetInterface(ULONG id) override {
        return id == kOSLInspectorInterfaceId ? &inspector : nullptr;
    }
    int inspector = 0;
};

// Throws on every set while armed.
class ThrowingAccessor : public PBAccessor {
public:
    // Overrides the setter only, so reads of the guarded parameter are unaffected.
    void Set(PB2Value&, ReferenceMaker*, ParamID, int, TimeValue) override {
        if (armed) {
            throw std::runtime_error("refused");
        }
    }
    bool armed = false;
};
// Global because the descriptor keeps its address after typesDesc() returns. The armed flag
// therefore outlives a test and must be cleared by whoever sets it.
ThrowingAccessor throwingAccessor;

// One parameter per type code, at id = code, and a map beside each at 100 + code (tweak code
// k of an OSLTweak lives at 2k and 2k + 1, see osl below).
ParamBlockDesc2* typesDesc() {
    // Built on the first call and reused by each later Block. It is not deleted here, so blocks
    // can rely on it at any time.
    static ParamBlockDesc2* d = [] {
        auto* desc = new ParamBlockDesc2(40, u"Types", 0, nullptr, 0, 0);
        // The position in this table is the tweak code: codes 3 to 11 are tabs of two, three and
        // four elements, in the order bool, int, float.
        const int types[] = {TYPE_BOOL,      TYPE_INT,       TYPE_FLOAT,    TYPE_BOOL_TAB,
                             TYPE_INT_TAB,   TYPE_FLOAT_TAB, TYPE_BOOL_TAB, TYPE_INT_TAB,
                             TYPE_FLOAT_TAB, TYPE_BOOL_TAB,  TYPE_INT_TAB,  TYPE_FLOAT_TAB,
                             TYPE_RGBA,      TYPE_FRGBA,     TYPE_TEXMAP,   TYPE_STRING,
                             TYPE_MTL,       TYPE_BITMAP,    TYPE_STRING,   TYPE_STRING};
        for (int code = 0; code < 20; ++code) {
            const int t = types[code];
            const std::u16string name = u"p" + KovaHost::utf8ToUtf16(std::to_string(code));
            // A tab parameter takes its element count before the flags. Code 7, for instance,
            // becomes an int tab of tweakComponentCount(7) = 3 elements.
            if (isTabType(t)) {
                desc->AddParam(ParamID(code), name.c_str(), t, tweakComponentCount(code),
                               P_ANIMATABLE, 0, p_end);
            } else {
                desc->AddParam(ParamID(code), name.c_str(), t, 0, 0, p_end);
            }
        }
        // Id 30 lies outside the codes 0 to 19, so the loops over all codes do not meet the
        // throwing accessor. The cast matters because variable arguments are passed without
        // conversion to the base class.
        desc->AddParam(30, u"guarded", TYPE_FLOAT, 0, 0, p_accessor,
                       static_cast<PBAccessor*>(&throwingAccessor), p_end);
        desc->SetClassDesc(&testDesc);
        return desc;
    }();
    return d;
}

// Ties a block's life to a scope: the owner's reference keeps it, and the destructor drops that
// reference. The descriptor passed in must outlive the Block.
struct Block {
    Block(ParamBlockDesc2* d = typesDesc()) {
        owner.ReplaceReference(0, CreateParameterBlock2(d, &owner));
    }
    ~Block() { owner.DeleteAllRefs(); }
    IParamBlock2* operator->() { return owner.block; }
    IParamBlock2* get() { return owner.block; }
    BlockOwner owner;
};

TweakPreset preset(const char* name, FPValue v) {
    TweakPreset p;
    p.name = name;
    p.value = v;
    return p;
}
FPValue floatValue(float f) {
    FPValue v;
    v.SetFloat(f);
    return v;
}
FPValue intValue(int i) {
    FPValue v;
    v.SetInt(i);
    return v;
}
FPValue floatTab(std::vector<float> values) {
    Tab<float> t;
    t.Append(int(values.size()), values.data());
    FPValue v;
    v.SetFloatTab(t);
    return v;
}
FPValue intTab(std::vector<int> values) {
    Tab<int> t;
    t.Append(int(values.size()), values.data());
    FPValue v;
    v.SetIntTab(t);
    return v;
}
FPValue text(const MCHAR* s) {
    FPValue v;
    v.SetTSTR(MSTR(s));
    return v;
}

TEST(TweakTypes, ComponentsAndKindsOfEveryCode) {
    // Both tables are indexed by code. Codes 18 and 19 are of the string kind but have no
    // components, whereas 16 and 17 have neither a component count nor a kind.
    const int components[] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 3, 4, 1, 1, 0, 0, 0, 0};
    const int kinds[] = {0, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 6, 5, 7, -1, -1, 7, 7};
    for (int code = 0; code < 20; ++code) {
        EXPECT_EQ(tweakComponentCount(code), components[code]) << code;
        EXPECT_EQ(tweakValueKind(code), kinds[code]) << code;
    }
    // The values just outside 0 to 19 and one far beyond must give the neutral answers, not read
    // past a table.
    for (int code : {-1, 20, 1000}) {
        EXPECT_EQ(tweakComponentCount(code), 0) << code;
        EXPECT_EQ(tweakValueKind(code), -1) << code;
    }
    OSLTweak t;
    // The range getters are called through the base class, to check the defaults seen by code that
    // only knows Tweak.
    const Tweak& base = t;
    EXPECT_EQ(t.getType(), -1);
    EXPECT_EQ(base.getIntMin(), -1000000000);
    EXPECT_EQ(base.getIntMax(), 1000000000);
    EXPECT_EQ(base.getFloatMin(), -1e9f);
    EXPECT_EQ(base.getFloatMax(), 1e9f);
    EXPECT_EQ(base.getSensitivity(), -1.0f);
    EXPECT_EQ(t.reserved1(), 0);
    EXPECT_EQ(t.reserved2(), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t.getIntData()[i], 0);
    }
    EXPECT_EQ(t.getCurrentPreset(), -1);
    EXPECT_FALSE(t.storesTextureAsString());
}

TEST(TweakPresets, DefaultPresetByType) {
    struct Case {
        const char* what;
        int type;
        std::vector<float> f;
        std::vector<int> i;
        const char* string;
        std::vector<FPValue> presets;
        int expected;
    };
    // The gap between 1.0f and the next float. At 0.5 the gap is half as wide, so 0.5 + 0.5 * eps
    // is the very next float and still must not match as a scalar. For vectors, a component off by
    // 2 * eps is too far.
    const float eps = 1.1920929e-7f;
    const std::vector<Case> cases = {
        {"float 0.5 among 0.25, 0.5, 0.5",
         TweakFloat,
         {0.5f},
         {},
         nullptr,
         {floatValue(0.25f), floatValue(0.5f), floatValue(0.5f)},
         1},
        {"a scalar float never within a tolerance",
         TweakFloat,
         {0.5f},
         {},
         nullptr,
         {floatValue(0.5f + 0.5f * eps)},
         -1},
        {"int", TweakInt, {}, {3}, nullptr, {intValue(1), intValue(3)}, 1},
        {"bool", TweakBool, {}, {1}, nullptr, {intValue(0), intValue(1)}, 1},
        {"Float3 within one epsilon",
         TweakFloat3,
         {1, 2, 3},
         {},
         nullptr,
         {floatTab({1.0f + 0.5f * eps, 2, 3})},
         0},
        {"Float3 off by two epsilons",
         TweakFloat3,
         {0, 0, 0},
         {},
         nullptr,
         {floatTab({2 * eps, 0, 0})},
         -1},
        {"Float3 of another length", TweakFloat3, {1, 2, 3}, {}, nullptr, {floatTab({1, 2})}, -1},
        {"Int2", TweakInt2, {}, {4, 5}, nullptr, {intTab({4, 6}), intTab({4, 5})}, 1},
        {"string", TweakString, {}, {}, "b", {text(u"a"), text(u"b")}, 1},
        {"empty string", TweakString, {}, {}, "", {text(u"")}, -1},
        {"material", TweakMaterial, {}, {}, nullptr, {intValue(0)}, -1},
    };
    for (const Case& c : cases) {
        OSLTweak t;
        t.type = c.type;
        for (size_t k = 0; k < c.f.size(); ++k) {
            t.value.f[k] = c.f[k];
        }
        for (size_t k = 0; k < c.i.size(); ++k) {
            t.value.i[k] = c.i[k];
        }
        // Null means the case has no string, while "" sets an empty one. An empty string gets no
        // default even if a preset's text is empty, unlike a read from a block, where such a
        // preset does match.
        if (c.string) {
            t.stringValue = c.string;
        }
        std::vector<TweakPreset> list;
        for (const FPValue& v : c.presets) {
            list.push_back(preset("p", v));
        }
        // The value has to be in place first, because setPresets compares it with the list to
        // choose the index. With 0.5 against 0.25, 0.5, 0.5 the first match wins, giving 1.
        t.setPresets(list);
        EXPECT_EQ(t.defaultPreset, c.expected) << c.what;
        EXPECT_EQ(t.currentPreset, c.expected) << c.what;
        EXPECT_EQ(t.presets.count(), int(list.size())) << c.what;
    }
    OSLTweak none;
    none.type = TweakFloat;
    none.setPresets({});
    EXPECT_EQ(none.presets.count(), 0);
    EXPECT_EQ(none.defaultPreset, -1);
}

TEST(TweakPresets, StringPresetsMatchExactTextOnly) {
    OSLTweak t;
    t.type = TweakString;
    EXPECT_EQ(t.findStringPreset(MSTR(u"low")), -1) << "no presets";
    FPValue wide;
    wide.SetString(u"high");
    // One preset is set through SetTSTR, one through SetString and one holds an int. Both text
    // forms must be found, and case counts: "high" gives 1, "High" gives -1.
    t.setPresets({preset("low", text(u"low")), preset("high", wide), preset("n", intValue(1))});
    EXPECT_EQ(t.findStringPreset(MSTR(u"high")), 1);
    EXPECT_EQ(t.findStringPreset(MSTR(u"High")), -1);
    EXPECT_EQ(t.findStringPreset(MSTR(u"")), 2) << "a value that is not a text reads as empty";
    EXPECT_EQ(fpValueToWStr(intValue(3)), MSTR(u""));
}

TEST(TweakBlockTraffic, EveryTypeWritesAndReadsBack) {
    Block block;
    auto* map = new KovaHost::ConstantMap;
    for (int code = 0; code < 20; ++code) {
        // These two codes have kind -1 and no components, so there is no value to compare after
        // the round trip.
        if (code == TweakMaterial || code == TweakBitmap) {
            continue;
        }
        TweakImpl out;
        out.type = code;
        // All four words are filled whatever the component count, but only the words that belong
        // to the type are compared later.
        for (int k = 0; k < 4; ++k) {
            const bool boolean =
                tweakValueKind(code) == KindBool || tweakValueKind(code) == KindBoolVector;
            if (tweakValueKind(code) == KindInt || boolean) {
                // Neighbouring components differ, so swapped ones are noticed: code 4 writes 40
                // and 41, and the bool code 3 writes 1 and 0.
                out.value.i[k] = boolean ? (k + code) % 2 : 10 * code + k;
            } else {
                // Multiples of a quarter are exact in binary, which allows an exact comparison
                // after the round trip.
                out.value.f[k] = 0.25f * float(code + k);
            }
        }
        if (code == TweakTexture) {
            out.value.object = map;
        }
        if (isStringValuedType(code)) {
            // Characters that take two bytes in UTF-8, so the text must survive the conversion to
            // the block's 16-bit strings and back.
            out.stringValue = "\xc3\xa9t\xc3\xa9";
        }
        out.writeToBlock(block.get(), ParamID(code));
        EXPECT_TRUE(block->IsNotificationEnabled()) << code;
        TweakImpl in;
        in.type = code;
        Interval iv = FOREVER;
        in.readFromBlock(block.get(), ParamID(code), iv, 0.0, 0);
        const int words = code == TweakColor ? 3 : tweakComponentCount(code);
        if (code == TweakTexture) {
            EXPECT_EQ(in.getTexmapValue(), map);
        } else if (isStringValuedType(code)) {
            EXPECT_STREQ(in.stringValue.c_str(), "\xc3\xa9t\xc3\xa9") << code;
        } else {
            for (int k = 0; k < words; ++k) {
                EXPECT_EQ(in.value.i[k], out.value.i[k]) << code << " word " << k;
            }
        }
    }
    // A null block must be tolerated in both directions. There is nothing to expect here but a
    // normal return.
    TweakImpl nothing;
    nothing.type = TweakFloat;
    nothing.readFromBlock(nullptr, 2, 0.0, 0);
    nothing.writeToBlock(nullptr, 2);
}

TEST(TweakBlockTraffic, PresetsFollowReadsByType) {
    Block block;
    block->SetValue(1, 0, 7);
    block->SetValue(12, 0, Color(0.5f, 0.5f, 0.5f));
    OSLTweak intTweak;
    intTweak.type = TweakInt;
    intTweak.currentPreset = 4;
    // The qualified call skips OSLTweak's own version and shows the base behaviour alone.
    intTweak.TweakImpl::readFromBlock(block.get(), 1, 0.0, 1);
    EXPECT_EQ(intTweak.value.i[0], 7);
    EXPECT_EQ(intTweak.currentPreset, 4) << "no presets: unchanged";
    // The value is 7 at this point, so setPresets selects index 0. The reads below then move to 1
    // for the value 8 and to -1 for 9, which no preset holds.
    intTweak.setPresets({preset("a", intValue(7)), preset("b", intValue(8))});
    block->SetValue(1, 0, 8);
    // The last argument, 1, makes OSLTweak use id 1 as it stands. With 0 it would take 1 as an
    // index and read id 2.
    intTweak.readFromBlock(block.get(), 1, 0.0, 1);
    EXPECT_EQ(intTweak.currentPreset, 1);
    block->SetValue(1, 0, 9);
    intTweak.readFromBlock(block.get(), 1, 0.0, 1);
    EXPECT_EQ(intTweak.currentPreset, -1);

    OSLTweak colour;
    colour.type = TweakColor;
    FPValue c;
    c.SetColor(Color(0.5f, 0.5f, 0.5f));
    colour.setPresets({preset("grey", c)});
    // An index outside the one-entry list. If the read did look for a match it would find grey and
    // store 0, so a surviving 3 proves that it did not look.
    colour.currentPreset = 3;
    colour.readFromBlock(block.get(), 12, 0.0, 1);
    EXPECT_EQ(colour.value.f[1], 0.5f);
    EXPECT_EQ(colour.currentPreset, 3) << "a colour read keeps the preset";

    // A null text: an empty value, and -1 unless a preset's text is empty.
    block->SetValue(15, 0, static_cast<const MCHAR*>(nullptr));
    for (bool withEmpty : {false, true}) {
        OSLTweak s;
        s.type = TweakString;
        // Starts with text so that clearing it on a null read is visible.
        s.stringValue = "old";
        std::vector<TweakPreset> list = {preset("x", text(u"x"))};
        if (withEmpty) {
            list.push_back(preset("none", text(u"")));
        }
        s.setPresets(list);
        s.readFromBlock(block.get(), 15, 0.0, 1);
        EXPECT_TRUE(s.stringValue.isEmpty());
        EXPECT_EQ(s.currentPreset, withEmpty ? 1 : -1);
    }
}

TEST(TweakBlockTraffic, OSLTweakUsesTwoIdsPerIndex) {
    // Laid out for two indices: index k has its value at id 2k and its map at 2k + 1. Declared
    // before the Block so that it is destroyed after it.
    ParamBlockDesc2 d(41, u"Runtime", 0, nullptr, 0, 0);
    d.AddParam(0, u"a", TYPE_FLOAT, 0, 0, p_end);
    d.AddParam(1, u"a_tex", TYPE_TEXMAP, 0, 0, p_end);
    d.AddParam(2, u"b", TYPE_FLOAT, 0, 0, p_end);
    d.AddParam(3, u"b_tex", TYPE_TEXMAP, 0, 0, p_end);
    Block block(&d);
    auto* map = new InspectedMap;
    OSLTweak t;
    t.type = TweakFloat;
    t.value.f[0] = 2.5f;
    t.map = map;
    // Index 1 goes to ids 2 and 3. The checks below ask the block directly, so a wrong id could
    // not be hidden by an equally wrong read.
    t.writeToBlock(block.get(), 1);
    EXPECT_EQ(block->GetTexmap(3), map);
    float f = 0;
    Interval iv = FOREVER;
    block->GetValue(2, 0, f, iv);
    EXPECT_EQ(f, 2.5f);
    EXPECT_TRUE(block->IsNotificationEnabled());
    EXPECT_EQ(t.getMapInspector(), &map->inspector);

    OSLTweak r;
    r.type = TweakFloat;
    r.readFromBlock(block.get(), 1, 0.0, 0);
    EXPECT_EQ(r.value.f[0], 2.5f);
    EXPECT_EQ(r.map, map);

    // Flags 1: id 2 read as given; the map stays.
    block->SetValue(0, 0, 9.0f);
    OSLTweak direct;
    direct.type = TweakFloat;
    direct.readFromBlock(block.get(), 0, 0.0, 1);
    EXPECT_EQ(direct.value.f[0], 9.0f);
    direct.map = nullptr;
    // Flags 2 also takes the id as given: 2.5 sits at id 2, while index 2 would mean id 4, which
    // this descriptor lacks. The map at id 3 is not fetched.
    direct.readFromBlock(block.get(), 2, 0.0, 2);
    EXPECT_EQ(direct.value.f[0], 2.5f);
    EXPECT_EQ(direct.map, nullptr);
}

TEST(TweakBlockTraffic, NotificationsComeBackAfterAThrowingWrite) {
    Block block;
    TweakImpl t;
    t.type = TweakFloat;
    t.value.f[0] = 1.0f;
    throwingAccessor.armed = true;
    // The exception must reach the caller, and notifications must still be enabled again on the
    // way out.
    EXPECT_THROW(t.writeToBlock(block.get(), 30), std::runtime_error);
    // The accessor is shared, so leaving it armed would make later writes to id 30 throw.
    throwingAccessor.armed = false;
    EXPECT_TRUE(block->IsNotificationEnabled());
}

TEST(TweakCopies, ShareStringsCopyPresetsDropTheMap) {
    auto* map = new InspectedMap;
    OSLTweak a;
    a.type = TweakFloat;
    a.name = "roughness";
    a.value.f[0] = 0.5f;
    a.map = map;
    a.intMin = 2;
    a.floatMax = 3.0f;
    // Comes after the value is set, so preset 0 is current and the copy has an index to take over.
    a.setPresets({preset("half", floatValue(0.5f))});
    OSLTweak b(a);
    EXPECT_EQ(b.map, nullptr);
    EXPECT_EQ(b.getMapInspector(), nullptr);
    // Equal record pointers show that the copy refers to the same string storage, not to a
    // duplicate with the same text.
    EXPECT_EQ(b.name.record(), a.name.record()) << "shared";
    EXPECT_EQ(b.presets.count(), 1);
    EXPECT_EQ(b.currentPreset, 0);
    EXPECT_EQ(b.intMin, 2);
    EXPECT_EQ(b.floatMax, 3.0f);
    EXPECT_EQ(b.value.f[0], 0.5f);
    OSLTweak c;
    // Starts with two presets, so appending instead of replacing would leave three after the
    // assignment.
    c.setPresets({preset("x", floatValue(1)), preset("y", floatValue(2))});
    c = a;
    EXPECT_EQ(c.presets.count(), 1) << "target presets cleared first";
    EXPECT_STREQ(b.getUIName().c_str(), "roughness") << "empty label: the name";
    b.label = "Roughness";
    EXPECT_STREQ(b.getUIName().c_str(), "Roughness");
    delete map;
}

} // namespace
