/*
 * Checks the scene preview's object classes and the description that holds them: type codes, full
 * names, ownership, path trees and file keys. Most tests build objects over plug-ins parsed from
 * one small scene, hand them to a KvsceneDesc through addObject, addMaterial or geometryMap, then
 * read its maps back. Objects point at the description and at their plug-in, so both have to
 * outlive them, which fixes the order of the local variables. Several tests assert little about
 * freeing and depend on a run under ASan to show a leak or a double delete.
 */
#include "scene/preview/preview_model.h"

#include "core/error_code.h"
#include "scene/lang/farmhash64.h"
#include "scene/lang/value.h"
#include "scene/preview/testing/preview_testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;
using previewTesting::RecordingLog;
using previewTesting::ScratchFolder;

namespace {

// One plug-in of every preview class, with scene names for the registration tests.
const char kScene[] = R"(
Node n1 { scene_name = ListString("n1", "scene/x/y"); }
Node n2 { scene_name = ListString("n2", "scene/x/y"); }
Node n3 { scene_name = ListString("n3", "scene"); }
Node n4 { scene_name = ListString("n4", "scenes/x"); }
Node n5 { scene_name = ListString("n5"); }
Node n6 { scene_name = ListString("n6", "scene//a///b"); }
KovaScene sub {}
GeomRayserverInstancer rs {}
Instancer inst {}
LightRectangle l1 {}
LightSphere l2 {}
LightDirect l3 {}
LightSpot l4 {}
SunLight l5 {}
LightIES l6 {}
LightDome l7 {}
MtlSingleBRDF m1 { scene_name = ListString("m1", "scene/mats/a"); }
MtlMulti m2 { scene_name = ListString("m2", "scene/mats/a"); }
GeomStaticMesh g1 {}
GeomMeshFile g2 {}
GeomPlane g3 {}
GeomMayaHair g4 {}
GeomParticleSystem g5 {}
Instancer2 g6 {}
)";

// Parses the scene afresh for each test, so a test may take the parser away or change objects
// without affecting the next one.
class PreviewModel : public ::testing::Test {
protected:
    PreviewModel() : parser(previewTesting::parseScene(folder, "model.kvscene", kScene)) {}
    Object* plugin(const char* name) { return parser->findObject(name); }

    // Has to stay above parser: members are initialised in declaration order, and the parser's
    // initialiser already uses the folder. Destruction runs the other way, so the parser goes
    // before the folder.
    ScratchFolder folder;
    ParserPtr parser;
};

} // namespace

