#include "scene/lang/payload_prefetch.h"

#include "core/thread_manager.h"

#include <algorithm>
#include <new>

namespace KUtils {

namespace {

// kRecorded: in the parse's hand-over, seen by the parse's thread alone.
constexpr int32_t kPending = 0, kDecoding = 1, kReady = 2, kDone = 3, kRecorded = 4;

// Lists recorded by the parse are handed to the threads in runs, so that the parse seldom
// meets them on the lock.
constexpr size_t kHandOver = 32;

// A thread takes up this many lists at a time, so that the threads and the evaluations seldom
// meet on the lock.
constexpr int kRun = 16;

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

void PayloadPrefetch::parseStarted() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_parsing = true;
    m_paused = false;
}

void PayloadPrefetch::parseEnded() {
    std::lock_guard<std::mutex> lock(m_lock);
    handOver();
    m_parsing = false;
    launch();
}

void PayloadPrefetch::add(PrefetchableList& list) {
    // Only the parse's thread may ask the reader where the bytes stand: it changes the reader.
    const uint64_t bytes = list.measureAhead();
    if (bytes == 0 || bytes > m_cap) {
        return; // decoded when evaluated, as without a pool
    }
    try {
        m_recorded.push_back(&list);
    } catch (const std::bad_alloc&) {
        return; // decoded when evaluated
    }
    list.prefetchOwner = this;
    list.prefetchSlot = int32_t(m_recorded.size() - 1);
    list.prefetchState = kRecorded;
    list.prefetchBytes = bytes;
    if (m_recorded.size() >= kHandOver) {
        std::lock_guard<std::mutex> lock(m_lock);
        handOver();
        launch();
    }
}

void PayloadPrefetch::handOver() {
    for (PrefetchableList* list : m_recorded) {
        // A list evaluated or gone before its hand-over is left out.
        if (list && list->prefetchState == kRecorded) {
            try {
                m_lists.push_back(list);
            } catch (const std::bad_alloc&) {
                unrecord(*list); // left to its evaluation: the end of a parse must not throw
                continue;
            }
            list->prefetchSlot = int32_t(m_lists.size() - 1);
            list->prefetchState = kPending;
        }
    }
    m_recorded.clear();
}

void PayloadPrefetch::start() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_paused = false;
    launch();
}

void PayloadPrefetch::launch() {
    if (!enabled() || m_paused || m_stopping || m_next >= m_lists.size() ||
        (m_full && m_held > m_cap / 2)) {
        return;
    }
    m_full = false;
    // While the parse records lists, a thread for every 64 of them waiting (threads that would
    // find a handful each cost more to start than they save); once it has ended, one for every
    // run of lists left.
    constexpr size_t kListsPerThread = 64;
    const size_t waiting = m_lists.size() - m_next;
    const size_t threads = m_parsing ? waiting / kListsPerThread : (waiting + kRun - 1) / kRun;
    const int wanted = int(std::min(size_t(m_threads), threads));
    // One thread at a time, and each starts the next as it begins: waking a sleeping thread
    // costs its waker tens of microseconds, which then falls on the pool's threads instead of
    // the parse's.
    if (m_running < wanted && !m_starting) {
        ++m_running;
        m_stats.peakThreads = std::max(m_stats.peakThreads, m_running);
        m_starting = true;
        try {
            m_pool->startThreadDefault(m_worker.get(), nullptr);
        } catch (...) {
            --m_running; // no thread: the lists left are decoded when evaluated
            m_starting = false;
        }
    }
}

void PayloadPrefetch::work() {
    PrefetchableList* run[kRun];
    bool decoded[kRun];
    std::unique_lock<std::mutex> lock(m_lock);
    m_starting = false;
    launch();
    bool full = false;
    while (!m_stopping && !full && m_next < m_lists.size()) {
        int count = 0;
        while (count < kRun && m_next < m_lists.size()) {
            PrefetchableList* list = m_lists[m_next];
            if (!list || list->prefetchState != kPending) {
                ++m_next;
                continue;
            }
            const uint64_t bytes = list->prefetchBytes;
            if (bytes > m_cap) {
                // The cap was lowered since the list was recorded: it would never fit.
                list->prefetchState = kDone;
                ++m_next;
                continue;
            }
            if (m_held + bytes > m_cap) {
                full = true; // taken up again once evaluations give bytes back
                m_full = true;
                break;
            }
            ++m_next;
            list->prefetchState = kDecoding;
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
    for (PrefetchableList* list : m_recorded) {
        if (list) {
            list->prefetchOwner = nullptr;
        }
    }
    m_recorded.clear();
    m_lists.clear();
    m_next = 0;
    m_held = 0;
    m_full = false;
}

bool PayloadPrefetch::take(PrefetchableList& list) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (list.prefetchState == kRecorded) {
        // Evaluated by its parse's callback: its node may go before the hand-over.
        unrecord(list);
        return false;
    }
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
    fetchFollowing(size_t(list.prefetchSlot));
    return true;
}

void PayloadPrefetch::fetchFollowing(size_t slot) {
    // Evaluations mostly take lists in the order they were recorded, and a decoded list's
    // memory was written on a pool thread. The node four on is fetched now, the blocks of the
    // one two on (whose node the take before fetched), so that each arrives before its take.
    constexpr size_t kAhead = 2;
    if (slot + 2 * kAhead < m_lists.size() && m_lists[slot + 2 * kAhead]) {
        const char* node = reinterpret_cast<const char*>(m_lists[slot + 2 * kAhead]);
        __builtin_prefetch(node);
        __builtin_prefetch(node + 64);
        __builtin_prefetch(node + 128);
    }
    if (slot + kAhead < m_lists.size()) {
        const PrefetchableList* next = m_lists[slot + kAhead];
        if (next && next->prefetchState == kReady) {
            next->fetchResultAhead();
        }
    }
}

void PayloadPrefetch::drop(PrefetchableList& list) {
    std::unique_lock<std::mutex> lock(m_lock);
    const size_t slot = size_t(list.prefetchSlot);
    if (list.prefetchState == kRecorded) {
        // Gone during its parse (which failed, or whose callback replaced it).
        unrecord(list);
        return;
    }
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

void PayloadPrefetch::unrecord(PrefetchableList& list) {
    const size_t slot = size_t(list.prefetchSlot);
    if (slot < m_recorded.size() && m_recorded[slot] == &list) {
        m_recorded[slot] = nullptr;
    }
    list.prefetchState = kDone;
    list.prefetchOwner = nullptr;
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
