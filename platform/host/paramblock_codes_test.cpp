/*
 * Checks the numeric codes, saved form and run-time rebinding of parameter blocks. The save tests
 * build version 1 bytes by hand with writeParam, load them into blocks made from codesParams, then
 * save and load again to show that the old type codes give way to the current ones. The rebinding
 * tests hold a block through BlockOwner and swap its descriptor, so values and references must be
 * matched by parameter id and type. codesDesc and codesParams are shared by several tests and are
 * filled during static initialization, so a test that changes them must put them back.
 */
#include "platform/host/chunkio.h"
#include "platform/host/classdesc.h"
#include "platform/host/paramblock.h"
#include "platform/host/paramblock_io.h"
#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The codes modules compile in: a module built against other values would store and ask for
// the wrong types, controls and tags.
TEST(ParamCodes, AreTheValuesModulesRelyOn) {
    // Values are widened to long long so that codes of different types fit one table. The expected
    // tags carry the LL suffix because 0xC0000000 must stay the positive 3221225472; a tag held as
    // a negative 32-bit number would not match it.
    const struct {
        const char* name;
        long long value;
        long long expected;
    } cases[] = {
        {"TYPE_FLOAT", TYPE_FLOAT, 0},
        {"TYPE_INT", TYPE_INT, 1},
        {"TYPE_RGBA", TYPE_RGBA, 2},
        {"TYPE_BOOL", TYPE_BOOL, 4},
        {"TYPE_STRING", TYPE_STRING, 8},
        {"TYPE_FILENAME", TYPE_FILENAME, 9},
        {"TYPE_TEXMAP", TYPE_TEXMAP, 15},
        {"TYPE_BITMAP", TYPE_BITMAP, 16},
        {"TYPE_FRGBA", TYPE_FRGBA, 23},
        {"TYPE_VOID", TYPE_VOID, 46},
        {"TYPE_bool", TYPE_bool, 46},
        {"TYPE_TSTR", TYPE_TSTR, 57},
        {"TYPE_COLOR_BV", TYPE_COLOR_BV, 62},
        {"TYPE_FPVALUE", TYPE_FPVALUE, 63},
        {"TYPE_FLOAT_TAB", TYPE_FLOAT_TAB, 2048},
        {"TYPE_INT_TAB", TYPE_INT_TAB, 2049},
        {"TYPE_BOOL_TAB", TYPE_BOOL_TAB, 2052},
        {"TYPE_SPINNER", TYPE_SPINNER, 0},
        {"TYPE_SINGLECHECKBOX", TYPE_SINGLECHECKBOX, 2},
        {"TYPE_SINGLECHEKBOX", TYPE_SINGLECHEKBOX, 2},
        {"TYPE_COLORSWATCH", TYPE_COLORSWATCH, 4},
        {"TYPE_EDITBOX", TYPE_EDITBOX, 5},
        {"TYPE_CUSTEDITBOX", TYPE_CUSTEDITBOX, 5},
        {"TYPE_TEXMAPBUTTON", TYPE_TEXMAPBUTTON, 8},
        {"TYPE_MTLBUTTON", TYPE_MTLBUTTON, 9},
        {"TYPE_BITMAPBUTTON", TYPE_BITMAPBUTTON, 10},
        {"TYPE_FILEOPENBUTTON", TYPE_FILEOPENBUTTON, 11},
        {"TYPE_FILESAVEBUTTON", TYPE_FILESAVEBUTTON, 12},
        {"TYPE_COLORSWATCH_FRGBA", TYPE_COLORSWATCH_FRGBA, 22},
        {"EDITTYPE_INT", EDITTYPE_INT, 0},
        {"EDITTYPE_FLOAT", EDITTYPE_FLOAT, 1},
        {"EDITTYPE_UNIVERSE", EDITTYPE_UNIVERSE, 3},
        {"p_default", p_default, 0xC0000000LL},
        {"p_range", p_range, 0xC0000002LL},
        {"p_ui", p_ui, 0xC0000003LL},
        {"p_subtexno", p_subtexno, 0xC0000008LL},
        {"p_assetTypeID", p_assetTypeID, 0xC0000017LL},
        {"p_end", p_end, 0xC0000400LL},
        {"P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP", P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP,
         0x26},
        {"P_ANIMATABLE", P_ANIMATABLE, 0x1},
        {"P_TRANSIENT", P_TRANSIENT, 0x2},
        {"P_INVISIBLE", P_INVISIBLE, 0x10},
        {"P_VARIABLE_SIZE", P_VARIABLE_SIZE, 0x1000},
        {"P_OBSOLETE", P_OBSOLETE, 0x8000},
    };
    for (const auto& c : cases) {
        // The name is printed on failure because the number alone does not identify a row:
        // TYPE_FLOAT, TYPE_SPINNER and EDITTYPE_INT share the value 0.
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
    // The stand-in's own tags stay clear of the fixed ones.
    for (ParamTag own :
         {p_vals, p_enabled, p_enable_ctrls, p_accessor, p_validator, p_file_types, p_init_file}) {
        for (ParamTag fixed : {p_default, p_range, p_ui, p_subtexno, p_assetTypeID, p_end}) {
            EXPECT_NE(unsigned(own), unsigned(fixed));
        }
    }
}

// Gives the descriptors below a class to belong to. Create returns null because the tests make
// their blocks directly with CreateParameterBlock2 and never need an instance of the class.
class CodesDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"Codes"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56C0DE, 1); }
    const MCHAR* Category() override { return u""; }
};
CodesDesc codesDesc;
// Must stay below codesDesc: objects at namespace scope in one file are constructed in the order
// they are written, and this constructor is handed the class's address.
ParamBlockDesc2 codesParams(0, u"Codes", 0, &codesDesc, 0, 0);
// The bool exists to run the lambda during static initialization, after codesParams is constructed
// and before a test runs. The ids start at 1 while indices start at 0, so code that confuses the
// two fails here.
const bool codesDeclared = [] {
    codesParams.AddParam(1, u"colour", TYPE_RGBA, 0, 0, p_default, Color(0, 0, 0), p_end);
    codesParams.AddParam(2, u"alpha", TYPE_FRGBA, 0, 0, p_default, AColor(0, 0, 0, 0), p_end);
    codesParams.AddParam(3, u"file", TYPE_FILENAME, 0, 0, p_end);
    // Declared with no entries but variable size, so the two names in the version 1 file can show
    // that loading resizes the table.
    codesParams.AddParam(4, u"files", TYPE_FILENAME_TAB, 0, P_VARIABLE_SIZE, 0, p_end);
    return true;
}();

