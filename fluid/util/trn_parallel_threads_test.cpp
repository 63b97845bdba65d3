/*
 * Drives the job-parallel base class with real threads from a thread manager and checks what a
 * pass does: how a range is split, which threads run it, in what order, and how it stops. Small
 * subclasses override work and record what they see in members, which the test body reads once run
 * has returned. The usual order is init, split, then run; split alone falls back to the default
 * job count. Tests that set the global manager release it again, because another test expects to
 * find none. Passes that wait on other jobs run mostly under a watchdog thread.
 */
#include "fluid/util/trn_parallel.h"

#include "core/exception_msg.h"
#include "fluid/util/testing/log_capture.h"
#include "fluid/util/trn_parallel_testing.h"
#include "platform/kova/memory_tracker.h"
#include "platform/os/testing/cpu_time.h"
#include "platform/os/topology_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using TRNUtils::Job;
using TRNUtils::TrnParallel;

namespace {

// The default job count of this program comes from the environment, decided before any test.
class DefaultCountEnvironment : public ::testing::Environment {
public:
    // The last argument overwrites a value the shell may have set, so the tests that expect four
    // jobs by default do not depend on the caller's environment.
    void SetUp() override { setenv("KOVA_NUM_THREADS", "4", 1); }
};
[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new DefaultCountEnvironment);

// Runs f on its own thread and fails the whole program if it has not returned within the hang
// limit, so that a hang shows as a failure instead of a stuck test run.
template <class F>
void withWatchdog(F f) {
    // The packaged task stores an exception thrown by f in the future instead of letting it end
    // the program on the new thread.
    std::packaged_task<void()> task(f);
    auto done = task.get_future();
    std::thread t(std::move(task));
    // A hung thread cannot be joined, and leaving the function with it still joinable would call
    // std::terminate, so the only way out here is to report and abort.
    if (done.wait_for(std::chrono::seconds(cpuTesting::kHangSeconds)) !=
        std::future_status::ready) {
        ADD_FAILURE() << "pass did not end within " << cpuTesting::kHangSeconds << " s";
        // abort does not flush the stdio buffers, so without this the failure text could be lost.
        std::fflush(nullptr);
        std::abort();
    }
    // The join comes before get, since get rethrows what f threw and unwinding past a joinable
    // thread would terminate the program.
    t.join();
    done.get();
}

// Gives a test its own threads. It is declared first in the tests that use it, so it is destroyed
// last, after the parallel objects that run on its threads.
struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
};

// Records ranges, modes and threads of every work call.
class Recording : public TrnParallel {
public:
    using TrnParallel::TrnParallel;
    struct Call {
        int32_t index;
        int64_t start, end;
        int32_t mode;
        std::thread::id thread;
    };
    // The name turns up in the log lines that the tests compare, so changing it breaks those
    // expectations.
    const char* getName() override { return "Recording"; }
    void work(Job& job) override {
        // The jobs of a pass call work at the same time, and push_back on a shared vector needs
        // the lock.
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({job.index, job.start, job.end, job.mode, std::this_thread::get_id()});
    }
    // Returns a copy ordered by job index, because the jobs may finish in any order and the raw
    // list would differ from run to run.
    std::vector<Call> sorted() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> c = calls;
        std::sort(c.begin(), c.end(),
                  [](const Call& a, const Call& b) { return a.index < b.index; });
        return c;
    }
    std::mutex mutex;
    std::vector<Call> calls;
};

} // namespace

// The expected boundaries follow n * i / k rounded down. For 10 items and 3 jobs they are 0, 3, 6
// and 10, so the last job takes the extra item; for 2 items and 4 jobs they are 0, 0, 1, 1 and 2,
// so jobs 0 and 2 get empty ranges.
TEST(TrnParallel, SplitTable) {
    Pool pool;
    struct Case {
        int64_t n;
        int32_t k;
        std::vector<std::pair<int64_t, int64_t>> ranges;
    };
    const Case cases[] = {
        {10, 3, {{0, 3}, {3, 6}, {6, 10}}},
        {2, 4, {{0, 0}, {0, 1}, {1, 1}, {1, 2}}},
        {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        Recording r(&pool.manager);
        r.init(c.k);
        r.split(c.n);
        r.run(5);
        const auto calls = r.sorted();
        // Jobs with an empty range still have their work called, so even n = 0 with three jobs
        // must give three calls.
        ASSERT_EQ(calls.size(), c.ranges.size()) << c.n;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].start, c.ranges[i].first) << c.n << " job " << i;
            EXPECT_EQ(calls[i].end, c.ranges[i].second) << c.n << " job " << i;
            EXPECT_EQ(calls[i].mode, 5);
        }
    }
    Recording fresh(&pool.manager);
    // No init comes before this split, so the job count has to come from the default.
    fresh.split(100);
    EXPECT_EQ(fresh.jobCount, 4); // KOVA_NUM_THREADS
}

