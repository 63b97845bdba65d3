/*
 * Exercises the scene geometry object inside a simulated host, from its frame arithmetic to its
 * viewport mesh. Most tests share a fixture that puts one new object under a node, change its
 * parameter block, and then read back what the object derives from it: resolved paths, enabled
 * controls, previews or mesh vertices. Dialogs are driven by queueing an answer before the click
 * that opens them, so that order matters in each such test. Scene files are written by hand into
 * temporary folders, and the preview cache is shared by the whole module, so tests that build
 * meshes use separate file names.
 */
#include "scene/sceneobject/kova_scene_object.h"

#include "core/lattice_noise.h"
#include "platform/host/create.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/testing.h"
#include "platform/os/win32/window.h"
#include "scene/lang/parse_context.h"
#include "scene/sceneobject/kova_scene_rollouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace KovaScene;
using KovaHost::HostCore;

namespace {

// Gives each test one object under a node named "shot". The raw pointers are not deleted here:
// cleanup goes through the host, so a test that deletes the node early needs no special teardown.
class SceneObject : public ::testing::Test {
protected:
    void SetUp() override {
        object = new KovaSceneGeomObject;
        // From here the object is reached through its node as well, which is why no test deletes
        // it directly.
        node = HostCore::instance().CreateObjectNode(object);
        node->SetName(u"shot");
    }
    void TearDown() override {
        // Editing ends before the scene is reset, so no rollout or parameter map is still open on
        // an object that is about to go.
        HostCore::instance().endAllEditing();
        HostCore::instance().resetScene();
    }
    IParamBlock2* block() { return object->pblock2; }
    // Finds the window of an open rollout, map 0 being the main one and map 1 the preview one. The
    // result is null while the object is not being edited, since the block then has no map.
    KovaOS::HWND rollout(int map) {
        IParamMap2* m = block()->GetMap(MapID(map));
        return m ? reinterpret_cast<KovaOS::HWND>(m->GetHWnd()) : nullptr;
    }

    KovaSceneGeomObject* object = nullptr;
    INode* node = nullptr;
};

// Turns a null text into an empty one, so a comparison with u"" accepts either form of an unset
// parameter.
std::u16string str(const MCHAR* s) {
    return s ? std::u16string(s) : std::u16string();
}

} // namespace

// Pins the mapping from host frame to scene frame. Loop with start 1 and length 100 repeats over
// 1..100, so frame 0 gives 100 and frame 101 gives 1. Ping-pong with length 10 runs 0..9 and back
// without repeating the ends: frame 10 gives 8, frame 17 gives 1, and frame 18 starts the next
// cycle of 2 x (10 - 1) frames.
TEST(SceneObjectAnimFrame, MapsFramesByPlaybackMode) {
    struct Case {
        double frame;
        int type, start, length;
        double offset, speed;
        double expected, expectedSpeed;
    };
    // The last column is the signed playback speed: negative on the way back of a ping-pong and 0
    // for a still. A still clamps its start to length - 1, so 150 with length 100 gives 99, and to
    // 0 when the length is 0. An unknown type such as 9 passes the frame through unchanged.
    const Case cases[] = {
        {0, anim_loop, 1, 100, 0, 1, 100, 1},
        {1, anim_loop, 1, 100, 0, 1, 1, 1},
        {101, anim_loop, 1, 100, 0, 1, 1, 1},
        {-5, anim_once, 1, 100, 0, 1, 1, 1},
        {200, anim_once, 1, 100, 0, 1, 100, 1},
        {0, anim_pingPong, 0, 10, 0, 1, 0, 1},
        {9, anim_pingPong, 0, 10, 0, 1, 9, 1},
        {10, anim_pingPong, 0, 10, 0, 1, 8, -1},
        {17, anim_pingPong, 0, 10, 0, 1, 1, -1},
        {18, anim_pingPong, 0, 10, 0, 1, 0, 1},
        // start 2, speed 2: u = (3 - 2) * 2 = 2, plus start x speed.
        {3, anim_pingPong, 2, 10, 0, 2, 6, 2},
        {0, anim_still, 1, 100, 0, 1, 1, 0},
        {500, anim_still, 1, 100, 0, 1, 1, 0},
        {7, anim_still, 150, 100, 0, 1, 99, 0},
        // Periods of one frame or less.
        {7, anim_loop, 4, 0, 0, 1, 4, 1},
        {7, anim_loop, 4, -3, 0, 1, 4, 1},
        {7, anim_pingPong, 3, 1, 0, 2, 6, 2},
        {7, anim_still, 3, 0, 0, 1, 0, 0},
        {7, 9, 1, 100, 0, 1, 7, 1},
    };
    for (const Case& c : cases) {
        // A value that no case expects, so a mode that forgets to write the speed fails instead of
        // passing by chance.
        double speed = 12345;
        const double f = KovaSceneGeomObject::computeAnimFrame(c.frame, c.type, c.start, c.length,
                                                               c.offset, c.speed, &speed);
        EXPECT_DOUBLE_EQ(f, c.expected) << "type " << c.type << " frame " << c.frame;
        EXPECT_DOUBLE_EQ(speed, c.expectedSpeed) << "type " << c.type << " frame " << c.frame;
        // The speed output is optional; leaving it out must not change the frame.
        EXPECT_DOUBLE_EQ(KovaSceneGeomObject::computeAnimFrame(c.frame, c.type, c.start, c.length,
                                                               c.offset, c.speed),
                         c.expected);
    }
}

// Rounding goes down, not towards zero, so -2.5 gives -3. Converting a double outside the int
// range, or NaN, is undefined in C++, so the clamp has to come before the cast. 2147483647.5 is
// the edge case: its floor is exactly INT_MAX.
TEST(SceneObjectAnimFrame, SaturatesTheFrameOfAPattern) {
    struct Case {
        double frame;
        int expected;
    };
    const Case cases[] = {{2.7, 2},         {-2.5, -3},        {1e10, INT_MAX},
                          {-1e10, INT_MIN}, {std::nan(""), 0}, {2147483647.5, INT_MAX}};
    for (const Case& c : cases) {
        EXPECT_EQ(saturatedFrame(c.frame), c.expected) << c.frame;
    }
}