// One parameter chunk as a writer of that version lays it out, built here byte by byte.
void writeParam(ISave& s, USHORT id, int32_t type, const std::vector<float>& colour,
                const std::vector<std::u16string>& texts) {
    // The order of writes has to mirror the reads in loadBlockData: type, entry count, then for
    // each entry its value and its key count.
    s.BeginChunk(id);
    s.WriteValue(type);
    // A colour is one entry however many floats it has; texts are one entry each, so {a.png,
    // b.png} writes a count of 2.
    s.WriteValue(uint32_t(colour.empty() ? texts.size() : 1));
    if (!colour.empty()) {
        for (float f : colour) {
            s.WriteValue(f);
        }
        s.WriteValue(uint32_t(0)); // keys
    }
    for (const std::u16string& t : texts) {
        // A string is its length in UTF-16 units and then the units, without a terminator: old.png
        // is written as 7 followed by seven 16-bit values.
        s.WriteValue(uint32_t(t.size()));
        for (char16_t u : t) {
            s.WriteValue(uint16_t(u));
        }
        // Each text entry closes with its own key count. Left out, the loader would take the next
        // string's length for a number of keys.
        s.WriteValue(uint32_t(0));
    }
    s.EndChunk();
}

// Uses EXPECT_TRUE because the fatal ASSERT macros return without a value and cannot be used in a
// function that returns a vector.
std::vector<uint8_t> bytesOf(ISave& s) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(s.finish(out, error)) << error;
    return out;
}

