// kova fluid jobs: a demonstration pass on the tool's pool: sums over the jobs' ranges checked
// against a serial loop, an ordered-turn section and a barrier check.
#include "core/thread_manager.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace kovatool {

namespace {

// The jobs and the serial loop in runFluidJobs share this formula, so their totals agree when the
// ranges cover each index once. In pass 1, i = 700 gives 1400 % 1000 = 400.
int64_t term(int64_t i, int pass) {
    return (i * (pass + 1)) % 1000;
}

class DemoPass : public TRNUtils::TrnParallel {
public:
    using TrnParallel::TrnParallel;
    const char* getName() override { return "KovaFluidJobsDemo"; }

    void prepare() {
        // One slot per job lets the jobs store their sums without a lock. Call this after split(),
        // because the sizes come from jobCount, and before each run(), because turns and failures
        // would otherwise pile up.
        sums.assign(size_t(jobCount), 0);
        // Atomics cannot be copied or moved, so the vector is replaced whole rather than resized.
        // Its zeros match no mark, since pass 0 already writes 1.
        written = std::vector<std::atomic<int>>(size_t(jobCount));
        turns.clear();
        barrierFailures.store(0);
    }

    void work(TRNUtils::Job& job) override {
        int64_t sum = 0;
        for (int64_t i = job.start; i < job.end; ++i) {
            sum += term(i, job.mode);
            // Job 0 alone reports, at offsets 0, 4096, 8192 and so on, which keeps the atomic
            // store out of most iterations.
            if (job.index == 0 && ((i - job.start) & 4095) == 0) {
                progress.store(int32_t(i - job.start));
            }
        }
        sums[size_t(job.index)] = sum;
        // One job at a time, in index order.
        if (job.waitForAll() == 0) {
            // The push needs no lock because the turn is exclusive; it must stay before arrive(),
            // which passes the turn on.
            turns.push_back(job.index);
            job.arrive();
        }
        // Every job's write is seen by every job after the barrier.
        written[size_t(job.index)].store(job.mode + 1);
        // A nonzero result means the marks can't be relied on, so the job leaves without comparing
        // them.
        if (barrier() != 0) {
            return;
        }
        // Each job checks all marks, so with 4 jobs one missing mark can add up to 4 failures.
        for (int i = 0; i < jobCount; ++i) {
            if (written[size_t(i)].load() != job.mode + 1) {
                barrierFailures.fetch_add(1);
            }
        }
        barrier();
    }

    std::vector<int64_t> sums;
    std::vector<std::atomic<int>> written;
    std::vector<int32_t> turns;
    std::atomic<int> barrierFailures{0};
};

} // namespace

int runFluidJobs(const FluidJobsOptions& o) {
    QuietPoolOutput quiet;
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    if (!o.noManager) {
        TRNUtils::setGlobalThreadManager(&pool);
    }
    bool ok = true;
    {
        // The inner block destroys the pass and the console before the global manager is released
        // below.
        ConsoleProgress console;
        console.setText("jobs");
        DemoPass pass;
        pass.init(o.threads);
        pass.split(o.items);
        std::printf("jobs: %d\n", pass.jobCount);
        for (TRNUtils::Job* j = pass.firstJob; j; j = j->next) {
            std::printf("range %d: %lld %lld\n", j->index, static_cast<long long>(j->start),
                        static_cast<long long>(j->end));
        }
        bool turnsOk = true;
        int barrierFailures = 0;
        std::vector<int32_t> lastTurns;
        for (int p = 0; p < o.passes; ++p) {
            pass.prepare();
            if (o.progress) {
                // The total is the first job's item count, matching the offsets that job 0 stores
                // in work().
                const int32_t first = pass.firstJob ? int32_t(pass.firstJob->count) : 1;
                console.setTotal(first);
            }
            pass.run(p, o.progress ? &console : nullptr);
            int64_t sum = 0;
            for (int64_t s : pass.sums) {
                sum += s;
            }
            int64_t serial = 0;
            for (int64_t i = 0; i < o.items; ++i) {
                serial += term(i, p);
            }
            std::printf("pass %d: sum %lld (serial %lld)\n", p, static_cast<long long>(sum),
                        static_cast<long long>(serial));
            ok &= sum == serial;
            for (size_t i = 0; i < pass.turns.size(); ++i) {
                turnsOk &= pass.turns[i] == int32_t(i);
            }
            // The loop above accepts an empty or shortened list, so the length is checked too.
            turnsOk &= int(pass.turns.size()) == pass.jobCount;
            barrierFailures += pass.barrierFailures.load();
            lastTurns = pass.turns;
        }
        console.end();
        std::printf("turns:");
        for (int32_t t : lastTurns) {
            std::printf(" %d", t);
        }
        std::printf("\n");
        std::printf("barrier: %s\n", barrierFailures == 0 ? "ok" : "FAILED");
        // Turn and barrier results gather over all passes, though the printed turns come from the
        // last one.
        ok &= turnsOk && barrierFailures == 0;
    }
    if (!o.noManager) {
        TRNUtils::releaseGlobalThreadManager();
    }
    return ok ? 0 : fluidFailure("a sum, the turn order or the barrier check is wrong");
}

} // namespace kovatool