TEST_F(SceneObject, NewObjectsHoldTheDefaults) {
    ASSERT_NE(block(), nullptr);
    EXPECT_EQ(block()->GetInt(pb_enabled), 1);
    EXPECT_EQ(block()->GetInt(pb_flipAxis), 1);
    EXPECT_EQ(block()->GetInt(pb_addLights), 1);
    EXPECT_EQ(block()->GetInt(pb_useAnimOverrides), 0);
    EXPECT_EQ(block()->GetInt(pb_animType), 0);
    EXPECT_FLOAT_EQ(block()->GetFloat(pb_animSpeed), 1.0f);
    EXPECT_FLOAT_EQ(block()->GetFloat(pb_animOffset), 0.0f);
    EXPECT_EQ(block()->GetInt(pb_animStart), 1);
    EXPECT_EQ(block()->GetInt(pb_animLength), 100);
    EXPECT_EQ(block()->GetInt(pb_drawLights), 1);
    EXPECT_EQ(block()->GetInt(pb_drawHair), 1);
    EXPECT_EQ(block()->GetInt(pb_loadMode), 0);
    EXPECT_EQ(str(block()->GetStr(pb_scenefilePath)), u"");
    EXPECT_EQ(str(block()->GetStr(pb_overrideFilePath)), u"");
    EXPECT_EQ(str(block()->GetStr(pb_overrideSnippet)), u"");

    ParamBlockDesc2* desc = block()->GetDesc();
    EXPECT_EQ(std::u16string(desc->int_name), u"KovaSceneParams");
    EXPECT_EQ(desc->flags, P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP);
    // The descriptor's order, which is not the order of the ids: 14 comes before 13. Ids are
    // stored with scenes, so neither the list nor the numbers can be rearranged casually.
    const std::vector<ParamID> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 13, 15};
    ASSERT_EQ(desc->Count(), int(order.size()));
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(desc->IndextoID(int(i)), order[i]);
        // No parameter may be animatable, so each one holds a single value for all times.
        EXPECT_EQ(desc->GetParamDef(order[i]).flags & P_ANIMATABLE, 0);
    }
    // The descriptor starts this control disabled although its value defaults to 1. The enable
    // state is worked out separately from the value, as the control test further down shows.
    EXPECT_FALSE(desc->GetParamDef(pb_addLights).enabled);
    EXPECT_TRUE(desc->GetParamDef(pb_drawLights).enabled);
    EXPECT_EQ(desc->GetParamDef(pb_scenefilePath).assetType, 7);
    EXPECT_EQ(desc->GetParamDef(pb_overrideFilePath).assetType, 7);

    // A new object starts dirty, so its first BuildMesh does real work.
    EXPECT_EQ(object->meshDirty(), true);
    EXPECT_TRUE(object->localBox().IsEmpty());
    EXPECT_NE(object->parserPlugin(), nullptr);
    EXPECT_EQ(object->getOverrideId(), -1);
    EXPECT_FLOAT_EQ(object->getScale(), 1.0f);
    EXPECT_FLOAT_EQ(object->getOverrideValue(), 1.0f);
    EXPECT_EQ(object->getLoaderFlags(), 0);
    EXPECT_TRUE(object->getFilePath().isEmpty());
}

// The block itself rejects out-of-range values, with SetValue answering FALSE. Its ranges are
// wider than the named modes: flipAxis takes 3 and animType takes 4, so code that reads them must
// cope with values that have no name.
TEST_F(SceneObject, TheBlockRefusesValuesOutsideItsRanges) {
    struct Case {
        ParamID id;
        int value;
        bool accepted;
    };
    const Case cases[] = {
        {pb_flipAxis, 3, true},  {pb_flipAxis, 4, false},       {pb_flipAxis, -1, false},
        {pb_animType, 4, true},  {pb_animType, 5, false},       {pb_loadMode, 2, true},
        {pb_loadMode, 3, false}, {pb_animStart, -100000, true}, {pb_animLength, 100001, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(block()->SetValue(c.id, 0, c.value) != FALSE, c.accepted)
            << c.id << " " << c.value;
    }
    // Just above the upper limit. A float holds 100000.5 exactly, so the value is not rounded back
    // into the range before the check.
    EXPECT_FALSE(block()->SetValue(pb_animSpeed, 0, 100000.5f));
}

TEST_F(SceneObject, HostBehaviour) {
    MSTR name;
    object->GetClassName(name);
    EXPECT_EQ(std::u16string(name.data()), u"KovaScene");
    EXPECT_EQ(object->NumSubs(), 1);
    EXPECT_EQ(object->SubAnim(0), block());
    EXPECT_EQ(object->SubAnim(1), nullptr);
    EXPECT_EQ(std::u16string(object->SubAnimName(0).data()), u"kovaSceneParamBlockMain");
    EXPECT_EQ(std::u16string(object->SubAnimName(1).data()), u"");
    EXPECT_EQ(object->NumParamBlocks(), 1);
    // The index is ignored here, while the lookup by id below answers null for an id other than
    // the block's own.
    EXPECT_EQ(object->GetParamBlock(5), block());
    EXPECT_EQ(object->GetParamBlockByID(0), block());
    EXPECT_EQ(object->GetParamBlockByID(1), nullptr);
    EXPECT_EQ(object->GetObjectDisplayRequirement(), 1);
    EXPECT_EQ(object->NumberOfRenderMeshes(), 0);
    EXPECT_EQ(object->CanConvertToType(Class_ID(9, 0)), 0);
    EXPECT_EQ(object->Eval(0).obj, object);
    // View is opaque to modules: any storage stands for one.
    alignas(16) unsigned char viewStorage[64] = {};
    // Starts as TRUE so that the check below proves the call writes it.
    BOOL needDelete = TRUE;
    // The object hands out its own mesh, not a copy. FALSE in needDelete tells the caller not to
    // free it, which would destroy a member of a living object.
    EXPECT_EQ(object->GetRenderMesh(0, node, *reinterpret_cast<View*>(viewStorage), needDelete),
              &object->mesh);
    EXPECT_EQ(needDelete, FALSE);

    // The interface comes back as a void pointer, so it must be cast to exactly this base. With
    // several bases the loader part need not share the object's address, and a cast to another
    // type would read the wrong memory.
    auto* params = static_cast<SceneNodeLoaderParams*>(
        object->GetInterface(SCENE_NODE_LOADER_PARAMS_INTERFACE));
    ASSERT_EQ(params, static_cast<SceneNodeLoaderParams*>(object));
    params->setFilePath("a.kvscene");
    params->setOverrideId(7);
    params->setScale(2.5f);
    params->setOverrideValue(0.25f);
    params->setLoaderFlags(3);
    EXPECT_EQ(std::string(params->getFilePath().c_str()), "a.kvscene");
    EXPECT_EQ(params->getOverrideId(), 7);
    EXPECT_FLOAT_EQ(params->getScale(), 2.5f);
    EXPECT_FLOAT_EQ(params->getOverrideValue(), 0.25f);
    EXPECT_EQ(params->getLoaderFlags(), 3);
    // The cast selects the overload that takes a ULONG, as the class also brings in the other
    // overloads of its base.
    EXPECT_EQ(object->GetInterface(ULONG(0x12345)), nullptr);

    // A frame pattern makes the object depend on the node and time it is drawn for. The loader
    // path set above, "a.kvscene", holds no pattern, yet the answer changes with the parameter: it
    // is the block's own text that counts.
    EXPECT_FALSE(object->IsInstanceDependent());
    block()->SetValue(pb_scenefilePath, 0, u"shot_####.kvscene");
    EXPECT_TRUE(object->IsInstanceDependent());
    block()->SetValue(pb_scenefilePath, 0, u"shot_<frame>.kvscene");
    EXPECT_TRUE(object->IsInstanceDependent());

    Box3 box;
    object->GetLocalBoundBox(0, node, nullptr, box);
    EXPECT_TRUE(box.IsEmpty());
    object->GetWorldBoundBox(0, node, nullptr, box);
    EXPECT_TRUE(box.IsEmpty());
    Matrix3 tm;
    tm.IdentityMatrix();
    object->GetDeformBBox(0, box, &tm);
    EXPECT_TRUE(box.IsEmpty());
}

TEST_F(SceneObject, OnlyThePathAndTheAxisMakeTheMeshDirty) {
    // New objects are dirty, so the flag is cleared first; otherwise the checks below could not
    // tell a change from the starting state.
    object->setMeshDirty(false);
    block()->SetValue(pb_animSpeed, 0, 3.0f);
    EXPECT_FALSE(object->meshDirty());
    block()->SetValue(pb_drawHair, 0, 0);
    EXPECT_FALSE(object->meshDirty());
    block()->SetValue(pb_flipAxis, 0, 2);
    EXPECT_TRUE(object->meshDirty());
    // Cleared again because the axis change has just set it, so the path must set it on its own.
    object->setMeshDirty(false);
    block()->SetValue(pb_scenefilePath, 0, u"x.kvscene");
    EXPECT_TRUE(object->meshDirty());
}

TEST_F(SceneObject, ClonesCopyTheBlockOnly) {
    // None of these values is a default, so a clone with a fresh block could not pass as a copy.
    block()->SetValue(pb_flipAxis, 0, 2);
    block()->SetValue(pb_animLength, 0, 42);
    block()->SetValue(pb_overrideSnippet, 0, u"say 'hi'");
    // The loader part and the dirty flag belong to this object alone. They are changed here so the
    // checks below can show that the clone starts with its own defaults.
    object->setFilePath("x.kvscene");
    object->setOverrideId(4);
    object->setMeshDirty(false);
    RemapDir remap;
    auto* copy = static_cast<KovaSceneGeomObject*>(object->Clone(remap));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->pblock2, nullptr);
    EXPECT_NE(copy->pblock2, block());
    for (int i = 0; i < block()->GetDesc()->Count(); ++i) {
        const ParamID id = block()->GetDesc()->IndextoID(i);
        const int type = block()->GetDesc()->GetParamDef(id).type;
        // Each kind of parameter has its own getter, so the stored type decides which one is
        // compared.
        if (type == TYPE_STRING || type == TYPE_FILENAME) {
            EXPECT_EQ(str(copy->pblock2->GetStr(id)), str(block()->GetStr(id))) << id;
        } else if (type == TYPE_FLOAT) {
            EXPECT_EQ(copy->pblock2->GetFloat(id), block()->GetFloat(id)) << id;
        } else {
            EXPECT_EQ(copy->pblock2->GetInt(id), block()->GetInt(id)) << id;
        }
    }
    EXPECT_TRUE(copy->getFilePath().isEmpty());
    EXPECT_EQ(copy->getOverrideId(), -1);
    // The source was clean, but the copy is dirty: it has not built a mesh yet and must do so from
    // its own block.
    EXPECT_TRUE(copy->meshDirty());
    EXPECT_NE(copy->parserPlugin(), object->parserPlugin());
    // The clone was never put under a node, so resetting the scene would not reach it and the test
    // has to delete it.
    copy->DeleteMe();
}

