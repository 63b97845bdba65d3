/*
 * Checks that a runner cuts a range into adjoining slices, gives each job a slice and lets the
 * jobs enter their turn sections in index order. A typical test calls initJobs, hands over a
 * procedure, calls splitRange and run, and reads the results once run has returned. Work and
 * HookWork supply the procedures and record what the jobs saw, so tests can compare vectors and
 * log text. The other tests cover a missing thread manager, a thread that fails to start, the
 * overridable hooks and the manager stack, which has to be empty again after each test.
 */
#include "materials/scanned/util/mt_jobs.h"

#include "core/testing/thread_start_testing.h"
#include "materials/scanned/util/testing/log_file.h"
#include "platform/os/testing/cpu_time.h"
#include "platform/os/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using KovaScan::Job;
using KovaScan::MTJobs;
using KovaScan::TMTJobProcHolder;

namespace {

// A fresh thread manager on the module's stack for one test, as the module's attach puts one.
struct WithModuleManager : ::testing::Test {
    WithModuleManager() : manager(KUtils::createThreadManager()) {
        KovaScan::pushThreadManager(manager);
    }
    // Runners are locals of the test body, so they are gone before the manager they use is deleted
    // here.
    ~WithModuleManager() override {
        KovaScan::popThreadManager();
        KUtils::deleteThreadManager(manager);
        KUtils::threadStartTesting::reset();
    }
    // Declared before manager, so the log is redirected before the manager is created and restored
    // only after it is deleted.
    scanTesting::LogFile log;
    KUtils::ThreadManager* manager;
};

// The work of the tests: every item of a slice counted, the thread it ran on, and the order in
// which the jobs entered their turn sections.
struct Work {
    // Sized once: atomics cannot be moved, so this vector could not be resized later.
    explicit Work(int64_t items) : hits(size_t(items)) {}

    void slice(Job& job) {
        for (int64_t i = job.start; i < job.end; ++i) {
            // Only the totals matter, and they are read after run has returned, so the increments
            // need no order among themselves.
            hits[size_t(i)].fetch_add(1, std::memory_order_relaxed);
        }
        job.userValue = KovaOS::currentThreadId();
        // False means the turn has come, true that the job should give up. A job that got its turn
        // must pass it on, or the jobs after it would keep waiting.
        if (!job.waitTurn()) {
            order.push_back(job.index); // only inside the turn
            job.passTurn();
        }
    }

