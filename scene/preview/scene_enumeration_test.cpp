/*
 * Scene text goes through the preview walks, and the resulting description and log are compared
 * with what each plug-in type should give. The helper walk() parses one scene, runs the settings
 * walk and then the object walk over the same parser, and hands back the parser, description and
 * log as one unit. The tests then look objects up by plug-in name in the description's maps, where
 * a missing entry means that nothing was made. The last test skips the parser and feeds a
 * hand-built object straight to the functions that read and apply the output settings.
 */
#include "scene/preview/scene_enumeration.h"

#include "scene/lang/value.h"
#include "scene/preview/testing/preview_testing.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <typeinfo>

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;
using previewTesting::RecordingLog;
using previewTesting::ScratchFolder;

namespace {

// Members are destroyed in reverse order, so the description goes before the parser whose plug-ins
// its preview objects point at, and the folder goes last.
struct Walked {
    ScratchFolder folder;
    ParserPtr parser;
    KvsceneDesc desc;
    RecordingLog log;
};

// Returned by pointer because the description keeps the address of the log in the same struct;
// moving the struct would leave that address stale.
std::unique_ptr<Walked> walk(const std::string& text) {
    auto w = std::make_unique<Walked>();
    w->parser = previewTesting::parseScene(w->folder, "scene.kvscene", text);
    w->desc.settings.logSink = &w->log;
    EnumKvsceneInfo info(&w->desc);
    w->parser->enumerateObjects(&info, 0);
    // The description serves both as owner and as the container for top-level objects; the null
    // parent marks the outermost scene.
    CbEnumKvscene objects(&w->desc, nullptr, &w->desc, &w->log);
    w->parser->enumerateObjects(&objects, 0);
    return w;
}

template <class T>
bool is(KvsceneNodeBase* object) {
    // Compares the exact dynamic type, so an object of a derived class fails where dynamic_cast
    // would accept it. Null gives false.
    return object && typeid(*object) == typeid(T);
}

} // namespace

