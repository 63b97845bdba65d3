// The host listings of image controls, of a hooked file dialog's template and the image lists
// written as PNG files.
#include "tools/kova/host/host_run.h"

#include "platform/host/custom_image.h"
#include "platform/os/win32/image_list.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <png.h>
#include <string>
#include <vector>

namespace {

// A made-up handle, used as the key under which the template is registered, looked up and finally
// unregistered.
const auto kModule = reinterpret_cast<KovaOS::HINSTANCE>(uintptr_t(0x7e5a0000));
constexpr int kTemplate = 77;

// Answers 0 to every message, so the controls stay as the template made them.
KovaOS::INT_PTR quietProc(KovaOS::HWND, KovaOS::UINT, KovaOS::WPARAM, KovaOS::LPARAM) {
    return 0;
}

// Two 4 x 2 images of their own colours (red in the low byte) in one list.
KovaOS::HIMAGELIST twoImages() {
    const KovaOS::HIMAGELIST list = KovaOS::imageListCreate(4, 2, KovaOS::ILC_COLOR32, 1, 1);
    // createBitmap takes blue, green, red, alpha bytes.
    for (uint32_t bgra : {0x80102030u, 0xFFA0B0C0u}) {
        // Eight pixels fill 4 x 2. In little-endian memory 0x80102030 lies as 30 20 10 80, which
        // is blue 0x30, green 0x20, red 0x10 and alpha 0x80.
        const std::vector<uint32_t> pixels(8, bgra);
        const KovaOS::HBITMAP b = KovaOS::createBitmap(4, 2, 1, 32, pixels.data());
        KovaOS::imageListAdd(list, b, nullptr);
        // The bitmap can go once it is added, because the list keeps pixels of its own; the PNG
        // test reads them back later.
        KovaOS::deleteObject(b);
    }
    // The caller owns the list and destroys it.
    return list;
}

// Control 5 is a plain list box. Control 6 is declared as a static but carries the window class
// CustImage, which is why the listings show it as an image and GetICustImage accepts it.
void registerTemplate() {
    KovaOS::registerDialog(
        kModule, {kTemplate,
                  100,
                  60,
                  true,
                  u"",
                  {{5, KovaOS::ControlKind::ListBox, 0, 0, 40, 40, u""},
                   {6, KovaOS::ControlKind::Static, 50, 0, 40, 40, u"", false, u"CustImage"}}});
}

// Returns the pixels as tightly packed RGBA bytes, 32 of them for a 4 x 2 image. On failure it
// returns an empty vector and leaves w and h untouched.
std::vector<uint8_t> readRgba(const std::string& path, int* w, int* h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return {};
    }
    // Set between the two read calls: the first fills in the file's own format, and the second
    // converts to whatever is asked for here. PNG_IMAGE_SIZE also depends on it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
        return {};
    }
    *w = int(image.width);
    *h = int(image.height);
    return out;
}

// Gives each test the registered template and no windows left from another test.
class ImageListing : public ::testing::Test {
protected:
    void SetUp() override {
        KovaOS::resetWindows();
        registerTemplate();
    }
    void TearDown() override {
        // The archive switch and the snapshot function outlive a test, so they are reset here,
        // where a failed ASSERT that leaves the test early cannot skip it.
        KovaOS::setImageListArchive(false);
        KovaOS::setFileDialogTemplateSnapshot(nullptr);
        KovaOS::resetWindows();
        KovaOS::unregisterResources(kModule);
    }
};

TEST_F(ImageListing, AnImageControlShowsItsListAndIndex) {
    const KovaOS::HWND d = KovaOS::createDialogParam(kModule, kTemplate, nullptr, quietProc, 0);
    ASSERT_NE(d, nullptr);
    // Before SetImage the control has no list, shown as list 0 and index -1.
    EXPECT_EQ(kovahost::listWindowControls(d),
              "  control 5 listbox at 0,0 40x40 enabled 1 selection [] items 0\n"
              "  control 6 image at 50,0 40x40 enabled 1 list 0 index -1\n");
    const KovaOS::HIMAGELIST list = twoImages();
    ICustImage* image = GetICustImage(KovaOS::getDlgItem(d, 6));
    ASSERT_NE(image, nullptr);
    image->SetImage(list, 1, 4, 2);
    ReleaseICustImage(image);
    EXPECT_EQ(GetICustImage(KovaOS::getDlgItem(d, 5)), nullptr); // no image control
    // The list's number is asked for, not written out, because it may depend on the lists made
    // earlier in the process.
    EXPECT_EQ(kovahost::listWindowControls(d),
              "  control 5 listbox at 0,0 40x40 enabled 1 selection [] items 0\n"
              "  control 6 image at 50,0 40x40 enabled 1 list " +
                  std::to_string(KovaOS::imageListNumber(list)) + " index 1\n");
    KovaOS::imageListDestroy(list);
}