    std::vector<std::atomic<int>> hits;
    std::vector<int> order;
};

using Slices = std::vector<std::pair<int64_t, int64_t>>;

Slices slicesOf(const MTJobs& runner) {
    Slices out;
    for (int i = 0; i < runner.jobs.count; ++i) {
        const Job& job = runner.jobs.data[i];
        EXPECT_EQ(job.count, job.end - job.start);
        out.emplace_back(job.start, job.end);
    }
    return out;
}

// Gives up after kHangSeconds, so a condition that never comes true fails an expectation instead
// of hanging the tests.
bool waitUntil(const std::function<bool()>& ready) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(cpuTesting::kHangSeconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Boundary i lies at i * total / jobs, rounded down: 10 items over 4 jobs give 0, 2, 5, 7 and 10.
// With fewer items than jobs some slices are empty, such as {1, 1}.
TEST_F(WithModuleManager, SplitRangeTable) {
    struct Case {
        int jobs;
        int64_t total;
        Slices slices;
    };
    // With 7 jobs, 4 * total is already 12 * 10^18, above the signed limit of about 9.22 * 10^18.
    const int64_t big = 3000000000000000000; // i * total overflows 64 bits
    const Case cases[] = {
        {4, 10, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
        {4, 2, {{0, 0}, {0, 1}, {1, 1}, {1, 2}}},
        {4, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {1, 7, {{0, 7}}},
        {3,
         big,
         {{0, 1000000000000000000},
          {1000000000000000000, 2000000000000000000},
          {2000000000000000000, big}}},
        {7,
         big,
         {{0, 428571428571428571},
          {428571428571428571, 857142857142857142},
          {857142857142857142, 1285714285714285714},
          {1285714285714285714, 1714285714285714285},
          {1714285714285714285, 2142857142857142857},
          {2142857142857142857, 2571428571428571428},
          {2571428571428571428, big}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << " over " << c.jobs);
        MTJobs runner;
        runner.initJobs(c.jobs);
        runner.splitRange(c.total);
        EXPECT_EQ(slicesOf(runner), c.slices);
    }
    // Without jobs, splitRange makes the default count.
    MTJobs runner;
    runner.splitRange(100);
    EXPECT_EQ(runner.jobs.count, KUtils::getNumThreads());
    // The last slice must end at the total, whatever the machine's thread count.
    EXPECT_EQ(runner.jobs.data[runner.jobs.count - 1].end, 100);
}

// Repeated many times because a wrong order would depend on thread timing and might not show in
// one run.
TEST_F(WithModuleManager, TurnsMergeInJobOrderEveryRun) {
    MTJobs runner;
    runner.name = "ORDER";
    runner.initJobs(4);
    Work work(1000);
    // The holder only points to work, so work must stay alive for as long as the procedure may be
    // called.
    runner.setProcedure(new TMTJobProcHolder<Work>(&work, &Work::slice));
    for (int r = 0; r < 100; ++r) {
        work.order.clear();
        runner.splitRange(1000 - r);
        runner.run();
        ASSERT_EQ(work.order, (std::vector<int>{0, 1, 2, 3})) << "run " << r;
        // Back at 0, so the next run starts with job 0 again.
        EXPECT_EQ(runner.turn.load(), 0);
    }
    for (int64_t i = 0; i < 1000; ++i) {
        // Run r covers items 0 to 999 - r. Item 950 is therefore in runs 0 to 49, and 100 - (950 -
        // 900) is 50; items up to 900 are in all 100 runs.
        EXPECT_EQ(work.hits[size_t(i)].load(), 100 - std::max<int64_t>(0, i - 900)) << i;
    }
    // One line for 100 runs: splitRange changes the slices without making the jobs anew.
    EXPECT_EQ(log.text(), "init jobs ORDER 4\n");
}

TEST_F(WithModuleManager, SameCountKeepsTheThreadsAndAnotherCountRemakesThem) {
    MTJobs runner;
    runner.initJobs(3);
    Work work(30);
    runner.setProcedure(new TMTJobProcHolder<Work>(&work, &Work::slice));
    auto threadsOfARun = [&] {
        runner.splitRange(30);
        runner.run();
        std::vector<uint64_t> ids;
        for (int i = 0; i < runner.jobs.count; ++i) {
            ids.push_back(runner.jobs.data[i].userValue);
        }
        return ids;
    };
    const std::vector<uint64_t> first = threadsOfARun();
    EXPECT_EQ(std::set<uint64_t>(first.begin(), first.end()).size(), 3u);
    EXPECT_EQ(std::count(first.begin(), first.end(), KovaOS::currentThreadId()), 0);
    runner.initJobs(3);
    // Compared in order, so each job must keep the very thread it had, not merely one of the same
    // set.
    EXPECT_EQ(threadsOfARun(), first);
    runner.initJobs(2);
    EXPECT_EQ(threadsOfARun().size(), 2u);
    EXPECT_EQ(log.text(), "init jobs MTJobs 3\ninit jobs MTJobs 2\n");
}

// Uses no fixture, so no manager is on the stack while the runner is set up and run.
TEST(MTJobsWithoutStack, WarnsOnceAndStillRunsInParallel) {
    scanTesting::LogFile log;
    ASSERT_FALSE(KovaScan::threadManagerStackExists());
    {
        MTJobs runner;
        runner.name = "INVLIGHT";
        runner.initJobs(4);
        Work work(400);
        runner.setProcedure(new TMTJobProcHolder<Work>(&work, &Work::slice));
        for (int r = 0; r < 2; ++r) {
            runner.splitRange(400);
            runner.run();
        }
        std::set<uint64_t> threads;
        for (int i = 0; i < 4; ++i) {
            threads.insert(runner.jobs.data[i].userValue);
        }
        EXPECT_EQ(threads.size(), 4u);
        EXPECT_EQ(threads.count(KovaOS::currentThreadId()), 0u);
        // The order is not cleared between the two runs, so it holds both sequences.
        EXPECT_EQ(work.order, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
    }
    EXPECT_EQ(log.text(), "#WARNING!!! MTJobs INVLIGHT started with no thread manager, this may "
                          "cause problem in Maya\n"
                          "init jobs INVLIGHT 4\n");
}

// Just one creation fails: jobs 0, 1 and 3 get threads, and run has to do job 2 on the calling
// thread.
TEST_F(WithModuleManager, JobWhoseThreadFailedRunsOnTheCaller) {
    MTJobs runner;
    runner.name = "SPECTRUM";
    KUtils::threadStartTesting::failThreadCreationAfter(2); // the third thread: job 2
    runner.initJobs(4);
    KUtils::threadStartTesting::reset();
    EXPECT_EQ(log.text(), "init jobs SPECTRUM 4\n# MTJobs SPECTRUM init fail\n");
    EXPECT_TRUE(runner.jobs.data[1].hasThread);
    EXPECT_FALSE(runner.jobs.data[2].hasThread);
    EXPECT_TRUE(runner.jobs.data[3].hasThread);
    Work work(100);
    runner.setProcedure(new TMTJobProcHolder<Work>(&work, &Work::slice));
    for (int r = 0; r < 20; ++r) {
        work.order.clear();
        runner.splitRange(100);
        // The caller blocks in job 2's waitTurn until jobs 0 and 1 have passed their turns, so run
        // must have those two under way before it starts job 2 itself.
        runner.run();
        ASSERT_EQ(work.order, (std::vector<int>{0, 1, 2, 3})) << "run " << r;
        EXPECT_EQ(runner.jobs.data[2].userValue, KovaOS::currentThreadId());
        EXPECT_NE(runner.jobs.data[3].userValue, KovaOS::currentThreadId());
    }
    for (int64_t i = 0; i < 100; ++i) {
        EXPECT_EQ(work.hits[size_t(i)].load(), 20) << i;
    }
}

TEST_F(WithModuleManager, IdleRunnersAreDestroyedAndTheirThreadsEnd) {
    // Even rounds destroy a runner of 1 or 3 jobs that never had a procedure or a run; odd rounds
    // run 2 or 4 jobs once.
    for (int r = 0; r < 10; ++r) {
        MTJobs runner;
        runner.initJobs(1 + r % 4);
        if (r % 2) {
            // Destroyed before the runner that was given a pointer to it, so ending the runner
            // must not call the procedure again.
            Work work(10);
            runner.setProcedure(new TMTJobProcHolder<Work>(&work, &Work::slice));
            runner.splitRange(10);
            runner.run();
        }
    }
    // Ended jobs leave their pool threads idle: a new runner gets threads again.
    MTJobs runner;
    runner.initJobs(4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(runner.jobs.data[i].hasThread);
    }
}

// The hooks of a derived runner: onWaitTick after 10 ms waits, shouldStop for jobs waiting
// their turn.
struct HookedRunner : MTJobs {
    bool shouldStop(bool) override { return stop.load(); }
    void onWaitTick() override { ticks.fetch_add(1); }
    std::atomic<bool> stop{false};
    // Atomic because job 0 polls it on its own thread while run is in progress.
    std::atomic<int> ticks{0};
};

struct HookWork {
    explicit HookWork(HookedRunner& runner) : runner(runner) {}
    // Job 0 holds its turn until the runner has ticked; the others wait for their turn and
    // record what waitTurn answered.
    void slice(Job& job) {
        if (job.index == 0) {
            tickSeen = waitUntil([&] { return runner.ticks.load() > 0; });
            // With stop set job 0 keeps the turn, so the others can leave waitTurn only through
            // shouldStop.
            if (!runner.stop.load()) {
                job.passTurn();
            }
            return;
        }
        // Each job writes its own element. Ints allow that from several threads at once; the
        // packed bits of a bool vector would not.
        stopped[size_t(job.index)] = job.waitTurn();
        if (!stopped[size_t(job.index)]) {
            job.passTurn();
        }
    }
    HookedRunner& runner;
    std::atomic<bool> tickSeen{false};
    // -1 marks a slot that was never written. Slot 0 keeps it, since job 0 returns before
    // recording.
    std::vector<int> stopped = std::vector<int>(4, -1);
};

TEST_F(WithModuleManager, DerivedRunnerHooks) {
    HookedRunner runner;
    runner.initJobs(4);
    HookWork work(runner);
    runner.setProcedure(new TMTJobProcHolder<HookWork>(&work, &HookWork::slice));
    runner.splitRange(4);
    runner.run();
    EXPECT_TRUE(work.tickSeen.load());
    EXPECT_EQ(work.stopped, (std::vector<int>{-1, 0, 0, 0}));

    runner.stop = true;
    // Cleared so that job 0 waits for a new tick and the others really have to wait.
    runner.ticks = 0;
    runner.run();
    // The 1s are written by slice itself, so they also show that run starts the jobs even with
    // stop set.
    EXPECT_EQ(work.stopped, (std::vector<int>{-1, 1, 1, 1})) << "job 0 never passed its turn";
}

TEST(MTJobsPieces, HoldersNamesAndJobsWithoutOwner) {
    Job alone;
    EXPECT_STREQ(alone.threadName(), "MTJobWithoutOwner");
    // With no owner there is no turn to wait for, so the answer is false at once.
    EXPECT_FALSE(alone.waitTurn());
    alone.passTurn();
    EXPECT_EQ(alone.start, 0);
    EXPECT_EQ(alone.index, 0);
    EXPECT_EQ(alone.userValue, 0u);
    EXPECT_EQ(alone.owner, nullptr);

    Work* none = nullptr;
    TMTJobProcHolder<Work> holder(none, &Work::slice);
    holder.run(alone); // a null object does nothing

    // Runners on a manager given to them: no stack, no warning.
    scanTesting::LogFile log;
    KUtils::ThreadManager* manager = KUtils::createThreadManager();
    {
        MTJobs runner(manager);
        runner.name = "MT";
        runner.initJobs(2);
        EXPECT_STREQ(runner.jobs.data[1].threadName(), "MT");
        EXPECT_EQ(runner.jobs.data[1].owner, &runner);
        EXPECT_EQ(runner.jobs.data[1].index, 1);
        runner.run(); // no procedure: the jobs start and end
    }
    // The block above has already ended the runner, which used this manager.
    KUtils::deleteThreadManager(manager);
    EXPECT_EQ(log.text(), "init jobs MT 2\n");
}

TEST(MTJobsPieces, ThreadManagerStack) {
    ASSERT_FALSE(KovaScan::threadManagerStackExists());
    EXPECT_EQ(KovaScan::topThreadManager(), nullptr);
    KovaScan::popThreadManager(); // nothing to pop
    // Made-up addresses will do: the stack just holds the pointers and hands them back, last
    // pushed first. Deleting a manager is left to its creator, as in the fixture.
    auto* a = reinterpret_cast<KUtils::ThreadManager*>(uintptr_t(0x1000));
    auto* b = reinterpret_cast<KUtils::ThreadManager*>(uintptr_t(0x2000));
    KovaScan::pushThreadManager(a);
    KovaScan::pushThreadManager(b);
    EXPECT_EQ(KovaScan::topThreadManager(), b);
    KovaScan::popThreadManager();
    EXPECT_EQ(KovaScan::topThreadManager(), a);
    EXPECT_TRUE(KovaScan::threadManagerStackExists());
    KovaScan::popThreadManager();
    EXPECT_FALSE(KovaScan::threadManagerStackExists()) << "deleted when emptied";
}

} // namespace
