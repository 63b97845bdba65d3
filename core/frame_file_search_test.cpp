/*
 * Tests the template functions and the disk search built on them. The FrameSequenceEdges tests use
 * tables of inputs and expected results and touch no files; they cover expansion, number
 * formatting, extensions and reading a frame back from a name. The on-disk tests create files in a
 * folder of their own and look at what findFrameFile leaves in foundPath and foundFrame. The last
 * one records each offer and compares the sequence with a simpler walk over listDirectory.
 */
#include "core/file_list.h"
#include "core/frame_file_search.h"
#include "core/frame_sequence.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace KUtils;

namespace {

std::string text(const CharString& s) {
    return s.c_str();
}

} // namespace

TEST(FrameSequenceEdges, ExpandsEveryFieldForm) {
    struct Case {
        const char* pattern;
        int frame;
        const char* replacement;
        const char* expected;
    };
    // The cases fix several limits. A width is capped at 12, so fifteen '#' give 000000000001, and
    // the sign counts towards it, as in -007. A number wider than its field stays whole. INT_MAX
    // inserts the replacement, cut to 15 characters, and INT_MIN inserts nothing. The '#' fields
    // of a folder name stay as they are.
    const Case cases[] = {
        {"D:/seq.b/shot_####.kvscene", 7, "", "D:/seq.b/shot_0007.kvscene"},
        {"D:/seq.b/shot_####.kvscene", INT_MAX, "*", "D:/seq.b/shot_*.kvscene"},
        {"a_%04d.kvscene", 12, "", "a_0012.kvscene"},
        {"a_%4d.kvscene", 12, "", "a_  12.kvscene"},
        {"a_%d.kvscene", -3, "", "a_-3.kvscene"},
        {"a_###############.kvscene", 1, "", "a_000000000001.kvscene"},
        {"100%%_#.kvscene", 3, "", "100%%_3.kvscene"},
        {"a_<frame04>.kvscene", 5, "", "a_0005.kvscene"},
        {"a_<frame4>.kvscene", 5, "", "a_   5.kvscene"},
        {"a_<frame>.kvscene", 5, "", "a_5.kvscene"},
        {"a_<Frame>.kvscene", 5, "", "a_<Frame>.kvscene"},
        {"c:\\cache\\fire_####.ixt", 7, "", "c:\\cache\\fire_0007.ixt"},
        {"c:\\cache\\fire_####.ixt", -7, "", "c:\\cache\\fire_-007.ixt"},
        {"c:\\cache\\fire_####.ixt", 123456, "", "c:\\cache\\fire_123456.ixt"},
        {"fire_%u.ixt", -1, "", "fire_4294967295.ixt"},
        {"fire_%U.ixt", INT_MIN, "", "fire_.ixt"},
        {"fire_%05d_<frame03>_##.ixt", INT_MIN, "", "fire___.ixt"},
        {"c:\\shot_##\\fire.ixt", 4, "", "c:\\shot_##\\fire.ixt"},
        {"f_%013d.x", 1, "", "f_000000000001.x"},
        {"f_%99d.x", 1, "", "f_           1.x"},
        {"f_<frame099>.x", -1, "", "f_-00000000001.x"},
        {"f_%i_%I_%D.x", 9, "", "f_9_9_9.x"},
        {"f_####.x", INT_MAX, "0123456789abcdefgh", "f_0123456789abcde.x"},
        {"f_####.x", INT_MAX, nullptr, "f_.x"},
        {nullptr, 1, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(expandFramePattern(c.pattern, c.frame, c.replacement)), c.expected)
            << (c.pattern ? c.pattern : "(null)") << " " << c.frame;
    }
}

