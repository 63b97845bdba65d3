// kova fluid selfillum: the self-illumination pass on a grid, and a slice of its map as a PNG.
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/fluid/fluid_grid_input.h"
#include "tools/kova/fluid/fluid_render_view.h"

#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/memory_tracker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TrnVolume;

// Values as typed; run checks their ranges before any grid is loaded.
struct Args {
    GridInputOptions grid;
    float base = 0.0f; // 0: the shader's reduction
    float value = 1.0f;
    int threads = -1;
    std::string slice;
    std::string out;
};

// Keeps the total the pass sets (its emitter count).
class CountingProgress : public KUtils::ProgressCallback {
public:
    // Records the count and still forwards it, so the base class keeps its own handling and return
    // value.
    int32_t setTotal(int32_t n) override {
        total.store(n);
        return KUtils::ProgressCallback::setTotal(n);
    }
    std::atomic<int32_t> total{0};
};

// Hands the pass a progress object that the shader itself owns, so the pointer is good for the
// shader's whole life and run can read the total after the pass ends.
class SelfIllumShader : public VolumeShader {
public:
    KUtils::ProgressCallback* getProgress() override { return &progress; }
    CountingProgress progress;
};

int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid selfillum: %s\n", message.c_str());
    return 1;
}

// Rejects bad options first, then loads the grid, runs the pass on a temporary thread pool and
// prints the summary. The slice is handled last because the size of the reduced grid is known only
// once the pass has run.
int run(const Args& args) {
    logToStderr();
    if (args.threads == 0 || args.threads < -1 || args.threads > 256) {
        usageError("--threads must be -1 (the default) or from 1 to 256");
    }
    // Zero stands for "not given", so an explicit --base 0 also selects the shader's reduction.
    // Negative, infinite and NaN values are refused.
    if (args.base != 0.0f && !(args.base > 0.0f && std::isfinite(args.base))) {
        usageError("--base must be a number above 0");
    }
    if (!std::isfinite(args.value)) {
        usageError("--value must be a finite number");
    }
    int sliceZ = -1;
    if (!args.slice.empty()) {
        char* end = nullptr;
        // Searching backwards from position 0 tests for the prefix. Without "z=" end stays null
        // and the check below refuses the text; "z=" with no digits is caught by the length test.
        // "z=12" gives 12.
        const long z =
            args.slice.rfind("z=", 0) == 0 ? std::strtol(args.slice.c_str() + 2, &end, 10) : -1;
        if (args.slice.size() < 3 || !end || *end || z < 0 || z > 1000000) {
            usageError("--slice '" + args.slice + "' must be z=K with K from 0");
        }
        sliceZ = int(z);
        if (args.out.empty()) {
            usageError("--slice needs --out FILE.png");
        }
    } else if (!args.out.empty()) {
        usageError("--out needs --slice z=K");
    }
    GridInput input;
    std::string error;
    if (!loadGridInput(args.grid, input, error)) {
        return failure(error);
    }
    if (!input.hasGrid) {
        return failure("no grid: give --grid with --channel, or --synthetic");
    }
    SelfIllumShader shader;
    shader.params.simpleColor[0] = shader.params.simpleColor[1] = shader.params.simpleColor[2] =
        0.8f;
    if (!applyGridInput(args.grid, input, shader, error) ||
        !prepareForLooking(args.grid, "", false, false, shader, error)) {
        return failure(error);
    }
    const float base = args.base != 0.0f ? args.base : shader.reductionFactor();
    QuietPoolOutput quiet;
    // The pool is a local installed as the global manager, so it must be released before it goes
    // out of scope. As quiet is declared earlier, it is destroyed after the pool and covers its
    // shutdown too.
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    TRNUtils::setGlobalThreadManager(&pool);
    const auto start = std::chrono::steady_clock::now();
    const bool result =
        shader.calcSelfIllumMap(base, args.value, shader.params.alDecay, args.threads);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    TRNUtils::releaseGlobalThreadManager();
    // Points into the shader, so it is read after the pass and must not outlive the shader.
    const int32_t* n = shader.selfIllumSize;
    std::printf("self-illumination: emitters %d, reduced grid %d x %d x %d, ms %lld, result %s\n",
                int(shader.progress.total.load()), n[0], n[1], n[2], static_cast<long long>(ms),
                result ? "true" : "false");
    // An aborted pass shows in the printed result only; it does not change the exit status.
    if (sliceZ < 0) {
        return 0;
    }
    const VolumeMapRef& map = shader.selfIllumMap;
    if (!map.valid || !map.map || map.map->elements.count == 0) {
        return failure("no self-illumination map to write (nothing emits)");
    }
    if (sliceZ >= n[2]) {
        return failure("--slice z=" + std::to_string(sliceZ) +
                       " is outside the reduced grid (0 to " + std::to_string(n[2] - 1) + ")");
    }
    // Cells are stored with x running fastest, then y, then z. In a reduced grid 4 wide and 3 high
    // a plane holds 12 cells, so slice 2 starts at cell 24. The product is taken in 64 bits.
    const int64_t plane = int64_t(n[0]) * n[1];
    const Vector* cells = map.map->elements.data + plane * sliceZ;
    // One maximum over all three components keeps the hue when dividing. It stays 0 for a slice
    // with no light, and the division below is then skipped to give black.
    float most = 0.0f;
    for (int64_t i = 0; i < plane; ++i) {
        most = std::max({most, cells[i].x, cells[i].y, cells[i].z});
    }
    std::vector<float> rgb(size_t(plane) * 3, 0.0f);
    for (int y = 0; y < n[1]; ++y) {
        for (int x = 0; x < n[0]; ++x) {
            // Rows from the top: y grows upward in the picture.
            const Vector& c = cells[x + int64_t(n[0]) * y];
            // Flips the rows: with 3 rows of 4 cells, y = 0 goes to row 2, and x = 1 there starts
            // at float (2 * 4 + 1) * 3 = 27.
            float* o = &rgb[(size_t(n[1] - 1 - y) * n[0] + x) * 3];
            for (int k = 0; k < 3; ++k) {
                o[k] = most > 0.0f ? c[k] / most : 0.0f;
            }
        }
    }
    const std::vector<uint8_t> bytes = toSrgb8(rgb);
    // An empty string means the file was written; otherwise it holds the reason.
    const std::string failed = writePngBytes(args.out.c_str(), n[0], n[1], 3, bytes.data());
    if (!failed.empty()) {
        return failure(args.out + ": " + failed);
    }
    std::printf("wrote %s: slice z=%d, %d x %d, brightest %.6g\n", args.out.c_str(), sliceZ, n[0],
                n[1], double(most));
    return 0;
}

const Command<Args> kCommand{
    "fluid selfillum", "the self-illumination pass on a grid",
    "Runs the volume shader's self-illumination pass: the grid's emission propagated through\n"
    "its smoke on a grid reduced by --base cells per reduced cell (default the shader's\n"
    "gridReductInv), and prints the emitting reduced cells, the reduced grid, the time and\n"
    "the pass's result (true only when aborted). --slice z=K --out FILE.png writes slice K of\n"
    "the map, its colour normalised to the slice's brightest cell.\n",
    [](CLI::App& app, Args& args) {
        addGridInputOptions(app, args.grid);
        app.add_option("--base", args.base, "full cells per reduced cell")->type_name("B");
        app.add_option("--value", args.value, "the emission's multiplier")->type_name("V");
        app.add_option("--threads", args.threads, "worker threads, -1 the default")->type_name("N");
        app.add_option("--slice", args.slice, "the map's slice to write")->type_name("z=K");
        app.add_option("--out", args.out, "the PNG of the slice")->type_name("FILE.png");
    },
    run};

} // namespace

} // namespace kovatool
