// kova fluid prepare: the shader's preparation passes on a grid, one line a pass.
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/fluid/fluid_grid_input.h"

#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/memory_tracker.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace kovatool {

namespace {

using namespace TrnVolume;

struct Args {
    GridInputOptions grid;
    bool transparency = false;
    int threads = -1;
    std::string sampler;
};

int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid prepare: %s\n", message.c_str());
    return 1;
}

int run(const Args& args) {
    logToStderr();
    if (args.threads == 0 || args.threads < -1 || args.threads > 256) {
        usageError("--threads must be -1 (the default) or from 1 to 256");
    }
    GridInput input;
    std::string error;
    if (!loadGridInput(args.grid, input, error)) {
        return failure(error);
    }
    VolumeShader shader;
    if (!applyGridInput(args.grid, input, shader, error) ||
        !prepareForLooking(args.grid, args.sampler, false, false, shader, error)) {
        return failure(error);
    }
    if (args.grid.flags.empty()) {
        // The passes' gates of the geometry modes (nothing here renders).
        shader.flags &= ~kVolFlagVolumetric;
    }
    QuietPoolOutput quiet;
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    TRNUtils::setGlobalThreadManager(&pool);
    if (args.transparency) {
        const auto start = std::chrono::steady_clock::now();
        const int result = shader.optimizeVolumetrics(args.threads);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        int64_t marked = 0;
        const TransparencyMap& map = shader.transparencyMap;
        for (int64_t i = 0; i < map.cellCount; ++i) {
            marked += (map.bits.data[i >> 5] >> (i & 31)) & 1u;
        }
        std::printf("transparency map: result %d, marked %lld of %lld cells, ms %lld\n", result,
                    static_cast<long long>(marked), static_cast<long long>(shader.cellCount()),
                    static_cast<long long>(ms));
    }
    TRNUtils::releaseGlobalThreadManager();
    return 0;
}

const Command<Args> kCommand{
    "fluid prepare", "the volume shader's preparation passes on a grid",
    "Runs the chosen preparation passes on the grid input and prints one line a pass:\n"
    "--transparency builds the transparency map (result 0 not applicable, 1 built, 2 nothing\n"
    "marked, 3 aborted; only grids of 5,000,000 cells or more, 15,000,000 with flag 0x10,\n"
    "the plain volumetric mode, which the tool leaves clear unless --flags sets it).\n",
    [](CLI::App& app, Args& args) {
        addGridInputOptions(app, args.grid);
        app.add_flag("--transparency", args.transparency, "build the transparency map");
        app.add_option("--threads", args.threads, "worker threads, -1 the default")->type_name("N");
        app.add_option("--sampler", args.sampler, "box, linear or spherical")->type_name("KIND");
    },
    run};

} // namespace

} // namespace kovatool
