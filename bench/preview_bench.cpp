// The scene preview's hot paths beside what they save or stand for: a per-time store lookup
// beside a mutex-guarded std::unordered_map of shared vectors, a cached float read beside
// evaluating the animated property it caches, and the asset search of an existing file beside
// one stat and one open/close of it.
#include "scene/lang/parser.h"
#include "scene/lang/value.h"
#include "scene/preview/asset_search.h"
#include "scene/preview/preview_model.h"
#include "scene/preview/time_store.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;

namespace {

constexpr int kTimes = 1000;

// A scratch folder for the process, removed at exit.
const std::string& scratch() {
    static const std::string path = [] {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/kova_pb_XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::abort();
        }
        std::atexit([] { std::filesystem::remove_all(scratch()); });
        return pattern;
    }();
    return path;
}

void BM_StoreValueAt(benchmark::State& state) {
    VectorListStore store;
    for (int i = 0; i < kTimes; ++i) {
        PtrArray<Vector> list = PtrArray<Vector>::make(64);
        list[0] = Vector(float(i), 0, 0);
        const int32_t key = store.valueKey(list);
        store.putValue(key, list);
        store.mapTime(i * 0.04, key);
    }
    for (auto _ : state) {
        PtrArray<Vector> list = store.valueAt(500 * 0.04);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_StoreValueAt);

void BM_StdMapUnderMutex(benchmark::State& state) {
    std::unordered_map<int, std::shared_ptr<std::vector<Vector>>> map;
    std::mutex mutex;
    for (int i = 0; i < kTimes; ++i) {
        auto list = std::make_shared<std::vector<Vector>>(64);
        (*list)[0] = Vector(float(i), 0, 0);
        map[timeKey(i * 0.04)] = list;
    }
    for (auto _ : state) {
        std::shared_ptr<std::vector<Vector>> list;
        {
            std::lock_guard<std::mutex> hold(mutex);
            list = map.find(timeKey(500 * 0.04))->second;
        }
        benchmark::DoNotOptimize(list.get());
    }
}
BENCHMARK(BM_StdMapUnderMutex);

struct AnimatedScene {
    AnimatedScene() {
        const std::string path = scratch() + "/animated.kvscene";
        std::ofstream(path) << "LightSphere l { radius = interpolate((0, 1), (1, 3), (2, 2)); }\n";
        parser = createParser();
        if (!parser->parseFile(path.c_str(), nullptr, nullptr)) {
            std::abort();
        }
        plugin = parser->findObject("l");
    }
    ParserPtr parser;
    Object* plugin = nullptr;
};

void BM_ReadFloatPropertyCached(benchmark::State& state) {
    AnimatedScene scene;
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    KvsceneObjectLightSphere light(&desc, scene.plugin, nullptr);
    light.readFloatProperty(light.radiusStore, "radius", 1.5, 0.0f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(light.readFloatProperty(light.radiusStore, "radius", 1.5, 0.0f));
    }
}
BENCHMARK(BM_ReadFloatPropertyCached);

void BM_EvaluateAnimatedProperty(benchmark::State& state) {
    AnimatedScene scene;
    Value value;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene.plugin->evaluateProperty("radius", value, 1.5));
    }
}
BENCHMARK(BM_EvaluateAnimatedProperty);

std::string assetFile() {
    const std::string path = scratch() + "/asset.png";
    std::ofstream(path) << "x";
    return path;
}

void BM_FindAssetFile(benchmark::State& state) {
    const std::string path = assetFile();
    for (auto _ : state) {
        CharString name(path.c_str());
        benchmark::DoNotOptimize(findAssetFile(name, nullptr, nullptr, 0, 0));
    }
}
BENCHMARK(BM_FindAssetFile);

void BM_StatOpenClose(benchmark::State& state) {
    const std::string path = assetFile();
    for (auto _ : state) {
        struct stat info;
        benchmark::DoNotOptimize(::stat(path.c_str(), &info));
        const int fd = ::open(path.c_str(), O_RDONLY);
        benchmark::DoNotOptimize(fd);
        ::close(fd);
    }
}
BENCHMARK(BM_StatOpenClose);

} // namespace
