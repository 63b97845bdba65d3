// The scene preview's hot paths beside what they save or stand for: a per-time store lookup
// beside a mutex-guarded std::unordered_map of shared vectors, a cached float read beside
// evaluating the animated property it caches, and the asset search of an existing file beside
// one stat and one open/close of it.
#include "scene/lang/parser.h"
#include "scene/lang/value.h"
#include "scene/preview/asset_search.h"
#include "scene/preview/preview_cache.h"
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

// A cache hit: the stamp test of every redraw.
void BM_CacheHit(benchmark::State& state) {
    const std::string path = scratch() + "/hit.kvscene";
    std::ofstream(path) << "Node a { geometry = m; }\nGeomStaticMesh m {}\n";
    KvscenePreviewCache cache;
    const CharString key(path.c_str());
    PreviewSettings settings;
    settings.animationMode = 2;
    cache.getPreviewScene(key, &settings);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.getPreviewScene(key, &settings));
    }
}
BENCHMARK(BM_CacheHit);

void BM_TwoStatsOpenClose(benchmark::State& state) {
    const std::string path = scratch() + "/hit.kvscene";
    std::ofstream(path) << "Node a { geometry = m; }\nGeomStaticMesh m {}\n";
    for (auto _ : state) {
        struct stat info;
        benchmark::DoNotOptimize(::stat(path.c_str(), &info));
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::close(fd);
        benchmark::DoNotOptimize(::stat(path.c_str(), &info));
    }
}
BENCHMARK(BM_TwoStatsOpenClose);

// 10,000 nodes over 1,000 static meshes, 100 materials with scene names, 20 lights, ten
// nested-scene references to five files of 100 nodes, one asset with 100 definitions.
const std::string& generatedScene() {
    static const std::string path = [] {
        const std::string folder = scratch();
        for (int f = 0; f < 5; ++f) {
            std::ofstream nested(folder + "/nested" + std::to_string(f) + ".kvscene");
            for (int i = 0; i < 100; ++i) {
                nested << "Node nn" << f << "_" << i << " { geometry = nm" << f << "; }\n";
            }
            nested << "GeomStaticMesh nm" << f << " { vertices = ListVector(Vector(0,0,0)); }\n";
        }
        const std::string top = folder + "/generated.kvscene";
        std::ofstream out(top);
        for (int i = 0; i < 1000; ++i) {
            out << "GeomStaticMesh mesh" << i << " { vertices = ListVector(Vector(0, 0, " << i
                << ")); faces = ListInt(0, 0, 0); }\n";
        }
        for (int i = 0; i < 10000; ++i) {
            out << "Node node" << i << " { geometry = mesh" << i % 1000
                << "; transform = Transform(Matrix(Vector(1,0,0),Vector(0,1,0),Vector(0,0,1)), "
                   "Vector("
                << i << ",0,0)); scene_name = ListString(\"node" << i << "\", \"scene/g" << i % 10
                << "/node" << i << "\"); }\n";
        }
        for (int i = 0; i < 100; ++i) {
            out << "MtlSingleBRDF mat" << i << " { scene_name = ListString(\"mat" << i
                << "\", \"scene/materials/mat" << i << "\"); }\n";
        }
        for (int i = 0; i < 20; ++i) {
            out << "LightSphere light" << i << " { radius = 1; }\n";
        }
        for (int i = 0; i < 10; ++i) {
            out << "KovaScene ref" << i << " { filepath = \"" << folder << "/nested" << i % 5
                << ".kvscene\"; }\n";
        }
        out << "KovaSceneAsset asset { asset_name = \"A\"; asset_plugins = List(node0); "
               "asset_param_definition = List(";
        for (int i = 0; i < 100; ++i) {
            out << (i ? ", " : "") << "List(\"k" << i
                << "\", ListString(\"plugin_name=node0\", \"parameter_name=transform\"))";
        }
        out << "); }\n";
        return top;
    }();
    return path;
}

void BM_LoadSceneFile(benchmark::State& state) {
    const CharString path(generatedScene().c_str());
    for (auto _ : state) {
        KvsceneDesc desc;
        desc.fileStamp = FileStamp(path);
        benchmark::DoNotOptimize(loadSceneFile(&desc, nullptr, nullptr));
    }
}
BENCHMARK(BM_LoadSceneFile)->Unit(benchmark::kMillisecond);

struct NameAndType : EnumObjCallback {
    int onObject(Object* object) override {
        benchmark::DoNotOptimize(object->getName());
        benchmark::DoNotOptimize(object->getType());
        return 1;
    }
};

void BM_ParseAndWalk(benchmark::State& state) {
    const std::string path = generatedScene();
    for (auto _ : state) {
        std::vector<ParserPtr> parsers;
        for (int f = -1; f < 5; ++f) {
            const std::string file =
                f < 0 ? path : scratch() + "/nested" + std::to_string(f) + ".kvscene";
            ParserPtr parser = createParser();
            parser->parseFile(file.c_str(), nullptr, nullptr);
            NameAndType walk;
            parser->enumerateObjects(&walk, 0);
            parsers.push_back(std::move(parser));
        }
    }
}
BENCHMARK(BM_ParseAndWalk)->Unit(benchmark::kMillisecond);

} // namespace