TEST_F(PreviewModel, EveryClassAnswersItsCodes) {
    KvsceneDesc desc;
    // One Node plug-in serves for all the rows, lights and meshes included, so the codes can only
    // come from the C++ class and not from the plug-in's type.
    Object* p = plugin("n1");
    struct Case {
        const char* name;
        std::unique_ptr<KvsceneNodeBase> object;
        int objectType;
        int dataType;
        int fourth; // light or material type; -2 for none
    };
    // The instancer row is cast to KvsceneObjectBase first because that class has two base parts,
    // and the cast picks the one through which the pointer reaches KvsceneNodeBase.
    Case cases[] = {
        {"node", std::make_unique<KvsceneObjectNode>(&desc, p, nullptr), 1, -1, -2},
        {"kovascene", std::make_unique<KvsceneObjectKovaScene>(&desc, p, nullptr), 6, -1, -2},
        {"light", std::make_unique<KvsceneObjectLight>(&desc, p, nullptr), 3, -1, 0},
        {"rectangle", std::make_unique<KvsceneObjectLightRectangle>(&desc, p, nullptr), 3, -1, 2},
        {"sphere", std::make_unique<KvsceneObjectLightSphere>(&desc, p, nullptr), 3, -1, 3},
        {"direct", std::make_unique<KvsceneObjectLightDirect>(&desc, p, nullptr), 3, -1, 4},
        {"spot", std::make_unique<KvsceneObjectLightSpot>(&desc, p, nullptr), 3, -1, 5},
        {"sun", std::make_unique<KvsceneObjectLightSun>(&desc, p, nullptr), 3, -1, 6},
        {"ies", std::make_unique<KvsceneObjectLightIES>(&desc, p, nullptr), 3, -1, 7},
        {"dome", std::make_unique<KvsceneObjectLightDome>(&desc, p, nullptr), 3, -1, 8},
        {"material", std::make_unique<KvsceneObjectMaterial>(&desc, p, nullptr), 7, -1, 0},
        {"multi", std::make_unique<KvsceneObjectMtlMulti>(&desc, p, nullptr), 7, -1, 1},
        {"static", std::make_unique<KvsceneGeomStaticMesh>(&desc, p), 0, 257, -2},
        {"meshfile", std::make_unique<KvsceneGeomMeshFile>(&desc, p), 0, 64, -2},
        {"plane", std::make_unique<KvsceneGeomPlane>(&desc, p), 0, 16, -2},
        {"hair", std::make_unique<KvsceneGeomMayaHair>(&desc, p), 0, 2, -2},
        {"particles", std::make_unique<KvsceneGeomParticleSystem>(&desc, p), 0, 4, -2},
        {"instancer",
         std::unique_ptr<KvsceneNodeBase>(
             static_cast<KvsceneObjectBase*>(new KvsceneObjectInstancer(&desc, p, nullptr))),
         4, 32, -2},
        {"rayserver", std::make_unique<KvsceneRayserverInstancer>(&desc, p), 0, 128, -2},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.object->getObjectType(), c.objectType) << c.name;
        EXPECT_EQ(c.object->getDataType(), c.dataType) << c.name;
        // The casts also test the inheritance. If the sun class stopped being a light, its row
        // would fall through to the last branch, where its 6 fails against -2.
        if (auto* light = dynamic_cast<KvsceneObjectLight*>(c.object.get())) {
            EXPECT_EQ(light->getLightType(), c.fourth) << c.name;
        } else if (auto* material = dynamic_cast<KvsceneObjectMaterial*>(c.object.get())) {
            EXPECT_EQ(material->getMaterialType(), c.fourth) << c.name;
        } else {
            EXPECT_EQ(c.fourth, -2) << c.name;
        }
        // Objects without geometry answer the empty box at every time.
        if (auto* object = dynamic_cast<KvsceneObjectBase*>(c.object.get());
            object && c.objectType != ObjectTypeInstancer) {
            EXPECT_EQ(object->getBoundingBox(0.0), Kvscene::Preview::Box::empty()) << c.name;
            EXPECT_EQ(object->getBoundingBox(5.5), Kvscene::Preview::Box::empty()) << c.name;
        }
    }
}

// The instancer joins an object part and an instancer part, each with its own fullName. Only the
// object part sees the parent: it is named "/sub/inst", while the other keeps the bare "inst".
TEST_F(PreviewModel, ObjectInstancerHasTwoPartsDestroyedWhole) {
    KvsceneDesc desc;
    KvsceneObjectKovaScene sub(&desc, plugin("sub"), nullptr);
    auto* instancer = new KvsceneObjectInstancer(&desc, plugin("inst"), &sub);
    KvsceneObjectBase* objectPart = instancer;
    KvsceneInstancer* instancerPart = instancer;
    // Converted to void pointers so that the raw addresses are compared. As they differ, moving
    // from one part to the other needs a real cast that adjusts the pointer.
    EXPECT_NE(static_cast<void*>(objectPart), static_cast<void*>(instancerPart));
    EXPECT_EQ(objectPart->getObjectType(), 4);
    EXPECT_EQ(instancerPart->getObjectType(), 4);
    EXPECT_EQ(objectPart->getDataType(), 32);
    EXPECT_EQ(instancerPart->getDataType(), 32);
    EXPECT_STREQ(objectPart->fullName.c_str(), "/sub/inst");
    EXPECT_STREQ(instancerPart->fullName.c_str(), "inst");
    // Deleting the instancer part destroys everything (ASan reports the rest).
    KvsceneObjectDataBase* geometry = instancerPart;
    // Works only through a virtual destructor, since the pointer has the type of a base and need
    // not be the address that new returned.
    delete geometry;
}