// Thread ids show whether init reuses its threads: the same count must give the same set of ids,
// and a new count must give a set of the new size.
TEST(TrnParallel, InitKeepsThreadsForTheSameCount) {
    Pool pool;
    Recording r(&pool.manager);
    r.init(3);
    r.split(30);
    r.run(0);
    auto threadsOf = [&] {
        std::set<std::thread::id> ids;
        for (const auto& c : r.sorted()) {
            ids.insert(c.thread);
        }
        return ids;
    };
    const auto first = threadsOf();
    EXPECT_EQ(first.size(), 3u);
    // Clearing without the lock is fine here because run has returned and no job is in work any
    // more.
    r.calls.clear();
    r.init(3);
    r.run(0);
    EXPECT_EQ(threadsOf(), first);
    r.calls.clear();
    r.init(2);
    r.split(30);
    r.run(0);
    // Only the size is compared this time. A new thread may get the id of one that has ended, so a
    // comparison with the first set would prove nothing.
    const auto second = threadsOf();
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(r.jobCount, 2);
}

TEST(TrnParallel, WithoutAManagerOneJobRunsInline) {
    // Depends on the tests that set the global manager having released it completely, in whatever
    // order the tests run.
    ASSERT_EQ(TRNUtils::getGlobalThreadManager(), nullptr);
    fluidTesting::LogCapture log;
    Recording r;
    // Eight jobs are asked for, but without a manager there are no threads to give them, so the
    // count is forced to 1 and the single job takes the whole range 0 to 50.
    r.init(8);
    EXPECT_EQ(r.jobCount, 1);
    const auto debug = log.debugLines();
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0], "Using TrnParallel without a thread manager. The code will run in single "
                        "threaded mode.\n");
    EXPECT_EQ(debug[1], "Please check the Recording implementation.\n");
    EXPECT_NE(debug[2].find("FORCED to 1"), std::string::npos);
    EXPECT_EQ(log.occurrences("[WARNING] Using TrnParallel without a thread manager."), 1);
    r.split(50);
    r.run(2);
    const auto calls = r.sorted();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].start, 0);
    EXPECT_EQ(calls[0].end, 50);
    // The same thread id proves that work ran inside the call to run, not on a thread of its own.
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

namespace {

struct HolderTarget {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int32_t>> seen; // start, mode
    // The holder calls this with the target pointer it was built with, so a static function can
    // stand in for the work method.
    static void routine(HolderTarget* self, Job& job) {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back({job.start, job.mode});
    }
};

} // namespace

TEST(TrnParallel, RunAgainUsesTheHolderAndRunDropsIt) {
    Pool pool;
    // Two rounds, one with threads and three jobs, one without a manager and a single inline job.
    // The cast gives both list elements the same type, which deducing the list needs.
    for (KUtils::WinThreadManager* manager :
         {&pool.manager, static_cast<KUtils::WinThreadManager*>(nullptr)}) {
        fluidTesting::LogCapture log; // the single-threaded warning of the second round
        Recording r(manager);
        r.init(manager ? 3 : 1);
        r.split(9);
        r.run(7);
        r.calls.clear();
        HolderTarget target;
        r.setHolder(new TRNUtils::TMTJobProcHolder<HolderTarget>(&target, &HolderTarget::routine));
        // runAgain takes no mode, so the 7 expected below must have been kept from the earlier
        // run.
        r.runAgain();
        // Pairs sort by start first. Nine items over three jobs start at 0, 3 and 6, which puts 6
        // in the last place.
        std::sort(target.seen.begin(), target.seen.end());
        ASSERT_EQ(target.seen.size(), manager ? 3u : 1u);
        EXPECT_EQ(target.seen[0], std::make_pair(int64_t(0), 7));
        if (manager) {
            EXPECT_EQ(target.seen[2], std::make_pair(int64_t(6), 7));
        }
        EXPECT_TRUE(r.calls.empty());
        // A plain run has to go back to work and drop the holder: the calls reappear in the
        // recording and the holder pointer is null afterwards.
        r.run(1);
        EXPECT_EQ(r.holder, nullptr);
        EXPECT_EQ(r.sorted().size(), manager ? 3u : 1u);
    }
}

