/*
 * Drives a KovaCore through the calls a plug-in's host code makes and checks the outcome mostly by
 * looking for exact lines in the core's record. The core tests build a core on the stack, then
 * fetch the factory, the scene-offset service or the render host from it. Plug-in numbers in the
 * expected lines count successful creations from 1, so a createPlugin call added ahead of an
 * expectation shifts the number in it. Parameters handed to the core are freed by it, which is why
 * tests pass raw new objects without a delete. The tests of base-class defaults need no core.
 */
#include "platform/kova/render/kova_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KUtils;

// The whole line must match, wherever it stands, so a hit proves neither the order of events nor
// how often one happened.
bool recorded(const KovaCore& core, const std::string& line) {
    for (const std::string& l : core.recordLines()) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// Counts its live instances, which lets a test see the moment the core really frees a plug-in.
struct Wrapper : PluginBase {
    static inline int alive = 0;
    Wrapper() { ++alive; }
    ~Wrapper() override { --alive; }
};
PluginBase* makeWrapper() {
    return new Wrapper;
}
// The core keeps descriptors as pointers, so this one has static storage and outlives the core it
// is registered with.
const PluginDesc wrapperDesc{0x2015011056, "material wrapper", makeWrapper};

TEST(PluginFactory, BuiltInRegisteredAndFailingTypes) {
    KovaCoreConfig config;
    // A type listed here is refused even though it is built in.
    config.failPluginTypes = {kPluginTypeObjectProperties};
    {
        // The inner scope ends the core's life before the last check of Wrapper::alive.
        KovaCore core(config);
        auto* f = static_cast<PluginFactory*>(core.queryInterface(kPluginFactoryId));
        ASSERT_NE(f, nullptr);
        const struct {
            int64_t type;
            bool made;
        } cases[] = {{kPluginTypeScene, true},
                     {kPluginTypeSceneFileGeometry, true},
                     {kPluginTypeNode, true},
                     {kPluginTypeFailSafeMaterial, true},
                     {kPluginTypeObjectProperties, false},
                     {0x2015011056, false}};
        // The first four types succeed and take numbers 1 to 4. The two refusals are recorded with
        // "-" and use up no number, so the wrapper made later is plug-in 5.
        for (const auto& c : cases) {
            EXPECT_EQ(f->createPlugin(c.type, "n") != nullptr, c.made) << c.type;
        }
        EXPECT_TRUE(recorded(core, "plugin 1 create type 604446739 \"n\""));
        EXPECT_TRUE(recorded(core, "plugin - create type 2019021701 \"n\" failed"));
        // 0x2015011056 in decimal; the record prints types that way. It fails here because its
        // descriptor is registered only afterwards.
        EXPECT_TRUE(recorded(core, "plugin - create type 137791344726 \"n\" failed"));
        f->registerPluginDesc(&wrapperDesc);
        f->registerPluginDesc(&wrapperDesc); // again: recorded, nothing else
        // A null name is allowed and shows in the record as a bare - without quotes.
        PluginBase* w = f->createPlugin(0x2015011056, nullptr);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(recorded(core, "plugin 5 create type 137791344726 -"));
        EXPECT_TRUE(
            recorded(core, "core registerPluginDesc type 137791344726 \"material wrapper\""));
        // The first delete only marks the plug-in. The second finds no live plug-in to match and
        // is recorded with "?" instead of a number.
        f->deletePlugin(w);
        f->deletePlugin(w);
        EXPECT_TRUE(recorded(core, "plugin 5 delete"));
        EXPECT_TRUE(recorded(core, "plugin ? delete ignored"));
        EXPECT_EQ(Wrapper::alive, 1); // freed with the core, not before
    }
    EXPECT_EQ(Wrapper::alive, 0);
}

TEST(ParameterHandles, StorePerElementAndTimeAndRecordEverySet) {
    KovaCore core({});
    auto* f = static_cast<PluginFactory*>(core.queryInterface(kPluginFactoryId));
    PluginBase* node = f->createPlugin(kPluginTypeNode, "box");
    auto* list = static_cast<PluginParameterList*>(node->getInterface(PluginParameterList::kId));
    PluginBase* tm = f->newTransformParam("transform", TraceTransform::identity());
    list->setParameter(tm);
    auto* settable =
        static_cast<KovaSettableParamInterface*>(tm->getInterface(kSettableParamInterfaceId));
    ASSERT_NE(settable, nullptr);
    // The x offsets 1 and 2 tell the two stored values apart in the getters and in the record.
    TraceTransform a = TraceTransform::identity(), b = TraceTransform::identity();
    a.offset.x = 1;
    b.offset.x = 2;
    settable->setTransform(a, 0, 0.0);
    {
        // Only the set inside this block carries "timeconversion"; the destructor lowers the depth
        // again at the closing brace.
        TimeConversionRAII scope(&core);
        settable->setTransform(b, 0, 1.0);
    }
    auto* p = static_cast<KovaPluginParameter*>(tm);
    // Reading time 0 after the set at time 1 shows that the later key did not replace the earlier
    // one.
    EXPECT_EQ(p->getTransform(0, 0.0).offset.x, 1);
    EXPECT_EQ(p->getTransform(0, 1.0).offset.x, 2);
    // Neither a value of the wrong type nor a negative element is stored, yet both calls leave an
    // "ignored" line naming the type that was offered.
    settable->setInt(3, 0, 0.0); // a transform handle stores no int
    settable->setTransform(a, -1, 0.0);
    // Recorded when the handle was attached, before the sets, so it still shows the identity. The
    // three axis rows come first and the offset last.
    EXPECT_TRUE(
        recorded(core, "plugin 1 param \"transform\" transform [1 0 0] [0 1 0] [0 0 1] [0 0 0]"));
    EXPECT_TRUE(recorded(
        core,
        "set \"transform\" plugin 1 element 0 time 0 transform [1 0 0] [0 1 0] [0 0 1] [1 0 0]"));
    EXPECT_TRUE(recorded(core, "set \"transform\" plugin 1 element 0 time 1 transform [1 0 0] [0 1 "
                               "0] [0 0 1] [2 0 0] timeconversion"));
    EXPECT_TRUE(recorded(core, "set \"transform\" plugin 1 element 0 time 0 ignored (int)"));
    EXPECT_TRUE(recorded(core, "set \"transform\" plugin 1 element -1 time 0 ignored (transform)"));
    const struct {
        PluginBase* handle;
        int type;
    } kinds[] = {{f->newIntParam("i", 4), kParamTypeInt},
                 {f->newFloatParam("f", 0.5f), kParamTypeFloat},
                 {f->newColorParam("c", Color{1, 0, 0}), kParamTypeColor},
                 {f->newPluginParam("p", node), kParamTypePlugin}};
    // Whichever new...Param call made it, a handle must report its own type and offer the settable
    // interface.
    for (const auto& k : kinds) {
        EXPECT_EQ(static_cast<KovaPluginParameter*>(k.handle)->getType(), k.type);
        EXPECT_NE(k.handle->getInterface(kSettableParamInterfaceId), nullptr);
    }
    // The value of this parameter is the node that owns the list, so plugin 1 appears as owner and
    // as value.
    list->setParameter(kinds[3].handle);
    EXPECT_TRUE(recorded(core, "plugin 1 param \"p\" plugin 1"));
}

// A caller's list parameter whose values the test changes.
struct Probe : KovaPluginParameter {
    // count is kept apart from values, so a test can claim more elements than there are.
    std::vector<int> values{7, 8, 9};
    int count = 3;
    const char* name = "ids";
    const char* getName() override { return name; }
    int getCount(double) override { return count; }
    int getInt(int i, double) override {
        // Fails the test if the core asks for an element that does not exist; at() then throws
        // instead of reading past the end.
        EXPECT_GE(i, 0);
        EXPECT_LT(size_t(i), values.size());
        return values.at(size_t(i));
    }
    int getType() override { return kParamTypeInt; }
};

TEST(CallerParameters, ListsReadDefensivelyAndChangesReadPerFrame) {
    // Both probes go to the core, one through setParameter and one through addParameter, and are
    // deleted with it, so they must come from new.
    auto* probe = new Probe;
    auto* huge = new Probe;
    // With three values behind a count of a billion, the core has to record the count alone; a
    // read of element 3 would already fail in getInt.
    huge->count = 1000000000;
    huge->name = nullptr;
    KovaCore core({});
    auto* f = static_cast<PluginFactory*>(core.queryInterface(kPluginFactoryId));
    PluginBase* node = f->createPlugin(kPluginTypeNode, "n");
    auto* list = static_cast<PluginParameterList*>(node->getInterface(PluginParameterList::kId));
    list->setParameter(probe); // registered as addParameter would
    // The same pointer comes back, so the core works on the caller's object and later changes to
    // it stay visible.
    EXPECT_EQ(f->addParameter(huge), huge);
    EXPECT_TRUE(recorded(core, "plugin 1 param \"ids\" list int [7 8 9]"));
    EXPECT_TRUE(recorded(core, "add - list int (count 1000000000)"));
    // Nothing has changed since the values were recorded on registration, so frame 0 adds no read
    // line.
    core.readFrame(0);
    probe->values[1] = 80;
    core.readFrame(1);
    int reads = 0;
    for (const std::string& l : core.recordLines()) {
        // rfind with position 0 is a starts-with test; the comparison adds 1 for a match and 0
        // otherwise.
        reads += l.rfind("read ", 0) == 0;
    }
    // Two frames and two parameters give a single read line, for the one value that changed from 8
    // to 80.
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(recorded(core, "read plugin 1 \"ids\" list int [7 80 9]"));
}

TEST(SceneOffset, OnlyTheConfiguredIdsAnswer) {
    KovaCoreConfig config;
    // The third of the four known ids, so the search below has to get past two that answer null.
    config.sceneOffsetIds = {0x2016020123};
    config.sceneOffset[0] = 1;
    config.sceneOffset[1] = 2;
    config.sceneOffset[2] = 3;
    KovaCore core(config);
    SceneOffsetService* service = nullptr;
    // Tries the ids in order and stops asking after the first answer. The record then holds two
    // "none" lines and one "answered"; the fourth id is not queried.
    for (int64_t id : kSceneOffsetIds) {
        if (!service) {
            service = static_cast<SceneOffsetService*>(core.queryInterface(id));
        }
    }
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(recorded(core, "core query 0x2018191203 none"));
    EXPECT_TRUE(recorded(core, "core query 0x2016020123 answered"));
    // Identity axes with a translation of 10 in each direction. Subtracting the offset 1, 2, 3
    // leaves 9, 8, 7 and must not touch the axis rows.
    float rows[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 10, 10}};
    service->applyParentTransform(rows, 0);
    EXPECT_EQ(rows[3][0], 9);
    EXPECT_EQ(rows[3][1], 8);
    EXPECT_EQ(rows[3][2], 7);
    EXPECT_EQ(rows[0][0], 1);
    // The first empty list replaces the default, which would otherwise let kSceneOffsetIds[0]
    // answer.
    KovaCore none(KovaCoreConfig{{}, {}, {}, {}, {}});
    for (int64_t id : kSceneOffsetIds) {
        EXPECT_EQ(none.queryInterface(id), nullptr);
    }
}

