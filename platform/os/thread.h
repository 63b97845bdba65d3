// Threads, their names and priorities, and thread-local storage slots.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace KovaOS {

using ThreadEntry = void (*)(void* arg);

// Windows priority levels; Linux threads of one process share a scheduling class, so the level
// is recorded on the handle and not applied.
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_IDLE = -15;

// A started thread. It is joinable until joinThread or detachThread; the handle owns that.
struct ThreadHandle {
    pthread_t native{};
    bool valid = false;
    int priority = THREAD_PRIORITY_NORMAL;
    bool priorityBoostDisabled = false;

    uint64_t id() const { return uint64_t(native); }
};

// Starts entry(arg) on a new thread. stackSize 0 takes the default; others are rounded up to
// what the system accepts. False when no thread could be made (the handle stays invalid).
bool beginThread(ThreadHandle& handle, ThreadEntry entry, void* arg, size_t stackSize);
// Waits for the thread to end. Must not be called by the thread itself.
void joinThread(ThreadHandle& handle);
// Lets the thread end on its own; the handle is invalid afterwards.
void detachThread(ThreadHandle& handle);

// Same value as ThreadHandle::id of the calling thread's handle.
uint64_t currentThreadId();

bool setThreadPriority(ThreadHandle& handle, int priority);
bool setThreadPriorityBoost(ThreadHandle& handle, bool disable);

// Names the calling thread for debuggers and tools (cut to the system's 15 characters).
void setCurrentThreadName(const char* name);
// Copies the calling thread's name; false when it cannot be read.
bool getCurrentThreadName(char* buffer, size_t size);

// Thread-local storage slots: one pointer per thread and slot, null until set.
using TlsIndex = uint32_t;
constexpr TlsIndex TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;
TlsIndex tlsAlloc();
bool tlsFree(TlsIndex index);
void* tlsGetValue(TlsIndex index);
bool tlsSetValue(TlsIndex index, void* value);

// Tells the processor that the caller is in a spin loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Spins until ready() answers true or about `microseconds` have passed; answers the last
// ready(). For hand-overs that usually take far less than a sleep and a wake-up. After its
// first couple of microseconds the spinner yields between rounds of looks, so that on a machine
// with more runnable threads than processors it gives its processor to them rather than holding
// it: a caller waiting for as many workers as there are processors would otherwise hold one of
// them back for the whole spin. It does not yield sooner: a yield is a system call, and on a
// loaded machine it hands the processor away for a time slice while a quick hand-over (a
// microsecond or so) would have finished. A spinner that knows its threads outnumber the
// processors passes a shorter (or no) yield-free start.
inline constexpr uint32_t kSpinBeforeYieldMicroseconds = 2;
template <class Ready>
bool spinUntil(Ready&& ready, uint32_t microseconds,
               uint32_t yieldAfterMicroseconds = kSpinBeforeYieldMicroseconds) {
    if (ready()) {
        return true;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::microseconds(microseconds);
    const auto yieldFrom =
        start + std::chrono::microseconds(std::min(microseconds, yieldAfterMicroseconds));
    for (;;) {
        // The clock is read once per 32 looks: a look is a load, the clock a few dozen.
        for (int i = 0; i < 32; ++i) {
            cpuRelax();
            if (ready()) {
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return ready();
        }
        if (now >= yieldFrom) {
            std::this_thread::yield();
        }
    }
}

} // namespace KovaOS
