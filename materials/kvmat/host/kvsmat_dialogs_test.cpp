/*
 * Runs the open-file dialog and its preview hook against scripted windows and a fixture material
 * library. A test writes a library file, queues the files the cursor will pass over and the
 * answer, then calls browse. While the template's windows still exist, the snapshot callback
 * copies their state into gSeen, which the assertions read after the dialog has closed. Calls into
 * the library show up as text lines in events(), which SetUp clears last so that counts start from
 * the test body.
 */
#include "materials/kvmat/host/kvsmat_dialogs.h"

#include "materials/kvmat/testing/kvmat_fixtures.h"
#include "platform/host/custom_image.h"
#include "platform/kova/valloc.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/window_class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace KvsmatDialogs;
using kvmatTesting::events;
using kvmatTesting::fixtureFolder;

// The key under which SetUp registers the resources; lookups and TearDown must use the same value.
const auto kModule = reinterpret_cast<HINSTANCE>(uintptr_t(0x7e580000));

std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end()); // the tests' paths and names are ASCII
}
// Keeps only the low byte of each unit, so it undoes wide for ASCII text alone.
std::string narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// Counts whole-line matches since the last clear, so "list " must be followed by the exact path
// the library was given.
int countOf(const std::string& event) {
    return int(std::count(events().begin(), events().end(), event));
}

// Reads the rows back through list box messages, so it checks what the control holds and not what
// the code meant to add.
std::vector<std::string> listItems(HWND dialog) {
    std::vector<std::string> out;
    const HWND list = KovaOS::getDlgItem(dialog, kMaterialListId);
    const auto n = KovaOS::sendMessage(list, KovaOS::LB_GETCOUNT, 0, 0);
    for (int i = 0; i < n; ++i) {
        const auto length = KovaOS::sendMessage(list, KovaOS::LB_GETTEXTLEN, i, 0);
        // LB_GETTEXTLEN leaves out the terminator that LB_GETTEXT writes, hence one unit more here
        // and the trim afterwards.
        std::u16string text(size_t(length) + 1, u'\0');
        KovaOS::sendMessage(list, KovaOS::LB_GETTEXT, i, KovaOS::LPARAM(text.data()));
        text.resize(size_t(length));
        out.push_back(narrow(text));
    }
    return out;
}

// getWindowRect answers in screen coordinates; subtracting the parent's corner makes the result
// independent of where the dialog stands. The origin is the corner of the parent's window, not of
// its client area.
KovaOS::RECT placeOf(HWND control) {
    KovaOS::RECT r{0, 0, 0, 0};
    KovaOS::getWindowRect(control, &r);
    KovaOS::RECT parent{0, 0, 0, 0};
    KovaOS::getWindowRect(KovaOS::getParent(control), &parent);
    return {r.left - parent.left, r.top - parent.top, r.right - parent.left, r.bottom - parent.top};
}

// What the template showed when the dialog closed.
struct TemplateSeen {
    std::vector<std::string> items;
    // -1 is also what LB_GETCURSEL gives when no row is selected.
    int selection = -1;
    KovaHost::CustImageState image;
    KovaOS::RECT caption{}, list{}, picture{}, previewCaption{}, window{};
    // Stays -1 when no browse cache was active at the snapshot.
    int defaultImage = -1;
    // Kept only as a value to compare and look up: the list itself is gone once the dialog has
    // returned.
    KovaOS::HIMAGELIST cacheList = nullptr;
};
TemplateSeen gSeen;
// Called with the template's window before it is destroyed. The returned text ends up in the call
// record's templateControls, so "seen" there proves that a template was shown and an empty string
// that none was.
std::string snapshot(HWND t) {
    // Starts from defaults so that no field survives from an earlier dialog.
    gSeen = {};
    gSeen.items = listItems(t);
    gSeen.selection = int(
        KovaOS::sendMessage(KovaOS::getDlgItem(t, kMaterialListId), KovaOS::LB_GETCURSEL, 0, 0));
    KovaHost::custImageState(KovaOS::getDlgItem(t, kPreviewImageId), &gSeen.image);
    gSeen.caption = placeOf(KovaOS::getDlgItem(t, kListCaptionId));
    gSeen.list = placeOf(KovaOS::getDlgItem(t, kMaterialListId));
    gSeen.picture = placeOf(KovaOS::getDlgItem(t, kPreviewImageId));
    gSeen.previewCaption = placeOf(KovaOS::getDlgItem(t, kPreviewCaptionId));
    KovaOS::getWindowRect(t, &gSeen.window);
    if (activeBrowseCache) {
        gSeen.defaultImage = activeBrowseCache->defaultImage;
        gSeen.cacheList = activeBrowseCache->imageList;
    }
    return "seen";
}

class KvsmatDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KovaOS::resetWindows();
        registerResources(kModule);
        binding.openFolders(fixtureFolder("thumbs").c_str());
        // Without this export browse would open the plain dialog and the hook would never run.
        ASSERT_NE(binding.getEncodedThumbnail, nullptr);
        KovaOS::setFileDialogTemplateSnapshot(snapshot);
        // The hook leaves this global set after a dialog, and snapshot reads through it, so a
        // pointer from an earlier test must not remain.
        activeBrowseCache = nullptr;
        events().clear();
    }
    void TearDown() override {
        KovaOS::setFileDialogTemplateSnapshot(nullptr);
        KovaOS::resetWindows();
        KovaOS::unregisterResources(kModule);
        // Comes after the windows are reset, because closing frees the library whose functions
        // they may have been using.
        binding.close();
    }
    // Writes one row per entry and returns the full path. The name may contain folders, which are
    // created first.
    std::string library(const std::string& name, const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& l : lines) {
            text += l + "\n";
        }
        std::filesystem::create_directories(
            std::filesystem::path(scratch.path + "/" + name).parent_path());
        scratch.write(name, text);
        return scratch.path + "/" + name;
    }
    // Runs the dialog; the answer as text ("(cancel)" for none), its block freed.
    std::string browse(const char16_t* current) {
        // The binding's thumbnail function decides the kind of dialog: null means no preview
        // template and no hook.
        char16_t* answer = browseForFile(kModule, nullptr, current, binding.getMaterialList,
                                         binding.getEncodedThumbnail);
        if (!answer) {
            return "(cancel)";
        }
        std::string out = narrow(answer);
        KUtils::vfree(answer);
        return out;
    }

    kvmatTesting::ScratchFolder scratch;
    KUtils::MtlKvmatBinding binding;
};

TEST_F(KvsmatDialogsTest, ResourcesHoldTheControlsTheCodeDrives) {
    const KovaOS::DialogTemplate* rollup = KovaOS::findDialog(kModule, kRollupDialogId);
    ASSERT_NE(rollup, nullptr);
    EXPECT_EQ(rollup->width, 217);
    EXPECT_EQ(rollup->height, 116);
    std::vector<int> ids;
    for (const KovaOS::ControlTemplate& c : rollup->controls) {
        // Labels are left out here and only counted below; the others are compared by id.
        if (c.kind != KovaOS::ControlKind::Static) {
            ids.push_back(c.id);
        }
        if (c.id == kMaterialListId) {
            EXPECT_EQ(c.kind, KovaOS::ControlKind::ListBox);
            EXPECT_EQ(c.style, KovaOS::LBS_NOTIFY | 0x00200000u | KovaOS::WS_BORDER);
        }
    }
    // Sorted so that the rollup's template order does not matter, whereas the preview's controls
    // below are checked by position.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1018, 1019, 1020}));
    EXPECT_EQ(std::count_if(rollup->controls.begin(), rollup->controls.end(),
                            [](const auto& c) { return c.kind == KovaOS::ControlKind::Static; }),
              2);

    const KovaOS::DialogTemplate* preview = KovaOS::findDialog(kModule, kPreviewTemplateId);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->width, 271);
    EXPECT_EQ(preview->height, 150);
    ASSERT_EQ(preview->controls.size(), 4u);
    EXPECT_EQ(preview->controls[0].id, 1021);
    EXPECT_EQ(preview->controls[1].id, 1018);
    EXPECT_EQ(preview->controls[2].id, 1022);
    EXPECT_EQ(preview->controls[3].id, 1006);
    EXPECT_EQ(preview->controls[3].className, u"CustImage");

    const KovaOS::HBITMAP none = KovaOS::loadBitmap(kModule, kNoPreviewBitmapId);
    KovaOS::BitmapRecord b;
    ASSERT_TRUE(KovaOS::bitmapOf(none, &b));
    KovaOS::deleteObject(none);
    EXPECT_EQ(b.width, 128);
    EXPECT_EQ(b.height, 128);
    // Row 0, column 5 lies off both diagonals, so it shows the background.
    const uint32_t field = b.pixels[5];
    // Index 64 * 128 + 64 = 8256 is row 64, column 64, on one diagonal; the first pixel of row 127
    // is on the other.
    const uint32_t cross = b.pixels[64 * 128 + 64];
    EXPECT_EQ(b.pixels[127 * 128 + 0], cross); // both diagonals
    EXPECT_NE(field, cross);
    EXPECT_EQ(field & 0xFF, (field >> 8) & 0xFF); // grey
    EXPECT_LT(cross & 0xFF, field & 0xFF);        // darker
}

