#include "shader/framework/shader_mtl_interface.h"

#include "shader/framework/osl_inspector_interface.h"
#include "shader/framework/parameter_iterator.h"
#include "shader/framework/tweak_manager.h"

#include "platform/host/classdesc.h"
#include "platform/host/ref.h"
#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace KovaShader;

class TestDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"InterfaceTest"; }
    SClass_ID SuperClassID() override { return MATERIAL_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56F003, 1); }
    const MCHAR* Category() override { return u""; }
};
TestDesc testDesc;

// Built on first use and shared by every Plugin. Ids 0 and 13 must agree with the ids Plugin
// passes to TweakManager, and asset type 1 with kShaderAssetType; p_end closes each variable
// argument list, so it cannot be left out.
ParamBlockDesc2* mainDesc() {
    static ParamBlockDesc2* d = [] {
        auto* desc = new ParamBlockDesc2(0, u"Main", 0, nullptr, 0, 0);
        desc->AddParam(0, u"shader_file", TYPE_FILENAME, 0, 0, p_assetTypeID, 1, p_end);
        desc->AddParam(13, u"use_quick_shader", TYPE_BOOL, 0, 0, p_end);
        desc->SetClassDesc(&testDesc);
        return desc;
    }();
    return d;
}

class Plugin : public TweakManager<OSLTweak>, public ReferenceMaker {
public:
    Plugin() : TweakManager<OSLTweak>(0, 13) {
        // The new block reaches mainBlock through SetReference, so the interface's getters work
        // once the constructor is done.
        ReplaceReference(0, CreateParameterBlock2(mainDesc(), this));
    }
    // References are dropped here rather than in a base destructor, because by then virtual calls
    // would no longer reach this class's GetReference and SetReference.
    ~Plugin() override { DeleteAllRefs(); }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int) override { return mainBlock; }
    void SetReference(int, RefTargetHandle r) override {
        mainBlock = static_cast<IParamBlock2*>(r);
    }
    void hideRuntimeBlockId() override { hideBlockId(&runtime); }
    void unhideRuntimeBlockId() override { unhideBlockId(&runtime); }
    // Appends one tweak by growing the array and then filling the last slot. The reference is
    // taken after setCount, since growth may move the elements. Other members keep their
    // constructed state, so a test sets only the values it needs.
    void add(const char* name, int type) {
        tweaks.setCount(tweaks.count() + 1);
        OSLTweak& t = tweaks[tweaks.count() - 1];
        t.name = name;
        t.type = type;
    }
    // Stands for a run-time descriptor whose id the hide and unhide methods flip; it is not
    // attached to any block.
    ParamBlockDesc2 runtime{1234, u"Runtime", 0, nullptr, 0, 0};
};

// The engine's interfaces: abstract, the state callbacks an inspector too.
static_assert(std::is_abstract_v<OSLInspectorInterface>);
static_assert(std::is_base_of_v<OSLInspectorInterface, OSLStateCallbackInterface>);
static_assert(std::is_abstract_v<ParameterIterator>);

// Indexes 8, 9 and 10 cover the edges: the last single-digit accelerator, the special "1&0", and
// the first plain number, where index 10 prints as 11.
TEST(FormatMRUItem, AcceleratorsThenNumbers) {
    EXPECT_EQ(formatMRUItem(0, u"a.osl"), MSTR(u"&1. a.osl"));
    EXPECT_EQ(formatMRUItem(8, u"a.osl"), MSTR(u"&9. a.osl"));
    EXPECT_EQ(formatMRUItem(9, u"a.osl"), MSTR(u"1&0. a.osl"));
    EXPECT_EQ(formatMRUItem(10, u"a.osl"), MSTR(u"11. a.osl"));
}

