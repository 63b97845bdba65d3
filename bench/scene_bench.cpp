// Reading large scene files of about 5, 50 and 200 MB: 1,000 to 40,000 nodes, each with a mesh
// whose lists are written as plain hex and as zlib-compressed ZIPB and ZIPC payloads. The floor
// is a read of the file that touches every byte (a sum of its bytes); against it, the lexer
// alone over the whole file (payload strings read as the grammar reads them), a parse, a parse
// with lists decoded ahead on a pool of the cores this process may use (less the caller's) but
// never evaluated, and a parse with every property evaluated once (lists decoded at their
// evaluation, and decoded ahead), each also as a ratio to the floor ("of_floor"). The parse
// cases also give the milliseconds a pass spends parsing, evaluating and ending the parser.
// Each file is generated once per process and removed at exit.
#include "core/thread_manager.h"
#include "scene/lang/lexer.h"
#include "scene/lang/parser.h"
#include "scene/lang/source_reader.h"
#include "scene/lang/testing/payload_encoding.h"
#include "scene/lang/value.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace KUtils;
using KUtils::payloadTesting::hexText;
using KUtils::payloadTesting::zipPayload;

namespace {

constexpr int kMaterialCount = 16;

// Raw little-endian bytes of a list, as the decoders copy them into their arrays.
template <class T>
std::string bytesOf(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.5g", v);
    return text;
}

// A grid of side x side points with jittered heights and normals, its two triangles per cell.
struct Mesh {
    std::vector<float> vertices, normals, uvs, colors, weights;
    std::vector<int32_t> faces;

    Mesh(int side, std::mt19937& random) {
        std::uniform_real_distribution<float> jitter(-0.05f, 0.05f);
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const float h = std::sin(float(x) * 0.7f) * std::cos(float(y) * 0.3f);
                vertices.insert(vertices.end(), {float(x), h + jitter(random), float(y)});
                const float nx = jitter(random), nz = jitter(random);
                const float n = std::sqrt(nx * nx + 1 + nz * nz);
                normals.insert(normals.end(), {nx / n, 1 / n, nz / n});
                uvs.insert(uvs.end(), {float(x) / float(side - 1), float(y) / float(side - 1), 0});
                colors.insert(colors.end(), {0.5f + h * 0.5f, 0.4f, 0.3f});
                weights.push_back(0.5f + jitter(random));
            }
        }
        for (int y = 0; y + 1 < side; ++y) {
            for (int x = 0; x + 1 < side; ++x) {
                const int32_t a = y * side + x, b = a + 1, c = a + side, d = c + 1;
                faces.insert(faces.end(), {a, b, d, a, d, c});
            }
        }
    }
};

struct GeneratedScene {
    int nodes = 0;
    std::string path;
    int64_t bytes = 0;
    // Elements of every list property, the sum that evaluating them all must give.
    int64_t listElements = 0;
};

