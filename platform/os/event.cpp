#include "platform/os/event.h"

#include "platform/os/clock.h"
#include "platform/os/messages.h"
#include "platform/os/thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

namespace KovaOS {

namespace {

struct Message {
    MessageProc proc;
    void* user;
};

// Queue and the events whose waiters want to hear of new messages. Lock order: gQueueMutex,
// then an event's own mutex.
std::mutex gQueueMutex;
std::deque<Message>& queue() {
    static std::deque<Message> messages;
    return messages;
}
std::vector<Event*>& inputWaiters() {
    static std::vector<Event*> waiters;
    return waiters;
}
std::atomic<size_t> gPending{0};

// A caller of waitForAnyEvent sleeps on a condition of its own; every event it waits on holds a
// link to it, so a set() wakes the waiters of that event and no other. Lock order: an event's
// mutex, then a waiter's; the waiter never takes an event's mutex while it holds its own.
struct AnyWaiter {
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t sets = 0; // under mutex: sets of any of its events since it registered

    void notify() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            ++sets;
        }
        cond.notify_one();
    }
};

} // namespace

struct AnyWaitLink {
    AnyWaiter* waiter = nullptr;
    AnyWaitLink* next = nullptr;
};

Event::Event(Reset mode, bool initiallySignalled) : m_mode(mode), m_signalled(initiallySignalled) {}

Event::~Event() {
    while (m_setters.load(std::memory_order_acquire) != 0) {
        cpuRelax();
    }
}

void Event::set() {
    m_setters.fetch_add(1, std::memory_order_acq_rel);
    bool wake;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_signalled.store(true, std::memory_order_release);
        wake = m_sleepers > 0;
        for (AnyWaitLink* link = m_anyWaiters; link; link = link->next) {
            link->waiter->notify();
        }
    }
    // Notified outside the mutex, so that a woken waiter does not block on it at once; and
    // only when someone sleeps, so that a spinning waiter costs the setter no system call.
    if (wake) {
        if (m_mode == Reset::Auto) {
            m_cond.notify_one();
        } else {
            m_cond.notify_all();
        }
    }
    m_setters.fetch_sub(1, std::memory_order_acq_rel);
}

bool Event::spinUntilSignalled(uint32_t microseconds, uint32_t yieldAfterMicroseconds) {
    return spinUntil([this] { return m_signalled.load(std::memory_order_acquire); }, microseconds,
                     yieldAfterMicroseconds);
}

void Event::reset() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_signalled.store(false, std::memory_order_relaxed);
}

bool Event::takeSignal() {
    if (!m_signalled.load(std::memory_order_relaxed)) {
        return false;
    }
    if (m_mode == Reset::Auto) {
        m_signalled.store(false, std::memory_order_relaxed);
    }
    return true;
}

WaitResult Event::wait(uint32_t timeoutMs) {
    return waitImpl(timeoutMs, false);
}

WaitResult Event::waitOrInput(uint32_t timeoutMs) {
    {
        std::lock_guard<std::mutex> hold(gQueueMutex);
        inputWaiters().push_back(this);
    }
    WaitResult result = waitImpl(timeoutMs, true);
    std::lock_guard<std::mutex> hold(gQueueMutex);
    auto& waiters = inputWaiters();
    waiters.erase(std::find(waiters.begin(), waiters.end(), this));
    return result;
}

