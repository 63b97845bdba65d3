// The JSON host scene's growth: a scene of n nodes, one node of n transform keys and one node of
// n visibility keys, each at three sizes ten times apart, so that a path that costs more than
// its length shows as a ratio above 10 between neighbouring sizes. Beside each, nlohmann's parse
// of the same text: the floor of reading it at all. The scene's reset after n nodes grows the
// same way.
#include "platform/host/host_core.h"
#include "tools/kova/host/host_scene.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

std::string header() {
    return R"({"format": "kova-host-scene", "version": 1, "nodes": [)";
}

std::string manyNodes(int n) {
    std::string text = header();
    for (int i = 0; i < n; ++i) {
        text += (i ? ", " : "") + std::string(R"({"name": "n)") + std::to_string(i) +
                R"(", "transform": {"translate": [)" + std::to_string(i) + ", 0, 0]}}";
    }
    return text + "]}";
}

std::string manyTransformKeys(int n) {
    std::string text = header() + R"({"name": "a", "transformKeys": [)";
    for (int i = 0; i < n; ++i) {
        text += (i ? ", " : "") + std::string(R"({"frame": )") + std::to_string(i) +
                R"(, "transform": {"translate": [)" + std::to_string(i) + ", 1, 2]}}";
    }
    return text + "]}]}";
}

std::string manyVisibilityKeys(int n) {
    std::string text = header() + R"({"name": "a", "visibility": [)";
    for (int i = 0; i < n; ++i) {
        text += (i ? ", [" : "[") + std::to_string(i) + (i % 2 ? ", 1]" : ", 0.5]");
    }
    return text + "]}]}";
}

using Maker = std::string (*)(int);

void BM_HostScene(benchmark::State& state, Maker make) {
    const std::string text = make(int(state.range(0)));
    kovahost::HostSceneOptions options;
    options.loadModules = false;
    for (auto _ : state) {
        kovahost::HostSceneInfo info;
        std::string error;
        if (!kovahost::buildHostScene(text, "bench.json", options, info, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        KovaHost::HostCore::instance().resetScene();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

// Emptying the scene again: every node deleted, last made first.
void BM_HostSceneReset(benchmark::State& state, Maker make) {
    const std::string text = make(int(state.range(0)));
    kovahost::HostSceneOptions options;
    options.loadModules = false;
    for (auto _ : state) {
        state.PauseTiming();
        kovahost::HostSceneInfo info;
        std::string error;
        if (!kovahost::buildHostScene(text, "bench.json", options, info, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.ResumeTiming();
        KovaHost::HostCore::instance().resetScene();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_JsonParse(benchmark::State& state, Maker make) {
    const std::string text = make(int(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::parse(text).size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

} // namespace

BENCHMARK_CAPTURE(BM_HostScene, Nodes, manyNodes)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostSceneReset, Nodes, manyNodes)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JsonParse, Nodes, manyNodes)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostScene, TransformKeys, manyTransformKeys)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JsonParse, TransformKeys, manyTransformKeys)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostScene, VisibilityKeys, manyVisibilityKeys)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JsonParse, VisibilityKeys, manyVisibilityKeys)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);