// One plug-in of each type at top level, plus variants that differ by a property: "dome" and
// "sphere" make objects, while "dome_off" and "sphere_off" with enabled = 0 make none.
TEST(SceneEnumeration, EveryTypeOfTheTable) {
    auto w = walk(R"(
Node node { geometry = mesh; }
GeomStaticMesh mesh {}
Instancer instancer {}
Instancer2 instancer2 {}
KovaScene nested {}
MtlMulti multi { mtls_list = List(single, plain, 5); }
MtlSingleBRDF single { scene_name = ListString("s", "scene/m"); }
Mtl plain {}
LightAmbient ambient {}
LightAmbientMax ambient_max {}
LightDirect direct {}
LightDirectMax direct_max {}
LightDirectModo direct_modo {}
MayaLightDirect maya_direct {}
LightDome dome { dome_spherical = 1; }
LightDome dome_off { enabled = 0; }
LightIES ies {}
LightIESMax ies_max {}
LightMesh mesh_light {}
LightOmni omni {}
LightOmniMax omni_max {}
LightRectangle rectangle {}
LightSphere sphere {}
LightSpot spot {}
LightSpotMax spot_max {}
SunLight sun { photon_radius = 3; }
SunLight sun_default {}
LightSphere sphere_off { enabled = 0; }
Unknown unknown {}
)");
    struct Case {
        const char* name;
        bool (*check)(KvsceneNodeBase*); // null: nothing made
    };
    // Keyed by plug-in name. Instancer2 makes nothing on its own here, though it does serve as a
    // node's geometry in NodeGeometries.
    const Case objects[] = {
        {"node", is<KvsceneObjectNode>},
        {"instancer", is<KvsceneObjectInstancer>},
        {"instancer2", nullptr},
        {"nested", is<KvsceneObjectKovaScene>},
        {"ambient", nullptr},
        {"ambient_max", nullptr},
        {"direct", is<KvsceneObjectLightDirect>},
        {"direct_max", is<KvsceneObjectLightDirect>},
        {"direct_modo", is<KvsceneObjectLightDirect>},
        {"maya_direct", nullptr},
        {"dome", is<KvsceneObjectLightDome>},
        {"dome_off", nullptr},
        {"ies", is<KvsceneObjectLightIES>},
        {"ies_max", is<KvsceneObjectLightIES>},
        {"mesh_light", nullptr},
        {"omni", nullptr},
        {"omni_max", nullptr},
        {"rectangle", is<KvsceneObjectLightRectangle>},
        {"sphere", is<KvsceneObjectLightSphere>},
        {"spot", is<KvsceneObjectLightSpot>},
        {"spot_max", is<KvsceneObjectLightSpot>},
        {"sun", is<KvsceneObjectLightSun>},
        {"sphere_off", nullptr},
        {"unknown", nullptr},
    };
    for (const Case& c : objects) {
        KvsceneObjectBase** found = w->desc.objectMap.lookup(c.name);
        if (c.check) {
            // ASSERT rather than EXPECT, as the next line dereferences the entry.
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_TRUE(c.check(*found)) << c.name;
        } else {
            EXPECT_EQ(found, nullptr) << c.name;
        }
    }
    // Works for direct and spot lights alone: any other name would dereference null. It relies on
    // the loop above having asserted that the entries exist.
    const auto size = [&](const char* name) {
        KvsceneObjectBase* o = *w->desc.objectMap.lookup(name);
        if (auto* d = dynamic_cast<KvsceneObjectLightDirect*>(o)) {
            return std::string(d->sizeParameterName.c_str());
        }
        return std::string(dynamic_cast<KvsceneObjectLightSpot*>(o)->sizeParameterName.c_str());
    };
    EXPECT_EQ(size("direct"), "beamRadius");
    EXPECT_EQ(size("direct_max"), "fallsize");
    EXPECT_EQ(size("direct_modo"), "beamRadius");
    EXPECT_EQ(size("spot"), "coneAngle");
    EXPECT_EQ(size("spot_max"), "fallsize");
    EXPECT_EQ(
        dynamic_cast<KvsceneObjectLightDome*>(*w->desc.objectMap.lookup("dome"))->domeSpherical, 1);
    // photon_radius = 3 arrives as the size multiplier; without the property, as in the next
    // check, the multiplier is 1.
    EXPECT_EQ(
        dynamic_cast<KvsceneObjectLightSun*>(*w->desc.objectMap.lookup("sun"))->sunSizeMultiplier,
        3.0f);
    EXPECT_EQ(dynamic_cast<KvsceneObjectLightSun*>(*w->desc.objectMap.lookup("sun_default"))
                  ->sunSizeMultiplier,
              1.0f);
    // Materials are registered in materialMap, apart from the lights and nodes in objectMap.
    ASSERT_NE(w->desc.materialMap.lookup("multi"), nullptr);
    auto* multi = dynamic_cast<KvsceneObjectMtlMulti*>(*w->desc.materialMap.lookup("multi"));
    ASSERT_NE(multi, nullptr) << "MtlMulti before the Mtl prefix";
    // The list is (single, plain, 5). "single" gives the first string of its scene_name, "s";
    // "plain" has no scene_name and takes its 1-based position, "Material_2"; the number 5 is no
    // plug-in but still holds its slot, giving "Material_3".
    ASSERT_EQ(multi->subMaterialNames.count(), 3);
    EXPECT_STREQ(multi->subMaterialNames[0].c_str(), "s");
    EXPECT_STREQ(multi->subMaterialNames[1].c_str(), "Material_2");
    EXPECT_STREQ(multi->subMaterialNames[2].c_str(), "Material_3");
    EXPECT_TRUE(is<KvsceneObjectMaterial>(*w->desc.materialMap.lookup("single")));
    EXPECT_TRUE(is<KvsceneObjectMaterial>(*w->desc.materialMap.lookup("plain"))) << "Mtl alone";
    // Unsupported types, disabled lights and the unknown plug-in are skipped without a message;
    // only nodes whose geometry can't be previewed are reported, as the next test shows.
    EXPECT_EQ(w->log.messages.size(), 0u);
}

