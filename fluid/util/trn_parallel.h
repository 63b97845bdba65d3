// TrnParallel: the volume-grid module's worker jobs. A pass object divides a range of items
// among k jobs, each served by a long-lived thread of the global thread pool, and calls `work`
// once per job and pass; threads stay parked between passes. Without a thread manager every
// job's share runs inline on the caller's thread.
//
// Typical use: construct a subclass, optionally init(k), split(n), then run(mode) once per pass.
// init, split, run, runAgain, waitAll and destruction belong to one caller thread; `work` runs
// on the job threads and may call barrier, Job::waitForAll, Job::arrive and shouldStop.
// An exception escaping `work` on a job thread is logged, stops the pass and ends it normally.
#pragma once

#include "core/progress_callback.h"
#include "core/thread_manager.h"
#include "fluid/util/trn_array.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "platform/os/topology.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace TRNUtils {

class TrnParallel;

class Job : public KUtils::ThreadProcedure {
    // What the job's thread touches once the job may be gone: the events, and where the thread
    // is. The thread holds its own reference, so a job abandoned while its work still runs can
    // be deleted; the thread leaves without touching it again.
    struct Shared {
        enum Phase : int { InWork = 0, InPool = 1, Abandoned = 2 };
        KovaOS::Event start{KovaOS::Event::Reset::Manual};
        KovaOS::Event done{KovaOS::Event::Reset::Auto};
        KovaOS::Event quit{KovaOS::Event::Reset::Auto};
        KovaOS::Event exited{KovaOS::Event::Reset::Auto};
        std::atomic<int> phase{InPool};
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();

public:
    Job();
    // Deletes the rest of the chain first; with a running thread, asks it to quit and waits
    // 100 ms for it to leave. A thread still inside `work` then is reported and left running
    // (detached: it keeps the events and leaves without touching this job once `work`
    // returns); a thread on its way out is waited for.
    ~Job() override;

    // The thread body; userData is the job's index.
    void run(void* userData) override;
    // The owner's name, or "MTJobWithoutOwner".
    const char* threadName() override;

    // Ordered turns: 0 when it is this job's turn (the jobs before it have arrived), 1 when
    // the job must stop instead.
    int waitForAll();
    // Hands the turn to the next job (after the last, back to job 0).
    void arrive();

    int64_t start = 0;
    int64_t count = 1;
    int64_t end = 0;
    int32_t mode = 0;
    int32_t index = 0;
    TrnParallel* owner = nullptr;
    Job* next = nullptr; // owned

    KovaOS::Event& startEvent = m_shared->start;
    KovaOS::Event& doneEvent = m_shared->done;
    KovaOS::Event& quitEvent = m_shared->quit;
    KovaOS::Event& exitedEvent = m_shared->exited;

private:
    friend class TrnParallel;
    std::atomic<bool> m_quit{false};      // set together with quitEvent, read without consuming
    std::atomic<bool> m_hasThread{false}; // a pool thread runs this job
};

class TMTJobProcHolderInterface {
public:
    virtual ~TMTJobProcHolderInterface() = default;
    virtual void run(Job& job) = 0;
};

// Runs a member routine of T as a pass.
template <class T>
class TMTJobProcHolder : public TMTJobProcHolderInterface {
public:
    using Routine = void (*)(T* object, Job& job);
    TMTJobProcHolder(T* object, Routine routine) : m_object(object), m_routine(routine) {}
    void run(Job& job) override {
        if (m_object) {
            m_routine(m_object, job);
        }
    }

private:
    T* m_object;
    Routine m_routine;
};

// Thread placement over processor groups: entries of (group, mask, cumulative processor limit)
// and flags choosing among the first `selectable` entries.
struct GroupAffinity {
    uint64_t mask;
    uint16_t group;
};
using GroupAffinityFunction = bool (*)(const KovaOS::ThreadHandle& thread,
                                       const GroupAffinity& affinity, GroupAffinity* previous);
struct ProcessorGroupEntry {
    uint16_t group;
    uint64_t mask;
    uint32_t limit;
};
struct ProcessorGroupTable {
    GroupAffinityFunction setGroupAffinity = nullptr; // optional
    const ProcessorGroupEntry* entries = nullptr;
    int32_t selectable = 0; // s
    uint32_t total = 0;     // T
    int32_t entryCount = 0; // m
};
struct NodeSelection {
    const uint8_t* flags = nullptr; // s flags
};

class TrnParallel {
public:
    // A null manager adopts the global one at init.
    explicit TrnParallel(KUtils::WinThreadManager* manager = nullptr);
    virtual ~TrnParallel();
    TrnParallel(const TrnParallel&) = delete;
    TrnParallel& operator=(const TrnParallel&) = delete;

