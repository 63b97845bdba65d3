/*
 * Loads a fixture module and checks its material class from the host's side: the two descriptor
 * mix-ins, with and without the material editor module, and the rollouts its dialog opens. SetUp
 * loads the module and finds the class descriptor that the tests create materials from; TearDown
 * empties the scene and then unloads the modules. The dialog test follows one material from
 * creation through MaterialEditor::edit, typed input and endEdit. The editor is a process-wide
 * object, so its counters are compared with values read at the start.
 */
#include "platform/host/mtl_dialog.h"

#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/mtl_interfaces.h"
#include "platform/os/module_handle.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/tooltip.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;
using KovaHost::MaterialEditor;
using KovaHost::ModuleRegistry;

// Cuts the fixture's path at its last slash, so a neighbouring module can be loaded by name:
// "/a/b/x.so" gives "/a/b". Without a slash the whole string comes back.
std::string modulesFolder() {
    const std::string f = KOVA_HOST_FIXTURE;
    return f.substr(0, f.find_last_of('/'));
}

// A renderer descriptor reduced to its class id, which the constructor takes so that one type can
// play both a matching and a foreign renderer. Create returns null because the tests ask the
// descriptor questions and make no renderer.
class RendererDesc : public ClassDesc {
public:
    explicit RendererDesc(Class_ID id) : id_(id) {}
    int IsPublic() override { return 1; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"Renderer"; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    Class_ID ClassID() override { return id_; }
    const MCHAR* Category() override { return u""; }

private:
    Class_ID id_;
};

class FixtureMaterial : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_NE(ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error), nullptr) << error;
        const KovaHost::ClassEntry* e =
            KovaHost::ClassDirectory::instance().findByName(u"FixtureMtl");
        ASSERT_TRUE(e);
        desc = e->desc;
    }
    void TearDown() override {
        // The scene goes first: it may hold a material made by the fixture, whose destructor and
        // virtual functions live in the module that the next line unloads.
        HostCore::instance().resetScene();
        ModuleRegistry::instance().unloadAll();
    }
    ClassDesc* desc = nullptr;
};

TEST_F(FixtureMaterial, MixinsAnswerWithAndWithoutTheMaterialEditor) {
    IMtlRender_Compatibility_MtlBase* compat = KovaHost::renderCompatibility(desc);
    ASSERT_TRUE(compat);
    RendererDesc kova(Class_ID(0x73BAB286, 0x77F8FD0C)), other(Class_ID(1, 0));
    EXPECT_TRUE(compat->IsCompatibleWithRenderer(kova));
    EXPECT_FALSE(compat->IsCompatibleWithRenderer(other));

    // The first category has to be read while the editor module is absent; a copy left loaded by
    // an earlier test would stop this one here.
    ASSERT_EQ(KovaOS::findLoadedModule(KovaHost::kMaterialEditorModule), nullptr);
    const MCHAR* fixed = KovaHost::browserCategory(desc);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(std::u16string(fixed), u"Materials\\Fixture");

    std::string error;
    ASSERT_NE(ModuleRegistry::instance().load(modulesFolder() + "/kovamatedit.so", error), nullptr)
        << error;
    void* editor = KovaOS::findLoadedModule(KovaHost::kMaterialEditorModule);
    ASSERT_NE(editor, nullptr);
    // The lookup by file name and the lookup by the host's constant must reach the same module.
    EXPECT_EQ(KovaOS::findLoadedModule("kovamatedit.so"), editor);
    // The editor's own words head the category: read once, the same text every call.
    const MCHAR* read = KovaHost::browserCategory(desc);
    // The words are equal but the pointers differ, which shows that the text now comes from
    // another buffer than the fixed one.
    EXPECT_NE(read, fixed);
    EXPECT_EQ(std::u16string(read), u"Materials\\Fixture");
    EXPECT_EQ(KovaHost::browserCategory(desc), read);
    auto* info = dynamic_cast<IMaterialBrowserEntryInfo*>(
        desc->GetInterface(IMATERIAL_BROWSER_ENTRY_INFO_INTERFACE));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetEntryName(), nullptr);
    EXPECT_EQ(info->GetEntryThumbnail(), nullptr);
}

