/*
 * Checks how EnumFiles chooses among real files in a temporary folder, and its offer rules without
 * any files. Recording logs each hook call before passing offers on, so a test can compare the
 * exact order of calls. Results are compared by file name alone, since the folder's name differs
 * on each run.
 */
#include "fluid/util/frame_files.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using TorvaneEnum::EnumFiles;

namespace {

// A temporary folder of empty files made with plain open.
class Folder {
public:
    explicit Folder(std::initializer_list<const char*> names) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char path[] = "/tmp/frames_XXXXXX";
        m_path = mkdtemp(path);
        for (const char* n : names) {
            const std::string f = m_path + "/" + n;
            close(open(f.c_str(), O_CREAT | O_WRONLY, 0644));
            m_files.push_back(f);
        }
    }
    ~Folder() {
        // The files go first, as rmdir removes only an empty folder.
        for (const std::string& f : m_files) {
            unlink(f.c_str());
        }
        rmdir(m_path.c_str());
    }
    std::string operator/(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

class Recording : public EnumFiles {
public:
    using EnumFiles::EnumFiles;
    void beginSearch(const char* pattern, int mode) override {
        calls.push_back("begin " + std::to_string(mode));
    }
    int offerFile(int frame, const char* path) override {
        // Logged before the base class decides, so rejected offers show up in calls too. The path
        // must contain a slash.
        calls.push_back(std::to_string(frame) + " " + std::string(std::strrchr(path, '/') + 1));
        return EnumFiles::offerFile(frame, path);
    }
    std::vector<std::string> calls;
};

std::string leaf(const TRNUtils::TrnString& path) {
    const char* slash = std::strrchr(path.c_str(), '/');
    return slash ? slash + 1 : path.c_str();
}

} // namespace

TEST(EnumFiles, NearestAndExact) {
    Folder f({"fire_0008.ixt", "fire_0012.ixt"});
    const std::string pattern = f / "fire_####.ixt";
    // Frames 8 and 12 are both 2 away from 10, so the one offered first is expected to stay.
    EnumFiles nearest(10, false);
    EXPECT_TRUE(nearest.findFrameFile(pattern.c_str(), 1));
    EXPECT_EQ(leaf(nearest.foundPath), "fire_0008.ixt");
    EXPECT_EQ(nearest.foundFrame, 8);
    EnumFiles exact(12, true);
    EXPECT_TRUE(exact.findFrameFile(pattern.c_str(), 2));
    EXPECT_EQ(leaf(exact.foundPath), "fire_0012.ixt");
    EnumFiles missing(10, true);
    // Mode 2 succeeds even though no file of frame 10 exists; the empty path and the untouched
    // INT_MIN are what show the miss.
    EXPECT_TRUE(missing.findFrameFile(pattern.c_str(), 2));
    EXPECT_TRUE(missing.foundPath.empty());
    EXPECT_EQ(missing.foundFrame, INT_MIN);
}

TEST(EnumFiles, UnpaddedNativeCaches) {
    Folder f({"fire_5.ixt", "fire_0006.ixt"});
    const std::string pattern = f / "fire_####.ixt";
    EnumFiles any(5, true);
    EXPECT_TRUE(any.findFrameFile(pattern.c_str(), 1));
    EXPECT_EQ(leaf(any.foundPath), "fire_5.ixt");
    EnumFiles named(5, true);
    // Mode 2 tries only the padded name fire_0005.ixt, which the folder lacks, while mode 1 above
    // finds the unpadded file in the listing.
    EXPECT_TRUE(named.findFrameFile(pattern.c_str(), 2));
    EXPECT_TRUE(named.foundPath.empty());
}

TEST(EnumFiles, CaseAndListingOrder) {
    Folder f({"FIRE_0001.IXT", "fire_0002.ixt", "fire_0003.ixt"});
    const std::string pattern = f / "fire_####.ixt";
    Recording r(1, true);
    // True because the sequence has files, though none of them is frame 1.
    EXPECT_TRUE(r.findFrameFile(pattern.c_str(), 1));
    EXPECT_TRUE(r.foundPath.empty()); // FIRE_0001.IXT is never offered
    EXPECT_EQ(r.calls, (std::vector<std::string>{"begin 1", "2 fire_0002.ixt", "3 fire_0003.ixt"}));
    Recording minusOne(3, true);
    EXPECT_TRUE(minusOne.findFrameFile(pattern.c_str(), -1));
    EXPECT_EQ(leaf(minusOne.foundPath), "fire_0003.ixt");
    ASSERT_FALSE(minusOne.calls.empty());
    EXPECT_EQ(minusOne.calls.front(), "begin -1") << "the caller's mode, as given";
}

TEST(EnumFiles, TemplatesWithoutAFieldAndMissingFolders) {
    Folder f({"still.ixt"});
    // Frame and exactness stay at their defaults here: a template without a field is matched by
    // its path, not by a frame.
    EnumFiles e;
    EXPECT_TRUE(e.findFrameFile((f / "still.ixt").c_str(), 1));
    EXPECT_EQ(leaf(e.foundPath), "still.ixt");
    EnumFiles none;
    EXPECT_FALSE(none.findFrameFile((f / "other.ixt").c_str(), 1));
    EnumFiles gone(1, true);
    EXPECT_FALSE(gone.findFrameFile("/nonexistent-folder/fire_####.ixt", 1));
    // The missing folder makes mode 1 fail, but mode 2 does not need the sequence to have files.
    EXPECT_TRUE(gone.findFrameFile("/nonexistent-folder/fire_####.ixt", 2));
    EXPECT_TRUE(gone.foundPath.empty());
    EXPECT_FALSE(gone.findFrameFile(nullptr, 1));
}

TEST(EnumFiles, OfferRules) {
    EnumFiles e(10, false);
    // INT_MAX is the no-frame value: it is handed back, and nothing is kept even though the path
    // was empty.
    EXPECT_EQ(e.offerFile(INT_MAX, "x"), INT_MAX);
    EXPECT_TRUE(e.foundPath.empty());
    e.offerFile(13, "a");
    e.offerFile(7, "b"); // same distance: the earlier file stays
    EXPECT_STREQ(e.foundPath.c_str(), "a");
    e.offerFile(11, "c");
    e.offerFile(11, "d"); // the first file of a frame wins
    EXPECT_STREQ(e.foundPath.c_str(), "c");
}
