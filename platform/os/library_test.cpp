/*
 * Tests library loading, full path names and the wide file search against real files. Each test
 * gets a fresh folder under /tmp. Handle counts are compared with their value at the start, so
 * handles still open from elsewhere in the process do not matter.
 */
#include "platform/os/library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace KovaOS;

std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end()); // ASCII only
}
std::string narrowAscii(const char16_t* s) {
    std::string out;
    for (; s && *s; ++s) {
        out += char(*s);
    }
    return out;
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the created name over the X characters.
        char pattern[] = "/tmp/kova_library_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

// The C library that holds printf, by its full path as the loader reports it.
std::string cLibraryPath() {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&std::printf), &info) && info.dli_fname ? info.dli_fname
                                                                                  : "";
}

TEST_F(LibraryTest, LoadsFindsAndFrees) {
    // The C library is already in the process, so loading it by path needs no test library of its
    // own.
    const std::string path = cLibraryPath();
    ASSERT_FALSE(path.empty());
    const int live = liveLibraryHandles();
    LibraryHandle h = loadLibraryW(wide(path).c_str());
    ASSERT_NE(h, nullptr) << formatMessage(getLastError());
    EXPECT_EQ(liveLibraryHandles(), live + 1);
    EXPECT_NE(getProcAddress(h, "printf"), nullptr);
    EXPECT_EQ(getProcAddress(h, "no_such_export_here"), nullptr);
    EXPECT_EQ(getLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(freeLibrary(h));
    EXPECT_EQ(liveLibraryHandles(), live);
    EXPECT_FALSE(freeLibrary(nullptr));
}

TEST_F(LibraryTest, FailuresSetTheWindowsCodes) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the load.
    std::ofstream(dir + "/text.so") << "not a library\n";
    // Opening a FIFO that has no writer would block, so this case passes only if the load refuses
    // it beforehand.
    ASSERT_EQ(mkfifo((dir + "/fifo.so").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/folder.so").c_str(), 0700), 0);
    struct Case {
        std::string name;
        uint32_t code;
        std::string text; // a part of formatMessage's text
    };
    const Case cases[] = {
        {dir + "/missing.so", ERROR_MOD_NOT_FOUND, "missing.so"},
        {dir + "/text.so", ERROR_BAD_EXE_FORMAT, "text.so"},
        {dir + "/fifo.so", ERROR_BAD_EXE_FORMAT, "not a regular file"},
        {dir + "/folder.so", ERROR_BAD_EXE_FORMAT, "not a regular file"},
        {"", ERROR_MOD_NOT_FOUND, "no library name"},
    };
    const int live = liveLibraryHandles();
    for (const Case& c : cases) {
        // Reset, so that the code compared comes from this load and not the previous case.
        setLastError(0);
        EXPECT_EQ(loadLibraryW(wide(c.name).c_str()), nullptr) << c.name;
        EXPECT_EQ(getLastError(), c.code) << c.name;
        // Reads the text kept by the load just above; another failed load in between would replace
        // it.
        EXPECT_NE(formatMessage(c.code).find(c.text), std::string::npos)
            << c.name << ": " << formatMessage(c.code);
    }
    EXPECT_EQ(liveLibraryHandles(), live);
    // A bare name is looked for in the working folder only, not along the library path.
    EXPECT_EQ(loadLibraryW(u"libc.so.6"), nullptr);
    EXPECT_EQ(getLastError(), ERROR_MOD_NOT_FOUND);
    // Not a load code, so the system text comes back although this thread still holds a loader
    // text.
    EXPECT_EQ(formatMessage(ERROR_FILE_NOT_FOUND),
              "The system cannot find the file specified.\r\n");
}

TEST_F(LibraryTest, FullPathNames) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    struct Case {
        std::string path;
        std::string full;
        std::string file; // "" when the path ends with a separator
    };
    // In the third case c is pushed and popped again by the .. part, which leaves a, b and d.so.
    const Case cases[] = {
        {"/a/b/c.so", "/a/b/c.so", "c.so"},
        {"\\a\\b\\*.so", "/a/b/*.so", "*.so"},
        {"/a//b/./c/../d.so", "/a/b/d.so", "d.so"},
        {"//server/share/x.so", "//server/share/x.so", "x.so"},
        {"/a/b/", "/a/b/", ""},
        {"/a/b/..", "/a/", ""},
        {"/..", "/", ""},
        {"rel/x.so", here + "/rel/x.so", "x.so"},
    };
    for (const Case& c : cases) {
        char16_t buffer[512];
        char16_t* file = nullptr;
        const uint32_t n = getFullPathNameW(wide(c.path).c_str(), buffer, 512, &file);
        EXPECT_EQ(narrowAscii(buffer), c.full) << c.path;
        EXPECT_EQ(n, c.full.size()) << c.path;
        EXPECT_EQ(file ? narrowAscii(file) : "", c.file) << c.path;
    }
    char16_t small[8];
    // With the terminator /abcdefg needs nine units and /abcdef exactly eight.
    EXPECT_EQ(getFullPathNameW(u"/abcdefg", small, 8, nullptr), 0u);
    EXPECT_EQ(getLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(getFullPathNameW(u"/abcdef", small, 8, nullptr), 7u);
    EXPECT_EQ(getFullPathNameW(u"", small, 8, nullptr), 0u);
}

TEST_F(LibraryTest, WideSearch) {
    std::ofstream(dir + "/Kova_MtlKvmat.so") << "x";
    std::ofstream(dir + "/other.txt") << "x";
    FindDataW data{};
    // The pattern differs from the file in case alone and has no wildcard, so exactly one match is
    // due.
    SearchHandle s = findFirstFileW(wide(dir + "/kova_mtlkvmat.so").c_str(), &data);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(narrowAscii(data.fileName), "Kova_MtlKvmat.so");
    EXPECT_FALSE(findNextFileW(s, &data));
    EXPECT_TRUE(findClose(s));
    // No match gives a null handle, so there is nothing to close.
    EXPECT_EQ(findFirstFileW(wide(dir + "/*.dll").c_str(), &data), nullptr);
}

} // namespace
