/*
 * Runs the worker pool with real threads and checks what a job or procedure sees on its thread,
 * which records and core calls result, and what is logged. A test makes its own manager, starts
 * work on it and compares snapshots that the work stored under a lock or in atomics. Results of
 * run can be read as soon as it returns, while startThread returns at once and its procedure has
 * to be waited for through a flag. Recorders for log lines, core calls and tracker hand-overs have
 * to exist before the activity they observe. Polling loops on real threads mostly carry a
 * deadline, so a pool that fails shows as a failed expectation rather than a hang.
 */
#include "core/thread_manager.h"

#include "core/exception_msg.h"
#include "core/memory.h"
#include "core/testing/pool_testing.h"
#include "core/testing/thread_start_testing.h"
#include "platform/kova/valloc.h"
#include "platform/os/clock_testing.h"
#include "platform/os/float_control.h"
#include "platform/os/messages.h"
#include "platform/os/testing/cpu_time.h"
#include "platform/os/topology_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;
using poolTesting::CoreCalls;
using poolTesting::DebugLines;
using poolTesting::namesOf;
using poolTesting::RecordingTracker;
using poolTesting::ThreadCall;
using Names = std::map<uint64_t, std::string>;

namespace {

// The pool's default count in this program comes from the environment, decided before any test.
class DefaultCountEnvironment : public ::testing::Environment {
public:
    // The last argument replaces a value already in the environment, so a count set outside the
    // program cannot change the 3 the tests expect.
    void SetUp() override { setenv("KOVA_NUM_THREADS", "3", 1); }
};
// GoogleTest takes ownership of the object, so nothing here deletes it. Registration happens
// during static initialization, ahead of the SetUp call made when the tests are run.
[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new DefaultCountEnvironment);

// What one thread of a run saw.
struct Seen {
    uint64_t thread = 0;
    // -2 is neither a thread index nor the -1 that getThreadIndex gives outside the pool, so a
    // slot that no thread filled can be told apart from both.
    int32_t index = -2;
    int32_t count = 0;
    int32_t managerIndex = -2;
    const void* memoryData = nullptr;
    uint64_t tag = 0;
    uint32_t floatControl = 0;
    std::string name;
    // Stays -1 unless the job was told to call setupCurrentThread, which answers 0 or 1 in these
    // tests.
    int setUp = -1;
    // Stays 99 when the thread has no record installed to read a priority from.
    int priority = 99;
    bool boostDisabled = false;
    size_t stackSize = 0;
};

// Records what every thread of a run sees; optionally adds a tag name as the core would.
class RecordingJob : public MultiThreaded {
public:
    // The number of slots is fixed here. A thread whose index lies beyond them is still counted in
    // m_runs but leaves no snapshot, and slots beyond the thread count keep their defaults.
    RecordingJob(ThreadManager& manager, int slots) : m_manager(manager), m_seen(slots) {}

    // Takes the whole snapshot into a local first and stores it under the lock at the end, so
    // threads of a run do not hold each other up while they look around.
    int32_t run(std::atomic<int32_t>* stop, std::atomic<int32_t>* items, int32_t index,
                int32_t count) override {
        if (m_together) {
            // Every thread waits for all others, so none of them is free to be handed out a
            // second time within the run.
            m_arrived.fetch_add(1);
            // The deadline lets a run that got too few threads end and fail its expectations. It
            // uses the standard steady clock, so a FakeClock in the test does not affect it.
            auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(cpuTesting::kHangSeconds);
            while (m_arrived.load() < count && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
        }
        Seen s;
        s.thread = KovaOS::currentThreadId();
        s.index = index;
        s.count = count;
        s.managerIndex = m_manager.getThreadIndex();
        s.memoryData = vallocGetMemoryDataForCurrentThread();
        vallocGetTag(&s.tag);
        s.floatControl = KovaOS::getFloatControl();
        char name[32] = {};
        KovaOS::getCurrentThreadName(name, sizeof(name));
        s.name = name;
        // The installed pointer is taken as the base class ThreadTagDataProvider first and then
        // cast down to the record, so that the compiler can account for where the base lies inside
        // ThreadData.
        if (auto* record = static_cast<ThreadData*>(
                static_cast<ThreadTagDataProvider*>(vallocGetMemoryDataForCurrentThread()))) {
            s.priority = record->m_handle.priority;
            s.boostDisabled = record->m_handle.priorityBoostDisabled;
            // A base of 0 adds nothing. Otherwise each index gets a tag of its own: base 100 on a
            // run of two threads adds 100 and 101.
            if (m_tagBase) {
                record->addTagName(m_tagBase + uint64_t(index), "job name");
            }
        }
        if (m_trySetUp) {
            s.setUp = m_manager.getThreadDataContainer()->setupCurrentThread();
        }
        pthread_attr_t attr;
        // Reads the attributes of the running thread, so the stack size is the one really in
        // force. The call itself initializes attr, which is why attr is destroyed only when it
        // succeeded.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &s.stackSize);
            pthread_attr_destroy(&attr);
        }
        items->fetch_add(1);
        // Taken after the wait for the other threads. Held from the start of run, it would keep
        // them from arriving and the wait would last until its deadline.
        std::lock_guard<std::mutex> hold(m_mutex);
        if (index >= 0 && index < int32_t(m_seen.size())) {
            m_seen[size_t(index)] = s;
        }
        m_runs++;
        return 0;
    }
    const char* threadName() override { return m_name; }