// Follows one path through the steps that make it usable: which text is chosen, then which frame
// is filled in. An empty parameter gives an empty result at each step.
TEST_F(SceneObject, PathsOfTheSceneFile) {
    EXPECT_TRUE(object->resolveScenePath(pb_scenefilePath, 0).isEmpty());
    EXPECT_TRUE(object->getScenePathAtTime(0).isEmpty());

    block()->SetValue(pb_scenefilePath, 0, u"/nowhere/block.kvscene");
    EXPECT_EQ(std::string(object->getPathParam(pb_scenefilePath).c_str()),
              "/nowhere/block.kvscene");
    object->setFilePath("/nowhere/loader.kvscene");
    EXPECT_EQ(std::string(object->getPathParam(pb_scenefilePath).c_str()),
              "/nowhere/loader.kvscene");
    // The loader's path stands in for the scene file only, so the override path stays empty.
    EXPECT_EQ(std::string(object->getPathParam(pb_overrideFilePath).c_str()), "");
    // An empty loader path counts as not set, and the block's text applies again.
    object->setFilePath("");
    EXPECT_EQ(std::string(object->getPathParam(pb_scenefilePath).c_str()),
              "/nowhere/block.kvscene");

    // A pattern is expanded at the scene frame: frame 12 of the host is mapped by the override.
    block()->SetValue(pb_scenefilePath, 0, u"/nowhere/shot_%04d.kvscene");
    EXPECT_EQ(
        std::string(object->resolveScenePath(pb_scenefilePath, 12 * GetTicksPerFrame()).c_str()),
        "/nowhere/shot_0012.kvscene");
    block()->SetValue(pb_useAnimOverrides, 0, 1);
    // Start 5 with the default loop and length 100 covers frames 5 to 104. Frame 12 lies inside,
    // so turning the override on leaves it at 12.
    block()->SetValue(pb_animStart, 0, 5);
    EXPECT_EQ(
        std::string(object->resolveScenePath(pb_scenefilePath, 12 * GetTicksPerFrame()).c_str()),
        "/nowhere/shot_0012.kvscene");
    // 12 + 2.5 = 14.5, and the pattern takes the floor, 14.
    block()->SetValue(pb_animOffset, 0, 2.5f);
    EXPECT_EQ(
        std::string(object->resolveScenePath(pb_scenefilePath, 12 * GetTicksPerFrame()).c_str()),
        "/nowhere/shot_0014.kvscene");
    // Ping-pong with a large start and speed saturates the frame.
    block()->SetValue(pb_animType, 0, int(anim_pingPong));
    block()->SetValue(pb_animStart, 0, 30000);
    block()->SetValue(pb_animSpeed, 0, 100000.0f);
    // Start x speed alone is 30000 x 100000 = 3e9, above the int limit of 2147483647. The frame
    // stays a double here and is clamped only when the pattern is expanded.
    EXPECT_GT(object->getAnimFrame(0), double(INT_MAX));
    block()->SetValue(pb_scenefilePath, 0, u"/nowhere/shot_%d.kvscene");
    // The returned string is a temporary, so its text is copied into a std::string before the
    // statement ends and frees it.
    const std::string saturated = object->resolveScenePath(pb_scenefilePath, 0).c_str();
    EXPECT_EQ(saturated, "/nowhere/shot_" + std::to_string(INT_MAX) + ".kvscene");

    block()->SetValue(pb_useAnimOverrides, 0, 0);
    // With the override off the frame is the host time divided by 160 ticks per frame. The
    // fraction is kept, so 81 ticks is a little over half a frame.
    EXPECT_DOUBLE_EQ(object->getAnimFrame(81), 81.0 / 160.0);
}

