/*
 * Checks the path helpers in two ways: tables of inputs and expected strings for the functions
 * that only handle text, and a fixture with a temporary folder for those that touch the file
 * system. Some fixture tests change the process's current folder and rely on the teardown to go
 * back. Folder listing and nanosecond times are covered here too.
 */
#include "scene/lang/path_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace KUtils;

namespace {

// Spells a null string as "<null>", so the tables can tell it from an empty one.
std::string text(const CharString& s) {
    return s.ptr() ? s.ptr() : "<null>";
}

} // namespace

// The rule looks at the path as written. "\/x" counts as relative, although normalising turns such
// a mixed pair into "//", which counts as absolute, so asking before or after normalising can give
// different answers.
TEST(PathRule, RelativeAndAbsoluteForms) {
    struct Case {
        const char* path;
        bool relative;
    };
    const Case cases[] = {
        {"C:\\a", false}, {"c:/a", false}, {"c:", false},   {"\\\\server\\share", false},
        {"//x", false},   {"/a", false}, // a single '/' on POSIX
        {"\\a", true},    {"a\\b", true},  {"a/b", true},   {"\\/x", true},
        {"./a", true},    {"", true},      {nullptr, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isRelativePath(c.path), c.relative) << (c.path ? c.path : "null");
    }
}

// A ".." cancels the segment before it, so "a/./b/../c" gives "a/c", but a leading one has nothing
// to cancel and stays. A leading double separator survives while inner runs shrink.
TEST(NormalizePath, SeparatorsAndDotSegments) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a//b\\c", "a/b/c"}, {"//srv/a", "//srv/a"},   {"\\\\srv\\a", "//srv/a"},
        {"\\/srv", "//srv"},  {"c:\\x\\..\\y", "c:/y"}, {"a/./b/../c", "a/c"},
        {"a\\b\\", "a/b"},    {"../a", "../a"},         {"/usr//lib/", "/usr/lib"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(normalizePath(c.in)), c.out) << c.in;
    }
    EXPECT_TRUE(normalizePath("").isEmpty());
    EXPECT_TRUE(normalizePath(nullptr).isEmpty());
}

// A character counts as changed only if it differed from the wanted separator: "a\b/c" gives 1,
// not 2.
TEST(NormalizePathSeparators, CountsChangedAndRemovedCharacters) {
    struct Case {
        const char* in;
        char separator;
        const char* out;
        int count;
    };
    const Case cases[] = {
        {"//a//b", '\\', "\\\\a\\b", 5}, // four changed, one removed
        {"\\\\a\\\\b", 0, "//a/b", 5},   {"//a//b", 0, "//a/b", 1}, {"a\\b/c", 0, "a/b/c", 1},
        {"///a", 0, "//a", 1},           {"a/b", 0, "a/b", 0},      {"", 0, "", 0},
    };
    for (const Case& c : cases) {
        char buffer[32];
        std::strcpy(buffer, c.in);
        EXPECT_EQ(normalizePathSeparators(buffer, c.separator), c.count) << c.in;
        EXPECT_STREQ(buffer, c.out) << c.in;
    }
    EXPECT_EQ(normalizePathSeparators(nullptr, 0), 0);
}

// Both halves come from the normalised path, so "a\b/./c.kvmesh" splits into "a/b" and "c.kvmesh".
// A bare name has a null folder, not ".".
TEST(FileParts, DirectoryAndName) {
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
    };
    const Case cases[] = {
        {"c:/x/y.kvscene", "c:/x", "y.kvscene"}, {"c:\\x\\y.kvscene", "c:/x", "y.kvscene"},
        {"y.kvscene", "<null>", "y.kvscene"},    {"a\\b/./c.kvmesh", "a/b", "c.kvmesh"},
        {"//srv/share/f", "//srv/share", "f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(getFileDirectory(c.path)), c.directory) << c.path;
        EXPECT_EQ(text(getFileName(c.path)), c.name) << c.path;
    }
}