TEST_F(KvsmatDialogsTest, TheFileDialogListsTheFilesUnderTheCursor) {
    const std::string a = library("a.kvmat", {"first\tnone\t", "second\tnone\t"});
    // A path of 300 units, beyond the hook's stack buffer.
    std::string tail;
    for (int i = 0; i < 3; ++i) {
        tail += std::string(60, 'd') + "/";
    }
    tail += "lib.kvmat";
    // The 2 stands for the separators on either side of the x folder. The tail is 3 * 61 + 9 = 192
    // units, so a scratch path of 20 gives 300 - 20 - 2 - 192 = 86.
    const size_t head = 300 - scratch.path.size() - 2 - tail.size();
    ASSERT_GT(head, 0u);
    // Also catches a scratch path that is too long: the unsigned subtraction would wrap to a huge
    // value, which the check against 0 lets through.
    ASSERT_LT(head, 250u);
    const std::string relative = std::string(head, 'x') + "/" + tail;
    const std::string longPath = library(relative, {"deep one\tnone\t", "deep two\tnone\t"});
    ASSERT_EQ(longPath.size(), 300u);

    // The cursor passes over both files but the answer is the first. The snapshot therefore shows
    // the second file's materials while browse returns the first path.
    KovaOS::queueOpenFileAnswer(wide(a), {wide(a), wide(longPath)});
    EXPECT_EQ(browse(u""), a);
    const KovaOS::OpenFileCall& call = KovaOS::openFileCalls().back();
    EXPECT_EQ(call.title, u"Open KVmat material");
    EXPECT_EQ(call.filter, u"KVmat materials|*.kvmat;*.kvsmat;*.kvscene");
    EXPECT_EQ(call.flags, kPreviewFlags);
    EXPECT_EQ(call.templateControls, "seen");
    EXPECT_EQ(gSeen.items, (std::vector<std::string>{"deep one", "deep two"}));
    EXPECT_EQ(gSeen.selection, 0);
    EXPECT_EQ(gSeen.image.list, gSeen.cacheList);
    EXPECT_EQ(gSeen.image.index, gSeen.defaultImage); // no thumbnail in the library
    EXPECT_EQ(gSeen.defaultImage, 0);
    EXPECT_EQ(countOf("list " + a), 1);
    EXPECT_EQ(countOf("list " + longPath), 1);
    // Listing a file selects its first row and asks for that thumbnail at once; the second names
    // are never requested.
    EXPECT_EQ(countOf("thumbnail first"), 1);
    EXPECT_EQ(countOf("thumbnail deep one"), 1);

    // The layout under the list's caption.
    const KovaOS::RECT& c = gSeen.caption;
    // The caption's height, from which the vertical layout follows. With a height of 13 the list
    // would start 13 + 5 = 18 below the caption's top and the window would be 13 + 133 = 146 high.
    const int bottom = c.bottom - c.top;
    EXPECT_EQ(gSeen.list.left, c.left);
    EXPECT_EQ(gSeen.list.top, c.top + bottom + 5);
    EXPECT_EQ(gSeen.list.right - gSeen.list.left, 128);
    EXPECT_EQ(gSeen.list.bottom - gSeen.list.top, 128);
    // 133 is the list's width of 128 plus a gap of 5; a picture of 128 then makes the window 261
    // wide.
    EXPECT_EQ(gSeen.picture.left, c.left + 133);
    EXPECT_EQ(gSeen.picture.top, gSeen.list.top);
    EXPECT_EQ(gSeen.picture.right - gSeen.picture.left, 128);
    EXPECT_EQ(gSeen.previewCaption.left, c.left + 133);
    EXPECT_EQ(gSeen.window.right - gSeen.window.left, 261);
    EXPECT_EQ(gSeen.window.bottom - gSeen.window.top, bottom + 133);

    // The dialog's image list went with its cache.
    EXPECT_EQ(KovaOS::imageListNumber(gSeen.cacheList), 0);
}