TEST(RenderHost, ChannelsSinkAndAssets) {
    KovaCoreConfig config;
    config.channels = {"diffuse", "lightselect"};
    // Both prefixes fit the path tested below. The first in the list wins although the second is
    // longer, so "/never/" must not show up.
    config.assetRewrites = {{"//server/", "/mnt/server/"}, {"//server/a/", "/never/"}};
    KovaCore core(config);
    auto* table = static_cast<RenderChannelTable*>(
        core.getRenderHost()->getInterfaceByID(kRenderChannelTableId));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->getChannelCount(), 2);
    EXPECT_STREQ(table->getChannelName(1), "lightselect");
    // An index equal to the count is already outside the table and answers null.
    EXPECT_EQ(table->getChannelName(2), nullptr);
    KovaMessageSink* sink = core.getRenderHost()->getMessageSink();
    sink->info("a %d", 1);
    sink->error("b \"%s\"", "q");
    sink->report("c");
    sink->abortRender(3);
    // Compares the last four lines as a block, which checks their order too. Quotes inside a
    // message are escaped in the record.
    const std::vector<std::string> tail(core.recordLines().end() - 4, core.recordLines().end());
    EXPECT_EQ(tail, (std::vector<std::string>{"sink info \"a 1\"", "sink error \"b \\\"q\\\"\"",
                                              "sink report \"c\"", "sink abort 3"}));
    CharString path("//server/a/tex.png");
    EXPECT_TRUE(getKovaAssetManager(&core)->resolvePath(path));
    EXPECT_STREQ(path.ptr(), "/mnt/server/a/tex.png");
    CharString other("/local/tex.png");
    // Without a matching prefix the answer is false and the path keeps its text.
    EXPECT_FALSE(getKovaAssetManager(&core)->resolvePath(other));
    EXPECT_STREQ(other.ptr(), "/local/tex.png");
}

