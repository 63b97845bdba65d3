// The scene preview's hot paths beside what they save or stand for: a per-time store lookup
// beside a mutex-guarded std::unordered_map of shared vectors, a cached float read beside
// evaluating the animated property it caches, and the asset search of an existing file beside
// one stat and one open/close of it. The KovaScene object, loaded as the host loads its module:
// its host mesh built beside copying the same preview arrays into std::vectors with the same
// transforms, and its viewport drawing beside calling the recording window for the same
// segments.
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/module.h"
#include "platform/host/object.h"
#include "platform/host/paramblock.h"
#include "platform/host/viewport.h"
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

#include <array>
#include <cmath>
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

// The scene language's objects, not the host's.
using KUtils::Object;

constexpr int kTimes = 1000;

// A scratch folder for the process, removed at exit.
const std::string& scratch() {
    // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer, and
    // pattern then holds the real folder name. The static makes this happen once, and later calls
    // return the same folder.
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

// Fills the store with 1,000 lists of 64 vectors, each with a different first element, then times
// reads of one time from the middle.
void BM_StoreValueAt(benchmark::State& state) {
    VectorListStore store;
    for (int i = 0; i < kTimes; ++i) {
        PtrArray<Vector> list = PtrArray<Vector>::make(64);
        list[0] = Vector(float(i), 0, 0);
        // The key is taken from the list's content, so the element has to be set before this call.
        // The list is stored under that key, and the time is then mapped to the key rather than to
        // the list itself.
        const int32_t key = store.valueKey(list);
        store.putValue(key, list);
        store.mapTime(i * 0.04, key);
    }
    for (auto _ : state) {
        // Writes the time as the same product the loop used for i = 500, so it is the identical
        // double and not merely a close one.
        PtrArray<Vector> list = store.valueAt(500 * 0.04);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_StoreValueAt);

// The plain counterpart of BM_StoreValueAt: the same times and list sizes, with timeKey turning
// each time into the integer key of the map.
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
            // The lock covers the search and the copy of the shared pointer, but not the use of
            // the list, which the copied pointer keeps alive. The iterator is dereferenced without
            // a test because the time was inserted above.
            std::lock_guard<std::mutex> hold(mutex);
            list = map.find(timeKey(500 * 0.04))->second;
        }
        benchmark::DoNotOptimize(list.get());
    }
}
BENCHMARK(BM_StdMapUnderMutex);

// Writes a one-light scene whose radius changes over time, parses it and keeps the parser together
// with the object found in it. Either benchmark can build its own copy, since the file is simply
// written again.
struct AnimatedScene {
    AnimatedScene() {
        const std::string path = scratch() + "/animated.kvscene";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the parser opens the file.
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
    // An untimed first read at 1.5 fills radiusStore. The loop asks for the same property at the
    // same time, so it measures the cached path rather than the evaluation.
    light.readFloatProperty(light.radiusStore, "radius", 1.5, 0.0f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(light.readFloatProperty(light.radiusStore, "radius", 1.5, 0.0f));
    }
}
BENCHMARK(BM_ReadFloatPropertyCached);

// Evaluates the radius at the same time as the cached read, straight from the parsed object. Time
// 1.5 lies between the keys at 1 and 2, so it does not coincide with a key.
void BM_EvaluateAnimatedProperty(benchmark::State& state) {
    AnimatedScene scene;
    Value value;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scene.plugin->evaluateProperty("radius", value, 1.5));
    }
}
BENCHMARK(BM_EvaluateAnimatedProperty);

// A single byte stands in for the image. BM_StatOpenClose opens the file without reading it, so
// its content plays no part there.
std::string assetFile() {
    const std::string path = scratch() + "/asset.png";
    std::ofstream(path) << "x";
    return path;
}

void BM_FindAssetFile(benchmark::State& state) {
    const std::string path = assetFile();
    for (auto _ : state) {
        // Built again for each search, so a search that rewrote the name could not affect the next
        // one. The cost of building it is part of the measured time.
        CharString name(path.c_str());
        benchmark::DoNotOptimize(findAssetFile(name, nullptr, nullptr, 0, 0));
    }
}
BENCHMARK(BM_FindAssetFile);

// The least a program could ask of the system about one known file: its status, then whether it
// opens. The descriptor is closed in every iteration, or a long run would use up the process's
// limit.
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
    // Loads the scene before timing starts. The file is not touched afterwards and the settings
    // stay the same, so the calls in the loop find the entry already there.
    cache.getPreviewScene(key, &settings);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.getPreviewScene(key, &settings));
    }
}
BENCHMARK(BM_CacheHit);

