// The grid object: construction, numbering, save and load, boxes, rollouts and its component.
#include "fluid/cache/testing/temp_folder.h"
#include "fluid/grid/grid_params.h"
#include "fluid/grid/grid_render_services.h"
#include "fluid/grid/kova_volume_grid.h"
#include "fluid/grid/render_hooks.h"
#include "fluid/render/atmos.h"
#include "fluid/util/log_message.h"
#include "platform/host/hold.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/notify.h"
#include "platform/host/scene_file.h"
#include "platform/host/scene_services.h"
#include "platform/host/shade_context.h"
#include "platform/host/viewport.h"
#include "platform/krender/krender_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

// Chunks written byte by byte (id, then the length with its 6-byte header), independently of
// the object's writer.
struct Bytes {
    // Grows with each chunk() call; the calls return the object itself, so several chunks can be
    // chained in one expression.
    std::vector<uint8_t> b;
    Bytes& chunk(uint16_t id, const std::vector<uint8_t>& data) {
        // The length counts the header too: chunk(1, {53, 0, 0, 0}) gives id 01 00, length 10 as
        // 0A 00 00 00, then the four data bytes. Id and length are both written low byte first.
        const uint32_t length = uint32_t(data.size() + 6);
        b.push_back(uint8_t(id));
        b.push_back(uint8_t(id >> 8));
        for (int i = 0; i < 4; ++i) {
            b.push_back(uint8_t(length >> (8 * i)));
        }
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
};

int gridAtmospheres() {
    int n = 0;
    for (int i = 0; i < HostCore::instance().NumAtmospheric(); ++i) {
        Atmospheric* a = HostCore::instance().GetAtmospheric(i);
        // The comparison adds 1 for a match and 0 otherwise; an empty slot is skipped by the null
        // test.
        n += a && a->ClassID() == TrnRender::kAtmosClassId;
    }
    return n;
}

// Gives the tests a shared scene in the host singleton. Since that scene outlives a single test,
// it is reset after each one, and a test that counts atmospheres starts from none.
class Grid : public ::testing::Test {
protected:
    void TearDown() override { HostCore::instance().resetScene(); }