TEST(KovaPluginParameter, TheBaseAnswersNeutralValues) {
    // Only getName is overridden, so the other answers checked below are the base class's own.
    struct Named : KovaPluginParameter {
        const char* getName() override { return "n"; }
    } p;
    // An unspecified count is -1, which differs from the 0 of the empty lists further down.
    EXPECT_EQ(p.getCount(0), -1);
    EXPECT_EQ(p.holdSingleValue(0, 0), 0);
    EXPECT_EQ(p.beginSingleValue(0, 0), 0);
    p.endSingleValue();
    EXPECT_EQ(p.getInt(0, 0), 0);
    EXPECT_EQ(p.getFloat(0, 0), 0.0f);
    EXPECT_EQ(p.getDouble(0, 0), 0.0);
    EXPECT_EQ(p.getBool(0, 0), 0);
    EXPECT_EQ(p.getVector(0, 0), Vector());
    EXPECT_EQ(p.getColor(0, 0), Color());
    EXPECT_EQ(p.getAColor(0, 0), AColor());
    EXPECT_EQ(p.getMatrix(0, 0), Matrix());
    EXPECT_EQ(p.getTransform(0, 0), TraceTransform());
    EXPECT_EQ(p.getString(0, 0), nullptr);
    EXPECT_EQ(p.getPlugin(0, 0), nullptr);
    EXPECT_EQ(p.getIntList(0).count, 0);
    EXPECT_EQ(p.getFloatList(0).data, nullptr);
    EXPECT_EQ(p.getDoubleList(0).count, 0);
    EXPECT_EQ(p.getVectorList(0).count, 0);
    EXPECT_EQ(p.getType(), kParamTypeUnspecified);
    ShaderSource s;
    // Successive printf calls append to the text, so "x 2" and "!" end up as "x 2!".
    s.printf("%s %d", "x", 2);
    s.printf("!");
    EXPECT_EQ(s.text(), "x 2!");
}

