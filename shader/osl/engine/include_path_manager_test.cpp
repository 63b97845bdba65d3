/*
 * Exercises the manager on lists of the test's own, leaving the module's list alone. The first
 * test follows the indexes of one list through additions, searches and removals, so its steps
 * depend on their order. The second checks what an enumeration reports and what the export makes
 * of it.
 */
#include "shader/osl/engine/include_path_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KovaOSL {
namespace {

using KUtils::CharString;

// The using-declarations make the protected export callable from a test and take over the
// constructor that accepts a list.
class Manager : public IncludePathManager {
public:
    using IncludePathManager::getAdditionalIncludePaths;
    using IncludePathManager::IncludePathManager;
};

// Records each path with its kind. With stopAfter at 2 the second call answers false, so exactly
// two paths are recorded; a negative value never stops.
struct Seen final : IncludePathManager::EnumCallback {
    std::vector<std::string> paths;
    int stopAfter = -1;
    bool proc(const Path& p) override {
        paths.push_back(std::string(p.isSystem ? "system " : "user ") + p.path);
        return stopAfter < 0 || int(paths.size()) < stopAfter;
    }
};

std::vector<std::string> entries(IncludeFolderList& list) {
    std::vector<std::string> out;
    for (const CharString& f : list.folders)
        out.push_back(f.c_str());
    return out;
}

TEST(IncludePathManager, AddFindAndRemove) {
    IncludeFolderList list("C:/System/osl;sys2");
    Manager m(list);
    m.addPath("C:\\Shaders", false);
    m.addPath("c:\\shaders", false); // only the case differs: nothing
    EXPECT_EQ(list.folders.count(), 3);
    // Force skips the search, so the same folder in another case is stored as a fourth entry.
    m.addPath("c:\\shaders", true);
    EXPECT_EQ(list.folders.count(), 4);
    m.addPath("D:/lib//x", false); // stored with backslashes
    EXPECT_EQ(entries(list).back(), "D:\\lib\\x");
    // Indexes 0 and 1 are the system folders and 2 and 3 the two spellings of Shaders, which puts
    // this one at 4.
    EXPECT_EQ(m.findPath("D:/lib/x"), 4);
    EXPECT_EQ(m.findPath("d:\\LIB\\x"), 4);
    // A system folder written with '/' is never found: a normalised duplicate is appended.
    EXPECT_EQ(m.findPath("C:/System/osl"), -1);
    m.addPath("C:/System/osl", false);
    EXPECT_EQ(entries(list).back(), "C:\\System\\osl");
    EXPECT_EQ(m.findPath(""), -1);
    EXPECT_EQ(m.findPath(nullptr), -1);
    // Force does not override the check for null and empty paths.
    m.addPath(nullptr, true);
    m.addPath("", true);
    EXPECT_EQ(list.folders.count(), 6);

    IncludeFolderList two(nullptr);
    Manager n(two);
    n.addPath("A;B", false);
    n.addPath("A;B", false); // the whole text is compared with single entries
    // No single entry equals "A;B", so the second call appends both pieces again, whereas "A"
    // alone is found below and adds nothing.
    EXPECT_EQ(entries(two), (std::vector<std::string>{"A", "B", "A", "B"}));
    n.addPath("A", false);
    EXPECT_EQ(two.folders.count(), 4);

    EXPECT_FALSE(m.removePath("sys2")); // a system folder stays
    EXPECT_EQ(m.findPath("sys2"), 1);
    // Removing an absent folder counts as success and leaves the count unchanged.
    EXPECT_TRUE(m.removePath("E:\\not\\there"));
    EXPECT_EQ(list.folders.count(), 6);
    EXPECT_TRUE(m.removePath("d:/lib/x"));
    EXPECT_EQ(m.findPath("D:\\lib\\x"), -1);
    EXPECT_EQ(list.folders.count(), 5);
}

TEST(IncludePathManager, EnumerationAndTheUserFolders) {
    // The "." entry is never reported but still counts toward systemCount, which is 3, so A at
    // index 3 is the first user folder.
    IncludeFolderList list("sys1;.;sys3");
    Manager m(list);
    // With system folders alone the export is empty.
    EXPECT_STREQ(m.getAdditionalIncludePaths().c_str(), "");
    m.addPath("A", false);
    m.addPath(".", true);
    m.addPath("B", false);
    Seen all;
    m.enumPaths(all);
    EXPECT_EQ(all.paths,
              (std::vector<std::string>{"system sys1", "system sys3", "user A", "user B"}));
    Seen two;
    two.stopAfter = 2;
    m.enumPaths(two);
    EXPECT_EQ(two.paths.size(), 2u);
    EXPECT_STREQ(m.getAdditionalIncludePaths().c_str(), "A;B;");
    // The base versions of these two do nothing; the calls show that they can be made without an
    // override.
    m.serializeIncludePaths();
    m.includePathsChanged();
}

} // namespace
} // namespace KovaOSL