void writeScene(std::FILE* file, GeneratedScene& scene) {
    std::mt19937 random(2024);
    std::uniform_int_distribution<int> side(6, 8);
    std::string text;
    for (int m = 0; m < kMaterialCount; ++m) {
        const std::string n = std::to_string(m);
        text += "Material mat" + n + " {\n  diffuse = Color(" + number(0.05 * m) +
                ", 0.5, 0.25);\n  roughness = " + number(0.01 * m) + ";\n  ior = 1.5;\n}\n";
    }
    for (int i = 0; i < scene.nodes; ++i) {
        const Mesh mesh(side(random), random);
        const std::string n = std::to_string(i);
        // Positions, faces and weights plain, the rest compressed, as exporters mix the two.
        text += "Mesh mesh" + n + " {\n  vertices = ListVectorHex(\"" +
                hexText(bytesOf(mesh.vertices)) + "\");\n  faces = ListIntHex(\"" +
                hexText(bytesOf(mesh.faces)) + "\");\n  weights = ListFloatHex(\"" +
                hexText(bytesOf(mesh.weights)) + "\");\n  normals = ListVectorHex(\"" +
                zipPayload("ZIPC", bytesOf(mesh.normals)) + "\");\n  faceNormals = ListIntHex(\"" +
                zipPayload("ZIPB", bytesOf(mesh.faces)) + "\");\n  uvs = ListVectorHex(\"" +
                zipPayload("ZIPC", bytesOf(mesh.uvs)) + "\");\n  colors = ListColorHex(\"" +
                zipPayload("ZIPC", bytesOf(mesh.colors)) + "\");\n}\n";
        const int64_t points = int64_t(mesh.weights.size());
        scene.listElements += 5 * points + 2 * int64_t(mesh.faces.size());
        const double angle = 0.001 * i;
        text += "Node node" + n + " {\n  transform = Transform(Matrix(Vector(" +
                number(std::cos(angle)) + ", 0, " + number(-std::sin(angle)) +
                "), Vector(0, 1, 0), Vector(" + number(std::sin(angle)) + ", 0, " +
                number(std::cos(angle)) + ")), Vector(" + number(i % 100 * 12.5) + ", 0, " +
                number(i / 100 * 12.5) + "));\n  geometry = mesh" + n + ";\n  material = mat" +
                std::to_string(i % kMaterialCount) +
                ";\n  visible = 1;\n  scale = " + number(1 + 0.001 * i) + " * 2;\n  id = " + n +
                ";\n}\n";
        if (text.size() > (1 << 20)) {
            std::fwrite(text.data(), 1, text.size(), file);
            scene.bytes += int64_t(text.size());
            text.clear();
        }
    }
    std::fwrite(text.data(), 1, text.size(), file);
    scene.bytes += int64_t(text.size());
}

struct SceneFile {
    GeneratedScene scene;
    std::string error;

    explicit SceneFile(int nodes) {
        scene.nodes = nodes;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "scene_bench_XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        std::FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (!file) {
            error = "cannot create a temporary scene file";
            return;
        }
        scene.path = pattern;
        writeScene(file, scene);
        const bool failed = std::ferror(file) != 0;
        if (std::fclose(file) != 0 || failed)
            error = "cannot write the temporary scene file";
    }
    ~SceneFile() {
        if (!scene.path.empty())
            std::remove(scene.path.c_str());
    }
};

// The floor: every byte of the file read in large blocks and summed. The sum, -1 on failure.
int64_t sumOfBytes(const GeneratedScene& scene, std::vector<unsigned char>& block) {
    const int fd = open(scene.path.c_str(), O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    int64_t total = 0;
    uint64_t sum = 0;
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0) {
        total += n;
        // 32-bit lanes, which the compiler vectorises: a block's sum stays below 2^32.
        const unsigned char* bytes = block.data();
        uint32_t part = 0;
        for (ssize_t i = 0; i < n; ++i)
            part += bytes[i];
        sum += part;
    }
    close(fd);
    return total == scene.bytes ? int64_t(sum & 0x7FFFFFFFFFFFFFFF) : -1;
}

struct SizedScene {
    SceneFile file;
    // The floor's rate, for the ratios: the median of BM_SceneByteSum's repetitions so far
    // when it ran (one repetition alone swings with the machine), else three passes here.
    double floorBytesPerSecond = 0;
    std::vector<double> floorRates;