// The host frame plays no part when files of the sequence exist: at frame 50 the choice is still
// 3, the lowest of 3, 7 and 12.
TEST_F(SceneObject, APatternPreviewsTheFileNearestToFrameZero) {
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / "kova_sceneobject_frames";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const char* name : {"shot_0012.kvscene", "shot_0003.kvscene", "shot_0007.kvscene"}) {
        // The content is no valid scene, which does not matter: choosing the path looks at file
        // names and never parses the file.
        std::ofstream(folder / name) << "x";
    }
    const std::string pattern = (folder / "shot_####.kvscene").string();
    // Copies one byte to one UTF-16 unit, which is right for ASCII paths only. A temporary folder
    // with other characters in its name would need a real conversion.
    const std::u16string wide(pattern.begin(), pattern.end());
    block()->SetValue(pb_scenefilePath, 0, wide.c_str());
    EXPECT_EQ(std::string(object->getScenePathAtTime(50 * GetTicksPerFrame()).c_str()),
              (folder / "shot_0003.kvscene").string());
    // No files: the path as the scene language expands it, which leaves '#' alone.
    const std::string none = (folder / "none_####.kvscene").string();
    block()->SetValue(pb_scenefilePath, 0, std::u16string(none.begin(), none.end()).c_str());
    EXPECT_EQ(std::string(object->getScenePathAtTime(5 * GetTicksPerFrame()).c_str()), none);
    std::filesystem::remove_all(folder);
}

TEST_F(SceneObject, PathsThatAreNotValidUtf16) {
    // 0xD800 is the first half of a surrogate pair with no second half, so this text has no exact
    // UTF-8 form. The conversion must still give some text, not an empty path that would read as
    // no file.
    const char16_t broken[] = {u'a', 0xD800, u'.', u'k', 0};
    block()->SetValue(pb_scenefilePath, 0, broken);
    EXPECT_FALSE(object->getPathParam(pb_scenefilePath).isEmpty());
    // The result is not compared; the point is that resolving such a path returns.
    object->resolveScenePath(pb_scenefilePath, 0);
    // ASCII takes one byte per character in UTF-8, so the length must survive both steps
    // unchanged. A shorter result would mean a fixed buffer had cut the path.
    const std::u16string longPath(32767, u'a');
    block()->SetValue(pb_scenefilePath, 0, longPath.c_str());
    EXPECT_EQ(object->getPathParam(pb_scenefilePath).length(), 32767);
    EXPECT_EQ(object->resolveScenePath(pb_scenefilePath, 0).length(), 32767);
}

namespace {

// Collects what the enumeration reports. The host has two ways to receive an asset, and the flags
// passed to EnumAuxFiles decide which of the two methods is called, so each keeps its own list.
struct Recorder : AssetEnumCallback {
    void RecordAsset(const AssetUser& asset) override {
        // Stores a copy of the name, so the list stays valid after the asset passed in has gone.
        recorded.push_back(asset.GetFileName().data());
    }
    void DeclareAsset(IAssetAccessor& accessor) override {
        declared.push_back(accessor.GetAsset().GetFileName().data());
        EXPECT_EQ(accessor.GetAssetType(), 7);
    }
    std::vector<std::u16string> recorded;
    std::vector<std::u16string> declared;
};

} // namespace

TEST_F(SceneObject, AssetEnumerationLeavesOutFramePatterns) {
    // A pattern stands for many files and names none of them, so it is left out, while the plain
    // override path is still reported.
    block()->SetValue(pb_scenefilePath, 0, u"/s/shot_####.kvscene");
    block()->SetValue(pb_overrideFilePath, 0, u"/s/override.kvscene");
    Recorder plain;
    object->EnumAuxFiles(plain, 0);
    EXPECT_EQ(plain.recorded, std::vector<std::u16string>{u"/s/override.kvscene"});
    Recorder accessors;
    object->EnumAuxFiles(accessors, FILE_ENUM_ACCESSOR_INTERFACE);
    EXPECT_EQ(accessors.declared, std::vector<std::u16string>{u"/s/override.kvscene"});

    block()->SetValue(pb_scenefilePath, 0, u"/s/one.kvscene");
    Recorder both;
    object->EnumAuxFiles(both, FILE_ENUM_ACCESSOR_INTERFACE);
    EXPECT_EQ(both.declared,
              (std::vector<std::u16string>{u"/s/one.kvscene", u"/s/override.kvscene"}));
    // An empty path is no asset.
    block()->SetValue(pb_overrideFilePath, 0, u"");
    Recorder empty;
    object->EnumAuxFiles(empty, FILE_ENUM_ACCESSOR_INTERFACE);
    EXPECT_EQ(empty.declared, std::vector<std::u16string>{u"/s/one.kvscene"});

    // The work flag marks an object as already visited. With the matching check flag the
    // enumeration must then report nothing, so shared objects are not listed twice.
    object->SetAFlag(A_WORK1);
    Recorder visited;
    object->EnumAuxFiles(visited, FILE_ENUM_CHECK_AWORK1 | FILE_ENUM_ACCESSOR_INTERFACE);
    EXPECT_TRUE(visited.declared.empty());
    object->ClearAFlag(A_WORK1);
}

// Each state follows from the five switches. "on" is enabled; "full" also needs loadMode 0;
// lights, animation and override controls each need "full" plus their own switch. With enabled 1
// and loadMode 1, for instance, the path stays editable but the animation controls go grey even
// though their switch is set.
TEST_F(SceneObject, UpdateControlsEnablesBySwitches) {
    struct Case {
        int enabled, loadMode, addLights, anim, overrides;
        bool on, full, lights, animOn, overridesOn;
    };
    const Case cases[] = {
        {1, 0, 1, 0, 0, true, true, true, false, false},
        {1, 0, 1, 1, 1, true, true, true, true, true},
        {0, 0, 1, 1, 1, false, false, false, false, false},
        {1, 1, 1, 1, 1, true, false, false, false, false},
        {1, 0, 0, 1, 0, true, true, false, true, false},
    };
    // The controls exist only while the object is edited, so the rollouts are opened first, and
    // the map pointers fetched below are good until editing ends.
    HostCore::instance().beginEditing(object);
    ASSERT_NE(rollout(0), nullptr);
    ASSERT_NE(rollout(1), nullptr);
    IParamMap2* main = block()->GetMap(0);
    IParamMap2* preview = block()->GetMap(1);
    // Looks at the window itself, not at the parameter map. Some controls, such as labels and
    // buttons, belong to no parameter and have to be enabled by hand.
    auto item = [&](int id) { return KovaOS::isWindowEnabled(KovaOS::getDlgItem(rollout(0), id)); };
    for (const Case& c : cases) {
        block()->SetValue(pb_enabled, 0, c.enabled);
        block()->SetValue(pb_loadMode, 0, c.loadMode);
        block()->SetValue(pb_addLights, 0, c.addLights);
        block()->SetValue(pb_useAnimOverrides, 0, c.anim);
        block()->SetValue(pb_useSceneOverrides, 0, c.overrides);
        // The five switches in a row, such as "11111", so that a failure names its case.
        const std::string row = std::to_string(c.enabled) + std::to_string(c.loadMode) +
                                std::to_string(c.addLights) + std::to_string(c.anim) +
                                std::to_string(c.overrides);
        for (ParamID id : {pb_scenefilePath, pb_flipAxis, pb_loadMode}) {
            EXPECT_EQ(main->enabled(id), c.on) << row << " " << id;
        }
        for (int id : {1003, 20357, 20356, 1106, 1419}) {
            EXPECT_EQ(item(id), c.on) << row << " " << id;
        }
        for (ParamID id : {pb_addLights, pb_useAnimOverrides, pb_useSceneOverrides}) {
            EXPECT_EQ(main->enabled(id), c.full) << row << " " << id;
        }
        for (int id : {20345, 20355}) {
            EXPECT_EQ(item(id), c.full) << row << " " << id;
        }
        for (ParamID id : {pb_animType, pb_animSpeed, pb_animLength, pb_animOffset, pb_animStart}) {
            EXPECT_EQ(main->enabled(id), c.animOn) << row << " " << id;
        }
        for (int id : {20344, 20348, 20358, 20347, 20359}) {
            EXPECT_EQ(item(id), c.animOn) << row << " " << id;
        }
        EXPECT_EQ(main->enabled(pb_overrideFilePath), c.overridesOn) << row;
        for (int id : {1004, 1107, 1420, 1421}) {
            EXPECT_EQ(item(id), c.overridesOn) << row << " " << id;
        }
        EXPECT_EQ(preview->enabled(pb_drawLights), c.lights) << row;
        // Hair follows the main switch alone, so it stays available with loadMode 1, where lights
        // do not.
        EXPECT_EQ(preview->enabled(pb_drawHair), c.on) << row;
        // This control stays enabled in each row, even when the object is switched off.
        EXPECT_TRUE(item(1131)) << row;
    }
    HostCore::instance().endEditing(object);
    // Closed rollouts: nothing to change, and nothing breaks.
    block()->SetValue(pb_enabled, 0, 1);
}