TEST(SceneEnumeration, NodeGeometries) {
    auto w = walk(R"(
Node a { geometry = mesh; }
Node b { geometry = mesh; }
Node lamp { geometry = omni; }
Node none {}
Node text { geometry = "mesh"; }
Node displaced { geometry = disp; }
GeomDisplacedMesh disp { mesh = smooth; }
GeomStaticSmoothedMesh smooth { mesh = mesh; }
GeomStaticMesh mesh {}
Node local { geometry = lr; }
GeomLocalRayserver lr { source_geometry = mesh2; }
GeomStaticMesh mesh2 {}
Node loop { geometry = l1; }
GeomLocalRayserver l1 { source_geometry = l2; }
GeomLocalRayserver l2 { source_geometry = l1; }
Node self { geometry = l3; }
GeomLocalRayserver l3 { source_geometry = l3; }
Node before { geometry = rs; }
GeomRayserverInstancer rs { file = "crowd.kvscene"; }
Node after { geometry = rs; }
Node inst { geometry = i2; }
Instancer2 i2 {}
Node parts { geometry = ps; }
GeomParticleSystem ps {}
LightOmni omni {}
)");
    // Null covers both a node that was never registered and one without geometry, so the checks
    // below also look in objectMap to tell these apart.
    const auto geometryOf = [&](const char* node) -> KvsceneObjectDataBase* {
        KvsceneObjectBase** o = w->desc.objectMap.lookup(node);
        return o ? dynamic_cast<KvsceneObjectNode*>(*o)->geometryObject : nullptr;
    };
    ASSERT_NE(geometryOf("a"), nullptr);
    EXPECT_EQ(geometryOf("a"), geometryOf("b")) << "one shared geometry";
    EXPECT_EQ(geometryOf("lamp"), nullptr);
    EXPECT_EQ(w->desc.objectMap.lookup("lamp"), nullptr);
    EXPECT_EQ(w->desc.objectMap.lookup("none"), nullptr);
    EXPECT_EQ(w->desc.objectMap.lookup("text"), nullptr);
    // "disp" leads to "smooth" and the single step ends there, although "smooth" has a plain mesh
    // of its own. The smoothed mesh makes no geometry, so the node is dropped and nothing is
    // stored under "smooth".
    EXPECT_EQ(w->desc.objectMap.lookup("displaced"), nullptr) << "one step to a smoothed mesh";
    EXPECT_EQ(w->desc.geometryMap.lookup("smooth"), nullptr);
    ASSERT_NE(geometryOf("local"), nullptr);
    // The shared geometry is keyed by the resolved plug-in "mesh2", not by the "lr" that the node
    // names.
    EXPECT_EQ(geometryOf("local"), *w->desc.geometryMap.lookup("mesh2"));
    // l1 leads to l2 and back to l1, which was already passed, so resolving stops on a
    // GeomLocalRayserver, a type without preview geometry. "self" does the same in one step.
    EXPECT_EQ(w->desc.objectMap.lookup("loop"), nullptr) << "the chain ends";
    EXPECT_EQ(w->desc.objectMap.lookup("self"), nullptr);
    ASSERT_NE(geometryOf("before"), nullptr);
    EXPECT_EQ(geometryOf("before"), geometryOf("after"));
    EXPECT_TRUE(is<KvsceneRayserverInstancer>(geometryOf("before")));
    KvsceneObjectDataBase* instancer = geometryOf("inst");
    ASSERT_NE(instancer, nullptr);
    EXPECT_NE(dynamic_cast<KvsceneObjectInstancer*>(instancer), nullptr);
    EXPECT_TRUE(is<KvsceneGeomParticleSystem>(geometryOf("parts")));
    // The whole list is compared, so order and count matter. The bracket holds the type of the
    // plug-in the node names, before resolving, or UNKNOWN when there is none, as with a string.
    // "before" and "after" share "rs", so its missing file is reported once.
    const std::vector<std::string> expected = {
        "KovaScene: Preview for Node \"lamp\" is not supported [LightOmni].\n",
        "KovaScene: Preview for Node \"none\" is not supported [UNKNOWN].\n",
        "KovaScene: Preview for Node \"text\" is not supported [UNKNOWN].\n",
        "KovaScene: Preview for Node \"displaced\" is not supported [GeomDisplacedMesh].\n",
        "KovaScene: Preview for Node \"loop\" is not supported [GeomLocalRayserver].\n",
        "KovaScene: Preview for Node \"self\" is not supported [GeomLocalRayserver].\n",
        "KovaScene: File \"crowd.kvscene\" is not found!\n",
    };
    EXPECT_EQ(w->log.messages, expected);
}

