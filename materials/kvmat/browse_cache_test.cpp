/*
 * Runs the browse cache against a simulated dialog and small library files, then checks what the
 * controls show, what the cache holds and how often the library was asked. The bound fixture
 * records its calls in events(), as "list <path>" and "thumbnail <name>", so a count of one shows
 * that a later answer came from the cache. A cache acts as the rollup's when used as constructed,
 * and as the file dialog's once giveImageList has run; only the second kind records files in
 * fileMap. That call must therefore come before the first fillMaterialList.
 */
#include "materials/kvmat/browse_cache.h"

#include "materials/kvmat/testing/kvmat_fixtures.h"
#include "materials/kvmat/testing/thumbnail_pngs.h"
#include "platform/host/custom_image.h"
#include "platform/kova/valloc_testing.h"
#include "platform/os/win32/list_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using kvmatTesting::events;
using kvmatTesting::fixtureFolder;

// Made from a plain integer and used as the key under which SetUp registers the dialog and
// TearDown unregisters it, so both must pass the same value.
const auto kModule = reinterpret_cast<KovaOS::HINSTANCE>(uintptr_t(0x7e570000));
constexpr int kDialog = 900;

// Answers 0 to every message, so the dialog adds no behaviour of its own to what the cache does to
// the controls.
KovaOS::INT_PTR quietProc(KovaOS::HWND, KovaOS::UINT, KovaOS::WPARAM, KovaOS::LPARAM) {
    return 0;
}

// Compares whole strings: the count for "list " plus a path leaves out records of longer paths
// that begin the same way.
int countOf(const std::string& event) {
    return int(std::count(events().begin(), events().end(), event));
}

// A dialog holding the two controls the cache drives, the thumbs fixture bound, and libraries
// written into a scratch folder.
class BrowseCache : public ::testing::Test {
protected:
    // The dialog must be registered before it can be created. The events are cleared last, so that
    // anything recorded while binding the fixture does not enter a test's counts. A failed ASSERT
    // here keeps the test body from running with a null window or function.
    void SetUp() override {
        KovaOS::resetWindows();
        KovaOS::registerDialog(kModule, {kDialog,
                                         280,
                                         160,
                                         true,
                                         u"",
                                         {{kMaterialListId, KovaOS::ControlKind::ListBox, 0, 0, 90,
                                           90, u"", false, u"", KovaOS::LBS_NOTIFY},
                                          {kThumbnailImageId, KovaOS::ControlKind::Static, 95, 0,
                                           90, 90, u"", false, u"CustImage"}}});
        window = KovaOS::createDialogParam(kModule, kDialog, nullptr, quietProc, 0);
        ASSERT_NE(window, nullptr);
        binding.openFolders(fixtureFolder("thumbs").c_str());
        ASSERT_NE(binding.getEncodedThumbnail, nullptr);
        events().clear();
    }
    // Caches are locals of the test bodies, so they are already destroyed when the binding closes
    // here.
    void TearDown() override {
        KovaOS::resetWindows();
        KovaOS::unregisterResources(kModule);
        binding.close();
    }
    // A library of the fixture's form: one "NAME<TAB>KIND<TAB>ARGUMENT" line a material.
    std::string library(const std::string& name, const std::vector<std::string>& lines) {
        // An empty list of lines writes an empty file, which is how the tests get a library
        // without materials. The returned full path is also the text expected in the "list"
        // events.
        std::string text;
        for (const std::string& l : lines) {
            text += l + "\n";
        }
        scratch.write(name, text);
        return scratch.path + "/" + name;
    }
    std::vector<std::string> items() const {
        std::vector<std::string> out;
        const KovaOS::HWND list = KovaOS::getDlgItem(window, kMaterialListId);
        const auto n = KovaOS::sendMessage(list, KovaOS::LB_GETCOUNT, 0, 0);
        for (int i = 0; i < n; ++i) {
            // The length leaves out the terminator, while LB_GETTEXT writes one: a three-letter
            // name needs a buffer of four units, which is then cut back to three.
            const auto length = KovaOS::sendMessage(list, KovaOS::LB_GETTEXTLEN, i, 0);
            std::u16string text(size_t(length) + 1, u'\0');
            KovaOS::sendMessage(list, KovaOS::LB_GETTEXT, i, KovaOS::LPARAM(text.data()));
            text.resize(size_t(length));
            out.emplace_back(text.begin(), text.end()); // the tests' names are ASCII
        }
        return out;
    }
    // Gives -1 when nothing is selected, as for an empty list.
    int selection() const {
        return int(KovaOS::sendMessage(KovaOS::getDlgItem(window, kMaterialListId),
                                       KovaOS::LB_GETCURSEL, 0, 0));
    }
    // The file dialog's set-up of the cache: the image list with a plain default picture.
    void giveImageList(MaterialBrowseCache& cache) {
        // The default picture goes in first and so gets index 0; fetched thumbnails follow from 1.
        // Expected indexes in the tests rest on this order. The bitmap can be deleted after the
        // add because an image list keeps its own copy of the pixels.
        cache.imageList =
            KovaOS::imageListCreate(kThumbnailSize, kThumbnailSize, KovaOS::ILC_COLOR32, 1, 1);
        const std::vector<uint32_t> grey(size_t(kThumbnailSize) * kThumbnailSize, 0xFF808080u);
        const KovaOS::HBITMAP bitmap =
            KovaOS::createBitmap(kThumbnailSize, kThumbnailSize, 1, 32, grey.data());
        cache.defaultImage = KovaOS::imageListAdd(cache.imageList, bitmap, nullptr);
        KovaOS::deleteObject(bitmap);
        cache.hasImageList = true;
    }
    KovaHost::CustImageState shown() const {
        KovaHost::CustImageState state;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(
            KovaHost::custImageState(KovaOS::getDlgItem(window, kThumbnailImageId), &state));
        return state;
    }