namespace {

class Turns : public TrnParallel {
public:
    using TrnParallel::TrnParallel;
    void work(Job& job) override {
        // A result of 0 means that it is this job's turn. Until arrive passes the turn on, no
        // other job is in this block, which is why the plain vector needs no lock.
        if (job.waitForAll() == 0) {
            order.push_back(job.index); // one job at a time
            job.arrive();
        }
    }
    std::vector<int32_t> order;
};

} // namespace

TEST(TrnParallel, OrderedTurns) {
    Pool pool;
    for (int k : {4, 8}) {
        Turns t(&pool.manager);
        t.init(k);
        t.split(100);
        // One watchdog covers all 100 passes of a job count, so the hang limit applies to their
        // sum. An ASSERT inside the lambda leaves only the lambda, not the test.
        withWatchdog([&] {
            for (int pass = 0; pass < 100; ++pass) {
                t.order.clear();
                t.run(pass);
                ASSERT_EQ(int(t.order.size()), k);
                for (int i = 0; i < k; ++i) {
                    ASSERT_EQ(t.order[size_t(i)], i) << "pass " << pass;
                }
                // The same object runs the next pass, so the turn counter has to be back at 0 when
                // a pass ends.
                ASSERT_EQ(t.turnCounter.load(), 0);
            }
        });
    }
}

namespace {

// Each job writes the phase to its own slot, waits at a barrier and then checks the slots of all
// jobs: a smaller number there means the barrier let someone through too early. The second barrier
// lines the jobs up again before the next phase, so 1000 phases make 2000 crossings.
class Barriers : public TrnParallel {
public:
    using TrnParallel::TrnParallel;
    void work(Job& job) override {
        for (int phase = 1; phase <= phases; ++phase) {
            // Job 0 raises the stop flag before its own barrier of that phase, when the others may
            // already be waiting for it. A nonzero barrier result must then send every job home,
            // recorded as 1.
            if (stopAt && job.index == 0 && phase == stopAt) {
                stopFlag.store(1);
            }
            slots[size_t(job.index)].store(phase);
            if (barrier() != 0) {
                result[size_t(job.index)] = 1;
                return;
            }
            for (int i = 0; i < jobCount; ++i) {
                if (slots[size_t(i)].load() < phase) {
                    wrong.fetch_add(1);
                }
            }
            if (barrier() != 0) {
                result[size_t(job.index)] = 1;
                return;
            }
        }
        result[size_t(job.index)] = 0;
    }
    int phases = 1000;
    // Phases count from 1, so 0 means that no stop is raised.
    int stopAt = 0;
    std::atomic<int> wrong{0};
    // Atomics cannot be copied, so the vector is built at its final size. Eight slots are also the
    // largest job count this class can take.
    std::vector<std::atomic<int>> slots = std::vector<std::atomic<int>>(8);
    // The -1 tells a job that never finished from one that ended normally (0) or was stopped (1).
    std::vector<int> result = std::vector<int>(8, -1);
};

} // namespace

TEST(TrnParallel, BarriersHoldAndReleaseOnStop) {
    Pool pool;
    Barriers b(&pool.manager);
    b.init(4);
    b.split(4);
    withWatchdog([&] { b.run(0); });
    EXPECT_EQ(b.wrong.load(), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b.result[size_t(i)], 0);
    }
    // The slots still hold 1000 from the first pass. Left there, they would satisfy the check in
    // every later phase and hide a barrier that does not wait.
    for (auto& s : b.slots) {
        s.store(0);
    }
    b.stopAt = 17;
    withWatchdog([&] { b.run(1); });
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b.result[size_t(i)], 1) << i;
    }
    // The next pass's barriers wait for every job again.
    for (auto& s : b.slots) {
        s.store(0);
    }
    // Only stopAt is reset here, not the stop flag, so the run itself must start with the flag
    // down. Result 3 was 1 after the stopped pass and must be written again as 0.
    b.stopAt = 0;
    b.phases = 200;
    withWatchdog([&] { b.run(2); });
    EXPECT_EQ(b.wrong.load(), 0);
    EXPECT_EQ(b.result[3], 0);
}