// An object without a parent has its bare name, with no slash. Below a parent the whole chain is
// written with a leading slash: deep sits in inner, which sits in sub, giving "/sub/sub/n2". A
// rayserver instancer counts as a parent just as a KovaScene does.
TEST_F(PreviewModel, FullNamesFollowTheParentChain) {
    KvsceneDesc desc;
    KvsceneObjectNode top(&desc, plugin("n1"), nullptr);
    KvsceneObjectKovaScene sub(&desc, plugin("sub"), nullptr);
    KvsceneObjectNode nested(&desc, plugin("n1"), &sub);
    KvsceneRayserverInstancer rs(&desc, plugin("rs"));
    KvsceneObjectNode underRs(&desc, plugin("n1"), &rs);
    KvsceneObjectKovaScene inner(&desc, plugin("sub"), &sub);
    KvsceneObjectNode deep(&desc, plugin("n2"), &inner);
    EXPECT_STREQ(top.fullName.c_str(), "n1");
    EXPECT_STREQ(nested.fullName.c_str(), "/sub/n1");
    EXPECT_STREQ(underRs.fullName.c_str(), "/rs/n1");
    EXPECT_STREQ(inner.fullName.c_str(), "/sub/sub");
    EXPECT_STREQ(deep.fullName.c_str(), "/sub/sub/n2");
}

// The name map and the path tree treat duplicates differently: the map keeps the first object of a
// name, while the path node lists both in the order they were added.
TEST_F(PreviewModel, SecondObjectOfANameIsNotEnteredButRegistered) {
    KvsceneDesc desc;
    auto* first = new KvsceneObjectNode(&desc, plugin("n1"), nullptr);
    auto* second = new KvsceneObjectNode(&desc, plugin("n1"), nullptr);
    desc.addObject(first);
    desc.addObject(second);
    ASSERT_NE(desc.objectMap.lookup("n1"), nullptr);
    // lookup returns a pointer to the stored slot, or null when the key is absent, hence the
    // assertion before the dereference.
    EXPECT_EQ(*desc.objectMap.lookup("n1"), first);
    // Keys leave out the leading "scene" piece, so "scene/x/y" is found as "x/y".
    ScenePathNode** node = desc.objectPaths.lookup("x/y");
    ASSERT_NE(node, nullptr);
    ASSERT_EQ((*node)->objects.count(), 2);
    EXPECT_EQ((*node)->objects[1], second);
    // The second one belongs to the description too: clear frees both (ASan).
}

TEST_F(PreviewModel, RayserverContainerKeepsNodesAndInstancers) {
    KvsceneDesc desc;
    auto* rs = new KvsceneRayserverInstancer(&desc, plugin("rs"));
    // Entering rs in the map hands it to the description; nothing in this test deletes it.
    desc.geometryMap.insert("rs", rs);
    auto* node = new KvsceneObjectNode(&desc, plugin("n1"), rs);
    auto* instancer = new KvsceneObjectInstancer(&desc, plugin("inst"), rs);
    auto* light = new KvsceneObjectLightSphere(&desc, plugin("l2"), rs);
    ObjectContainerInterface* container = rs;
    container->addObject(node);
    container->addObject(instancer);
    container->addObject(light);
    // Three objects were offered and two kept: the light is turned away, and the order of the
    // others is preserved.
    ASSERT_EQ(rs->containedObjects.count(), 2);
    EXPECT_EQ(rs->containedObjects[0], node);
    EXPECT_EQ(rs->containedObjects[1], static_cast<KvsceneObjectBase*>(instancer));
    // Objects inside the container stay out of the description's own name map.
    EXPECT_EQ(desc.objectMap.count(), 0u);
}