// Adds one string while the dialog starts up. The snapshot below lists that item, which proves it
// is taken after the hook has run.
uintptr_t fillingHook(HWND h, UINT msg, WPARAM, LPARAM) {
    if (msg == KovaOS::WM_INITDIALOG) {
        KovaOS::sendMessage(KovaOS::getDlgItem(h, 5), KovaOS::LB_ADDSTRING, 0,
                            KovaOS::LPARAM(u"one"));
    }
    return 0;
}

TEST_F(ImageListing, AHookedDialogKeepsItsTemplatesControls) {
    // listWindowControls is called while the dialog made from the template still exists, and its
    // text is kept in the call's record as templateControls.
    KovaOS::setFileDialogTemplateSnapshot(kovahost::listWindowControls);
    char16_t file[64] = {};
    KovaOS::OpenFileName ofn;
    ofn.file = file;
    ofn.maxFile = 64;
    ofn.flags = KovaOS::OFN_EXPLORER | KovaOS::OFN_ENABLEHOOK | KovaOS::OFN_ENABLETEMPLATE;
    ofn.instance = kModule;
    ofn.templateId = kTemplate;
    ofn.hook = fillingHook;
    // The queued answer takes the place of a user's choice, so it has to be there before
    // getOpenFileName is called.
    KovaOS::queueOpenFileAnswer(u"/a.kvmat", {u"/a.kvmat"});
    ASSERT_TRUE(KovaOS::getOpenFileName(&ofn));
    EXPECT_EQ(KovaOS::openFileCalls().back().templateControls,
              "  control 5 listbox at 0,0 40x40 enabled 1 selection [] items 1\n"
              "    item \"one\"\n"
              "  control 6 image at 50,0 40x40 enabled 1 list 0 index -1\n");
    // Without a template there is nothing to keep.
    ofn.flags = KovaOS::OFN_FILEMUSTEXIST;
    // templateId and hook are still set in ofn, but the flags no longer enable them, so the
    // recorded text must be empty.
    KovaOS::queueOpenFileAnswer(u"/b.kvmat");
    ASSERT_TRUE(KovaOS::getOpenFileName(&ofn));
    EXPECT_EQ(KovaOS::openFileCalls().back().templateControls, "");
}

TEST_F(ImageListing, ImageListsAreWrittenAfterTheyAreGone) {
    // Archiving is on before the list is made, and the number is read while the handle is still
    // valid. The files are later found by that number.
    KovaOS::setImageListArchive(true);
    const KovaOS::HIMAGELIST list = twoImages();
    const int number = KovaOS::imageListNumber(list);
    KovaOS::imageListDestroy(list);
    char folderTemplate[] = "/tmp/kova-imagelists-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    // Neither made nor here exists yet, so writeImageLists has to create both folders.
    const std::string dir = std::string(folderTemplate) + "/made/here";
    ASSERT_TRUE(kovahost::writeImageLists(dir, stderr));
    // The colours of twoImages in RGBA order: 0x80102030 comes back as 10 20 30 80.
    const uint8_t expected[2][4] = {{0x10, 0x20, 0x30, 0x80}, {0xA0, 0xB0, 0xC0, 0xFF}};
    for (int i = 0; i < 2; ++i) {
        int w = 0, h = 0;
        const std::vector<uint8_t> rgba = readRgba(dir + "/imagelist-" + std::to_string(number) +
                                                       "-" + std::to_string(i) + ".png",
                                                   &w, &h);
        // Stops here when a file could not be read, since the loops below index all 32 bytes.
        ASSERT_EQ(rgba.size(), 32u) << i;
        EXPECT_EQ(w, 4);
        EXPECT_EQ(h, 2);
        for (size_t p = 0; p < 8; ++p) {
            for (size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(rgba[p * 4 + k], expected[i][k]) << i << " " << p << " " << k;
            }
        }
    }
    // A file that cannot be written is named.
    FILE* err = std::tmpfile();
    // Folders cannot be created under /proc, even by root, so the write is certain to fail.
    EXPECT_FALSE(kovahost::writeImageLists("/proc/no-such-folder", err));
    std::rewind(err);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, err), nullptr);
    // rfind from position 0 is a prefix test; the list number and the rest of the message are left
    // open.
    EXPECT_EQ(std::string(line).rfind("kova host: /proc/no-such-folder/imagelist-", 0), 0u) << line;
    std::fclose(err);
    std::filesystem::remove_all(folderTemplate);
}

} // namespace