    // A grid in a node of the scene (the scene owns both).
    KovaVolumeGrid* newGrid(BOOL loading = FALSE) {
        auto* g = static_cast<KovaVolumeGrid*>(getVolumeGridClassDesc()->Create(loading));
        EXPECT_NE(g, nullptr);
        // Overwrites the node of an earlier call, so node names the last grid made.
        node = HostCore::instance().CreateObjectNode(g);
        return g;
    }
    INode* node = nullptr;
};

TEST_F(Grid, ConstructionAddsOneAtmosphereUnlessLoading) {
    // The order matters: the loading grid comes first, while the scene is still empty, so a count
    // of 0 proves that it added nothing.
    KovaVolumeGrid* loaded = newGrid(TRUE);
    ASSERT_NE(loaded->component, nullptr);
    EXPECT_EQ(gridAtmospheres(), 0) << "a loaded grid checks after its load";
    newGrid(FALSE);
    EXPECT_EQ(gridAtmospheres(), 1);
    newGrid(FALSE);
    EXPECT_EQ(gridAtmospheres(), 1) << "a second grid adds none";
    // initEmptyGridBoxSize ran on the component.
    EXPECT_EQ(loaded->component->count("empboxsz"), 3);
}

TEST_F(Grid, ReferencesBlocksAndInterfaces) {
    KovaVolumeGrid* g = newGrid();
    EXPECT_EQ(g->NumRefs(), 3);
    EXPECT_EQ(g->NumSubs(), 3);
    EXPECT_EQ(g->NumParamBlocks(), 3);
    IParamBlock2* rend = g->GetParamBlock(0);
    IParamBlock2* preview = g->GetParamBlock(2);
    ASSERT_NE(rend, nullptr);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(rend->ID(), 0x1234);
    EXPECT_EQ(preview->ID(), 0x1236);
    EXPECT_EQ(g->GetReference(0), rend);
    EXPECT_EQ(g->GetReference(1), nullptr);
    EXPECT_EQ(g->GetReference(2), preview);
    EXPECT_EQ(g->SubAnim(2), preview);
    EXPECT_EQ(g->GetParamBlockByID(0x1234), rend);
    EXPECT_EQ(g->GetParamBlockByID(0x1236), preview);
    // The block number is the id minus 0x1234. This id gives 1, the number that holds nothing, and
    // 0x1233 below gives -1, which matches no block either.
    EXPECT_EQ(g->GetParamBlockByID(0x1235), nullptr);
    EXPECT_EQ(g->GetParamBlockByID(0x1233), nullptr);
    EXPECT_EQ(g->GetInterface(ULONG(0x4E3430AD)), static_cast<TorvaneParams*>(g->component));
    // Without the Kova renderer no mode reaches a render object; the particle number waits
    // for the particle export.
    for (int mode = 0; mode <= 4; ++mode) {
        // Asserted to be nonzero so that the loop cannot pass with a mode that was never set.
        ASSERT_NE(g->component->setInt("rendMode", 0.0, mode, 0), 0);
        EXPECT_EQ(g->GetInterface(ULONG(0x20122002)), nullptr) << mode;
        EXPECT_EQ(g->GetInterface(ULONG(0x5855BCB3)), nullptr) << mode;
    }
    EXPECT_EQ(g->GetInterface(ULONG(0x10D0)), nullptr);
    // Asking for the interfaces above must not create a renderer as a side effect.
    EXPECT_EQ(HostCore::instance().GetCurrentRenderer(false), nullptr) << "none was made";
    EXPECT_EQ(std::u16string(g->InitNodeName()), u"KovaVolumeGrid");
    MSTR name;
    g->GetClassName(name);
    EXPECT_EQ(std::u16string(name.data()), u"KovaVolumeGrid");
}

// A file that cannot be opened gives an empty string, so the search in the caller fails instead of
// the read.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loads bytes into a new grid and runs the post-load pass.
KovaVolumeGrid* loadGrid(const std::vector<uint8_t>& bytes) {
    auto* g = static_cast<KovaVolumeGrid*>(getVolumeGridClassDesc()->Create(TRUE));
    HostCore::instance().CreateObjectNode(g);
    ILoad load(bytes, 0);
    EXPECT_EQ(g->Load(&load), IO_OK);
    // Has to come after Load. The cases in SaveAndLoad see the version from the file until these
    // callbacks run, and 53 afterwards.
    load.runPostLoadCallbacks();
    return g;
}

TEST_F(Grid, SaveAndLoad) {
    const std::string log = ::testing::TempDir() + "grid_object_log.txt";
    // Text left by an earlier run could satisfy the search below, so the old log is removed first.
    std::remove(log.c_str());
    TRNUtils::setLogFile(log.c_str());

    KovaVolumeGrid* g = newGrid();
    ISave save;
    ASSERT_EQ(g->Save(&save), IO_OK);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(save.finish(bytes, error)) << error;
    // The whole file is 17 bytes: 10 for the version chunk and 7 for the build text, whose data is
    // a single NUL.
    const std::vector<uint8_t> expected = Bytes{}.chunk(1, {53, 0, 0, 0}).chunk(3, {0}).b;
    EXPECT_EQ(bytes, expected) << "chunk 1 the version, chunk 3 the empty build text";

    KovaVolumeGrid* back = loadGrid(bytes);
    EXPECT_EQ(back->version, 53);
    EXPECT_EQ(back->buildText, "");
    // The version is also kept as a named parameter of the component, which has to agree with the
    // member.
    EXPECT_EQ(back->component->getInt("version", 0.0, 0), 53);
    EXPECT_EQ(gridAtmospheres(), 1) << "the post-load step adds none to a scene that has one";
    TRNUtils::setLogFile(nullptr);
    EXPECT_NE(readFile(log).find("#BaseObjMax::updateNodeVersion() - file version 53 created with "
                                 "buildID \n"),
              std::string::npos)
        << readFile(log);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // The version right after Load, before the post-load callbacks raise it to 53; 0 when the
        // file gives no usable one.
        int version;
        std::string build;
    };
    // Longer than the 255 characters that the build text keeps, so the expected text is cut there.
    const std::string longText(300, 'x');
    std::vector<uint8_t> longChunk(longText.begin(), longText.end());
    const std::vector<uint8_t> mega(1 << 20, 'y');
    // Each case is a complete file. In the first, the number in chunk 2 is 0xD2 + 4 * 256 = 210 +
    // 1024 = 1234, which becomes the build text "1234". In the 1 MB case a version chunk follows
    // the long text, so reading 9 shows that the loader skipped the rest of the text and found the
    // next chunk. Chunks that are too short leave the version at 0 and the text empty, and Load
    // still reports success.
    const Case cases[] = {
        {"chunk 2 a number, no chunk 3", Bytes{}.chunk(1, {7, 0, 0, 0}).chunk(2, {0xD2, 4, 0, 0}).b,
         7, "1234"},
        {"chunk 3 of 300 bytes without a NUL", Bytes{}.chunk(3, longChunk).b, 0,
         std::string(255, 'x')},
        {"chunk 3 of 1 MB", Bytes{}.chunk(3, mega).chunk(1, {9, 0, 0, 0}).b, 9,
         std::string(255, 'y')},
        {"unknown chunks skipped", Bytes{}.chunk(0x77, {1, 2, 3}).chunk(1, {5, 0, 0, 0}).b, 5, ""},
        {"chunk 1 shorter than 4 bytes", Bytes{}.chunk(1, {5, 0}).b, 0, ""},
        {"chunk 2 shorter than 4 bytes", Bytes{}.chunk(2, {1}).b, 0, ""},
        {"text to its first NUL", Bytes{}.chunk(3, {'a', 'b', 0, 'c'}).b, 0, "ab"},
    };
    for (const Case& c : cases) {
        auto* o = static_cast<KovaVolumeGrid*>(getVolumeGridClassDesc()->Create(TRUE));
        HostCore::instance().CreateObjectNode(o);
        ILoad load(c.bytes, 0);
        EXPECT_EQ(o->Load(&load), IO_OK) << c.what;
        EXPECT_EQ(o->version, c.version) << c.what;
        EXPECT_EQ(o->buildText, c.build) << c.what;
        load.runPostLoadCallbacks();
        // Whatever version the file held, the post-load step brings the object to the current one.
        EXPECT_EQ(o->version, 53) << c.what;
    }
}

