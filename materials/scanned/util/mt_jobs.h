// MTJobs: the scanned module's job runner. A runner owns one Job per worker; each job is
// started once on a pool thread of a thread manager and then sleeps on its events until the
// runner starts it again. splitRange gives each job one contiguous slice of an item range, run
// starts every job on its slice and waits on the calling thread until all are done. The work
// is a member function of the caller's object, wrapped in a TMTJobProcHolder. Inside the work,
// waitTurn / passTurn sections are entered in job order 0, 1, ..., k - 1, so that results merge
// in a fixed order whatever the timing.
//
// The manager: the one given to the constructor, else the top of the module's stack
// (pushThreadManager), else one the runner makes for itself (with a warning in the module log)
// and deletes with itself. A job whose thread could not be started runs its slice on the
// calling thread, in index order among the others' turns.
//
// Typical use:
//
//     MTJobs jobs;
//     jobs.name = "INVLIGHT";
//     jobs.initJobs(-1);
//     jobs.splitRange(items);
//     jobs.setProcedure(new TMTJobProcHolder<Work>(&work, &Work::slice));
//     jobs.run();
#pragma once

#include "core/thread_manager.h"
#include "materials/scanned/util/iarray.h"
#include "platform/os/event.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace KovaScan {

class MTJobs;
class Job;

// The work of a runner: run is called once per job and run of the runner.
class TMTJobProcHolderInterface {
public:
    virtual ~TMTJobProcHolderInterface() = default;
    virtual void run(Job& job) = 0;
};

// A member function of T that takes the job, called on one object (nothing when it is null).
template <class T>
class TMTJobProcHolder final : public TMTJobProcHolderInterface {
public:
    using Function = void (T::*)(Job& job);
    TMTJobProcHolder(T* object, Function function) : object(object), function(function) {}
    void run(Job& job) override {
        if (object) {
            (object->*function)(job);
        }
    }

    T* object;
    Function function;
};

// One worker of a runner: its slice, its place, and the four events of the hand-over. Move-only:
// two jobs never share events.
class Job : public KUtils::ThreadProcedure {
public:
    // A zero slice and index, no owner, four new unset events.
    Job();
    // Ends the job's thread, when it has one, and waits until it has left its loop.
    ~Job() override;
    Job(Job&& other) noexcept;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    Job& operator=(Job&&) = delete;

    // The pool thread's loop: waits for a start or a quit; a start runs the slice and signals
    // done (a start and a quit together run the slice first); a quit alone signals exited and
    // ends the loop.
    void run(void* userData) override;
    // The owner's name, "MTJobWithoutOwner" without one.
    const char* threadName() override;

    // Waits (1 ms steps) until it is this job's turn: false then; true when the job must stop
    // instead (its quit is signalled or the owner's shouldStop says so). False at once
    // without an owner.
    bool waitTurn();
    // Hands the turn to the next job; the last one hands it back to job 0.
    void passTurn();

    int64_t start = 0;
    int64_t count = 0;
    int64_t end = 0;
    int32_t index = 0;
    MTJobs* owner = nullptr;
    uint64_t userValue = 0;
    std::unique_ptr<KovaOS::Event> startEvent;  // manual reset
    std::unique_ptr<KovaOS::Event> doneEvent;   // auto reset
    std::unique_ptr<KovaOS::Event> quitEvent;   // auto reset
    std::unique_ptr<KovaOS::Event> exitedEvent; // auto reset
    // Whether a pool thread runs this job's loop; a job without one runs on the caller.
    bool hasThread = false;
};

class MTJobs {
public:
    // A null manager is resolved when the jobs are made.
    explicit MTJobs(KUtils::ThreadManager* manager = nullptr);
    // Ends every job's thread, then deletes the procedure (and a manager the runner made).
    virtual ~MTJobs();
    MTJobs(const MTJobs&) = delete;
    MTJobs& operator=(const MTJobs&) = delete;

    // Asked by Job::waitTurn while a job waits for its turn.
    virtual bool shouldStop(bool flag) { return false; }
    // A hook the runner itself never calls.
    virtual void userHook() {}
    // Called by run after every 10 ms wait for a job that timed out.
    virtual void onWaitTick() {}

    // Takes ownership of procedure, deleting the previous one.
    void setProcedure(TMTJobProcHolderInterface* procedure);
    // n jobs (n <= 0: the core library's default thread count), each with a pool thread;
    // the same count as now keeps the jobs and their threads.
    void initJobs(int n);
    // Makes the default jobs when there are none, then gives job i the items
    // floor(i * total / k) to floor((i + 1) * total / k).
    void splitRange(int64_t total);
    // Starts every job on its slice and returns when all are done.
    void run();

    const char* name = "MTJobs";
    TMTJobProcHolderInterface* procedure = nullptr; // owned
    iArray<Job> jobs;
    std::atomic<int32_t> turn{0};
    KUtils::ThreadManager* manager = nullptr; // not owned, unless it is ownManager

private:
    void resolveManager();

    KUtils::ThreadManager* m_ownManager = nullptr;
    bool m_warned = false;
};

// The module's thread-manager stack: the attach code pushes the module's manager, the detach
// code pops it (without deleting it). Not locked: only attach and detach change it.
void pushThreadManager(KUtils::ThreadManager* manager);
void popThreadManager();
// The last entry, or null when the stack does not exist.
KUtils::ThreadManager* topThreadManager();
// Whether the stack exists (between the first push and the pop that empties it).
bool threadManagerStackExists();

} // namespace KovaScan