TEST(FrameSequenceEdges, HostileTemplatesGiveBoundedResults) {
    struct Case {
        std::string pattern;
        int frame;
        std::string expected;
    };
    // Widths too long for an int still end up as 12, and fields that break off are copied
    // unchanged. In "%%%d" the first two signs form a pair, so the third opens the field and the
    // result is "%%1".
    const Case cases[] = {
        {std::string(10000, '#'), 7, "000000000007"},
        {"%999999999d", 7, "           7"},
        {"%99999999999999999999999999d", -7, "          -7"},
        {"<frame0999999999>", 7, "000000000007"},
        {"a%", 1, "a%"},
        {"a<", 1, "a<"},
        {"a<frame", 1, "a<frame"},
        {"a<frame12", 1, "a<frame12"},
        {"%%%", 1, "%%%"},
        {"%%%d", 1, "%%1"},
        {"%0", 1, "%0"},
        {"%x%5", 1, "%x%5"},
        {std::string(10000, '#'), INT_MIN, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(expandFramePattern(c.pattern.c_str(), c.frame, "")), c.expected)
            << c.pattern.substr(0, 40);
    }
}

TEST(FrameSequenceEdges, FormatsFrameNumbers) {
    struct Case {
        int value;
        int width;
        bool zeroPad;
        const char* expected;
    };
    // Zeros go between the sign and the digits, while spaces go before the sign. INT_MIN, whose
    // negation does not fit an int, gives an empty text and length 0.
    const Case cases[] = {
        {-42, 5, true, "-0042"},
        {-42, 5, false, "  -42"},
        {42, 0, false, "42"},
        {0, 0, true, "0"},
        {7, 1, true, "7"},
        {INT_MIN, 4, true, ""},
        {INT_MAX, 12, true, "002147483647"},
        {-INT_MAX, 12, false, " -2147483647"},
        {5, 99, true, "000000000005"},
        {5, -3, false, "5"},
    };
    for (const Case& c : cases) {
        // The widest result has 12 characters plus the terminator.
        char buffer[16];
        const int length = formatFrameNumber(c.value, buffer, c.width, c.zeroPad);
        EXPECT_STREQ(buffer, c.expected) << c.value << " " << c.width;
        EXPECT_EQ(length, int(std::string(c.expected).size()));
    }
}

TEST(FrameSequenceEdges, ExtensionsAndPatternTests) {
    // The extension is the lower-cased text after the last dot of the whole path, so a dot in a
    // folder name counts when the file name has none.
    EXPECT_EQ(text(getFileExtension("D:/v.2/File")), "2/file");
    EXPECT_EQ(text(getFileExtension("c:\\my.dir\\file")), "dir\\file");
    EXPECT_EQ(text(getFileExtension("shot.KvScene")), "kvscene");
    EXPECT_EQ(text(getFileExtension("noext")), "");
    EXPECT_EQ(text(getFileExtension(nullptr)), "");

    struct Case {
        const char* path;
        bool expected;
    };
    // A field in a folder name makes the path a pattern, although expansion leaves that field
    // alone. In "100%%d" the doubled sign is used up as a pair, so no field is left.
    const Case cases[] = {
        {"fire_####.ixt", true},    {"c:\\shot_##\\fire.ixt", true},
        {"fire_%d.ixt", true},      {"fire_%04u.ixt", true},
        {"fire_<frame>.ixt", true}, {"fire_<frame03>.ixt", true},
        {"100%%d.ixt", false},      {"fire_<Frame>.ixt", false},
        {"fire_%x.ixt", false},     {"fire.ixt", false},
        {nullptr, false},           {"#", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isFramePattern(c.path), c.expected) << (c.path ? c.path : "(null)");
    }
}