TEST_F(SceneObject, TheChooserSetsTheFileOnlyWhenConfirmed) {
    HostCore::instance().beginEditing(object);
    block()->SetValue(pb_scenefilePath, 0, u"/s/shot_####.kvscene");
    // The answer has to be waiting before the click, because the dialog opens and closes inside
    // it. No value stands for a cancelled dialog.
    KovaOS::queueOpenFileAnswer(std::nullopt);
    KovaOS::user::click(KovaOS::getDlgItem(rollout(0), IDC_BROWSE_SCENE));
    // A reference into the list of recorded calls, used up before the next click adds another
    // entry.
    const KovaOS::OpenFileCall& cancelled = KovaOS::openFileCalls().back();
    EXPECT_EQ(cancelled.title, u"Choose Kova Scene File");
    EXPECT_EQ(cancelled.filter, u"Kova Scene File (*.kvscene)|*.kvscene|All files(*.*)|*.*");
    EXPECT_EQ(cancelled.defExt, u"kvscene");
    EXPECT_EQ(cancelled.filterIndex, 1u);
    EXPECT_EQ(cancelled.flags, 0u);
    // The parameter holds a frame pattern at this point, which is no file to start from, so the
    // dialog opens with an empty name.
    EXPECT_EQ(cancelled.initial, u"");
    EXPECT_EQ(str(block()->GetStr(pb_scenefilePath)), u"/s/shot_####.kvscene");

    // 600 characters in all. The dialog gets the first 511 as its initial name, while the
    // parameter keeps the full text until a new file is confirmed.
    const std::u16string longPath = u"/" + std::u16string(599, u'p');
    block()->SetValue(pb_scenefilePath, 0, longPath.c_str());
    KovaOS::queueOpenFileAnswer(u"/scenes/studio.kvscene");
    KovaOS::user::click(KovaOS::getDlgItem(rollout(0), IDC_BROWSE_SCENE));
    EXPECT_EQ(KovaOS::openFileCalls().back().initial, longPath.substr(0, 511));
    EXPECT_EQ(str(block()->GetStr(pb_scenefilePath)), u"/scenes/studio.kvscene");

    KovaOS::queueOpenFileAnswer(u"/scenes/over.kvscene");
    // The override controls are disabled while this switch is off, so it is set before the click.
    block()->SetValue(pb_useSceneOverrides, 0, 1);
    KovaOS::user::click(KovaOS::getDlgItem(rollout(0), IDC_BROWSE_OVERRIDE));
    EXPECT_EQ(str(block()->GetStr(pb_overrideFilePath)), u"/scenes/over.kvscene");
}

// Text moves from the editor to the parameter as it is typed, with no confirming step. Several
// editors may be open on one object, and the object lists their windows so that it can close them.
TEST_F(SceneObject, SnippetEditorsEditTheSnippet) {
    HostCore::instance().beginEditing(object);
    block()->SetValue(pb_useSceneOverrides, 0, 1);
    block()->SetValue(pb_overrideSnippet, 0, u"say 1");
    KovaOS::user::click(KovaOS::getDlgItem(rollout(0), IDC_EDIT_SNIPPET));
    // A second click opens a second editor and does not bring the first to the front.
    KovaOS::user::click(KovaOS::getDlgItem(rollout(0), IDC_EDIT_SNIPPET));
    ASSERT_EQ(object->snippetEditors().size(), 2u);
    auto first = reinterpret_cast<KovaOS::HWND>(object->snippetEditors()[0]);
    auto second = reinterpret_cast<KovaOS::HWND>(object->snippetEditors()[1]);
    EXPECT_EQ(KovaOS::getWindowText(first), u"KovaScene Snippet Editor [shot]");
    EXPECT_EQ(KovaOS::getWindowText(KovaOS::getDlgItem(first, IDC_SNIPPET_TEXT)), u"say 1");
    // While an editor is open the host's keyboard shortcuts are off, so typed letters reach the
    // text and do not trigger commands.
    EXPECT_FALSE(HostCore::instance().AcceleratorsEnabled());

    KovaOS::user::type(KovaOS::getDlgItem(first, IDC_SNIPPET_TEXT), u"say \"hi\"");
    EXPECT_EQ(str(block()->GetStr(pb_overrideSnippet)), u"say \"hi\"");
    // Clearing the text must be stored too; an empty snippet is a value, not a missing edit.
    KovaOS::user::type(KovaOS::getDlgItem(second, IDC_SNIPPET_TEXT), u"");
    EXPECT_EQ(str(block()->GetStr(pb_overrideSnippet)), u"");

    KovaOS::user::close(first);
    // Closing a window takes out its own entry and leaves the other, so the object will not later
    // try to close a window that is gone.
    EXPECT_EQ(object->snippetEditors().size(), 1u);
    EXPECT_TRUE(HostCore::instance().AcceleratorsEnabled());
    EXPECT_FALSE(KovaOS::isWindow(first));

    // Deleting the object takes its open editor with it.
    HostCore::instance().endAllEditing();
    HostCore::instance().DeleteNode(node);
    // The object goes with its node, so neither pointer may be used from here on.
    node = nullptr;
    EXPECT_FALSE(KovaOS::isWindow(second));
    // Input that arrives for a closed editor must be dropped, since the object it would write to
    // no longer exists.
    KovaOS::user::type(KovaOS::getDlgItem(second, IDC_SNIPPET_TEXT), u"late");
}

