/*
 * Opens the rollup on a real parameter block and drives it through the same functions and window
 * messages as a user would. Probe stands in for the material: it hands out the block, the name
 * table and the library's functions, and counts updates. The dialog procedure reaches it through
 * the global gProbe, so that must be set before open() and cleared once the map is gone. The
 * results are read from four places: the block, the name table, the controls and the library's
 * event log.
 */
#include "materials/kvmat/host/kvsmat_rollup.h"

#include "materials/kvmat/host/kvsmat_dialogs.h"
#include "materials/kvmat/testing/kvmat_fixtures.h"
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/os/win32/list_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace KvsmatDialogs;
using kvmatTesting::events;
using kvmatTesting::fixtureFolder;

const auto kModule = reinterpret_cast<HINSTANCE>(uintptr_t(0x7e590000));

// The least a parameter block descriptor needs to belong to a class. Create gives null because no
// material is ever made through it.
class ProbeDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"KvmatRollupProbe"; }
    SClass_ID SuperClassID() override { return MATERIAL_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56FB51, 1); }
    const MCHAR* Category() override { return u""; }
};
ProbeDesc probeDesc;
// Built on first use and kept for the whole run, so every test's block shares one descriptor. The
// parameter ids must be the ones the rollup code reads and writes.
ParamBlockDesc2& probeParams() {
    static ParamBlockDesc2* desc = [] {
        auto* d = new ParamBlockDesc2(0, u"KvmatRollupProbe", 0, &probeDesc, P_AUTO_CONSTRUCT, 0);
        d->AddParam(kFilenameParam, u"filename", TYPE_FILENAME, 0, 0, p_end);
        d->AddParam(kMatnameParam, u"matname", TYPE_STRING, 0, 0, p_end);
        return d;
    }();
    return *desc;
}

std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end()); // the tests' paths and names are ASCII
}
// An unset string parameter may read as null; it is compared as empty text.
std::string narrow(const MCHAR* s) {
    const std::u16string w = s ? s : u"";
    return std::string(w.begin(), w.end());
}

// The material as the rollup sees it.
class Probe final : public KvsmatRollupOwner {
public:
    IParamBlock2* rollupBlock() override { return block; }
    KUtils::Table<KUtils::CharString>& materialNames() override { return names; }
    // Only counts, so a test can tell exactly how often a step refreshed the material.
    void updateMaterial() override { ++updates; }
    KUtils::GetMaterialListFn materialListFn() override { return listFn; }
    KUtils::GetEncodedThumbnailFn thumbnailFn() override { return thumbFn; }
    HINSTANCE resourceModule() override { return kModule; }

    IParamBlock2* block = nullptr;
    KUtils::Table<KUtils::CharString> names;
    int updates = 0;
    KUtils::GetMaterialListFn listFn = nullptr;
    KUtils::GetEncodedThumbnailFn thumbFn = nullptr;
};
// Needed because the procedure takes a plain function pointer, which cannot carry the fixture with
// it.
Probe* gProbe = nullptr;
// Ignores the block's owner, which is null here. Between tests it returns null, and the procedure
// then answers FALSE without touching anything.
KvsmatRollupOwner* probeOf(ReferenceMaker*) {
    return gProbe;
}
// A static object can serve every map because its DeleteThis does nothing.
KvsmatMtlDlgProc gProc(probeOf);