TEST(FrameSequenceEdges, FrameNumbersOfNames) {
    struct Case {
        const char* name;
        int start;
        int end;
        int frame;
    };
    // start and end are zero-based and inclusive, and a minus sign belongs to the field: in
    // "fire_-5.ixt" it spans 5 to 6. A number beyond the int range still has its position
    // reported, but its frame is INT_MAX, the same as for a name without a number.
    const Case cases[] = {
        {"c:\\ver.2\\fire", -1, -1, INT_MAX},
        {"fire_-5.ixt", 5, 6, -5},
        {"fire12abc.ixt", 4, 5, 12},
        {"c:\\c\\fire_0012.ixt", 10, 13, 12},
        {"c:\\c7\\fire.ixt", -1, -1, INT_MAX},
        {"fire", -1, -1, INT_MAX},
        {"7.ixt", 0, 0, 7},
        {"f_99999999999.ixt", 2, 12, INT_MAX},
        {"f_-2147483648.ixt", 2, 12, INT_MIN},
    };
    for (const Case& c : cases) {
        int start = 0;
        int end = 0;
        findFrameNumberField(c.name, &start, &end);
        EXPECT_EQ(start, c.start) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_EQ(frameNumberOfFile(c.name), c.frame) << c.name;
    }
}

TEST(FrameSequenceEdges, FramesFromWildcardMatches) {
    struct Case {
        const char* file;
        const char* wildcard;
        int frame;
    };
    // Where the wildcard has several stars, their numbers must agree: a3_b3 gives 3, a3_b4 gives
    // none. Names are compared with case, but the folders may differ, as in the last case.
    const Case cases[] = {
        {"c:\\c\\fire_0012.ixt", "c:\\c\\fire_*.ixt", 12},
        {"c:\\c\\fire_ab.ixt", "c:\\c\\fire_*.ixt", INT_MAX},
        {"c:\\c\\fire_-007.ixt", "c:\\c\\fire_*.ixt", -7},
        {"c:\\c\\a3_b3.ixt", "c:\\c\\a*_b*.ixt", 3},
        {"c:\\c\\a3_b4.ixt", "c:\\c\\a*_b*.ixt", INT_MAX},
        {"c:\\c\\FIRE_0001.IXT", "c:\\c\\fire_*.ixt", INT_MAX},
        {"fire_0001", "fire_*.ixt", INT_MAX},
        {"c:\\c\\fire.ixt", "c:\\c\\fire.ixt", INT_MAX},
        {"x\\fire_99999999999.ixt", "x\\fire_*.ixt", INT_MAX},
        {"other/7/fire_3.ixt", "cache/fire_*.ixt", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frameFromWildcardMatch(c.file, c.wildcard), c.frame) << c.file;
    }
}

TEST(FrameSequenceEdges, OffersKeepTheBestFile) {
    FrameFileSearch nearest(10, 0);
    EXPECT_EQ(nearest.offerFile(INT_MAX, "none"), INT_MAX);
    EXPECT_TRUE(nearest.foundPath.isEmpty());
    // Frames 8 and 12 are both 2 away from 10, so the first offer stays; 9 is only 1 away and
    // replaces it, and the second file of frame 9 changes nothing.
    nearest.offerFile(8, "f8");
    nearest.offerFile(12, "f12");
    EXPECT_EQ(text(nearest.foundPath), "f8");
    nearest.offerFile(9, "f9");
    nearest.offerFile(9, "f9b");
    EXPECT_EQ(text(nearest.foundPath), "f9");
    EXPECT_EQ(nearest.foundFrame, 9);

    FrameFileSearch exact(5, 1);
    exact.offerFile(4, "f4");
    EXPECT_TRUE(exact.foundPath.isEmpty());
    // A rejected offer leaves the unset value in place.
    EXPECT_EQ(exact.foundFrame, INT_MIN);
    exact.offerFile(5, "f5");
    EXPECT_EQ(text(exact.foundPath), "f5");

    const FrameFileSearch defaults;
    EXPECT_EQ(defaults.wantedFrame, INT_MIN);
    EXPECT_EQ(defaults.foundFrame, INT_MIN);
    EXPECT_EQ(defaults.exact, 1);
}

