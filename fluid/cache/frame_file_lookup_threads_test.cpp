/*
 * Checks that CacheIO::lookUpFrameFile finds the same path as a plain findFrameFile search when
 * several threads use it together. The expected answers for both templates are worked out on one
 * thread first and are just read after that. Six workers then compare their lookups with them and
 * count mismatches, while another thread drops the kept listings until the workers have been
 * joined.
 */
#include "fluid/cache/frame_file_lookup.h"
#include "fluid/cache/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

// Threads looking up frames of two templates at once, while one keeps forgetting the kept
// listings, each get the search's own answer.
TEST(FrameFileLookupThreads, ConcurrentLookupsAnswerAsTheSearch) {
    cacheTesting::TempFolder folder("frame_lookup_threads");
    const std::string dir = folder.path.string();
    // Leaves gaps, so many lookups ask for a frame without a file: fire has 0, 3, up to 57, smoke
    // 1, 4, up to 58.
    for (int frame = 0; frame < 60; frame += 3) {
        char file[64];
        std::snprintf(file, sizeof file, "fire_%04d.ixt", frame);
        folder.touch(file);
        std::snprintf(file, sizeof file, "smoke_%04d.ixt", frame + 1);
        folder.touch(file);
    }
    ASSERT_TRUE(folder.setTime(std::time(nullptr) - 3600));
    const std::string patterns[2] = {dir + "/fire_####.ixt", dir + "/smoke_####.ixt"};
    std::vector<std::string> expected[2];
    for (int p = 0; p < 2; ++p) {
        for (int frame = -5; frame < 70; ++frame) {
            TorvaneEnum::EnumFiles s(frame, false);
            s.findFrameFile(patterns[p].c_str(), 1);
            expected[p].push_back(s.foundPath.c_str());
        }
    }
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const int p = (i + t) & 1;
                // Stays within -5 to 69, the frames stored above, so frame + 5 indexes 0 to 74.
                const int frame = -5 + (i * 7 + t) % 75;
                TorvaneEnum::EnumFiles s(frame, false);
                CacheIO::lookUpFrameFile(s, patterns[p].c_str(), 1);
                wrong += expected[p][size_t(frame + 5)] == s.foundPath.c_str() ? 0 : 1;
            }
        });
    }
    std::thread forgetting([&] {
        while (!done) {
            CacheIO::forgetFrameFileListings();
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    // Set after the workers are joined, so the dropping goes on until the last lookup ends.
    done = true;
    forgetting.join();
    EXPECT_EQ(wrong.load(), 0);
    CacheIO::forgetFrameFileListings();
}