TEST(TextureInterfaces, IdsNamesAndNeutralAnswers) {
    struct Tex : TextureInterface {
        PluginBase* getPlugin() const override { return nullptr; }
    } tex;
    struct TexFloat : TextureFloatInterface {
        PluginBase* getPlugin() const override { return nullptr; }
    } texFloat;
    struct TexInt : TextureIntInterface {
        PluginBase* getPlugin() const override { return nullptr; }
    } texInt;
    struct TexTransform : TextureTransformInterface {
        PluginBase* getPlugin() const override { return nullptr; }
    } texTransform;
    struct TexVector : TextureVectorInterface {
        PluginBase* getPlugin() const override { return nullptr; }
    } texVector;
    struct RTTex : RTTexInterface {
        PluginBase* getPlugin() const override { return nullptr; }
    } rttex;
    // The ids are written out as numbers, so a change to an interface's constant fails here.
    const struct {
        PluginInterface* iface;
        int64_t id;
        const char* name;
    } cases[] = {{&tex, 2004353026, "EXT_TEXTURE"},
                 {&texFloat, 2005072101, "EXT_TEXTURE_FLOAT"},
                 {&texInt, 2005072106, "EXT_TEXTURE_INT"},
                 {&texTransform, 2005072105, "EXT_TEXTURE_TRANSFORM"},
                 {&texVector, 2005072102, "EXT_TEXTURE_VECTOR"},
                 {&rttex, 2010120102, "EXT_RTTEX"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.iface->getInterfaceID(), c.id) << c.name;
        EXPECT_STREQ(c.iface->getExtensionName(), c.name);
    }
    KovaContext context;
    // Starting from ones proves that the bounds call writes both results rather than leaving them
    // alone.
    AColor low{1, 1, 1, 1}, high{1, 1, 1, 1};
    EXPECT_EQ(tex.getTexColor(&context), AColor());
    tex.getTexColorBounds(&context, low, high);
    EXPECT_EQ(low, AColor());
    EXPECT_EQ(high, AColor());
    // The base answers derivative and flag queries without reading the context, so null is
    // accepted.
    EXPECT_EQ(tex.getTexColorDerivative(nullptr), AColor());
    EXPECT_EQ(tex.getTexColorFlags(nullptr), 0);
    float fl = 1, fh = 1;
    EXPECT_EQ(texFloat.getTexFloat(&context), 0.0f);
    texFloat.getTexFloatBounds(&context, fl, fh);
    EXPECT_EQ(fl, 0.0f);
    EXPECT_EQ(fh, 0.0f);
    EXPECT_EQ(texFloat.getTexFloatDerivative(nullptr), 0.0f);
    EXPECT_EQ(texFloat.getTexFloatFlags(nullptr), 0);
    EXPECT_EQ(texInt.getTexInt(&context), 0);
    EXPECT_EQ(texTransform.getTexTransform(&context), Transform());
    Vector vl{1, 1, 1}, vh{1, 1, 1};
    EXPECT_EQ(texVector.getTexVector(&context), Vector());
    texVector.getTexVectorBounds(&context, vl, vh);
    EXPECT_EQ(vl, Vector());
    EXPECT_EQ(vh, Vector());
    EXPECT_EQ(texVector.getTexVectorDerivative(nullptr), Vector());
    ShaderSource source;
    // The default reports 0 and must leave the source text empty.
    EXPECT_EQ(rttex.writeDescriptor("MaterialDescriptor", source, &context), 0);
    EXPECT_EQ(source.text(), "");
}