// An absolute name replaces the folder; in a relative one, ".." climbs through it, so "a/b/" with
// "../../c" gives "c". A folder that cancels itself, "a/..", must not leave a leading '/', which
// would make the result absolute.
TEST(JoinPath, RelativeNamesJoinAbsoluteNamesWin) {
    struct Case {
        const char* folder;
        const char* name;
        const char* out;
    };
    const Case cases[] = {
        {"c:\\a", "..\\b", "c:/b"},
        {"c:\\a", "d:\\b", "d:/b"},
        {"c:\\a", "\\\\srv\\b", "//srv/b"},
        {"/usr/lib", "/etc/x", "/etc/x"},
        {"/usr/lib", "\\x", "/usr/lib/x"}, // a single leading '\' is relative
        {"/", "x", "/x"},
        {".", "x", "./x"},
        {"a/..", "x", "x"},
        {"a/b", "./c", "a/b/c"},
        {"a/b/", "../../c", "c"},
        {"//srv/share", "x", "//srv/share/x"},
        {"", "a\\b", "a/b"},
        {nullptr, "a\\b", "a/b"},
        {"a\\b", "", "a/b"},
        {"a\\b", nullptr, "a/b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(joinPath(c.folder, c.name)), c.out)
            << (c.folder ? c.folder : "null") << " + " << (c.name ? c.name : "null");
    }
}

namespace {

// A fresh folder with a sub-folder, restoring the current folder afterwards.
class FileFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char saved[PATH_MAX];
        ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
        m_saved = saved;
        std::string pattern = ::testing::TempDir() + "kova_paths_XXXXXX";
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable, terminated copy.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        char real[PATH_MAX];
        // getcwd reports a path without symbolic links; if the temporary folder is reached through
        // one, comparisons with m_root hold only after realpath.
        ASSERT_NE(::realpath(name.data(), real), nullptr);
        m_root = real;
        ASSERT_EQ(::mkdir((m_root + "/sub").c_str(), 0755), 0);
    }
    // Files go before folders, and "sub" before its parent, because rmdir refuses a folder that
    // still has entries.
    void TearDown() override {
        EXPECT_EQ(::chdir(m_saved.c_str()), 0);
        for (const std::string& f : m_files) {
            std::remove(f.c_str());
        }
        ::rmdir((m_root + "/sub").c_str());
        ::rmdir(m_root.c_str());
    }
    // Notes the path so that TearDown can delete the file. A failed open is reported with EXPECT,
    // since ASSERT works only in functions returning void.
    std::string write(const std::string& relative, const std::string& content) {
        const std::string path = m_root + "/" + relative;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        m_files.push_back(path);
        return path;
    }
    static std::string cwd() { return text(getCurrentDirectory()); }

    std::string m_saved;
    std::string m_root;
    std::vector<std::string> m_files;
};

} // namespace

TEST_F(FileFixture, ChangeDirectoryEntersTheFilesFolder) {
    struct Case {
        std::string file;
        std::string folder;
    };
    ASSERT_EQ(::chdir(m_root.c_str()), 0);
    const Case cases[] = {
        {m_root + "/sub/scene.kvscene", m_root + "/sub"},
        {"sub/scene.kvscene", m_root + "/sub"},
        {"sub\\scene.kvscene", m_root + "/sub"},
        {"sub/../sub/./scene.kvscene", m_root + "/sub"},
        {"scene.kvscene", m_root}, // the file need not exist, only its folder
    };
    for (const Case& c : cases) {
        // Each success moves the process into the file's folder; without this reset,
        // "sub/scene.kvscene" would next be looked up in sub/sub.
        ASSERT_EQ(::chdir(m_root.c_str()), 0);
        char folder[1024] = "x";
        EXPECT_EQ(changeDirectoryToFileFolder(c.file.c_str(), folder, sizeof folder), 1) << c.file;
        EXPECT_EQ(std::string(folder), c.folder) << c.file;
        EXPECT_EQ(cwd(), c.folder) << c.file;
    }
}

TEST_F(FileFixture, ChangeDirectoryReportsAFolderItCannotEnter) {
    ASSERT_EQ(::chdir(m_root.c_str()), 0);
    const std::string file = write("plain", "x");
    // "plain" is a file, so it cannot be entered. "c:\x" counts as absolute and is not joined to
    // the root; chdir then looks for "c:/x", which does not exist here.
    const char* cases[] = {"missing/scene.kvscene", "plain/scene.kvscene", "c:\\x\\scene.kvscene",
                           "", nullptr};
    for (const char* c : cases) {
        char folder[64] = "untouched";
        EXPECT_EQ(changeDirectoryToFileFolder(c, folder, sizeof folder), 0) << (c ? c : "null");
        EXPECT_STREQ(folder, "") << (c ? c : "null");
        EXPECT_EQ(cwd(), m_root) << (c ? c : "null");
    }
}

// Capacity 5 leaves room for 4 characters and the terminator at index 4, so index 5 must keep its
// '#'. The cut touches the copy only: the call still answers 1 and enters the full folder.
TEST_F(FileFixture, ChangeDirectoryCutsTheFolderToItsBuffer) {
    char folder[8];
    std::memset(folder, '#', sizeof folder);
    const std::string file = m_root + "/sub/scene.kvscene";
    EXPECT_EQ(changeDirectoryToFileFolder(file.c_str(), folder, 5), 1);
    EXPECT_EQ(std::string(folder), (m_root + "/sub").substr(0, 4));
    EXPECT_EQ(folder[5], '#');
    EXPECT_EQ(cwd(), m_root + "/sub");
}