TEST_F(Grid, ContainerBoxes) {
    KovaVolumeGrid* g = newGrid();
    TorvaneParams& p = *g->component;
    // Set before the counts, because a change of cell size recalculates the counts from the box
    // sizes (see ChangeAccessor) and would overwrite them.
    p.setFloat("empcell_size", 0.0, 2.0f, 0);
    p.setInt("empszx", 0.0, 5, 0);
    p.setInt("empszy", 0.0, 4, 0);
    p.setInt("empszz", 0.0, 3, 0);
    Box3 local;
    g->GetLocalBoundBox(0, node, nullptr, local);
    // Five cells of 2 are split at the origin into two below and three above, giving -4 to 6. Four
    // cells split evenly into -4 to 4, and z starts at 0, so three cells end at 6.
    EXPECT_FLOAT_EQ(local.pmin.x, -4.0f);
    EXPECT_FLOAT_EQ(local.pmax.x, 6.0f);
    EXPECT_FLOAT_EQ(local.pmin.y, -4.0f);
    EXPECT_FLOAT_EQ(local.pmax.y, 4.0f);
    EXPECT_FLOAT_EQ(local.pmin.z, 0.0f);
    EXPECT_FLOAT_EQ(local.pmax.z, 6.0f);

    Box3 world;
    g->GetWorldBoundBox(0, node, nullptr, world);
    EXPECT_FLOAT_EQ(world.pmin.x, -4.0f) << "an identity node";
    // With the velocity preview on, the world box grows by 4 units: -4 becomes -8 in x, and the
    // top goes from 6 to 10.
    ASSERT_NE(p.setInt("prv_velocity", 0.0, 1, 0), 0);
    g->GetWorldBoundBox(0, node, nullptr, world);
    EXPECT_FLOAT_EQ(world.pmin.x, -8.0f);
    EXPECT_FLOAT_EQ(world.pmax.z, 10.0f);

    // The readers clamp the counts; a tiny or NaN cell size.
    EXPECT_FLOAT_EQ(BaseObjMax::containerBox(1, 1, 1, 0.0f).pmax.z, 0.001f);
    // A NaN cell size gives an empty box, as does a negative count, while a zero size is raised to
    // 0.001.
    EXPECT_TRUE(BaseObjMax::containerBox(1, 1, 1, std::nanf("")).IsEmpty());
    EXPECT_TRUE(BaseObjMax::containerBox(-1, 1, 1, 1.0f).IsEmpty());
    // With cells of 2 this count makes the x size 40000, and the cell size of 1 set next turns it
    // into 40000 cells. The reader limits that to 10000, half of which lie above the origin.
    p.setInt("empszx", 0.0, 20000, 0);
    p.setFloat("empcell_size", 0.0, 1.0f, 0);
    Box3 big;
    g->GetLocalBoundBox(0, node, nullptr, big);
    EXPECT_FLOAT_EQ(big.pmax.x, 5000.0f) << "counts above 10000 read as 10000";

    // The validity covers the asked time and one tick more, not the whole animation.
    EXPECT_EQ(g->ObjectValidity(7).Start(), 7);
    EXPECT_EQ(g->ObjectValidity(7).End(), 8);
}

