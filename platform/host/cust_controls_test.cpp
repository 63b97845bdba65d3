/*
 * Tests the custom control interfaces on a dialog of the window layer, and beside them several
 * host defaults: drag manager answers, undo steps, material queries, render elements and
 * map-button labels. The fixture registers a template with a button, a spinner and an edit, opens
 * the dialog before each control test and destroys it afterwards. Those tests fetch an interface
 * by window handle, set values, and read them back through the interface, the state queries or the
 * window text. The map-button test registers a template of its own and drives the labels through a
 * parameter block and its map.
 */
#include "platform/host/cust_controls.h"

#include "platform/host/chunkio.h"
#include "platform/host/classdesc.h"
#include "platform/host/custattrib.h"
#include "platform/host/hold.h"
#include "platform/host/host_core.h"
#include "platform/host/mtl.h"
#include "platform/host/paramblock.h"
#include "platform/host/texmap.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

// An arbitrary handle value; registering, opening and unregistering a dialog must all pass the
// same one.
const auto kModule = reinterpret_cast<KovaOS::HINSTANCE>(uintptr_t(0x7e5b0000));
constexpr int kTemplate = 78;
// The map-button test also uses kEdit + 1, that is 13, as the id of its second button, so a new id
// here should not take that number.
enum { kButton = 10, kSpinner = 11, kEdit = 12 };

KovaOS::INT_PTR quietProc(KovaOS::HWND, KovaOS::UINT, KovaOS::WPARAM, KovaOS::LPARAM) {
    // Zero is how a dialog procedure says that it left a message alone.
    return 0;
}

struct CustControls : ::testing::Test {
    void SetUp() override {
        using K = KovaOS::ControlKind;
        // The template has to be registered before createDialogParam can find it by module and id.
        KovaOS::registerDialog(kModule, {kTemplate,
                                         100,
                                         60,
                                         true,
                                         u"",
                                         {{kButton, K::Button, 0, 0, 40, 12, u"None"},
                                          {kSpinner, K::Spinner, 50, 0, 8, 10, u""},
                                          {kEdit, K::Edit, 60, 0, 30, 10, u""}}});
        dialog = KovaOS::createDialogParam(kModule, kTemplate, nullptr, quietProc, 0);
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // dialog.
        ASSERT_NE(dialog, nullptr);
    }
    void TearDown() override {
        // The window goes before the template it was made from.
        KovaOS::destroyWindow(dialog);
        KovaOS::unregisterResources(kModule);
    }
    // Looked up afresh on each call, so it follows dialog when a test replaces it.
    HWND item(int id) { return KovaOS::getDlgItem(dialog, id); }
    KovaOS::HWND dialog = nullptr;
};

// A manager that only counts: every operation it leaves alone answers the base's default.
struct PlainDAD : DADMgr {};

TEST_F(CustControls, AButtonKeepsItsTextCheckStyleAndManager) {
    ICustButton* b = GetICustButton(item(kButton));
    ASSERT_NE(b, nullptr);
    PlainDAD dad;
    b->SetText(u"M");
    b->SetCheck(TRUE);
    b->SetBitmapStyle(TRUE);
    b->SetDADMgr(&dad);
    b->Redraw();
    b->Redraw();
    // Room for exactly "M" and a terminator; the filler x in the second unit shows that GetText
    // really wrote the terminator.
    MCHAR text[2] = {u'x', u'x'};
    b->GetText(text, 2);
    EXPECT_EQ(std::u16string(text), u"M");
    EXPECT_TRUE(b->IsChecked());
    EXPECT_TRUE(b->IsBitmapStyle());
    EXPECT_EQ(b->GetDADMgr(), &dad);
    ReleaseICustButton(b);

    // A second interface over the same control sees the same state.
    KovaHost::CustButtonState s;
    // The handle is already released here, so the text flag and the two redraws can only come from
    // the state kept for the window.
    ASSERT_TRUE(KovaHost::custButtonState(item(kButton), &s));
    EXPECT_TRUE(s.hasText);
    EXPECT_EQ(s.redraws, 2);
    EXPECT_EQ(KovaOS::getWindowText(dialog ? KovaOS::getDlgItem(dialog, kButton) : nullptr), u"M");

    // A text longer than the buffer is cut, always terminated.
    b = GetICustButton(item(kButton));
    b->SetText(u"Longer");
    MCHAR cut[4] = {};
    b->GetText(cut, 4);
    EXPECT_EQ(std::u16string(cut), u"Lon");
    ReleaseICustButton(b);

    // The wrong kind of control, or no window, gives null, so there is nothing to release.
    EXPECT_EQ(GetICustButton(item(kSpinner)), nullptr);
    EXPECT_EQ(GetISpinner(item(kButton)), nullptr);
    EXPECT_EQ(GetICustButton(nullptr), nullptr);
}

