/*
 * Drives the shared frame list from several threads at once. The first test takes and drops
 * references to one file directly, so the frame can leave the list and be loaded again at any
 * moment. The second keeps four frames listed through holder playbacks while other playbacks
 * switch between them. Threads count their results in atomics, and the totals, reference counts
 * and list length are checked after the joins, when no thread is running.
 */
#include "fluid/cache/frame_list.h"
#include "fluid/cache/testing/ixt_builder.h"
#include "fluid/cache/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace cacheTesting;

// Threads asking for the same file share one listed frame: every reference taken is dropped and
// the list ends as it began.
TEST(FrameListThreads, SharedFrameUnderConcurrentRequests) {
    IxtBuilder b(5);
    b.tag(4).body.i32(1);
    const std::string path = writeTemp(b.build(), "framelist");
    const int before = FrameDataArray::listed();
    std::atomic<int> loads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                // The slot starts null in each round and is released whatever the load returned,
                // so references balance on failure too.
                TorvaneFrameData* slot = nullptr;
                if (loadOrReuseFrame(&slot, 1, path.c_str(), "", true, true, true, false, false) ==
                    0) {
                    loads += slot && slot->frameNumber == 1 ? 1 : 0;
                }
                FrameDataArray::release(slot);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(loads.load(), 8 * 40);
    EXPECT_EQ(FrameDataArray::listed(), before);
    std::remove(path.c_str());
}

namespace {

constexpr int kTicks = 160;

// The frame's time equals its number. ASSERT_NE returns from this helper alone, so a test goes on
// after a file that could not be opened.
void writeFrame(const TempFolder& folder, int frame) {
    IxtBuilder b(5);
    b.tag(1).body.i32(0);
    b.tag(4).body.i32(frame);
    b.tag(8).body.f32(float(frame));
    const Bytes bytes = b.build();
    char file[64];
    std::snprintf(file, sizeof file, "fire_%04d.ixt", frame);
    FILE* f = std::fopen((folder.path / file).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

int load(FramePlayback& p, const std::string& pattern, int frame, bool exact) {
    FrameLoadResult r;
    const float zero[3] = {0, 0, 0};
    p.loadFrame(r, frame * kTicks, pattern.c_str(), 0, kTicks, zero, 1.0f, true, false, exact, 0, 0,
                "");
    return r.code;
}

} // namespace

// Playbacks on several threads switching between frames that held playbacks keep listed:
// every switch reuses the one shared frame of that number, and the frames are left as found.
TEST(FrameListThreads, PlaybacksShareHeldFramesConcurrently) {
    TempFolder folder("frame_list_threads");
    const int kFrames = 4;
    for (int frame = 0; frame < kFrames; ++frame) {
        writeFrame(folder, frame);
    }
    const std::string pattern = (folder.path / "fire_####.ixt").string();
    const int baseline = FrameDataArray::listed();
    {
        // These playbacks hold one reference to each frame for the whole block, so the threads
        // find the frames listed.
        std::vector<FramePlayback> holders(kFrames);
        for (int frame = 0; frame < kFrames; ++frame) {
            ASSERT_EQ(load(holders[size_t(frame)], pattern, frame, true), 6);
        }
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                FramePlayback p;
                for (int i = 0; i < 200; ++i) {
                    // The number changes in every round, so a request never repeats the frame held
                    // and the expected code is 6, not 1. The offset t makes threads start on
                    // different frames.
                    const int frame = (i + t) % kFrames;
                    // Switches every four rounds, with one group in three using nearest loading.
                    // Every file exists, so both ways must reach the same frame.
                    const bool exact = ((i / kFrames) + t) % 3 != 0;
                    const bool ok = load(p, pattern, frame, exact) == 6 &&
                                    p.currentFrame == holders[size_t(frame)].currentFrame &&
                                    p.currentFrame->frameNumber == frame;
                    wrong += ok ? 0 : 1;
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(FrameDataArray::listed(), baseline + kFrames);
        for (int frame = 0; frame < kFrames; ++frame) {
            // The thread playbacks have been destroyed with their threads, leaving the holder's
            // reference alone.
            EXPECT_EQ(holders[size_t(frame)].currentFrame->refCount, 1);
        }
    }
    EXPECT_EQ(FrameDataArray::listed(), baseline);
}