TEST_F(Grid, RolloutsOnlyInTheModifyPanel) {
    KovaVolumeGrid* g = newGrid();
    // Pages are compared with this number rather than with zero, since the host's panel list is
    // shared state.
    const size_t before = KovaHost::commandPanelPages().size();
    // The flag 0x1 stands for the create panel: BeginEditParams marks the object as being edited
    // and returns before it makes any rollout.
    g->BeginEditParams(&HostCore::instance(), 0x1, nullptr);
    EXPECT_EQ(g->objFlags & 1, 1);
    EXPECT_EQ(KovaHost::commandPanelPages().size(), before) << "none in the create panel";
    g->EndEditParams(&HostCore::instance(), 0, nullptr);
    EXPECT_EQ(g->objFlags & 1, 0);

    g->BeginEditParams(&HostCore::instance(), 0, nullptr);
    const std::vector<IParamMap2*> pages = KovaHost::commandPanelPages();
    std::vector<std::u16string> titles;
    for (IParamMap2* m : pages) {
        // Keeps the pages that edit one of this grid's two blocks and passes over other pages in
        // the panel.
        if (m->GetParamBlock() == g->GetParamBlock(0) ||
            m->GetParamBlock() == g->GetParamBlock(2)) {
            titles.push_back(m->title());
            EXPECT_FALSE(m->IsRollupPanelOpen()) << "closed";
        }
    }
    // The same order as the rollout table in BeginEditParams, so reordering that table changes
    // this result.
    EXPECT_EQ(titles, (std::vector<std::u16string>{u"Frame Info", u"Grid", u"Input", u"Preview",
                                                   u"Rendering"}));
    EXPECT_NE(g->component->maps[RendComponentMaxGUI::kRenderingMap], nullptr);
    // Frame Info falls into the default case of the switch there, so its map is made without a
    // dialog procedure.
    EXPECT_EQ(g->component->maps[RendComponentMaxGUI::kFrameInfoMap]->GetUserDlgProc(), nullptr);
    EXPECT_NE(g->component->maps[RendComponentMaxGUI::kGridMap]->GetUserDlgProc(), nullptr);
    g->EndEditParams(&HostCore::instance(), 0, nullptr);
    EXPECT_EQ(KovaHost::commandPanelPages().size(), before);
    // A slot that kept its pointer would name a destroyed map, so all of them have to be null
    // again.
    for (IParamMap2* m : g->component->maps) {
        EXPECT_EQ(m, nullptr);
    }
}

// A referenced target that counts its deletions.
class CountedTree : public ReferenceTarget {
public:
    explicit CountedTree(int& deleted) : deleted(deleted) {}
    ~CountedTree() override { ++deleted; }
    // Refers to a counter in the test, which therefore has to outlive the object.
    int& deleted;
};

