/*
 * Checks that a scene written to bytes and read back is the same scene, and that altered bytes are
 * refused or still give a usable one. The fixture builds one scene covering many kinds of data,
 * then keeps both its bytes and a text listing; its tests load those bytes, or changed copies, and
 * compare listings, bytes or live heap blocks. Later tests build small scenes of their own for
 * class data, atmospherics and maps. The scene, the loaded modules and the class directory are
 * reached through process-wide instances, so a test must reset what it leaves there.
 */
#include "platform/host/scene_file.h"

#include "platform/host/atmospheric.h"
#include "platform/host/chunkio.h"

#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/mtl.h"
#include "platform/host/paramblock.h"
#include "platform/host/testing.h"
#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

// Cuts the fixture module's path at its last slash, so "/x/y/m.so" gives "/x/y". loadScene gets
// this folder and finds the module in it by stem.
std::string folder() {
    const std::string f = KOVA_HOST_FIXTURE;
    return f.substr(0, f.find_last_of('/'));
}

// Every parameter of every block of every node, as text.
std::string listing() {
    // Serves as the equality test for scenes: two scenes count as equal when these strings match.
    // A property not written here goes unnoticed by the listing comparison, so a newly saved
    // property needs a line here or a check of its own.
    std::string out;
    for (INode* n : HostCore::instance().nodes()) {
        out += KovaHost::toUtf8(n->GetName()) + "\n";
        Object* o = n->GetObjectRef();
        // A null object ends the loop at once, and a reference that is not a parameter block
        // leaves b null, which skips the inner loop.
        for (int r = 0; o && r < o->NumRefs(); ++r) {
            auto* b = dynamic_cast<IParamBlock2*>(o->GetReference(r));
            for (size_t i = 0; b && i < b->GetDesc()->paramdefs.size(); ++i) {
                const ParamDef& d = b->GetDesc()->paramdefs[i];
                const int count = isTabType(d.type) ? b->Count(d.ID) : 1;
                for (int k = 0; k < count; ++k) {
                    Interval v = FOREVER;
                    float f = 0;
                    int iv = 0;
                    const MCHAR* s = nullptr;
                    INode* node = nullptr;
                    out += ' ';
                    out += std::to_string(d.ID);
                    out += ':';
                    // The overloads are tried in turn until one accepts the parameter's type, so
                    // no switch over type codes is needed. Time 800 lies between the fixture's
                    // keys at 0 and 1600, so a lost key or a changed interpolation shows in the
                    // text. A type that none of the four accepts still leaves its ID and interval.
                    if (b->GetValue(d.ID, 800, f, v, k)) {
                        out += std::to_string(f);
                    } else if (b->GetValue(d.ID, 800, iv, v, k)) {
                        out += std::to_string(iv);
                    } else if (b->GetValue(d.ID, 800, s, v, k)) {
                        out += KovaHost::toUtf8(s);
                    } else if (b->GetValue(d.ID, 800, node, v, k)) {
                        out += node ? KovaHost::toUtf8(node->GetName()) : "null";
                    }
                    out += '@';
                    // The validity interval goes in beside the value, so a parameter that came
                    // back constant instead of animated differs even if its value at 800 happens
                    // to agree.
                    out += std::to_string(v.Start());
                    out += ',';
                    out += std::to_string(v.End());
                }
            }
        }
        if (Mtl* m = n->GetMtl()) {
            out += " mtl " + KovaHost::toUtf8(m->GetName()) + " subs " +
                   std::to_string(m->NumSubMtls());
        }
        // Read without making a container where there is none.
        auto* c = static_cast<ICustAttribContainer*>(n->GetReference(2));
        for (int a = 0; c && a < c->GetNumCustAttribs(); ++a) {
            // Only the element counts of parameters 0 and 1 are listed for an attribute; what the
            // elements hold is left to the byte comparison of a second save.
            IParamBlock2* b = c->GetCustAttrib(a)->GetParamBlock(0);
            out += " attrib " + std::to_string(c->GetCustAttrib(a)->ClassID().PartB()) + " " +
                   std::to_string(b->Count(0)) + "/" + std::to_string(b->Count(1));
        }
        out += " tm " + std::to_string(n->GetNodeTM(800).GetTrans().x);
        out += "\n";
    }
    return out;
}