TEST_F(FixtureMaterial, ItsDialogOpensATemplateAndAResourceRollout) {
    // Create returns void*, which carries no type. It is taken back as an Animatable and then cast
    // down to Mtl, so the compiler can adjust the address for the base classes.
    auto* mtl = static_cast<Mtl*>(static_cast<Animatable*>(desc->Create(FALSE)));
    ASSERT_TRUE(mtl);
    mtl->SetName(u"fix");
    HostCore::instance().addMaterial(mtl);
    IParamBlock2* block = mtl->GetParamBlock(0);
    ASSERT_TRUE(block);
    EXPECT_EQ(mtl->GetParamBlockByID(0), block);
    EXPECT_EQ(mtl->NumSubTexmaps(), 1);
    const ParamDef& file = block->GetDesc()->GetParamDefByIndex(2);
    EXPECT_EQ(file.int_name, u"file");
    EXPECT_NE(file.file_types, 0);
    EXPECT_EQ(file.init_file, u"fixture.png");
    EXPECT_EQ(block->GetDesc()->GetParamDefByIndex(4).sub_texmap, 0);
    EXPECT_EQ(block->GetDesc()->GetParamDefByIndex(5).ID, -1);

    MaterialEditor& editor = MaterialEditor::instance();
    // Differences are tested, not totals, because dialogs opened by other tests in the process
    // count too.
    const int made = editor.dialogsMade, deleted = editor.dialogsDeleted;
    ASSERT_TRUE(editor.edit(mtl));
    EXPECT_EQ(editor.dialogsMade, made + 1);
    const std::vector<IParamMap2*> pages = editor.pages();
    // The fixture opens three rollouts. pages() sorts them by category, so the resource rollout
    // with category 6000 comes last.
    ASSERT_EQ(pages.size(), 3u);
    IParamMap2* main = pages[0];
    IParamMap2* resource = pages[2];
    EXPECT_EQ(pages[1]->title(), u"Fixture Generated");
    EXPECT_NE(main->spec().dlgTemplate, nullptr);
    EXPECT_EQ(main->GetIRollup(), &editor.rollup());
    EXPECT_TRUE(main->IsRollupPanelOpen());
    EXPECT_EQ(main->pageHeight, 72);
    EXPECT_EQ(resource->spec().dialogId, 2100);
    EXPECT_FALSE(resource->IsRollupPanelOpen()) << "rollup flag 1 opens it closed";
    EXPECT_EQ(resource->rolloutCategory, 6000);

    const auto window = reinterpret_cast<KovaOS::HWND>(main->GetHWnd());
    ASSERT_TRUE(window);
    // The fixture's rollout must be a child of the window the editor passed to CreateParamDlg.
    EXPECT_EQ(KovaOS::getParent(window), reinterpret_cast<KovaOS::HWND>(editor.GetMtlEditorHWnd()));
    // Expected control positions in dialog units, which do not depend on the font's pixel size.
    const struct {
        int id;
        int x, y, w, h;
    } placed[] = {{2001, 4, 4, 40, 10}, {2003, 60, 4, 30, 10}, {2005, 4, 32, 100, 12}};
    for (const auto& p : placed) {
        int x, y, w, h;
        ASSERT_TRUE(KovaOS::dialogUnitRect(KovaOS::getDlgItem(window, p.id), x, y, w, h)) << p.id;
        EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({p.x, p.y, p.w, p.h}));
    }
    // 0.25 is exact in binary floating point, so the parameter can be compared for equality.
    KovaOS::user::type(KovaOS::getDlgItem(window, 2001), u"0.25");
    EXPECT_EQ(block->GetFloat(0), 0.25f) << "the bound edit sets its parameter";
    EXPECT_EQ(KovaOS::getWindowText(KovaOS::getDlgItem(window, 2005)), u"None");
    const std::vector<KovaOS::HWND> tips = KovaOS::tooltipsOf(window);
    ASSERT_EQ(tips.size(), 1u);
    ASSERT_EQ(KovaOS::tooltipTools(tips[0]).size(), 1u);
    EXPECT_EQ(KovaOS::tooltipTools(tips[0])[0].text, u"Blend amount");

    editor.endEdit();
    EXPECT_EQ(editor.dialogsDeleted, deleted + 1);
    EXPECT_TRUE(editor.rollup().maps().empty());
    // Closing the editor must also clear the block's record of the map, or GetMap would return a
    // deleted one.
    EXPECT_EQ(block->GetMap(0), nullptr);
}

TEST_F(FixtureMaterial, NoMapWithoutABlockOrATemplate) {
    // The int argument 100 selects the resource form, which has no check of its own; makeMap turns
    // the null block away.
    EXPECT_EQ(CreateMParamMap2(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 100,
                               u"No block", 0),
              nullptr);
    auto* mtl = static_cast<Mtl*>(static_cast<Animatable*>(desc->Create(FALSE)));
    HostCore::instance().addMaterial(mtl);
    // Here the block is real and the typed null pointer selects the template form, which returns
    // before it reaches makeMap. The rollup must stay empty after both calls.
    EXPECT_EQ(CreateMParamMap2(0, mtl->GetParamBlock(0), nullptr, nullptr, nullptr, nullptr,
                               nullptr, static_cast<DLGTEMPLATE*>(nullptr), u"No template", 0),
              nullptr);
    EXPECT_TRUE(MaterialEditor::instance().rollup().maps().empty());
}

} // namespace