// The values set here differ from the defaults (maxFaces 7 against 100000, upAxis 1 against -1),
// so a clear that reset them would be noticed. Likewise each map expected to be empty afterwards
// has been given an entry first.
TEST_F(PreviewModel, ClearKeepsSamplesSettingsStampAndUnits) {
    KvsceneDesc desc;
    desc.settings.maxFaces = 7;
    desc.fileStamp.path = "a.kvscene";
    desc.fileStamp.size = 12;
    desc.upAxis = 1;
    desc.animStartFrame = 3;
    desc.animEndFrame = 9;
    MeshFileSample sample;
    sample.vertices = PtrArray<Vector>::make(3);
    desc.meshFileSamples[MeshFileKey{"f.kvmesh", "/obj"}][0] = sample;
    desc.addObject(new KvsceneObjectNode(&desc, plugin("n1"), nullptr));
    desc.addMaterial(new KvsceneObjectMtlMulti(&desc, plugin("m2"), nullptr));
    desc.geometryMap.insert("g1", new KvsceneGeomStaticMesh(&desc, plugin("g1")));
    desc.sceneTotals[0] = SceneTotals{1, 2};
    desc.parentFiles.insert("a.kvscene");
    desc.clear();
    EXPECT_EQ(desc.objectMap.count(), 0u);
    EXPECT_EQ(desc.materialMap.count(), 0u);
    EXPECT_EQ(desc.geometryMap.count(), 0u);
    EXPECT_EQ(desc.objectPaths.count(), 0u);
    EXPECT_EQ(desc.materialPaths.count(), 0u);
    EXPECT_EQ(desc.objectRoots.count(), 0u);
    EXPECT_EQ(desc.sceneTotals.count(), 0u);
    EXPECT_EQ(desc.parentFiles.count(), 0u);
    // Counts the file keys, not the samples stored under each of them.
    EXPECT_EQ(desc.meshFileSamples.size(), 1u);
    EXPECT_EQ(desc.settings.maxFaces, 7);
    EXPECT_STREQ(desc.fileStamp.path.c_str(), "a.kvscene");
    EXPECT_EQ(desc.fileStamp.size, 12u);
    EXPECT_EQ(desc.upAxis, 1);
    EXPECT_EQ(desc.animStartFrame, 3);
    EXPECT_EQ(desc.animEndFrame, 9);
}

TEST_F(PreviewModel, DefaultsOfANewDescription) {
    KvsceneDesc desc;
    const PreviewSettings& s = desc.settings;
    EXPECT_EQ(s.budgetEnabled, 1);
    EXPECT_EQ(s.maxFaces, 100000);
    EXPECT_EQ(s.maxPreviewInstances, 10000);
    EXPECT_EQ(s.reserved1, 64);
    EXPECT_EQ(s.reserved2, 10000);
    EXPECT_EQ(s.keepUserAttributes, 0);
    EXPECT_EQ(s.animationMode, 0);
    EXPECT_EQ(s.logSink, nullptr);
    EXPECT_EQ(s.previewMode, 2);
    EXPECT_EQ(s.loadMask, 18);
    // A null pointer means no path at all, which CharString keeps apart from an empty text.
    EXPECT_EQ(desc.fileStamp.path.ptr(), nullptr);
    EXPECT_EQ(desc.fileStamp.found, 0);
    EXPECT_EQ(desc.upAxis, -1);
    EXPECT_EQ(desc.metersScale, 1.0f);
    // The f suffix matters, as EXPECT_EQ compares exactly and a float holding 0.001 is not equal
    // to the double 0.001.
    EXPECT_EQ(desc.photometricScale, 0.001f);
    EXPECT_EQ(desc.secondsScale, 1.0f);
    EXPECT_EQ(desc.framesScale, 0.0f);
    EXPECT_EQ(desc.animStartFrame, -1);
    EXPECT_EQ(desc.animEndFrame, -1);
    EXPECT_EQ(desc.framesPerSecond, 1);
    EXPECT_EQ(desc.objectMap.capacity(), 16u);
}

