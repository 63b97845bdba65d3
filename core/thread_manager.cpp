#include "core/thread_manager.h"

#include "core/debug_print.h"
#include "core/exception_msg.h"
#include "core/memory.h"
#include "core/testing/thread_start_testing.h"
#include "platform/os/clock.h"
#include "platform/os/float_control.h"
#include "platform/os/messages.h"

#include <cstring>
#include <memory>
#include <new>

namespace KUtils {

MultiThreaded::~MultiThreaded() = default;
ThreadProcedure::~ThreadProcedure() = default;
ThreadManager::~ThreadManager() = default;

ThreadManager* createThreadManager() {
    return new WinThreadManager(getGlobalMemoryTracker());
}

void deleteThreadManager(ThreadManager* manager) {
    delete manager;
}

namespace threadStartTesting {
namespace {
std::atomic<int> gCreationsBeforeFailure{-1};
} // namespace

void failThreadCreationAfter(int successes) {
    gCreationsBeforeFailure.store(successes, std::memory_order_relaxed);
}
void reset() {
    gCreationsBeforeFailure.store(-1, std::memory_order_relaxed);
}

// Whether the injected failure takes this creation.
static bool creationFails() {
    int left = gCreationsBeforeFailure.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (gCreationsBeforeFailure.compare_exchange_weak(left, left == 0 ? -1 : left - 1,
                                                          std::memory_order_relaxed)) {
            return left == 0;
        }
    }
    return false;
}
} // namespace threadStartTesting

void setThreadNameForDebugger(const char* name) {
    KovaOS::setCurrentThreadName(name);
}

namespace {

void copyName(char* to, size_t size, const char* from) {
    std::strncpy(to, from ? from : "", size - 1);
    to[size - 1] = 0;
}

// Windows priority levels of the manager's priority 0, 1, 2.
int systemPriority(int32_t priority) {
    switch (priority) {
    case 1:
        return KovaOS::THREAD_PRIORITY_BELOW_NORMAL;
    case 2:
        return KovaOS::THREAD_PRIORITY_IDLE;
    default:
        return KovaOS::THREAD_PRIORITY_NORMAL;
    }
}

// Waiting for a thread to end after the exit command: looks every millisecond, gives up after
// this long.
constexpr uint32_t kEndWaitMs = 1999;
constexpr uint32_t kRunWaitStepMs = 200;
// Runs often follow one another: a pool thread out of work and a caller waiting for its
// threads spin this long before they sleep, so that a quick hand-over needs no wake-up.
constexpr uint32_t kSpinMicroseconds = 20;

} // namespace

// ---- ThreadData ----

ThreadData::ThreadData(WinThreadManager* manager, MergedTagNames* merged, KovaOS::TlsIndex tlsIndex)
    : m_manager(manager), m_merged(merged), m_tlsIndex(tlsIndex) {
    m_merged->addRef();
}

ThreadData::~ThreadData() {
    m_job = nullptr;
    m_procedure = nullptr;
    m_merged->release();
}

ThreadData* ThreadData::create(WinThreadManager* manager, MergedTagNames* merged,
                               KovaOS::TlsIndex tlsIndex) {
    void* block = alignedAlloc(sizeof(ThreadData));
    if (!block) {
        reportAllocationFailure(sizeof(ThreadData));
    }
    try {
        return new (block) ThreadData(manager, merged, tlsIndex);
    } catch (...) {
        alignedFree(block);
        throw;
    }
}

void ThreadData::release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        this->~ThreadData();
        alignedFree(this);
    }
}

void ThreadData::postCommand(int32_t command) {
    {
        KovaOS::CriticalSectionScope hold(m_queueLock);
        CommandNode* node = m_freeNodes;
        if (node) {
            m_freeNodes = node->next;
        } else {
            KovaOS::CriticalSectionScope pool(m_nodePoolLock);
            node = m_nodePool.allocate(1);
        }
        node->command = command;
        node->next = nullptr;
        if (m_last) {
            m_last->next = node;
        } else {
            m_first = node;
        }
        m_last = node;
        ++m_queued;
    }
    m_wake.set();
}