// Builds the scene the file tests share and leaves it current, with its bytes in saved and its
// listing in expected. The module has to be loaded first, because the box's class comes from it.
class SceneFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_NE(KovaHost::ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error), nullptr)
            << error;
        HostCore& core = HostCore::instance();
        auto* box = static_cast<SimpleObject2*>(
            core.CreateInstance(GEOMOBJECT_CLASS_ID, Class_ID(0x4B564601, 1)));
        INode* a = core.CreateObjectNode(box);
        a->SetName(u"a");
        INode* b = core.CreateObjectNode(box); // the same object, instanced
        b->SetName(u"b");
        a->AttachChild(b, 0);
        // The child moves from x = 0 to x = 10 while the parent has no keys, so the position
        // listed at 800 depends on both keys surviving.
        b->setLocalTMKeys(
            {{0, TransMatrix(Point3(0, 0, 0))}, {1600, TransMatrix(Point3(10, 0, 0))}});
        IParamBlock2* p = box->pblock2;
        PB2Value k;
        k.f = 1.0f;
        p->SetKey(0, 0, k);
        k.f = 3.0f;
        p->SetKey(0, 1600, k);
        p->SetValue(3, 0, 7);
        p->SetValue(5, 0, u"label");
        p->SetValue(6, 0, u"tex.png");
        p->SetCount(7, 2);
        // Slot 0 names node a, whose own object holds this block, so the saved data refers back to
        // itself. Slot 1 stays unset to cover an empty entry.
        p->SetValue(7, 0, a, 0);
        auto* mtl = new KovaHost::HostMaterial;
        mtl->SetName(u"multi");
        auto* sub = new KovaHost::HostMaterial;
        sub->SetName(u"sub");
        mtl->SetSubMtl(0, sub);
        core.addMaterial(mtl);
        // The sub-material is now reachable twice, from slot 0 of its parent and from the library.
        core.addMaterial(sub);
        a->SetMtl(mtl);
        auto* attrib = new KovaHost::HostCustAttrib(Class_ID(5, 6));
        // Only b gets a custom attribute, so the scene has nodes with and without one. The
        // attribute's second element then points at b itself, another loop the file has to
        // express.
        b->GetCustAttribContainer()->AppendCustAttrib(attrib);
        attrib->GetParamBlock(0)->SetCount(1, 2);
        attrib->GetParamBlock(0)->SetValue(1, 0, b, 1);
        ASSERT_TRUE(KovaHost::saveScene(saved, error)) << error;
        expected = listing();
    }
    // The warning sink is global, so the one set by the damaged-file test is removed here, before
    // another test can call it.
    void TearDown() override {
        KovaHost::ModuleRegistry::instance().unloadAll();
        KovaHost::setWarningSink(nullptr);
    }
    std::vector<uint8_t> saved;
    std::string expected;
};

TEST_F(SceneFile, LoadsBackToTheSameSceneAndBytes) {
    std::string error;
    // Loading replaces the current scene, so the listing that follows describes what came from the
    // file and not what SetUp built.
    ASSERT_TRUE(KovaHost::loadScene(saved, {folder()}, error)) << error;
    EXPECT_EQ(listing(), expected);
    // One object still serves both nodes.
    const auto& nodes = HostCore::instance().nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->GetObjectRef(), nodes[1]->GetObjectRef());
    EXPECT_EQ(nodes[1]->GetParentNode(), nodes[0]);
    std::vector<uint8_t> again;
    // Saving the loaded scene again covers what the listing omits: whatever the file stores must
    // come out identical and in the same order.
    ASSERT_TRUE(KovaHost::saveScene(again, error)) << error;
    ASSERT_EQ(again.size(), saved.size());
    // The sizes are already known to match, so the index is valid in both. Comparing byte by byte
    // stops at the first difference and reports its offset, which can be looked up among the
    // chunks.
    for (size_t i = 0; i < again.size(); ++i) {
        ASSERT_EQ(int(again[i]), int(saved[i])) << "at byte " << i;
    }
}