TEST_F(PreviewModel, DescFromAParsedSceneIsCleanWhenDestroyed) {
    // Every class, with the parser owned by the description so that it goes last.
    auto desc = std::make_unique<KvsceneDesc>();
    KvsceneDesc* d = desc.get();
    // After release the fixture's parser is null, so plugin() can't be used any more; the lambda
    // below looks plug-ins up in the released parser instead.
    Parser* owned = parser.release();
    d->parserMap.insert("model.kvscene", owned);
    const auto p = [&](const char* name) { return owned->findObject(name); };
    auto* sub = new KvsceneObjectKovaScene(d, p("sub"), nullptr);
    d->addObject(sub);
    for (const char* name : {"n1", "n2", "n3", "n4", "n5", "n6"}) {
        d->addObject(new KvsceneObjectNode(d, p(name), sub));
    }
    d->addObject(new KvsceneObjectInstancer(d, p("inst"), nullptr));
    d->addObject(new KvsceneObjectLightRectangle(d, p("l1"), nullptr));
    d->addObject(new KvsceneObjectLightSphere(d, p("l2"), nullptr));
    d->addObject(new KvsceneObjectLightDirect(d, p("l3"), nullptr));
    d->addObject(new KvsceneObjectLightSpot(d, p("l4"), nullptr));
    d->addObject(new KvsceneObjectLightSun(d, p("l5"), nullptr));
    d->addObject(new KvsceneObjectLightIES(d, p("l6"), nullptr));
    d->addObject(new KvsceneObjectLightDome(d, p("l7"), nullptr));
    d->addMaterial(new KvsceneObjectMaterial(d, p("m1"), nullptr));
    d->addMaterial(new KvsceneObjectMtlMulti(d, p("m2"), nullptr));
    d->geometryMap.insert("g1", new KvsceneGeomStaticMesh(d, p("g1")));
    d->geometryMap.insert("g2", new KvsceneGeomMeshFile(d, p("g2")));
    d->geometryMap.insert("g3", new KvsceneGeomPlane(d, p("g3")));
    d->geometryMap.insert("g4", new KvsceneGeomMayaHair(d, p("g4")));
    d->geometryMap.insert("g5", new KvsceneGeomParticleSystem(d, p("g5")));
    // An instancer goes into the geometry map here and another into the object map above, so
    // teardown deletes the class once through each of its two parts.
    d->geometryMap.insert("g6", new KvsceneObjectInstancer(d, p("g6"), nullptr));
    auto* rs = new KvsceneRayserverInstancer(d, p("rs"));
    d->geometryMap.insert("rs", rs);
    rs->addObject(new KvsceneObjectNode(d, p("n1"), rs));
    // The container does not keep lights, so this covers the refused object during teardown as
    // well.
    rs->addObject(new KvsceneObjectLightIES(d, p("l6"), rs));
    for (auto* g : {*d->geometryMap.lookup("g1"), *d->geometryMap.lookup("g6")}) {
        g->getBoundingBox(1.0);
    }
    // Clearing first and destroying afterwards makes the destructor run over a description that is
    // already empty, where a leftover pointer would be freed twice.
    d->clear();
    EXPECT_EQ(d->parserMap.count(), 0u);
    desc.reset();
}

