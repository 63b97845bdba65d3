// Test hooks of the tile cache stand-in: a render log that records what it receives, and a
// tile allocator that counts, checks and poisons its blocks. Header only.
#pragma once

#include "platform/kova/texcache/render_log.h"
#include "platform/kova/texcache/tile_allocator.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace KUtils::texcacheTesting {

// Keeps every message and every following call with its value, in order.
class RecordingRenderLog : public RenderLog {
public:
    struct Call {
        bool isMessage;
        std::string text; // the formatted message
        int value;        // the following call's value
    };

    __attribute__((format(printf, 2, 3))) void message(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        va_list copy;
        va_copy(copy, args);
        int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
        if (length > 0) {
            std::vsnprintf(text.data(), text.size() + 1, format, args);
        }
        va_end(args);
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({true, std::move(text), 0});
    }

    void done(int value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({false, {}, value});
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const Call& call : calls_) {
            if (call.isMessage) {
                out.push_back(call.text);
            }
        }
        return out;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Counts blocks and bytes, checks that free receives the allocation's size, fills each block
// with kPoison before freeing it (a reader that skipped its pin sees poison) and answers null
// on demand.
class TestTileAllocator : public TileAllocator {
public:
    static constexpr unsigned char kPoison = 0xA5;

    void* allocate(size_t bytes) override {
        if (failNext_.load(std::memory_order_relaxed) > 0) {
            failNext_.fetch_sub(1, std::memory_order_relaxed);
            failures_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        if (failAll_.load(std::memory_order_relaxed)) {
            failures_.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        // A header before the block keeps its size, so that free can check it.
        auto* raw = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
        if (!raw) {
            return nullptr;
        }
        std::memcpy(raw, &bytes, sizeof bytes);
        liveBlocks_.fetch_add(1, std::memory_order_relaxed);
        liveBytes_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
        allocations_.fetch_add(1, std::memory_order_relaxed);
        return raw + kHeader;
    }

    void free(void* block, size_t bytes) override {
        if (!block) {
            return;
        }
        auto* raw = static_cast<unsigned char*>(block) - kHeader;
        size_t allocated = 0;
        std::memcpy(&allocated, raw, sizeof allocated);
        if (allocated != bytes) {
            sizeMismatches_.fetch_add(1, std::memory_order_relaxed);
        }
        std::memset(block, kPoison, allocated);
        liveBlocks_.fetch_sub(1, std::memory_order_relaxed);
        liveBytes_.fetch_sub(static_cast<int64_t>(allocated), std::memory_order_relaxed);
        std::free(raw);
    }

    // The next n allocations answer null; or every one while failAll is set.
    void failNext(int n) { failNext_.store(n, std::memory_order_relaxed); }
    void failAll(bool on) { failAll_.store(on, std::memory_order_relaxed); }

    int64_t liveBlocks() const { return liveBlocks_.load(std::memory_order_relaxed); }
    int64_t liveBytes() const { return liveBytes_.load(std::memory_order_relaxed); }
    int64_t allocations() const { return allocations_.load(std::memory_order_relaxed); }
    int64_t failures() const { return failures_.load(std::memory_order_relaxed); }
    int64_t sizeMismatches() const { return sizeMismatches_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kHeader = 16; // keeps the block 16-byte aligned
    std::atomic<int> failNext_{0};
    std::atomic<bool> failAll_{false};
    std::atomic<int64_t> liveBlocks_{0};
    std::atomic<int64_t> liveBytes_{0};
    std::atomic<int64_t> allocations_{0};
    std::atomic<int64_t> failures_{0};
    std::atomic<int64_t> sizeMismatches_{0};
};

} // namespace KUtils::texcacheTesting
