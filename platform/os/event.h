// Events in the manner of Windows event objects: auto-reset events release one waiter and
// reset themselves, manual-reset events stay signalled until reset. Timed waits take their
// real duration from the clock in use (platform/os/clock.h).
#pragma once

#include "platform/os/thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace KovaOS {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult {
    Signalled,
    Input, // a message is waiting in the process's message queue (messages.h)
    TimedOut,
};

class Event;

// Waits until one of count events (at most kMaxWaitObjects) is signalled or the timeout
// (kInfinite: none) runs out. Answers the lowest index among the signalled ones, consuming an
// auto-reset event's signal as a single wait would; -1 on a time-out or a bad count.
constexpr int kMaxWaitObjects = 64;
int waitForAnyEvent(Event* const* events, int count, uint32_t timeoutMs);
// Spins for about `microseconds` until one of count events is signalled, taking no signal and
// never sleeping; answers whether one is.
bool spinUntilAnySignalled(Event* const* events, int count, uint32_t microseconds);

// A waitForAnyEvent caller's place on one of its events (event.cpp).
struct AnyWaitLink;

class Event {
public:
    enum class Reset { Auto, Manual };

    explicit Event(Reset mode, bool initiallySignalled = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();

    // Waits until the event is signalled or the timeout (kInfinite: none) runs out.
    WaitResult wait(uint32_t timeoutMs);
    // As wait, and also returns Input as soon as a message is pending, so that a waiting user
    // interface thread can process its messages.
    WaitResult waitOrInput(uint32_t timeoutMs);

    // Spins for about `microseconds` until the event is signalled, without taking the signal
    // and without sleeping; answers whether it is. A wait that follows finds the signal at once.
    // yieldAfterMicroseconds as spinUntil's.
    bool spinUntilSignalled(uint32_t microseconds,
                            uint32_t yieldAfterMicroseconds = kSpinBeforeYieldMicroseconds);

private:
    friend void wakeInputWaiters();
    friend int waitForAnyEvent(Event* const* events, int count, uint32_t timeoutMs);
    friend bool spinUntilAnySignalled(Event* const* events, int count, uint32_t microseconds);
    WaitResult waitImpl(uint32_t timeoutMs, bool forInput);
    bool takeSignal(); // with m_mutex held

    std::mutex m_mutex;
    std::condition_variable m_cond;
    const Reset m_mode;
    // Written under m_mutex; read without it only by spinUntilSignalled.
    std::atomic<bool> m_signalled;
    int m_sleepers = 0; // waiters blocked on m_cond, under m_mutex
    // The waitForAnyEvent callers waiting on this event, under m_mutex: set() wakes only them.
    AnyWaitLink* m_anyWaiters = nullptr;
    // set() calls still inside; the destructor waits for them, since set() notifies after it
    // has let go of the mutex and a waiter may destroy the event as soon as it is signalled.
    std::atomic<int> m_setters{0};
};

} // namespace KovaOS