TEST(SavedBlockData, AVersionOneFileKeepsItsColoursAndFileNames) {
    ISave s;
    // A plain colour is stored with four floats as well, so the trailing 1.0f is needed even
    // though the parameter has no use for alpha in the comparison below.
    writeParam(s, 1, 21, {0.1f, 0.2f, 0.3f, 1.0f}, {});
    writeParam(s, 2, 22, {0.4f, 0.5f, 0.6f, 0.7f}, {});
    writeParam(s, 3, 23, {}, {u"old.png"});
    // 23 + 2048 is 2071, the file name code with the table flag; it has to come out as
    // TYPE_FILENAME_TAB to match parameter 4.
    writeParam(s, 4, 23 + 2048, {}, {u"a.png", u"b.png"});
    const std::vector<uint8_t> bytes = bytesOf(s);

    IParamBlock2* b = CreateParameterBlock2(&codesParams, nullptr);
    ASSERT_TRUE(b);
    ILoad l(bytes, 0);
    // The version must be set before loading, since loadBlockData translates the type of each
    // chunk as it reads it.
    l.setFileVersion(1);
    ASSERT_EQ(loadBlockData(*b, &l), IO_OK) << l.error();
    EXPECT_EQ(b->GetColor(1), Color(0.1f, 0.2f, 0.3f));
    Interval v = FOREVER;
    AColor a;
    ASSERT_TRUE(b->GetValue(2, 0, a, v));
    EXPECT_EQ(a, AColor(0.4f, 0.5f, 0.6f, 0.7f));
    EXPECT_EQ(std::u16string(b->GetStr(3)), u"old.png");
    ASSERT_EQ(b->Count(4), 2);
    EXPECT_EQ(std::u16string(b->GetStr(4, 0, 1)), u"b.png");

    // Read as the current version the same bytes name other types: every value keeps its
    // default (23 is now a colour with alpha, which parameter 3 is not).
    IParamBlock2* fresh = CreateParameterBlock2(&codesParams, nullptr);
    // No version is set, so the codes are taken as current. Code 21 then passes through unchanged,
    // differs from the declared TYPE_RGBA (2), and the chunk is skipped; a type mismatch is not an
    // error, so the load still answers IO_OK.
    ILoad now(bytes, 0);
    ASSERT_EQ(loadBlockData(*fresh, &now), IO_OK) << now.error();
    EXPECT_EQ(fresh->GetColor(1), Color(0, 0, 0));
    // GetStr may give null for a name that was never set, and building a std::u16string from null
    // is undefined, hence the fallback to an empty text.
    const MCHAR* none = fresh->GetStr(3);
    EXPECT_EQ(std::u16string(none ? none : u""), u"");

    // Saved again, the block writes the current codes and reads back the same values.
    ISave again;
    ASSERT_EQ(saveBlockData(*b, &again), IO_OK);
    const std::vector<uint8_t> current = bytesOf(again);
    ASSERT_GE(current.size(), 10u);
    // The stored type follows six bytes of chunk header and takes four bytes, which is why at
    // least 10 bytes are required first. Its low byte comes first and is enough here, as TYPE_RGBA
    // is 2.
    EXPECT_EQ(int(current[6]), int(TYPE_RGBA)) << "the first parameter's stored type";
    IParamBlock2* back = CreateParameterBlock2(&codesParams, nullptr);
    ILoad l2(current, 0);
    ASSERT_EQ(loadBlockData(*back, &l2), IO_OK) << l2.error();
    EXPECT_EQ(back->GetColor(1), Color(0.1f, 0.2f, 0.3f));
    ASSERT_TRUE(back->GetValue(2, 0, a, v));
    EXPECT_EQ(a, AColor(0.4f, 0.5f, 0.6f, 0.7f));
    EXPECT_EQ(std::u16string(back->GetStr(3)), u"old.png");
    EXPECT_EQ(std::u16string(back->GetStr(4, 0, 0)), u"a.png");
    // These blocks were created with no owner and nothing references them, so the test has to
    // delete them itself.
    for (IParamBlock2* p : {b, fresh, back}) {
        p->DeleteThis();
    }
}

TEST(SavedBlockData, TypeCodesByVersion) {
    // The table flag survives translation: 2069 is 2048 + 21, so the base becomes 2 and the result
    // is 2050. 0x4000 has a bit outside both flag and base, and version 3 is unknown, so there
    // even code 0 is refused.
    const struct {
        int32_t code;
        uint32_t version;
        int expected;
    } cases[] = {
        {21, 1, TYPE_RGBA},
        {22, 1, TYPE_FRGBA},
        {23, 1, TYPE_FILENAME},
        {2069, 1, TYPE_RGBA_TAB},
        {2070, 1, TYPE_FRGBA_TAB},
        {2071, 1, TYPE_FILENAME_TAB},
        {0, 1, TYPE_FLOAT},
        {17, 1, TYPE_INODE},
        {2, 1, -1}, // free in version 1
        {9, 1, -1},
        {2, 2, TYPE_RGBA},
        {9, 2, TYPE_FILENAME},
        {23, 2, TYPE_FRGBA},
        {2071, 2, TYPE_FRGBA_TAB},
        {-1, 2, -1},
        {0x4000, 2, -1},
        {0, 3, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(savedTypeCode(c.code, c.version), c.expected) << c.code << " v" << c.version;
    }
}

} // namespace

