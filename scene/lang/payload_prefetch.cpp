#include "scene/lang/payload_prefetch.h"

#include "core/thread_manager.h"

#include <algorithm>

namespace KUtils {

namespace {

constexpr int32_t kPending = 0, kDecoding = 1, kReady = 2, kDone = 3;

} // namespace

// One procedure for every thread: it holds nothing of its own.
class PayloadPrefetch::Worker : public ThreadProcedure {
public:
    explicit Worker(PayloadPrefetch& owner) : m_owner(owner) {}
    void run(void*) override { m_owner.work(); }
    const char* threadName() override { return "scene payloads"; }

private:
    PayloadPrefetch& m_owner;
};

PayloadPrefetch::PayloadPrefetch() : m_worker(std::make_unique<Worker>(*this)) {}

PayloadPrefetch::~PayloadPrefetch() {
    clear();
}

void PayloadPrefetch::configure(ThreadManager* pool, int threads, uint64_t capBytes) {
    stop();
    std::lock_guard<std::mutex> lock(m_lock);
    m_pool = pool;
    m_threads = pool ? std::max(threads, 0) : 0;
    m_cap = capBytes;
}

void PayloadPrefetch::add(PrefetchableList& list) {
    std::lock_guard<std::mutex> lock(m_lock);
    list.prefetchOwner = this;
    list.prefetchSlot = int32_t(m_lists.size());
    list.prefetchState = kPending;
    list.prefetchBytes = 0;
    m_lists.push_back(&list);
}

void PayloadPrefetch::start() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_paused = false;
    launch();
}

void PayloadPrefetch::launch() {
    if (!enabled() || m_paused || m_stopping || m_running > 0 || m_next >= m_lists.size() ||
        m_held > m_cap / 2) {
        return;
    }
    for (int i = 0; i < m_threads; ++i) {
        ++m_running;
        try {
            m_pool->startThreadDefault(m_worker.get(), nullptr);
        } catch (...) {
            --m_running; // no thread: the lists left are decoded when evaluated
            return;
        }
    }
}

void PayloadPrefetch::work() {
    // Lists are taken up and handed over a run at a time, so that the threads and the
    // evaluations seldom meet on the lock.
    constexpr int kRun = 16;
    PrefetchableList* run[kRun];
    bool decoded[kRun];
    std::unique_lock<std::mutex> lock(m_lock);
    bool full = false;
    while (!m_stopping && !full && m_next < m_lists.size()) {
        int count = 0;
        while (count < kRun && m_next < m_lists.size()) {
            PrefetchableList* list = m_lists[m_next];
            if (!list || list->prefetchState != kPending) {
                ++m_next;
                continue;
            }
            const uint64_t bytes = list->measureAhead();
            if (bytes == 0 || bytes > m_cap) {
                list->prefetchState = kDone;
                ++m_next;
                continue;
            }
            if (m_held + bytes > m_cap) {
                full = true; // taken up again once evaluations give bytes back
                break;
            }
            ++m_next;
            list->prefetchState = kDecoding;
            list->prefetchBytes = bytes;
            m_held += bytes;
            run[count++] = list;
        }
        m_stats.peakBytes = std::max(m_stats.peakBytes, m_held);
        if (count == 0) {
            break;
        }
        lock.unlock();
        for (int i = 0; i < count; ++i) {
            decoded[i] = true;
            try {
                run[i]->decodeAhead();
            } catch (...) {
                decoded[i] = false; // its evaluation decodes it again and meets the failure
            }
        }
        lock.lock();
        for (int i = 0; i < count; ++i) {
            if (decoded[i]) {
                run[i]->prefetchState = kReady;
                ++m_stats.decodedAhead;
            } else {
                run[i]->dropAhead();
                run[i]->prefetchState = kDone;
                m_held -= run[i]->prefetchBytes;
            }
        }
        if (m_waiting > 0) {
            m_changed.notify_all();
        }
    }
    // The last thing done here: once the count reaches 0 the prefetch may go away.
    --m_running;
    if (m_waiting > 0) {
        m_changed.notify_all();
    }
}

void PayloadPrefetch::stop() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_stopping = true;
    ++m_waiting;
    m_changed.wait(lock, [this] { return m_running == 0; });
    --m_waiting;
    m_stopping = false;
    m_paused = true;
}

void PayloadPrefetch::waitIdle() {
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiting;
    m_changed.wait(lock, [this] { return m_running == 0; });
    --m_waiting;
}

void PayloadPrefetch::clear() {
    stop();
    std::lock_guard<std::mutex> lock(m_lock);
    for (PrefetchableList* list : m_lists) {
        if (list) {
            list->dropAhead();
            list->prefetchOwner = nullptr;
        }
    }
    m_lists.clear();
    m_next = 0;
    m_held = 0;
}

bool PayloadPrefetch::take(PrefetchableList& list) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (list.prefetchState == kDecoding) {
        ++m_waiting;
        m_changed.wait(lock, [&list] { return list.prefetchState != kDecoding; });
        --m_waiting;
    }
    if (list.prefetchState != kReady) {
        // Not taken up by a thread: from now on only evaluations decode it.
        list.prefetchState = kDone;
        return false;
    }
    list.prefetchState = kDone;
    ++m_stats.takenAhead;
    giveBack(list.prefetchBytes);
    return true;
}

void PayloadPrefetch::drop(PrefetchableList& list) {
    std::unique_lock<std::mutex> lock(m_lock);
    const size_t slot = size_t(list.prefetchSlot);
    if (slot >= m_lists.size() || m_lists[slot] != &list) {
        return;
    }
    if (list.prefetchState == kDecoding) {
        ++m_waiting;
        m_changed.wait(lock, [&list] { return list.prefetchState != kDecoding; });
        --m_waiting;
    }
    if (list.prefetchState == kReady) {
        list.dropAhead();
        giveBack(list.prefetchBytes);
    }
    list.prefetchState = kDone;
    list.prefetchOwner = nullptr;
    m_lists[slot] = nullptr;
}

void PayloadPrefetch::giveBack(uint64_t bytes) {
    m_held -= bytes;
    launch();
}

PayloadPrefetchStats PayloadPrefetch::stats() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stats;
}

} // namespace KUtils