namespace {

// Gives each test an empty folder and removes it afterwards.
class FrameFileSearchOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's folders.
        m_root = std::filesystem::path(::testing::TempDir()) /
                 ("kova_frames_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
    }
    void TearDown() override {
        std::error_code ignored;
        // A folder without permissions cannot be listed, so its rights come back before remove_all
        // descends into it. The error codes keep a failed clean-up from throwing.
        if (std::filesystem::exists(m_root / "locked", ignored)) {
            std::filesystem::permissions(m_root / "locked", std::filesystem::perms::owner_all,
                                         ignored);
        }
        std::filesystem::remove_all(m_root, ignored);
    }
    std::string touch(const std::string& name) {
        const std::string path = (m_root / name).string();
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the path is returned.
        std::ofstream(path) << "x";
        return path;
    }
    std::string at(const std::string& name) const { return (m_root / name).string(); }

    std::filesystem::path m_root;
};

// A search as the scene object makes it: the nearest existing frame.
std::string nearestFile(const std::string& pattern, int wanted, int mode) {
    FrameFileSearch search(wanted, 0);
    // The return value is dropped; callers tell a failed search by the empty text.
    search.findFrameFile(pattern.c_str(), mode);
    return search.foundPath.c_str();
}

} // namespace

TEST_F(FrameFileSearchOnDisk, FindsTheNearestFrame) {
    touch("shot_0003.kvscene");
    touch("shot_0007.kvscene");
    touch("shot_0012.kvscene");
    touch("other.kvscene");
    const std::string pattern = at("shot_####.kvscene");
    EXPECT_EQ(nearestFile(pattern, 0, 0), at("shot_0003.kvscene"));
    EXPECT_EQ(nearestFile(pattern, 0, 1), at("shot_0003.kvscene"));
    // Frame 7 is 2 away from 9 and frame 12 is 3 away; for 10 in the next check it is the other
    // way round.
    EXPECT_EQ(nearestFile(pattern, 9, 1), at("shot_0007.kvscene"));
    EXPECT_EQ(nearestFile(pattern, 10, -1), at("shot_0012.kvscene"));

    FrameFileSearch exact(7, 1);
    EXPECT_TRUE(exact.findFrameFile(pattern.c_str(), 2));
    EXPECT_EQ(text(exact.foundPath), at("shot_0007.kvscene"));
    EXPECT_EQ(exact.foundFrame, 7);
    FrameFileSearch missing(8, 1);
    // In mode 2 the call answers true even when the file is absent, so only foundPath shows the
    // miss.
    EXPECT_TRUE(missing.findFrameFile(pattern.c_str(), 2));
    EXPECT_TRUE(missing.foundPath.isEmpty());
}

TEST_F(FrameFileSearchOnDisk, EqualDistanceKeepsTheEarlierFile) {
    touch("fire_0008.ixt");
    touch("fire_0012.ixt");
    // Both files are 2 frames away, so the result rests on the search reporting fire_0008.ixt
    // first.
    EXPECT_EQ(nearestFile(at("fire_####.ixt"), 10, 1), at("fire_0008.ixt"));
}

TEST_F(FrameFileSearchOnDisk, NativeCacheFilesWithoutPadding) {
    touch("fire_5.ixt");
    touch("fire_7.ixt");
    const std::string pattern = at("fire_####.ixt");
    // Two files are needed here, since a lone match would be accepted unchecked. Frame 5 expands
    // to fire_0005.ixt, which neither file is called, so the answer comes from the second walk.
    EXPECT_EQ(nearestFile(pattern, 5, 1), at("fire_5.ixt"));
    EXPECT_EQ(nearestFile(pattern, 7, 1), at("fire_7.ixt"));
    // A padded file that passes the check comes first; the single-'#' names are tried only
    // when nothing was found.
    touch("fire_0009.ixt");
    // Frame 9 is 4 away and fire_5.ixt is exact, yet the padded name wins because it already
    // filled foundPath.
    EXPECT_EQ(nearestFile(pattern, 5, 1), at("fire_0009.ixt"));
    FrameFileSearch exact(5, 1);
    // Mode 2 lists the literal name fire_0005.ixt, which does not match fire_5.ixt.
    EXPECT_TRUE(exact.findFrameFile(pattern.c_str(), 2));
    EXPECT_TRUE(exact.foundPath.isEmpty());
    // Not for other extensions.
    touch("geo_5.kvscene");
    touch("geo_7.kvscene");
    EXPECT_EQ(nearestFile(at("geo_####.kvscene"), 5, 1), "");
}