    kvmatTesting::ScratchFolder scratch;
    MtlKvmatBinding binding;
    KovaOS::HWND window = nullptr;
};

// Each case builds a new cache without an image list, so no case can be answered from an earlier
// one. A preferred name that matches nothing falls back to row 0: "Blue" differs from "blue" and
// selects "red".
TEST_F(BrowseCache, TheRollupListSelectsThePreferredNameOrTheFirst) {
    const std::string three =
        library("three.kvmat", {"red\tnone\t", "green\tnone\t", "blue\tnone\t", "green\tnone\t"});
    const std::string empty = library("empty.kvmat", {});
    struct Case {
        std::string path;
        const char16_t* preferred;
        const char* answer; // null: none
        int selection;
    };
    const Case cases[] = {
        {three, u"blue", "blue", 2}, {three, u"green", "green", 1}, // the first of two equal names
        {three, u"Blue", "red", 0},                                 // compared byte for byte
        {three, nullptr, "red", 0},  {empty, u"red", nullptr, -1},
        {"", u"red", nullptr, -1}, // a file the library cannot read
    };
    for (const Case& c : cases) {
        MaterialBrowseCache cache(binding.getMaterialList, binding.getEncodedThumbnail);
        Table<CharString> names;
        // This leftover must be gone after the fill, or the table would have one entry more than
        // the list box it is compared with below.
        names.append(CharString("stale"));
        const CharString answer =
            fillMaterialList(cache, window, c.path.c_str(), c.preferred, &names);
        // The pointer is tested because the null string means no selection, which is different
        // from an empty name; "(none)" stands for it on both sides.
        EXPECT_EQ(answer.ptr() ? std::string(answer.c_str()) : std::string("(none)"),
                  c.answer ? c.answer : "(none)")
            << c.path;
        EXPECT_EQ(selection(), c.selection) << c.path;
        std::vector<std::string> table;
        for (const CharString& n : names) {
            table.emplace_back(n.c_str());
        }
        EXPECT_EQ(table, items()) << c.path; // the table mirrors the list
        EXPECT_EQ(cache.names.count(), 0);   // the rollup's table, not the cache's
        EXPECT_EQ(cache.fileMap.count(), 0u);
    }
    // Without the list function every list stays empty.
    MaterialBrowseCache none(nullptr, nullptr);
    EXPECT_EQ(fillMaterialList(none, window, three.c_str(), nullptr, nullptr).ptr(), nullptr);
    EXPECT_TRUE(items().empty());
}