// Each chunk header's offset, walked independently of the loader.
void chunkOffsets(const std::vector<uint8_t>& b, size_t at, size_t end, std::vector<size_t>& out) {
    // A header is a 2-byte ID and a 4-byte little-endian word: the low 31 bits are the length,
    // header included, and the top bit marks a chunk that holds chunks. A word of 0x80000014 at
    // offset 8 means 20 bytes, with children from 14 up to 28. Pass only well-formed files, since
    // a length of 0 would never advance.
    while (at + 6 <= end) {
        const uint32_t word = uint32_t(b[at + 2]) | uint32_t(b[at + 3]) << 8 |
                              uint32_t(b[at + 4]) << 16 | uint32_t(b[at + 5]) << 24;
        const size_t length = word & 0x7FFFFFFF;
        out.push_back(at);
        if (word & 0x80000000u) {
            chunkOffsets(b, at + 6, at + length, out);
        }
        at += length;
    }
}

// A file of version 1 stored colours, colours with alpha and file names as 21, 22 and 23: the
// same scene written with those codes loads with its values.
TEST_F(SceneFile, AVersionOneFileLoadsWithItsOldTypeCodes) {
    std::vector<uint8_t> old = saved;
    old[4] = 1;
    // Chunks start at 8, after the file's own header.
    std::vector<size_t> offsets;
    chunkOffsets(old, 8, old.size(), offsets);
    int rewritten = 0;
    for (size_t at : offsets) {
        if ((old[at] | old[at + 1] << 8) != 0x0412) {
            continue;
        }
        int32_t type = 0;
        // The type code sits 10 bytes into the chunk: 6 of header, then 4 of other data. memcpy is
        // used because the offset need not be aligned for an int32_t.
        std::memcpy(&type, old.data() + at + 10, 4);
        const int32_t tab = type & 2048, base = type & 2047;
        // The old code is chosen in one expression because 23 appears on both sides: it is today's
        // code for a colour with alpha and the old one for a file name. Replacing in successive
        // steps would turn 9 into 23 and then into 22. The table flag is split off and put back,
        // so 2057 (2048 + 9) becomes 2071 (2048 + 23).
        const int32_t was = base == 2 ? 21 : base == 23 ? 22 : base == 9 ? 23 : base;
        if (was != base) {
            ++rewritten;
            const int32_t code = was | tab;
            std::memcpy(old.data() + at + 10, &code, 4);
        }
    }
    // Without a rewritten code the test would pass while checking nothing but the version byte.
    ASSERT_GT(rewritten, 0) << "the fixture's file name";
    std::string error;
    ASSERT_TRUE(KovaHost::loadScene(old, {folder()}, error)) << error;
    EXPECT_EQ(listing(), expected);
    EXPECT_NE(listing().find("tex.png"), std::string::npos);
    // Saved again it is a file of the current version, the same bytes as before.
    std::vector<uint8_t> again;
    ASSERT_TRUE(KovaHost::saveScene(again, error)) << error;
    EXPECT_EQ(again, saved);
}

