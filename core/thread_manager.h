// The worker-thread pool. A module makes one manager (createThreadManager) and hands it to the
// code that wants parallel work: a MultiThreaded job runs on n pool threads while the caller
// waits (run), and a ThreadProcedure runs alone on one thread (startThread). Threads are made
// on demand, kept when their work is done and reused; each has a record (ThreadData) with a
// command queue and a wake-up event.
//
// Locks, in the order they may be nested: the manager lock, a record's tag lock, the
// main-thread tag lock, the merged-names lock. A record's queue lock is held with no other.
#pragma once

#include "core/progress_callback.h"
#include "core/sequence_st.h"
#include "core/thread_count.h"
#include "core/thread_tag_data.h"
#include "platform/os/critical_section.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "platform/os/topology.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace KUtils {

// A unit of parallel work: run is called once on every thread of a run. The stop flag is
// shared by all threads and the waiting caller (0: go on; anything else stops the work between
// items and becomes the run's result); the processed-items counter is the calling thread's.
class MultiThreaded {
public:
    virtual ~MultiThreaded();
    virtual int32_t run(std::atomic<int32_t>* stopFlag, std::atomic<int32_t>* processedItems,
                        int32_t threadIndex, int32_t threadCount) = 0;
    // A name the pool gives the threads that run this job, or null.
    virtual const char* threadName() { return nullptr; }

    int32_t m_processedBase = 0;
    std::atomic<int32_t> m_stopFlag{0};
};

// Work for one long-lived pool thread.
class ThreadProcedure {
public:
    virtual ~ThreadProcedure();
    virtual void run(void* userData) = 0;
    virtual const char* threadName() { return nullptr; }
};

// ProgressCallback (core/progress_callback.h): what a run tells its caller and asks of it.
class ThreadManager {
public:
    virtual ~ThreadManager();
    virtual void terminateThreads(int32_t force) = 0;
    // Runs job on threadCount threads (0: getNumThreads()) and waits; returns the job's stop
    // flag. With a progress callback the wait keeps it informed every 200 ms at most.
    virtual int32_t run(int32_t threadCount, MultiThreaded* job, ProgressCallback* progress,
                        int32_t reportProgress) = 0;
    // 0 normal, 1 below normal, 2 idle.
    virtual void setPriority(int32_t priority) = 0;
    // Starts procedure->run(userData) on a pool thread and returns 0 at once; non-zero, with
    // nothing started, when no thread could be made.
    virtual int32_t startThread(ThreadProcedure* procedure, void* userData,
                                int32_t threadIndex) = 0;
    virtual int32_t startThreadDefault(ThreadProcedure* procedure, void* userData) = 0;
    // Stack size of threads made from now on (0: the system's default).
    virtual void setStackSize(int32_t bytes) = 0;
    // The calling pool thread's index in its current work; -1 on other threads.
    virtual int32_t getThreadIndex() = 0;
    virtual MemoryTrackerTagDataProvider* getThreadDataContainer() { return nullptr; }
};

ThreadManager* createThreadManager();
void deleteThreadManager(ThreadManager* manager);

// Names the calling thread for debuggers.
void setThreadNameForDebugger(const char* name);

namespace ThreadState {
constexpr int32_t Idle = 0;
constexpr int32_t Busy = 1;
constexpr int32_t Ended = 2;
constexpr int32_t Reserved = 3;
constexpr int32_t Starting = 4;
} // namespace ThreadState

namespace ThreadCommand {
constexpr int32_t RunJob = 0x1000;
constexpr int32_t Exit = 0x1001;
constexpr int32_t RunProcedure = 0x1002;
} // namespace ThreadCommand

// Counts down the threads of one run; the last one signals the event.
struct CompletionCounter {
    std::atomic<int32_t> remaining;
    KovaOS::Event* event; // manual-reset, made on first use
    std::atomic<int32_t> inUse;
};

struct CommandNode {
    int32_t command;
    CommandNode* next;
};

class WinThreadManager;

// One pool thread's record: shared by the manager (its place in the thread list) and the
// thread (from start to end); whichever lets go last frees it. 128-byte aligned so that two
// threads never share a cache line through their records.
class alignas(128) ThreadData : public ThreadTagDataProvider {
public:
    // A record from alignedAlloc; throws ExceptionMsg when there is no memory.
    static ThreadData* create(WinThreadManager* manager, MergedTagNames* merged,
                              KovaOS::TlsIndex tlsIndex);
    void addRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release();

    void postCommand(int32_t command);
    // The next command, or 0 when the queue is empty (the wake-up event is then reset).
    int32_t takeCommand();

