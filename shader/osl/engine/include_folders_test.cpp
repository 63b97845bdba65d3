/*
 * Checks the include-folder functions from the text level up to the disk. Tables of input and
 * expected text drive normalizePath and joinPath, further tests build lists from literal strings
 * in place of the environment variable, and the last one creates real files to see what
 * findStandardHeader accepts. Each list is a local object, so the module-wide list is not touched
 * and the tests can run in any order.
 */
#include "shader/osl/engine/include_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace KovaOSL {
namespace {

using KUtils::CharString;

TEST(IncludePaths, NormaliseCollapseAndJoin) {
    // Tracing the first row: the double separator shrinks to one, ".\" drops out, and "x\..\"
    // cancels itself, leaving "C:\shaders\lib\y". The rows with ".." pin where removal stops: a
    // drive and a leading double backslash survive, and "..\..\x" keeps both since no real
    // component comes before them.
    const struct {
        const char* in;
        const char* out;
    } normalised[] = {
        {"C:/shaders//lib/./x/../y", "C:\\shaders\\lib\\y"},
        {"//server/share/../x", "\\\\server\\x"},
        {"\\/server\\share", "\\\\server\\share"},
        {"..\\x", "..\\x"},
        {"../../x", "..\\..\\x"},
        {"./a/b", ".\\a\\b"},
        {"a/./b/.", "a\\b"},
        {"C:/shaders/..", "C:"},
        {"C:\\shaders\\", "C:\\shaders"},
        {"a/b//", "a\\b"},
        {"/usr/share/kova", "\\usr\\share\\kova"},
        {".", "."},
        {"..", ".."},
        {"", ""},
    };
    for (const auto& c : normalised)
        EXPECT_STREQ(normalizePath(c.in).c_str(), c.out) << c.in;
    EXPECT_STREQ(normalizePath(nullptr).c_str(), "");

    // An absolute name wins over the folder, whether it starts with a drive or a double backslash.
    // The "../stdosl.h" row shows that dot segments are resolved after joining, so the name can
    // climb out of "lib".
    const struct {
        const char* folder;
        const char* name;
        const char* out;
    } joined[] = {
        {"C:\\shaders", "D:\\other\\stdosl.h", "D:\\other\\stdosl.h"},
        {"C:\\shaders", "\\\\server\\x.h", "\\\\server\\x.h"},
        {"C:\\shaders\\", "stdosl.h", "C:\\shaders\\stdosl.h"},
        {"C:/shaders/lib", "../stdosl.h", "C:\\shaders\\stdosl.h"},
        {"", "a/b.h", "a\\b.h"},
        {"a/b/", "", "a\\b"},
        {"/usr/share", "stdosl.h", "\\usr\\share\\stdosl.h"},
    };
    for (const auto& c : joined)
        EXPECT_STREQ(joinPath(c.folder, c.name).c_str(), c.out) << c.folder << " + " << c.name;
    EXPECT_EQ(nativePath("\\usr\\share\\stdosl.h"), "/usr/share/stdosl.h");
}

// A null value must give the same text as an empty one, ending right after the equals sign.
TEST(IncludePaths, TheVariablesTexts) {
    EXPECT_EQ(includeVariableText("a;b"), "OSL include variable is KOVA_OSL_PATH_HOST2020=a;b");
    EXPECT_EQ(includeVariableText(nullptr), "OSL include variable is KOVA_OSL_PATH_HOST2020=");
    EXPECT_EQ(missingStandardHeaderText(),
              "Could not find stdosl.h. Please check KOVA_OSL_PATH_HOST2020");
}

// In " a ; ;b" the middle piece is only a space, so trimming leaves nothing and two entries
// remain. Both count as system folders, while later addFolders calls leave systemCount alone.
TEST(IncludePaths, TheListFromTheVariable) {
    IncludeFolderList list(" a ; ;b");
    ASSERT_EQ(list.folders.count(), 2);
    EXPECT_STREQ(list.folders[0].c_str(), "a");
    EXPECT_STREQ(list.folders[1].c_str(), "b");
    EXPECT_EQ(list.systemCount, 2);
    list.addFolders("\tc\n;a");
    EXPECT_EQ(list.folders.count(), 4); // appended even when present
    // The count itself is the first index past the end, and -1 lies before the start; neither may
    // change the list.
    list.removeAt(list.folders.count());
    list.removeAt(-1);
    EXPECT_EQ(list.folders.count(), 4);
    // The list is a, b, c, a here; removing index 1 moves c and the second a forward by one.
    list.removeAt(1);
    ASSERT_EQ(list.folders.count(), 3);
    EXPECT_STREQ(list.folders[1].c_str(), "c");
    EXPECT_STREQ(list.folders[2].c_str(), "a");
    IncludeFolderList none(nullptr);
    EXPECT_EQ(none.folders.count(), 0);
    EXPECT_EQ(none.systemCount, 0);
    // Even a list built from null reserves room for at least 100 entries.
    EXPECT_GE(none.folders.capacity(), 100);
    // A megabyte of pieces is split in one pass.
    std::string big;
    // Only ten different names occur, so a count of 100000 also shows that repeats are kept and
    // that the final ";" adds no entry.
    for (int i = 0; i < 100000; ++i)
        big += " dir" + std::to_string(i % 10) + " ;";
    IncludeFolderList many(big.c_str());
    EXPECT_EQ(many.systemCount, 100000);
}

TEST(IncludePaths, TheStandardHeaderIsARegularFile) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folders.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kova_osl_includes_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "plain");
    std::filesystem::create_directories(dir / "fifo");
    // Here stdosl.h is itself a directory, so a check for mere existence would wrongly accept it.
    std::filesystem::create_directories(dir / "folder" / "stdosl.h");
    std::FILE* f = std::fopen((dir / "plain" / "stdosl.h").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("// header\n", f);
    std::fclose(f);
    ASSERT_EQ(::mkfifo((dir / "fifo" / "stdosl.h").c_str(), 0600), 0);
    const std::string plain = (dir / "plain").string();
    const CharString found = findStandardHeader(plain.c_str());
    // The answer uses backslashes, so it goes through nativePath before it can equal the path on
    // disk.
    EXPECT_EQ(nativePath(found.c_str()), plain + "/stdosl.h");
    // A writer holds the FIFO open, so an open that skipped the regular-file check would not
    // block: it would find the FIFO, and the answer shows it.
    const int writer = ::open((dir / "fifo" / "stdosl.h").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    EXPECT_STREQ(findStandardHeader((dir / "fifo").c_str()).c_str(), "");
    ::close(writer);
    EXPECT_STREQ(findStandardHeader((dir / "folder").c_str()).c_str(), "");
    EXPECT_STREQ(findStandardHeader((dir / "missing").c_str()).c_str(), "");
    EXPECT_STREQ(findStandardHeader("").c_str(), "");
    EXPECT_STREQ(findStandardHeader(nullptr).c_str(), "");

    f = std::fopen((dir / "plain" / "stdosl.h").c_str(), "r");
    // The ten bytes are the nine characters of "// header" and the newline.
    EXPECT_EQ(fileLength(f), 10);
    std::fclose(f);
    EXPECT_EQ(fileLength(nullptr), -1);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace KovaOSL