TEST_F(Grid, ComponentAnswers) {
    KovaVolumeGrid* g = newGrid();
    RendComponentMaxGUI& c = *g->component;
    EXPECT_EQ(c.getAtmosphereClassID(), Class_ID(0x4a722caf, 0x9f0fa035));
    EXPECT_EQ(c.renderBeginHook(), 1);
    // The tone operator's unit is global state that a scene reset need not touch, so the test sets
    // it to 0 before and after.
    KovaHost::setToneOperatorPhysicalUnit(0.0f);
    EXPECT_FLOAT_EQ(c.getPhysicalScale(0.0), 1500.0f) << "no tone operator";
    KovaHost::setToneOperatorPhysicalUnit(200.0f);
    EXPECT_FLOAT_EQ(c.getPhysicalScale(0.0), 200.0f);
    KovaHost::setToneOperatorPhysicalUnit(0.0f);

    // With the switch off the scale is 1, whatever the base density scale of 7 says.
    c.setInt("alphaunitscale", 0.0, 0, 0);
    c.setFloat("basedensityscale", 0.0, 7.0f, 0);
    EXPECT_FLOAT_EQ(c.getDensityScale(), 1.0f);
    ASSERT_NE(c.setInt("alphaunitscale", 0.0, 1, 0), 0);
    c.setGridDims(10, 10, 10, 1.0f, 2);
    const float unit = c.getDensityScale();
    c.setGridDims(10, 10, 10, 0.5f, 2); // cells half as large: axis rows twice as long
    EXPECT_FLOAT_EQ(c.getDensityScale(), unit / 2.0f);

    IParamBlock2* block = nullptr;
    const ParamID id = c.findParam("prv_velocity", block);
    EXPECT_EQ(block, g->GetParamBlock(2));
    EXPECT_EQ(id, TorvaneParamsMax::getParamIdByName(g->GetParamBlock(2), "prv_velocity"));
    // A failed search also sets block to null, so the pointer found by the call before does not
    // stay behind.
    EXPECT_EQ(c.findParam("no such name", block), 0);
    EXPECT_EQ(block, nullptr);

    int deleted = 0;
    auto* first = new CountedTree(deleted);
    auto* second = new CountedTree(deleted);
    c.ReplaceReference(0, first);
    EXPECT_EQ(c.GetReference(0), first) << "kept without a volume shader";
    c.ReplaceReference(0, second);
    // Replacing the reference drops the last hold on the first tree, which deletes it at once.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(c.GetReference(0), second);
    EXPECT_EQ(c.GetReference(1), nullptr);
    // Done here and not left to TearDown, because that runs after the test body, when the local
    // counter no longer exists.
    HostCore::instance().resetScene();
    EXPECT_EQ(deleted, 2) << "the grid's component drops its tree";
}