// The bounds hold for any random sequence, so no seed is needed. The lower limit of 0.5 comes from
// the value channel, computed as 1 - 0.5 * r with r below 1.
TEST(RandomPastelColor, ChannelsInRangeBrightestAtLeastHalf) {
    for (int i = 0; i < 10000; ++i) {
        const Color c = randomPastelColor();
        for (float v : {c.r, c.g, c.b}) {
            ASSERT_GE(v, 0.0f) << i;
            ASSERT_LE(v, 1.0f) << i;
        }
        ASSERT_GE(std::fmax(c.r, std::fmax(c.g, c.b)), 0.5f) << i;
    }
}

TEST(ShaderMtlInterface, MainBlockQueriesAndTheQuickShaderSwitch) {
    Plugin p;
    EXPECT_FALSE(p.hasShaderFile());
    EXPECT_EQ(p.splitShaderFile(), MSTR(u""));
    EXPECT_EQ(p.getUseQuickShader(), 0);
    p.setUseQuickShader(1);
    EXPECT_EQ(p.getUseQuickShader(), 1);
    p.mainBlock->SetValue(0, 0, u"shaders/sub/wood.osl");
    EXPECT_TRUE(p.hasShaderFile());
    EXPECT_EQ(p.getShaderFile(), MSTR(u"shaders/sub/wood.osl"));
    EXPECT_EQ(p.splitShaderFile(), MSTR(u"wood.osl"));
    EXPECT_FALSE(p.isShaderLoaded());
    EXPECT_EQ(p.getQuickShaderSource(), nullptr);

    SplitPathW split(u"/shaders/a.glsl");
    split.update();
    EXPECT_EQ(split.directory, u"/shaders/");
    EXPECT_EQ(split.fileName, u"a");
    EXPECT_EQ(split.extension, u".glsl");
    EXPECT_TRUE(split.drive.empty());
    // A changed part shows whether the second update() splits again; if it did, "a" would come
    // back.
    split.fileName = u"kept";
    split.update();
    EXPECT_EQ(split.fileName, u"kept") << "split once";
    // A path far past the old fixed buffers keeps its parts.
    const std::u16string longFolder = u"/" + std::u16string(600, u'd');
    SplitPathW longSplit((longFolder + u"/" + std::u16string(400, u'n') + u".osl").c_str());
    longSplit.update();
    EXPECT_EQ(longSplit.directory, longFolder + u"/");
    EXPECT_EQ(longSplit.fileName.size(), 400u);
    Plugin none;
    IParamBlock2* own = none.mainBlock;
    // With the block taken away the getters must fall back to empty, false and 0 instead of using
    // the null pointer.
    none.mainBlock = nullptr;
    EXPECT_EQ(none.getShaderFile(), MSTR(u""));
    EXPECT_FALSE(none.hasShaderFile());
    EXPECT_EQ(none.getUseQuickShader(), 0);
    // Put back before none is destroyed, so DeleteAllRefs finds the block through GetReference and
    // can release it.
    none.mainBlock = own;
}

// Keeps the two enumeration routes in separate lists, so a test can see which one ran. Names are
// copied out during the call because the declared accessor is gone once enumAuxFiles returns.
class Recorder : public AssetEnumCallback {
public:
    void RecordAsset(const AssetUser& a) override {
        recorded.push_back(KovaHost::toUtf8(a.GetFileName()));
    }
    void DeclareAsset(IAssetAccessor& a) override {
        declared.push_back(KovaHost::toUtf8(a.GetAsset().GetFileName()));
        types.push_back(a.GetAssetType());
    }
    std::vector<std::string> recorded, declared;
    std::vector<int> types;
};