// The bare system calls to set beside BM_CacheHit: stat, open, close and stat again on a file of
// the same name and text. It writes that file itself, so it also works when run alone.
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
        // The nested files come first, and each stream closes at the end of its turn, so they are
        // complete before the top scene that names them is finished.
        for (int f = 0; f < 5; ++f) {
            std::ofstream nested(folder + "/nested" + std::to_string(f) + ".kvscene");
            for (int i = 0; i < 100; ++i) {
                nested << "Node nn" << f << "_" << i << " { geometry = nm" << f << "; }\n";
            }
            nested << "GeomStaticMesh nm" << f << " { vertices = ListVector(Vector(0,0,0)); }\n";
        }
        const std::string top = folder + "/generated.kvscene";
        std::ofstream out(top);
        // Each mesh is as small as it can be, one vertex and one face that uses it three times, so
        // the scene's cost lies in the number of objects and not in geometry.
        for (int i = 0; i < 1000; ++i) {
            out << "GeomStaticMesh mesh" << i << " { vertices = ListVector(Vector(0, 0, " << i
                << ")); faces = ListInt(0, 0, 0); }\n";
        }
        // Ten nodes share each mesh, since node i takes mesh i % 1000. Scene names spread the
        // nodes over ten groups: node 123 uses mesh123 and is named scene/g3/node123.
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
        // With i % 5 each nested file is referenced twice, for example nested0 by ref0 and ref5. A
        // loader that keeps files by path can therefore show its gain.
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