namespace {

// Checks that the callback is reached only on the thread that called run. The counters are atomic
// because jobs read them while that thread writes them, and last starts at -1 so that it differs
// from a reported 0.
class Callback : public KUtils::ProgressCallback {
public:
    void reportProgress(int32_t items) override {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        reports.fetch_add(1);
        last.store(items);
    }
    void processMessages() override {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        updates.fetch_add(1);
    }
    bool isAborted() override { return aborted.load(); }
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> reports{0}, updates{0}, last{-1};
    std::atomic<bool> aborted{false};
};

class WaitsForProgress : public TrnParallel {
public:
    using TrnParallel::TrnParallel;
    void work(Job& job) override {
        if (job.index == 0) {
            progress.store(42);
            // Waits for a report that carries this job's progress: a report the caller made
            // before the job ran (a busy machine starts the job late) carries 0.
            while (callback->last.load() != 42 || callback->updates.load() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (abortTest) {
            // Each job leaves only through the stop request, so a job that misses the abort would
            // keep the pass from ending.
            while (!shouldStop()) {
                std::this_thread::yield();
            }
            stopped.fetch_add(1);
            // Job 1 finishes 30 ms after it saw the stop. If run returned without waiting for it,
            // lateDone would most likely still be false in the test body.
            if (job.index == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                lateDone.store(true);
            }
        }
    }
    Callback* callback = nullptr;
    bool abortTest = false;
    std::atomic<int> stopped{0};
    std::atomic<bool> lateDone{false};
};

} // namespace

TEST(TrnParallel, ProgressReachesTheCallerAndAbortStopsEveryJob) {
    Pool pool;
    Callback callback;
    WaitsForProgress w(&pool.manager);
    w.callback = &callback;
    w.init(3);
    w.split(3);
    withWatchdog([&] {
        // The watchdog runs this lambda on another thread than the one that built the callback, so
        // the expected caller has to be set again.
        callback.caller = std::this_thread::get_id();
        w.run(0, &callback);
    });
    EXPECT_EQ(callback.last.load(), 42);

    Callback aborting;
    // Presets what job 0 waits for, a last value of 42 and at least one update, so that this pass
    // is about the abort and not about progress.
    aborting.reports.store(1);
    aborting.updates.store(1);
    aborting.last.store(42);
    w.callback = &aborting;
    w.abortTest = true;
    // run blocks the test thread until the pass ends, so the abort has to come from a second
    // thread.
    std::thread flip([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        aborting.aborted.store(true);
    });
    w.run(1, &aborting);
    flip.join();
    EXPECT_EQ(w.stopped.load(), 3);
    EXPECT_TRUE(w.lateDone.load()); // waitAll waited for the slow job's done event
}

TEST(TrnParallel, GlobalManager) {
    Pool pool;
    KUtils::WinThreadManager other(KUtils::getGlobalMemoryTracker());
    fluidTesting::LogCapture log;
    // The return value tells whether this same manager was already set: false for the first set,
    // true for the repeat, and false with an error for a different one, which does not replace the
    // first.
    EXPECT_FALSE(TRNUtils::setGlobalThreadManager(&pool.manager));
    EXPECT_TRUE(TRNUtils::setGlobalThreadManager(&pool.manager));
    EXPECT_FALSE(TRNUtils::setGlobalThreadManager(&other));
    EXPECT_EQ(log.occurrences("[ERROR] A different thread manager was set from the one already in "
                              "use by this DLL!\n"),
              1);
    EXPECT_EQ(TRNUtils::getGlobalThreadManager(), &pool.manager);
    Recording live; // adopts the global manager
    live.split(8);
    EXPECT_EQ(live.threadManager, &pool.manager);
    EXPECT_EQ(live.jobCount, 4);
    // Three sets were counted, the refused one included, so two releases leave the manager in
    // place and the third clears it. That last release also takes the jobs and the manager away
    // from the live object.
    TRNUtils::releaseGlobalThreadManager();
    TRNUtils::releaseGlobalThreadManager();
    EXPECT_NE(live.firstJob, nullptr); // one set still open
    TRNUtils::releaseGlobalThreadManager();
    EXPECT_EQ(TRNUtils::getGlobalThreadManager(), nullptr);
    EXPECT_EQ(live.firstJob, nullptr);
    EXPECT_EQ(live.jobCount, 0);
    EXPECT_EQ(live.threadManager, nullptr);
    TRNUtils::releaseGlobalThreadManager();
    EXPECT_EQ(log.occurrences("[ERROR] More releases than sets of the global thread manager!\n"),
              1);
    // The object stays usable after losing its manager: the next split sets up one inline job and
    // logs the warning.
    live.split(8);
    EXPECT_EQ(live.jobCount, 1);
    EXPECT_EQ(log.occurrences("[WARNING] Using TrnParallel without a thread manager."), 1);
}

namespace {

// Job 2 throws while the others wait for a stop request. The pass can therefore end only if the
// exception is caught on the job's thread and turned into a stop, which the other three then
// count.
class Throws : public TrnParallel {
public:
    using TrnParallel::TrnParallel;
    const char* getName() override { return "Throws"; }
    void work(Job& job) override {
        if (job.index == 2) {
            throw KUtils::ExceptionMsg("Memory allocation failure; %d bytes requested", 64);
        }
        while (!shouldStop()) {
            std::this_thread::yield();
        }
        sawStop.fetch_add(1);
    }
    std::atomic<int> sawStop{0};
};

// Both flags sit at file scope because the exit hook is a plain function pointer, and a lambda
// that converts to one cannot capture.
std::atomic<bool> gHoldExit{false};
std::atomic<bool> gThreadLeft{false};

} // namespace

TEST(TrnParallel, AnExceptionInWorkStopsThePass) {
    Pool pool;
    fluidTesting::LogCapture log;
    Throws t(&pool.manager);
    t.init(4);
    t.split(4);
    withWatchdog([&] { t.run(0); });
    EXPECT_EQ(t.sawStop.load(), 3);
    EXPECT_EQ(log.occurrences("[ERROR] Throws: Memory allocation failure; 64 bytes requested\n"),
              1);
}

TEST(TrnParallel, AJobHeldAtExitIsFreedOnlyAfterItsThreadLeft) {
    Pool pool;
    fluidTesting::LogCapture log;
    TRNUtils::parallelTesting::setExitHook([](const Job& job) {
        if (gHoldExit.load() && job.index == 1) {
            // The delay is meant to outlast the wait for the job's exit, so that the error line is
            // logged and the release meets a thread that is still there.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            gThreadLeft.store(true);
        }
    });
    gHoldExit.store(true);
    {
        // The inner scope destroys the object before the checks. The flag set at the end of the
        // hook's sleep then shows that destruction did not finish while the thread was still
        // inside the hook.
        Recording r(&pool.manager);
        r.init(2);
        r.split(2);
        r.run(0);
    }
    EXPECT_TRUE(gThreadLeft.load());
    EXPECT_EQ(log.occurrences("[ERROR] Job of Recording did not exit properly!\n"), 1);
    // The hook is global and would otherwise stay set for the tests that follow.
    TRNUtils::parallelTesting::setExitHook(nullptr);
    gHoldExit.store(false);
}

TEST(TrnParallel, PlacementWalk) {
    Pool pool;
    KovaOS::FakeTopology topology = KovaOS::FakeTopology::nodesOfEight(2);
    // Each mask covers four processors. The flags below leave out the middle entry, so nine jobs
    // take four places in 0xF, four in 0xF00, and the ninth wraps round to 0xF.
    const TRNUtils::ProcessorGroupEntry entries[3] = {{0, 0xF, 4}, {0, 0xF0, 8}, {0, 0xF00, 12}};
    const uint8_t flags[3] = {1, 0, 1};
    TRNUtils::ProcessorGroupTable table;
    table.entries = entries;
    table.selectable = 3;
    table.total = 12;
    table.entryCount = 3;
    TRNUtils::NodeSelection selection{flags};
    Recording r(&pool.manager);
    // The fake topology has to be in place before init, because init is what binds the threads.
    r.setTopology(topology);
    r.init(9, &table, &selection);
    auto masks = [&] {
        std::vector<uint64_t> out;
        for (const auto& b : topology.bindings()) {
            out.push_back(b.mask);
        }
        return out;
    };
    const std::vector<uint64_t> expected = {0xF, 0xF, 0xF, 0xF, 0xF00, 0xF00, 0xF00, 0xF00, 0xF};
    EXPECT_EQ(masks(), expected);
    for (size_t i = 0; i < topology.bindings().size(); ++i) {
        EXPECT_EQ(topology.bindings()[i].thread, r.threadHandles[int(i)].id());
    }
    // The same count reapplies the placement to the same threads.
    r.init(9, &table, &selection);
    // The fake keeps adding to its list, so the nine bindings of the first init and the nine of
    // this one make 18.
    EXPECT_EQ(masks().size(), 18u);

    // Through the group-affinity function when the table has one.
    static std::vector<uint64_t> viaFunction;
    // A static vector keeps its contents if the test is repeated in one process, hence the clear.
    viaFunction.clear();
    table.setGroupAffinity = [](const KovaOS::ThreadHandle&, const TRNUtils::GroupAffinity& a,
                                TRNUtils::GroupAffinity* previous) {
        EXPECT_EQ(previous, nullptr);
        viaFunction.push_back(a.mask);
        return true;
    };
    r.init(9, &table, &selection);
    EXPECT_EQ(viaFunction, expected);
    // Still 18, so the table's function replaced the topology's binding and did not run in
    // addition to it.
    EXPECT_EQ(masks().size(), 18u);

    // Fewer than two selectable entries place nothing.
    table.setGroupAffinity = nullptr;
    // The function is cleared first, so that a placement made by mistake would show up as more
    // than 18 bindings.
    table.selectable = 1;
    r.init(9, &table, &selection);
    EXPECT_EQ(masks().size(), 18u);
}

namespace {

// Job 0's work blocks until released, as a work that never returns would.
class Blocks : public TrnParallel {
public:
    using TrnParallel::TrnParallel;
    const char* getName() override { return "Blocks"; }
    void work(Job& job) override {
        if (job.index != 0) {
            return;
        }
        // Nothing of the job is touched once blocked: it may be deleted meanwhile.
        blocked.store(true);
        while (!released.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        returned.store(true);
    }
    std::atomic<bool> blocked{false};
    std::atomic<bool> released{false};
    std::atomic<bool> returned{false};
};

// Says when the caller's wait has begun.
class WaitSeen : public KUtils::ProgressCallback {
public:
    // The report comes from the thread inside run, so the first one shows that the caller has
    // started to wait.
    void reportProgress(int32_t) override { waiting.store(true); }
    std::atomic<bool> waiting{false};
};

} // namespace

TEST(TrnParallel, AWorkThatNeverReturnsIsDetachedAtRelease) {
    Pool pool;
    fluidTesting::LogCapture log;
    EXPECT_FALSE(TRNUtils::setGlobalThreadManager(&pool.manager));
    Blocks b;
    b.init(2);
    b.split(2);
    WaitSeen seen;
    // This pass cannot end while job 0 blocks, so run needs a thread of its own and the test
    // thread stays free to release the manager.
    std::thread caller([&] { b.run(0, &seen); });
    withWatchdog([&] {
        // Both conditions are needed: the release has to meet a job stuck in work and a caller
        // already waiting for it.
        while (!b.blocked.load() || !seen.waiting.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The unload's release deletes the jobs: it reports the blocked one and returns
        // instead of waiting for it, and the caller's pass ends.
        TRNUtils::releaseGlobalThreadManager();
        caller.join();
    });
    EXPECT_EQ(log.occurrences("[ERROR] Job of Blocks did not exit properly!\n"), 1);
    EXPECT_EQ(b.firstJob, nullptr);
    // Still false, so the release came back while the work was blocked.
    EXPECT_FALSE(b.returned.load());
    // Released late, the work returns into a deleted job; its thread leaves without touching
    // it (ASan) and the pool ends it at shutdown.
    b.released.store(true);
    // The blocked work reads and writes members of b, so the test waits for it to return before b
    // is destroyed.
    withWatchdog([&] {
        while (!b.returned.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}