TEST_F(SceneObject, ALongNodeNameIsCutInTheTitle) {
    // The uncut title would be 26 + 600 + 1 = 627 characters. Cut to 511, it keeps the prefix of
    // 26 and 485 letters of the name, and loses the closing bracket.
    const std::u16string longName(600, u'n');
    node->SetName(longName.c_str());
    const HWND editor = openSnippetEditor(object, nullptr);
    ASSERT_NE(editor, nullptr);
    const std::u16string title = KovaOS::getWindowText(reinterpret_cast<KovaOS::HWND>(editor));
    EXPECT_EQ(title.size(), 511u);
    EXPECT_EQ(title.substr(0, 26), u"KovaScene Snippet Editor [");
}

TEST_F(SceneObject, CreationByMouse) {
    CreateMouseCallBack* callBack = object->GetCreateMouseCallBack();
    // One callback instance serves all creations and remembers the object that asked for it last,
    // so its target has to be set before messages are sent to it.
    ASSERT_EQ(callBack, &kovaSceneCreateCallBack());
    EXPECT_EQ(kovaSceneCreateCallBack().object, object);

    // A top view of 160 x 120 pixels over 8 units: pixel (79, 59) has its centre at
    // (-0.025, 0.025) on the plane z = 0, pixel (119, 59) at (1.975, 0.025).
    ViewCamera camera;
    // 8 units over 160 pixels is 0.05 per pixel. Pixel 119 has its centre at 119.5, so x = (119.5
    // - 80) x 0.05 = 1.975. Rows count downwards, so row 59 gives y = (60 - 59.5) x 0.05 = 0.025.
    camera.perspective = false;
    camera.eye = Point3(0, 0, 10);
    camera.target = Point3(0, 0, 0);
    camera.up = Point3(0, 1, 0);
    camera.orthoWidth = 8;
    camera.width = 160;
    camera.height = 120;
    std::string error;
    // The view is made from the finished camera, so this has to succeed first.
    ASSERT_TRUE(camera.setUp(error));
    ViewExp view(camera);
    HostCore& host = HostCore::instance();
    using E = KovaHost::MouseEvent;
    // The fixture already made a node and earlier tests may have opened dialogs, so the checks
    // compare against these counts and not against zero.
    const size_t nodesBefore = host.nodes().size();
    const size_t dialogsBefore = KovaOS::openFileCalls().size();

    // An abort leaves no object and asks for no file.
    EXPECT_EQ(KovaHost::createByMouse(&kovaSceneClassDesc(), &view,
                                      {E{MOUSE_FREEMOVE, {10, 10}}, E{MOUSE_ABORT, {0, 0}}}, "",
                                      error),
              nullptr);
    EXPECT_EQ(host.nodes().size(), nodesBefore);
    EXPECT_EQ(KovaOS::openFileCalls().size(), dialogsBefore);
    // The single free move before the abort leaves one snap preview.
    EXPECT_EQ(view.snapPreviews().size(), 1u);

    // A move with point 0 moves the point; the click places the node there and asks for the
    // file, which becomes the scene path.
    KovaOS::queueOpenFileAnswer(u"/scenes/a.kvscene");
    // The move goes to pixel 79 and the click to pixel 119, so the x checked below shows that the
    // click's own position wins over the one dragged to before.
    INode* made = KovaHost::createByMouse(&kovaSceneClassDesc(), &view,
                                          {E{MOUSE_MOVE, {79, 59}}, E{MOUSE_POINT, {119, 59}}},
                                          "placed", error);
    ASSERT_NE(made, nullptr) << error;
    const Point3 at = made->GetNodeTM(0).GetTrans();
    EXPECT_NEAR(at.x, 1.975f, 1e-5f);
    EXPECT_NEAR(at.y, 0.025f, 1e-5f);
    EXPECT_NEAR(at.z, 0.0f, 1e-5f);
    ASSERT_EQ(KovaOS::openFileCalls().size(), dialogsBefore + 1);
    const KovaOS::OpenFileCall& call = KovaOS::openFileCalls().back();
    EXPECT_EQ(call.title, u"Choose Kova Scene File");
    EXPECT_EQ(call.defExt, u"kvscene");
    auto* placed = static_cast<KovaSceneGeomObject*>(made->GetObjectRef());
    EXPECT_EQ(str(placed->pblock2->GetStr(pb_scenefilePath)), u"/scenes/a.kvscene");

    // Cancelled, the node is still made, without a file.
    KovaOS::queueOpenFileAnswer(std::nullopt);
    made = KovaHost::createByMouse(&kovaSceneClassDesc(), &view, {E{MOUSE_POINT, {79, 59}}}, "",
                                   error);
    ASSERT_NE(made, nullptr) << error;
    EXPECT_NEAR(made->GetNodeTM(0).GetTrans().x, -0.025f, 1e-5f);
    placed = static_cast<KovaSceneGeomObject*>(made->GetObjectRef());
    EXPECT_EQ(str(placed->pblock2->GetStr(pb_scenefilePath)), u"");

    // Later points and other messages go on without touching the matrix.
    Matrix3 mat;
    // The identity matrix carries a flag saying it has no translation. Setting a position clears
    // that flag, which lets the checks below see whether a message touched the position at all.
    mat.IdentityMatrix();
    EXPECT_EQ(callBack->proc(&view, MOUSE_POINT, 1, 0, IPoint2(5, 5), mat), CREATE_CONTINUE);
    EXPECT_EQ(callBack->proc(&view, MOUSE_MOVE, 2, 0, IPoint2(5, 5), mat), CREATE_CONTINUE);
    EXPECT_EQ(callBack->proc(&view, 99, 0, 0, IPoint2(5, 5), mat), CREATE_CONTINUE);
    EXPECT_TRUE(mat.GetIdentFlags() & POS_IDENT);

    // Without a viewport the messages still run their course; the position is only unset.
    ASSERT_EQ(object->GetCreateMouseCallBack(), callBack);
    mat.IdentityMatrix();
    EXPECT_EQ(callBack->proc(nullptr, MOUSE_ABORT, 0, 0, IPoint2(), mat), CREATE_ABORT);
    EXPECT_EQ(callBack->proc(nullptr, MOUSE_FREEMOVE, 0, 0, IPoint2(), mat), CREATE_CONTINUE);
    EXPECT_EQ(callBack->proc(nullptr, MOUSE_MOVE, 0, 0, IPoint2(), mat), CREATE_CONTINUE);
    EXPECT_EQ(callBack->proc(nullptr, MOUSE_POINT, 1, 0, IPoint2(), mat), CREATE_CONTINUE);
    KovaOS::queueOpenFileAnswer(u"/scenes/a.kvscene");
    // The first click ends the creation, and the file dialog is shown before the callback returns,
    // so the answer is queued just above.
    EXPECT_EQ(callBack->proc(nullptr, MOUSE_POINT, 0, 0, IPoint2(), mat), CREATE_STOP);
    EXPECT_EQ(str(block()->GetStr(pb_scenefilePath)), u"/scenes/a.kvscene");
    EXPECT_FALSE(mat.GetIdentFlags() & POS_IDENT);
}