TEST_F(KvsmatDialogsTest, InitialPathCancelAndTheDialogWithoutThumbnails) {
    // Longer than the dialog's path buffer of 4096 units, so the start path has to be cut.
    const std::u16string longCurrent(5000, u'p');
    KovaOS::queueOpenFileAnswer(std::nullopt);
    EXPECT_EQ(browse(longCurrent.c_str()), "(cancel)");
    // Cut to the buffer with its terminator.
    EXPECT_EQ(KovaOS::openFileCalls().back().initial, longCurrent.substr(0, 4095));

    // The library without the thumbnail export: no hook runs (the pointer is left from the
    // dialog before, as it is after any dialog).
    activeBrowseCache = nullptr;
    // Opening again closes the first binding, so both function pointers are replaced and the
    // missing export reads as null.
    binding.openFolders(fixtureFolder("nothumb").c_str());
    ASSERT_NE(binding.getMaterialList, nullptr);
    ASSERT_EQ(binding.getEncodedThumbnail, nullptr);
    const std::string a = library("a.kvmat", {"first\tnone\t"});
    KovaOS::queueOpenFileAnswer(wide(a), {wide(a)});
    EXPECT_EQ(browse(u""), a);
    const KovaOS::OpenFileCall& call = KovaOS::openFileCalls().back();
    EXPECT_EQ(call.flags, kPlainFlags);
    EXPECT_EQ(call.templateControls, ""); // no template, no hook: nothing listed
    EXPECT_EQ(activeBrowseCache, nullptr);
}

// The hook's own window, made as the file dialog makes it, for the list's selections.
uintptr_t gHookReturn = 0;
// Gives the hook the signature of a dialog procedure and keeps its result, which createDialogParam
// does not hand back.
KovaOS::INT_PTR hookAsDialog(HWND h, UINT msg, WPARAM w, LPARAM l) {
    gHookReturn = previewHook(h, msg, w, l);
    return KovaOS::INT_PTR(gHookReturn);
}

TEST_F(KvsmatDialogsTest, AListSelectionShowsThatNamesThumbnailReadWhole) {
    const std::string longest(300, 'L');
    const std::string path =
        library("names.kvmat", {"a\tnone\t", longest + "\tnone\t", "bb\tnone\t"});
    KUtils::MaterialBrowseCache cache(binding.getMaterialList, binding.getEncodedThumbnail);
    // Stands in for what the file dialog passes with WM_INITDIALOG: the hook finds its cache
    // through custData.
    KovaOS::OpenFileName ofn;
    ofn.instance = kModule;
    ofn.custData = reinterpret_cast<KovaOS::LPARAM>(&cache);
    const HWND t = KovaOS::createDialogParam(kModule, kPreviewTemplateId, nullptr, hookAsDialog,
                                             reinterpret_cast<KovaOS::LPARAM>(&ofn));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(gHookReturn, 1u);
    EXPECT_EQ(activeBrowseCache, &cache);
    ASSERT_TRUE(cache.hasImageList);
    KUtils::fillMaterialList(cache, t, path.c_str(), nullptr, nullptr);
    // The length of the longest listed name, without a terminator.
    EXPECT_EQ(cache.maxNameLength, 300);
    const HWND list = KovaOS::getDlgItem(t, kMaterialListId);
    // The user's selection sends the list's notification to the hook, which then asks for the
    // thumbnail of row 1.
    ASSERT_TRUE(KovaOS::user::selectItems(list, {1}));
    EXPECT_EQ(gHookReturn, 1u);
    EXPECT_EQ(countOf("thumbnail " + longest), 1);
    // An item longer than the longest recorded is still read whole, by its own length.
    cache.maxNameLength = 1;
    ASSERT_TRUE(KovaOS::user::selectItems(list, {2}));
    EXPECT_EQ(countOf("thumbnail bb"), 1);
    KovaHost::CustImageState shown;
    ASSERT_TRUE(KovaHost::custImageState(KovaOS::getDlgItem(t, kPreviewImageId), &shown));
    EXPECT_EQ(shown.index, cache.defaultImage);
    EXPECT_EQ(previewHook(t, KovaOS::WM_CLOSE, 0, 0), 0u); // anything else: false
    // The window goes before the cache leaves scope, since its picture control shows the cache's
    // image list.
    KovaOS::destroyWindow(t);
}

} // namespace
