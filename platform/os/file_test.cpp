/*
 * Exercises the file layer on real files: handles, C streams, whole-file reads, the per-thread
 * last error and pattern search. Tests built on the fixture get a fresh temporary folder each,
 * removed afterwards, so no test sees another's files. Failing calls are followed at once by a
 * check of the last error, because a later call may replace it. Most search checks go through one
 * helper that walks a handle to its end and returns the names as reported, so comparing lists
 * checks the order as well as the matches. The system-message tests need no folder.
 */
#include "platform/os/file.h"
#include "platform/os/regular_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace KovaOS;

namespace {

class FileLayer : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern holds
        // the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "kovaos-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the next call opens it.
    void writeText(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }

    std::string m_dir;
};

// Gives the matching names in the order the search reports them. A search that finds nothing gives
// an empty list; its error code is left to the caller to check.
std::vector<std::string> search(const std::string& pattern, FindDetail detail = FindDetail::full) {
    std::vector<std::string> names;
    FindData data{};
    SearchHandle h = findFirstFile(pattern.c_str(), &data, detail);
    if (!h) {
        return names;
    }
    // findFirstFile has already filled data with the first match, so that name is stored before
    // the search moves on.
    do {
        names.push_back(data.fileName);
    } while (findNextFile(h, &data));
    // The loop must have ended because the entries ran out. This is checked before findClose,
    // which might set the last error itself.
    EXPECT_EQ(getLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(findClose(h));
    return names;
}

} // namespace