namespace {

// A holder of one block, reference 0.
class BlockOwner : public ReferenceMaker {
public:
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int) override { return block; }
    // The cast is unchecked, so nothing but a parameter block or null may be put in this slot.
    // ReplaceReference ends up here, which is how the tests can read the block back from the
    // field.
    void SetReference(int, RefTargetHandle r) override { block = static_cast<IParamBlock2*>(r); }
    IParamBlock2* block = nullptr;
};

TEST(RunTimeDescriptors, RegisterLateHideByNegativeIdAndRebind) {
    // Allocated on the heap because the test deletes it halfway through, while the block made from
    // it is still alive.
    auto* before = new ParamBlockDesc2(7, u"Tweaks", 0, nullptr, 0, 0);
    EXPECT_EQ(codesDesc.GetParamBlockDescByID(7), nullptr) << "no class yet";
    before->SetClassDesc(&codesDesc);
    EXPECT_EQ(codesDesc.GetParamBlockDescByID(7), before);
    // The id is a plain field that the lookup reads at each call, so changing it hides and
    // restores the descriptor without registering it again.
    before->ID = -7;
    EXPECT_EQ(codesDesc.GetParamBlockDescByID(-7), nullptr) << "a negated id is never found";
    EXPECT_EQ(codesDesc.GetParamBlockDescByID(7), nullptr);
    before->ID = 7;
    EXPECT_EQ(codesDesc.GetParamBlockDescByID(7), before);

    // Pairs of (type before, type after) per parameter id: same id and type keeps the value.
    before->AddParam(0, u"same", TYPE_FLOAT, 0, 0, p_default, 1.0f, p_end);
    before->AddParam(1, u"retyped", TYPE_FLOAT, 0, 0, p_default, 2.0f, p_end);
    before->AddParam(2, u"gone", TYPE_FLOAT, 0, 0, p_end);
    before->AddParam(3, u"text", TYPE_STRING, 0, 0, p_end);
    BlockOwner owner;
    owner.ReplaceReference(0, CreateParameterBlock2(before, &owner));
    IParamBlock2* b = owner.block;
    ASSERT_TRUE(b->SetValue(0, 0, 10.0f));
    ASSERT_TRUE(b->SetValue(1, 0, 20.0f));
    ASSERT_TRUE(b->SetValue(2, 0, 30.0f));
    ASSERT_TRUE(b->SetValue(3, 0, u"kept"));

    // Declares the parameters in another order (3, 0, 1, 4), so values carried over by index
    // instead of id would land in the wrong place. The new default of 5 for id 0 tells a kept 10
    // from a reset.
    auto* after = new ParamBlockDesc2(7, u"Tweaks", 0, nullptr, 0, 0);
    after->AddParam(3, u"text", TYPE_STRING, 0, 0, p_end);
    after->AddParam(0, u"same", TYPE_FLOAT, 0, 0, p_default, 5.0f, p_end);
    after->AddParam(1, u"retyped", TYPE_INT, 0, 0, p_default, 9, p_end);
    after->AddParam(4, u"new", TYPE_FLOAT, 0, 0, p_default, 4.0f, p_end);
    // The order matters: the block lets go of the descriptor first, the class forgets it next, and
    // then it can be deleted without leaving either with a dangling pointer.
    b->ReleaseDesc();
    codesDesc.RemoveParamBlockDesc(before);
    EXPECT_EQ(codesDesc.GetParamBlockDescByID(7), nullptr);
    delete before; // the block keeps its own copy meanwhile
    EXPECT_EQ(b->GetFloat(0), 10.0f);
    b->SetDesc(after);
    EXPECT_EQ(b->GetDesc(), after);
    // Id 0 keeps 10. Id 1 changed from float to int, so its 20 is dropped for the new default 9,
    // and id 4 is new and starts at its default 4. isFloat picks the getter that fits the new
    // type.
    const struct {
        ParamID id;
        bool isFloat;
        float expected;
    } cases[] = {{0, true, 10.0f}, {1, false, 9.0f}, {4, true, 4.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.isFloat ? b->GetFloat(c.id) : float(b->GetInt(c.id)), c.expected) << c.id;
    }
    EXPECT_EQ(std::u16string(b->GetStr(3)), u"kept");
    Interval v = FOREVER;
    float f = 0;
    EXPECT_FALSE(b->GetValue(2, 0, f, v)) << "a parameter the new descriptor lacks";
    // The owner drops the block before the descriptor it is bound to is deleted.
    owner.DeleteAllRefs();
    delete after;
}

// References survive a rebinding that keeps their parameter, and go with one that drops it.
bool leafDeleted = false;
class Leaf : public KovaHost::ConstantMap {
public:
    ~Leaf() override { leafDeleted = true; }
};

