/*
 * Checks that a cache path leaves the process-wide set even when unlocking fails, which is
 * provoked by closing the descriptor beneath a locked stream. A second stream on the same path
 * then has to go through lock and unlock without trouble.
 */
#include "fluid/cache/cache_file_lock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

TEST(CacheFileLock, AFailedUnlockStillClosesAndUnregisters) {
    // The process id in the name keeps test processes running side by side off one another's file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kova_lock_" + std::to_string(::getpid()) + ".ixt"))
                                 .string();
    // The file has to exist beforehand, because both streams open it for reading.
    std::fclose(std::fopen(path.c_str(), "wb"));

    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(lockCacheFile(nullptr, f, path.c_str(), false));
    EXPECT_TRUE(isCacheFileOpen(path.c_str()));
    // The descriptor gone under the stream: the unlock and the close both fail.
    ::close(fileno(f));
    EXPECT_FALSE(unlockCacheFile(nullptr, f, path.c_str()));
    EXPECT_FALSE(isCacheFileOpen(path.c_str()))
        << "a registered path would make every later reader wait out its attempts";

    // The next reader gets the path at once.
    FILE* g = std::fopen(path.c_str(), "rb");
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(lockCacheFile(nullptr, g, path.c_str(), false));
    EXPECT_TRUE(unlockCacheFile(nullptr, g, path.c_str()));
    EXPECT_FALSE(isCacheFileOpen(path.c_str()));
    std::filesystem::remove(path);
}

} // namespace