TEST_F(FileLayer, OpenFailuresCarryWindowsCodes) {
    writeText("present.txt", "x");
    std::filesystem::create_directory(path("folder"));
    struct Case {
        std::string name;
        uint32_t disposition;
        uint32_t code;
    };
    // A regular file used as a folder (present.txt/inner) counts as a missing path, not a missing
    // file. Disposition 99 lies outside the defined values 1 to 5, and is refused even though the
    // file exists.
    const Case cases[] = {
        {path("missing.txt"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {path("nofolder/file.txt"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {path("present.txt/inner"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {path("present.txt"), CREATE_NEW, ERROR_FILE_EXISTS},
        {path("folder"), OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {path("present.txt"), 99, ERROR_INVALID_PARAMETER},
        {std::string(5000, 'a'), OPEN_EXISTING, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        // Clears the code of the previous case, so a createFile that fails without setting one
        // cannot pass by accident.
        setLastError(0);
        EXPECT_EQ(createFile(c.name.c_str(), GENERIC_READ, FILE_SHARE_READ, c.disposition, 0),
                  nullptr)
            << c.name.substr(0, 80);
        EXPECT_EQ(getLastError(), c.code) << c.name.substr(0, 80);
    }
}

TEST_F(FileLayer, ReadWriteSeekSizeTruncate) {
    const std::string name = path("data.bin");
    FileHandle f =
        createFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0);
    ASSERT_NE(f, nullptr);
    uint32_t n = 0;
    ASSERT_TRUE(writeFile(f, "0123456789", 10, &n));
    EXPECT_EQ(n, 10u);
    int64_t pos = -1;
    // Ten bytes were written, so four back from the end is position 6. The read below asks for 16
    // bytes and gets the remaining four, "6789".
    ASSERT_TRUE(setFilePointer(f, -4, FILE_END, &pos));
    EXPECT_EQ(pos, 6);
    char buf[16] = {};
    ASSERT_TRUE(readFile(f, buf, sizeof buf, &n));
    EXPECT_EQ(n, 4u) << "the end of the file is no failure";
    EXPECT_EQ(std::string(buf, 4), "6789");
    // The position now stands at the end: the read still succeeds, and the count of 0 is what
    // tells the caller that nothing is left.
    ASSERT_TRUE(readFile(f, buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u);

    // 3 from the start and then 2 further gives position 5. setEndOfFile cuts there, so the size
    // drops from 10 to 5.
    ASSERT_TRUE(setFilePointer(f, 3, FILE_BEGIN, &pos));
    ASSERT_TRUE(setFilePointer(f, 2, FILE_CURRENT, &pos));
    EXPECT_EQ(pos, 5);
    ASSERT_TRUE(setEndOfFile(f));
    int64_t size = 0;
    ASSERT_TRUE(getFileSize(f, &size));
    EXPECT_EQ(size, 5);
    EXPECT_TRUE(flushFileBuffers(f));

    // The target would be -1. The seek below it uses method 7, which is none of FILE_BEGIN,
    // FILE_CURRENT and FILE_END, and fails as a bad parameter even with distance 0.
    EXPECT_FALSE(setFilePointer(f, -1, FILE_BEGIN, &pos));
    EXPECT_EQ(getLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_FALSE(setFilePointer(f, 0, 7, &pos));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(closeHandle(f));
    EXPECT_FALSE(closeHandle(nullptr));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileLayer, DispositionsAndAccessRights) {
    const std::string name = path("d.txt");
    // OPEN_ALWAYS creates, then keeps the contents.
    FileHandle f = createFile(name.c_str(), GENERIC_WRITE, 0, OPEN_ALWAYS, 0);
    ASSERT_NE(f, nullptr);
    uint32_t n = 0;
    ASSERT_TRUE(writeFile(f, "abc", 3, &n));
    char c;
    // The handle was opened with GENERIC_WRITE alone; writing does not imply the right to read.
    EXPECT_FALSE(readFile(f, &c, 1, &n)) << "no read right";
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(closeHandle(f));

    // The same disposition now meets an existing file, and the size of 3 shows that "abc" survived
    // the second open.
    f = createFile(name.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS, 0);
    ASSERT_NE(f, nullptr);
    int64_t size = 0;
    ASSERT_TRUE(getFileSize(f, &size));
    EXPECT_EQ(size, 3);
    // The list is built completely, left to right, before the loop body runs, so the three calls
    // are made on the read-only handle one after another.
    for (bool ok : {writeFile(f, "x", 1, &n), setEndOfFile(f), flushFileBuffers(f)}) {
        EXPECT_FALSE(ok);
    }
    // Holds the code of the last call in the list, flushFileBuffers, since it ran after the other
    // two.
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(closeHandle(f));

    // The contents go but the file must exist: the size falls from 3 to 0. The two flags must not
    // keep the open from succeeding.
    f = createFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, TRUNCATE_EXISTING,
                   FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_WRITE_THROUGH);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(getFileSize(f, &size));
    EXPECT_EQ(size, 0);
    ASSERT_TRUE(closeHandle(f));
}

TEST_F(FileLayer, BackslashSeparatesFolders) {
    std::filesystem::create_directory(path("sub"));
    writeText("sub/inner.txt", "hello");
    // m_dir itself uses '/', so this name mixes both separators.
    const std::string windowsStyle = m_dir + "\\sub\\inner.txt";
    FileHandle f =
        createFile(windowsStyle.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(closeHandle(f));
    // Compared as a whole value, not as a bit: FILE_ATTRIBUTE_NORMAL stands alone for a plain
    // writable file, and a folder carries FILE_ATTRIBUTE_DIRECTORY without it.
    EXPECT_EQ(getFileAttributes(windowsStyle.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(getFileAttributes((m_dir + "\\sub").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    FILE* cf = openCFile(windowsStyle.c_str(), "rb");
    ASSERT_NE(cf, nullptr);
    std::fclose(cf);
}

TEST_F(FileLayer, AttributesAndCFiles) {
    EXPECT_EQ(getFileAttributes(path("none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(getFileAttributes(path("nofolder/none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(getFileAttributes(nullptr), INVALID_FILE_ATTRIBUTES);

    // Successful calls do not reset errno, so it is cleared to make sure that ENOENT comes from
    // this open.
    errno = 0;
    EXPECT_EQ(openCFile(path("none").c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    // A folder is refused as the Windows C runtime refuses it.
    EXPECT_EQ(openCFile(m_dir.c_str(), "rb"), nullptr);
    // On Linux a plain fopen of a folder for reading succeeds and only the reads fail, so this
    // refusal has to come from the layer.
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
}

// A FIFO with no writer: opening it does not wait (as on Windows), and its attributes tell it
// from a regular file.
TEST_F(FileLayer, OpeningAFifoDoesNotWait) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_EQ(getFileAttributes(path("pipe").c_str()), FILE_ATTRIBUTE_DEVICE);
    writeText("plain", "x");
    EXPECT_EQ(getFileAttributes(path("plain").c_str()) & FILE_ATTRIBUTE_DEVICE, 0u);
    std::atomic<bool> opened{false};
    // The open runs on its own thread so that one that blocks shows up as a timeout instead of
    // hanging the test here.
    std::thread opener([&] {
        FileHandle file =
            createFile(path("pipe").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        opened = file != nullptr;
        if (file) {
            closeHandle(file);
        }
    });
    // 500 rounds of 10 ms allow about five seconds, and the loop ends as soon as the open has
    // succeeded.
    for (int i = 0; i < 500 && !opened; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before the waiting open is released: once released it would set opened, and the check
    // at the end would pass for an open that had blocked.
    const bool done = opened;
    if (!done) {
        // Let the waiting open go so the test can end.
        std::ofstream(path("pipe")) << "";
    }
    opener.join();
    EXPECT_TRUE(done);
}

// Readers refuse what is not a regular file at once: a FIFO without a writer would block the
// open, one with a writer the reads, a device may never end.
TEST_F(FileLayer, ReadersRefuseWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    // A writer holding the FIFO open: without the check the open succeeds and reads then wait.
    const int writer = ::open(path("pipe").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // EINVAL is paired with ERROR_INVALID_FUNCTION (1) here, while errorFromErrno(EINVAL) gives
    // 87. The last error of such a refusal is therefore not the plain translation of errno, and
    // both have to be checked.
    const struct {
        std::string path;
        int err;
        uint32_t code;
    } kCases[] = {
        {path("pipe"), EINVAL, ERROR_INVALID_FUNCTION},
        {"/dev/zero", EINVAL, ERROR_INVALID_FUNCTION},
        {m_dir, EACCES, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        std::string why;
        errno = 0;
        EXPECT_EQ(openRegularFile(c.path.c_str(), &why), -1);
        EXPECT_EQ(why, kNotRegularFile);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(getLastError(), c.code);
        for (const char* mode : {"r", "rb"}) {
            EXPECT_EQ(openCFile(c.path.c_str(), mode), nullptr);
            EXPECT_EQ(errno, c.err);
        }
        // Starts with old contents to show that a refused read empties the buffer, so a caller
        // cannot take stale bytes for the file's.
        std::string bytes = "old";
        // openRegularFile left the same text in why; without clearing it the check below would
        // pass even if readRegularFile set nothing.
        why.clear();
        EXPECT_FALSE(readRegularFile(c.path.c_str(), bytes, why));
        EXPECT_EQ(why, kNotRegularFile);
        EXPECT_TRUE(bytes.empty());
    }
    ::close(writer);
    // Writing to a device is no reading: it stays allowed.
    FILE* sink = openCFile("/dev/null", "wb");
    ASSERT_NE(sink, nullptr);
    std::fclose(sink);
}

TEST_F(FileLayer, ReadRegularFileWholeOrBounded) {
    std::string text(200000, 'x');
    // The last byte differs from the rest, so a tail that is misplaced or filled from an earlier
    // part does not compare equal.
    text[199999] = 'y';
    writeText("big", text);
    writeText("empty", "");
    std::string bytes;
    std::string why;
    ASSERT_TRUE(readRegularFile(path("big").c_str(), bytes, why));
    EXPECT_EQ(bytes, text);
    // bytes still holds the 200000 bytes of the previous read; an empty file must succeed and
    // replace them with nothing.
    EXPECT_TRUE(readRegularFile(path("empty").c_str(), bytes, why));
    EXPECT_TRUE(bytes.empty());
    // The limit is inclusive: a file of 200000 bytes passes with 200000 and is refused with
    // 199999, and the message names the limit rather than the file's size.
    EXPECT_TRUE(readRegularFile(path("big").c_str(), bytes, why, 200000));
    EXPECT_FALSE(readRegularFile(path("big").c_str(), bytes, why, 199999));
    EXPECT_EQ(why, "larger than 199999 bytes");
    EXPECT_FALSE(readRegularFile(path("none").c_str(), bytes, why));
    EXPECT_EQ(why, std::strerror(ENOENT));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    // A file opened through the check reads as before.
    FILE* f = openCFile(path("big").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char first = 0;
    EXPECT_EQ(std::fread(&first, 1, 1, f), 1u);
    EXPECT_EQ(first, 'x');
    std::fclose(f);
}

TEST_F(FileLayer, LastErrorBelongsToEachThread) {
    setLastError(ERROR_DISK_FULL);
    uint32_t seen = 0;
    // Joining the temporary thread in the same statement makes seen ready to read below. The new
    // thread starts at ERROR_SUCCESS instead of inheriting ERROR_DISK_FULL, and its ERROR_BUSY
    // stays its own.
    std::thread([&] {
        seen = getLastError();
        setLastError(ERROR_BUSY);
    }).join();
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(getLastError(), ERROR_DISK_FULL);
}

TEST(SystemMessage, EnglishTextsWithLineBreak) {
    EXPECT_STREQ(getSystemMessage(ERROR_FILE_NOT_FOUND),
                 "The system cannot find the file specified.\r\n");
    EXPECT_STREQ(getSystemMessage(ERROR_PATH_NOT_FOUND),
                 "The system cannot find the path specified.\r\n");
    EXPECT_STREQ(getSystemMessage(ERROR_ACCESS_DENIED), "Access is denied.\r\n");
    EXPECT_STREQ(getSystemMessage(ERROR_FILE_EXISTS), "The file exists.\r\n");
    EXPECT_STREQ(getSystemMessage(ERROR_INVALID_PARAMETER), "The parameter is incorrect.\r\n");
    // A code without a system text gives null, so callers have to test the pointer before they
    // print it.
    EXPECT_EQ(getSystemMessage(0x20001234), nullptr);
}

TEST(SystemMessage, ErrnoMapping) {
    // 0 maps to success, and EPROTO stands for the values without a closer match, which fall back
    // to 1.
    const std::pair<int, uint32_t> cases[] = {
        {ENOENT, 2},   {ENOTDIR, 3}, {EACCES, 5}, {EEXIST, 80}, {EINVAL, 87},
        {ENOSPC, 112}, {EBADF, 6},   {EMFILE, 4}, {0, 0},       {EPROTO, 1},
    };
    for (auto [err, code] : cases) {
        EXPECT_EQ(errorFromErrno(err), code) << err;
        // Each code produced here must also have a message, so a translated errno can be shown to
        // the user.
        EXPECT_NE(getSystemMessage(code), nullptr) << code;
    }
}

TEST_F(FileLayer, SearchMatchesWildcardsInNameOrder) {
    for (const char* name : {"b.png", "A.PNG", "c.jpg", "notes", "a1.png"}) {
        writeText(name, "x");
    }
    std::filesystem::create_directory(path("dir.png"));
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    };
    // A.PNG comes before a1.png because case is folded first and '.' sorts below '1'. "?.png"
    // leaves out a1.png, which has two characters before the dot, and "*.*" also lists notes,
    // which has no dot at all.
    const Case cases[] = {
        {"*.png", {"A.PNG", "a1.png", "b.png", "dir.png"}},
        {"?.png", {"A.PNG", "b.png"}},
        {"*", {".", "..", "A.PNG", "a1.png", "b.png", "c.jpg", "dir.png", "notes"}},
        {"*.*", {".", "..", "A.PNG", "a1.png", "b.png", "c.jpg", "dir.png", "notes"}},
        {"a*", {"A.PNG", "a1.png"}},
        {"*o*e*", {"notes"}},
        {"notes", {"notes"}},
        {"*.gif", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(search(path(c.pattern)), c.names) << c.pattern;
    }
    FindData data{};
    // Without a wildcard the pattern names one entry: the folder itself is reported, not what it
    // holds.
    SearchHandle h = findFirstFile(path("dir.png").c_str(), &data);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(data.attributes, FILE_ATTRIBUTE_DIRECTORY);
    findClose(h);
    h = findFirstFile(path("c.jpg").c_str(), &data);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(data.size, 1);
    EXPECT_EQ(data.attributes, FILE_ATTRIBUTE_NORMAL);
    findClose(h);
}

TEST_F(FileLayer, NamesOnlySearchKeepsTheOrderAndTheFolderAttribute) {
    // Names that share a long prefix and differ in case or only past the eighth byte after it:
    // the order must be the full search's, folded case first, exact bytes on a tie.
    for (const char* name :
         {"shot_0000000010.x", "shot_00000000100.x", "Shot_2.x", "shot_2.x", "shot_10.x",
          "shot_1.x", "shot_.x", "shot_000000001Z.x", "shot_000000001a.x"}) {
        writeText(name, "xyz");
    }
    std::filesystem::create_directory(path("shot_dir.x"));
    // The long names agree in eight zeros and a '1' after "shot_", so later bytes decide: '0'
    // before 'a' before folded 'z', although a raw 'Z' is below 'a'. Of the two names with "10"
    // after the zeros, '.' puts the shorter one first. Shot_2.x and shot_2.x are equal when
    // folded, and the exact bytes put 'S' first.
    const std::vector<std::string> expected = {
        "shot_.x",           "shot_0000000010.x", "shot_00000000100.x", "shot_000000001a.x",
        "shot_000000001Z.x", "shot_1.x",          "shot_10.x",          "Shot_2.x",
        "shot_2.x",          "shot_dir.x"};
    EXPECT_EQ(search(path("shot_*")), expected);
    EXPECT_EQ(search(path("shot_*"), FindDetail::names), expected);

    FindData data{};
    // The folder attribute must be right even when the search is asked for names only.
    SearchHandle h = findFirstFile(path("shot_d*").c_str(), &data, FindDetail::names);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(data.attributes, FILE_ATTRIBUTE_DIRECTORY);
    findClose(h);
    h = findFirstFile(path("shot_1.*").c_str(), &data, FindDetail::names);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(data.attributes, FILE_ATTRIBUTE_NORMAL);
    // The file holds three bytes; a names-only search leaves the size at 0, so callers cannot use
    // it as the real one.
    EXPECT_EQ(data.size, 0);
    findClose(h);
}

// The order of a large folder against a plain sort: dots first, then folded bytes, then exact
// bytes. Names share a long prefix (the sort keys on the bytes after it), differ only in case,
// only past the key's eight bytes, or carry bytes above 127.
TEST_F(FileLayer, LargeFolderSearchAgreesWithAPlainSort) {
    // The fixed seed yields the same names on each run, so a failure can be repeated.
    std::mt19937 random(66);
    const std::string alphabet = "aAbBzZ09_-.~\x7f\xc3\xa9";
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) {
        std::string name = random() % 2 ? "shot_" : "Shot_";
        // 0 to 13 bytes follow the prefix, which covers bare prefixes as well as names that differ
        // only after the eighth byte.
        const int length = int(random() % 14);
        for (int k = 0; k < length; ++k) {
            name += alphabet[random() % alphabet.size()];
        }
        const int fd = ::open(path(name).c_str(), O_CREAT | O_WRONLY, 0644);
        // Bytes are drawn singly, so a name may be invalid UTF-8, which some file systems refuse.
        // Only names that could be created go into the expected list.
        if (fd >= 0) {
            ::close(fd);
            names.push_back(name);
        }
    }
    // Short tails repeat, and O_CREAT without O_EXCL opens an existing file again, so a name can
    // be stored twice while the folder holds it once. unique needs equal names side by side, hence
    // the sort.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Folds ASCII letters alone; bytes above 127 stay as they are, as the search's matching rule
    // has it.
    auto folded = [](std::string s) {
        for (char& c : s) {
            c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
        return s;
    };
    // std::string compares chars as unsigned values, so bytes above 127 sort after ASCII. The
    // exact bytes break a tie between names that differ only in case.
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const std::string fa = folded(a), fb = folded(b);
        return fa != fb ? fa < fb : a < b;
    });
    // '?' takes the place of the first letter, so the pattern reaches both the "shot_" and the
    // "Shot_" names.
    EXPECT_EQ(search(path("?hot_*"), FindDetail::names), names);
    std::vector<std::string> everything = {".", ".."};
    // "*" matches the two dot entries as well, and they lead the list. The folder holds nothing
    // but the names created above, so the lists must be equal.
    everything.insert(everything.end(), names.begin(), names.end());
    EXPECT_EQ(search(path("*")), everything);
}

TEST_F(FileLayer, SearchFailures) {
    writeText("one.txt", "x");
    FindData data{};
    struct Case {
        std::string pattern;
        uint32_t code;
    };
    // The codes tell an existing folder without a match from a folder that is missing, with or
    // without a wildcard. path("") ends in a slash, so its last component is empty and nothing
    // matches, although the folder exists.
    const Case cases[] = {
        {path("*.gif"), ERROR_FILE_NOT_FOUND},
        {path("two.txt"), ERROR_FILE_NOT_FOUND},
        {path("nofolder/*.txt"), ERROR_PATH_NOT_FOUND},
        {path("nofolder/two.txt"), ERROR_PATH_NOT_FOUND},
        {path(""), ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findFirstFile(c.pattern.c_str(), &data), nullptr) << c.pattern;
        EXPECT_EQ(getLastError(), c.code) << c.pattern;
    }
    // A null search, which is what a failed findFirstFile returns, is answered with false by both
    // calls.
    EXPECT_FALSE(findNextFile(nullptr, &data));
    EXPECT_FALSE(findClose(nullptr));
}