TEST(MeshFileKey, EqualityAndHash) {
    const MeshFileKey none{CharString(), CharString()};
    const MeshFileKey alsoNone{CharString(), CharString()};
    const MeshFileKey empty{CharString(""), CharString()};
    const MeshFileKey withText{CharString("a.kvmesh"), CharString()};
    const MeshFileKey both{CharString("a.kvmesh"), CharString("/o")};
    EXPECT_TRUE(none == alsoNone);
    EXPECT_FALSE(none == empty) << "an empty text is a text";
    EXPECT_TRUE(empty == (MeshFileKey{CharString(""), CharString()}));
    EXPECT_FALSE(none == withText);
    // Tried in both orders, so that the missing text is once the right operand and once the left.
    EXPECT_FALSE(withText == none);
    EXPECT_FALSE(withText == both);
    EXPECT_TRUE(both == (MeshFileKey{CharString("a.kvmesh"), CharString("/o")}));
    // The hash is the XOR of the two text hashes, with lengths 2 and 8 that leave out the
    // terminator. XOR ignores order, so a key with file and object swapped hashes the same and
    // only equality tells them apart.
    const uint64_t expected = hashString64("/o", 2) ^ hashString64("a.kvmesh", 8);
    EXPECT_EQ(MeshFileKeyHash()(both), size_t(expected));
    std::unordered_map<MeshFileKey, int, MeshFileKeyHash> map(16);
    map[both] = 1;
    // Shows that the map uses the hash unchanged. The 16 passed above is only a minimum, so the
    // real bucket count is read from the map.
    EXPECT_EQ(map.bucket(both), size_t(expected % map.bucket_count()));
}

TEST(MeshFileSample, CopiesShareTheArrays) {
    MeshFileSample a;
    a.vertices = PtrArray<Vector>::make(4);
    a.faces = PtrArray<int>::make(3);
    {
        MeshFileSample b = a;
        EXPECT_EQ(b.vertices.data(), a.vertices.data());
        EXPECT_EQ(a.vertices.shareCount(), 2);
        MeshFileSample c;
        // Gives c an array of its own, so the assignment has to let go of one array as well as
        // share another.
        c.vertices = PtrArray<Vector>::make(1);
        c = a;
        // Owners at this point are a, b and c; when the block ends, b and c drop out and the count
        // returns to 1.
        EXPECT_EQ(a.faces.shareCount(), 3);
    }
    EXPECT_EQ(a.vertices.shareCount(), 1);
}

// --- scene-name registration ---

TEST_F(PreviewModel, SceneNameCodesAndMessages) {
    struct Case {
        const char* name;
        int code;
    };
    // A code of -1 stands for success. "scene" alone has nothing below it and gives 1, "scenes/x"
    // starts with the wrong piece and gives 2, and a list without a path or a plug-in without
    // scene_name gives 0.
    const Case cases[] = {{"n1", -1}, {"n3", 1}, {"n4", 2}, {"n5", 0}, {"g1", 0}};
    for (const Case& c : cases) {
        KvsceneDesc desc;
        KvsceneObjectNode node(&desc, plugin(c.name), nullptr);
        const ErrorCode result = addSceneObject(&desc, &node, desc.objectPaths, &desc.objectRoots);
        if (c.code < 0) {
            EXPECT_TRUE(result.isSuccess()) << c.name;
        } else {
            EXPECT_EQ(result.getCode(), c.code) << c.name;
            EXPECT_STREQ(result.getFunction(),
                         "KUtils::Kvscene::Preview::KvsceneDesc::addSceneObject");
        }
        // The node is on the stack, so addSceneObject must not take ownership. Clearing here drops
        // the path nodes that refer to it while it is still alive.
        desc.clear();
    }
    RecordingLog log;
    KvsceneDesc desc;
    desc.settings.logSink = &log;
    KvsceneObjectKovaScene sub(&desc, plugin("sub"), nullptr);
    for (const char* name : {"n3", "n4", "n5", "g1"}) {
        desc.addObject(new KvsceneObjectNode(&desc, plugin(name), &sub));
    }
    // Four objects but two messages: codes 1 and 2 are logged, while 0, meaning no scene path was
    // given, stays silent.
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0], "KovaScene: Error processing \"scene_name\" for \"/sub/n3\"!\n");
    EXPECT_EQ(log.messages[1], "KovaScene: Error processing \"scene_name\" for \"/sub/n4\"!\n");
    EXPECT_EQ(desc.objectMap.count(), 4u) << "registered by name all the same";
    KvsceneDesc silent;
    // Without a log sink the same error has nowhere to go; the test passes if this simply doesn't
    // crash.
    silent.addObject(new KvsceneObjectNode(&silent, plugin("n3"), nullptr));
}