TEST_F(FrameFileSearchOnDisk, DifferentlyCasedNamesAreNotOffered) {
    touch("FIRE_0001.KVX");
    touch("fire_0002.kvx");
    // FIRE_0001.KVX carries the wanted number, so a comparison that ignored case would answer it
    // instead of frame 2.
    EXPECT_EQ(nearestFile(at("fire_####.kvx"), 1, 1), at("fire_0002.kvx"));
    // Mode 0 takes the wildcard's frame without the re-expansion check, but the frame still
    // comes from comparing the names byte for byte.
    EXPECT_EQ(nearestFile(at("fire_####.kvx"), 1, 0), at("fire_0002.kvx"));
}

TEST_F(FrameFileSearchOnDisk, PlainNamesAndMissingFolders) {
    touch("plain.kvscene");
    FrameFileSearch search(0, 0);
    EXPECT_TRUE(search.findFrameFile(at("plain.kvscene").c_str(), 0));
    EXPECT_EQ(text(search.foundPath), at("plain.kvscene"));
    // The same object is used again on purpose: the path found before must be gone after a failed
    // search.
    EXPECT_FALSE(search.findFrameFile(at("absent.kvscene").c_str(), 0));
    EXPECT_TRUE(search.foundPath.isEmpty());
    EXPECT_FALSE(search.findFrameFile(nullptr, 0));
    EXPECT_FALSE(search.findFrameFile(at("nowhere/shot_####.kvscene").c_str(), 1));
    // A '*' in a folder part is not expanded, so this folder does not exist for the search.
    EXPECT_FALSE(search.findFrameFile(at("*/shot_####.kvscene").c_str(), 1));
    EXPECT_FALSE(search.findFrameFile(at("shot_####.kvscene").c_str(), 0));
    EXPECT_TRUE(search.foundPath.isEmpty());
}

TEST_F(FrameFileSearchOnDisk, UnreadableFolderFindsNothing) {
    std::filesystem::create_directories(m_root / "locked");
    // The file must exist before the folder is locked, otherwise an empty result would prove
    // nothing.
    touch("locked/shot_0001.kvscene");
    std::filesystem::permissions(m_root / "locked", std::filesystem::perms::none);
    // An account such as root can write here in spite of the permissions, and the search would
    // then find the file.
    if (std::ofstream(at("locked/probe"))) {
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    }
    EXPECT_EQ(nearestFile(at("locked/shot_####.kvscene"), 1, 1), "");
}

TEST_F(FrameFileSearchOnDisk, ListsManyFilesOnce) {
    for (int i = 0; i < 3000; ++i) {
        // Built by appending: GCC 12's -Wrestrict misreads "literal" + std::string at -O2.
        std::string name("n");
        name += std::to_string(i);
        name += ".dat";
        touch(name);
    }
    touch("shot_0040.kvscene");
    StringList listed;
    EXPECT_TRUE(listFilesMatching(at("*.dat").c_str(), listed));
    // shot_0040.kvscene lies in the same folder and must not be counted.
    EXPECT_EQ(listed.count(), 3000);
    EXPECT_EQ(nearestFile(at("shot_####.kvscene"), 0, 1), at("shot_0040.kvscene"));
}

TEST_F(FrameFileSearchOnDisk, FolderOfAHundredThousandFiles) {
    // A render farm's flat cache folder: the search must list it once and still pick the
    // nearest frame among the few files that belong to the sequence.
    for (int i = 0; i < 100000; ++i) {
        std::string name("c"); // appended, as above
        name += std::to_string(i);
        name += ".tmp";
        const std::string path = at(name);
        // An empty file is enough, since the search goes by names alone.
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }
    touch("shot_0070.kvscene");
    touch("shot_0900.kvscene");
    // Frame 70 is 30 away from 100 and frame 900 is 800 away.
    EXPECT_EQ(nearestFile(at("shot_####.kvscene"), 100, 1), at("shot_0070.kvscene"));
    EXPECT_EQ(nearestFile(at("shot_####.kvscene"), 100, 0), at("shot_0070.kvscene"));
    // The folder is full but no name fits this template, so nothing may be picked from the other
    // files.
    EXPECT_EQ(nearestFile(at("miss_####.kvscene"), 100, 1), "");
}

