/*
 * Checks what the two functions attach by running them against a real core and a host scene and
 * reading back the text the core prints. The fixture supplies a fresh node; a test puts property
 * text, flags or attributes on it, and attach runs the function with a new core and returns the
 * parameter names in order and their values as text. Most tables list just the parameters a case
 * is about. The scene, its clock and the C locale are shared by the whole process, so a test that
 * changes them has to put them back.
 */
#include "scene/sceneobject/object_properties.h"

#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "scene/lang/testing/comma_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace KovaScene;
using KovaHost::HostCore;
using KUtils::KovaCore;
using KUtils::PluginParameterList;

namespace {

// The same value stands in an unnamed namespace in the implementation, out of reach from here, so
// the two have to be changed together.
constexpr Class_ID kWrapperListAttrib(0x383332bb, 0x47181f4e);

// The parameters attached to one object-properties plug-in, in order, as the core prints them:
// "name" -> "kind value".
struct Attached {
    // Keeps every attachment in order, repeats included, while values holds one text per name and
    // the last one wins.
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
};

using Fill = std::function<void(KUtils::PluginFactory*, INode*, KUtils::PluginBase*)>;

Attached attach(INode* node, const Fill& fill) {
    // A new core for each call keeps parameters of an earlier call out of the result. The strings
    // are copied out, so the result outlives the core.
    KovaCore core({});
    auto* factory =
        static_cast<KUtils::PluginFactory*>(core.queryInterface(KUtils::kPluginFactoryId));
    KUtils::PluginBase* plugin =
        factory->createPlugin(KUtils::kPluginTypeObjectProperties, "n|object_properties");
    fill(factory, node, plugin);
    auto* list = static_cast<PluginParameterList*>(plugin->getInterface(PluginParameterList::kId));
    Attached out;
    for (KUtils::PluginBase* p : list->parameters()) {
        // The printed form is the quoted name, a blank and the value. For "generate_gi" float 1
        // the closing quote is at 12, so the name is the 11 characters from 1 and the value starts
        // at 14.
        const std::string text = core.describe(p);
        const size_t close = text.find("\" ");
        const std::string name = text.substr(1, close - 1);
        out.names.push_back(name);
        out.values[name] = text.substr(close + 2);
    }
    return out;
}

// A user-property buffer of "key = value" lines.
std::u16string props(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::string buffer;
    for (const auto& [k, v] : lines) {
        buffer += (buffer.empty() ? "" : "\r\n") + k + " = " + v;
    }
    return KovaHost::utf8ToUtf16(buffer);
}

using KUtilsTesting::CLocaleAfterwards;
using KUtilsTesting::useCommaLocale;

class NodeProperties : public ::testing::Test {
protected:
    void SetUp() override {
        // Besides running before each test, SetUp is called by hand inside the table loops to swap
        // in a fresh node. Clearing the scene first keeps nodes of an earlier case from staying
        // behind.
        HostCore::instance().resetScene();
        node = HostCore::instance().CreateObjectNode(new GeomObject);
        node->SetName(u"shot");
    }
    void TearDown() override { HostCore::instance().resetScene(); }
    // With entries 0 the attribute is there but its tables stay empty, which is a case of its own.
    // The table argument names the block's parameter, 0 or 1 in these tests, and each entry is a
    // new node appended to it.
    void addWrapperAttribute(Class_ID id, int table, int entries) {
        auto* attribute = new KovaHost::HostCustAttrib(id);
        node->GetCustAttribContainer()->AppendCustAttrib(attribute);
        IParamBlock2* block = attribute->GetParamBlock(0);
        for (int i = 0; i < entries; ++i) {
            INode* listed = HostCore::instance().CreateObjectNode(new GeomObject);
            block->Append(ParamID(table), 1, &listed);
        }
    }
    INode* node = nullptr;
};

} // namespace