TEST(SceneLanguageAtLoad, GeneratorAndNoiseAreUntouched) {
    // The module's start-up leaves the scene language's states as its own load made them.
    const KUtils::ParseRandomState generator = KUtils::currentParseRandomState();
    EXPECT_EQ(generator.state, 0x69EBF28A3u);
    uint64_t word = 0;
    // Copies the bits so that the comparison is exact and a failure shows the whole word;
    // comparing doubles would treat 0 and -0 as equal.
    std::memcpy(&word, &generator.lastSine, sizeof word);
    EXPECT_EQ(word, 0xBFD2422B0C607D9Eu);
    EXPECT_FALSE(KUtils::noiseTablesBuilt());
}

namespace {

// A scene file holding only its units, with the up direction given.
std::string writeUnitsScene(const std::filesystem::path& path, const char* upDir) {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the path is handed back.
    std::ofstream(path) << "SettingsUnitsInfo units {\n  scene_upDir = " << upDir << ";\n}\n";
    return path.string();
}

} // namespace

// Covers the preview from no path, through loading and caching, to a missing file, and how each
// flipAxis value reads the scene's up direction.
TEST_F(SceneObject, ThePreviewAndItsAxes) {
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / "kova_sceneobject_axes";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string yUp = writeUnitsScene(folder / "y_up.kvscene", "Vector(0, 1, 0)");
    const std::string zUp = writeUnitsScene(folder / "z_up.kvscene", "Vector(0, 0, 1)");
    const std::string none = writeUnitsScene(folder / "none.kvscene", "Vector(1, 0, 0)");

    EXPECT_EQ(object->getPreview(0), nullptr);
    struct Case {
        const std::string* file;
        int flipAxis;
        bool flipped;
    };
    // 0 never converts and 2 always does. 1 converts a scene whose up direction is Y, but not one
    // that is Z-up already or one whose up direction is X. 3, which the block also accepts,
    // behaves like 0.
    const Case cases[] = {{&yUp, 0, false},  {&yUp, 1, true},  {&yUp, 2, true},
                          {&zUp, 0, false},  {&zUp, 1, false}, {&zUp, 2, true},
                          {&none, 1, false}, {&none, 2, true}, {&yUp, 3, false}};
    for (const Case& c : cases) {
        // The wide copy is a temporary that lives until the end of the call, which is long enough
        // for SetValue to read it.
        block()->SetValue(pb_scenefilePath, 0,
                          std::u16string(c.file->begin(), c.file->end()).c_str());
        block()->SetValue(pb_flipAxis, 0, c.flipAxis);
        KUtils::Kvscene::Preview::KvsceneDesc* preview = object->getPreview(0);
        ASSERT_NE(preview, nullptr) << *c.file;
        EXPECT_EQ(object->isAxisFlipped(preview), c.flipped) << *c.file << " " << c.flipAxis;
    }
    // One load per file, however often the object asks.
    object->getPreview(0);
    object->getPreview(4800);
    // The first file was asked for in four cases and at several times, yet loaded once: a new
    // flipAxis or a new time is no reason to read the file again.
    EXPECT_EQ(previewCache().loadCount(yUp.c_str()), 1);
    // A missing preview is a valid argument, so callers may pass on the result of getPreview
    // without checking it first.
    EXPECT_EQ(object->isAxisFlipped(nullptr), false);

    // The file gone: no preview, nothing flipped by the scene.
    block()->SetValue(pb_scenefilePath, 0, u"/nowhere/gone.kvscene");
    block()->SetValue(pb_flipAxis, 0, 1);
    EXPECT_EQ(object->getPreview(0), nullptr);
    std::filesystem::remove_all(folder);
}

TEST(SceneObjectAxisFlip, MapsYUpToZUp) {
    // The point stands on the left, as a row vector: (x, y, z) becomes (x, -z, y). The matrix
    // merely swaps and negates coordinates, so the results are exact and can be compared without a
    // tolerance.
    const Point3 p = Point3(1, 2, 3) * axisFlipMatrix();
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, -3.0f);
    EXPECT_EQ(p.z, 2.0f);
}

TEST(SceneObjectClassDesc, CreateAnswersNullWhenTheHostHeapRefuses) {
    // Makes the next allocation on the host's heap fail. The setting is global, so it is undone
    // straight after the call, before a check can allocate or leave the test.
    KovaHost::testing::hostHeapFailAfter(0);
    void* created = kovaSceneClassDesc().Create(FALSE);
    KovaHost::testing::hostHeapFailAfter(-1);
    EXPECT_EQ(created, nullptr);
    // Create returns a void pointer, so it must be the address of the object's Animatable part;
    // this cast cannot adjust it.
    auto* object = static_cast<Animatable*>(kovaSceneClassDesc().Create(FALSE));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->ClassID(), KOVA_SCENE_CLASS_ID);
    // The object never got a node, so it is released here by hand.
    object->DeleteThis();
}

namespace {

// A scene of units and the given body text, written by hand.
std::u16string writeScene(const std::filesystem::path& path, const char* upDir,
                          const std::string& body) {
    std::ofstream(path) << "SettingsUnitsInfo units {\n  scene_upDir = " << upDir << ";\n}\n"
                        << body;
    const std::string s = path.string();
    return std::u16string(s.begin(), s.end());
}

// The first vertex has three different coordinates, so a swapped or negated axis shows up in its
// values.
const char kTriangle[] = "GeomStaticMesh tri {\n"
                         "  vertices = ListVector(Vector(1, 2, 3), Vector(0, 0, 0), "
                         "Vector(1, 0, 0));\n"
                         "  faces = ListInt(0, 1, 2);\n}\n";
// Four vertices shared by two triangles, which tells vertex counts apart from corner counts: 4
// vertices but 6 corners.
const char kQuad[] = "GeomStaticMesh quad {\n"
                     "  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), Vector(1, 1, 0), "
                     "Vector(0, 1, 0));\n"
                     "  faces = ListInt(0, 1, 2, 0, 2, 3);\n}\n";

// Writes a node with an identity transform, so mesh vertices come through unmoved. The extra text
// goes in just before the closing brace and has to bring its own line end.
std::string nodeText(const char* name, const char* geometry, const char* extra = "") {
    return std::string("Node ") + name + " {\n  transform = Transform(Matrix(Vector(1, 0, 0), " +
           "Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0));\n  geometry = " + geometry +
           ";\n" + extra + "}\n";
}

} // namespace