int32_t ThreadData::takeCommand() {
    KovaOS::CriticalSectionScope hold(m_queueLock);
    CommandNode* node = m_first;
    if (!node) {
        m_wake.reset();
        return 0;
    }
    m_first = node->next;
    if (!m_first) {
        m_last = nullptr;
    }
    node->next = m_freeNodes;
    m_freeNodes = node;
    --m_queued;
    return node->command;
}

void ThreadData::setWorkNames(const char* procedureName, const char* jobName) {
    KovaOS::CriticalSectionScope hold(m_queueLock);
    copyName(m_procedureName, sizeof(m_procedureName), procedureName);
    copyName(m_jobName, sizeof(m_jobName), jobName);
}

void ThreadData::setJobName(const char* jobName) {
    KovaOS::CriticalSectionScope hold(m_queueLock);
    copyName(m_jobName, sizeof(m_jobName), jobName);
}

void ThreadData::workName(char* out, size_t size) {
    KovaOS::CriticalSectionScope hold(m_queueLock);
    copyName(out, size, m_procedureName[0] ? m_procedureName : m_jobName);
}

// ---- WinThreadManager ----

WinThreadManager::WinThreadManager(MemoryTracker* tracker, KovaOS::ProcessorTopology& topology)
    : MemoryTrackedDefaultImpl(tracker, &m_threads, &m_lock), m_placement(topology),
      m_processors(int32_t(topology.processorCount())), m_tlsIndex(KovaOS::tlsAlloc()) {
    debugPrintf("[WinThreadManager] Constructor.\n");
}

WinThreadManager::~WinThreadManager() {
    debugPrintf("[WinThreadManager] Destructor.\n");
    releaseCurrentThread();
    terminateThreads(0);
    KovaOS::tlsFree(m_tlsIndex);
}

int32_t WinThreadManager::threadRecordCount() {
    KovaOS::CriticalSectionScope hold(m_lock);
    int32_t n = 0;
    m_threads.forEach([&](ThreadData* record) { n += record ? 1 : 0; });
    return n;
}

void WinThreadManager::setPriority(int32_t priority) {
    m_priority.store(priority, std::memory_order_relaxed);
}

void WinThreadManager::setStackSize(int32_t bytes) {
    m_stackSize.store(bytes, std::memory_order_relaxed);
}

int32_t WinThreadManager::getThreadIndex() {
    auto* record = static_cast<ThreadData*>(KovaOS::tlsGetValue(m_tlsIndex));
    return record ? record->m_threadIndex : -1;
}

void WinThreadManager::applyPriority(ThreadData* record) {
    int32_t priority = m_priority.load(std::memory_order_relaxed);
    KovaOS::setThreadPriority(record->m_handle, systemPriority(priority));
    KovaOS::setThreadPriorityBoost(record->m_handle, priority == 2);
}

ThreadData* WinThreadManager::getFreeThread(ProgressCallback* progress) {
    ThreadData* record = nullptr;
    {
        KovaOS::CriticalSectionScope hold(m_lock);
        m_threads.forEach([&](ThreadData* candidate) {
            if (!record && candidate && candidate->claimIdle()) {
                record = candidate;
            }
        });
        if (record) {
            return record;
        }
        record = ThreadData::create(this, m_merged, m_tlsIndex);
        try {
            *m_threads.allocate(1) = record;
        } catch (...) {
            record->release();
            throw;
        }
        record->setState(ThreadState::Starting);
    }
    // The thread's own reference, taken before it runs so that the record outlives a manager
    // that gives up on a thread that has not started yet.
    record->addRef();
    int32_t bytes = m_stackSize.load(std::memory_order_relaxed);
    size_t stackSize = bytes > 0 ? size_t(bytes) : 0;
    if (threadStartTesting::creationFails() ||
        !KovaOS::beginThread(record->m_handle, &WinThreadManager::threadMain, record, stackSize)) {
        record->release();
        record->setState(ThreadState::Ended); // never handed out
        throw ExceptionMsg("[WinThreadManager] Could not start a thread");
    }
    if (progress && progress->wantsMessageProcessing()) {
        while (record->state() == ThreadState::Starting) {
            progress->processMessages();
            KovaOS::sleepMs(1);
        }
    }
    return record;
}