TEST(SceneSettings, UpAxisUnitsAndRange) {
    struct Case {
        const char* text;
        int upAxis;
        int start;
        int end;
        int fps;
    };
    // -1 means the setting was left alone. With both animation times and a first frame, the end is
    // 1 + (2 - 0) * 24 = 49; an explicit frames list wins, its smallest and largest numbers 3 and
    // 8 becoming the range. Without frame_start no range is set, yet the rate still is. A string
    // rate reads as 0, and 1e12, too large for an int, as INT_MIN. In the last row two units
    // objects use up the walk's limit of two, so the output is never read and the rate stays 1.
    const Case cases[] = {
        {"SettingsUnitsInfo u { scene_upDir = Vector(0, 1, 0); }", 1, -1, -1, 1},
        {"SettingsUnitsInfo u { scene_upDir = Vector(0, 0, 1); }", 0, -1, -1, 1},
        {"SettingsUnitsInfo u { scene_upDir = Vector(1, 0, 0); }", -1, -1, -1, 1},
        {"SettingsOutput o { anim_start = 0; anim_end = 2; frame_start = 1; "
         "frames_per_second = 24; }",
         -1, 1, 49, 24},
        {"SettingsOutput o { anim_start = 0; anim_end = 2; frame_start = 1; "
         "frames_per_second = 24; frames = List(5, List(3, 8)); }",
         -1, 3, 8, 24},
        {"SettingsOutput o { anim_start = 0; anim_end = 2; frames_per_second = 30; }", -1, -1, -1,
         30},
        {"SettingsOutput o { frames_per_second = \"24\"; }", -1, -1, -1, 0},
        {"SettingsOutput o { frames_per_second = 1e12; }", -1, -1, -1, INT_MIN},
        {"SettingsUnitsInfo a { scene_upDir = Vector(0, 1, 0); }\n"
         "SettingsUnitsInfo b {}\nSettingsOutput o { frames_per_second = 24; }",
         1, -1, -1, 1},
    };
    for (const Case& c : cases) {
        auto w = walk(c.text);
        EXPECT_EQ(w->desc.upAxis, c.upAxis) << c.text;
        EXPECT_EQ(w->desc.animStartFrame, c.start) << c.text;
        EXPECT_EQ(w->desc.animEndFrame, c.end) << c.text;
        EXPECT_EQ(w->desc.framesPerSecond, c.fps) << c.text;
    }
    // Each scale lands in its own field; four different values would expose a mix-up.
    auto units = walk("SettingsUnitsInfo u { meters_scale = 0.01; photometric_scale = 2; "
                      "seconds_scale = 3; frames_scale = 24; }");
    EXPECT_EQ(units->desc.metersScale, 0.01f);
    EXPECT_EQ(units->desc.photometricScale, 2.0f);
    EXPECT_EQ(units->desc.secondsScale, 3.0f);
    EXPECT_EQ(units->desc.framesScale, 24.0f);
}

TEST(SceneSettings, DeeplyNestedFramesEnd) {
    // "frames" lists nested 2,000 deep are walked without recursion.
    KvsceneDesc desc;
    previewTesting::FakeObject output("o", "SettingsOutput");
    Value value(7.0);
    // Every round wraps the previous value as the first element and adds i as the second, so 0
    // sits in the innermost list and 1999 in the outermost.
    for (int i = 0; i < 2000; ++i) {
        PtrArray<Value> list = PtrArray<Value>::make(2);
        list[0] = value;
        list[1] = Value(double(i));
        value = Value(list);
    }
    output.set("frames", value);
    SceneOutputInfo info;
    readSceneOutput(&output, info);
    applySceneOutput(&desc, info);
    // A start of 0 can be found only at the very bottom of the nesting, so a walk that gave up
    // early would report a higher one. The 7 lies inside the range and changes neither end.
    EXPECT_EQ(desc.animStartFrame, 0);
    EXPECT_EQ(desc.animEndFrame, 1999);
}