TEST_F(Grid, ChangeAccessor) {
    KovaVolumeGrid* g = newGrid();
    TorvaneParams& p = *g->component;
    // Box size along one axis. It is never set directly in this test, so its changes come from the
    // accessor that reacts to counts and cell sizes.
    const auto box = [&](int axis) { return p.getFloat("empboxsz", 0.0, axis); };
    // A count sets the box size at its axis: cell size x count.
    p.setFloat("empcell_size", 0.0, 2.0f, 0); // 10 cells of 2 each: box sizes stay 20
    EXPECT_EQ(p.getInt("empszx", 0.0, 0), 10);
    EXPECT_FLOAT_EQ(box(0), 20.0f);
    // Cells of 2 times 7 make the 14 expected below.
    p.setInt("empszy", 0.0, 7, 0);
    EXPECT_FLOAT_EQ(box(1), 14.0f);
    p.setInt("empszz", 0.0, 100000, 0);
    EXPECT_EQ(p.getInt("empszz", 0.0, 0), 99999) << "stored counts end at 99999";
    EXPECT_FLOAT_EQ(box(2), 2.0f * 99999.0f);
    // Puts the z size back to 2 * 10 = 20, which the steps below divide by new cell sizes.
    p.setInt("empszz", 0.0, 10, 0);

    // A cell size sets the counts from the box sizes (rounded), box sizes unchanged.
    p.setFloat("empcell_size", 0.0, 4.0f, 0);
    EXPECT_EQ(p.getInt("empszx", 0.0, 0), 5);
    EXPECT_EQ(p.getInt("empszy", 0.0, 0), 4) << "14 / 4 rounds to 4";
    EXPECT_FLOAT_EQ(box(0), 20.0f);
    // Writing the new count of 4 would by itself set the box to 4 * 4 = 16 and lose the 14.
    EXPECT_FLOAT_EQ(box(1), 14.0f) << "the guard keeps the box while the counts change";

    // A one-cell axis keeps its one cell.
    p.setInt("empszx", 0.0, 1, 0);
    p.setFloat("empcell_size", 0.0, 0.5f, 0);
    EXPECT_EQ(p.getInt("empszx", 0.0, 0), 1);
    EXPECT_EQ(p.getInt("empszz", 0.0, 0), 40) << "20 / 0.5";

    // Undo and redo, and a merge, leave the derived values alone.
    theHold.SetRestoreOrRedoing(true);
    p.setInt("empszy", 0.0, 3, 0);
    p.setFloat("empcell_size", 0.0, 1.0f, 0);
    theHold.SetRestoreOrRedoing(false);
    EXPECT_FLOAT_EQ(box(1), 14.0f);
    EXPECT_EQ(p.getInt("empszz", 0.0, 0), 40);
    BroadcastNotification(NOTIFY_FILE_PRE_MERGE);
    // Would give 20 / 2 = 10 cells outside a merge.
    p.setFloat("empcell_size", 0.0, 2.0f, 0);
    EXPECT_EQ(p.getInt("empszz", 0.0, 0), 40) << "no counts while merging";
    BroadcastNotification(NOTIFY_FILE_POST_MERGE);
    p.setFloat("empcell_size", 0.0, 4.0f, 0);
    // Shows that the updates work again after the merge: 20 / 4 = 5, from a box size that has
    // stayed 20 throughout.
    EXPECT_EQ(p.getInt("empszz", 0.0, 0), 5);

    // The raw input path becomes the frame pattern when two frame files match.
    cacheTesting::TempFolder d("grid_accessor");
    const std::string solo = d.touch("solo_0005.ixt");
    p.setString("inpathraw", 0.0, solo.c_str(), 0);
    TRNUtils::TrnString text;
    // A single numbered file is no sequence, so its path is taken over unchanged.
    EXPECT_STREQ(p.getString(text, "rendinput", 0.0, 0).c_str(), solo.c_str());
    const std::string first = d.touch("fire_0001.ixt");
    // The second frame must exist before the path is set, because the folder is searched at that
    // moment.
    d.touch("fire_0002.ixt");
    p.setString("inpathraw", 0.0, first.c_str(), 0);
    EXPECT_STREQ(p.getString(text, "rendinput", 0.0, 0).c_str(),
                 (d.path / "fire_####.ixt").c_str());

    // A user mapping is kept when the input changes.
    p.setString("usrchmap", 0.0, "mine", 0);
    p.setString("rendinput", 0.0, "/nowhere/other_####.vdb", 0);
    EXPECT_STREQ(p.getString(text, "usrchmap", 0.0, 0).c_str(), "mine");
}

TEST_F(Grid, RenderModeSwitchesFollowTheModeOnSave) {
    KovaVolumeGrid* g = newGrid();
    TorvaneParams& p = *g->component;
    struct Case {
        int mode;
        int mesher, ocean, heathaze, rendsolid, geommode;
    };
    // Save derives the five switches from the mode. Modes 1 to 3 set geommode, 2 adding heathaze
    // and 3 rendsolid; modes 4 to 6 set mesher, and 5 adds ocean. The modes run in turn on one
    // grid, so a switch has to be cleared as well as set: heathaze, on for mode 2, must be 0 again
    // for mode 3.
    for (const Case c : {Case{0, 0, 0, 0, 0, 0}, Case{1, 0, 0, 0, 0, 1}, Case{2, 0, 0, 1, 0, 1},
                         Case{3, 0, 0, 0, 1, 1}, Case{4, 1, 0, 0, 0, 0}, Case{5, 1, 1, 0, 0, 0},
                         Case{6, 1, 0, 0, 0, 0}}) {
        ASSERT_NE(p.setInt("rendMode", 0.0, c.mode, 0), 0);
        ISave save;
        g->Save(&save);
        EXPECT_EQ(p.getInt("mesher", 0.0, 0), c.mesher) << c.mode;
        EXPECT_EQ(p.getInt("ocean", 0.0, 0), c.ocean) << c.mode;
        EXPECT_EQ(p.getInt("heathaze", 0.0, 0), c.heathaze) << c.mode;
        EXPECT_EQ(p.getInt("rendsolid", 0.0, 0), c.rendsolid) << c.mode;
        EXPECT_EQ(p.getInt("geommode", 0.0, 0), c.geommode) << c.mode;
    }
}

