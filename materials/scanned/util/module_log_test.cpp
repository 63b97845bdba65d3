/*
 * Compares the log file's exact text after calls to the logger, with a fixed clock where the time
 * shows in it. The path, the stamp switch and the clock are global to the process, so each test
 * makes a LogFile first and then sets what it needs. The failure cases look at the disk instead,
 * since the logger reports no error.
 */
#include "materials/scanned/util/module_log.h"

#include "materials/scanned/util/testing.h"
#include "materials/scanned/util/testing/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using KovaScan::logPrintf;
using KovaScan::testing::LogTime;

namespace {

// A global, because the clock is a plain function without arguments; set it before the line is
// logged.
LogTime gNow{};
LogTime fixedNow() {
    return gNow;
}

TEST(ModuleLog, TimeStampsWithoutPadding) {
    struct Case {
        LogTime time;
        const char* prefix;
    };
    const Case cases[] = {
        {{2020, 3, 5, 9, 7, 3, 45}, "[5.3.20 9:7:3,45] "},
        {{2020, 3, 5, 9, 7, 3, 5}, "[5.3.20 9:7:3,5] "},
        {{2005, 12, 31, 23, 59, 59, 999}, "[31.12.5 23:59:59,999] "},
        {{2000, 1, 1, 0, 0, 0, 0}, "[1.1.0 0:0:0,0] "},
    };
    for (const Case& c : cases) {
        // A new log for each case, as the comparison below expects one line and no earlier ones.
        scanTesting::LogFile log;
        gNow = c.time;
        KovaScan::testing::setLogClock(&fixedNow);
        KovaScan::setLogTimeStamps(true);
        logPrintf("value %d\n", 7);
        EXPECT_EQ(log.text(), std::string(c.prefix) + "value 7\n");
    }
}

TEST(ModuleLog, WithoutTimeStampsTheTextIsExactlyTheFormattedText) {
    scanTesting::LogFile log;
    logPrintf("a %s %d", "b", 3);
    // An empty result and a null format both add nothing.
    logPrintf("%s", "");
    logPrintf(nullptr);
    logPrintf("\n100%%\n");
    EXPECT_EQ(log.text(), "a b 3\n100%\n") << "no line end added, appended in order";
}

TEST(ModuleLog, NothingIsWrittenBeforeThePathIsSet) {
    scanTesting::LogFile log;
    // Null is stored as an empty path, which logPrintf takes as no file set.
    KovaScan::setLogFilePath(nullptr);
    logPrintf("lost\n");
    EXPECT_FALSE(log.exists());
    EXPECT_EQ(KovaScan::logFilePath(), "");
}

TEST(ModuleLog, UnwritablePathsLoseTheLineQuietly) {
    scanTesting::LogFile log;
    const std::string readOnly = (log.folder / "read_only.log").string();
    std::ofstream(readOnly) << "kept\n";
    ::chmod(readOnly.c_str(), 0444);
    const bool root = ::geteuid() == 0; // root writes to read-only files
    // Three ways for the open to fail: a folder that does not exist, a path that is itself a
    // folder, and a file without write permission.
    const std::string paths[] = {(log.folder / "missing" / "a.log").string(), log.folder.string(),
                                 readOnly};
    for (const std::string& path : paths) {
        KovaScan::setLogFilePath(path.c_str());
        logPrintf("line\n");
    }
    EXPECT_FALSE(std::filesystem::exists(log.folder / "missing"));
    EXPECT_TRUE(std::filesystem::is_directory(log.folder));
    if (!root) {
        std::ifstream in(readOnly);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "kept\n");
    }
}

TEST(ModuleLog, SetLogFileStartsAnEmptyFileWithAnUnstampedFirstLine) {
    scanTesting::LogFile log;
    // Old text that must be gone afterwards, as setLogFile truncates before it writes.
    std::ofstream(log.path) << "an earlier process's log\n";
    gNow = {2020, 3, 5, 9, 7, 3, 45};
    KovaScan::testing::setLogClock(&fixedNow);
    KovaScan::setLogFile(log.path.c_str());
    EXPECT_TRUE(KovaScan::logTimeStamps());
    EXPECT_EQ(KovaScan::logFilePath(), log.path);
    logPrintf("Max version:%d\n", 22000);
    EXPECT_EQ(log.text(), "start 5.3  9:7:3\n"
                          "[5.3.20 9:7:3,45] Max version:22000\n");
}

} // namespace