    void addFloorRate(double bytesPerSecond) {
        floorRates.push_back(bytesPerSecond);
        std::vector<double> sorted = floorRates;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        floorBytesPerSecond = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    explicit SizedScene(int nodes) : file(nodes) {
        if (!file.error.empty())
            return;
        std::vector<unsigned char> block(256 << 10); // summed while in the cache
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < 3; ++pass) {
            if (sumOfBytes(file.scene, block) < 0) {
                file.error = "cannot read the scene file back";
                return;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        floorBytesPerSecond = 3 * double(file.scene.bytes) / seconds;
    }
};

// The scene of state.range(0) nodes; null with the reason set through SkipWithError when the
// file could not be made.
SizedScene* sceneFor(benchmark::State& state) {
    static std::map<int, std::unique_ptr<SizedScene>> scenes;
    std::unique_ptr<SizedScene>& sized = scenes[int(state.range(0))];
    if (!sized)
        sized = std::make_unique<SizedScene>(int(state.range(0)));
    if (!sized->file.error.empty()) {
        state.SkipWithError(sized->file.error.c_str());
        return nullptr;
    }
    return sized.get();
}

// Bytes per second and the ratio of that rate to the floor's.
void setRates(benchmark::State& state, const SizedScene& sized, double seconds) {
    const GeneratedScene& scene = sized.file.scene;
    state.SetBytesProcessed(int64_t(state.iterations()) * scene.bytes);
    if (seconds > 0 && sized.floorBytesPerSecond > 0) {
        const double rate = double(scene.bytes) * double(state.iterations()) / seconds;
        state.counters["of_floor"] = rate / sized.floorBytesPerSecond;
    }
}

std::string describe(const SourceLocation& error) {
    std::string text = error.fileName.c_str();
    text.append(":").append(std::to_string(error.line)).append(": ").append(error.message.c_str());
    return text;
}

// Evaluates every property at time 0; stops at the first failure, keeping its error.
class EvaluateAll : public EnumObjCallback, public EnumPropCallback {
public:
    int onObject(Object* object) override {
        object->enumerateProperties(this);
        return failed ? 0 : 1;
    }
    int onProperty(Property* property) override {
        Value value;
        if (property->evaluate(value, 0.0, 0) != 1) {
            failed = true;
            error = describe(property->getLastError());
            return 0;
        }
        ++evaluated;
        switch (value.getType()) {
        case ValueType::LISTVECTOR:
            listElements += value.getListVector().count();
            break;
        case ValueType::LISTINT:
            listElements += value.getListInt().count();
            break;
        case ValueType::LISTFLOAT:
            listElements += value.getListFloat().count();
            break;
        case ValueType::LISTCOLOR:
            listElements += value.getListColor().count();
            break;
        default:
            break;
        }
        benchmark::DoNotOptimize(value);
        return 1;
    }

    bool failed = false;
    std::string error;
    int64_t evaluated = 0;
    int64_t listElements = 0;
};

// The pool the threaded parse decodes lists ahead on, one thread for every core the process may
// run on but the caller's; null with a single core.
struct AheadPool {
    ThreadManager* pool = nullptr;
    int threads = 0;

    AheadPool() {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        threads = cores - 1;
        if (threads > 0)
            pool = createThreadManager();
    }
};

AheadPool& aheadPool() {
    static AheadPool* const made = new AheadPool(); // its threads live to the process's end
    return *made;
}

// Seconds spent in each step of parseScene, summed over its calls.
struct StepTimes {
    double parse = 0, evaluate = 0, release = 0;
};

double secondsSince(std::chrono::steady_clock::time_point& mark) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - mark).count();
    mark = now;
    return seconds;
}

// The error of a failed parse or evaluation, empty on success.
std::string parseScene(const GeneratedScene& scene, bool evaluate, bool ahead, StepTimes& times) {
    auto mark = std::chrono::steady_clock::now();
    ParserPtr parser = createParser();
    if (ahead)
        setPayloadThreads(*parser, aheadPool().pool, aheadPool().threads);
    if (parser->parseFile(scene.path.c_str(), nullptr, nullptr) != 1)
        return "parse failed: " + describe(parser->getLastError());
    if (parser->getObjectCount() != 2 * scene.nodes + kMaterialCount)
        return "parse made " + std::to_string(parser->getObjectCount()) + " objects";
    times.parse += secondsSince(mark);
    if (evaluate) {
        EvaluateAll all;
        parser->enumerateObjects(&all, 0);
        times.evaluate += secondsSince(mark);
        if (all.failed)
            return "evaluation failed: " + all.error;
        if (all.listElements != scene.listElements)
            return "lists decoded to " + std::to_string(all.listElements) + " elements, expected " +
                   std::to_string(scene.listElements);
    }
    parser.reset();
    times.release += secondsSince(mark);
    return {};
}