TEST_F(SceneFile, DamagedFilesEndInAnErrorOrACompleteScene) {
    // Static, so that the lambda can count without a capture.
    static int warnings = 0;
    KovaHost::setWarningSink([](const std::string&) { ++warnings; });
    // The scene is emptied before counting, so the baseline leaves out the blocks of the scene
    // SetUp built. A load that fails, or one that succeeds and is then reset, must come back to
    // exactly this number.
    const long baseline = [] {
        HostCore::instance().resetScene();
        return KovaHost::testing::hostHeapLiveBlocks();
    }();
    std::string error;
    // Tries every proper prefix, the empty one included. Cuts that fall exactly between two chunks
    // must fail as well, so a file that merely stops early is not taken for a smaller scene.
    for (size_t cut = 0; cut < saved.size(); ++cut) {
        std::vector<uint8_t> part(saved.begin(), saved.begin() + long(cut));
        EXPECT_FALSE(KovaHost::loadScene(part, {folder()}, error)) << cut;
        EXPECT_NE(error.find("byte "), std::string::npos) << error;
        EXPECT_TRUE(HostCore::instance().nodes().empty());
        EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), baseline) << cut;
    }
    std::vector<size_t> offsets;
    chunkOffsets(saved, 8, saved.size(), offsets);
    ASSERT_GT(offsets.size(), 20u);
    for (size_t at : offsets) {
        // The lengths cover nothing at all, one byte less than a header, a bare header, and the
        // largest length without and with the container bit. Writing the whole word also replaces
        // that bit, so a container may turn into a plain chunk or the reverse.
        for (uint32_t length : {0u, 5u, 6u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            std::vector<uint8_t> bad = saved;
            for (int i = 0; i < 4; ++i) {
                bad[at + 2 + size_t(i)] = uint8_t(length >> (8 * i));
            }
            // Either outcome is accepted, because some changes still leave a readable file. What
            // counts is that a scene reported as loaded can be walked and saved, and that
            // resetting it releases everything.
            if (KovaHost::loadScene(bad, {folder()}, error)) {
                // A complete scene: it lists and saves.
                listing();
                std::vector<uint8_t> again;
                KovaHost::saveScene(again, error);
            }
            HostCore::instance().resetScene();
            EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), baseline) << at << " " << length;
        }
    }
    const struct {
        size_t at;
        uint8_t value;
        const char* message;
    } cases[] = {{0, 'X', "byte 0: not a saved host scene"}, {4, 3, "byte 4: version 3"}};
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = saved;
        bad[c.at] = c.value;
        EXPECT_FALSE(KovaHost::loadScene(bad, {folder()}, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // Without the module's folder the class's module cannot be loaded.
    EXPECT_FALSE(KovaHost::loadScene(saved, {"/nowhere"}, error));
    EXPECT_NE(error.find("module \"hostfixture\" not found"), std::string::npos) << error;
}

} // namespace

namespace {

// A class with data of its own, saved in the class data chunk.
class Counted : public HelperObject {
public:
    Class_ID ClassID() override { return Class_ID(0x4B56DA7A, 1); }
};

// Describes Counted to the host and carries the data under test. Its class and superclass IDs must
// match those of the instances, since the file finds the class again by them.
class CountedDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return static_cast<Animatable*>(new Counted); }
    const MCHAR* ClassName() override { return u"Counted"; }
    SClass_ID SuperClassID() override { return HELPER_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56DA7A, 1); }
    const MCHAR* Category() override { return u""; }
    BOOL NeedsToSave() override { return TRUE; }
    IOResult Save(ISave* isave) override {
        isave->BeginChunk(0x42);
        // The cast fixes the stored width at 4 bytes; Load reads an int32_t and then the string,
        // in this same order.
        isave->WriteValue(int32_t(value));
        isave->WriteWString(u"class data");
        isave->EndChunk();
        return IO_OK;
    }
    IOResult Load(ILoad* iload) override {
        if (iload->OpenChunk() != IO_OK || iload->CurChunkID() != 0x42) {
            return IO_ERROR;
        }
        // Reads into locals first, so a failed read leaves value and loadedText as they were. The
        // text is copied into the member, which then does not depend on the loader's buffer.
        int32_t v = 0;
        MCHAR* text = nullptr;
        if (iload->ReadValue(v) != IO_OK || iload->ReadWStringChunk(&text) != IO_OK) {
            return IO_ERROR;
        }
        value = v;
        loadedText = text;
        return iload->CloseChunk();
    }
    int value = 0;
    std::u16string loadedText;
};

