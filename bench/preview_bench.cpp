// The scene preview's hot paths beside what they save or stand for: a per-time store lookup
// beside a mutex-guarded std::unordered_map of shared vectors, a cached float read beside
// evaluating the animated property it caches, and the asset search of an existing file beside
// one stat and one open/close of it.
#include "scene/lang/parser.h"
#include "scene/lang/value.h"
#include "scene/preview/asset_search.h"
#include "scene/preview/preview_cache.h"
#include "scene/preview/preview_geometry.h"
#include "scene/preview/preview_meshfile.h"
#include "scene/preview/preview_model.h"
#include "scene/preview/time_store.h"
#include "scene/proxymesh/mesh_file.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// --- geometry ---

// A plug-in of the values a bench sets, looked up by name.
class BenchObject : public Object {
public:
    struct Entry : Property {
        std::string name;
        Value value;
        const char* getName() override { return name.c_str(); }
        int evaluate(Value& out, double, int) override {
            out = value;
            return 1;
        }
        SourceLocation getLastError() override { return {}; }
        int enumerateReferrers(EnumReferrerCallback*) override { return 0; }
        int setValue(const Value& v) override {
            value = v;
            return 1;
        }
        int getKeyCount() override { return 0; }
        double getKeyTime(int) override { return 0.0; }
        int getElementCount(double) override { return -1; }
    };
    explicit BenchObject(const char* type) : m_type(type) {}
    void set(const char* name, const Value& value) {
        m_entries.push_back(std::make_unique<Entry>());
        m_entries.back()->name = name;
        m_entries.back()->value = value;
    }
    const char* getName() override { return "bench"; }
    const char* getType() override { return m_type.c_str(); }
    int getPropertyCount() override { return int(m_entries.size()); }
    int enumerateProperties(EnumPropCallback* callback) override {
        int calls = 0;
        for (auto& e : m_entries) {
            ++calls;
            if (!callback->onProperty(e.get())) {
                break;
            }
        }
        return calls;
    }
    int evaluateProperty(const char* name, Value& out, double t) override {
        Property* p = findProperty(name);
        return p ? p->evaluate(out, t, 0) : 0;
    }
    Property* findProperty(const char* name) override {
        for (auto& e : m_entries) {
            if (e->name == name) {
                return e.get();
            }
        }
        return nullptr;
    }
    SourceLocation getLastError() override { return {}; }
    int isExcluded() override { return 0; }

private:
    std::string m_type;
    std::vector<std::unique_ptr<Entry>> m_entries;
};

constexpr int kMillion = 1000000;

BenchObject& millionTriangleMesh() {
    static BenchObject mesh("GeomStaticMesh");
    static bool made = false;
    if (!made) {
        PtrArray<Vector> vertices = PtrArray<Vector>::make(kMillion + 2);
        for (int i = 0; i < vertices.count(); ++i) {
            vertices[i] = Vector(float(i), float(i % 3), 0);
        }
        PtrArray<int> faces = PtrArray<int>::make(3 * kMillion);
        for (int i = 0; i < kMillion; ++i) {
            faces[3 * i] = i;
            faces[3 * i + 1] = i + 1;
            faces[3 * i + 2] = i + 2;
        }
        mesh.set("vertices", Value(vertices));
        mesh.set("faces", Value(faces));
        made = true;
    }
    return mesh;
}

// A 1M-triangle mesh over a 100,000-face budget (the scene holds it once).
void BM_StaticMeshBuildPreview(benchmark::State& state) {
    BenchObject& plugin = millionTriangleMesh();
    for (auto _ : state) {
        KvsceneDesc desc;
        desc.settings.animationMode = 2;
        desc.sceneTotals[0] = SceneTotals{1, kMillion};
        KvsceneGeomStaticMesh mesh(&desc, &plugin);
        benchmark::DoNotOptimize(mesh.buildPreview(0.0));
    }
}
BENCHMARK(BM_StaticMeshBuildPreview)->Unit(benchmark::kMillisecond);

