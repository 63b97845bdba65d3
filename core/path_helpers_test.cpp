/*
 * Checks the path helpers against tables of text and against a real folder tree. The text
 * functions run over rows of input and expected output, with the edited buffers on the heap at
 * their exact size. Tests that touch the disk use a fixture that makes a fresh folder before each
 * test and removes it afterwards, so they share no files. The failure tests look inside the
 * returned ErrorCode, comparing its count, code and text, and then look at the disk to see that
 * nothing was made.
 */
#include "core/path_helpers.h"

#include "core/testing/scoped_env.h"
#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace KUtils;
namespace fs = std::filesystem;

namespace {

// A buffer of exactly size bytes on the heap holding text, so that ASan sees any access past
// the size.
std::unique_ptr<char[]> bufferOf(const std::string& text, int size) {
    // make_unique zeroes the block, so the bytes after a short text are terminators. A text of
    // size characters or more fills the block and leaves it without one.
    auto buffer = std::make_unique<char[]>(size_t(size));
    std::memcpy(buffer.get(), text.data(), std::min(text.size() + 1, size_t(size)));
    return buffer;
}

// Owns one temporary folder per test. m_dir holds its path without a trailing separator, which
// path() relies on when it adds '/' and a name.
class PathFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kova-paths-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs the writable string and
        // m_dir is taken from it only afterwards. A failed assertion here keeps the test body from
        // running.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // A test may have taken write permission from a folder, and entries inside such a folder
        // cannot be deleted. Rights are therefore given back before remove_all. Errors go into a
        // code that is not read, so a link that leads nowhere does not fail the cleanup.
        fs::permissions(m_dir, fs::perms::all, ignored);
        for (const auto& entry : fs::recursive_directory_iterator(m_dir, ignored)) {
            // The iterator enters a folder when it advances past it, so the rights added here
            // already hold when the folder is opened.
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(m_dir, ignored);
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

} // namespace

TEST(PathHelpers, BufferEditsTable) {
    struct Case {
        const char* what;
        std::string buffer;
        const char* part; // null: stripTrailingSeparators, else appendPathComponent
        const char* result;
    };
    const Case cases[] = {
        {"strip", "C:/maps/", nullptr, "C:/maps"},
        {"strip", "C:/", nullptr, "C:"},
        {"strip", "/", nullptr, "/"},
        {"strip", "C:\\maps\\\\/", nullptr, "C:\\maps"},
        {"strip", "//", nullptr, "/"},
        {"strip", "", nullptr, ""},
        {"append", "C:/data", "maps", "C:/data/maps"},
        {"append", "C:/data/", "/maps", "C:/data/maps"},
        {"append", "C:\\data\\", "\\maps", "C:\\data\\maps"},
        {"append", "", "maps", "maps"},
        {"append", "C:/data", "", "C:/data"},
    };
    for (const Case& c : cases) {
        // Far more room than any row needs, so the table tests separators alone; cutting is tested
        // after the loop.
        const int size = 64;
        auto buffer = bufferOf(c.buffer, size);
        if (c.part) {
            appendPathComponent(buffer.get(), c.part, size);
        } else {
            stripTrailingSeparators(buffer.get(), size);
        }
        EXPECT_STREQ(buffer.get(), c.result) << c.what << " " << c.buffer;
    }

    // Copies stop at size - 1 characters.
    auto small = bufferOf("ab", 6);
    // Six bytes hold five characters and the terminator: "ab", the added '/' and "cd" fill them,
    // and "efg" is dropped.
    appendPathComponent(small.get(), "cdefg", 6);
    EXPECT_STREQ(small.get(), "ab/cd");
    // Buffers without a terminator within their size are left alone.
    auto full = std::make_unique<char[]>(4);
    std::memcpy(full.get(), "ab//", 4);
    stripTrailingSeparators(full.get(), 4);
    appendPathComponent(full.get(), "x", 4);
    // Compared by length, since EXPECT_STREQ would read on past the four bytes looking for a
    // terminator.
    EXPECT_EQ(std::string(full.get(), 4), "ab//");
    // These two calls have no result to compare; they pass by returning without touching the null
    // buffer.
    stripTrailingSeparators(nullptr, 4);
    appendPathComponent(nullptr, "x", 4);
}

TEST(PathHelpers, NormalisedJoinedAndFolderTable) {
    struct Case {
        const char* a;
        const char* b; // null: getNormalizedPath(a) and getFileDirectory(a)
        const char* result;
        const char* folder;
    };
    // In the first row the doubled '/' shrinks to one, "." disappears and ".." takes "c" with it,
    // leaving "C:/a/b/d". A leading ".." has nothing before it to remove, so "../../a" stays. For
    // joins, "C:/a" and "../b" meet as "C:/a/../b" and resolve to "C:/b", while "a/.." resolves to
    // nothing and so must not leave a '/' before "x".
    const Case cases[] = {
        {"C:/a//b/./c/../d", nullptr, "C:/a/b/d", "C:/a/b"},
        {"C:\\a\\\\b\\.\\c\\..\\d", nullptr, "C:/a/b/d", "C:/a/b"},
        {"//srv/share/../x", nullptr, "//srv/x", "//srv"},
        {"\\/srv\\x", nullptr, "//srv/x", "//srv"},
        {"../../a", nullptr, "../../a", "../.."},
        {"..\\..\\a", nullptr, "../../a", "../.."},
        {"x/a/../b/", nullptr, "x/b", "x"},
        {"name", nullptr, "name", ""},
        {"", nullptr, "", ""},
        {"C:/a", "../b", "C:/b", nullptr},
        {"C:\\a", "..\\b", "C:/b", nullptr},
        {"C:/a", "D:/b", "D:/b", nullptr},
        {"C:/a", "\\b", "C:/a/b", nullptr}, // a single leading '\' is relative
        {"/", "x", "/x", nullptr},
        {"a/..", "x", "x", nullptr},
        {"", "b/./c", "b/c", nullptr},
        {"a/", "", "a", nullptr},
    };
    for (const Case& c : cases) {
        // A row with b is a join and its folder field is not read, which is why those rows leave
        // it null.
        if (c.b) {
            EXPECT_STREQ(joinPaths(c.a, c.b).c_str(), c.result) << c.a << " + " << c.b;
        } else {
            EXPECT_STREQ(getNormalizedPath(c.a).c_str(), c.result) << c.a;
            EXPECT_STREQ(getFileDirectory(c.a).c_str(), c.folder) << c.a;
        }
    }
    EXPECT_TRUE(getNormalizedPath(nullptr).isEmpty());
    EXPECT_TRUE(joinPaths(nullptr, nullptr).isEmpty());

    // In place, and a shared text is left to its other owner.
    CharString original("C:\\a\\.\\b\\");
    CharString shared = original;
    normalizePath(shared);
    EXPECT_STREQ(shared.c_str(), "C:/a/b");
    EXPECT_STREQ(original.c_str(), "C:\\a\\.\\b\\");

    // A drive letter with a colon is enough, even with no separator after it, as is a pair of
    // equal separators or a single '/'.
    for (const char* absolute : {"C:x", "\\\\server", "//server", "/data"}) {
        EXPECT_TRUE(isAbsolutePath(absolute)) << absolute;
    }
    // The mixed pair is relative here although normalising turns such a pair into "//". joinPaths
    // judges b as written, so the order of the two steps matters.
    for (const char* relative : {"\\/x", "\\data", "data"}) {
        EXPECT_FALSE(isAbsolutePath(relative)) << relative;
    }
}

TEST(PathHelpers, TempFolderFromTheEnvironment) {
    struct Case {
        const char* tmpdir; // null: unset
        int size;
        const char* result;
    };
    // 81 characters, too long for the 64 bytes of its row, so the fallback "/tmp" is expected and
    // not the first 63 characters.
    const std::string longName = "/" + std::string(80, 'l');
    // "/var/tmp" has eight characters and needs nine bytes with its terminator. With three bytes
    // it does not fit, and the fallback "/tmp" is itself cut to "/t".
    const Case cases[] = {
        {"/var/tmp//", 64, "/var/tmp"}, {"/scratch", 64, "/scratch"},
        {nullptr, 64, "/tmp"},          {"", 64, "/tmp"},
        {longName.c_str(), 64, "/tmp"}, // a cut name would be another folder
        {"/var/tmp", 9, "/var/tmp"},    // exactly fits
        {"/var/tmp", 3, "/t"},
    };
    for (const Case& c : cases) {
        envTesting::ScopedEnv env("TMPDIR", c.tmpdir);
        // Old content makes a call that writes nothing visible. At size 3 the block holds "jun"
        // with no terminator, so the function has to write its own.
        auto buffer = bufferOf("junk", c.size);
        getTempPathUtf8(buffer.get(), c.size);
        EXPECT_STREQ(buffer.get(), c.result) << (c.tmpdir ? c.tmpdir : "unset") << " " << c.size;
    }
    char untouched[1] = {'#'};
    getTempPathUtf8(untouched, 0);
    EXPECT_EQ(untouched[0], '#');
    getTempPathUtf8(nullptr, 10);
}

TEST(PathHelpers, ModuleFileName) {
    char name[4096];
    ASSERT_EQ(getModuleFileNameUtf8(name, sizeof name, nullptr), 0);
    // The core library is linked into this test program.
    EXPECT_TRUE(fs::equivalent(name, "/proc/self/exe")) << name;
    char again[4096];
    // The address of a C library function stands for another module. This needs the library to be
    // linked dynamically; in a static program both names would be the same.
    ASSERT_EQ(
        getModuleFileNameUtf8(again, sizeof again, reinterpret_cast<const void*>(&std::strlen)), 0);
    EXPECT_NE(std::string(again), std::string(name)) << "the C library's own file";

    char cut[8];
    // A cut name still counts as success: eight bytes take the first seven characters and the
    // terminator.
    ASSERT_EQ(getModuleFileNameUtf8(cut, sizeof cut, nullptr), 0);
    EXPECT_EQ(std::string(cut), std::string(name).substr(0, 7));

    int local = 0;
    EXPECT_EQ(getModuleFileNameUtf8(name, sizeof name, &local), 126) << "no module holds the stack";
    // name held the program's path from the first call, so an empty string shows that the failure
    // cleared it.
    EXPECT_STREQ(name, "");
    EXPECT_EQ(getModuleFileNameUtf8(nullptr, 10, nullptr), -1);
    EXPECT_EQ(getModuleFileNameUtf8(name, 0, nullptr), -1);
}

TEST_F(PathFolder, ExistenceTests) {
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the checks below.
    std::ofstream(path("file")) << "x";
    EXPECT_TRUE(isDirectoryUtf8(m_dir.c_str()));
    EXPECT_FALSE(isDirectoryUtf8(path("file").c_str()));
    EXPECT_FALSE(isDirectoryUtf8(path("missing").c_str()));
    EXPECT_FALSE(isDirectoryUtf8(nullptr));

    char buffer[16] = "old";
    EXPECT_FALSE(copyPathIfExists(buffer, sizeof buffer, path("missing").c_str()));
    // A path that does not exist must leave the caller's earlier text in place.
    EXPECT_STREQ(buffer, "old");
    EXPECT_FALSE(copyPathIfExists(buffer, sizeof buffer, nullptr));
    char whole[512];
    EXPECT_TRUE(copyPathIfExists(whole, sizeof whole, path("file").c_str()));
    EXPECT_EQ(std::string(whole), path("file"));
    EXPECT_TRUE(copyPathIfExists(buffer, sizeof buffer, m_dir.c_str())) << "a folder counts";
    // The folder's own name with its '/' has 18 characters, so m_dir is always longer than the 15
    // that fit and the copy is always cut.
    EXPECT_EQ(std::string(buffer), m_dir.substr(0, 15)) << "bounded copy";
}

TEST_F(PathFolder, CreatePathLevelByLevel) {
    const std::string target = path("t/a/b");
    // None of the three levels exists yet, so one call has to make t, then a, then b.
    ASSERT_TRUE(createPath(target.c_str()).isSuccess());
    EXPECT_TRUE(fs::is_directory(path("t/a/b")));
    EXPECT_TRUE(createPath(target.c_str()).isSuccess()) << "existing levels are fine";
    EXPECT_TRUE(createPath((target + "/").c_str()).isSuccess());

    // Backslashes are separators too; without lastIsDirectory the last component is a file name.
    const std::string mixed = m_dir + "\\m\\n\\file.txt";
    // A backslash is an ordinary character in a POSIX file name. Finding m/n as nested folders
    // therefore proves that the path was split at the backslashes.
    ASSERT_TRUE(createPathImpl(mixed.c_str(), false).isSuccess());
    EXPECT_TRUE(fs::is_directory(path("m/n")));
    EXPECT_FALSE(fs::exists(path("m/n/file.txt")));
}

TEST_F(PathFolder, CreatePathFailures) {
    std::ofstream(path("t-file")) << "x";
    // The pipe is neither a folder nor a regular file, and the link points to itself, so resolving
    // it fails.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);

    struct Case {
        std::string path;
        bool lastIsDirectory;
        int code;
        std::string text; // the whole text, or its start when prefixOnly
        bool prefixOnly;
    };
    const std::string tooLong = path(std::string(300, 'p'));
    // The reported path ends where the walk stopped: with a '/' when more components follow, as in
    // "t-file/", and without one when the blocking name is the last component.
    const Case cases[] = {
        {"", true, -1, "Empty string argument", false},
        {tooLong, true, -1, "Path length exceeds MAX_PATH", false},
        {path("t-file"), true, 183,
         path("t-file") + " already exists, but is not a valid directory", false},
        {path("t-file/below"), true, 183,
         path("t-file/") + " already exists, but is not a valid directory", false},
        {path("fifo/x"), true, 183, path("fifo/") + " already exists, but is not a valid directory",
         false},
        // Below a link that loops no level can be made: the first one that failed is reported.
        {path("loop/x/y"), true, 1921, path("loop/x/") + " (1921) ", true},
    };
    for (const Case& c : cases) {
        const ErrorCode e = createPathImpl(c.path.c_str(), c.lastIsDirectory);
        // Each failure yields exactly one entry; the checks below read that entry, so a wrong
        // count ends the test first.
        ASSERT_EQ(e.count(), 1) << c.path;
        EXPECT_STREQ(e.getFunction(), "createPathImpl");
        EXPECT_EQ(e.getCode(), c.code) << c.path;
        // The rest of this row's text is left unchecked; only the path and code in front are
        // fixed.
        if (c.prefixOnly) {
            EXPECT_EQ(std::string(e.getText()).substr(0, c.text.size()), c.text);
        } else {
            EXPECT_EQ(std::string(e.getText()), c.text);
        }
    }
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        (void)entry;
        ++entries;
    }
    // The three are the file, the pipe and the link made at the top of this test. The iterator
    // lists the link without following it.
    EXPECT_EQ(entries, 3) << "nothing made by any of the failures";
    EXPECT_EQ(createPathImpl(nullptr, true).getText(), std::string("Empty string argument"));
}

TEST_F(PathFolder, CreatePathThroughAFolderWithoutWriteRight) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "folder rights do not bind the superuser";
    }
    ASSERT_TRUE(fs::create_directory(path("locked")));
    // Replaces the rights with read and search only: the folder can be entered, but nothing can be
    // made in it.
    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const ErrorCode e = createPath(path("locked/a/b").c_str());
    ASSERT_EQ(e.count(), 1);
    EXPECT_EQ(e.getCode(), 5);
    // Both a and b fail to be made, and the error names a, the first.
    EXPECT_EQ(std::string(e.getText()), path("locked/a/") + " (5) Access is denied.\r\n");
    EXPECT_FALSE(fs::exists(path("locked/a")));
}
