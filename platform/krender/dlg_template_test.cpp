/*
 * Checks the template builder by reading its output back with the window layer's own parser, so
 * the byte layout is tested and not just the records. Host heap block counts show who frees a
 * finished template. A small parameter block declared at start-up feeds the generator test, which
 * compares every row's position, id and text. The last test covers the log of described parameter
 * blocks.
 */
#include "platform/krender/dlg_template.h"

#include "platform/krender/krender_testing.h"

#include "platform/host/classdesc.h"
#include "platform/host/testing.h"
#include "platform/os/win32/dialog_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The template carries no total size, so the parser gets an upper bound. A parse failure is
// reported without stopping the test, because a function that returns a value cannot use the
// ASSERT macros.
KovaOS::ParsedDialog parse(const DLGTEMPLATE* t) {
    KovaOS::ParsedDialog d;
    EXPECT_TRUE(KovaOS::parseDialogTemplate(t, IParamMap2::kMaxDialogTemplateBytes, &d));
    return d;
}

TEST(DlgTemplateConstructor, ControlsReadBackAsAdded) {
    // Taken before anything is built, so the later counts show this test's own blocks whatever
    // else is alive.
    const long baseline = KovaHost::testing::hostHeapLiveBlocks();
    KUtils::DlgTemplateConstructor t;
    t.BeginDlgTemplate(u"Parameters", 0, 0, 217, 300, 0x50000044, 0, 0);
    EXPECT_EQ(t.getMaxY(), 4);
    const struct {
        int kind;
        const char16_t* title;
        DWORD style;
        const char16_t* cls;
        int x, y, w, h, extra;
        uint16_t ordinal; // 0: named class
    } cases[] = {
        {0, u"Label", 0x50000c00, u"", 4, 4, 100, 11, -1, 0x82},
        {1, u"", 0x50010003, u"", 205, 4, 8, 11, -1, 0x80},
        {2, u"title", 0x50010c00, u"CustEdit", 161, 18, 28, 11, -1, 0},
        {4, u"title", 0x50210003, u"", 141, 32, 72, 11, 12, 0x85},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(t.AddCtrl(c.kind, c.title, c.style, c.cls, c.x, c.y, c.w, c.h, c.extra), int(i));
        // The id is set after the add and has to reach the bytes written at the finish, which the
        // parsed ids 1000 to 1003 confirm.
        t.ControlDesc(int(i)).id = uint16_t(1000 + i);
    }
    // The lowest control starts at y 32 and is 11 high; the gap below it is 3, so the next row is
    // at 46.
    EXPECT_EQ(t.getMaxY(), 32 + 11 + 3);
    // Refused: another kind, a negative size.
    EXPECT_EQ(t.AddCtrl(3, u"", 0, u"", 0, 0, 10, 10, -1), -1);
    EXPECT_EQ(t.AddCtrl(0, u"", 0, u"", 0, 0, -1, 10, -1), -1);
    t.ControlDesc(99).id = 7; // outside: a record nothing reads
    DLGTEMPLATE* made = t.FinishDlgTemplate(true, 10);
    ASSERT_TRUE(made);
    EXPECT_EQ(t.AddCtrl(0, u"late", 0, u"", 0, 0, 1, 1, -1), -1) << "after the finish";
    const KovaOS::ParsedDialog d = parse(made);
    EXPECT_FALSE(d.extended);
    EXPECT_EQ(d.style, 0x50000044u);
    EXPECT_EQ(d.cx, 217);
    // The height comes from the lowest bottom plus the margin, not from the 300 given at the
    // begin.
    EXPECT_EQ(d.cy, 43 + 10);
    EXPECT_EQ(d.title, u"Parameters");
    EXPECT_EQ(d.font, u"MS Shell Dlg");
    EXPECT_EQ(d.pointSize, 8);
    ASSERT_EQ(d.controls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const KovaOS::ParsedControl& p = d.controls[i];
        EXPECT_EQ(p.classOrdinal, c.ordinal) << i;
        EXPECT_EQ(p.className, c.ordinal ? u"" : std::u16string(c.cls)) << i;
        EXPECT_EQ(p.text, c.title) << i;
        EXPECT_EQ(p.style, c.style) << i;
        EXPECT_EQ(std::vector<int>({p.x, p.y, p.cx, p.cy}), std::vector<int>({c.x, c.y, c.w, c.h}));
        EXPECT_EQ(p.id, 1000 + i);
    }
    // One block more than at the start: the records and the writer's buffer do not count on the
    // host heap, the finished template does.
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), baseline + 1);
    t.ReleaseDlgTemplate(made);
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), baseline);

    // Long texts are cut; a template not given back goes with its constructor.
    {
        // The inner scope ends the constructor's life before the last count, so its destructor has
        // to free the template that nobody released.
        KUtils::DlgTemplateConstructor other;
        other.BeginDlgTemplate(std::u16string(300, u'x').c_str(), 0, 0, 10, 10, 0, 0, 0);
        other.AddCtrl(0, std::u16string(400, u'y').c_str(), 0, u"", 0, 0, 1, 1, -1);
        // The text is already cut when it is added, not first at the finish.
        EXPECT_EQ(other.ControlDesc(0).title.size(), 255u);
        const KovaOS::ParsedDialog kept = parse(other.FinishDlgTemplate(true, 0));
        EXPECT_EQ(kept.title.size(), 255u);
        EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), baseline + 1);
    }
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), baseline);
}