// A component that records the render operations the notifications call.
class RecordingComponent : public KovaVolumeGrid::RendVolGridComponentMax {
public:
    // Needs no grid, as the notifications reach the component itself and not its owner.
    RecordingComponent() : RendVolGridComponentMax(nullptr) {}
    void renderBegin(bool real) override { calls.push_back(real ? "begin 1" : "begin 0"); }
    void renderLoadFrame(double t) override { calls.push_back("load " + std::to_string(int(t))); }
    void renderFrameSetup(double t, bool given, int on, double open, double close) override {
        char line[96];
        std::snprintf(line, sizeof line, "setup %g %d %d %g %g", t, int(given), on, open, close);
        calls.push_back(line);
    }
    void renderFrameEnd() override { calls.push_back("frame end"); }
    void renderEnd() override { calls.push_back("end"); }
    // One text per operation in the order of arrival, so a single comparison checks the order and
    // the arguments together.
    std::vector<std::string> calls;
};

class BlurContext : public RenderGlobalContext {
public:
    INT_PTR Execute(int cmd, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
        // The record's address travels back as an integer, so the record is a member and lives as
        // long as the context. Any other command answers 0, as for a context that knows nothing of
        // blur.
        return cmd == KUtils::kMotionBlurQuery ? INT_PTR(&record) : 0;
    }
    KUtils::MotionBlurRecord record{1, -80, 80};
};

TEST_F(Grid, RenderNotificationsReachTheComponent) {
    auto* c = new RecordingComponent;
    // Zero duration and zero size mark a begin that is not a real render and arrives as "begin 0".
    // A sized one, and also a notification without parameters, arrives as "begin 1".
    RendParams none;
    none.frameDuration = 0.0f;
    none.width = 0;
    none.height = 0;
    RendParams sized; // a real render's size
    TimeValue at = 320;
    BlurContext blur;
    blur.time = 160;
    RenderGlobalContext plain;
    plain.time = 480;
    BroadcastNotification(0x14, &none);
    BroadcastNotification(0x14, &sized);
    BroadcastNotification(0x14, nullptr);
    // The time is passed by address; the null in the next call is read as time 0.
    BroadcastNotification(0x39, &at);
    BroadcastNotification(0x39, nullptr);
    BroadcastNotification(0x16, &blur);
    // This context does not answer the blur query, so the setup call arrives with its flag and its
    // shutter times at 0.
    BroadcastNotification(0x16, &plain);
    BroadcastNotification(0x17, nullptr);
    BroadcastNotification(0x15, nullptr);
    EXPECT_EQ(c->calls, (std::vector<std::string>{"begin 0", "begin 1", "begin 1", "load 320",
                                                  "load 0", "setup 160 1 1 -80 80",
                                                  "setup 480 0 0 0 0", "frame end", "end"}));
    delete c;
    // The destructor has to unregister the callbacks, or this would call into the deleted
    // component.
    BroadcastNotification(0x15, nullptr); // unregistered: nothing reaches freed memory
}

TEST_F(Grid, HitTestOfTheContainer) {
    KovaVolumeGrid* g = newGrid();
    TorvaneParams& p = *g->component;
    ViewCamera camera; // from -y towards the origin
    std::string error;
    ASSERT_TRUE(camera.setUp(error)) << error;
    ViewExp view(camera);
    // 10 cells of 1: the container's front edge at x = 5, y = -5 runs up to z = 10.
    p.setFloat("empcell_size", 0.0, 1.0f, 0);
    for (const char* n : {"empszx", "empszy", "empszz"}) {
        p.setInt(n, 0.0, 10, 0);
    }
    // Projects a world point to the nearest pixel, so the test aims with the view's own transform
    // instead of fixed pixel numbers.
    const auto pixel = [&](Point3 at) {
        Point3 screen;
        view.getGW()->wTransPoint(&at, &screen);
        return IPoint2(int(std::lround(screen.x)), int(std::lround(screen.y)));
    };
    IPoint2 origin = pixel(Point3(0, 0, 0));
    IPoint2 edge = pixel(Point3(5, -5, 5));
    // With the container and the mesh both hidden, a click on the edge must miss, while one at the
    // origin still hits.
    ASSERT_NE(p.setInt("showgrid", 0.0, 0, 0), 0);
    p.setInt("showmesh", 0.0, 0, 0);
    EXPECT_EQ(g->HitTest(0, node, 1, 0, 0, &origin, &view), 1) << "the zero boxes at the origin";
    EXPECT_EQ(g->HitTest(0, node, 1, 0, 0, &edge, &view), 0);
    p.setInt("showgrid", 0.0, 1, 0);
    EXPECT_EQ(g->HitTest(0, node, 1, 0, 0, &edge, &view), 1) << "a container edge";
    // Hit testing switches the graphics window to picking; a bit left set would affect what is
    // drawn afterwards.
    EXPECT_EQ(view.getGW()->getRndLimits() & GW_PICK, 0u) << "limits restored";
}