    // Returns a copy made under the lock, so callers can walk through it without holding the lock.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_seen;
    }
    int runs() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_runs;
    }
    // Collects the thread ids of all slots, unfilled ones included. A job with 8 slots run on 3
    // threads therefore yields three ids and a 0.
    std::set<uint64_t> threads() {
        std::set<uint64_t> out;
        for (const Seen& s : seen()) {
            out.insert(s.thread);
        }
        return out;
    }

    const char* m_name = nullptr;
    uint64_t m_tagBase = 0;
    bool m_trySetUp = false;
    // When off, a thread may finish its share while the run is still handing out the others.
    bool m_together = true;

private:
    ThreadManager& m_manager;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    int m_runs = 0;
    // Counts up and is not reset, so the wait in run works for one run of a job object. A second
    // run would find the count already reached.
    std::atomic<int32_t> m_arrived{0};
};

// A procedure that waits until it is let go (or returns at once when go is already set).
class HeldProcedure : public ThreadProcedure {
public:
    explicit HeldProcedure(const char* name = nullptr) : m_name(name) {}
    void run(void* user) override {
        m_user = user;
        // Without a manager to ask, the index keeps the -2 it started with.
        m_index = m_manager ? m_manager->getThreadIndex() : -2;
        // Set after m_user and m_index, so a test that has seen this flag can read both.
        m_started = true;
        while (!m_go.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The last access run makes to the object, which has to live at least this long.
        m_ended = true;
    }
    const char* threadName() override { return m_name; }

    ThreadManager* m_manager = nullptr;
    const char* m_name;
    // May be set before the procedure is started; run then passes its loop without sleeping.
    std::atomic<bool> m_go{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_ended{false};
    std::atomic<void*> m_user{nullptr};
    std::atomic<int32_t> m_index{-2};
};

// Polls the flag in real time and gives up with false after kHangSeconds. The flag is looked at
// before the clock, so one that is set counts even when the deadline has just passed.
bool waitUntil(const std::atomic<bool>& flag) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(cpuTesting::kHangSeconds);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Keeps the order and drops everything but the kind of call, so that a thread's history can be
// compared with a fixed list.
std::vector<ThreadCall> callsOf(const std::vector<CoreCalls::Call>& calls) {
    std::vector<ThreadCall> out;
    for (const auto& c : calls) {
        out.push_back(c.call);
    }
    return out;
}

TEST(ThreadPool, DefaultCountAndThreadReuse) {
    CoreCalls calls;
    WinThreadManager manager(nullptr);
    EXPECT_EQ(getNumThreads(), 3);
    // The test's own thread is not a pool thread, neither before a run nor after it.
    EXPECT_EQ(manager.getThreadIndex(), -1);

    RecordingJob first(manager, 8);
    // A count of 0 stands for getNumThreads(), which is 3 here, so three snapshots are filled and
    // the other five slots keep their defaults.
    EXPECT_EQ(manager.run(0, &first, nullptr, 0), 0);
    EXPECT_EQ(first.runs(), 3);
    EXPECT_EQ(manager.threadRecordCount(), 3);
    EXPECT_EQ(calls.count(ThreadCall::Initialize), 3);

    RecordingJob second(manager, 8);
    EXPECT_EQ(manager.run(3, &second, nullptr, 0), 0);
    EXPECT_EQ(manager.threadRecordCount(), 3);
    EXPECT_EQ(calls.count(ThreadCall::Initialize), 3) << "a second run makes no thread";
    // Both sets also contain the 0 of the unfilled slots, which does not disturb the comparison
    // because the two jobs have the same number of slots.
    EXPECT_EQ(second.threads(), first.threads());
    for (RecordingJob* job : {&first, &second}) {
        auto seen = job->seen();
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(seen[i].index, i);
            EXPECT_EQ(seen[i].managerIndex, i);
            EXPECT_EQ(seen[i].count, 3);
            EXPECT_NE(seen[i].thread, KovaOS::currentThreadId());
        }
    }
    EXPECT_EQ(manager.getThreadIndex(), -1);

    // More threads than there are make new ones.
    RecordingJob wide(manager, 8);
    // The job keeps all five threads busy until the last has arrived. The three kept threads are
    // therefore not enough, and two more records and initializations bring both counts to 5.
    manager.run(5, &wide, nullptr, 0);
    EXPECT_EQ(manager.threadRecordCount(), 5);
    EXPECT_EQ(wide.runs(), 5);
    EXPECT_EQ(calls.count(ThreadCall::Initialize), 5);
}

// Jobs that end at once: a thread done with its share must not be handed out again within
// the same run, or runs would use fewer threads than asked and make records unpredictably.
TEST(ThreadPool, QuickJobsUseDistinctThreadsAndMakeNoNewOnes) {
    WinThreadManager manager(nullptr);
    // Whether a thread ends before the last one is handed out depends on timing, so a single round
    // would prove little.
    for (int round = 0; round < 200; ++round) {
        RecordingJob job(manager, 4);
        job.m_together = false;
        ASSERT_EQ(manager.run(4, &job, nullptr, 0), 0);
        ASSERT_EQ(job.runs(), 4) << "round " << round;
        ASSERT_EQ(job.threads().size(), 4u) << "round " << round;
        // The first round makes the four records; a higher count in a later round would mean that
        // an idle thread was passed over.
        ASSERT_EQ(manager.threadRecordCount(), 4) << "round " << round;
    }
}

TEST(ThreadPool, CoreSeesInitThenOneInstallPerJobThenTheEnd) {
    CoreCalls calls;
    // Holds addresses that are compared but not followed, since the records may be gone when the
    // sets are checked.
    std::set<const void*> records;
    {
        // The block ends the manager, and with it the threads, before the calls are read. Without
        // it the last two calls of each history could be missing.
        WinThreadManager manager(nullptr);
        RecordingJob a(manager, 2), b(manager, 2);
        manager.run(2, &a, nullptr, 0);
        manager.run(2, &b, nullptr, 0);
        for (const Seen& s : a.seen()) {
            records.insert(s.memoryData);
        }
    }
    auto byThread = calls.byThread();
    // Two threads for two runs of two: the second run took the threads of the first.
    ASSERT_EQ(byThread.size(), 2u);
    // One SetData and ClearData pair belongs to each of the two jobs. The extra ClearData before
    // Terminate is made when the thread ends, although the last job has already removed its
    // record.
    const std::vector<ThreadCall> expected = {
        ThreadCall::Initialize, ThreadCall::SetData,   ThreadCall::ClearData, ThreadCall::SetData,
        ThreadCall::ClearData,  ThreadCall::ClearData, ThreadCall::Terminate};
    std::set<const void*> installed;
    for (const auto& [thread, list] : byThread) {
        EXPECT_NE(thread, KovaOS::currentThreadId());
        EXPECT_EQ(callsOf(list), expected);
        EXPECT_EQ(list[1].record, list[3].record) << "a thread installs its own record";
        EXPECT_EQ(list[2].record, nullptr);
        installed.insert(list[1].record);
    }
    // What the core was given must be the same pointers the first job read back on its threads.
    EXPECT_EQ(installed, records);
}

TEST(ThreadPool, WorkCarriesTheCallersTagNameAndPriority) {
    WinThreadManager manager(nullptr);
    // One manager serves the cases from idle up to normal, so a reused thread has to lose the
    // lower priority and the disabled boost of the case before.
    struct Case {
        int32_t priority;
        int expectedPriority;
        bool boostDisabled;
    } cases[] = {{2, KovaOS::THREAD_PRIORITY_IDLE, true},
                 {1, KovaOS::THREAD_PRIORITY_BELOW_NORMAL, false},
                 {0, KovaOS::THREAD_PRIORITY_NORMAL, false}};
    // Has to come before the first run, since the size applies to threads made from then on.
    manager.setStackSize(3 * 1024 * 1024);
    for (const Case& c : cases) {
        manager.setPriority(c.priority);
        RecordingJob job(manager, 2);
        job.m_name = "kova worker";
        // Set on the calling thread, yet expected on the pool threads: the three cases give tags
        // 22, 21 and 20.
        AllocTagScope tag(uint64_t(20 + c.priority));
        manager.run(2, &job, nullptr, 0);
        for (const Seen& s : job.seen()) {
            EXPECT_EQ(s.priority, c.expectedPriority);
            EXPECT_EQ(s.boostDisabled, c.boostDisabled);
            EXPECT_EQ(s.tag, uint64_t(20 + c.priority));
            EXPECT_EQ(s.name, "kova worker");
            // Both bits of the mask have to be set; the remaining bits may have any value.
            EXPECT_EQ(s.floatControl & 0x8040u, 0x8040u);
            // At least the size asked for, because the system may give a thread a larger stack.
            EXPECT_GE(s.stackSize, size_t(3 * 1024 * 1024));
            EXPECT_NE(s.memoryData, nullptr);
        }
    }
}

TEST(ThreadPool, SetUpAnswersZeroOnAWorkingPoolThread) {
    WinThreadManager manager(nullptr);
    MemoryTrackerTagDataProvider* data = manager.getThreadDataContainer();
    ASSERT_NE(data, nullptr);
    // The test's thread has nothing installed yet, so the first call sets it up and answers 1. The
    // second finds that done and answers 0.
    EXPECT_EQ(data->setupCurrentThread(), 1);
    EXPECT_EQ(data->setupCurrentThread(), 0);
    RecordingJob job(manager, 2);
    job.m_trySetUp = true;
    manager.run(2, &job, nullptr, 0);
    for (const Seen& s : job.seen()) {
        // A pool thread at work already has its record installed, so there is nothing left to set
        // up.
        EXPECT_EQ(s.setUp, 0);
    }
    // After the release the next set-up answers 1 again, which shows that the earlier one was
    // really taken back.
    EXPECT_EQ(data->releaseCurrentThread(), 1);
    EXPECT_EQ(data->setupCurrentThread(), 1);
    // The destructor releases it on this thread.
}

TEST(ThreadPool, TagNamesOfEndedThreadsReachTheNextCollection) {
    struct Case {
        bool tracker;
        bool procedure;
        Names expected;
    } cases[] = {
        {false, false, {{100, "job name"}, {101, "job name"}}},
        {true, false, {{100, "job name"}, {101, "job name"}}},
        // A procedure's names are not handed over when its thread ends...
        {false, true, {}},
        // ...but the shutdown report collects them while the thread still lives.
        {true, true, {{7, "procedure name"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tracker ? "tracker " : "") +
                     (c.procedure ? "procedure" : "job"));
        // Declared before the manager so that it outlives it, since the manager withdraws its
        // provider from the tracker when it is destroyed.
        RecordingTracker tracker;
        WinThreadManager manager(c.tracker ? &tracker : nullptr);
        if (c.procedure) {
            struct Naming : ThreadProcedure {
                void run(void*) override {
                    static_cast<ThreadTagDataProvider*>(vallocGetMemoryDataForCurrentThread())
                        ->addTagName(7, "procedure name");
                    // Set after the name was added, so that terminateThreads below cannot come
                    // before the name is in the record.
                    done = true;
                }
                std::atomic<bool> done{false};
            } procedure;
            manager.startThread(&procedure, nullptr, 0);
            ASSERT_TRUE(waitUntil(procedure.done));
            manager.terminateThreads(0);
        } else {
            RecordingJob job(manager, 2);
            job.m_tagBase = 100;
            manager.run(2, &job, nullptr, 0);
            manager.terminateThreads(0);
        }
        // The names expected below have to survive the records, which have left the list by now.
        EXPECT_EQ(manager.threadRecordCount(), 0);
        U64HashMap target;
        manager.collectTagNames(target);
        EXPECT_EQ(namesOf(target), c.expected);
        if (c.tracker) {
            // Read while the manager is still alive, so whatever its destructor does is not part
            // of the count.
            auto handOvers = tracker.handOvers();
            ASSERT_EQ(handOvers.size(), 1u);
            EXPECT_EQ(handOvers[0], c.expected);
        }
    }
}

TEST(ThreadPool, TrackerKnowsTheProviderForTheManagersLife) {
    RecordingTracker tracker;
    {
        WinThreadManager manager(&tracker);
        ASSERT_EQ(tracker.providers().size(), 1u);
        EXPECT_EQ(tracker.providers()[0], manager.getThreadDataContainer());
    }
    EXPECT_TRUE(tracker.providers().empty());

    // The built-in tracker may know other providers already, so the checks compare with the count
    // from before instead of a fixed number.
    auto before = vallocTesting::builtinTrackerFigures();
    ThreadManager* created = createThreadManager();
    EXPECT_EQ(vallocTesting::builtinTrackerFigures().providers, before.providers + 1);
    deleteThreadManager(created);
    // A null pointer is accepted and changes nothing, as the count below confirms.
    deleteThreadManager(nullptr);
    EXPECT_EQ(vallocTesting::builtinTrackerFigures().providers, before.providers);
    {
        // A null tracker means no registration at all; the manager does not fall back to the
        // built-in one.
        WinThreadManager untracked(nullptr);
        EXPECT_EQ(vallocTesting::builtinTrackerFigures().providers, before.providers);
    }
}

TEST(ThreadPoolLog, LifeOfAManagerInItsOwnWords) {
    // Made before the manager, or the constructor's line would be missed.
    DebugLines log;
    {
        WinThreadManager manager(nullptr);
        RecordingJob job(manager, 2);
        manager.run(2, &job, nullptr, 0);
    }
    auto lines = log.lines();
    // One line from the constructor, two that open the shutdown, three for each of the two threads
    // and one that closes it: 1 + 2 + 6 + 1 = 10.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "[WinThreadManager] Constructor.");
    EXPECT_EQ(lines[1], "[WinThreadManager] Destructor.");
    EXPECT_EQ(lines[2], "[WinThreadManager] Terminating 2 threads");
    EXPECT_EQ(lines[9], "[WinThreadManager] All threads terminated");
    // Threads end one after the other; a thread may write its lines before the manager writes
    // that it waits for it.
    const std::string waiting = "[WinThreadManager] Waiting for KGL thread to finish...";
    for (int t = 0; t < 2; ++t) {
        std::vector<std::string> part(lines.begin() + 3 + 3 * t, lines.begin() + 6 + 3 * t);
        auto at = std::find(part.begin(), part.end(), waiting);
        ASSERT_NE(at, part.end()) << t;
        part.erase(at);
        EXPECT_EQ(part, (std::vector<std::string>{"[WinThreadManager] Terminating thread " +
                                                      std::to_string(t),
                                                  "[WinThreadManager] Thread is terminating"}));
    }
}

TEST(ThreadPoolLog, TerminatingWithoutThreadsWritesTwoLines) {
    WinThreadManager manager(nullptr);
    // Made after the manager, so the constructor's line is not in this log.
    DebugLines log;
    manager.terminateThreads(0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[WinThreadManager] Terminating 0 threads",
                                                     "[WinThreadManager] All threads terminated"}));
    // After termination the manager makes new threads.
    CoreCalls calls;
    RecordingJob job(manager, 2);
    manager.run(2, &job, nullptr, 0);
    // The recorder started after the termination, so both initializations belong to new threads.
    EXPECT_EQ(calls.count(ThreadCall::Initialize), 2);
}