class KvsmatRollup : public ::testing::Test {
protected:
    void SetUp() override {
        KovaOS::resetWindows();
        registerResources(kModule);
        binding.openFolders(fixtureFolder("thumbs").c_str());
        probe.listFn = binding.getMaterialList;
        probe.thumbFn = binding.getEncodedThumbnail;
        // The library functions and the block must be in place before open(), since the rollup
        // lists its file while it is being created.
        probe.block = CreateParameterBlock2(&probeParams(), nullptr);
        gProbe = &probe;
        a = library("A.kvmat", {"red", "green", "blue"});
        b = library("B.kvmat", {"cyan", "magenta"});
        empty = library("E.kvmat", {});
        // Cleared last, so the log holds only what the test itself causes.
        events().clear();
    }
    void TearDown() override {
        // The map goes first because it works on the block, which is deleted below; the binding is
        // closed last because the probe's functions point into its library.
        close();
        gProbe = nullptr;
        probe.block->DeleteThis();
        KovaOS::resetWindows();
        KovaOS::unregisterResources(kModule);
        binding.close();
    }
    std::string library(const std::string& name, const std::vector<std::string>& materials) {
        std::string text;
        for (const std::string& m : materials) {
            text += m + "\tnone\t\n";
        }
        scratch.write(name, text);
        return scratch.path + "/" + name;
    }
    void open() {
        // Creating the map sends WM_INITDIALOG through gProc, so the button, the list and the
        // material name are already settled when this returns.
        map = CreateCPParamMap2(0, probe.block, &KovaHost::HostCore::instance(), kModule,
                                kRollupDialogId, u"KovaKVmatMtl Parameters", 0, &gProc, nullptr,
                                4000);
        ASSERT_NE(map, nullptr);
        ASSERT_NE(map->GetHWnd(), nullptr);
    }
    // May be called when nothing is open, as TearDown does after a test that closed its own
    // rollup.
    void close() {
        if (map) {
            DestroyCPParamMap2(map);
            map = nullptr;
        }
    }
    // Only valid while the rollup is open, as it goes through the map.
    HWND control(int id) const { return KovaOS::getDlgItem(map->GetHWnd(), id); }
    std::string matname() const { return narrow(probe.block->GetStr(kMatnameParam, 0)); }
    std::string button() const {
        return narrow(KovaOS::getWindowText(control(kFileButtonId)).c_str());
    }
    // Reads the owner's name table and not the list box; selection() asks the control itself.
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (const KUtils::CharString& n : probe.names) {
            out.emplace_back(n.c_str());
        }
        return out;
    }
    int selection() const {
        return int(KovaOS::sendMessage(control(kMaterialListId), KovaOS::LB_GETCURSEL, 0, 0));
    }

    kvmatTesting::ScratchFolder scratch;
    KUtils::MtlKvmatBinding binding;
    Probe probe;
    IParamMap2* map = nullptr;
    std::string a, b, empty;
};

