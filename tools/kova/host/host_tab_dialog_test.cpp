// A module's tabbed dialog in the controls listing: the window, its page and the page's rollouts
// with their state and controls.
#include "tools/kova/host/host_run.h"

#include "platform/host/atmospheric.h"
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/paramblock.h"
#include "platform/host/scene_services.h"
#include "platform/host/tab_dialog.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

// A descriptor whose only work here is to own the parameter block description below. Create
// returns null, so no object can be made from it.
class ProbeDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"TabListingProbe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56FB42, 1); }
    const MCHAR* Category() override { return u""; }
};
ProbeDesc probeDesc;
// Declared after probeDesc because it takes its address. Within one source file globals are
// constructed in the order they are declared, so the descriptor exists by the time this
// constructor gets it.
ParamBlockDesc2 probeParams(0, u"ProbeParams", 0, &probeDesc, P_AUTO_CONSTRUCT, 0);

// Rewinds first, because the run leaves the stream at its end and a read from there would give
// nothing. The stream stays open, so the caller still closes it.
std::string contents(FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

TEST(HostTabDialog, ListedAsAWindowWithItsPageAndRollouts) {
    // The address of probeDesc serves as the module handle in both handle types. Dialogs
    // registered under os are found through module because the two hold the same value.
    const auto os = reinterpret_cast<KovaOS::HINSTANCE>(&probeDesc);
    const auto module = reinterpret_cast<HINSTANCE>(&probeDesc);
    // Template 110 is the window itself; 109 and 112 below are the bodies of the two rollouts.
    // They are registered before anything is created from them.
    KovaOS::registerDialog(os, {110, 200, 300, false, u"Render Settings", {}});
    KovaOS::registerDialog(
        os, {109, 100, 50, true, u"", {{7, KovaOS::ControlKind::Static, 0, 0, 50, 8, u"Fire"}}});
    KovaOS::registerDialog(os, {112, 100, 50, true, u"", {}});
    auto* mgr = static_cast<ITabDialogManager*>(GetCOREInterface(TAB_DIALOG_MANAGER_INTERFACE_ID));
    ITabbedDialog* dlg = mgr->CreateTabbedDialog(nullptr, module, 110, nullptr, true);
    ASSERT_NE(dlg, nullptr);
    dlg->AddRollout(u"Volumetric Render settings");
    IParamBlock2* block = CreateParameterBlock2(&probeParams, nullptr);
    // The page was added without an id, and the zero Class_ID asks for its rollup.
    IRollupWindow* rollup = dlg->GetRollup(Class_ID(0, 0));
    IParamMap2* fire = CreateRParamMap2(1, block, rollup, module, 109, u"Fire", 0);
    // APPENDROLL_CLOSED is what makes this rollout list as closed; the Fire one passes 0 and lists
    // as open.
    IParamMap2* color =
        CreateRParamMap2(2, block, rollup, module, 112, u"Smoke Color", APPENDROLL_CLOSED);
    dlg->Display();

    kovahost::HostRunOptions options;
    // A scene of no nodes and no modules: the dialog is the module's own.
    char path[] = "/tmp/kova_tab_dialog_XXXXXX";
    // mkstemp writes the chosen name over the X's, so path has to be a writable array and holds
    // the real name from here on.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = R"({"format": "kova-host-scene", "version": 1})";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    options.scene = path;
    options.controls = true;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    EXPECT_EQ(kovahost::runHostRun(options, out, err), 0) << contents(err);
    const std::string listing = contents(out);
    std::fclose(out);
    std::fclose(err);
    unlink(path);
    // The text is searched for, not compared whole, so other output may surround it. The five
    // lines must still follow each other directly. Map 1 and 2 are the ids given to
    // CreateRParamMap2, and 109 and 112 its template ids.
    EXPECT_NE(listing.find("window \"Render Settings\"\n"
                           "  page \"Volumetric Render settings\"\n"
                           "  rollout \"Fire\" map 1 dialog 109 open\n"
                           "  control 7 static at 0,0 50x8 enabled 1 text \"Fire\"\n"
                           "  rollout \"Smoke Color\" map 2 dialog 112 closed\n"),
              std::string::npos)
        << listing;

    // The maps go before the dialog whose rollup holds them and before the block they show. The
    // templates are unregistered last, when nothing made from them is left.
    DestroyRParamMap2(fire);
    DestroyRParamMap2(color);
    dlg->DeleteThis();
    block->DeleteThis();
    KovaOS::unregisterResources(os);
}

} // namespace
