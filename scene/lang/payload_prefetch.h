// Decoding encoded lists ahead of their evaluation on a caller's thread pool. A parse records
// its encoded lists in order as it reads them; pool threads decode them, in that order, into
// the lists' own nodes, while the parse and then the caller go on. An evaluation takes a
// decoded list if it is ready, waits for one being decoded, and decodes any other itself, as
// without a pool: the same code decodes either way, so every value is the one an evaluation
// would make.
//
// Bounds: the decoded bytes held ahead (the size a compressed header announces, half a plain
// text's length) never exceed the cap; a list larger than the cap, or whose source bytes are
// not in memory, is left to its evaluation. Threads stop when the cap is reached and start
// again once evaluations have taken half of it back. While a parse goes on, a thread is
// started for every run of lists waiting, so that a slow parse keeps few threads busy. Threads
// are started one by one, each by the one before as it begins, so that the caller wakes one.
//
// Threads: a list is measured when the parse records it, on the parse's thread, so pool
// threads read only the list's own source bytes, which the reader keeps in place until its
// reset (a source with encoded lists is never let go before). A reset or the parser's end
// stops the threads first (stop waits for the lists being decoded). A list node that goes
// away waits for its own decoding and gives its bytes back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace KUtils {

class ThreadManager;
class PayloadPrefetch;

// The part of an encoded list node the prefetch works with; its fields are the prefetch's,
// guarded by its lock.
class PrefetchableList {
public:
    // The decoded bytes held while the list waits for its evaluation; 0 when it is not worth
    // decoding ahead (nothing to decode, a header that refuses it, bytes not in memory). Keeps
    // where the source bytes stand for decodeAhead. Called on the parse's thread.
    virtual uint64_t measureAhead() = 0;
    // Decodes the list into the node (on a pool thread), after measureAhead; dropAhead lets the
    // result go.
    virtual void decodeAhead() = 0;
    virtual void dropAhead() = 0;
    // Asks the processor for the memory of the decoded result (made on another thread) before
    // the list's evaluation takes it; a hint only. Called under the prefetch's lock on a
    // decoded list.
    virtual void fetchResultAhead() const {}

    PayloadPrefetch* prefetchOwner = nullptr;
    int32_t prefetchSlot = -1;
    int32_t prefetchState = 0;
    uint64_t prefetchBytes = 0;

protected:
    ~PrefetchableList() = default;
};

struct PayloadPrefetchStats {
    int64_t decodedAhead = 0; // lists decoded on pool threads
    int64_t takenAhead = 0;   // of them, taken by an evaluation
    uint64_t peakBytes = 0;   // the most decoded bytes held at once
    int peakThreads = 0;      // the most threads started and not yet ended at once
};

class PayloadPrefetch {
public:
    static constexpr uint64_t kDefaultCap = uint64_t(256) << 20;

    PayloadPrefetch();
    ~PayloadPrefetch();
    PayloadPrefetch(const PayloadPrefetch&) = delete;
    PayloadPrefetch& operator=(const PayloadPrefetch&) = delete;

    // The pool and the number of its threads to use; no pool or no threads: lists are decoded
    // when evaluated, nothing is recorded. Stops the threads of an earlier pool.
    void configure(ThreadManager* pool, int threads, uint64_t capBytes);
    bool enabled() const { return m_pool && m_threads > 0; }

    // A parse begins or has ended (however it ended): while it goes on, threads are started
    // as runs of lists wait; once it has ended, on everything left.
    void parseStarted();
    void parseEnded();
    // Records a list of the parse under way, on the parse's thread: measured here, left to its
    // evaluation when not worth decoding ahead.
    void add(PrefetchableList& list);
    // Starts the threads on the lists recorded and not yet taken up.
    void start();
    // Stops the threads and waits for them, and keeps them stopped until start; recorded lists
    // not yet decoded stay for a later start or for their evaluations.
    void stop();
    // Waits until no thread runs: every list is decoded, or the cap is reached.
    void waitIdle();
    // Stops the threads and forgets every list (their nodes are gone).
    void clear();

    // For an evaluation of list: true when its decoded result is in the node for the caller to
    // take (it is the caller's from now on); false when the caller decodes it itself.
    bool take(PrefetchableList& list);
    // The node of list goes away.
    void drop(PrefetchableList& list);

    PayloadPrefetchStats stats() const;

private:
    class Worker;
    void work();
    // Starts a thread unless enough run, one is starting, there is nothing left, or too much is
    // held; under m_lock.
    void launch();
    // Gives the lists the parse recorded to the threads; under m_lock.
    void handOver();
    // Takes a list out of the parse's hand-over, on the parse's thread: no thread decodes it;
    // under m_lock.
    void unrecord(PrefetchableList& list);
    void giveBack(uint64_t bytes);
    // Hints the processor at the memory of the lists recorded after slot; under m_lock.
    void fetchFollowing(size_t slot);

    ThreadManager* m_pool = nullptr;
    int m_threads = 0;
    uint64_t m_cap = kDefaultCap;

    mutable std::mutex m_lock;
    std::condition_variable m_changed; // a decoding ended, or a thread
    std::vector<PrefetchableList*> m_lists;
    // Recorded by the parse under way and not yet handed over: the parse's thread's alone but
    // for its hand-over.
    std::vector<PrefetchableList*> m_recorded;
    size_t m_next = 0; // the first list no thread has looked at
    int m_running = 0;
    bool m_starting = false; // a thread is started and has not begun: it starts the next
    int m_waiting = 0;       // callers waiting in take, drop or stop
    bool m_stopping = false;
    bool m_paused = false; // from stop to start
    bool m_parsing = false;
    bool m_full = false; // the cap stopped a thread: none starts until half of it is back
    uint64_t m_held = 0;
    PayloadPrefetchStats m_stats;
    std::unique_ptr<Worker> m_worker;
};

} // namespace KUtils
