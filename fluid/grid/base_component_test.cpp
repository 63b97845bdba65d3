/*
 * Exercises the component framework through a small probe class with two parameter blocks,
 * registered with the host under its own descriptor. File-scope objects set this up in declaration
 * order: descriptor, registration, block descriptions, then parameters. The tests then check
 * identity, cloning and the save and load round trip. The probe's post-load methods write to a
 * shared log, which shows both that they ran and in what order.
 */
#include "fluid/grid/base_component.h"

#include "fluid/grid/param_utils.h"
#include "platform/host/control.h"
#include "platform/host/host_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Log of the post-load calls, shared by all probe objects and cleared before each test.
std::vector<std::string> ran;

class TwoBlockObject;

class TwoBlockDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override;
    const MCHAR* ClassName() override { return u"TwoBlockProbe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x51a7, 0x9e03); }
    const MCHAR* Category() override { return u""; }
};
TwoBlockDesc twoBlockDesc;
// Registration lets Clone find the class, since it creates the copy through the host by class id.
const bool registered = KovaHost::ClassDirectory::instance().add(&twoBlockDesc, nullptr, 0);

// The last argument is the reference slot the block is built into, so it must match the index used
// in blocks.
ParamBlockDesc2 firstDesc(0, u"Rend PB", 0, &twoBlockDesc, P_AUTO_CONSTRUCT, 0);
ParamBlockDesc2 secondDesc(1, u"preview PB", 0, &twoBlockDesc, P_AUTO_CONSTRUCT, 1);

bool declare() {
    firstDesc.AddParam(35, u"rendstep", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 50.0f, p_end);
    firstDesc.AddParam(56, u"surflevel", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.5f, p_end);
    secondDesc.AddParam(432, u"gpu_viewport", TYPE_INT, 0, 0, p_default, 1, p_end);
    secondDesc.AddParam(433, u"prv_scale", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 2.0f, p_end);
    return true;
}
// Initialising this constant runs declare during static initialisation, before any test can
// construct a probe.
const bool declared = declare();

class TwoBlockObject : public Versionable<CBaseComponent> {
public:
    TwoBlockObject() {
        // Builds both blocks from their descriptions and stores them through SetReference, so
        // blocks is filled once the constructor ends.
        twoBlockDesc.MakeAutoParamBlocks(this);
        version = 53;
    }
    ~TwoBlockObject() override { DeleteAllRefs(); }
    void BuildMesh(TimeValue) override {}
    int NumRefs() override { return 2; }
    RefTargetHandle GetReference(int i) override { return blocks[i]; }
    void SetReference(int i, RefTargetHandle r) override {
        blocks[i] = static_cast<IParamBlock2*>(r);
    }
    ClassDesc2* GetClassDesc() override { return &twoBlockDesc; }
    // Records the version it sees, which proves the hook runs while the loaded number is still in
    // place.
    void postLoadHook() override { ran.push_back("hook " + std::to_string(version)); }
    void updateNodeVersion() override {
        ran.push_back("update " + std::to_string(version));
        // Set after the log entry, so the log keeps the old number while the object ends up at the
        // current one.
        version = 53;
    }
    USHORT versionChunkId() override { return 1; }

    IParamBlock2* blocks[2] = {nullptr, nullptr};
};

void* TwoBlockDesc::Create(BOOL) {
    // The cast fixes which base address goes into the void pointer, as a void pointer carries no
    // type to adjust it by later.
    return static_cast<Animatable*>(new TwoBlockObject);
}

class Framework : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(registered && declared);
        ran.clear();
    }
    void TearDown() override { KovaHost::HostCore::instance().resetScene(); }
};

TEST_F(Framework, IdentityComesFromTheDescriptor) {
    auto* o = new TwoBlockObject;
    EXPECT_EQ(o->ClassID(), Class_ID(0x51a7, 0x9e03));
    EXPECT_EQ(o->SuperClassID(), GEOMOBJECT_CLASS_ID);
    EXPECT_EQ(o->defaultNodeName(), MSTR(u"TwoBlockProbe"));
    EXPECT_EQ(o->GetCreationMode(), 0);
    o->DeleteMe();

    // Without a descriptor: no class, an empty name, no clone.
    struct Bare : CBaseComponent {
        // Leaves GetClassDesc at its default, which returns null, so every fallback is reached.
        void BuildMesh(TimeValue) override {}
    };
    auto* bare = new Bare;
    EXPECT_EQ(bare->ClassID(), Class_ID(0, 0));
    EXPECT_TRUE(bare->defaultNodeName().isNull());
    RemapDir remap;
    EXPECT_EQ(bare->Clone(remap), nullptr);
    bare->DeleteMe();
}

// Values are changed from their defaults first (0.5 to 0.8 and 1 to 0), so a clone holding freshly
// built blocks would fail.
TEST_F(Framework, CloneMakesNewBlocksWithEqualValues) {
    auto* o = new TwoBlockObject;
    o->blocks[0]->SetValue(56, 0, 0.8f);
    o->blocks[1]->SetValue(432, 0, 0);
    RemapDir remap;
    auto* c = dynamic_cast<TwoBlockObject*>(o->Clone(remap));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ClassID(), o->ClassID());
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(c->blocks[i], nullptr);
        EXPECT_NE(c->blocks[i], o->blocks[i]) << "not shared";
    }
    EXPECT_FLOAT_EQ(c->blocks[0]->GetFloat(56, 0), 0.8f);
    EXPECT_EQ(c->blocks[1]->GetInt(432, 0), 0);
    // Writing 0.1 to the clone must leave 0.8 in the original, which shows the blocks share no
    // storage.
    c->blocks[0]->SetValue(56, 0, 0.1f);
    EXPECT_FLOAT_EQ(o->blocks[0]->GetFloat(56, 0), 0.8f);
    c->DeleteMe();
    o->DeleteMe();
}

TEST_F(Framework, VersionSavedAndTheMigrationRunsAfterLoad) {
    auto* o = new TwoBlockObject;
    // Differs from the constructor's 53, so a 41 after loading can only have come from the saved
    // chunk.
    o->version = 41;
    ISave save;
    ASSERT_EQ(o->Save(&save), IO_OK);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(save.finish(bytes, error)) << error;

    auto* loaded = new TwoBlockObject;
    ILoad load(bytes, 0);
    ASSERT_EQ(loaded->Load(&load), IO_OK);
    EXPECT_EQ(loaded->version, 41);
    // Load only registers the callback; nothing may migrate until the host runs the post-load
    // pass.
    EXPECT_TRUE(ran.empty());
    load.runPostLoadCallbacks();
    EXPECT_EQ(ran, (std::vector<std::string>{"hook 41", "update 41"}));
    EXPECT_EQ(loaded->version, 53);

    // No version chunk: version 0.
    std::vector<uint8_t> none;
    // With no bytes there is no chunk to open, so Load's initial reset to 0 stands and replaces
    // the 53 left by the first migration.
    ILoad empty(none, 0);
    loaded->Load(&empty);
    EXPECT_EQ(loaded->version, 0);
    // The callback holds a plain pointer to the object and deletes itself when run, so it has to
    // run before the object is deleted.
    empty.runPostLoadCallbacks();
    loaded->DeleteMe();
    o->DeleteMe();
}

} // namespace
