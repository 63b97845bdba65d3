// kova fluid render: an orthographic picture of a grid along an axis, as a PNG.
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/fluid/fluid_grid_input.h"
#include "tools/kova/fluid/fluid_render_view.h"

#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TrnVolume;

struct Args {
    GridInputOptions grid;
    std::string view = "+z";
    std::string size = "256,256";
    std::string out;
    std::string mode = "transmittance";
    std::string light = "0.4,1,0.3";
    int threads = 1;
    bool jitter = false;
    bool cache = false;
    bool transparency = false;
    std::string sampler;
};

int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid render: %s\n", message.c_str());
    return 1;
}

int run(const Args& args) {
    logToStderr();
    ViewOptions view;
    if (args.view.size() != 2 || (args.view[0] != '+' && args.view[0] != '-') ||
        args.view[1] < 'x' || args.view[1] > 'z') {
        usageError("--view '" + args.view + "' must be +x, -x, +y, -y, +z or -z");
    }
    view.negative = args.view[0] == '-';
    view.axis = args.view[1];
    std::vector<float> v;
    if (!parseFloatList(args.size, v, 2) || v[0] < 1 || v[1] < 1 || v[0] > 8192 || v[1] > 8192 ||
        v[0] != float(int(v[0])) || v[1] != float(int(v[1]))) {
        usageError("--size '" + args.size + "' must be W,H, whole numbers from 1 to 8192");
    }
    view.width = int(v[0]);
    view.height = int(v[1]);
    if (args.mode != "transmittance" && args.mode != "colour") {
        usageError("--mode '" + args.mode + "' must be transmittance or colour");
    }
    view.colour = args.mode == "colour";
    if (!parseFloatList(args.light, v, 3)) {
        usageError("--light '" + args.light + "' must be three numbers DX,DY,DZ");
    }
    view.toLight = {v[0], v[1], v[2]};
    if (args.threads < 1 || args.threads > 64) {
        usageError("--threads must be from 1 to 64");
    }
    view.threads = args.threads;
    GridInput input;
    std::string error;
    if (!loadGridInput(args.grid, input, error)) {
        return failure(error);
    }
    if (!input.hasGrid) {
        return failure("no grid: give --grid with --channel, or --synthetic");
    }
    CountingShader shader;
    // Smoke that is not black unless the settings say so.
    shader.params.simpleColor[0] = shader.params.simpleColor[1] = shader.params.simpleColor[2] =
        0.8f;
    if (!applyGridInput(args.grid, input, shader, error)) {
        return failure(error);
    }
    if (!prepareForLooking(args.grid, args.sampler, args.jitter, args.cache, shader, error)) {
        return failure(error);
    }
    if (!view.colour && args.grid.flags.empty()) {
        // Transmittance needs no lighting, so not the plain volumetric mode either; the
        // transparency map's gate is then that of the geometry modes.
        shader.flags &= ~kVolFlagVolumetric;
    }
    if (args.transparency) {
        QuietPoolOutput quiet;
        KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
        TRNUtils::setGlobalThreadManager(&pool);
        shader.optimizeVolumetrics(args.threads);
        TRNUtils::releaseGlobalThreadManager();
    }
    shader.samples = 0;
    const auto start = std::chrono::steady_clock::now();
    const ViewResult result = renderView(shader, view);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    const std::vector<uint8_t> bytes = toSrgb8(result.rgb);
    const std::string failed =
        writePngBytes(args.out.c_str(), view.width, view.height, 3, bytes.data());
    if (!failed.empty()) {
        return failure(args.out + ": " + failed);
    }
    std::printf("wrote %s: %d x %d, mean transmittance %.6g, samples %lld, ms %lld\n",
                args.out.c_str(), view.width, view.height, result.meanTransmittance,
                static_cast<long long>(shader.samples.load()), static_cast<long long>(ms));
    return 0;
}

const Command<Args> kCommand{
    "fluid render", "an orthographic picture of a grid along an axis",
    "Marches one ray per pixel along the view axis through the grid box and writes an\n"
    "8-bit sRGB PNG: in the transmittance mode a grey image of the transmittance, in the\n"
    "colour mode emission and smoke lit by one directional light (shadowed by the grid\n"
    "itself) over black.\n",
    [](CLI::App& app, Args& args) {
        addGridInputOptions(app, args.grid);
        app.add_option("--view", args.view, "+x, -x, +y, -y, +z or -z")->type_name("AXIS");
        app.add_option("--size", args.size, "the picture's width and height")->type_name("W,H");
        app.add_option("--out", args.out, "the PNG file")->type_name("FILE.png")->required();
        app.add_option("--mode", args.mode, "transmittance or colour")->type_name("MODE");
        app.add_option("--light", args.light, "the direction towards the light, grid space")
            ->type_name("DX,DY,DZ");
        app.add_option("--threads", args.threads, "render threads")->type_name("N");
        app.add_flag("--jitter", args.jitter, "jitter the sample lattice");
        app.add_flag("--cache", args.cache, "light from the grid light cache");
        app.add_flag("--transparency", args.transparency,
                     "build the transparency map first (large grids only)");
        app.add_option("--sampler", args.sampler, "box, linear or spherical")->type_name("KIND");
    },
    run};

} // namespace

} // namespace kovatool
