// A synchronous toolkit call from a worker to an idle mode-1 GUI thread, beside the same round
// trip through a bare wxTheApp->CallAfter and a condition variable. Needs a display: run it as
//   fluid/ui/wx/testing/with_xvfb.sh build/release/bench/fluid_ui_calls_bench
#include "fluid/ui/wx/dll_app.h"

#include <wx/app.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

namespace {

TRNGUI::GUIHandler* handler() {
    static TRNGUI::GUIHandler* h = TRNGUI::startGuiThread(nullptr);
    return h;
}

void BM_ToolkitSyncCall(benchmark::State& state) {
    TRNGUI::GUIHandler* h = handler();
    if (!h) {
        state.SkipWithError("wx could not start (no display)");
        return;
    }
    struct Nothing final : TRNGUI::ExecuteCallback {
        int runs = 0;
        void execute(TRNGUI::GUIHandler*) override { ++runs; }
    } call;
    for (auto _ : state) {
        h->execCallback(&call, 1);
    }
    benchmark::DoNotOptimize(call.runs);
}
BENCHMARK(BM_ToolkitSyncCall)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CallAfterAnchor(benchmark::State& state) {
    if (!handler()) {
        state.SkipWithError("wx could not start (no display)");
        return;
    }
    std::mutex lock;
    std::condition_variable cv;
    for (auto _ : state) {
        bool done = false;
        wxTheApp->CallAfter([&] {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> hold(lock);
        cv.wait(hold, [&] { return done; });
    }
}
BENCHMARK(BM_CallAfterAnchor)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
