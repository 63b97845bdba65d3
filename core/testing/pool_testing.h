// Test helpers for the thread pool: a thread-safe capture of the debugger output, a recorder of
// the per-thread calls the renderer core receives, and a memory tracker that keeps what it is
// told.
#pragma once

#include "core/u64_hash_map.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"
#include "platform/os/debug_output.h"
#include "platform/os/thread.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace poolTesting {

// Lines written to the debugger output while it lives, from any thread.
class DebugLines {
public:
    DebugLines() { KovaOS::setDebugSink(&DebugLines::sink, this); }
    ~DebugLines() { KovaOS::setDebugSink(nullptr, nullptr); }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = m_text.find('\n', start)) != std::string::npos; start = nl + 1) {
            out.push_back(m_text.substr(start, nl - start));
        }
        return out;
    }
    int count(const std::string& line) const {
        auto all = lines();
        return int(std::count(all.begin(), all.end(), line));
    }
    // Waits (real time, at most 10 s) until line has been written n times.
    bool waitFor(const std::string& line, int n = 1) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (count(line) < n) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_text.clear();
    }

private:
    static void sink(const char* text, void* user) {
        auto* self = static_cast<DebugLines*>(user);
        std::lock_guard<std::mutex> hold(self->m_mutex);
        self->m_text += text;
    }
    mutable std::mutex m_mutex;
    std::string m_text;
};

using KUtils::vallocTesting::ThreadCall;

// The per-thread memory-data calls of the renderer core, with the thread that made each.
class CoreCalls {
public:
    struct Call {
        ThreadCall call;
        const void* record;
        uint64_t thread;
    };
    // Runs on the calling thread inside the core's call, before it is recorded.
    using Hook = std::function<void(const Call& call, const std::vector<Call>& threadCalls)>;

    CoreCalls() { KUtils::vallocTesting::setThreadCallRecorder(&CoreCalls::record, this); }
    ~CoreCalls() { KUtils::vallocTesting::setThreadCallRecorder(nullptr, nullptr); }

    void setHook(Hook hook) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_hook = std::move(hook);
    }
    std::vector<Call> all() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_calls;
    }
    // The calls of each thread that made any, in order.
    std::map<uint64_t, std::vector<Call>> byThread() const {
        std::map<uint64_t, std::vector<Call>> out;
        for (const Call& c : all()) {
            out[c.thread].push_back(c);
        }
        return out;
    }
    int count(ThreadCall call) const {
        int n = 0;
        for (const Call& c : all()) {
            n += c.call == call;
        }
        return n;
    }

private:
    static void record(ThreadCall call, const void* record, void* user) {
        auto* self = static_cast<CoreCalls*>(user);
        Call c{call, record, KovaOS::currentThreadId()};
        Hook hook;
        std::vector<Call> mine;
        {
            std::lock_guard<std::mutex> hold(self->m_mutex);
            hook = self->m_hook;
            if (hook) {
                for (const Call& earlier : self->m_calls) {
                    if (earlier.thread == c.thread) {
                        mine.push_back(earlier);
                    }
                }
            }
        }
        if (hook) {
            hook(c, mine);
        }
        std::lock_guard<std::mutex> hold(self->m_mutex);
        self->m_calls.push_back(c);
    }
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    Hook m_hook;
};

// A tracker that keeps its providers and a copy of every set of names it is given.
class RecordingTracker : public KUtils::MemoryTracker {
public:
    using Names = std::map<uint64_t, std::string>;

    void addTagDataProvider(KUtils::MemoryTrackerTagDataProvider* provider) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_providers.push_back(provider);
    }
    void removeTagDataProvider(KUtils::MemoryTrackerTagDataProvider* provider) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_providers.erase(std::find(m_providers.begin(), m_providers.end(), provider));
    }
    void setTagNames(const KUtils::U64HashMap& names) override {
        Names copy;
        names.forEach([&](uint64_t tag, const KUtils::CharString& name) {
            copy[tag] = name.ptr() ? name.ptr() : "";
        });
        std::lock_guard<std::mutex> hold(m_mutex);
        m_handOvers.push_back(copy);
    }
    std::vector<KUtils::MemoryTrackerTagDataProvider*> providers() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_providers;
    }
    std::vector<Names> handOvers() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_handOvers;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<KUtils::MemoryTrackerTagDataProvider*> m_providers;
    std::vector<Names> m_handOvers;
};

inline std::map<uint64_t, std::string> namesOf(const KUtils::U64HashMap& map) {
    std::map<uint64_t, std::string> out;
    map.forEach([&](uint64_t tag, const KUtils::CharString& name) {
        out[tag] = name.ptr() ? name.ptr() : "";
    });
    return out;
}

} // namespace poolTesting