// The grid's atmosphere keeps its block in a reference holder that has no class of its own: a
// scene save refuses it with an error (and does not take the holder for a target).
TEST_F(Grid, SceneSaveRefusesTheAtmosphereBlockOwner) {
    // Both classes are registered first, so the refusal below is about the block's owner and not
    // about the grid or the atmosphere.
    KovaHost::ClassDirectory::instance().add(getVolumeGridClassDesc(), nullptr, 0);
    KovaHost::ClassDirectory::instance().add(TrnRender::atmosClassDesc(), nullptr, 0);
    newGrid();
    ASSERT_EQ(gridAtmospheres(), 1);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(KovaHost::saveScene(bytes, error));
    EXPECT_EQ(error, "a parameter block whose owner's class is not known");
}

TEST_F(Grid, RenderServicesFindTheGridAndItsAtmosphere) {
    GridObjectServices services;
    // Asked before a grid exists, as creating one adds the atmosphere.
    EXPECT_EQ(services.findVolumeGridAtmosphere(), nullptr) << "an empty scene";
    EXPECT_EQ(services.getGridParamsFromNode(nullptr), nullptr);
    KovaVolumeGrid* g = newGrid();
    EXPECT_EQ(services.getGridParamsFromNode(node), static_cast<TorvaneParams*>(g->component));
    // A node without an object ends the lookup at its first step.
    EXPECT_EQ(services.getGridParamsFromNode(HostCore::instance().CreateObjectNode(nullptr)),
              nullptr);
    IAtmosphereMax* a = services.findVolumeGridAtmosphere();
    ASSERT_NE(a, nullptr);
    // Casts across from one base to the other, the reverse of what the service does to return it.
    EXPECT_EQ(dynamic_cast<Atmospheric*>(a)->ClassID(), TrnRender::kAtmosClassId);
}

TEST_F(Grid, GridTransformsWithoutAFrameOrANode) {
    GridTransforms out;
    out.tm[2] = TransMatrix(Point3(1, 2, 3)); // overwritten
    gridTransformsHook(out, nullptr, nullptr, 0);
    // A null node has to reset every matrix, including the one filled above.
    for (const Matrix3& m : out.tm) {
        EXPECT_TRUE(m == Matrix3(1));
    }
    INode* n = HostCore::instance().CreateObjectNode(nullptr);
    // The node moves by 4 in x, so a point at 1 goes to 5 in the world, and the inverse in tm[2]
    // brings 5 back to 1.
    n->SetNodeTM(0, TransMatrix(Point3(4, 0, 0)));
    gridTransformsHook(out, n, nullptr, 0);
    EXPECT_FLOAT_EQ((Point3(1, 0, 0) * out.tm[0]).x, 5.0f) << "cells to world: the node's move";
    EXPECT_FLOAT_EQ((Point3(5, 0, 0) * out.tm[2]).x, 1.0f) << "world to cells";
    EXPECT_EQ(HostCore::instance().GetCurrentRenderer(false), nullptr) << "none was made";
}

TEST_F(Grid, OneClickCreation) {
    KovaVolumeGrid* g = newGrid();
    CreateMouseCallBack* cb = g->GetCreateMouseCallBack();
    ASSERT_NE(cb, nullptr);
    Matrix3 m(1);
    // The view is null throughout; the callback uses it for the point message alone, where it then
    // falls back to the origin.
    EXPECT_EQ(cb->proc(nullptr, MOUSE_ABORT, 0, 0, IPoint2(0, 0), m), CREATE_ABORT);
    EXPECT_EQ(cb->proc(nullptr, 2, 0, 0, IPoint2(0, 0), m), CREATE_CONTINUE);
    // The first click already ends the creation, so no drag or second point follows.
    EXPECT_EQ(cb->proc(nullptr, MOUSE_POINT, 0, 0, IPoint2(0, 0), m), CREATE_STOP);
}

} // namespace