struct MessageCount {
    // Runs when a posted message is dispatched; user is the counter to raise.
    static void count(void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }
};

TEST(ThreadPoolShutdown, AProcedureThatNeverReturnsIsReportedAndLeftRunning) {
    // Without force the wait goes on dispatching the caller's pending messages, so all 3 arrive.
    // With force none does. The second case also has no name, which selects the shorter report.
    struct Case {
        const char* name;
        int32_t force;
        const char* report;
        int dispatched; // of 3 pending messages
    } cases[] = {
        {"stuck", 0,
         "[WinThreadManager] Thread with name \"stuck\" did not terminate for the timeout "
         "interval.",
         3},
        {nullptr, 1, "[WinThreadManager] Thread did not terminate for the timeout interval.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        // The shutdown timeout is measured on this clock, so the test can check its length in
        // ticks without depending on the machine's load.
        KovaOS::FakeClock clock;
        KovaOS::ClockScope useClock(clock);
        DebugLines log;
        std::atomic<int> dispatched{0};
        // Lives outside the manager's block because its thread still uses it after the manager is
        // gone.
        HeldProcedure procedure(c.name);
        {
            WinThreadManager manager(nullptr);
            procedure.m_manager = &manager;
            int user = 0;
            // The index 5 is not a position in the thread list, which holds one record here. It
            // comes back from getThreadIndex and in the log line about terminating the thread.
            EXPECT_EQ(manager.startThread(&procedure, &user, 5), 0);
            ASSERT_TRUE(waitUntil(procedure.m_started));
            EXPECT_EQ(procedure.m_user.load(), &user);
            EXPECT_EQ(procedure.m_index.load(), 5);
            for (int i = 0; i < 3; ++i) {
                KovaOS::postMessage(&MessageCount::count, &dispatched);
            }
            uint32_t before = clock.tickCount();
            manager.terminateThreads(c.force);
            // The procedure holds out for the full 2000 ticks, and the limit of 2100 bounds the
            // overshoot. The unsigned difference stays right even if the tick count wraps around.
            EXPECT_GE(clock.tickCount() - before, 2000u);
            EXPECT_LT(clock.tickCount() - before, 2100u);
            EXPECT_EQ(log.count(c.report), 1);
            EXPECT_EQ(log.count("[WinThreadManager] All threads terminated"), 1);
            // The record leaves the list while its thread still runs. The thread has its own
            // reference, so the record stays valid until it lets go.
            EXPECT_EQ(manager.threadRecordCount(), 0);
            EXPECT_FALSE(procedure.m_ended.load()) << "never killed";
        }
        // Checked after the manager's destructor, which must not dispatch the messages a forced
        // termination left pending.
        EXPECT_EQ(dispatched.load(), c.dispatched);
        // The forced case leaves 3 messages that point to this case's counter; they must not be
        // dispatched once it is out of scope.
        KovaOS::discardMessages();
        // Let go, the thread ends on its own after its manager.
        procedure.m_go = true;
        // Also keeps the procedure and the log alive until the thread has finished with them.
        EXPECT_TRUE(log.waitFor("[WinThreadManager] Thread is terminating"));
        EXPECT_EQ(log.count("[WinThreadManager] Terminating thread 5"), 1);
    }
}

TEST(ThreadPoolShutdown, ALateThreadHandsItsNamesOverAfterItsManagerIsGone) {
    KovaOS::FakeClock clock;
    KovaOS::ClockScope useClock(clock);
    DebugLines log;
    CoreCalls calls;
    std::atomic<bool> go{false};
    // Hold the thread where it ends (at its second removal in a row) until its manager is gone.
    calls.setHook([&](const CoreCalls::Call& call, const std::vector<CoreCalls::Call>& mine) {
        // With one job the thread's calls are Initialize, SetData, ClearData and then the
        // ClearData at its end. The last is the one whose predecessor is also a ClearData, and
        // there the thread is held.
        if (call.call == ThreadCall::ClearData && !mine.empty() &&
            mine.back().call == ThreadCall::ClearData) {
            while (!go.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    {
        WinThreadManager manager(nullptr);
        RecordingJob job(manager, 1);
        job.m_name = "late job";
        // Gives the thread a name to hand over, which it does when the manager no longer exists.
        job.m_tagBase = 40;
        manager.run(1, &job, nullptr, 0);
    }
    // No procedure ran on this thread, so the report falls back to the name of its job.
    EXPECT_EQ(log.count("[WinThreadManager] Thread with name \"late job\" did not terminate for "
                        "the timeout interval."),
              1);
    EXPECT_EQ(log.count("[WinThreadManager] Thread is terminating"), 0);
    go = true;
    EXPECT_TRUE(log.waitFor("[WinThreadManager] Thread is terminating"));
    // Counted right after the log line appeared, so the core has to be told of the end before that
    // line is written.
    EXPECT_EQ(calls.count(ThreadCall::Terminate), 1);
}

TEST(ThreadPoolShutdown, AThreadIsEndedOnlyAfterTheCoreLetGoOfIt) {
    CoreCalls calls;
    std::atomic<int> endedTooSoon{0};
    std::atomic<int> checked{0};
    // Runs on the ending thread at its Terminate call. The record is found through the thread's
    // first SetData, because by now it is no longer installed.
    calls.setHook([&](const CoreCalls::Call& call, const std::vector<CoreCalls::Call>& mine) {
        if (call.call != ThreadCall::Terminate) {
            return;
        }
        for (const auto& earlier : mine) {
            if (earlier.call == ThreadCall::SetData) {
                auto* record = static_cast<ThreadData*>(
                    static_cast<ThreadTagDataProvider*>(const_cast<void*>(earlier.record)));
                // An ended record may be let go by the manager, so the state must not say so while
                // the core is still being told. The comparison adds 1 for each thread that is too
                // early.
                endedTooSoon += record->state() == ThreadState::Ended;
                checked++;
                break;
            }
        }
    });
    {
        WinThreadManager manager(nullptr);
        RecordingJob job(manager, 4);
        job.m_tagBase = 1;
        manager.run(4, &job, nullptr, 0);
    }
    // Makes sure the check above really ran, once for each of the four threads; otherwise a count
    // of 0 would prove nothing.
    EXPECT_EQ(checked.load(), 4);
    EXPECT_EQ(endedTooSoon.load(), 0);
}

// A progress callback that records what it is told and aborts on a chosen poll.
class Progress : public ProgressCallback {
public:
    // Puts both numbers and the formatted text into one string, such as "0 30000 Threads
    // completed" with its line break, so that order and content are checked together.
    void messageV(int a, int b, const char* format, va_list args) override {
        char text[256];
        std::vsnprintf(text, sizeof(text), format, args);
        add(std::to_string(a) + " " + std::to_string(b) + " " + text);
    }
    void begin() override { add("begin"); }
    void end() override { add("end"); }
    bool wantsMessageProcessing() override { return m_wantsMessages; }
    void processMessages() override { m_processed++; }
    void reportProgress(int32_t items) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_reports.push_back(items);
    }
    // Counts the poll first and then compares. With m_abortOnPoll 4 and m_abortValue 7, polls 1 to
    // 3 answer 0 and the fourth and later ones answer 7.
    int32_t pollAbort() override { return ++m_polls >= m_abortOnPoll ? m_abortValue : 0; }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_events;
    }
    std::vector<int32_t> reports() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_reports;
    }

    bool m_wantsMessages = false;
    // Far more polls than a test makes, so a callback left at its defaults does not abort.
    int m_abortOnPoll = 1 << 30;
    int32_t m_abortValue = 0;
    std::atomic<int> m_polls{0};
    std::atomic<int> m_processed{0};

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_events.push_back(e);
    }
    // Guards the two vectors; the counters are atomic and need no lock.
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<int32_t> m_reports;
};

// Works item by item until stopped.
class UntilStopped : public MultiThreaded {
public:
    // Has no end of its own. It returns once the stop flag is set, so a run of it needs a callback
    // that aborts.
    int32_t run(std::atomic<int32_t>* stop, std::atomic<int32_t>* items, int32_t,
                int32_t) override {
        while (stop->load() == 0) {
            items->fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return stop->load();
    }
};

TEST(ThreadPoolProgress, AbortStopsTheRunAndIsItsResult) {
    KovaOS::FakeClock clock;
    KovaOS::ClockScope useClock(clock);
    struct Case {
        bool wantsMessages;
        int32_t report;
    } cases[] = {{false, 1}, {true, 1}, {true, 0}};
    for (const Case& c : cases) {
        WinThreadManager manager(nullptr);
        RecordingJob warmUp(manager, 2);
        manager.run(2, &warmUp, nullptr, 0); // threads that start wait for no callback
        Progress progress;
        progress.m_wantsMessages = c.wantsMessages;
        progress.m_abortOnPoll = 4;
        progress.m_abortValue = 7;
        UntilStopped job;
        EXPECT_EQ(manager.run(2, &job, &progress, c.report), 7);
        EXPECT_EQ(job.m_stopFlag.load(), 7);
        // Threads may need more than one more wait step to see the stop.
        const int polls = progress.m_polls.load();
        EXPECT_GE(polls, 4);
        auto events = progress.events();
        // Fixed at four however many polls there were, since polls and item reports are recorded
        // elsewhere.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0], "0 30000 Setting up 2 thread(s)\n");
        EXPECT_EQ(events[1], "begin");
        EXPECT_EQ(events[2], "end");
        EXPECT_EQ(events[3], "0 30000 Threads completed\n");
        auto reports = progress.reports();
        if (c.report) {
            // When reports are wanted, each poll comes with exactly one, so the two counts agree.
            ASSERT_EQ(reports.size(), size_t(polls));
            for (size_t i = 1; i < reports.size(); ++i) {
                // The threads only add to their counters, so the total reported may stand still
                // but not fall.
                EXPECT_GE(reports[i], reports[i - 1]);
            }
        } else {
            EXPECT_TRUE(reports.empty());
        }
        // Messages are processed after every wait step and once at the end.
        EXPECT_EQ(progress.m_processed.load(), c.wantsMessages ? polls + 1 : 0);
    }
}

TEST(ThreadPoolProgress, RunWithoutAbortReturnsTheJobsOwnStop) {
    WinThreadManager manager(nullptr);
    struct StopsItself : MultiThreaded {
        int32_t run(std::atomic<int32_t>* stop, std::atomic<int32_t>*, int32_t index,
                    int32_t) override {
            if (index == 0) {
                // The job returns 0 on its thread while run answers 5: the result comes from the
                // flag and not from what the job returns.
                stop->store(5);
            }
            return 0;
        }
    } job;
    job.m_stopFlag = 99; // a new run starts with the flag cleared
    Progress progress;
    EXPECT_EQ(manager.run(1, &job, &progress, 0), 5);
    // The flag still holds 5 from the run before, and the run without a callback takes the other
    // way of waiting; the answer must be the same.
    EXPECT_EQ(manager.run(1, &job, nullptr, 0), 5);
}

TEST(ThreadPoolFailures, ARecordThatCannotBeHadEndsTheRunAfterTheStartedThreads) {
    WinThreadManager manager(nullptr);
    RecordingJob warm(manager, 1);
    manager.run(1, &warm, nullptr, 0); // topology, counter and one record exist now

    // The started thread stays busy until the second record has failed, so that the run
    // cannot hand it out twice.
    struct BusyUntilRefused : MultiThreaded {
        int32_t run(std::atomic<int32_t>*, std::atomic<int32_t>*, int32_t, int32_t) override {
            auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(cpuTesting::kHangSeconds);
            // Watches the allocator's count of refused allocations, which rises when the second
            // record fails.
            while (vallocTesting::figures().failedAllocations == refusedBefore &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            runs.fetch_add(1);
            return 0;
        }
        // Taken when the job is constructed, which has to happen before failNext is armed; a later
        // reading could already include the refusal and the loop would wait until its deadline.
        int64_t refusedBefore = vallocTesting::figures().failedAllocations;
        std::atomic<int> runs{0};
    } job;
    vallocTesting::failNext(1); // the second thread's record
    std::string message;
    try {
        manager.run(2, &job, nullptr, 0);
    } catch (const ExceptionMsg& e) {
        message = e.getMessage();
    }
    vallocTesting::reset();
    // Searching backwards from position 0 can match nowhere but at the start, so this tests for a
    // prefix.
    EXPECT_EQ(message.rfind("Memory allocation failure;", 0), 0u) << message;
    EXPECT_EQ(job.runs.load(), 1) << "the started thread finished before run left";
    // The refused record left no entry in the list; the one present is from the warm-up run.
    EXPECT_EQ(manager.threadRecordCount(), 1);
    RecordingJob again(manager, 2);
    EXPECT_EQ(manager.run(2, &again, nullptr, 0), 0);
    EXPECT_EQ(again.runs(), 2);
}

TEST(ThreadPoolPlacement, TwentyThreadsOverTwoNodesOfEight) {
    // The masks expected below hold for the default settings, so the test stops if either variable
    // is set.
    for (const char* name : {"KOVA_USE_THREAD_AFFINITY", "KOVA_USE_CPU_GROUPS"}) {
        ASSERT_EQ(std::getenv(name), nullptr) << name;
    }
    KovaOS::FakeTopology topology = KovaOS::FakeTopology::nodesOfEight(2);
    WinThreadManager manager(nullptr, topology);
    RecordingJob job(manager, 20);
    manager.run(20, &job, nullptr, 0);
    EXPECT_EQ(manager.placement().nodeCount(), 2);
    auto bindings = topology.bindings();
    auto seen = job.seen();
    ASSERT_EQ(bindings.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(bindings[i].thread, seen[i].thread) << i;
        // Indices are dealt out in blocks of eight: 0 to 7 on the first node, 8 to 15 on the
        // second, and 16 to 19 on the first again.
        EXPECT_EQ(bindings[i].mask, (i >= 8 && i < 16) ? 0xFF00u : 0xFFu) << i;
    }

    // Single threads go to the process's processors.
    HeldProcedure procedure;
    procedure.m_go = true;
    manager.startThreadDefault(&procedure, nullptr);
    ASSERT_TRUE(waitUntil(procedure.m_ended));
    bindings = topology.bindings();
    ASSERT_EQ(bindings.size(), 21u);
    // The mask covers all 16 processors of the two nodes, unlike the 8 that a thread of the run
    // was bound to.
    EXPECT_EQ(bindings[20].mask, 0xFFFFu);
    EXPECT_FALSE(bindings[20].throughGroupAffinity);
}

// A thread the system refuses is answered with a non-zero result, the procedure never runs, and
// the manager goes on starting threads afterwards.
TEST(ThreadPoolProcedures, RefusedThreadIsAnsweredNotStarted) {
    WinThreadManager manager(nullptr);
    HeldProcedure first, refused, after;
    first.m_go = refused.m_go = after.m_go = true;
    threadStartTesting::failThreadCreationAfter(1);
    EXPECT_EQ(manager.startThread(&first, nullptr, 0), 0);
    EXPECT_NE(manager.startThread(&refused, nullptr, 1), 0);
    // Lifted before the third start, which may need a new thread.
    threadStartTesting::reset();
    EXPECT_EQ(manager.startThread(&after, nullptr, 2), 0);
    ASSERT_TRUE(waitUntil(first.m_ended));
    ASSERT_TRUE(waitUntil(after.m_ended));
    // Ending the threads first gives a procedure that was started by mistake the chance to show
    // itself before its flag is read.
    manager.terminateThreads(0);
    EXPECT_FALSE(refused.m_started.load());
}

TEST(ThreadPoolPlacement, OneNodePlacesNothing) {
    KovaOS::FakeTopology topology = KovaOS::FakeTopology::singleNode(8);
    WinThreadManager manager(nullptr, topology);
    RecordingJob job(manager, 4);
    manager.run(4, &job, nullptr, 0);
    // Four threads would fit the node's eight processors, and with one node there is no choice to
    // make, so no thread is bound.
    EXPECT_TRUE(topology.bindings().empty());
}

// Runs whose threads and caller outnumber the processors spin without a yield-free start, and
// still give every thread its index once, run after run (the hand-over then goes through
// yields and sleeps rather than spinning).
TEST(ThreadPoolSpinning, CrowdedRunsYieldAtOnceAndStillCompleteEveryThread) {
    KovaOS::FakeTopology topology = KovaOS::FakeTopology::singleNode(2);
    // Set before the manager is made, since the manager keeps its processor count as a constant.
    topology.processors = 2;
    WinThreadManager manager(nullptr, topology);
    EXPECT_EQ(manager.spinBeforeYield(1), KovaOS::kSpinBeforeYieldMicroseconds);
    // The caller counts as well: two threads and the caller are three on two processors, so 2 < 2
    // fails and the yield-free time is 0. A single thread and its caller still fit.
    EXPECT_EQ(manager.spinBeforeYield(2), 0u);
    EXPECT_EQ(manager.spinBeforeYield(5), 0u);
    struct Counting : MultiThreaded {
        int32_t run(std::atomic<int32_t>*, std::atomic<int32_t>*, int32_t index, int32_t) override {
            // Each index sets its own bit, so five threads must leave 31, which is (1 << 5) - 1. A
            // missing index leaves a gap.
            seen.fetch_or(1u << index);
            return 0;
        }
        std::atomic<uint32_t> seen{0};
    };
    // Goes back and forth between counts that spin and counts that yield at once, so kept threads
    // have to cope with the change.
    for (int threads : {1, 2, 5, 1, 5}) {
        for (int r = 0; r < 20; ++r) {
            Counting job;
            ASSERT_EQ(manager.run(threads, &job, nullptr, 0), 0);
            ASSERT_EQ(job.seen.load(), (1u << threads) - 1u) << threads;
        }
    }
    // At most five threads are needed at a time, and the smaller runs are served from those
    // already there.
    EXPECT_LE(manager.threadRecordCount(), 5);
    manager.terminateThreads(0);
}

TEST(ThreadPoolConcurrency, RunsFromSeveralThreadsGetTheirOwnThreads) {
    WinThreadManager manager(nullptr);
    struct Counting : MultiThreaded {
        int32_t run(std::atomic<int32_t>*, std::atomic<int32_t>*, int32_t index,
                    int32_t count) override {
            total.fetch_add(1);
            indexSum.fetch_add(index);
            return 0;
        }
        std::atomic<int> total{0};
        std::atomic<int> indexSum{0};
    };
    constexpr int kCallers = 3, kRuns = 30, kThreads = 3;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            for (int r = 0; r < kRuns; ++r) {
                // Lives on the caller's stack for one run, which works because run returns after
                // its threads are done with the job.
                Counting job;
                manager.run(kThreads, &job, nullptr, 0);
                // Every run must see three calls with indices adding up to 0 + 1 + 2 = 3. A thread
                // shared between two callers' runs would upset one of these sums; the comparison
                // adds 1 for each such run.
                wrong += job.total.load() != kThreads || job.indexSum.load() != 0 + 1 + 2;
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Three callers with three threads each need at most 9 at the same moment. How far their runs
    // overlap depends on timing, so the lower bound is what a single run needs.
    EXPECT_LE(manager.threadRecordCount(), kCallers * kThreads);
    EXPECT_GE(manager.threadRecordCount(), kThreads);
}

} // namespace