// A node without any user property shows the defaults. Names and values are compared whole, so an
// extra, missing or moved parameter fails the test.
TEST_F(NodeProperties, ObjectPropertiesInOrderWithTheirKinds) {
    const Attached a = attach(node, setObjectProperties);
    const std::vector<std::string> order = {"wrapper_use",
                                            "generate_gi",
                                            "receive_gi",
                                            "alpha_contribution",
                                            "matte_surface",
                                            "matte_for_secondary_rays",
                                            "shadows",
                                            "affect_alpha",
                                            "shadow_brightness",
                                            "shadow_tint_color",
                                            "reflection_amount",
                                            "refraction_amount",
                                            "gi_amount",
                                            "no_gi_on_other_mattes",
                                            "generate_render_elements"};
    EXPECT_EQ(a.names, order);
    const std::map<std::string, std::string> defaults = {{"wrapper_use", "bool 0"},
                                                         {"generate_gi", "float 1"},
                                                         {"receive_gi", "float 1"},
                                                         {"alpha_contribution", "float 1"},
                                                         {"matte_surface", "bool 0"},
                                                         {"matte_for_secondary_rays", "int 0"},
                                                         {"shadows", "bool 0"},
                                                         {"affect_alpha", "bool 0"},
                                                         {"shadow_brightness", "float 1"},
                                                         {"shadow_tint_color", "color (0 0 0)"},
                                                         {"reflection_amount", "float 1"},
                                                         {"refraction_amount", "float 1"},
                                                         {"gi_amount", "float 1"},
                                                         {"no_gi_on_other_mattes", "bool 1"},
                                                         {"generate_render_elements", "bool 1"}};
    EXPECT_EQ(a.values, defaults);
}