TEST_F(FileFixture, SizeAndTimesOfFiles) {
    const std::string path = write("five.bin", "12345");
    // Two different values expose a swap of the fields. The change time cannot be set this way, so
    // it is only checked to be positive.
    const timeval times[2] = {{1500000000, 0}, {1600000000, 0}}; // access, modification
    ASSERT_EQ(::utimes(path.c_str(), times), 0);

    FileStat record;
    ASSERT_EQ(statUtf8(&record, path.c_str()), 0);
    EXPECT_EQ(record.size, 5);
    EXPECT_EQ(record.modificationTime, 1600000000);
    EXPECT_EQ(record.accessTime, 1500000000);
    EXPECT_GT(record.changeTime, 0);
    EXPECT_EQ(getFileSize(path.c_str()), 5);
    EXPECT_EQ(getFileModificationTime(path.c_str()), 1600000000);

    const std::string missing = m_root + "/missing";
    EXPECT_EQ(statUtf8(&record, missing.c_str()), ENOENT);
    // Size fails with -1, because 0 is the size of an empty file; both time helpers fail with 0.
    for (const char* bad : {missing.c_str(), "", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(getFileSize(bad), -1);
        EXPECT_EQ(getFileModificationTime(bad), 0);
        EXPECT_EQ(getFileModificationTimeNs(bad), 0u);
    }
    EXPECT_EQ(statUtf8(&record, nullptr), EINVAL);
}

// 1600000000 seconds times 10^9 plus 123456789 gives the expected number. Exact equality needs a
// file system that stores nanoseconds.
TEST_F(FileFixture, ModificationTimeInNanoseconds) {
    const std::string path = write("ns.bin", "1");
    const timespec times[2] = {{1600000000, 5}, {1600000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(getFileModificationTimeNs(path.c_str()), 1600000000123456789u);
    int64_t size = 0;
    EXPECT_EQ(getFileModificationTimeNs(path.c_str(), &size), 1600000000123456789u);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(getFileModificationTimeNs((m_root + "/missing").c_str(), &size), 0u);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(getFileModificationTime(path.c_str()), 1600000000) << "whole seconds for the others";
}

namespace {

// Directory order is not fixed, so entries are sorted before comparing; expected lists must be
// written in sorted order too.
std::vector<std::string> items(const StringList& list) {
    std::vector<std::string> all;
    for (int i = 0; i < list.count(); ++i) {
        all.push_back(list.get(i));
    }
    std::sort(all.begin(), all.end());
    return all;
}

} // namespace

// "..x" is created but absent from the expected list, while ".x" and the folder "sub" are listed.
TEST_F(FileFixture, ListDirectorySkipsDotAndDotDotNames) {
    for (const char* name : {"..x", ".x", "a.kvscene", "b.txt"}) {
        write(name, "");
    }
    StringList list;
    ASSERT_TRUE(listDirectory(&list, (m_root + "/*").c_str()));
    const std::vector<std::string> expected = {m_root + "/.x", m_root + "/a.kvscene",
                                               m_root + "/b.txt", m_root + "/sub"};
    EXPECT_EQ(items(list), expected);

    // The pattern's folder part is kept as written, backslashes included.
    ASSERT_TRUE(listDirectory(&list, (m_root + "\\*.KVSCENE").c_str()));
    // Matching ignores case, yet the result has the name as stored on disk. The list is reused, so
    // a single entry also shows that the earlier four were replaced.
    EXPECT_EQ(items(list), std::vector<std::string>{m_root + "\\a.kvscene"});
    EXPECT_EQ(list.get(1), nullptr);
    EXPECT_EQ(list.get(-1), nullptr);
}

// A missing folder and a pattern without matches both answer false and keep the earlier entry, so
// a caller must check the result before reading the list.
TEST_F(FileFixture, ListDirectoryThatCannotStartLeavesTheListAlone) {
    write("a.kvscene", "");
    StringList list;
    ASSERT_TRUE(listDirectory(&list, (m_root + "/*.kvscene").c_str()));
    ASSERT_EQ(list.count(), 1);
    EXPECT_FALSE(listDirectory(&list, (m_root + "/missing/*").c_str()));
    EXPECT_FALSE(listDirectory(&list, (m_root + "/*.none").c_str()));
    EXPECT_EQ(items(list), std::vector<std::string>{m_root + "/a.kvscene"});

    // Only "." and ".." match: the search starts and the list comes back empty.
    ASSERT_TRUE(listDirectory(&list, (m_root + "/sub/*").c_str()));
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.get(0), nullptr);
    list.clear();
    EXPECT_EQ(list.count(), 0);
}