TEST(ClassData, RoundTripsThroughItsChunk) {
    // Static, because the class directory is given its address and outlives this test.
    static CountedDesc desc;
    KovaHost::ClassDirectory::instance().add(&desc, nullptr, 0);
    HostCore::instance().resetScene();
    HostCore::instance().CreateObjectNode(static_cast<Object*>(desc.Create(FALSE)));
    desc.value = 4242;
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(KovaHost::saveScene(bytes, error)) << error;
    // Cleared after saving, so 4242 can only come back from the file. No folders are passed to the
    // load, as the class was registered directly and belongs to no module.
    desc.value = 0;
    ASSERT_TRUE(KovaHost::loadScene(bytes, {}, error)) << error;
    EXPECT_EQ(desc.value, 4242);
    EXPECT_EQ(desc.loadedText, u"class data");
    ASSERT_EQ(HostCore::instance().nodes().size(), 1u);
    EXPECT_EQ(HostCore::instance().nodes()[0]->GetObjectRef()->ClassID(), Class_ID(0x4B56DA7A, 1));
    HostCore::instance().resetScene();
}

// The scene's atmospherics come back in order with their parameters and the host's switch.
TEST(SceneAtmospherics, RoundTripInOrderWithTheirSwitch) {
    HostCore& core = HostCore::instance();
    core.resetScene();
    // Two different densities, so that a swapped order would show.
    const float densities[] = {0.25f, 0.75f};
    for (float d : densities) {
        auto* fog = new KovaHost::FogAtmospheric;
        ASSERT_TRUE(static_cast<IParamBlock2*>(fog->GetReference(0))->SetValue(1, 0, d));
        core.AddAtmosphere(fog);
    }
    // Only the second fog is switched off, so the check below expects the first to be active and
    // the second not.
    core.GetAtmospheric(1)->SetActive(false);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(KovaHost::saveScene(bytes, error)) << error;
    core.resetScene();
    ASSERT_TRUE(KovaHost::loadScene(bytes, {}, error)) << error;
    ASSERT_EQ(core.NumAtmospheric(), 2);
    for (int i = 0; i < 2; ++i) {
        auto* fog = dynamic_cast<KovaHost::FogAtmospheric*>(core.GetAtmospheric(i));
        ASSERT_TRUE(fog) << i;
        float d = 0;
        Interval valid = FOREVER;
        ASSERT_TRUE(static_cast<IParamBlock2*>(fog->GetReference(0))->GetValue(1, 0, d, valid));
        EXPECT_EQ(d, densities[i]) << i;
        EXPECT_EQ(fog->Active(0) != 0, i == 0) << i;
    }
    // A file of a scene without atmospherics has no chunk for them and loads as before.
    core.resetScene();
    ASSERT_TRUE(KovaHost::saveScene(bytes, error)) << error;
    ASSERT_TRUE(KovaHost::loadScene(bytes, {}, error)) << error;
    EXPECT_EQ(core.NumAtmospheric(), 0);
    core.resetScene();
}

Texmap* newMap(Class_ID id) {
    return static_cast<Texmap*>(HostCore::instance().CreateInstance(TEXMAP_CLASS_ID, id));
}

// The cast is unchecked: use it only for maps whose reference 0 is their parameter block, as with
// the two kinds made here.
IParamBlock2* blockOf(Texmap* m) {
    return static_cast<IParamBlock2*>(m->GetReference(0));
}