CompletionCounter* WinThreadManager::getCompletionCounter(int32_t n) {
    KovaOS::CriticalSectionScope hold(m_lock);
    CompletionCounter* counter = nullptr;
    m_counters.forEach([&](CompletionCounter& c) {
        if (!counter && c.inUse.load(std::memory_order_acquire) == 0) {
            counter = &c;
        }
    });
    if (!counter) {
        counter = m_counters.allocate(1);
        counter->remaining.store(0, std::memory_order_relaxed);
        counter->event = nullptr;
        counter->inUse.store(0, std::memory_order_relaxed);
    }
    counter->inUse.store(1, std::memory_order_release);
    if (counter->remaining.load(std::memory_order_acquire) < 1) {
        if (!counter->event) {
            counter->event = new KovaOS::Event(KovaOS::Event::Reset::Manual, false);
        }
        counter->remaining.store(n, std::memory_order_release);
        counter->event->reset();
    }
    return counter;
}

int32_t WinThreadManager::run(int32_t n, MultiThreaded* job, ProgressCallback* progress,
                              int32_t reportProgress) {
    if (n == 0) {
        n = getNumThreads();
    }
    job->m_stopFlag.store(0, std::memory_order_relaxed);
    job->m_processedBase = 0;
    if (progress) {
        progress->message(0, 30000, "Setting up %i thread(s)\n", n);
        progress->begin();
    }
    // The topology is read once; later runs skip the manager lock for it.
    if (!m_topologyRead.load(std::memory_order_acquire)) {
        KovaOS::CriticalSectionScope hold(m_lock);
        m_placement.readTopology();
        m_topologyRead.store(true, std::memory_order_release);
    }
    std::unique_ptr<std::atomic<int32_t>[]> counts;
    if (reportProgress && progress && n > 0) {
        counts.reset(new std::atomic<int32_t>[size_t(n)]);
        for (int32_t i = 0; i < n; ++i) {
            counts[i].store(0, std::memory_order_relaxed);
        }
    }
    // Every record of the run is claimed before any thread is told to run: a thread that
    // finished its share while the others were still being handed out would be idle again and
    // could be handed out a second time, and the run would use fewer threads (and make fewer
    // records) than it asked for, differently from run to run.
    constexpr int32_t kLocalRecords = 64;
    ThreadData* local[kLocalRecords];
    std::unique_ptr<ThreadData*[]> many;
    if (n > kLocalRecords) {
        many.reset(new ThreadData*[size_t(n)]);
    }
    ThreadData** records = many ? many.get() : local;
    CompletionCounter* counter = getCompletionCounter(n);
    const char* jobName = job->threadName();
    ProcessorPlacement::Cursor cursor;
    int32_t claimed = 0;
    int32_t posted = 0;
    auto postClaimed = [&] {
        for (; posted < claimed; ++posted) {
            records[posted]->postCommand(ThreadCommand::RunJob);
        }
    };
    try {
        try {
            for (; claimed < n; ++claimed) {
                ThreadData* record = getFreeThread(progress);
                records[claimed] = record;
                record->m_job = job;
                record->m_stopFlag = &job->m_stopFlag;
                record->m_processedItems = counts ? &counts[claimed] : nullptr;
                record->m_counter = counter;
                record->m_threadCount = n;
                record->m_spinBeforeYield.store(spinBeforeYield(n), std::memory_order_relaxed);
                record->m_threadIndex = claimed;
                record->takeTagOfCallingThread();
                record->setJobName(jobName);
                applyPriority(record);
                if (m_placement.placesThreads()) {
                    m_placement.place(record->m_handle, cursor);
                }
            }
        } catch (...) {
            // The threads already claimed run the job before the run ends.
            postClaimed();
            throw;
        }
        postClaimed();
    } catch (...) {
        // Claimed threads that were never told to run go back to the pool (their threads wait
        // and do not touch their state); the threads that were told finish before the job may
        // go away.
        for (int32_t i = posted; i < claimed; ++i) {
            records[i]->setState(ThreadState::Idle);
        }
        const int32_t unused = n - posted;
        if (counter->remaining.fetch_sub(unused, std::memory_order_acq_rel) == unused) {
            counter->event->set();
        }
        if (posted > 0) {
            counter->event->wait(KovaOS::kInfinite);
        }
        counter->inUse.store(0, std::memory_order_release);
        throw;
    }

    // The last thread signals right after its count: spinning on the signal alone waits for
    // one hand-over where the count and then the signal would be two.
    counter->event->spinUntilSignalled(kSpinMicroseconds, spinBeforeYield(n));
    while (counter->remaining.load(std::memory_order_acquire) > 0) {
        bool messages = progress && progress->wantsMessageProcessing();
        KovaOS::WaitResult r = messages ? counter->event->waitOrInput(kRunWaitStepMs)
                                        : counter->event->wait(kRunWaitStepMs);
        if (r == KovaOS::WaitResult::Signalled || !progress) {
            continue;
        }
        if (progress->wantsMessageProcessing()) {
            progress->processMessages();
        }
        if (reportProgress) {
            int32_t items = job->m_processedBase;
            for (int32_t i = 0; counts && i < n; ++i) {
                items += counts[i].load(std::memory_order_relaxed);
            }
            progress->reportProgress(items);
        }
        if (int32_t abort = progress->pollAbort()) {
            job->m_stopFlag.store(abort, std::memory_order_relaxed);
        }
    }
    // The last thread signals after its count; wait for that too, so that no signal of this
    // run reaches the counter's next user.
    if (n > 0) {
        counter->event->wait(KovaOS::kInfinite);
    }
    counter->inUse.store(0, std::memory_order_release);
    if (progress) {
        progress->end();
        progress->message(0, 30000, "Threads completed\n");
        if (progress->wantsMessageProcessing()) {
            progress->processMessages();
        }
    }
    return job->m_stopFlag.load(std::memory_order_relaxed);
}

