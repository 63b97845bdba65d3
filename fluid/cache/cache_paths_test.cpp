/*
 * Exercises the cache path functions on plain strings, on files created in a temporary folder and
 * on environment variables set for the test. The tables hold input beside expected text, and each
 * failure prints the input it came from. Deletion is checked both through a pattern search and by
 * offering a file directly.
 */
#include "fluid/cache/cache_paths.h"
#include "fluid/cache/testing/temp_folder.h"
#include "fluid/util/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using TempDir = cacheTesting::TempFolder;

} // namespace

TEST(CachePaths, FramePatterns) {
    struct Case {
        const char* path;
        const char* mode0;
        const char* mode1;
        // Expected for mode 7, which stands for the modes that drop the number.
        const char* other;
    };
    // "0012" is zero-padded, so its four characters give "####" and the tag "04"; "12" is not, so
    // it gives a single '#' and the tag "2".
    const Case cases[] = {
        {"/c/fire_0012.ixt", "/c/fire_####.ixt", "/c/fire_<frame04>.ixt", "/c/fire_.ixt"},
        {"fire_12.ixt", "fire_#.ixt", "fire_<frame2>.ixt", "fire_.ixt"},
        {"fire-007.ixt", "fire####.ixt", "fire<frame04>.ixt", "fire.ixt"}, // '-' is a sign
        {"fire.ixt", "fire.ixt", "fire.ixt", "fire.ixt"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(makeFramePattern(c.path, 0).c_str(), c.mode0) << c.path;
        EXPECT_STREQ(makeFramePattern(c.path, 1).c_str(), c.mode1) << c.path;
        EXPECT_STREQ(makeFramePattern(c.path, 7).c_str(), c.other) << c.path;
    }
    // A null path comes back as an empty string, not as an error.
    EXPECT_STREQ(makeFramePattern(nullptr, 0).c_str(), "");
}

TEST(CachePaths, FrameRangeAndShortestSequence) {
    TempDir d;
    const std::string one = d.touch("solo_0005.ixt");
    // A single frame makes the smallest and largest number equal, so the path itself is returned.
    EXPECT_STREQ(findCacheFrameRange(one.c_str()).c_str(), one.c_str());
    const std::string a = d.touch("fire_0001.ixt");
    d.touch("fire_0003.ixt");
    // Frames 1 and 3 are enough for the pattern; the gap at 2 does not matter.
    EXPECT_STREQ(findCacheFrameRange(a.c_str()).c_str(), (d.path / "fire_####.ixt").c_str());
    d.touch("longer_name_0001.vdb");
    d.touch("sm_01.vdb");
    const std::string folder = d.path.string() + "/";
    // "sm_##.vdb" has 9 characters against 20 for "longer_name_####.vdb"; the .ixt files do not
    // take part.
    EXPECT_STREQ(findShortestFileWithExtension(folder.c_str(), "vdb").c_str(),
                 (folder + "sm_##.vdb").c_str());
    EXPECT_STREQ(findShortestFileWithExtension(folder.c_str(), "f3d").c_str(), "");
}

TEST(CachePaths, EnvironmentMacros) {
    setenv("KOVA_TEST_A", "x", 1);
    // Unset explicitly, so that a value from the surrounding environment cannot change the
    // expected empty replacement.
    unsetenv("KOVA_TEST_B");
    struct Case {
        const char* in;
        const char* out;
    };
    // Beside plain replacement these cover an undefined variable, a ')' ahead of the macro, one
    // macro used twice and a macro that is not closed.
    const Case cases[] = {
        {"$env(KOVA_TEST_A)$env(KOVA_TEST_B)", "x"},
        {"a)b/$env(KOVA_TEST_A)/c", "a)b/x/c"},
        {"/$env(KOVA_TEST_A)/$env(KOVA_TEST_A)", "/x/x"},
        {"$env(KOVA_TEST_A", "$env(KOVA_TEST_A"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(expandEnvironmentMacros(c.in).c_str(), c.out) << c.in;
    }
    // A value holding its own macro stops, with the warning, in bounded size.
    setenv("KOVA_TEST_SELF", "[$env(KOVA_TEST_SELF)]", 1);
    fluidTesting::LogCapture log;
    const TRNUtils::TrnString r = expandEnvironmentMacros("$env(KOVA_TEST_SELF)");
    // Each replacement adds two brackets around the 20-character macro, so 64 of them end at 148
    // characters: the count stops this case, not the length.
    EXPECT_LT(r.length(), 40000);
    // The warning quotes the path as it was passed in, not the grown text, and comes once.
    EXPECT_EQ(log.occurrences("[WARNING] Environment macros in \"$env(KOVA_TEST_SELF)\" are not "
                              "expanded further\n"),
              1);
    unsetenv("KOVA_TEST_SELF");
    unsetenv("KOVA_TEST_A");
}

TEST(CachePaths, NetworkPaths) {
    struct Case {
        const char* path;
        bool unc;
    };
    // The one-character and empty paths check that the second character is not read when there is
    // none.
    for (Case c : {Case{"//a", true},
                   {"\\\\a", true},
                   {"/a", false},
                   {"a", false},
                   {"/", false},
                   {"", false}}) {
        EXPECT_EQ(isUncPath(c.path), c.unc) << c.path;
        EXPECT_EQ(toUniversalPath(c.path), c.unc) << c.path;
    }
    EXPECT_FALSE(isUncPath(nullptr));
}

TEST(CachePaths, EraseFilesKeepsFilesWithoutAFrameNumber) {
    TempDir d;
    d.touch("smoke_0001.ixt");
    d.touch("smoke_0002.ixt");
    d.touch("smoke_backup.ixt");
    TorvaneEnum::EraseFiles erase;
    // The search hands the matching files to offerFile, which does the deleting.
    erase.findFrameFile((d.path / "smoke_####.ixt").c_str(), -1);
    EXPECT_FALSE(fs::exists(d.path / "smoke_0001.ixt"));
    EXPECT_FALSE(fs::exists(d.path / "smoke_0002.ixt"));
    EXPECT_TRUE(fs::exists(d.path / "smoke_backup.ixt"));
    // Offered directly with no parsed number, the file is kept too.
    EXPECT_EQ(erase.offerFile(INT_MAX, (d.path / "smoke_backup.ixt").c_str()), 0);
    EXPECT_TRUE(fs::exists(d.path / "smoke_backup.ixt"));
}