    int32_t state() const { return m_state.load(std::memory_order_acquire); }
    void setState(int32_t s) { m_state.store(s, std::memory_order_release); }
    bool claimIdle() {
        int32_t idle = ThreadState::Idle;
        return m_state.compare_exchange_strong(idle, ThreadState::Reserved,
                                               std::memory_order_acq_rel);
    }

    // Names of the work last given, kept for reports about a thread that does not end.
    void setWorkNames(const char* procedureName, const char* jobName);
    // A job leaves the name of an earlier procedure in place.
    void setJobName(const char* jobName);
    void workName(char* out, size_t size);

    MultiThreaded* m_job = nullptr;
    std::atomic<int32_t>* m_stopFlag = nullptr;
    std::atomic<int32_t>* m_processedItems = nullptr;
    int32_t m_threadIndex = 0;
    std::atomic<int32_t> m_state{ThreadState::Starting};
    KovaOS::ThreadHandle m_handle;
    CompletionCounter* m_counter = nullptr;
    int32_t m_threadCount = 0;
    // The yield-free start of the thread's spin for its next command (its last run's). A hint
    // the thread reads while idle, when the next run may be setting it: atomic, relaxed.
    std::atomic<uint32_t> m_spinBeforeYield{KovaOS::kSpinBeforeYieldMicroseconds};
    WinThreadManager* m_manager;
    ThreadProcedure* m_procedure = nullptr;
    void* m_userData = nullptr;

private:
    friend class WinThreadManager;
    ThreadData(WinThreadManager* manager, MergedTagNames* merged, KovaOS::TlsIndex tlsIndex);
    ~ThreadData();

    SequenceST<CommandNode, 100, 0, DefaultAllocator<CommandNode, IntCounter>> m_nodePool;
    KovaOS::CriticalSection m_nodePoolLock;
    CommandNode* m_first = nullptr;
    CommandNode* m_last = nullptr;
    CommandNode* m_freeNodes = nullptr;
    int32_t m_queued = 0;
    KovaOS::Event m_wake{KovaOS::Event::Reset::Auto, false};
    KovaOS::CriticalSection m_queueLock{2000};
    std::atomic<int32_t> m_refs{1};

    // What the thread needs without touching its manager, which it may outlive.
    MergedTagNames* m_merged;
    KovaOS::TlsIndex m_tlsIndex;
    bool m_lastWorkWasJob = false;
    char m_procedureName[64] = {};
    char m_jobName[64] = {};
};

using ThreadList = SequenceST<ThreadData*, 10, 0, DefaultAllocator<ThreadData*, IntCounter>>;
using CounterList =
    SequenceST<CompletionCounter, 10, 0, DefaultAllocator<CompletionCounter, IntCounter>>;

class WinThreadManager
    : public ThreadManager,
      public MemoryTrackedDefaultImpl<ThreadData, ThreadState::Ended, ThreadList> {
public:
    explicit WinThreadManager(MemoryTracker* tracker,
                              KovaOS::ProcessorTopology& topology = KovaOS::systemTopology());
    ~WinThreadManager() override;

    void terminateThreads(int32_t force) override;
    int32_t run(int32_t threadCount, MultiThreaded* job, ProgressCallback* progress,
                int32_t reportProgress) override;
    void setPriority(int32_t priority) override;
    int32_t startThread(ThreadProcedure* procedure, void* userData, int32_t threadIndex) override;
    int32_t startThreadDefault(ThreadProcedure* procedure, void* userData) override;
    void setStackSize(int32_t bytes) override;
    int32_t getThreadIndex() override;
    MemoryTrackerTagDataProvider* getThreadDataContainer() override { return this; }

    // Records in the thread list (ended ones included).
    int32_t threadRecordCount();
    const ProcessorPlacement& placement() const { return m_placement; }
    // How long a spinner of a run of n threads holds its processor before it yields: the
    // usual start while the run's threads and its caller fit the processors, none once they
    // outnumber them (a spinner then holds back a thread that has work).
    uint32_t spinBeforeYield(int32_t n) const {
        return n < m_processors ? KovaOS::kSpinBeforeYieldMicroseconds : 0;
    }

private:
    ThreadData* getFreeThread(ProgressCallback* progress);
    CompletionCounter* getCompletionCounter(int32_t n);
    void applyPriority(ThreadData* record);
    void freeCounters();
    static void threadMain(void* record);

    ProcessorPlacement m_placement;
    const int32_t m_processors;
    ThreadList m_threads;
    CounterList m_counters;
    KovaOS::CriticalSection m_lock;
    std::atomic<int32_t> m_priority{0};
    std::atomic<int32_t> m_stackSize{0};
    std::atomic<bool> m_topologyRead{false};
    KovaOS::TlsIndex m_tlsIndex;
};

} // namespace KUtils