TEST(RunTimeDescriptors, RebindingKeepsOrDropsReferences) {
    ParamBlockDesc2 one(8, u"One", 0, nullptr, 0, 0);
    one.AddParam(0, u"node", TYPE_INODE, 0, 0, p_end);
    one.AddParam(1, u"map", TYPE_TEXMAP, 0, 0, p_end);
    ParamBlockDesc2 two(8, u"Two", 0, nullptr, 0, 0);
    two.AddParam(1, u"map", TYPE_TEXMAP, 0, 0, p_end);
    ParamBlockDesc2 three(8, u"Three", 0, nullptr, 0, 0);
    three.AddParam(2, u"other", TYPE_TEXMAP, 0, 0, p_end);
    BlockOwner owner;
    owner.ReplaceReference(0, CreateParameterBlock2(&one, &owner));
    IParamBlock2* b = owner.block;
    leafDeleted = false;
    auto* leaf = new Leaf;
    ASSERT_TRUE(b->SetValue(1, 0, static_cast<Texmap*>(leaf)));
    // Reference slots follow declaration order: the node parameter takes slot 0 even while empty,
    // and the map takes slot 1.
    EXPECT_EQ(b->GetReference(1), leaf) << "after the node slot";
    b->SetDesc(&two);
    EXPECT_FALSE(leafDeleted) << "held by the block only, it outlives the new slots";
    // The second descriptor has no node, so the same leaf moves from slot 1 to slot 0 while its
    // parameter id stays 1.
    EXPECT_EQ(b->NumRefs(), 1);
    EXPECT_EQ(b->GetReference(0), leaf);
    EXPECT_EQ(b->GetTexmap(1), leaf);
    // Parameter 2 is also a texture map but has another id, so it does not inherit the leaf.
    b->SetDesc(&three);
    EXPECT_TRUE(leafDeleted) << "its parameter is gone: the reference is dropped";
    EXPECT_EQ(b->GetTexmap(2), nullptr);
    owner.DeleteAllRefs();
}

// A spinner row takes one (edit, spinner) pair per entry: four for a four-entry table, never
// more than three for a point.
TEST(SpinnerRows, FourPairsForATableThreeForAPoint) {
    ParamBlockDesc2 d(9, u"Rows", 0, nullptr, 0, 0);
    // Four entries need 4 x 2 = 8 control ids, followed by the spinner scale. No map id comes
    // after p_ui because this descriptor lacks P_MULTIMAP.
    EXPECT_TRUE(d.AddParam(0, u"table", TYPE_FLOAT_TAB, 4, 0, 0, p_ui, TYPE_SPINNER, EDITTYPE_FLOAT,
                           1, 2, 3, 4, 5, 6, 7, 8, SPIN_AUTOSCALE, p_end));
    EXPECT_EQ(d.GetParamDef(0).ui.ctrlIds, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // A point has room for three pairs, which is six ids, so a list of eight is refused.
    EXPECT_FALSE(d.AddParam(1, u"point", TYPE_POINT3, 0, 0, p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, 1,
                            2, 3, 4, 5, 6, 7, 8, SPIN_AUTOSCALE, p_end));
    // Five entries would need ten ids, beyond the four pairs a row accepts, so the whole
    // declaration fails.
    EXPECT_FALSE(d.AddParam(2, u"five", TYPE_FLOAT_TAB, 5, 0, 0, p_ui, TYPE_SPINNER, EDITTYPE_FLOAT,
                            1, 2, 3, 4, 5, 6, 7, 8, 9, 10, SPIN_AUTOSCALE, p_end));
}

// ClassDesc2::Reset puts every block of the object made from the class's descriptors back.
TEST(RunTimeDescriptors, ClassResetRestoresTheDefaults) {
    BlockOwner owner;
    owner.ReplaceReference(0, CreateParameterBlock2(&codesParams, &owner));
    ASSERT_TRUE(owner.block->SetValue(1, 0, Color(1, 1, 1)));
    ASSERT_TRUE(owner.block->SetValue(3, 0, u"x.png"));
    // Works on this owner because its block was made from codesParams, which belongs to codesDesc.
    // The colour returns to its declared black, and the file name, which has no default, reads as
    // empty.
    codesDesc.Reset(&owner, FALSE, FALSE);
    EXPECT_EQ(owner.block->GetColor(1), Color(0, 0, 0));
    const MCHAR* s = owner.block->GetStr(3);
    EXPECT_EQ(std::u16string(s ? s : u""), u"");
    owner.DeleteAllRefs();
}

} // namespace
