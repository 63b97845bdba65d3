/*
 * Drives each pooled job by a handshake of events: MTJobs::run sets start, the loop in Job::run
 * clears it, calls the procedure and sets done, and MTJobs::run waits for that. Quit and exited
 * form the same pair for shutdown. The slices, the procedure and the job array are plain data
 * shared with the workers, so change them only between runs. Threads hold the address of their Job
 * and jobs that of their runner, so neither may move once threads have started.
 */
#include "materials/scanned/util/mt_jobs.h"

#include "core/thread_count.h"
#include "materials/scanned/util/module_log.h"
#include "platform/os/clock.h"

namespace KovaScan {

namespace {

using KovaOS::Event;

iArray<KUtils::ThreadManager*>* gManagerStack = nullptr;

// A poll of an event that takes no signal: an auto-reset quit stays set for the job's loop.
bool isSet(Event& event) {
    return event.spinUntilSignalled(0);
}

// floor(a * b / c) for c > 0, exact for every 64-bit a and b the runner sees.
int64_t scaledFloor(int64_t a, int64_t b, int64_t c) {
    // The product can pass 64 bits. Division cuts towards zero, so a negative inexact quotient is
    // lowered by one: 1 * -5 / 2 gives -2, then -3.
    const __int128 p = __int128(a) * b;
    __int128 q = p / c;
    if (p % c != 0 && p < 0) {
        --q;
    }
    return int64_t(q);
}

} // namespace

// Start is manual-reset so that it is still set after the wait in run has returned, where the loop
// tests it again.
Job::Job()
    : startEvent(new Event(Event::Reset::Manual)), doneEvent(new Event(Event::Reset::Auto)),
      quitEvent(new Event(Event::Reset::Auto)), exitedEvent(new Event(Event::Reset::Auto)) {}

// The source loses its events and its thread mark, so its destructor waits for nothing.
Job::Job(Job&& other) noexcept
    : start(other.start), count(other.count), end(other.end), index(other.index),
      owner(other.owner), userValue(other.userValue), startEvent(std::move(other.startEvent)),
      doneEvent(std::move(other.doneEvent)), quitEvent(std::move(other.quitEvent)),
      exitedEvent(std::move(other.exitedEvent)), hasThread(other.hasThread) {
    other.hasThread = false;
}

// A slice in progress is finished first; the wait keeps the events and fields alive until the loop
// has left them.
Job::~Job() {
    if (hasThread && quitEvent) {
        quitEvent->set();
        exitedEvent->wait(KovaOS::kInfinite);
    }
}

void Job::run(void* userData) {
    Event* const wakers[2] = {startEvent.get(), quitEvent.get()};
    for (;;) {
        KovaOS::waitForAnyEvent(wakers, 2, KovaOS::kInfinite);
        if (!isSet(*startEvent)) {
            exitedEvent->set();
            return;
        }
        // Cleared before done is signalled: afterwards it could wipe out the runner's next start.
        startEvent->reset();
        if (owner && owner->procedure) {
            owner->procedure->run(*this);
        }
        doneEvent->set();
    }
}

const char* Job::threadName() {
    return owner ? owner->name : "MTJobWithoutOwner";
}

bool Job::waitTurn() {
    if (!owner) {
        return false;
    }
    // The acquire pairs with the release in passTurn, so what earlier jobs merged in their turns
    // is visible here. A job that skips passTurn keeps the later ones waiting.
    while (owner->turn.load(std::memory_order_acquire) != index) {
        if (isSet(*quitEvent) || owner->shouldStop(false)) {
            return true;
        }
        KovaOS::sleepMs(1);
    }
    return false;
}

void Job::passTurn() {
    if (!owner) {
        return;
    }
    // With 4 jobs, job 3 raises the turn from 3 to 4, which equals the count and becomes 0.
    if (owner->turn.fetch_add(1, std::memory_order_acq_rel) + 1 == owner->jobs.count) {
        owner->turn.store(0, std::memory_order_release);
    }
}

MTJobs::MTJobs(KUtils::ThreadManager* manager) : manager(manager) {}

MTJobs::~MTJobs() {
    // Threads end first, as their loops use the procedure, and the runner's own manager goes last.
    jobs.SetSize(0, nullptr, true);
    manager = nullptr;
    jobs.Free();
    delete procedure;
    procedure = nullptr;
    KUtils::deleteThreadManager(m_ownManager);
}

void MTJobs::setProcedure(TMTJobProcHolderInterface* p) {
    if (p != procedure) {
        delete procedure;
        procedure = p;
    }
}

void MTJobs::resolveManager() {
    if (manager) {
        return;
    }
    // The result is kept in manager, so later pushes do not affect a runner that already has one.
    manager = topThreadManager();
    if (manager) {
        return;
    }
    if (!m_warned) {
        logPrintf("#WARNING!!! MTJobs %s started with no thread manager, this may cause problem "
                  "in Maya\n",
                  name);
        m_warned = true;
    }
    if (!m_ownManager) {
        m_ownManager = KUtils::createThreadManager();
    }
    manager = m_ownManager;
}

void MTJobs::initJobs(int n) {
    resolveManager();
    if (n <= 0) {
        n = KUtils::getNumThreads();
    }
    if (n == jobs.count) {
        return;
    }
    // Destroying the old jobs waits for their threads to end.
    jobs.SetSize(0, nullptr, true);
    if (manager) {
        manager->setPriority(1);
    }
    // The array has its final size before a thread starts, because growing it later would move
    // jobs away from their threads.
    if (!jobs.SetSize(n, nullptr, true)) {
        return;
    }
    logPrintf("init jobs %s %d\n", name, n);
    for (int i = 0; i < jobs.count; ++i) {
        Job& job = jobs.data[i];
        job.owner = this;
        job.index = i;
        if (!manager) {
            continue;
        }
        if (manager->startThread(&job, reinterpret_cast<void*>(intptr_t(i)), i) != 0) {
            logPrintf("# MTJobs %s init fail\n", name);
        } else {
            job.hasThread = true;
        }
    }
}

void MTJobs::splitRange(int64_t total) {
    if (jobs.count == 0) {
        initJobs(-1);
    }
    const int64_t k = jobs.count;
    // Each end is computed like the next start, so slices meet without gap or overlap: 10 items
    // over 4 jobs give bounds 0, 2, 5, 7, 10. With fewer items than jobs some slices are empty,
    // and their jobs still run.
    for (int i = 0; i < jobs.count; ++i) {
        Job& job = jobs.data[i];
        job.start = scaledFloor(i, total, k);
        job.end = scaledFloor(i + 1, total, k);
        job.count = job.end - job.start;
    }
}

void MTJobs::run() {
    // A run that was stopped part way may have left the turn at another job.
    turn.store(0, std::memory_order_release);
    // Jobs with threads start first; the others then run here in index order, so that a job
    // waiting for its turn waits only for jobs before it, which have run or are running.
    if (manager) {
        for (int i = 0; i < jobs.count; ++i) {
            if (jobs.data[i].hasThread) {
                // A leftover done signal would end the wait below before the slice has run.
                jobs.data[i].doneEvent->reset();
                jobs.data[i].startEvent->set();
            }
        }
    }
    for (int i = 0; i < jobs.count; ++i) {
        if ((!manager || !jobs.data[i].hasThread) && procedure) {
            procedure->run(jobs.data[i]);
        }
    }
    if (!manager) {
        return;
    }
    for (int i = 0; i < jobs.count; ++i) {
        if (!jobs.data[i].hasThread) {
            continue;
        }
        // Waiting in index order costs nothing, since a job that finished earlier has left its
        // done event set.
        while (jobs.data[i].doneEvent->wait(10) == KovaOS::WaitResult::TimedOut) {
            onWaitTick();
        }
    }
}

void pushThreadManager(KUtils::ThreadManager* m) {
    if (!gManagerStack) {
        gManagerStack = new iArray<KUtils::ThreadManager*>();
        gManagerStack->growth = 4;
    }
    gManagerStack->Add(m);
}

void popThreadManager() {
    if (!gManagerStack) {
        return;
    }
    if (gManagerStack->count > 0) {
        gManagerStack->SetSize(gManagerStack->count - 1);
    }
    // The last pop deletes the stack, and a later push makes a new one.
    if (gManagerStack->count == 0) {
        delete gManagerStack;
        gManagerStack = nullptr;
    }
}

KUtils::ThreadManager* topThreadManager() {
    if (!gManagerStack || gManagerStack->count == 0) {
        return nullptr;
    }
    return gManagerStack->data[gManagerStack->count - 1];
}

bool threadManagerStackExists() {
    return gManagerStack != nullptr;
}

} // namespace KovaScan