void BM_EvaluateVerticesAndFaces(benchmark::State& state) {
    BenchObject& plugin = millionTriangleMesh();
    for (auto _ : state) {
        Value vertices;
        Value faces;
        plugin.evaluateProperty("vertices", vertices, 0.0);
        plugin.evaluateProperty("faces", faces, 0.0);
        const PtrArray<Vector> v = vertices.getListVector();
        const PtrArray<int> f = faces.getListInt();
        benchmark::DoNotOptimize(v.data());
        benchmark::DoNotOptimize(f.data());
    }
}
BENCHMARK(BM_EvaluateVerticesAndFaces)->Unit(benchmark::kMillisecond);

// An "Instancer2" of 1M entries (flags 0x22 with visibility) over one node.
struct MillionInstances {
    MillionInstances() : instancer("Instancer2"), node("Node") {
        PtrArray<Value> entries = PtrArray<Value>::make(kMillion + 1);
        entries[0] = Value(0.0);
        for (int i = 1; i <= kMillion; ++i) {
            PtrArray<Value> e = PtrArray<Value>::make(8);
            e[0] = Value(double(i));
            TraceTransform m = TraceTransform::identity();
            m.offset = DVector{double(i), 0, 0};
            e[1] = Value(m);
            e[2] = Value(0.0);
            e[3] = Value(34.0);
            e[4] = Value(1.0);
            e[5] = Value(0.0);
            e[6] = Value(1.0);
            e[7] = Value(static_cast<Object*>(&node));
            entries[i] = Value(e);
        }
        instancer.set("use_additional_params", Value(1.0));
        instancer.set("use_visibility", Value(1.0));
        instancer.set("instances", Value(entries));
    }
    BenchObject instancer;
    BenchObject node;
};

void BM_CollectInstances(benchmark::State& state) {
    static MillionInstances scene;
    int64_t records = 0;
    for (auto _ : state) {
        KvsceneDesc desc;
        desc.settings.animationMode = 2;
        desc.sceneTotals[0] = SceneTotals{kMillion, 0};
        auto* node = new KvsceneObjectNode(&desc, &scene.node, nullptr);
        desc.objectMap.insert("bench", node);
        KvsceneObjectInstancer instancer(&desc, &scene.instancer, nullptr);
        InstanceList list;
        benchmark::DoNotOptimize(instancer.collectInstances(0.0, list));
        records = list.count();
    }
    state.counters["records"] = double(records);
}
BENCHMARK(BM_CollectInstances)->Unit(benchmark::kMillisecond);