TEST_F(CustControls, ASpinnerKeepsItsValueAndResetValue) {
    ISpinnerControl* s = GetISpinner(item(kSpinner));
    ASSERT_NE(s, nullptr);
    KovaHost::SpinnerState state;
    ASSERT_TRUE(KovaHost::spinnerState(item(kSpinner), &state));
    // hasReset tells a reset value never set from one set to zero; GetResetValue answers 0 for
    // both.
    EXPECT_FALSE(state.hasReset);
    EXPECT_EQ(s->GetResetValue(), 0.0f);
    s->SetValue(2.6f, FALSE);
    EXPECT_EQ(s->GetFVal(), 2.6f);
    // 2.6 rounds to 3, where plain truncation would give 2.
    EXPECT_EQ(s->GetIVal(), 3);
    // An int argument picks the int overload, which must end in the same float value; -4 is exact
    // as a float, so EXPECT_EQ can compare it.
    s->SetValue(-4, FALSE);
    EXPECT_EQ(s->GetFVal(), -4.0f);
    s->SetResetValue(7);
    EXPECT_EQ(s->GetResetValue(), 7.0f);
    s->SetResetValue(0.25f);
    EXPECT_EQ(s->GetResetValue(), 0.25f);
    ReleaseISpinner(s);
    ASSERT_TRUE(KovaHost::spinnerState(item(kSpinner), &state));
    EXPECT_TRUE(state.hasReset);
    EXPECT_EQ(state.reset, 0.25f);
}

TEST_F(CustControls, AGoneControlsStateIsNotInherited) {
    ICustButton* b = GetICustButton(item(kButton));
    PlainDAD dad;
    b->SetDADMgr(&dad);
    ReleaseICustButton(b);
    KovaOS::destroyWindow(dialog);
    // Stored in the fixture's field, so item() finds the new button and TearDown destroys the new
    // dialog.
    dialog = KovaOS::createDialogParam(kModule, kTemplate, nullptr, quietProc, 0);
    ASSERT_NE(dialog, nullptr);
    KovaHost::CustButtonState s;
    ASSERT_TRUE(KovaHost::custButtonState(item(kButton), &s));
    EXPECT_EQ(s.dad, nullptr);
    // The template's "None" is window text only; hasText turns true through SetText alone.
    EXPECT_FALSE(s.hasText);
}

TEST(DragAndDrop, TheBaseAnswersNeutrally) {
    // Nothing is overridden, so the answers come from DADMgr itself, with GetInstanceEx getting
    // its null through GetInstance. Of the BOOL answers only OkToDrag is TRUE.
    PlainDAD dad;
    const POINT p{3, 4};
    EXPECT_EQ(dad.GetDragType(nullptr, p), 0u);
    EXPECT_FALSE(dad.IsNew(nullptr, p, TEXMAP_CLASS_ID));
    EXPECT_FALSE(dad.OkToDrop(nullptr, nullptr, nullptr, p, TEXMAP_CLASS_ID, FALSE));
    EXPECT_EQ(dad.SlotOwner(), OWNER_MTL_TEX);
    EXPECT_EQ(OWNER_MTL_TEX, 2);
    EXPECT_EQ(dad.GetInstance(nullptr, p, TEXMAP_CLASS_ID), nullptr);
    EXPECT_EQ(dad.GetInstanceEx(nullptr, p, TEXMAP_CLASS_ID), nullptr);
    EXPECT_TRUE(dad.OkToDrag(nullptr, p));
    EXPECT_FALSE(dad.SameWinDragAndDrop());
    EXPECT_FALSE(dad.AutoTooltip());
}