// Covers two pictures that can be shown and six entries that end at the default: text that is no
// picture, no thumbnail, a wrong size, two faulty answers and one that is too large. Failures must
// be remembered just as successes are, or each click would ask the library again.
TEST_F(BrowseCache, ThumbnailsAreDecodedOnceAndFailuresShowTheDefault) {
    const auto eight = kvmatTesting::patternPicture(kThumbnailSize, kThumbnailSize, 8);
    const auto sixteen = kvmatTesting::patternPicture(kThumbnailSize, kThumbnailSize, 16);
    const auto small = kvmatTesting::patternPicture(64, 64, 8);
    ASSERT_TRUE(kvmatTesting::writePng(scratch.path + "/eight.png", eight));
    ASSERT_TRUE(kvmatTesting::writePng(scratch.path + "/sixteen.png", sixteen));
    ASSERT_TRUE(kvmatTesting::writePng(scratch.path + "/small.png", small));
    const std::string path =
        library("thumbs.kvmat",
                {"eight\tpng\teight.png", "sixteen\tpng\tsixteen.png",
                 "garbage\ttext\tnot Base64 at all", "bare\tnone\t", "small\tpng\tsmall.png",
                 "short\tlie\tiVBO", "unreported\tzero\tiVBORw0KGgo=",
                 // Decodes to more than 16 MiB: not decoded at all.
                 "huge\trepeat\t22369624"});
    MaterialBrowseCache cache(binding.getMaterialList, binding.getEncodedThumbnail);
    giveImageList(cache);
    const CharString first = fillMaterialList(cache, window, path.c_str(), nullptr, nullptr);
    ASSERT_EQ(std::string(first.c_str()), "eight");
    EXPECT_EQ(std::string(cache.currentPath.c_str()), path);

    struct Case {
        const char* name;
        int index; // in the image list; 0 is the default
    };
    // Indexes follow the order of first showing: "eight" is added after the default and gets 1,
    // "sixteen" gets 2. Swapping these two rows would swap their indexes.
    const Case cases[] = {{"eight", 1}, {"sixteen", 2}, {"garbage", 0},    {"bare", 0},
                          {"small", 0}, {"short", 0},   {"unreported", 0}, {"huge", 0}};
    // The first round fetches, the second must be served from the recorded indexes, so the event
    // count stays at one in both.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            showThumbnail(cache, window, path.c_str(), c.name);
            const KovaHost::CustImageState state = shown();
            EXPECT_EQ(state.list, cache.imageList);
            EXPECT_EQ(state.index, c.index) << c.name;
            EXPECT_EQ(state.width, kThumbnailSize);
            EXPECT_EQ(state.height, kThumbnailSize);
            // Asked once, whether the picture came or not.
            EXPECT_EQ(countOf(std::string("thumbnail ") + c.name), 1) << c.name;
        }
    }
    // One default and two thumbnails; the six failures add no image, and the second round adds
    // none either.
    EXPECT_EQ(KovaOS::imageListGetImageCount(cache.imageList), 3);
    KovaOS::BitmapRecord image;
    ASSERT_TRUE(KovaOS::imageListImage(cache.imageList, 1, &image));
    EXPECT_EQ(image.pixels, kvmatTesting::expectedPixels(eight));
    // The 16-bit picture's bitmap is made with 32 bits a pixel: its pixels arrive whole.
    ASSERT_TRUE(KovaOS::imageListImage(cache.imageList, 2, &image));
    EXPECT_EQ(image.pixels, kvmatTesting::expectedPixels(sixteen));
    // Sixteen showThumbnail calls for this path did not list the file again, because
    // fillMaterialList had already recorded it.
    EXPECT_EQ(countOf("list " + path), 1);
}

// Goes from a to b and back to a. The first visit shows the library's own answer, duplicates
// included, while the return shows the recorded name map.
TEST_F(BrowseCache, RevisitingAFileListsFromTheCache) {
    const std::string a = library("a.kvmat", {"one\tnone\t", "two\tnone\t", "one\tnone\t"});
    const std::string b = library("b.kvmat", {"three\tnone\t"});
    MaterialBrowseCache cache(binding.getMaterialList, binding.getEncodedThumbnail);
    giveImageList(cache);
    fillMaterialList(cache, window, a.c_str(), nullptr, nullptr);
    EXPECT_EQ(items(), (std::vector<std::string>{"one", "two", "one"}));
    fillMaterialList(cache, window, b.c_str(), nullptr, nullptr);
    EXPECT_EQ(items(), (std::vector<std::string>{"three"}));
    fillMaterialList(cache, window, a.c_str(), u"two", nullptr);
    // From the name map: duplicates kept once, in the map's order.
    std::vector<std::string> again = items();
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, (std::vector<std::string>{"one", "two"}));
    // The row of "two" depends on the map's order, so the selected row is read back as text
    // instead of being compared with a fixed index.
    EXPECT_EQ(items()[size_t(selection())], "two");
    EXPECT_EQ(countOf("list " + a), 1);
    EXPECT_EQ(countOf("list " + b), 1);
    EXPECT_EQ(cache.fileMap.count(), 2u);
}