    // The pass body for one job's range [job.start, job.end).
    virtual void work(Job& job) {}
    virtual const char* getName() { return "TrnParallel"; }
    // The stop flag, or the progress callback's abort.
    virtual bool shouldStop();
    virtual Job* newJob() { return new Job; }
    virtual int32_t defaultJobCount();

    // (Re)creates the jobs: threads -1 takes defaultJobCount; 0 or another negative count one
    // job. The same count keeps the threads and only reapplies the placement. When the pool
    // cannot start a thread, the jobs made so far are deleted and the exception passes.
    void init(int32_t threads = -1, const ProcessorGroupTable* table = nullptr,
              const NodeSelection* nodes = nullptr);
    // Job i of k gets [(i - 1) n / k, i n / k); init(-1) first when there are no jobs.
    void split(int64_t n);
    // One pass: every job's work with this mode; returns when all are done.
    void run(int32_t mode, KUtils::ProgressCallback* progress = nullptr);
    // The pass again through the installed holder, keeping ranges and modes.
    void runAgain(KUtils::ProgressCallback* progress = nullptr);
    // Waits for every job's done event in 10 ms slices, forwarding the progress counter and
    // letting the callback pump messages between them; a job abandoned meanwhile (its jobs
    // deleted by releaseGlobalThreadManager while its work still ran) counts as done.
    void waitAll();
    // All jobs meet: 0, or 1 when the pass should stop.
    int barrier();

    // Installs a holder (owned); run deletes it, runAgain uses it.
    void setHolder(TMTJobProcHolderInterface* holder);
    // Where plain affinity masks go (the system topology unless a test gives another).
    void setTopology(KovaOS::ProcessorTopology& topology) { m_topology = &topology; }

    std::atomic<int32_t> progress{0};
    int32_t jobCount = 0;
    TMTJobProcHolderInterface* holder = nullptr;
    KUtils::ProgressCallback* progressCallback = nullptr;
    std::atomic<int32_t> stopFlag{0};
    KovaOS::Event gateA{KovaOS::Event::Reset::Manual};
    KovaOS::Event gateB{KovaOS::Event::Reset::Manual};
    std::atomic<int32_t> barrierCounter{0};
    const char* name = nullptr;
    Job* firstJob = nullptr;
    std::atomic<int32_t> turnCounter{0};
    TrnArray<KovaOS::Event*> turnEvents;
    TrnArray<KovaOS::ThreadHandle> threadHandles;
    KUtils::WinThreadManager* threadManager;
    std::atomic<int32_t> startedCounter{0};
    KovaOS::Event allStarted{KovaOS::Event::Reset::Auto};

private:
    friend class Job;
    friend void releaseGlobalThreadManager();
    void deleteJobs();
    void applyPlacement(const ProcessorGroupTable* table, const NodeSelection* nodes);
    void startPass(KUtils::ProgressCallback* progress);
    void runJob(Job& job);

    KovaOS::ProcessorTopology* m_topology;
};

KUtils::WinThreadManager* getGlobalThreadManager();
// Counts the call. Stores the manager when none is set (false); true when the same one is set;
// another one is refused with an error line (false).
bool setGlobalThreadManager(KUtils::WinThreadManager* manager);
// The release that matches the last set clears the manager and strips every live pass object
// of its jobs and manager; an unmatched release logs its error and changes nothing.
void releaseGlobalThreadManager();

} // namespace TRNUtils