// The restores do nothing, since the test looks at how many were put and not at what they undo.
struct Probe : RestoreObj {
    void Restore(int) override {}
    void Redo() override {}
};

TEST(UndoSteps, OnlyAcceptedOutermostStepsAreListedWithTheirRestores) {
    // theHold is shared by the whole program, so steps from elsewhere must go before the count,
    // and this test's own steps after it.
    theHold.reset();
    theHold.Begin();
    theHold.Put(new Probe);
    theHold.Put(new Probe);
    theHold.Accept(u"Two");
    theHold.Begin();
    theHold.Put(new Probe);
    // A cancelled step must leave no entry, so the next accepted one lands at index 1.
    theHold.Cancel();
    theHold.Begin();
    // A nested pair: accepting the inner one lists nothing by itself, and its single restore
    // counts towards "Outer". The list therefore ends as "Two" with 2 restores and "Outer" with 1.
    theHold.Begin();
    theHold.Put(new Probe);
    theHold.Accept(u"Inner");
    theHold.Accept(u"Outer");
    ASSERT_EQ(theHold.steps().size(), 2u);
    EXPECT_EQ(theHold.steps()[0].name, "Two");
    EXPECT_EQ(theHold.steps()[0].restores, 2);
    EXPECT_EQ(theHold.steps()[1].name, "Outer");
    EXPECT_EQ(theHold.steps()[1].restores, 1);
    theHold.reset();
    EXPECT_TRUE(theHold.steps().empty());
}

TEST(MaterialQueries, NeutralAnswers) {
    // A material with nothing set needs nothing: no requirement bits, no property object, and a
    // displacement valid for all time.
    KovaHost::HostMaterial m;
    EXPECT_EQ(MTLREQ_DISPLACEMAP, 0x100000u);
    EXPECT_EQ(m.LocalRequirements(0), 0u);
    EXPECT_EQ(m.GetProperty(115), nullptr);
    EXPECT_EQ(m.DisplacementValidity(0), FOREVER);
}

// The least a concrete element has to supply; what the test checks otherwise comes from the base
// classes.
class Element : public MaxRenderElement {
public:
    Class_ID ClassID() override { return Class_ID(0x4B56E1E1, 1); }
    void GetClassName(MSTR& s) override { s = u"Element"; }
};

TEST(RenderElements, BaseDefaultsAndTheNameInAChunkOfItsOwn) {
    EXPECT_EQ(RENDER_ELEMENT_CLASS_ID, 0x1150u);
    Element e;
    EXPECT_EQ(e.SuperClassID(), 0x1150u);
    EXPECT_TRUE(e.IsEnabled());
    EXPECT_TRUE(e.IsFilterEnabled());
    EXPECT_TRUE(e.BlendOnMultipass());
    EXPECT_TRUE(e.AtmosphereApplied());
    EXPECT_TRUE(e.ShadowsApplied());
    PBBitmap kept;
    // Starts non-null, so the check below proves that GetPBBitmap writes null rather than leaving
    // the pointer untouched.
    PBBitmap* bitmap = &kept;
    e.GetPBBitmap(bitmap);
    EXPECT_EQ(bitmap, nullptr);
    e.SetPBBitmap(&kept);
    e.GetPBBitmap(bitmap);
    EXPECT_EQ(bitmap, &kept);
    e.SetFilterEnabled(FALSE);
    EXPECT_FALSE(e.IsFilterEnabled());
    // This member is what Save writes; the string behind ElementName is a separate one that Save
    // leaves out.
    e.name = MSTR(u"Effect name");
    // As a saved scene holds a module object's chunks: a container of what Save wrote.
    ISave s;
    s.BeginChunk(0x0420);
    ASSERT_EQ(e.Save(&s), IO_OK);
    s.EndChunk();
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(s.finish(bytes, error)) << error;
    ILoad l(bytes, 0);
    // Load walks the chunks inside the current one, so the container must be open before it is
    // called.
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    Element back;
    ASSERT_EQ(back.Load(&l), IO_OK);
    EXPECT_EQ(back.name, MSTR(u"Effect name"));
}