// The scene's maps and a material's diffuse map (a link, not a reference of the material) come
// back with their parameters, and the material with its shading side.
TEST(SceneMaps, RoundTripWithTheMaterialsThatShowThem) {
    HostCore& core = HostCore::instance();
    core.resetScene();
    Texmap* constant = newMap(KovaHost::CONSTANT_MAP_CLASS_ID);
    ASSERT_TRUE(constant);
    ASSERT_TRUE(blockOf(constant)->SetValue(0, 0, ::Color(0.1f, 0.2f, 0.3f)));
    core.addMap(constant);
    // Kept by no list of the scene, only shown by the material.
    Texmap* checker = newMap(KovaHost::CHECKER_MAP_CLASS_ID);
    ASSERT_TRUE(checker);
    ASSERT_TRUE(blockOf(checker)->SetValue(0, 0, ::Color(0.8f, 0, 0)));
    ASSERT_TRUE(blockOf(checker)->SetValue(2, 0, 0.25f));
    // Parameter 100 belongs to the map's coordinates and is read back below as uTile. Parameter 1
    // is left alone, so color2 must return as its default white.
    ASSERT_TRUE(blockOf(checker)->SetValue(100, 0, 2.0f));
    auto* mtl = new KovaHost::HostMaterial;
    mtl->SetName(u"floor");
    mtl->diffuse = ::Color(0.2f, 0.4f, 0.6f);
    mtl->opacity = 0.5f;
    mtl->SetSubTexmap(0, checker);
    core.addMaterial(mtl);
    core.CreateObjectNode(nullptr)->SetMtl(mtl);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(KovaHost::saveScene(bytes, error)) << error;
    core.resetScene();
    checker->DeleteMe(); // nothing of the scene held it
    ASSERT_TRUE(KovaHost::loadScene(bytes, {}, error)) << error;

    ASSERT_EQ(core.materials().size(), 1u);
    auto* back = dynamic_cast<KovaHost::HostMaterial*>(core.materials()[0]);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->diffuse, ::Color(0.2f, 0.4f, 0.6f));
    EXPECT_EQ(back->opacity, 0.5f);
    const std::vector<Texmap*> maps = core.maps();
    // The constant map was added to the scene and the checker only hung on the material, yet both
    // are in the list after loading, the added one first.
    ASSERT_EQ(maps.size(), 2u);
    auto* c = dynamic_cast<KovaHost::ConstantMap*>(maps[0]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->color, ::Color(0.1f, 0.2f, 0.3f));
    auto* k = dynamic_cast<KovaHost::CheckerMap*>(back->GetSubTexmap(0));
    ASSERT_TRUE(k);
    EXPECT_EQ(maps[1], k) << "the scene keeps the material's map";
    EXPECT_EQ(k->color1, ::Color(0.8f, 0, 0));
    EXPECT_EQ(k->color2, ::Color(1, 1, 1));
    EXPECT_EQ(k->size, 0.25f);
    EXPECT_EQ(k->uvGen().uTile, 2.0f);
    EXPECT_EQ(core.nodes().at(0)->GetMtl(), back);

    // The maps' chunk ends the file; its last link is (material, slot, map): a slot the
    // material lacks or a map the scene does not keep ends the load.
    const size_t slotAt = bytes.size() - 8, mapAt = bytes.size() - 4;
    // The link is three 4-byte integers, so in a file of 500 bytes the material is at 488, the
    // slot at 492 and the map at 496. Putting the material's own index in the map field gives an
    // index that exists in the file but names something other than a map, which a mere range check
    // would let through.
    int32_t materialIndex = 0;
    std::memcpy(&materialIndex, bytes.data() + bytes.size() - 12, 4);
    const struct {
        size_t at;
        int32_t value;
    } cases[] = {{slotAt, 1}, {slotAt, -1}, {mapAt, materialIndex}};
    for (const auto& bad : cases) {
        std::vector<uint8_t> damaged = bytes;
        std::memcpy(damaged.data() + bad.at, &bad.value, 4);
        EXPECT_FALSE(KovaHost::loadScene(damaged, {}, error)) << bad.at << " " << bad.value;
        EXPECT_NE(error.find("sub-map link"), std::string::npos) << error;
        EXPECT_TRUE(core.materials().empty());
    }
    core.resetScene();
}

// A material saved before the shading side had its colour and opacity keeps the defaults.
TEST(SceneMaps, AnOlderMaterialChunkKeepsTheDefaultShading) {
    ISave s;
    // Written by hand to end before the diffuse colour and opacity, so Load has to accept the end
    // of the chunk where those would follow.
    s.BeginChunk(0x0421);
    s.WriteWString(u"old");
    s.WriteValue(uint8_t(1));
    s.WriteValue(uint32_t(0));
    s.EndChunk();
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(s.finish(bytes, error)) << error;
    ILoad l(bytes, 0);
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    KovaHost::HostMaterial m;
    // Set to a value other than the usual default, to show that Load leaves the member untouched
    // instead of resetting it.
    m.diffuse = ::Color(0.5f, 0.5f, 0.5f);
    ASSERT_EQ(m.Load(&l), IO_OK) << l.error();
    EXPECT_EQ(m.GetName(), MSTR(u"old"));
    EXPECT_EQ(m.diffuse, ::Color(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(m.opacity, 1.0f);
}

} // namespace