WaitResult Event::waitImpl(uint32_t timeoutMs, bool forInput) {
    // A signalled manual-reset event has no signal to take: its waiters, often many at once
    // behind a barrier, pass without queueing on the mutex.
    if (m_mode == Reset::Manual && m_signalled.load(std::memory_order_acquire)) {
        return WaitResult::Signalled;
    }
    std::unique_lock<std::mutex> hold(m_mutex);
    auto ready = [&] {
        return m_signalled.load(std::memory_order_relaxed) ||
               (forInput && gPending.load(std::memory_order_acquire) > 0);
    };
    auto outcome = [&] {
        if (takeSignal()) {
            return WaitResult::Signalled;
        }
        return WaitResult::Input;
    };
    if (ready()) {
        return outcome();
    }
    ++m_sleepers;
    if (timeoutMs == kInfinite) {
        m_cond.wait(hold, ready);
        --m_sleepers;
        return outcome();
    }
    uint32_t span = clock().realWaitSpan(timeoutMs);
    const bool woken = m_cond.wait_for(hold, std::chrono::milliseconds(span), ready);
    --m_sleepers;
    if (woken) {
        return outcome();
    }
    hold.unlock();
    clock().waitTimedOut(timeoutMs);
    return WaitResult::TimedOut;
}

bool spinUntilAnySignalled(Event* const* events, int count, uint32_t microseconds) {
    if (count <= 0 || count > kMaxWaitObjects) {
        return false;
    }
    return spinUntil(
        [&] {
            for (int i = 0; i < count; ++i) {
                if (events[i]->m_signalled.load(std::memory_order_acquire)) {
                    return true;
                }
            }
            return false;
        },
        microseconds);
}

int waitForAnyEvent(Event* const* events, int count, uint32_t timeoutMs) {
    if (count <= 0 || count > kMaxWaitObjects) {
        return -1;
    }
    auto takeAny = [&] {
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> hold(events[i]->m_mutex);
            if (events[i]->takeSignal()) {
                return i;
            }
        }
        return -1;
    };
    int found = takeAny();
    if (found < 0 && timeoutMs != 0) {
        AnyWaiter waiter;
        AnyWaitLink links[kMaxWaitObjects];
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> hold(events[i]->m_mutex);
            links[i].waiter = &waiter;
            links[i].next = events[i]->m_anyWaiters;
            events[i]->m_anyWaiters = &links[i];
        }
        const bool forever = timeoutMs == kInfinite;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(forever ? 0 : clock().realWaitSpan(timeoutMs));
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard<std::mutex> hold(waiter.mutex);
                seen = waiter.sets;
            }
            // Registered before the look: a set() after it shows as a changed count.
            if ((found = takeAny()) >= 0) {
                break;
            }
            std::unique_lock<std::mutex> hold(waiter.mutex);
            auto changed = [&] { return waiter.sets != seen; };
            if (forever) {
                waiter.cond.wait(hold, changed);
            } else if (!waiter.cond.wait_until(hold, until, changed)) {
                hold.unlock();
                found = takeAny();
                break;
            }
        }
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> hold(events[i]->m_mutex);
            AnyWaitLink** at = &events[i]->m_anyWaiters;
            while (*at != &links[i]) {
                at = &(*at)->next;
            }
            *at = links[i].next;
        }
    }
    if (found < 0) {
        clock().waitTimedOut(timeoutMs);
    }
    return found;
}

void wakeInputWaiters() {
    // gQueueMutex is held by the caller.
    for (Event* e : inputWaiters()) {
        std::lock_guard<std::mutex> hold(e->m_mutex);
        e->m_cond.notify_all();
    }
}

void postMessage(MessageProc proc, void* user) {
    std::lock_guard<std::mutex> hold(gQueueMutex);
    queue().push_back({proc, user});
    gPending.fetch_add(1, std::memory_order_release);
    wakeInputWaiters();
}

bool peekAndDispatchMessage() {
    Message m;
    {
        std::lock_guard<std::mutex> hold(gQueueMutex);
        if (queue().empty()) {
            return false;
        }
        m = queue().front();
        queue().pop_front();
        gPending.fetch_sub(1, std::memory_order_release);
    }
    if (m.proc) {
        m.proc(m.user);
    }
    return true;
}

size_t pendingMessageCount() {
    return gPending.load(std::memory_order_acquire);
}

void discardMessages() {
    std::lock_guard<std::mutex> hold(gQueueMutex);
    queue().clear();
    gPending.store(0, std::memory_order_release);
}

} // namespace KovaOS
