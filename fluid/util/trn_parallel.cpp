#include "fluid/util/trn_parallel.h"

#include "core/debug_print.h"
#include "core/exception_msg.h"
#include "core/thread_count.h"
#include "fluid/util/log_message.h"
#include "fluid/util/trn_parallel_testing.h"
#include "platform/os/critical_section.h"

#include <bit>
#include <exception>
#include <iterator>
#include <vector>

namespace TRNUtils {

namespace {

// The module-wide state: one critical section, made once, guards all of it.
struct GlobalState {
    KovaOS::CriticalSection lock;
    KUtils::WinThreadManager* manager = nullptr;
    int32_t setCount = 0;
    TrnArray<TrnParallel*> live;
};

GlobalState& global() {
    // Static storage, never destroyed (pass objects can outlive static destruction), and no
    // heap block: the process's first pass object may be made while allocations fail.
    alignas(GlobalState) static unsigned char storage[sizeof(GlobalState)];
    static GlobalState* state = ::new (static_cast<void*>(storage)) GlobalState;
    return *state;
}

std::atomic<parallelTesting::ExitHook> gExitHook{nullptr};

// Passes and barriers follow one another closely: a barrier and the waiting caller look this
// long before they sleep, so that a quick hand-over costs no wake-up.
constexpr uint32_t kSpinMicroseconds = 50;
// A parked job thread looks longer: the caller's serial step between two passes is often
// longer than a pass, and a job that fell asleep costs the next pass a wake-up (tens of
// microseconds) that every other job then waits for. The look yields, so it holds no processor
// another thread wants.
constexpr uint32_t kParkedSpinMicroseconds = 1000;

KovaOS::ThreadHandle currentThread() {
    // A handle of the calling thread that owns nothing: closing it is a no-op.
    KovaOS::ThreadHandle h;
    h.native = pthread_self();
    h.valid = true;
    return h;
}

} // namespace

namespace parallelTesting {
void setExitHook(ExitHook hook) {
    gExitHook.store(hook);
}
} // namespace parallelTesting

// ---------------------------------------------------------------------------------------------
// Job

Job::Job() = default;

Job::~Job() {
    delete next;
    next = nullptr;
    if (owner && owner->threadManager && m_hasThread.load()) {
        m_quit.store(true);
        quitEvent.set();
        if (exitedEvent.wait(100) != KovaOS::WaitResult::Signalled) {
            logMessage("[ERROR] Job of %s did not exit properly!\n",
                       owner->name ? owner->name : "");
            int inWork = Shared::InWork;
            if (m_shared->phase.compare_exchange_strong(inWork, Shared::Abandoned)) {
                // A work that does not return must not hang the unload: the thread is left to
                // end on its own, as the pool leaves its threads at shutdown.
                return;
            }
            // The thread is in this file's code, on its way out, and may still read this job.
            exitedEvent.wait(KovaOS::kInfinite);
        }
    }
}

const char* Job::threadName() {
    return owner ? owner->getName() : "MTJobWithoutOwner";
}

void Job::run(void*) {
    // Held by the thread: it outlives this job when the job is abandoned during its work.
    const std::shared_ptr<Shared> shared = m_shared;
    if (owner) {
        owner->threadHandles[index] = currentThread();
        if (owner->startedCounter.fetch_add(1) + 1 == owner->jobCount) {
            owner->allStarted.set();
        }
    }
    for (;;) {
        KovaOS::Event* events[2] = {&shared->start, &shared->quit};
        KovaOS::spinUntilAnySignalled(events, 2, kParkedSpinMicroseconds);
        if (KovaOS::waitForAnyEvent(events, 2, KovaOS::kInfinite) != 0) {
            if (parallelTesting::ExitHook hook = gExitHook.load()) {
                hook(*this);
            }
            shared->exited.set();
            return;
        }
        shared->start.reset();
        if (TrnParallel* parallel = owner) {
            shared->phase.store(Shared::InWork);
            parallel->runJob(*this);
            int inWork = Shared::InWork;
            if (!shared->phase.compare_exchange_strong(inWork, Shared::InPool)) {
                // Abandoned while the work ran: this job may be deleted already.
                shared->exited.set();
                return;
            }
        }
        shared->done.set();
    }
}

int Job::waitForAll() {
    if (!owner) {
        return 0;
    }
    while (owner->turnCounter.load() != index) {
        if (m_quit.load()) {
            return 1;
        }
        if (owner->shouldStop()) {
            return 1;
        }
        owner->turnEvents[index]->wait(1);
    }
    return 0;
}

void Job::arrive() {
    if (!owner) {
        return;
    }
    const int32_t k = owner->jobCount;
    const int32_t v = owner->turnCounter.fetch_add(1) + 1;
    if (v == k) {
        owner->turnCounter.store(0);
        owner->turnEvents[0]->set();
    } else if (index + 1 < k) {
        owner->turnEvents[index + 1]->set();
    }
}

// ---------------------------------------------------------------------------------------------
// TrnParallel

TrnParallel::TrnParallel(KUtils::WinThreadManager* manager)
    : threadManager(manager), m_topology(nullptr) {
    GlobalState& g = global();
    KovaOS::CriticalSectionScope scope(g.lock);
    g.live.append(this);
}

TrnParallel::~TrnParallel() {
    for (KovaOS::ThreadHandle& h : threadHandles) {
        h.valid = false;
    }
    deleteJobs();
    jobCount = 0;
    threadManager = nullptr;
    {
        GlobalState& g = global();
        KovaOS::CriticalSectionScope scope(g.lock);
        bool found = false;
        for (int i = 0; i < g.live.count; ++i) {
            if (g.live[i] == this) {
                g.live.erase(i, 1, true);
                found = true;
                break;
            }
        }
        // The list's block goes with its last entry: a module unloaded between renders leaves
        // no block behind in its never-destroyed state.
        if (g.live.count == 0) {
            g.live.clear();
        }
        if (!found) {
            logMessage("[ERROR] Job not found when deleting!\n");
        }
    }
    threadHandles.clear();
    for (KovaOS::Event* e : turnEvents) {
        delete e;
    }
    turnEvents.clear();
    delete holder;
}

bool TrnParallel::shouldStop() {
    return stopFlag.load() != 0 || (progressCallback && progressCallback->isAborted());
}

int32_t TrnParallel::defaultJobCount() {
    return KUtils::getDefaultThreadCount();
}

void TrnParallel::setHolder(TMTJobProcHolderInterface* h) {
    if (h != holder) {
        delete holder;
        holder = h;
    }
}

void TrnParallel::deleteJobs() {
    Job* first = firstJob;
    firstJob = nullptr;
    delete first;
}

void TrnParallel::init(int32_t threads, const ProcessorGroupTable* table,
                       const NodeSelection* nodes) {
    if (!threadManager) {
        threadManager = getGlobalThreadManager();
    }
    if (threadManager && threads == -1) {
        threads = defaultJobCount();
    }
    int32_t k = threads < 1 ? 1 : threads;
    if (!threadManager) {
        KUtils::debugPrintf("Using TrnParallel without a thread manager. The code will run in "
                            "single threaded mode.\n");
        KUtils::debugPrintf("Please check the %s implementation.\n", getName());
        logMessage("[WARNING] Using TrnParallel without a thread manager. The code will run in "
                   "single threaded mode.\n");
        if (threads != -1) {
            KUtils::debugPrintf("Using TrnParallel without threadManager with 'threads' != "
                                "-1!When the thread manager is missing 'threads' value is "
                                "FORCED to 1.This may BREAK YOUR code!\n");
        }
        k = 1;
    }
    if (firstJob && jobCount == k) {
        applyPlacement(table, nodes);
        return;
    }
    deleteJobs();
    name = getName();
    if (threadManager) {
        threadManager->setPriority(1);
    }
    jobCount = k;
    for (KovaOS::ThreadHandle& h : threadHandles) {
        h.valid = false;
    }
    threadHandles.setSize(threadManager ? k : 0);
    startedCounter.store(0);
    allStarted.reset();
    Job* last = nullptr;
    for (int32_t i = 0; i < k; ++i) {
        Job* job = newJob();
        job->owner = this;
        job->index = i;
        job->next = nullptr;
        (last ? last->next : firstJob) = job;
        last = job;
        if (threadManager) {
            try {
                if (threadManager->startThread(job, reinterpret_cast<void*>(intptr_t(i)), i)) {
                    throw KUtils::ExceptionMsg("[WinThreadManager] Could not start a thread");
                }
            } catch (...) {
                // Jobs whose threads started quit and are joined; the object is left without
                // jobs.
                deleteJobs();
                jobCount = 0;
                threadHandles.setSize(0);
                throw;
            }
            job->m_hasThread.store(true);
        }
    }
    if (threadManager) {
        allStarted.wait(KovaOS::kInfinite);
        applyPlacement(table, nodes);
    }
    startedCounter.store(0);
    allStarted.reset();
}

void TrnParallel::split(int64_t n) {
    if (!firstJob) {
        init(-1, nullptr, nullptr);
    }
    if (n < 0) {
        n = 0;
    }
    const int32_t k = jobCount;
    int64_t previous = 0;
    int32_t i = 1;
    for (Job* job = firstJob; job; job = job->next, ++i) {
        job->start = previous;
        job->end = i == k ? n : int64_t((__int128(i) * n) / k);
        job->count = job->end - job->start;
        previous = job->end;
    }
}

void TrnParallel::startPass(KUtils::ProgressCallback* callback) {
    progressCallback = callback;
    turnCounter.store(0);
    const int32_t had = turnEvents.count;
    for (int32_t i = jobCount; i < had; ++i) {
        delete turnEvents[i];
    }
    if (jobCount < had) {
        turnEvents.setSize(jobCount);
    }
    // Room first: a growth that fails would drop the events already held and leave the jobs
    // without theirs.
    if (had < jobCount && !turnEvents.reserveExact(jobCount)) {
        throw KUtils::ExceptionMsg("[TrnParallel] Could not allocate the turn events of %d jobs",
                                   int(jobCount));
    }
    for (int32_t i = had; i < jobCount; ++i) {
        turnEvents.append(new KovaOS::Event(KovaOS::Event::Reset::Auto));
    }
    progress.store(0);
    stopFlag.store(0);
    // A stopped pass can leave the gates open: every pass starts with both closed.
    barrierCounter.store(0);
    gateA.reset();
    gateB.reset();
}

void TrnParallel::runJob(Job& job) {
    try {
        if (holder) {
            holder->run(job);
        } else {
            work(job);
        }
    } catch (const KUtils::ExceptionMsg& e) {
        logMessage("[ERROR] %s: %s\n", name ? name : getName(), e.getMessage());
        stopFlag.store(1);
    } catch (const std::exception& e) {
        logMessage("[ERROR] %s: %s\n", name ? name : getName(), e.what());
        stopFlag.store(1);
    } catch (...) {
        logMessage("[ERROR] %s: %s\n", name ? name : getName(), "unknown exception");
        stopFlag.store(1);
    }
}

void TrnParallel::run(int32_t mode, KUtils::ProgressCallback* callback) {
    delete holder;
    holder = nullptr;
    startPass(callback);
    for (Job* job = firstJob; job; job = job->next) {
        job->mode = mode;
        if (threadManager) {
            job->doneEvent.reset();
            job->startEvent.set();
        } else {
            work(*job);
        }
    }
    if (threadManager) {
        waitAll();
    }
}

void TrnParallel::runAgain(KUtils::ProgressCallback* callback) {
    startPass(callback);
    for (Job* job = firstJob; job; job = job->next) {
        if (threadManager) {
            job->doneEvent.reset();
            job->startEvent.set();
        } else if (holder) {
            holder->run(*job);
        } else {
            work(*job);
        }
    }
    if (threadManager) {
        waitAll();
    }
}

void TrnParallel::waitAll() {
    // The jobs' shared states, not the jobs: a job may be deleted while this waits. The usual
    // job counts hold them on the stack, so a pass allocates nothing.
    std::shared_ptr<Job::Shared> local[64];
    std::vector<std::shared_ptr<Job::Shared>> more;
    size_t held = 0;
    for (Job* job = firstJob; job; job = job->next) {
        if (held < std::size(local)) {
            local[held++] = job->m_shared;
        } else {
            more.push_back(job->m_shared);
        }
    }
    auto wait = [&](const std::shared_ptr<Job::Shared>& state) {
        state->done.spinUntilSignalled(kSpinMicroseconds);
        while (state->done.wait(10) == KovaOS::WaitResult::TimedOut) {
            if (state->phase.load() == Job::Shared::Abandoned) {
                break;
            }
            if (progressCallback) {
                progressCallback->reportProgress(progress.load());
                progressCallback->processMessages();
            }
        }
    };
    for (size_t i = 0; i < held; ++i) {
        wait(local[i]);
    }
    for (const std::shared_ptr<Job::Shared>& state : more) {
        wait(state);
    }
}

int TrnParallel::barrier() {
    const int32_t k = jobCount;
    if (barrierCounter.fetch_add(1) + 1 == k) {
        gateB.reset();
        gateA.set();
    }
    gateA.spinUntilSignalled(kSpinMicroseconds);
    gateA.wait(KovaOS::kInfinite);
    if (shouldStop()) {
        // The jobs already past the check wait on gate B: let them through too.
        gateB.set();
        return 1;
    }
    if (barrierCounter.fetch_sub(1) == 1) {
        gateA.reset();
        gateB.set();
    }
    gateB.spinUntilSignalled(kSpinMicroseconds);
    gateB.wait(KovaOS::kInfinite);
    return 0;
}

void TrnParallel::applyPlacement(const ProcessorGroupTable* t, const NodeSelection* sel) {
    if (!t || !sel || !sel->flags || !t->entries || t->selectable < 2 || t->entryCount <= 0) {
        return;
    }
    const int32_t s = t->selectable;
    const int32_t m = t->entryCount;
    bool anySelected = false;
    for (int32_t i = 0; i < s; ++i) {
        anySelected |= sel->flags[i] != 0;
    }
    auto usable = [&](int32_t e) { return !anySelected || (e < s && sel->flags[e] != 0); };
    // The system's topology is read on first placement, not when the pass object is made.
    KovaOS::ProcessorTopology& topology = m_topology ? *m_topology : KovaOS::systemTopology();
    uint32_t p = 0;
    int32_t e = 0;
    for (KovaOS::ThreadHandle& h : threadHandles) {
        // Two rounds over the entries at most: a table whose limits never admit a thread
        // places nothing more.
        int steps = 0;
        while ((usable(e) && p >= t->entries[e].limit) || !usable(e)) {
            if (!usable(e)) {
                p += uint32_t(std::popcount(t->entries[e].mask));
            }
            if (++e >= m) {
                e = 0;
                p = 0;
            }
            if (++steps > 2 * m + 2) {
                return;
            }
        }
        const ProcessorGroupEntry& entry = t->entries[e];
        if (t->setGroupAffinity) {
            t->setGroupAffinity(h, GroupAffinity{entry.mask, entry.group}, nullptr);
        } else {
            topology.setThreadAffinityMask(h, entry.mask);
        }
        if (++p >= t->total) {
            e = 0;
            p = 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The global thread manager

KUtils::WinThreadManager* getGlobalThreadManager() {
    GlobalState& g = global();
    KovaOS::CriticalSectionScope scope(g.lock);
    return g.manager;
}

bool setGlobalThreadManager(KUtils::WinThreadManager* manager) {
    GlobalState& g = global();
    KovaOS::CriticalSectionScope scope(g.lock);
    ++g.setCount;
    if (!g.manager) {
        g.manager = manager;
        return false;
    }
    if (g.manager == manager) {
        return true;
    }
    if (manager) {
        logMessage("[ERROR] A different thread manager was set from the one already in use by "
                   "this DLL!\n");
    }
    return false;
}

void releaseGlobalThreadManager() {
    GlobalState& g = global();
    KovaOS::CriticalSectionScope scope(g.lock);
    if (g.setCount <= 0) {
        logMessage("[ERROR] More releases than sets of the global thread manager!\n");
        return;
    }
    if (--g.setCount != 0) {
        return;
    }
    g.manager = nullptr;
    for (TrnParallel* p : g.live) {
        p->deleteJobs();
        p->jobCount = 0;
        p->threadManager = nullptr;
    }
}

} // namespace TRNUtils