// Just enough of a class for the parameter block to belong to; the tests create no instance, so
// Create may return null.
class GenDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"Gen"; }
    SClass_ID SuperClassID() override { return MATERIAL_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56DD03, 1); }
    const MCHAR* Category() override { return u""; }
};
GenDesc genDesc;
ParamBlockDesc2 genParams(0, u"Gen", 0, &genDesc, P_MULTIMAP, 0);
// Objects of one source file are initialised in the order they are defined, so the descriptor and
// its owner exist when this runs, and the parameters are in place before any test starts.
const bool genDeclared = [] {
    // A spinner takes two ids, the edit's 10 and the spinner's 11. The string id is 0, so the
    // label is the internal name.
    genParams.AddParam(0, u"amount", TYPE_FLOAT, 0, 0, p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 10,
                       11, p_end);
    genParams.AddParam(1, u"on", TYPE_BOOL, 0, 0, p_ui, 0, TYPE_SINGLECHECKBOX, 12, p_end);
    genParams.AddParam(2, u"tint", TYPE_RGBA, 0, 0, p_ui, 0, TYPE_COLORSWATCH, 13, p_end);
    genParams.AddParam(3, u"map", TYPE_TEXMAP, 0, 0, p_ui, 0, TYPE_TEXMAPBUTTON, 14, p_end);
    genParams.AddParam(4, u"file", TYPE_FILENAME, 0, 0, p_ui, 0, TYPE_FILEOPENBUTTON, 15, p_end);
    // Belongs to map 1, so it must not show up among the rows generated for map 0.
    genParams.AddParam(5, u"elsewhere", TYPE_FLOAT, 0, 0, p_ui, 1, TYPE_SPINNER, EDITTYPE_FLOAT, 20,
                       21, p_end);
    return true;
}();

struct Button : KUtils::Pb2ButtonControl {
    const MCHAR* caption() override { return u"Export"; }
    int controlId() override { return 9004; }
};

TEST(Pb2TemplateGenerator, RowsFollowTheLayoutRules) {
    IParamBlock2* block = CreateParameterBlock2(&genParams, nullptr);
    KUtils::Pb2TemplateGenerator gen;
    Button button;
    KUtils::Pb2ExtraControl* extras[] = {&button};
    EXPECT_EQ(button.kind(), KUtils::kCtrlButton);
    DLGTEMPLATE* t = gen.GenerateTemplateEx(0, block, u"Main", 217, extras, 1, 1);
    ASSERT_TRUE(t);
    const KovaOS::ParsedDialog d = parse(t);
    // Listed in the order the controls are added, with a row's label after its control. At width
    // 217 the right edge is 213, so the 38 wide swatch starts at 175 and its label is 175 - 2 - 4
    // = 169 wide. Rows step by 14, from 4 to the extra button at 74.
    const struct {
        int id;
        int x, y, w, h;
        const char16_t* text;
    } rows[] = {
        {10, 175, 4, 28, 11, u""},          {11, 205, 4, 8, 11, u""},
        {0xFFFF, 4, 4, 169, 11, u"amount"}, {12, 205, 18, 8, 11, u""},
        {0xFFFF, 4, 18, 199, 11, u"on"},    {13, 175, 32, 38, 11, u""},
        {0xFFFF, 4, 32, 169, 11, u"tint"},  {14, 141, 46, 72, 11, u"None"},
        {0xFFFF, 4, 46, 135, 11, u"map"},   {15, 105, 60, 108, 11, u"None"},
        {0xFFFF, 4, 60, 99, 11, u"file"},   {9004, 58, 74, 100, 14, u"Export"},
    };
    ASSERT_EQ(d.controls.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        const KovaOS::ParsedControl& c = d.controls[i];
        EXPECT_EQ(int(c.id), r.id) << i;
        EXPECT_EQ(std::vector<int>({c.x, c.y, c.cx, c.cy}), std::vector<int>({r.x, r.y, r.w, r.h}))
            << i;
        EXPECT_EQ(c.text, r.text) << i;
    }
    gen.ReleaseDlgTemplate(t);
    EXPECT_EQ(gen.GenerateTemplate(2, block, u"None", 217, 1), nullptr)
        << "no parameter names map 2";
    // This picks the overload without a map id, which passes map 0 on; the null block ends it
    // before any descriptor is read.
    EXPECT_EQ(gen.GenerateTemplate(nullptr, u"None", 217, 1), nullptr);
    block->DeleteThis();
}

TEST(InitPBlockDesc, RecordsEveryDescriptorInCallOrder) {
    // The record is shared by the whole process and may already hold entries, so just the part
    // added after this point is compared.
    const size_t before = KUtils::krenderTesting::initPBlockDescCalls().size();
    ParamBlockDesc2 a(1, u"A", 0, nullptr, 0, 0), b(2, u"B", 0, nullptr, 0, 0);
    KUtils::initPBlockDesc(&a);
    KUtils::initPBlockDesc(&b);
    // Describing the same block again must add a second entry, not merge with the first.
    KUtils::initPBlockDesc(&a);
    const std::vector<ParamBlockDesc2*>& calls = KUtils::krenderTesting::initPBlockDescCalls();
    ASSERT_EQ(calls.size(), before + 3);
    EXPECT_EQ(std::vector<ParamBlockDesc2*>(calls.begin() + long(before), calls.end()),
              (std::vector<ParamBlockDesc2*>{&a, &b, &a}));
}

} // namespace