void BM_ReadInstanceEntries(benchmark::State& state) {
    static MillionInstances scene;
    for (auto _ : state) {
        Value value;
        scene.instancer.evaluateProperty("instances", value, 0.0);
        const PtrArray<Value> entries = value.getList();
        double sum = 0;
        for (int i = 1; i < entries.count(); ++i) {
            const PtrArray<Value> e = entries[i].getList();
            sum += e[0].getNumber() + e[1].getTransform().offset.x;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ReadInstanceEntries)->Unit(benchmark::kMillisecond);

// A warm redraw walk: visibility, world transform and box of 10,000 nodes at a cached time.
void BM_RedrawWalk(benchmark::State& state) {
    BenchObject meshPlugin("GeomStaticMesh");
    PtrArray<Vector> vertices = PtrArray<Vector>::make(3);
    vertices[1] = Vector(1, 1, 1);
    meshPlugin.set("vertices", Value(vertices));
    BenchObject nodePlugin("Node");
    TraceTransform m = TraceTransform::identity();
    m.offset = DVector{1, 2, 3};
    nodePlugin.set("transform", Value(m));
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    KvsceneGeomStaticMesh mesh(&desc, &meshPlugin);
    std::vector<std::unique_ptr<KvsceneObjectNode>> nodes;
    for (int i = 0; i < 10000; ++i) {
        nodes.push_back(std::make_unique<KvsceneObjectNode>(&desc, &nodePlugin, nullptr));
        nodes.back()->geometryObject = &mesh;
    }
    for (auto _ : state) {
        float sum = 0;
        for (auto& node : nodes) {
            sum += float(isVisible(node.get(), 1.0));
            sum += float(getWorldTransform(node.get(), 1.0).offset.x);
            sum += node->getBoundingBox(1.0).pmax.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["nodes"] = 10000;
}
BENCHMARK(BM_RedrawWalk)->Unit(benchmark::kMicrosecond);

void BM_PrecomputedWalk(benchmark::State& state) {
    struct Answer {
        int visible;
        TraceTransform world;
        KUtils::Kvscene::Preview::Box box;
    };
    std::vector<Answer> answers(10000);
    for (auto _ : state) {
        float sum = 0;
        for (const Answer& a : answers) {
            sum += float(a.visible) + float(a.world.offset.x) + a.box.pmax.x;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_PrecomputedWalk)->Unit(benchmark::kMicrosecond);

// A kvmesh file whose preview voxel has 1M triangles, its bytes laid out here: the header,
// the table offset, one voxel block of two plain channels with their checksums, the table.
const std::string& millionTriangleFile() {
    static const std::string path = [] {
        std::string out;
        const auto put = [&out](const void* data, size_t n) {
            out.append(static_cast<const char*>(data), n);
        };
        const auto u32 = [&put](uint32_t v) { put(&v, 4); };
        std::vector<float> xyz;
        std::vector<int32_t> abc;
        for (int i = 0; i < kMillion + 2; ++i) {
            xyz.insert(xyz.end(), {float(i), float(i % 3), 0});
        }
        for (int i = 0; i < kMillion; ++i) {
            abc.insert(abc.end(), {i, i + 1, i + 2});
        }
        put("kvmesh", 7);
        u32(4096);
        const size_t tableField = out.size();
        const uint64_t zero = 0;
        put(&zero, 8);
        const uint64_t block = out.size();
        struct Header {
            uint32_t size, count;
            uint16_t id, related;
            uint32_t flags;
            const void* data;
        };
        const Header channels[2] = {{12, uint32_t(xyz.size() / 3), 0, 1, 1, xyz.data()},
                                    {12, uint32_t(abc.size() / 3), 1, 0, 2, abc.data()}};
        u32(2);
        for (const Header& c : channels) {
            u32(c.size);
            u32(c.count);
            put(&c.id, 2);
            put(&c.related, 2);
            u32(c.flags);
        }
        for (const Header& c : channels) {
            put(c.data, size_t(c.size) * c.count);
        }
        for (const Header& c : channels) {
            uint32_t sum = uint32_t(c.id) + c.related + c.flags + c.size + c.count;
            const auto* words = static_cast<const uint32_t*>(c.data);
            for (size_t i = 0; i < size_t(c.size) * c.count / 4; ++i) {
                sum += words[i];
            }
            u32(sum);
        }
        const uint64_t table = out.size();
        std::memcpy(out.data() + tableField, &table, 8);
        u32(1);
        put(&block, 8);
        const float box[6] = {0, 0, 0, float(kMillion + 1), 2, 0};
        put(box, sizeof box);
        u32(2);
        u32(0);
        const std::string file = scratch() + "/million.kvmesh";
        std::ofstream(file, std::ios::binary).write(out.data(), std::streamsize(out.size()));
        return file;
    }();
    return path;
}

void BM_MeshFilePreview(benchmark::State& state) {
    const CharString file(millionTriangleFile().c_str());
    PreviewSettings settings;
    for (auto _ : state) {
        PtrArray<Vector> points;
        PtrArray<int> faces;
        PtrArray<Vector> strandPoints;
        PtrArray<int> strandCounts;
        int32_t dataType = ObjectDataTypeMeshFile;
        MeshFilePreviewLoader loader{&settings,     &dataType,     &points, &faces,
                                     &strandPoints, &strandCounts, 0,       0};
        benchmark::DoNotOptimize(openMeshFilePreview(loader, file, CharString(), 0.0));
    }
}
BENCHMARK(BM_MeshFilePreview)->Unit(benchmark::kMillisecond);

void BM_GetPreviewVoxel(benchmark::State& state) {
    const std::string file = millionTriangleFile();
    for (auto _ : state) {
        std::unique_ptr<MeshFile> reader(createMeshFile(file.c_str()));
        reader->init(file.c_str());
        MeshVoxel* voxel = reader->getVoxelByIndex(0, nullptr);
        benchmark::DoNotOptimize(voxel);
        reader->releaseVoxel(voxel, nullptr);
    }
}
BENCHMARK(BM_GetPreviewVoxel)->Unit(benchmark::kMillisecond);

} // namespace