TEST(ShaderMtlInterface, EnumAuxFilesRecordsOrDeclares) {
    Plugin p;
    Recorder empty;
    p.enumAuxFiles(empty, FILE_ENUM_ACCESSOR_INTERFACE);
    EXPECT_TRUE(empty.declared.empty()) << "an empty setting is skipped";
    p.mainBlock->SetValue(0, 0, u"wood.osl");
    Recorder r;
    p.enumAuxFiles(r, FILE_ENUM_ACCESSOR_INTERFACE);
    EXPECT_EQ(r.declared, std::vector<std::string>{"wood.osl"});
    EXPECT_EQ(r.types, std::vector<int>{1});
    EXPECT_TRUE(r.recorded.empty());
    Recorder plain;
    p.enumAuxFiles(plain, 0);
    EXPECT_EQ(plain.recorded, std::vector<std::string>{"wood.osl"});
    EXPECT_TRUE(plain.declared.empty());
    // The accessor has no storage of its own: a name set through it must show up in parameter 0 of
    // the plugin.
    ShaderAssetAccessor a(&p, 0);
    EXPECT_TRUE(a.SetAsset(AssetUser(u"stone.osl", 1)));
    EXPECT_EQ(p.getShaderFile(), MSTR(u"stone.osl"));
}

TEST(ShaderMtlInterface, NotificationsHideAndUnhideTheRuntimeId) {
    Plugin p;
    NotifyInfo info;
    // Codes just outside the handled range, and 1 far from it, must leave the id alone in both
    // callbacks.
    for (int code : {1, 8, 13}) {
        info.intcode = code;
        hideRuntimeBlockIdCallback(&p, &info);
        unhideRuntimeBlockIdCallback(&p, &info);
        EXPECT_EQ(p.runtime.ID, 1234) << code;
    }
    info.intcode = 9;
    hideRuntimeBlockIdCallback(&p, &info);
    EXPECT_EQ(p.runtime.ID, -1234);
    info.intcode = 10;
    hideRuntimeBlockIdCallback(&p, &info);
    EXPECT_EQ(p.runtime.ID, -1234) << "the hide callback ignores 10";
    unhideRuntimeBlockIdCallback(&p, &info);
    EXPECT_EQ(p.runtime.ID, 1234);
    unhideBlockId(&p.runtime);
    EXPECT_EQ(p.runtime.ID, 1234) << "a positive id stays";
    p.hideRuntimeBlockId();
    p.hideRuntimeBlockId();
    // Two hides cancel out because hideBlockId negates without checking the sign: 1234, -1234,
    // 1234.
    EXPECT_EQ(p.runtime.ID, 1234) << "hidden twice: back where it started";
    info.intcode = 11;
    hideRuntimeBlockIdCallback(&p, &info);
    info.intcode = 12;
    unhideRuntimeBlockIdCallback(&p, &info);
    EXPECT_EQ(p.runtime.ID, 1234);
}

// Records each tweak as name@index, so one comparison checks the order, the names and the indexes
// together.
class Collect : public TweakFilter {
public:
    void filter(IParamBlock2* block, Tweak* tweak, int index) override {
        seen.push_back(std::string(tweak->getName().c_str()) + "@" + std::to_string(index));
        blocks.push_back(block);
    }
    std::vector<std::string> seen;
    std::vector<IParamBlock2*> blocks;
};

TEST(ShaderMtlInterface, TweakFilterSeesEveryTweakWithTheBlock) {
    Plugin p;
    p.add("a", TweakFloat);
    p.add("b", TweakColor);
    Collect none;
    p.applyTweakFilter(none);
    EXPECT_TRUE(none.seen.empty()) << "no tweak block";
    // applyTweakFilter only tests this pointer and passes it on, so the main block can serve as
    // the tweak block.
    p.tweakBlock = p.mainBlock;
    Collect c;
    p.applyTweakFilter(c);
    EXPECT_EQ(c.seen, (std::vector<std::string>{"a@0", "b@1"}));
    EXPECT_EQ(c.blocks[1], p.mainBlock);
}

// The address of the int member plays the inspector. Tests compare that address only and never use
// it as a real interface.
class InspectedMap : public KovaHost::ConstantMap {
public:
    void* GetInterface(ULONG id) override {
        return id == kOSLInspectorInterfaceId ? &inspector : nullptr;
    }
    int inspector = 0;
};