namespace {

// Every offer a search makes, in order.
class RecordingSearch final : public FrameFileSearch {
public:
    RecordingSearch(int wanted, int exactFlag) : FrameFileSearch(wanted, exactFlag) {}
    int offerFile(int frame, const char* path) override {
        // Recorded before the base class decides, so offers that it turns down are in the list
        // too.
        offers.push_back({frame, path});
        return FrameFileSearch::offerFile(frame, path);
    }
    std::vector<std::pair<int, std::string>> offers;
};

// The plain path: the listed paths of the wildcard, each offered as the search's rules say.
std::vector<std::pair<int, std::string>> plainOffers(const std::string& pattern, int wanted,
                                                     int mode) {
    // Built in the same way as in findFrameFile, so both sides list the same entries.
    const CharString wildcard = mode == 2 ? expandFramePattern(pattern.c_str(), wanted, "")
                                          : expandFramePattern(pattern.c_str(), kNoFrame, "*");
    StringList files;
    listDirectory(&files, wildcard.c_str());
    std::vector<std::pair<int, std::string>> offers;
    for (int i = 0; i < files.count(); ++i) {
        const std::string file = files.get(i);
        const int frame =
            mode == 2 ? wanted : frameFromWildcardMatch(file.c_str(), wildcard.c_str());
        if (frame == kNoFrame) {
            continue;
        }
        // The count of one stands for the search's rule that a lone match needs no expansion
        // check. In mode 2 the check holds by itself when the listed name is the expanded one.
        if (mode == 0 || files.count() == 1 ||
            text(expandFramePattern(pattern.c_str(), frame, "")) == file) {
            offers.push_back({frame, file});
        }
    }
    return offers;
}

} // namespace

// Random folders of frame files (padded, unpadded, negative, differently cased, foreign names)
// get the offers, in order, that listing the folder and walking the list gives.
TEST_F(FrameFileSearchOnDisk, OffersFollowTheListingOfTheFolder) {
    std::mt19937 random(66);
    // The forms differ in what stops them: five-digit padding fails the expansion check, the
    // capital S fails the name comparison, and the .bak and x names do not fit the wildcard.
    const char* forms[] = {"shot_%04d.kvscene", "shot_%d.kvscene",       "Shot_%04d.kvscene",
                           "shot_%05d.kvscene", "shot_%04d.kvscene.bak", "x%d.kvscene"};
    for (int i = 0; i < 300; ++i) {
        char name[64];
        // Frames run from -20 to 379. A name drawn twice is written again, so the folder may hold
        // fewer than 300 files.
        std::snprintf(name, sizeof name, forms[random() % 6], int(random() % 400) - 20);
        touch(name);
    }
    // A '*' may also stand for nothing or for text that is not a plain number; both sides must
    // treat these names alike.
    touch("shot_.kvscene");
    touch("shot_12a.kvscene");
    const std::string pattern = at("shot_####.kvscene");
    for (const int mode : {0, 1, 2}) {
        // One wanted frame is negative and 399 lies beyond the last frame that can be drawn.
        for (const int wanted : {-5, 0, 37, 399}) {
            RecordingSearch search(wanted, 0);
            search.findFrameFile(pattern.c_str(), mode);
            // The order of the offers counts as well, since it settles ties. The extension here is
            // kvscene, so the unpadded second walk stays out and plainOffers needs no counterpart
            // for it.
            EXPECT_EQ(search.offers, plainOffers(pattern, wanted, mode))
                << "mode " << mode << " frame " << wanted;
        }
    }
}