TEST_F(NodeProperties, UserPropertiesGiveTheAttachedValues) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> props;
        std::map<std::string, std::string> expected; // a subset
    };
    // 2 to the power 20 sevens, 1,048,576 of them: alone they exceed the float range and read as
    // infinity, after "0." they round to 0.777777791.
    const std::string mb(1 << 20, '7');
    // The cases probe the default tests from both sides. 1.0005 lies inside the two-sided band
    // round 1, while 2 passes the one-sided test for alpha, so the flag stays off though the value
    // goes through. An off switch times 3 gives 0. Infinity plus minus infinity is NaN, which
    // fails the test for black and raises the flag; 1e-7 stays under its bound of 1e-6.
    const Case cases[] = {
        {{{"Kova_GI_GenerateMultipier", "1,5"}},
         {{"wrapper_use", "bool 1"}, {"generate_gi", "float 1.5"}}},
        {{{"Kova_GI_GenerateMultipier", "1.0005"}}, {{"wrapper_use", "bool 0"}}},
        {{{"Kova_GI_Multipier", "0.5"}}, {{"wrapper_use", "bool 1"}, {"receive_gi", "float 0.5"}}},
        {{{"Kova_Matte_Alpha", "2"}},
         {{"wrapper_use", "bool 0"}, {"alpha_contribution", "float 2"}}},
        {{{"Kova_Matte_Alpha", "0.5"}}, {{"wrapper_use", "bool 1"}}},
        {{{"Kova_GI_Generate", "false"}, {"Kova_GI_GenerateMultipier", "3"}},
         {{"generate_gi", "float 0"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_GI_Receive", "0"}, {"Kova_GI_Multipier", "2"}}, {{"receive_gi", "float 0"}}},
        {{{"Kova_Matte_ShadowColor", "[ 0.5 , 0 , 0 ]"}},
         {{"wrapper_use", "bool 1"}, {"shadow_tint_color", "color (0.5 0 0)"}}},
        {{{"Kova_Matte_ShadowColor", "[0.25,0.5,1]"}},
         {{"shadow_tint_color", "color (0.25 0.5 1)"}}},
        {{{"Kova_Matte_ShadowColor", "0.5 , 0 , 0"}},
         {{"wrapper_use", "bool 0"}, {"shadow_tint_color", "color (0 0 0)"}}},
        {{{"Kova_Matte_ShadowColor", "["}}, {{"shadow_tint_color", "color (0 0 0)"}}},
        {{{"Kova_Matte_ShadowColor", "[ 1 , 2"}},
         {{"shadow_tint_color", "color (1 2 0)"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_ShadowColor", "[ nan , 0 , 0 ]"}},
         {{"shadow_tint_color", "color (nan 0 0)"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_ShadowColor", "[ 1e999 , 0 , 0 ]"}},
         {{"shadow_tint_color", "color (inf 0 0)"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_ShadowColor", "[ 1e-7 , 0 , 0 ]"}}, {{"wrapper_use", "bool 0"}}},
        // The sum's single bound: a colour below black counts as black.
        {{{"Kova_Matte_ShadowColor", "[ -1e999 , 0 , 0 ]"}},
         {{"shadow_tint_color", "color (-inf 0 0)"}, {"wrapper_use", "bool 0"}}},
        {{{"Kova_Matte_ShadowColor", "[ inf , -inf , 0 ]"}}, {{"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_Enable", "true"}}, {{"matte_surface", "bool 1"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_Shadows", "1"}}, {{"shadows", "bool 1"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Secondary_Matte_Enable", "1"}},
         {{"matte_for_secondary_rays", "int 2"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_ShadowAlpha", "1"}},
         {{"affect_alpha", "bool 1"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_ShadowBrightness", "0.25"}},
         {{"shadow_brightness", "float 0.25"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_ReflectionAmount", "0"}},
         {{"reflection_amount", "float 0"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_RefractionAmount", "0.99"}}, {{"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_GIAmount", "5"}}, {{"gi_amount", "float 5"}, {"wrapper_use", "bool 0"}}},
        {{{"Kova_Matte_GI_OtherMattes", "false"}},
         {{"no_gi_on_other_mattes", "bool 0"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Generate_Render_Elements", "0"}},
         {{"generate_render_elements", "bool 0"}, {"wrapper_use", "bool 1"}}},
        // A bool that is no bool keeps its default.
        {{{"Kova_GI_Generate", "maybe"}}, {{"generate_gi", "float 1"}, {"wrapper_use", "bool 0"}}},
        // Texts atof reads its own way.
        {{{"Kova_Matte_Alpha", "nan"}},
         {{"alpha_contribution", "float nan"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_Alpha", "inf"}},
         {{"alpha_contribution", "float inf"}, {"wrapper_use", "bool 0"}}},
        {{{"Kova_Matte_Alpha", "1e999"}}, {{"alpha_contribution", "float inf"}}},
        {{{"Kova_Matte_Alpha", "abc"}},
         {{"alpha_contribution", "float 0"}, {"wrapper_use", "bool 1"}}},
        {{{"Kova_Matte_Alpha", "0.5x"}}, {{"alpha_contribution", "float 0.5"}}},
        {{{"Kova_Matte_Alpha", mb}}, {{"alpha_contribution", "float inf"}}},
        {{{"Kova_Matte_Alpha", "0." + mb}}, {{"alpha_contribution", "float 0.777777791"}}},
    };
    for (const Case& c : cases) {
        // One node serves all the cases, since setting the buffer replaces the properties of the
        // case before.
        node->SetUserPropBuffer(MSTR(props(c.props)));
        const Attached a = attach(node, setObjectProperties);
        for (const auto& [name, value] : c.expected) {
            auto it = a.values.find(name);
            ASSERT_NE(it, a.values.end()) << name;
            // The quoted value is cut to 40 characters because two cases are over a million long.
            EXPECT_EQ(it->second, value) << c.props.front().first << " = "
                                         << c.props.front().second.substr(0, 40) << ": " << name;
        }
    }
}

TEST_F(NodeProperties, FloatsReadWithTheLocalesDecimalPoint) {
    // Declared before the locale is touched, so that it goes out of scope on every way out, the
    // skip and a failed assertion included.
    CLocaleAfterwards restore;
    if (!useCommaLocale()) {
        GTEST_SKIP() << "no locale with a ',' decimal point";
    }
    // useCommaLocale has switched the locale as well as tested for it, so the C locale is put back
    // before the cases start.
    std::setlocale(LC_NUMERIC, "C");
    // Read under the comma locale, printed under the C locale.
    const Fill underCommaLocale = [](KUtils::PluginFactory* f, INode* n, KUtils::PluginBase* p) {
        // An assertion in the lambda leaves only the lambda. The switch back comes before attach
        // has the core describe the parameters, or 1.5 could be printed with a comma.
        ASSERT_TRUE(useCommaLocale());
        setObjectProperties(f, n, p);
        std::setlocale(LC_NUMERIC, "C");
    };
    for (const char* text : {"1,5", "1.5"}) {
        node->SetUserPropBuffer(MSTR(props({{"Kova_GI_GenerateMultipier", text}})));
        const Attached a = attach(node, underCommaLocale);
        EXPECT_EQ(a.values.at("generate_gi"), "float 1.5") << text;
        EXPECT_EQ(a.values.at("wrapper_use"), "bool 1") << text;
    }
    // The colour's numbers follow the locale as scanf reads them: "0,5" is one number there.
    node->SetUserPropBuffer(MSTR(props({{"Kova_Matte_ShadowColor", "[ 0,5 , 0 , 0 ]"}})));
    // The C locale would read the same text as 0, then 5, then 0, the first comma being taken as
    // the separator.
    EXPECT_EQ(attach(node, underCommaLocale).values.at("shadow_tint_color"), "color (0.5 0 0)");
    // Under the C locale both decimal marks read as a point.
    node->SetUserPropBuffer(MSTR(props({{"Kova_Matte_Alpha", "0,25"}})));
    EXPECT_EQ(attach(node, setObjectProperties).values.at("alpha_contribution"), "float 0.25");
}

TEST_F(NodeProperties, TextsThatAreNotValidUtf16) {
    // Lone surrogates, a reversed pair and a character outside the BMP around the number.
    const std::u16string bad[] = {u"Kova_Matte_Alpha = 0.5\xD800", u"Kova_Matte_Alpha = \xDC00 2",
                                  u"Kova_Matte_ShadowColor = [ 1 , \xDC00\xD800 , 3 ]",
                                  u"Kova_Matte_ShadowColor = [ 0.5 \U0001F600 , 1 , 1 ]"};
    // For every text the claim is only that all fifteen parameters are still attached; two of the
    // texts are checked for their value below.
    for (const std::u16string& b : bad) {
        node->SetUserPropBuffer(MSTR(b));
        const Attached a = attach(node, setObjectProperties);
        EXPECT_EQ(a.names.size(), 15u);
    }
    node->SetUserPropBuffer(MSTR(bad[0]));
    EXPECT_EQ(attach(node, setObjectProperties).values.at("alpha_contribution"), "float 0.5");
    node->SetUserPropBuffer(MSTR(bad[2]));
    // Red is read, then the reversed pair becomes two U+FFFD, on which %g fails; green and blue
    // stay 0 and the 3 is never reached.
    EXPECT_EQ(attach(node, setObjectProperties).values.at("shadow_tint_color"), "color (1 0 0)");
}

TEST_F(NodeProperties, WrapperListAttribute) {
    struct Case {
        Class_ID id;
        int table;
        int entries;
        const char* wrapperUse;
    };
    // Either table is enough to raise the flag. The last case shares only the first half of the
    // class id, so its filled table is not counted.
    const Case cases[] = {{kWrapperListAttrib, 1, 1, "bool 1"},
                          {kWrapperListAttrib, 0, 2, "bool 1"},
                          {kWrapperListAttrib, 0, 0, "bool 0"},
                          {Class_ID(0x383332bb, 1), 1, 1, "bool 0"}};
    for (const Case& c : cases) {
        // A fresh node for each case, as attributes added to the old one would pile up.
        SetUp();
        addWrapperAttribute(c.id, c.table, c.entries);
        EXPECT_EQ(attach(node, setObjectProperties).values.at("wrapper_use"), c.wrapperUse)
            << c.table << " " << c.entries;
    }
    // Only the first attribute of the class counts.
    SetUp();
    // The empty attribute comes first and ends the search, so the three entries of the second are
    // not seen.
    addWrapperAttribute(kWrapperListAttrib, 0, 0);
    addWrapperAttribute(kWrapperListAttrib, 1, 3);
    EXPECT_EQ(attach(node, setObjectProperties).values.at("wrapper_use"), "bool 0");
}

TEST_F(NodeProperties, RenderStatsFromFlagsAndProperties) {
    // A node as created gives the baseline: the flag is off, so a later case that expects it on
    // owes that to its own setup.
    const Attached plain = attach(node, setRenderStats);
    const std::vector<std::string> order = {"render_stats_use",       "camera_visibility",
                                            "reflections_visibility", "refractions_visibility",
                                            "gi_visibility",          "shadows_visibility",
                                            "shadows_receive",        "visibility"};
    EXPECT_EQ(plain.names, order);
    EXPECT_EQ(plain.values.at("render_stats_use"), "bool 0");
    EXPECT_EQ(plain.values.at("visibility"), "float 1");

    struct Case {
        const char* what;
        std::function<void(INode*)> setup;
        std::map<std::string, std::string> expected;
    };
    // 1.5 is clamped to 1 and -2 to 0 before the default test, so of these two only the second
    // raises the flag. 0.999 raises it as well, since the bound is exclusive.
    const Case cases[] = {
        {"secondary visibility off",
         [](INode* n) {
             // Both properties are set to 1 to show that they can't bring the rays back once the
             // node's flag is off.
             n->setSecondaryVisibility(false);
             n->SetUserPropBuffer(MSTR(props(
                 {{"Kova_GI_VisibleToReflections", "1"}, {"Kova_GI_VisibleToRefractions", "1"}})));
         },
         {{"reflections_visibility", "int 0"},
          {"refractions_visibility", "int 0"},
          {"render_stats_use", "bool 1"}}},
        {"camera off",
         [](INode* n) { n->setPrimaryVisibility(false); },
         {{"camera_visibility", "int 0"}, {"render_stats_use", "bool 1"}}},
        {"no cast shadows",
         [](INode* n) { n->setCastShadows(false); },
         {{"shadows_visibility", "int 0"}, {"render_stats_use", "bool 1"}}},
        {"no receive shadows",
         [](INode* n) { n->setRcvShadows(false); },
         {{"shadows_receive", "int 0"}, {"render_stats_use", "bool 1"}}},
        {"invisible to GI",
         [](INode* n) {
             n->SetUserPropBuffer(MSTR(props({{"Kova_GI_VisibleToGI", "false"}})));
         },
         {{"gi_visibility", "int 0"}, {"render_stats_use", "bool 1"}}},
        {"invisible to reflections",
         [](INode* n) {
             n->SetUserPropBuffer(MSTR(props({{"Kova_GI_VisibleToReflections", "0"}})));
         },
         {{"reflections_visibility", "int 0"},
          {"refractions_visibility", "int 1"},
          {"render_stats_use", "bool 1"}}},
        {"visibility 1.5",
         [](INode* n) { n->setVisibility(1.5f); },
         {{"visibility", "float 1"}, {"render_stats_use", "bool 0"}}},
        {"visibility -2",
         [](INode* n) { n->setVisibility(-2.0f); },
         {{"visibility", "float 0"}, {"render_stats_use", "bool 1"}}},
        {"visibility 0.999",
         [](INode* n) { n->setVisibility(0.999f); },
         {{"render_stats_use", "bool 1"}}},
        {"0.4 under an inheriting parent of 0.5",
         [](INode* n) {
             // Inheritance is not set here, so the case relies on a new node inheriting: 0.5 * 0.4
             // = 0.2, printed as the nearest float.
             INode* parent = HostCore::instance().CreateObjectNode(new GeomObject);
             parent->setVisibility(0.5f);
             parent->AttachChild(n);
             n->setVisibility(0.4f);
         },
         {{"visibility", "float 0.200000003"}, {"render_stats_use", "bool 1"}}},
        {"0.4 under a parent of 0.5, not inheriting",
         [](INode* n) {
             INode* parent = HostCore::instance().CreateObjectNode(new GeomObject);
             parent->setVisibility(0.5f);
             parent->AttachChild(n);
             n->setVisibility(0.4f);
             // With inheritance off the parent's 0.5 is left out and the node's own 0.4 comes
             // through.
             n->SetInheritVisibility(FALSE);
         },
         {{"visibility", "float 0.400000006"}}},
    };
    for (const Case& c : cases) {
        // Flags, properties and parents set by one case stay on its node, so the next gets a new
        // one.
        SetUp();
        c.setup(node);
        const Attached a = attach(node, setRenderStats);
        for (const auto& [name, value] : c.expected) {
            EXPECT_EQ(a.values.at(name), value) << c.what << ": " << name;
        }
    }
}

TEST_F(NodeProperties, VisibilityAtTheHostsCurrentTime) {
    // The keys fall from 1 at time 0 to 0 at time 1600; the host's time of 800 is halfway, hence
    // 0.5.
    node->setVisibilityKeys({{0, 1.0f}, {10 * 160, 0.0f}});
    HostCore::instance().SetTime(5 * 160);
    EXPECT_EQ(attach(node, setRenderStats).values.at("visibility"), "float 0.5");
    // The clock belongs to the one HostCore instance, so it is put back for the tests that follow.
    HostCore::instance().SetTime(0);
}

TEST_F(NodeProperties, NothingWithoutAPluginOrFactory) {
    KovaCore core({});
    auto* factory =
        static_cast<KUtils::PluginFactory*>(core.queryInterface(KUtils::kPluginFactoryId));
    KUtils::PluginBase foreign; // answers no parameter list
    // The calls leave out, in turn, the parameter list, the plug-in, the factory and the node.
    setObjectProperties(factory, node, &foreign);
    setRenderStats(factory, node, nullptr);
    setObjectProperties(nullptr, node, &foreign);
    setRenderStats(factory, nullptr, &foreign);
    // The functions return before they ask the factory for anything, so the core has no parameter
    // on record.
    for (const std::string& line : core.recordLines()) {
        EXPECT_EQ(line.find("param"), std::string::npos) << line;
    }
}