// Walks four tweaks of different types and checks both the values and the error texts. A map
// connected to a tweak (map) and a texture held as its value (value.object) are set on different
// tweaks, so getTexture(1) and getTexture(0) can be told apart.
TEST(ParameterIterators, ValuesKindsAndErrors) {
    Plugin empty;
    OSLParameterIterator none(empty);
    EXPECT_FALSE(none.next());

    Plugin p;
    p.add("f", TweakFloat);
    p.add("c", TweakColor);
    p.add("t", TweakTexture);
    p.add("s", TweakString);
    p.tweaks[0].value.f[0] = 0.1f;
    InspectedMap inspected;
    KovaHost::ConstantMap plain;
    p.tweaks[1].map = &inspected;
    p.tweaks[1].value.f[2] = 0.75f;
    p.tweaks[2].value.object = &plain;
    p.tweaks[3].stringValue = "text";
    OSLParameterIterator it(p);
    // Added after the iterator was made: the iterator has fixed its count at four, so this fifth
    // tweak must not be visited.
    p.add("later", TweakFloat);

    ASSERT_TRUE(it.next());
    EXPECT_STREQ(it.getParameterName().c_str(), "f");
    EXPECT_EQ(it.getDouble().value(), double(0.1f));
    // The float is widened, not reparsed: double(0.1f) is about 0.10000000149, which differs from
    // the double 0.1.
    EXPECT_NE(it.getDouble().value(), 0.1);
    EXPECT_EQ(it.getFloat().value(), 0.1f);
    const auto notString = it.getString();
    ASSERT_FALSE(notString.isValue());
    EXPECT_EQ(notString.error().getCode(), -1);
    EXPECT_STREQ(notString.error().getText(), "Not a string");
    EXPECT_STREQ(notString.error().getFunction(), "HostParameterIterator::getString");
    const auto notObject = it.getObject();
    ASSERT_FALSE(notObject.isValue());
    EXPECT_STREQ(notObject.error().getText(), "Not a sampler");
    EXPECT_STREQ(notObject.error().getFunction(), "HostParameterIterator::getObject");
    const auto noInspector = it.getTexture(0);
    ASSERT_TRUE(noInspector.isValue()) << "never fails on another type";
    EXPECT_EQ(noInspector.value(), nullptr);

    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.index(), 1);
    EXPECT_EQ(it.getTexture(1).value(), &inspected.inspector);
    EXPECT_EQ(it.getFloat3().value()[2], 0.75f);
    HostParameterIterator host(p);
    // A new iterator stands before the first tweak, so two steps reach index 1, the colour, where
    // the host version reports an error for a texture.
    host.next();
    host.next();
    const auto hostTexture = host.getTexture(0);
    ASSERT_FALSE(hostTexture.isValue());
    EXPECT_STREQ(hostTexture.error().getFunction(), "HostParameterIterator::getTexture");

    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.getTexture(0).value(), &plain);
    EXPECT_EQ(it.getObject().value(), &plain);
    EXPECT_EQ(it.getTexture(1).value(), nullptr) << "kind 1: the connected map's inspector";

    ASSERT_TRUE(it.next());
    EXPECT_STREQ(it.getString().value().c_str(), "text");
    EXPECT_FALSE(it.next()) << "tweaks added after the iterator are not visited";
    // Returns to the position before the first tweak, so next() is needed again before reading
    // index 0.
    it.reset();
    EXPECT_TRUE(it.next());
    EXPECT_EQ(it.index(), 0);
}

// Signed and unsigned getters read the same stored words: -1 comes back as 0xFFFFFFFF. Word 1 is
// never set and must read as the zero left by construction.
TEST(ParameterIterators, IntegerWords) {
    Plugin p;
    p.add("v", TweakInt4);
    p.tweaks[0].value.i[0] = -1;
    p.tweaks[0].value.i[3] = 9;
    HostParameterIterator it(p);
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.getInt().value(), -1);
    EXPECT_EQ(it.getUInt().value(), 0xFFFFFFFFu);
    EXPECT_EQ(it.getInt4().value()[3], 9);
    EXPECT_EQ(it.getUInt2().value()[1], 0u);
}

} // namespace
