#include "fluid/cache/frame_file_lookup.h"

#include "fluid/cache/testing/temp_folder.h"
#include "platform/os/clock_testing.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

using namespace CacheIO;

namespace {

// A folder of frame files; the kept listings are forgotten around each test.
struct Folder : cacheTesting::TempFolder {
    Folder() : TempFolder("frame_lookup") { forgetFrameFileListings(); }
    ~Folder() { forgetFrameFileListings(); }
    // Sets the folder's modification time, as a coarse file-system clock would leave it.
    void stamp(time_t seconds) const { ASSERT_TRUE(setTime(seconds)); }
    std::string pattern(const char* name = "fire_####.ixt") const { return (path / name).string(); }
};

struct Outcome {
    bool answer;
    std::string path;
    int32_t frame;
};

Outcome searched(const std::string& pattern, int frame, bool exact, int mode) {
    TorvaneEnum::EnumFiles s(frame, exact);
    const bool a = s.findFrameFile(pattern.c_str(), mode);
    return {a, s.foundPath.c_str(), s.foundFrame};
}

Outcome lookedUp(const std::string& pattern, int frame, bool exact, int mode,
                 FoundFileStamp* stamp = nullptr) {
    TorvaneEnum::EnumFiles s(frame, exact);
    const bool a = lookUpFrameFile(s, pattern.c_str(), mode, stamp);
    return {a, s.foundPath.c_str(), s.foundFrame};
}

void expectSame(const Outcome& a, const Outcome& b, int frame) {
    EXPECT_EQ(a.answer, b.answer) << frame;
    EXPECT_EQ(a.path, b.path) << frame;
    EXPECT_EQ(a.frame, b.frame) << frame;
}

} // namespace

// Every wanted frame, exact and nearest, twice (the second time from the kept listing), gives
// the search's own outcome: ties go to the lower frame, gaps, both ends, missing frames, a
// template with other files beside it and the unpadded names of native caches.
TEST(FrameFileLookup, AnswersAsTheSearch) {
    Folder f;
    for (const char* name : {"fire_0002.ixt", "fire_0004.ixt", "fire_0005.ixt", "fire_0009.ixt",
                             "fire_backup.ixt", "smoke_0003.ixt", "fire_0004.vdb"}) {
        f.touch(name);
    }
    f.touch("bare_3.ixt");
    f.touch("bare_12.ixt");
    f.stamp(std::time(nullptr) - 3600); // settled: listings are kept
    const std::vector<std::string> patterns = {f.pattern(), f.pattern("bare_####.ixt"),
                                               f.pattern("none_####.ixt"),
                                               f.pattern("fire_####.vdb")};
    for (const std::string& p : patterns) {
        SCOPED_TRACE(p);
        for (int pass = 0; pass < 2; ++pass) {
            for (int frame : {-3, 0, 2, 3, 4, 6, 7, 8, 9, 10, 12, 40}) {
                expectSame(lookedUp(p, frame, false, 1), searched(p, frame, false, 1), frame);
                expectSame(lookedUp(p, frame, true, 2), searched(p, frame, true, 2), frame);
                expectSame(lookedUp(p, frame, true, 1), searched(p, frame, true, 1), frame);
            }
        }
    }
    // The exact lookup hands back the examination of the file it found.
    FoundFileStamp stamp;
    EXPECT_EQ(lookedUp(f.pattern(), 4, true, 2, &stamp).path, (f.path / "fire_0004.ixt").string());
    EXPECT_TRUE(stamp.known);
    EXPECT_EQ(stamp.size, 0);
    EXPECT_GT(stamp.timeNs, 0);
    lookedUp(f.pattern(), 3, true, 2, &stamp);
    EXPECT_FALSE(stamp.known);
}