int32_t WinThreadManager::startThread(ThreadProcedure* procedure, void* userData,
                                      int32_t threadIndex) {
    // A caller waits for what its procedure signals: a thread that could not be made is
    // answered, not thrown past it or reported as started.
    ThreadData* record;
    try {
        record = getFreeThread(nullptr);
    } catch (const ExceptionMsg&) {
        return 1;
    }
    record->m_procedure = procedure;
    record->m_userData = userData;
    record->m_job = nullptr;
    record->m_stopFlag = nullptr;
    record->m_processedItems = nullptr;
    record->m_counter = nullptr;
    record->m_threadCount = 1;
    record->m_spinBeforeYield.store(KovaOS::kSpinBeforeYieldMicroseconds,
                                    std::memory_order_relaxed);
    record->m_threadIndex = threadIndex;
    record->takeTagOfCallingThread();
    record->setWorkNames(procedure->threadName(), nullptr);
    applyPriority(record);
    m_placement.bindToProcess(record->m_handle);
    record->postCommand(ThreadCommand::RunProcedure);
    return 0;
}

int32_t WinThreadManager::startThreadDefault(ThreadProcedure* procedure, void* userData) {
    return startThread(procedure, userData, 0);
}

void WinThreadManager::threadMain(void* arg) {
    auto* record = static_cast<ThreadData*>(arg);
    KovaOS::tlsSetValue(record->m_tlsIndex, record);
    record->setState(ThreadState::Reserved);
    record->startThread();

    for (;;) {
        int32_t command = record->takeCommand();
        if (command == 0) {
            record->m_wake.spinUntilSignalled(
                kSpinMicroseconds, record->m_spinBeforeYield.load(std::memory_order_relaxed));
            record->m_wake.wait(KovaOS::kInfinite);
            continue;
        }
        if (command == ThreadCommand::RunJob) {
            record->setState(ThreadState::Busy);
            MultiThreaded* job = record->m_job;
            if (record->m_stopFlag->load(std::memory_order_relaxed) == 0) {
                if (const char* name = job->threadName()) {
                    setThreadNameForDebugger(name);
                }
                KovaOS::setFlushToZeroAndDenormalsAreZero();
                record->install();
                std::atomic<int32_t> local{0};
                std::atomic<int32_t>* items =
                    record->m_processedItems ? record->m_processedItems : &local;
                job->run(record->m_stopFlag, items, record->m_threadIndex, record->m_threadCount);
                record->remove();
            }
            record->m_processedItems = nullptr;
            record->m_lastWorkWasJob = true;
            // Idle before the count goes down, so that a run that returns leaves all its
            // threads ready for the next one. The record may be handed out from here on; the
            // counter stays with the run that waits for it.
            CompletionCounter* counter = record->m_counter;
            record->setState(ThreadState::Idle);
            if (counter->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                counter->event->set();
            }
        } else if (command == ThreadCommand::RunProcedure) {
            record->setState(ThreadState::Busy);
            ThreadProcedure* procedure = record->m_procedure;
            if (const char* name = procedure->threadName()) {
                setThreadNameForDebugger(name);
            }
            KovaOS::setFlushToZeroAndDenormalsAreZero();
            record->install();
            procedure->run(record->m_userData);
            record->remove();
            record->m_lastWorkWasJob = false;
            record->setState(ThreadState::Idle);
        } else if (command == ThreadCommand::Exit) {
            break;
        }
    }

    debugPrintf("[WinThreadManager] Terminating thread %i\n", record->m_threadIndex);
    // Ended only once the names are handed over and the core has let go of the thread: the
    // manager may go away as soon as it sees this state.
    endThreadTagData(*record, record->m_lastWorkWasJob ? record->m_merged : nullptr);
    record->setState(ThreadState::Ended);
    record->release();
    debugPrintf("[WinThreadManager] Thread is terminating\n");
}