// A plug-in of the caller's, not the factory's, that carries the scene parser's interface.
struct ForeignParser : PluginBase {
    struct Part : PluginInterface {
        int getInterfaceID() const override { return int(kSceneParserInterfaceId); }
        PluginBase* getPlugin() const override { return nullptr; }
        // This name is what the core puts in the record for a plug-in it did not make.
        const char* getExtensionName() const override { return "EXT_SCENE_PARSER"; }
    } part;
    PluginInterface* getInterface(int64_t id) override {
        // Other ids go to the base, so the object behaves like a plain plug-in apart from this one
        // interface.
        return id == kSceneParserInterfaceId ? &part : PluginBase::getInterface(id);
    }
};

TEST(ParameterHandles, ForeignPluginsAreNamedByTheirExtension) {
    KovaCore core({});
    auto* f = static_cast<PluginFactory*>(core.queryInterface(kPluginFactoryId));
    PluginBase* node = f->createPlugin(kPluginTypeNode, "scene");
    auto* list = static_cast<PluginParameterList*>(node->getInterface(PluginParameterList::kId));
    // Both live on the stack: being the value of a parameter does not hand a plug-in over to the
    // core, unlike the handle that carries it.
    ForeignParser parser;
    PluginBase plain;
    list->setParameter(f->newPluginParam("parser", &parser));
    list->setParameter(f->newPluginParam("other", &plain));
    EXPECT_TRUE(recorded(core, "plugin 1 param \"parser\" plugin external \"EXT_SCENE_PARSER\""));
    // A plug-in without a recognised interface has no name to give and is recorded as just
    // external.
    EXPECT_TRUE(recorded(core, "plugin 1 param \"other\" plugin external"));
}

} // namespace