std::string upper(std::string s) {
    // Taking unsigned char keeps std::toupper defined for bytes above 127, which a signed char
    // would pass as negative numbers.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

TEST_F(KvsmatRollup, OpeningKeepsAListedNameAndSwitchesAnUnlistedOne) {
    struct Case {
        std::string file;
        // The material name in the block before the rollup opens; matname below is the one
        // expected afterwards.
        const char16_t* stored;
        std::string matname;
        int selection;
        std::string button;
    };
    // "blue" is the third of red, green and blue, so it is kept at row 2, while "violet" is not
    // listed and gives way to row 0. The last three rows list nothing: no row is selected and the
    // stored name survives.
    const Case cases[] = {
        {a, u"blue", "blue", 2, "A.kvmat"},
        {a, u"violet", "red", 0, "A.kvmat"}, // not in the file: its first material
        {a, u"", "red", 0, "A.kvmat"},
        {empty, u"violet", "violet", -1, "E.kvmat"}, // an empty list leaves it
        {"", u"violet", "violet", -1, "File..."},
        {"plain.kvmat", u"violet", "violet", -1, "File..."}, // no separator in the name
    };
    for (const Case& c : cases) {
        // Both parameters are set while the rollup is closed, so what follows comes from opening
        // it alone.
        probe.block->SetValue(kFilenameParam, 0, wide(c.file).c_str());
        probe.block->SetValue(kMatnameParam, 0, c.stored);
        open();
        EXPECT_EQ(matname(), c.matname) << c.file;
        EXPECT_EQ(selection(), c.selection) << c.file;
        EXPECT_EQ(button(), c.button) << c.file;
        EXPECT_FALSE(KovaOS::isWindowEnabled(control(kSpareButtonId)));
        close();
    }
}

TEST_F(KvsmatRollup, FileAndSelectionRules) {
    probe.block->SetValue(kFilenameParam, 0, wide(a).c_str());
    probe.block->SetValue(kMatnameParam, 0, u"green");
    open();
    ASSERT_EQ(matname(), "green");
    // The steps run in order on one open rollup, and each starts from the state the one before it
    // left.
    struct Step {
        const char* what;
        std::string file; // setFile's path, or the dialog's answer for "click"
        int index;        // for "select" and "pick"
        std::string matname;
        std::vector<std::string> listed;
        std::string button;
        int updates; // the material's updates the step adds
    };
    const std::vector<std::string> inA = {"red", "green", "blue"};
    const std::vector<std::string> inB = {"cyan", "magenta"};
    // The name moves from green to cyan on loading B, then to magenta, then to "" for index -1.
    // Index 2 equals B's count, so only the update runs. Picking row 0 brings back cyan, the empty
    // file keeps it, and choosing A again selects red.
    const Step steps[] = {
        {"setFile", upper(a), 0, "green", inA, "A.kvmat", 0}, // the same file: nothing
        {"setFile", b, 0, "cyan", inB, "B.kvmat", 1},
        {"select", "", 1, "magenta", inB, "B.kvmat", 1},
        {"select", "", -1, "", inB, "B.kvmat", 1},
        {"select", "", 2, "", inB, "B.kvmat", 1},        // beyond the count: no change
        {"pick", "", 0, "cyan", inB, "B.kvmat", 1},      // the list's own selection change
        {"setFile", empty, 0, "cyan", {}, "E.kvmat", 1}, // an empty file keeps the name
        {"click", a, 0, "red", inA, "A.kvmat", 1},       // the file button's dialog
        {"cancel", "", 0, "red", inA, "A.kvmat", 0},
    };
    for (const Step& s : steps) {
        const int updates = probe.updates;
        const std::string what = s.what;
        if (what == "setFile") {
            // No preferred name is given, so a new file always falls back to its first material.
            setFile(probe, wide(s.file).c_str(), nullptr);
        } else if (what == "select") {
            selectMaterial(probe, s.index);
        } else if (what == "pick") {
            // Goes through the list's notification and the dialog procedure, whereas "select"
            // calls selectMaterial directly and leaves the control's own row alone.
            ASSERT_TRUE(KovaOS::user::selectItems(control(kMaterialListId), {s.index}));
        } else {
            if (what == "click") {
                // Queued before the click, because the click runs the dialog to its end before it
                // returns.
                KovaOS::queueOpenFileAnswer(wide(s.file));
            } else {
                KovaOS::queueOpenFileAnswer(std::nullopt);
            }
            KovaOS::user::click(control(kFileButtonId));
        }
        EXPECT_EQ(matname(), s.matname) << what << " " << s.file << " " << s.index;
        EXPECT_EQ(listed(), s.listed) << what << " " << s.file;
        EXPECT_EQ(button(), s.button) << what << " " << s.file;
        // Compared as a difference, since the counter runs on through all the steps.
        EXPECT_EQ(probe.updates - updates, s.updates) << what << " " << s.file;
    }
    // A was read when the rollup opened and when the dialog chose it again; the same file in
    // other letter case asked the library nothing.
    EXPECT_EQ(std::count(events().begin(), events().end(), "list " + a), 2);
    // The file button's dialog started from the set file, with the preview.
    const KovaOS::OpenFileCall& call = KovaOS::openFileCalls().back();
    EXPECT_EQ(call.initial, wide(a));
    EXPECT_EQ(call.flags, kPreviewFlags);
}

} // namespace