// The descriptor is made and destroyed inside the loop, so every load starts empty and the
// teardown of the loaded scene is counted too. Writing the files happens before the loop.
void BM_LoadSceneFile(benchmark::State& state) {
    const CharString path(generatedScene().c_str());
    for (auto _ : state) {
        KvsceneDesc desc;
        // The path reaches the loader only through this stamp, so it has to be set before the
        // call.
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

// The parser's share of BM_LoadSceneFile: parse the same files and visit each object's name and
// type, without building preview objects. Calling generatedScene first matters, because that call
// also writes the nested files opened below.
void BM_ParseAndWalk(benchmark::State& state) {
    const std::string path = generatedScene();
    for (auto _ : state) {
        std::vector<ParserPtr> parsers;
        // The value -1 selects the top scene and 0 to 4 the nested files, so each of the six files
        // is parsed once, although the nested ones are referenced twice.
        for (int f = -1; f < 5; ++f) {
            const std::string file =
                f < 0 ? path : scratch() + "/nested" + std::to_string(f) + ".kvscene";
            ParserPtr parser = createParser();
            parser->parseFile(file.c_str(), nullptr, nullptr);
            NameAndType walk;
            parser->enumerateObjects(&walk, 0);
            // Keeps all six parsers alive together until the iteration ends, as a loaded scene
            // would need them, and their destruction falls inside the timing.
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
        // Ignores the time and copies out the stored value, so the property is constant and agrees
        // with a key count of zero.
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
    // Appends without looking for an earlier entry, while findProperty returns the first match.
    // Each name should therefore be set once; to change a value later, go through the property's
    // setValue.
    void set(const char* name, const Value& value) {
        m_entries.push_back(std::make_unique<Entry>());
        m_entries.back()->name = name;
        m_entries.back()->value = value;
    }
    const char* getName() override { return "bench"; }
    const char* getType() override { return m_type.c_str(); }
    int getPropertyCount() override { return int(m_entries.size()); }
    // A zero from the callback ends the walk. The result counts the calls made, including the one
    // that stopped it, so it can be less than getPropertyCount.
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
    // An unknown name gives 0 and leaves out as it was.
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

// Builds a strip in which triangle i uses vertices i, i + 1 and i + 2, so a million triangles need
// only 1,000,002 vertices, and the last triangle ends at index 1,000,001. The made flag limits
// this to the first call, and later callers share the same arrays.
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
        // A new descriptor and mesh object in every iteration leave no earlier preview to reuse,
        // so each pass does the whole reduction. Only the plug-in with its source arrays is
        // shared.
        KvsceneDesc desc;
        desc.settings.animationMode = 2;
        // No scene is loaded here to count objects, so the totals for one mesh of a million faces
        // are entered by hand.
        desc.sceneTotals[0] = SceneTotals{1, kMillion};
        KvsceneGeomStaticMesh mesh(&desc, &plugin);
        benchmark::DoNotOptimize(mesh.buildPreview(0.0));
    }
}
BENCHMARK(BM_StaticMeshBuildPreview)->Unit(benchmark::kMillisecond);

// Gives the cost of merely fetching the two arrays from the plug-in, to be set against
// BM_StaticMeshBuildPreview, which also has to bring them within the budget.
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
        // The list opens with a plain number, and the records follow from index 1. That is why a
        // million instances take kMillion + 1 slots and readers start at 1.
        entries[0] = Value(0.0);
        for (int i = 1; i <= kMillion; ++i) {
            PtrArray<Value> e = PtrArray<Value>::make(8);
            e[0] = Value(double(i));
            TraceTransform m = TraceTransform::identity();
            // Moves record i by i along x, so no two records have the same placement.
            m.offset = DVector{double(i), 0, 0};
            e[1] = Value(m);
            e[2] = Value(0.0);
            // 34 is 0x22 in decimal.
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
    // Built on the first call and kept until exit, so the million records are made outside the
    // timed loop. BM_ReadInstanceEntries has a static of its own, separate from this one.
    static MillionInstances scene;
    int64_t records = 0;
    for (auto _ : state) {
        KvsceneDesc desc;
        desc.settings.animationMode = 2;
        desc.sceneTotals[0] = SceneTotals{kMillion, 0};
        auto* node = new KvsceneObjectNode(&desc, &scene.node, nullptr);
        // The key equals what BenchObject::getName returns, so a lookup by the name of the plug-in
        // in a record arrives at this node.
        desc.objectMap.insert("bench", node);
        KvsceneObjectInstancer instancer(&desc, &scene.instancer, nullptr);
        InstanceList list;
        benchmark::DoNotOptimize(instancer.collectInstances(0.0, list));
        records = list.count();
    }
    state.counters["records"] = double(records);
}
BENCHMARK(BM_CollectInstances)->Unit(benchmark::kMillisecond);

// The floor for BM_CollectInstances: walk the same kind of list and unpack each record, without
// making any instance records. The sum uses the id and the transform so that both reads really
// take place.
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
    // Declared after desc and mesh, so the nodes are destroyed first, while the objects they point
    // to still exist.
    std::vector<std::unique_ptr<KvsceneObjectNode>> nodes;
    for (int i = 0; i < 10000; ++i) {
        nodes.push_back(std::make_unique<KvsceneObjectNode>(&desc, &nodePlugin, nullptr));
        // Sets the link directly, because no scene was loaded that could connect a node to its
        // geometry.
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

// The lower bound for BM_RedrawWalk: the three answers already lie side by side in one array, so
// only the pass over memory remains. The values themselves do not matter.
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
        // Seven bytes are the six letters and the terminating zero of the literal.
        put("kvmesh", 7);
        u32(4096);
        // The table's offset is not known yet, so eight zero bytes hold its place here, at offset
        // 11, and are overwritten once the voxel block has been laid out.
        const size_t tableField = out.size();
        const uint64_t zero = 0;
        put(&zero, 8);
        const uint64_t block = out.size();
        // Describes a channel only for the loops below. Its fields are written one at a time, so
        // neither the data pointer nor any padding ends up in the file.
        struct Header {
            uint32_t size, count;
            uint16_t id, related;
            uint32_t flags;
            const void* data;
        };
        // Both channels have 12-byte elements: three floats per vertex and three indices per face.
        // Their counts are 1,000,002 and 1,000,000.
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
        // The block is written in three passes: all headers, then all data, then all checksums.
        // Merging these loops would change the layout.
        for (const Header& c : channels) {
            put(c.data, size_t(c.size) * c.count);
        }
        for (const Header& c : channels) {
            // Adds the five header fields and then every 32-bit word of the data, letting the
            // unsigned sum wrap around. Changing a header value or the data therefore changes the
            // checksum as well.
            uint32_t sum = uint32_t(c.id) + c.related + c.flags + c.size + c.count;
            const auto* words = static_cast<const uint32_t*>(c.data);
            for (size_t i = 0; i < size_t(c.size) * c.count / 4; ++i) {
                sum += words[i];
            }
            u32(sum);
        }
        const uint64_t table = out.size();
        // Fills in the place held earlier. With the block starting at 19, the offset is 19 + 4 +
        // 32 + 24,000,024 + 8 = 24,000,087. memcpy is used because the field lies at an odd
        // offset.
        std::memcpy(out.data() + tableField, &table, 8);
        u32(1);
        put(&block, 8);
        // Lower corner, then upper corner: x goes up to the last vertex index, y takes the values
        // 0 to 2 and z is flat.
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

// The output arrays are declared inside the loop, so each load fills empty ones and pays for their
// memory. The loader only holds their addresses, which means they have to outlive the call.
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

// Reads the same file through MeshFile alone, without turning the voxel into preview arrays. Index
// 0 is the single voxel listed in the table.
void BM_GetPreviewVoxel(benchmark::State& state) {
    const std::string file = millionTriangleFile();
    for (auto _ : state) {
        std::unique_ptr<MeshFile> reader(createMeshFile(file.c_str()));
        reader->init(file.c_str());
        MeshVoxel* voxel = reader->getVoxelByIndex(0, nullptr);
        benchmark::DoNotOptimize(voxel);
        // The voxel goes back to the reader it came from, before the unique_ptr destroys that
        // reader at the end of the iteration.
        reader->releaseVoxel(voxel, nullptr);
    }
}
BENCHMARK(BM_GetPreviewVoxel)->Unit(benchmark::kMillisecond);

// --- the scene object through the host ---

constexpr ParamID kScenefilePath = 1;
// These ids have to agree with the parameter block of the loaded module, since SceneObjectInHost
// sets its values by id alone.
constexpr ParamID kFlipAxis = 2;

// Writes a flat grid at height z, its vertices row by row: (columns + 1) * (rows + 1) vertices and
// two triangles per cell. A grid of 25 by 20 has 546 vertices and 1,000 triangles.
std::string meshText(const std::string& name, int columns, int rows, double z) {
    std::string text = "GeomStaticMesh " + name + " {\n  vertices = ListVector(";
    for (int j = 0; j <= rows; ++j) {
        for (int i = 0; i <= columns; ++i) {
            text += (i || j ? ", " : "") + std::string("Vector(") + std::to_string(i) + ", " +
                    std::to_string(j) + ", " + std::to_string(z) + ")";
        }
    }
    text += ");\n  faces = ListInt(";
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i) {
            // The corners of one cell: a and b on this row, c and d above them on the next. With
            // 25 columns, the first cell of row 1 has a = 26, b = 27, c = 52 and d = 53, giving
            // the triangles 26, 27, 53 and 26, 53, 52, which turn the same way.
            const int a = j * (columns + 1) + i;
            const int b = a + 1;
            const int c = a + columns + 1;
            const int d = c + 1;
            text += (i || j ? ", " : "") + std::to_string(a) + ", " + std::to_string(b) + ", " +
                    std::to_string(d) + ", " + std::to_string(a) + ", " + std::to_string(d) + ", " +
                    std::to_string(c);
        }
    }
    return text + ");\n}\n";
}

// A quarter turn about z followed by an offset. With (2, 0, 0) the point (1, 3, 0) first turns to
// (-3, 1, 0) and ends at (-1, 1, 0), so code that applied only the offset would give a different
// result.
std::string moved(double x, double y, double z) {
    return "Transform(Matrix(Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1)), Vector(" +
           std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "))";
}

// 100 nodes over ten 1,000-triangle meshes, and an object instancer of 10,000 records of a
// hidden node over a 12-triangle box.
const std::string& hostMeshScene() {
    static const std::string path = [] {
        const std::string file = scratch() + "/host_mesh.kvscene";
        std::ofstream out(file);
        for (int m = 0; m < 10; ++m) {
            out << meshText("grid" + std::to_string(m), 25, 20, m);
        }
        // Each grid is used by ten nodes, which comes to 100,000 triangles before any budget is
        // applied.
        for (int n = 0; n < 100; ++n) {
            out << "Node n" << n << " { geometry = grid" << n % 10
                << "; transform = " << moved(n, 0, 0) << "; }\n";
        }
        out << "GeomStaticMesh box {\n  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), "
               "Vector(0, 1, 0), Vector(1, 1, 0), Vector(0, 0, 1), Vector(1, 0, 1), "
               "Vector(0, 1, 1), Vector(1, 1, 1));\n  faces = ListInt(0, 2, 1, 1, 2, 3, 4, 5, 6, "
               "5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, "
               "5);\n}\n";
        // Hidden in its own right, so the box is seen only through the instancer's records.
        out << "Node box_node { geometry = box; visible = 0; transform = " << moved(0, 0, 1)
            << "; }\n";
        // The records here have four entries: a number, a transform, a zero and the node. As in
        // MillionInstances, one plain number precedes them. The offsets form a field of 100 by 100
        // copies.
        out << "Instancer copies {\n  instances = List(0";
        for (int i = 0; i < 10000; ++i) {
            out << ", List(" << i << ", " << moved(i % 100, i / 100, 0) << ", 0, box_node)";
        }
        out << ");\n}\n";
        return file;
    }();
    return path;
}

// 1,000 strands of 10 points and 100 sphere lights.
const std::string& drawingScene() {
    static const std::string path = [] {
        const std::string file = scratch() + "/drawing.kvscene";
        std::ofstream out(file);
        // The points of all strands form one flat list, and num_hair_vertices tells how to cut it
        // up. Strand 41 owns entries 410 to 419 and stands at (1, 1), because s / 40 is an integer
        // division; its points rise in steps of 0.1.
        out << "GeomMayaHair fur {\n  hair_vertices = ListVector(";
        for (int s = 0; s < 1000; ++s) {
            for (int p = 0; p < 10; ++p) {
                out << (s || p ? ", " : "") << "Vector(" << s % 40 << ", " << s / 40 << ", "
                    << p * 0.1 << ")";
            }
        }
        out << ");\n  num_hair_vertices = ListInt(";
        for (int s = 0; s < 1000; ++s) {
            out << (s ? ", " : "") << 10;
        }
        out << ");\n}\nNode furry { geometry = fur; transform = " << moved(0, 0, 0) << "; }\n";
        for (int l = 0; l < 100; ++l) {
            out << "LightSphere l" << l << " { radius = 0.5; transform = " << moved(l, 0, 4)
                << "; }\n";
        }
        return file;
    }();
    return path;
}

// The KovaScene module loaded into the host stand-in, and one node of its object.
struct SceneObjectInHost {
    explicit SceneObjectInHost(const std::string& scene) {
        std::string error;
        KovaHost::HostModule* module =
            KovaHost::ModuleRegistry::instance().load(KOVA_SCENE_MODULE, error);
        if (!module || module->classes().empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        // The void pointer becomes an Animatable first and is then cast down, so the compiler can
        // adjust for the position of the base. A direct cast from void would skip that step.
        object = static_cast<SimpleObject2*>(
            static_cast<Animatable*>(module->classes().front().second->Create(FALSE)));
        node = KovaHost::HostCore::instance().CreateObjectNode(object);
        block = object->pblock2;
        block->SetValue(kFlipAxis, 0, 0);
        // Widens the path one byte at a time, which suits plain ASCII paths.
        block->SetValue(kScenefilePath, 0, std::u16string(scene.begin(), scene.end()).c_str());
    }
    // Unloads every module in the registry, not just this one. Only one of these objects should
    // exist at a time, and its pointers must not be used afterwards.
    ~SceneObjectInHost() { KovaHost::ModuleRegistry::instance().unloadAll(); }
    // Setting the axis switch again is how the host marks the mesh for a rebuild.
    void markMeshDirty() { block->SetValue(kFlipAxis, 0, 0); }

    SimpleObject2* object = nullptr;
    INode* node = nullptr;
    IParamBlock2* block = nullptr;
};

// Used on the plain-vector side only. The comparison with BM_SceneObjectBuildMesh holds as long as
// these values lead to the same preview as the object's own parameters, and the faces counter of
// both benchmarks shows whether they do.
PreviewSettings objectSettings() {
    PreviewSettings s;
    s.budgetEnabled = 1;
    s.maxFaces = 100000;
    s.maxPreviewInstances = 10000;
    s.animationMode = 2;
    s.previewMode = 2;
    s.loadMask = 18;
    return s;
}

void BM_SceneObjectBuildMesh(benchmark::State& state) {
    SceneObjectInHost host(hostMeshScene());
    // A first build before the loop keeps one-time work, such as reading the scene, out of the
    // timing.
    host.object->BuildMesh(0);
    for (auto _ : state) {
        // The parameter change is needed before each build but is not what is being measured, so
        // the clock stops for it.
        state.PauseTiming();
        host.markMeshDirty();
        state.ResumeTiming();
        host.object->BuildMesh(0);
        benchmark::DoNotOptimize(host.object->mesh.faces.data());
    }
    state.counters["faces"] = double(host.object->mesh.getNumFaces());
}
BENCHMARK(BM_SceneObjectBuildMesh)->Unit(benchmark::kMillisecond);

struct PlainVertex {
    float x, y, z;
};

// The same arrays of the same preview, placed by the same transforms, into fresh vectors.
void BM_CopyPreviewArraysIntoVectors(benchmark::State& state) {
    KvscenePreviewCache cache;
    const PreviewSettings settings = objectSettings();
    KvsceneDesc* desc = cache.getPreviewScene(CharString(hostMeshScene().c_str()), &settings);
    if (!desc) {
        std::abort();
    }
    struct Piece {
        PtrArray<Vector> points;
        PtrArray<int> faces;
        TraceTransform tm;
    };
    // Null for anything that is not a node, and for a node whose geometry is not a mesh, so
    // callers simply pass over those.
    auto meshOf = [](KvsceneNodeBase* node) -> KvsceneObjectDataMesh* {
        auto* n = dynamic_cast<KvsceneObjectNode*>(node);
        return n ? dynamic_cast<KvsceneObjectDataMesh*>(n->geometryObject) : nullptr;
    };
    size_t faces = 0;
    for (auto _ : state) {
        std::vector<Piece> pieces;
        desc->objectMap.forEach([&](const char*, KvsceneObjectBase* o) {
            // Leaves out box_node as an object of its own. The instancer branch below does not ask
            // whether the record's object is visible, so the copies of the box are still placed.
            if (!isVisible(o, 0)) {
                return;
            }
            const TraceTransform tm = getWorldTransform(o, 0);
            if (o->getObjectType() == ObjectTypeNode) {
                if (KvsceneObjectDataMesh* g = meshOf(o)) {
                    pieces.push_back({g->getPoints(0), g->getFaces(0), tm});
                }
            } else if (auto* instancer = dynamic_cast<KvsceneObjectInstancer*>(o)) {
                InstanceList records;
                instancer->getInstances(records, 0);
                for (int i = 0; i < records.count(); ++i) {
                    const InstanceRecord& r = records[i];
                    if (KvsceneObjectDataMesh* g = meshOf(r.object)) {
                        // A copy is placed by three transforms chained together: the instancer's
                        // world transform, the record's, and the world transform of the node it
                        // repeats. The argument order matters, because rotations do not commute.
                        pieces.push_back({g->getPoints(0), g->getFaces(0),
                                          composeTransforms(composeTransforms(tm, r.transform),
                                                            getWorldTransform(r.object, 0))});
                    }
                }
            }
        });
        // Counts first and reserves once, so the vectors do not grow and move their contents while
        // they are being filled.
        size_t vertexCount = 0;
        size_t indexCount = 0;
        for (const Piece& p : pieces) {
            vertexCount += size_t(p.points.count());
            indexCount += size_t(p.faces.count());
        }
        std::vector<PlainVertex> vertices;
        std::vector<int> indices;
        vertices.reserve(vertexCount);
        indices.reserve(indexCount);
        for (const Piece& p : pieces) {
            const Vector offset(float(p.tm.offset.x), float(p.tm.offset.y), float(p.tm.offset.z));
            // Taken before the piece's vertices are added, because its faces count from zero.
            // After a first piece of 546 vertices, index 27 of the second piece becomes 573.
            const int base = int(vertices.size());
            for (int i = 0; i < p.points.count(); ++i) {
                const Vector& v = p.points[i];
                const Matrix& c = p.tm.m;
                // Weighs the three vectors of the matrix by x, y and z and adds the offset, which
                // was narrowed from double to float once for the whole piece.
                vertices.push_back({c.m[0].x * v.x + c.m[1].x * v.y + c.m[2].x * v.z + offset.x,
                                    c.m[0].y * v.x + c.m[1].y * v.y + c.m[2].y * v.z + offset.y,
                                    c.m[0].z * v.x + c.m[1].z * v.y + c.m[2].z * v.z + offset.z});
            }
            for (int i = 0; i < p.faces.count(); ++i) {
                indices.push_back(base + p.faces[i]);
            }
        }
        faces = indices.size() / 3;
        benchmark::DoNotOptimize(vertices.data());
        benchmark::DoNotOptimize(indices.data());
    }
    state.counters["faces"] = double(faces);
}
BENCHMARK(BM_CopyPreviewArraysIntoVectors)->Unit(benchmark::kMillisecond);

// One viewpoint for both drawing benchmarks, so their recorded events come from the same view. The
// camera is returned only after setUp has accepted it.
ViewCamera benchCamera() {
    ViewCamera camera;
    camera.eye = Point3(20, -60, 30);
    camera.target = Point3(20, 12, 0);
    std::string error;
    if (!camera.setUp(error)) {
        std::abort();
    }
    return camera;
}

void BM_SceneObjectDrawPreview(benchmark::State& state) {
    SceneObjectInHost host(drawingScene());
    ViewExp view(benchCamera());
    GraphicsWindow* gw = view.getGW();
    size_t events = 0;
    for (auto _ : state) {
        // The window keeps a record of its calls, so without this it would grow with each
        // iteration and the events counter would cover more than one drawing.
        gw->clearRecord();
        host.object->Display(0, host.node, &view, 0);
        events = gw->events().size();
    }
    state.counters["events"] = double(events);
}
BENCHMARK(BM_SceneObjectDrawPreview)->Unit(benchmark::kMillisecond);

// The window calls of the same drawing, made from segments worked out beforehand.
void BM_WindowSegmentsDirectly(benchmark::State& state) {
    struct Batch {
        bool transform = true; // the strands of one node share its transform
        Matrix3 tm;
        ::Color colour;
        std::vector<std::array<Point3, 2>> segments;
    };
    std::vector<Batch> batches;
    for (int l = 0; l < 100; ++l) {
        Batch b;
        // The same quarter turn and offset that moved(l, 0, 4) writes into the scene file for this
        // light.
        b.tm = Matrix3(Point3(0, 1, 0), Point3(-1, 0, 0), Point3(0, 0, 1), Point3(l, 0, 4));
        b.colour = ::Color(0.9f, 0.9f, 0.3f);
        float pc = 1, ps = 0;
        // Twenty steps of a tenth of pi make a full turn. Each step adds one chord in each of the
        // three coordinate planes, hence 60 segments per light.
        for (int j = 1; j <= 20; ++j) {
            const float a = float(double(float(j)) * 0.3141592653589793);
            const float c = std::cos(a) * 0.5f, s = std::sin(a) * 0.5f;
            b.segments.push_back({Point3(pc, ps, 0), Point3(c, s, 0)});
            b.segments.push_back({Point3(0, pc, ps), Point3(0, c, s)});
            b.segments.push_back({Point3(pc, 0, ps), Point3(c, 0, s)});
            pc = c;
            ps = s;
        }
        batches.push_back(std::move(b));
    }
    for (int s = 0; s < 1000; ++s) {
        Batch b;
        // Only the first strand sets the transform and colour; the other 999 rely on what it left
        // in the window. The strand batches must therefore stay together and in this order, with
        // no light between them.
        b.transform = s == 0;
        b.tm = Matrix3(Point3(0, 1, 0), Point3(-1, 0, 0), Point3(0, 0, 1), Point3(0, 0, 0));
        // Ten points give nine segments, each joining point p to the next one.
        for (int p = 0; p + 1 < 10; ++p) {
            b.segments.push_back(
                {Point3(s % 40, s / 40, p * 0.1f), Point3(s % 40, s / 40, (p + 1) * 0.1f)});
        }
        batches.push_back(std::move(b));
    }
    ViewExp view(benchCamera());
    GraphicsWindow* gw = view.getGW();
    size_t events = 0;
    for (auto _ : state) {
        gw->clearRecord();
        // Nothing in this loop changes the limits. Reading them here and setting them again at the
        // end puts those two calls into the measured sequence.
        const DWORD limits = gw->getRndLimits();
        for (Batch& b : batches) {
            if (b.transform) {
                gw->setTransform(b.tm);
                gw->setColor(LINE_COLOR, b.colour.r, b.colour.g, b.colour.b);
            }
            gw->startSegments();
            for (auto& segment : b.segments) {
                gw->segment(segment.data(), 1);
            }
            gw->endSegments();
        }
        gw->setRndLimits(limits);
        events = gw->events().size();
    }
    state.counters["events"] = double(events);
}
BENCHMARK(BM_WindowSegmentsDirectly)->Unit(benchmark::kMillisecond);

} // namespace