// The exact shortcut over templates and frames interleaved (more than the names a thread keeps,
// so kept names are both reused and dropped), three times: the named file when it exists,
// null where the search must decide; a file removed or added between passes is seen.
TEST(FrameFileLookup, ExactShortcutNamesTheFileOrLeavesItToTheSearch) {
    Folder f;
    for (const char* name : {"fire_0002.ixt", "fire_0004.ixt", "bare_3.ixt", "fire_0004.vdb"}) {
        f.touch(name);
    }
    struct Case {
        std::string pattern;
        bool shortcut; // a plain template with a frame field
    };
    const Case cases[] = {
        {f.pattern(), true},
        {f.pattern("bare_####.ixt"), true},
        {f.pattern("fire_####.vdb"), true},
        {f.pattern("none_####.ixt"), true},
        {f.pattern("fire_*_####.ixt"), false},
        {f.pattern("fi?e_####.ixt"), false},
        {f.pattern("fire_0004.ixt"), false},
    };
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 2) {
            f.remove("fire_0004.ixt");
            f.touch("fire_0003.ixt");
        }
        for (int frame : {2, 3, 4, 5}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.pattern + " frame " + std::to_string(frame) + " pass " +
                             std::to_string(pass));
                const Outcome s = searched(c.pattern, frame, true, 2);
                const bool exists = s.answer && !s.path.empty() && s.frame == frame;
                for (int again = 0; again < 2; ++again) {
                    FoundFileStamp stamp;
                    const char* name = findExactFrameFile(c.pattern.c_str(), frame, stamp);
                    if (c.shortcut && exists) {
                        ASSERT_NE(name, nullptr);
                        EXPECT_EQ(std::string(name), s.path);
                        EXPECT_TRUE(stamp.known);
                    } else {
                        EXPECT_EQ(name, nullptr);
                        EXPECT_FALSE(stamp.known);
                    }
                }
            }
        }
    }
    // A kept name is examined afresh each time.
    FoundFileStamp stamp;
    const std::string file = (f.path / "fire_0002.ixt").string();
    ASSERT_NE(findExactFrameFile(f.pattern().c_str(), 2, stamp), nullptr);
    f.remove("fire_0002.ixt");
    EXPECT_EQ(findExactFrameFile(f.pattern().c_str(), 2, stamp), nullptr);
    EXPECT_FALSE(stamp.known);
    f.touch("fire_0002.ixt");
    const char* again = findExactFrameFile(f.pattern().c_str(), 2, stamp);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again), file);
    EXPECT_TRUE(stamp.known);
    EXPECT_EQ(findExactFrameFile(f.pattern().c_str(), KUtils::kNoFrame, stamp), nullptr);
    EXPECT_EQ(findExactFrameFile(nullptr, 2, stamp), nullptr);
}

// Files that appear or disappear between lookups are seen: they change the folder's time.
// Where two changes leave the folder one time (a coarse clock), a listing taken within the
// second after is not kept.
TEST(FrameFileLookup, FolderChangesBetweenLookups) {
    Folder f;
    f.touch("fire_0010.ixt");
    f.stamp(std::time(nullptr) - 3600);
    const std::string p = f.pattern();
    EXPECT_EQ(lookedUp(p, 3, false, 1).frame, 10);
    f.touch("fire_0004.ixt");
    EXPECT_EQ(lookedUp(p, 3, false, 1).frame, 4);
    f.remove("fire_0004.ixt");
    EXPECT_EQ(lookedUp(p, 3, false, 1).frame, 10);
    f.remove("fire_0010.ixt");
    expectSame(lookedUp(p, 3, false, 1), searched(p, 3, false, 1), 3);

    // Both changes stamped with one second, the listing taken in that second.
    KovaOS::FakeClock clock;
    KovaOS::ClockScope scope(clock);
    const time_t second = std::time(nullptr) - 100;
    clock.setWallTime(second);
    f.touch("fire_0020.ixt");
    f.stamp(second);
    EXPECT_EQ(lookedUp(p, 3, false, 1).frame, 20);
    f.touch("fire_0005.ixt");
    f.stamp(second);
    EXPECT_EQ(lookedUp(p, 3, false, 1).frame, 5);
}