void WinThreadManager::freeCounters() {
    m_counters.forEach([](CompletionCounter& c) {
        delete c.event;
        c.event = nullptr;
    });
    m_counters.freeAll();
}

void WinThreadManager::terminateThreads(int32_t force) {
    debugPrintf("[WinThreadManager] Terminating %i threads\n", threadRecordCount());
    reportTagNames();

    // Take the records out of the list first, so that none of them is handed out again while
    // it is being ended.
    Table<ThreadData*, 0> records;
    {
        KovaOS::CriticalSectionScope hold(m_lock);
        m_threads.forEach([&](ThreadData*& record) {
            if (record) {
                records.append(record);
                record = nullptr;
            }
        });
        m_threads.freeAll();
    }

    for (ThreadData* record : records) {
        record->postCommand(ThreadCommand::Exit);
        debugPrintf("[WinThreadManager] Waiting for KGL thread to finish...\n");
        const uint32_t posted = KovaOS::getTickCount();
        while (record->state() != ThreadState::Ended) {
            if (KovaOS::getTickCount() - posted > kEndWaitMs) {
                break;
            }
            if (!force) {
                KovaOS::peekAndDispatchMessage();
            }
            KovaOS::sleepMs(1);
        }
        if (record->state() == ThreadState::Ended) {
            KovaOS::joinThread(record->m_handle);
        } else {
            char name[64];
            record->workName(name, sizeof(name));
            if (name[0]) {
                debugPrintf("[WinThreadManager] Thread with name \"%s\" did not terminate for "
                            "the timeout interval.\n",
                            name);
            } else {
                debugPrintf("[WinThreadManager] Thread did not terminate for the timeout "
                            "interval.\n");
            }
            // No thread is killed: it keeps its own reference to the record and ends on its own.
            KovaOS::detachThread(record->m_handle);
        }
        record->release();
    }

    {
        KovaOS::CriticalSectionScope hold(m_lock);
        freeCounters();
    }
    debugPrintf("[WinThreadManager] All threads terminated\n");
}

} // namespace KUtils