void runParse(benchmark::State& state, bool evaluate, bool ahead = false) {
    SizedScene* sized = sceneFor(state);
    if (!sized)
        return;
    if (ahead)
        aheadPool(); // made before the clock starts

    double seconds = 0;
    StepTimes times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string error = parseScene(sized->file.scene, evaluate, ahead, times);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    setRates(state, *sized, seconds);
    // Where the time goes, in milliseconds a pass: the parse, the evaluation, the parser's end.
    if (state.iterations() > 0) {
        const double perPass = 1e3 / double(state.iterations());
        state.counters["parse_ms"] = times.parse * perPass;
        if (evaluate)
            state.counters["evaluate_ms"] = times.evaluate * perPass;
        state.counters["release_ms"] = times.release * perPass;
    }
}

void BM_SceneParse(benchmark::State& state) {
    runParse(state, false);
}
void BM_SceneParseEvaluate(benchmark::State& state) {
    runParse(state, true);
}
void BM_SceneParseAhead(benchmark::State& state) {
    runParse(state, false, true);
    state.counters["threads"] = aheadPool().threads;
}
void BM_SceneParseEvaluateAhead(benchmark::State& state) {
    runParse(state, true, true);
    state.counters["threads"] = aheadPool().threads;
}

// The lexer alone over the file, the string after a typed hex list's "(" in payload mode as
// the grammar reads it. The token count, -1 when the lexer failed.
int64_t lexScene(const GeneratedScene& scene) {
    SourceReader reader;
    if (reader.openTopFile(scene.path.c_str(), nullptr) != 1)
        return -1;
    try {
        Lexer lexer(reader);
        Token token;
        bool payloadNext = false, afterPayloadName = false;
        int64_t tokens = 0;
        for (;;) {
            token.clear();
            if (payloadNext)
                lexer.nextPayloadString(token);
            else
                lexer.nextToken(token);
            if (token.kind == kTokenEnd)
                return tokens;
            if (token.kind == kTokenUnknown)
                return -1;
            ++tokens;
            payloadNext = afterPayloadName && token.kind == kTokenLeftParen;
            afterPayloadName =
                token.kind == kTokenIdentifier &&
                takesPayload(std::string_view(token.text.data(), size_t(token.text.count())));
        }
    } catch (...) {
        return -1;
    }
}

void BM_SceneLex(benchmark::State& state) {
    SizedScene* sized = sceneFor(state);
    if (!sized)
        return;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int64_t tokens = lexScene(sized->file.scene);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (tokens < 0) {
            state.SkipWithError("the lexer failed on the scene");
            break;
        }
        benchmark::DoNotOptimize(tokens);
    }
    setRates(state, *sized, seconds);
}

void BM_SceneByteSum(benchmark::State& state) {
    SizedScene* sized = sceneFor(state);
    if (!sized)
        return;
    std::vector<unsigned char> block(256 << 10); // summed while in the cache
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int64_t sum = sumOfBytes(sized->file.scene, block);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (sum < 0) {
            state.SkipWithError("short read of the scene file");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
    if (seconds > 0)
        sized->addFloorRate(double(sized->file.scene.bytes) * double(state.iterations()) / seconds);
    setRates(state, *sized, seconds);
}

// Nodes for about 5, 50 and 200 MB; a few passes each, enough for a rate.
void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_SceneByteSum)->Apply(sizes)->Iterations(10);
BENCHMARK(BM_SceneLex)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_SceneParse)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_SceneParseAhead)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_SceneParseEvaluate)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_SceneParseEvaluateAhead)->Apply(sizes)->Iterations(3);

} // namespace