// The 5000-byte name must be cut to 4095 bytes, and the next name must still be listed. The second
// half checks that a list of 100000 rows is filled and searched to its end.
TEST_F(BrowseCache, LongAndManyNamesAreListed) {
    const std::string longName(5000, 'n');
    std::vector<std::string> lines = {longName + "\tnone\t", "x\tnone\t"};
    MaterialBrowseCache cache(binding.getMaterialList, binding.getEncodedThumbnail);
    giveImageList(cache);
    const std::string path = library("long.kvmat", lines);
    fillMaterialList(cache, window, path.c_str(), nullptr, nullptr);
    ASSERT_EQ(items().size(), 2u);
    EXPECT_EQ(items()[0], longName.substr(0, size_t(kMaxListedNameBytes)));
    // The name is ASCII, so its 4095 bytes are also 4095 UTF-16 units, the unit this field counts
    // in.
    EXPECT_EQ(cache.maxNameLength, kMaxListedNameBytes);

    lines.clear();
    for (int i = 0; i < 100000; ++i) {
        lines.push_back("m" + std::to_string(i) + "\tnone\t");
    }
    const std::string many = library("many.kvmat", lines);
    MaterialBrowseCache rollup(binding.getMaterialList, binding.getEncodedThumbnail);
    // With a null table the names go to the cache's own. The preferred name is the last of 100000,
    // hence row 99999.
    const CharString first = fillMaterialList(rollup, window, many.c_str(), u"m99999", nullptr);
    EXPECT_EQ(std::string(first.c_str()), "m99999");
    EXPECT_EQ(selection(), 99999);
    EXPECT_EQ(rollup.names.count(), 100000);
}

// Compares the live block count before and after a full use of the cache, so one map, name or path
// left behind makes the counts differ.
TEST_F(BrowseCache, DisposalFreesTheMapsAndTheImageList) {
    const std::string path = library("d.kvmat", {"one\tnone\t", "two\tnone\t"});
    // No window: the list box's items would outlive the cache and count. The fixture's records
    // are the program's blocks too, so they are dropped before each count.
    events().reserve(64);
    const size_t lists = KovaOS::liveImageLists();
    auto cycle = [&](int64_t before) {
        MaterialBrowseCache cache(binding.getMaterialList, binding.getEncodedThumbnail);
        giveImageList(cache);
        fillMaterialList(cache, nullptr, path.c_str(), nullptr, nullptr);
        showThumbnail(cache, nullptr, path.c_str(), "two");
        // Asking for a thumbnail of a file that was never listed creates its entry too, which
        // makes the second one in fileMap.
        showThumbnail(cache, nullptr, (path + ".other").c_str(), "x");
        EXPECT_EQ(cache.fileMap.count(), 2u);
        events().clear();
        EXPECT_GT(vallocTesting::figures().liveBlocks, before);
        // Disposed by hand so that the count can be taken while the object still exists. The
        // destructor calls dispose() again, so a second call has to do no harm.
        cache.dispose();
        EXPECT_EQ(cache.imageList, nullptr);
        EXPECT_EQ(cache.fileMap.count(), 0u);
        EXPECT_EQ(KovaOS::liveImageLists(), lists);
        return vallocTesting::figures().liveBlocks;
    };
    cycle(0); // first uses of the layers keep what they keep
    events().clear();
    // Taken after the warm-up cycle and with the events cleared; the next cycle must return to
    // exactly this number.
    const int64_t blocks = vallocTesting::figures().liveBlocks;
    EXPECT_EQ(cycle(blocks), blocks);
}

} // namespace