TEST_F(PreviewModel, SceneNameTrees) {
    KvsceneDesc desc;
    auto* n1 = new KvsceneObjectNode(&desc, plugin("n1"), nullptr);
    auto* n2 = new KvsceneObjectNode(&desc, plugin("n2"), nullptr);
    desc.addObject(n1);
    desc.addObject(n2);
    desc.addObject(new KvsceneObjectNode(&desc, plugin("n6"), nullptr));
    // scene/x/y twice, scene//a///b once: the nodes x, x/y, a and a/b.
    EXPECT_EQ(desc.objectPaths.count(), 4u);
    // Roots hold only the first pieces, x and a. Runs of slashes count as one, so no node with an
    // empty name appears.
    EXPECT_EQ(desc.objectRoots.count(), 2u);
    ScenePathNode* x = *desc.objectRoots.lookup("x");
    EXPECT_STREQ(x->name.c_str(), "x");
    EXPECT_STREQ(x->path.c_str(), "x");
    ScenePathNode* y = *x->children.lookup("y");
    // The tree and the flat path map share one node rather than holding copies.
    EXPECT_EQ(*desc.objectPaths.lookup("x/y"), y);
    EXPECT_STREQ(y->name.c_str(), "y");
    EXPECT_STREQ(y->path.c_str(), "x/y");
    ASSERT_EQ(y->objects.count(), 2);
    EXPECT_EQ(y->objects[0], n1);
    EXPECT_EQ(y->objects[1], n2);
    ASSERT_NE(desc.objectPaths.lookup("a/b"), nullptr);
    // Keys are full paths, so the last piece alone finds nothing.
    EXPECT_EQ(desc.objectPaths.lookup("b"), nullptr);
    // Materials: no root map.
    desc.addMaterial(new KvsceneObjectMaterial(&desc, plugin("m1"), nullptr));
    desc.addMaterial(new KvsceneObjectMtlMulti(&desc, plugin("m2"), nullptr));
    // The nodes are mats and mats/a, the latter shared by both materials.
    EXPECT_EQ(desc.materialPaths.count(), 2u);
    EXPECT_EQ((*desc.materialPaths.lookup("mats/a"))->objects.count(), 2);
    EXPECT_EQ(desc.objectRoots.count(), 2u);
}

TEST(ScenePaths, DeepPathsCostOnlyTheirNodes) {
    // Paths built as values: the scene reader cuts string literals long before these.
    const auto withPath = [](const char* object, int pieces, const char* piece) {
        std::string path = "scene";
        for (int i = 0; i < pieces; ++i) {
            path += "/";
            path += piece;
        }
        PtrArray<CharString> names = PtrArray<CharString>::make(2);
        names[0] = CharString(object);
        names[1] = CharString(path.c_str());
        auto fake = std::make_unique<previewTesting::FakeObject>(object, "Node");
        fake->set("scene_name", Value(names));
        return fake;
    };
    // The path texts are 5 + 2 * 2000 = 4005 and 5 + 2 * 100000 = 200005 characters long. The
    // limit lies somewhere between these two cases.
    auto deep = withPath("deep", 2000, "p");
    auto huge = withPath("huge", 100000, "q");
    RecordingLog log;
    KvsceneDesc desc;
    desc.settings.logSink = &log;
    desc.addObject(new KvsceneObjectNode(&desc, deep.get(), nullptr));
    EXPECT_EQ(desc.objectPaths.count(), 2000u);
    desc.addObject(new KvsceneObjectNode(&desc, huge.get(), nullptr));
    // The refusal must come before any node is made. The long path uses "q" where the first used
    // "p", so a partly registered one would raise the count.
    EXPECT_EQ(desc.objectPaths.count(), 2000u) << "too long to register";
    EXPECT_EQ(log.messages.size(), 1u);
    desc.clear();
}