// Two map buttons, one of a parameter whose owner labels it.
class LabelDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    // The descriptor only gives the parameter block a class to belong to; no object is ever made
    // from it.
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"LabelProbe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56FB41, 1); }
    const MCHAR* Category() override { return u""; }
};
LabelDesc labelDesc;
ParamBlockDesc2 labelParams(0, u"LabelParams", 0, &labelDesc, P_AUTO_CONSTRUCT | P_MULTIMAP, 0);
// Objects at namespace scope are initialised in the order they stand in the file, so the
// descriptor and the block layout above are ready when this lambda adds the parameters, and the
// parameters are there before a test runs.
const bool labelParamsDeclared = [] {
    // Only this parameter carries P_NO_AUTO_LABELS; the next one is the control case whose button
    // the map labels.
    labelParams.AddParam(0, u"labelled", TYPE_TEXMAP, P_NO_AUTO_LABELS, 0, p_ui, 0,
                         TYPE_TEXMAPBUTTON, kButton, p_end);
    labelParams.AddParam(1, u"named", TYPE_TEXMAP, 0, 0, p_ui, 0, TYPE_TEXMAPBUTTON, kEdit + 1,
                         p_end);
    return true;
}();

class NamedMap : public Texmap {
public:
    Class_ID ClassID() override { return Class_ID(0x4B56FB42, 1); }
    void GetClassName(MSTR& s) override { s = u"NamedMap"; }
    AColor EvalColor(ShadeContext&) override { return AColor(0, 0, 0, 1); }
};

TEST(MapButtons, AnOwnerLabelledButtonKeepsItsText) {
    EXPECT_EQ(P_NO_AUTO_LABELS, 0x2000);
    using K = KovaOS::ControlKind;
    KovaOS::registerDialog(kModule, {4100,
                                     100,
                                     40,
                                     true,
                                     u"",
                                     {{kButton, K::Button, 0, 0, 40, 12, u""},
                                      {kEdit + 1, K::Button, 0, 14, 40, 12, u"None"}}});
    IParamBlock2* block = CreateParameterBlock2(&labelParams, nullptr);
    IParamMap2* map =
        CreateCPParamMap2(0, block, &HostCore::instance(), kModule, 4100, u"Labels", 0, nullptr);
    ASSERT_NE(map, nullptr);
    auto dialog = reinterpret_cast<KovaOS::HWND>(map->GetHWnd());
    ICustButton* b = GetICustButton(KovaOS::getDlgItem(dialog, kButton));
    ASSERT_NE(b, nullptr);
    // Plays the owner that labels its own button, before a map is assigned.
    b->SetText(u"M");
    ReleaseICustButton(b);
    auto* m = new NamedMap;
    m->SetName(MSTR(u"dots"));
    ASSERT_TRUE(block->SetValue(0, 0, static_cast<Texmap*>(m)));
    ASSERT_TRUE(block->SetValue(1, 0, static_cast<Texmap*>(m)));
    // Makes the parameter map refresh its controls: the second button changes from "None" to the
    // map's name, while the first must keep "M" although it holds the same map.
    map->Invalidate();
    EXPECT_EQ(KovaOS::getWindowText(KovaOS::getDlgItem(dialog, kButton)), u"M");
    EXPECT_EQ(KovaOS::getWindowText(KovaOS::getDlgItem(dialog, kEdit + 1)), u"dots");
    // The parameter map shows the block, so it is destroyed first.
    DestroyCPParamMap2(map);
    block->DeleteThis();
    KovaOS::unregisterResources(kModule);
}

} // namespace