// Adds a folder named after the running test, so files of one mesh test cannot be picked up by
// another, either from disk or from the preview cache, which goes by path.
class SceneObjectMesh : public SceneObject {
protected:
    void SetUp() override {
        SceneObject::SetUp();
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("kova_sceneobject_mesh_" +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left behind.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        std::filesystem::remove_all(folder);
        SceneObject::TearDown();
    }
    // Setting a new path marks the mesh dirty, and BuildMesh then does its work; with the flag
    // clear it would keep the old mesh.
    void build(const std::u16string& path) {
        block()->SetValue(pb_scenefilePath, 0, path.c_str());
        object->BuildMesh(0);
    }
    std::filesystem::path folder;
};

TEST_F(SceneObjectMesh, AxesFollowFlipAxis) {
    struct Case {
        const char* upDir;
        int flipAxis;
        Point3 expected;
    };
    const Case cases[] = {{"Vector(0, 1, 0)", 1, Point3(1, -3, 2)},
                          {"Vector(0, 1, 0)", 0, Point3(1, 2, 3)},
                          {"Vector(0, 0, 1)", 1, Point3(1, 2, 3)},
                          {"Vector(0, 0, 1)", 2, Point3(1, -3, 2)}};
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets a file of its own. Writing over one name could return the preview cached
        // for the case before, with the wrong up direction.
        const std::u16string path =
            writeScene(folder / ("s" + std::to_string(index++) + ".kvscene"), c.upDir,
                       std::string(kTriangle) + nodeText("n", "tri"));
        // Set before the build, because the axes are converted while the mesh is being made.
        block()->SetValue(pb_flipAxis, 0, c.flipAxis);
        build(path);
        ASSERT_EQ(object->mesh.getNumVerts(), 3) << c.upDir << " " << c.flipAxis;
        EXPECT_EQ(object->mesh.verts[0], c.expected) << c.upDir << " " << c.flipAxis;
        EXPECT_FALSE(object->meshDirty());
    }
}

TEST_F(SceneObjectMesh, MeshesFollowEachOtherAndBadFacesAreLeftOut) {
    // The index list makes three triples and a rest: (0, 1, 99) points past the 3 vertices, (0, 1,
    // 2) is good, (-1, 0, 1) is negative, and the final 2, 1 is no whole triple. One face is left.
    const std::string bad = "GeomStaticMesh bad {\n"
                            "  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), "
                            "Vector(0, 1, 0));\n"
                            "  faces = ListInt(0, 1, 99, 0, 1, 2, -1, 0, 1, 2, 1);\n}\n";
    build(writeScene(folder / "two.kvscene", "Vector(0, 0, 1)",
                     std::string(kQuad) + kTriangle + bad + nodeText("a", "quad") +
                         nodeText("b", "tri") + nodeText("c", "bad") +
                         nodeText("hidden", "quad", "  visible = 0;\n")));
    // 4 + 3 + 3 vertices. The mesh with bad faces still adds its vertices, and the invisible node
    // adds nothing; otherwise the count would be 14.
    ASSERT_EQ(object->mesh.getNumVerts(), 10);
    // Two from the quad, one from the triangle and one from the bad mesh.
    ASSERT_EQ(object->mesh.getNumFaces(), 4);
    int maxIndex = 0;
    for (int f = 0; f < 4; ++f) {
        for (int k = 0; k < 3; ++k) {
            const int v = int(object->mesh.faces[size_t(f)].v[k]);
            EXPECT_GE(v, 0);
            EXPECT_LT(v, 10);
            maxIndex = std::max(maxIndex, v);
        }
    }
    // Whichever mesh comes last, its highest vertex is used by a face, so the largest index must
    // be 9. Faces written without their mesh's vertex offset would stop at 3.
    EXPECT_EQ(maxIndex, 9);
    // Each mesh's faces name its own vertices, whichever comes first: the corners of every
    // face are those of one source triangle.
    using Corners = std::array<std::array<float, 3>, 3>;
    std::vector<Corners> drawn;
    for (const Face& f : object->mesh.faces) {
        Corners c;
        for (int k = 0; k < 3; ++k) {
            const Point3& p = object->mesh.verts[f.v[k]];
            c[size_t(k)] = {p.x, p.y, p.z};
        }
        drawn.push_back(c);
    }
    std::vector<Corners> expected = {
        {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}, // the quad's
        {{{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
        {{{1, 2, 3}, {0, 0, 0}, {1, 0, 0}}}, // the triangle's
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, // the one good triple of bad
    };
    // The order of the meshes is not fixed, so both lists are sorted. The corners inside a face
    // are left as they are, so a face with reversed winding would still fail.
    std::sort(drawn.begin(), drawn.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(drawn, expected);
    EXPECT_FALSE(object->localBox().IsEmpty());
}

TEST_F(SceneObjectMesh, WithoutAPreviewTheMeshIsKept) {
    const std::u16string path = writeScene(folder / "a.kvscene", "Vector(0, 0, 1)",
                                           std::string(kTriangle) + nodeText("n", "tri"));
    build(path);
    ASSERT_EQ(object->mesh.getNumVerts(), 3);
    block()->SetValue(pb_scenefilePath, 0, u"/nowhere/gone.kvscene");
    EXPECT_TRUE(object->meshDirty());
    // With no preview to build from, the old mesh stays on screen and the flag stays set, so a
    // later call tries again once a file can be read.
    object->BuildMesh(0);
    EXPECT_EQ(object->mesh.getNumVerts(), 3);
    EXPECT_TRUE(object->meshDirty());
    // With the flag clear a changed file changes nothing.
    block()->SetValue(pb_scenefilePath, 0, path.c_str());
    object->BuildMesh(0);
    EXPECT_FALSE(object->meshDirty());
    // The new content would give 4 vertices. Finding 3 shows that rewriting a file on disk does
    // not rebuild the mesh by itself; a changed parameter or setMeshDirty has to set the flag
    // first.
    writeScene(folder / "a.kvscene", "Vector(0, 0, 1)", std::string(kQuad) + nodeText("n", "quad"));
    object->BuildMesh(0);
    EXPECT_EQ(object->mesh.getNumVerts(), 3);
}

TEST_F(SceneObjectMesh, ObjectInstancersPlaceEachRecord) {
    // Two records place the same node, moved by 10 and by 20 along x.
    const std::string instancer =
        "Instancer copies {\n  instances = List(0, "
        "List(0, Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), "
        "Vector(10, 0, 0)), 0, n), "
        "List(1, Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), "
        "Vector(20, 0, 0)), 0, n));\n}\n";
    // The node is invisible in its own right, yet the instancer still draws it. Its offset of 5
    // along z must be applied as well as the record's.
    const std::string hidden = "Node n {\n  transform = Transform(Matrix(Vector(1, 0, 0), "
                               "Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 5));\n"
                               "  geometry = tri;\n  visible = 0;\n}\n";
    build(writeScene(folder / "inst.kvscene", "Vector(0, 0, 1)",
                     std::string(kTriangle) + hidden + instancer));
    // Two copies of 3 vertices. A third set would mean the hidden node had been drawn by itself
    // too.
    ASSERT_EQ(object->mesh.getNumVerts(), 6);
    EXPECT_EQ(object->mesh.getNumFaces(), 2);
    // Vertex (1, 2, 3) by the node's (0, 0, 5), then the record's offset.
    EXPECT_EQ(object->mesh.verts[0], Point3(11, 2, 8));
    EXPECT_EQ(object->mesh.verts[3], Point3(21, 2, 8));
    // The second copy's vertices start at 3, so its first corner, index 0 in the source mesh,
    // becomes 3.
    EXPECT_EQ(object->mesh.faces[1].v[0], 3u);
}
