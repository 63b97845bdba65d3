// kova fluid render: an orthographic picture of a grid along an axis, as a PNG.
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/fluid/fluid_grid_input.h"
#include "tools/kova/fluid/fluid_render_modes.h"
#include "tools/kova/fluid/fluid_render_view.h"

#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TrnVolume;

// The options as typed. Views, sizes, directions and placements stay strings until run() parses
// them, so that its messages can quote the user's text.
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
    bool selfIllum = false;
    std::string isosurface;
    std::vector<std::string> volumes;
    std::string sampler;
};

// Reports a failure of the work itself and gives exit code 1; mistakes in the options go through
// usageError() instead.
int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid render: %s\n", message.c_str());
    return 1;
}

// Checks the options, loads the grid once, sets up the shader and its optional maps, then renders
// one of three kinds of picture and writes it. The code after each usageError() call uses the
// value just refused, so it relies on that function not returning.
int run(const Args& args) {
    logToStderr();
    ViewOptions view;
    // The length is tested first, which makes both character accesses valid.
    if (args.view.size() != 2 || (args.view[0] != '+' && args.view[0] != '-') ||
        args.view[1] < 'x' || args.view[1] > 'z') {
        usageError("--view '" + args.view + "' must be +x, -x, +y, -y, +z or -z");
    }
    view.negative = args.view[0] == '-';
    view.axis = args.view[1];
    std::vector<float> v;
    setViewSize("--size", args.size, view);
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
    // Loading can succeed without giving a grid, so this is a separate test.
    if (!input.hasGrid) {
        return failure("no grid: give --grid with --channel, or --synthetic");
    }
    if (!args.isosurface.empty() && !args.volumes.empty()) {
        usageError("--isosurface and --volume are two different pictures: give one");
    }
    float level = 0.0f;
    if (!args.isosurface.empty()) {
        std::vector<float> l;
        if (!parseFloatList(args.isosurface, l, 1) || !std::isfinite(l[0])) {
            usageError("--isosurface '" + args.isosurface + "' must be a number");
        }
        level = l[0];
    }
    std::vector<GridPlacement> placements;
    for (const std::string& text : args.volumes) {
        std::vector<float> at;
        // Three numbers are tried first, then four; the resulting length tells below whether a
        // cell size was given or 1 applies.
        if (!parseFloatList(text, at, 3) && !parseFloatList(text, at, 4)) {
            usageError("--volume '" + text + "' must be TX,TY,TZ or TX,TY,TZ,S");
        }
        const float cell = at.size() > 3 ? at[3] : 1.0f;
        // Written as a negation so that NaN is refused as well; isfinite() then removes infinity.
        if (!(cell > 0.0f) || !std::isfinite(cell)) {
            usageError("--volume '" + text + "': the cell size must be above 0");
        }
        placements.push_back({{at[0], at[1], at[2]}, cell});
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
    // This applies only when the user gave no flags, so an explicit choice is left alone. It has
    // to come before the transparency map is built below.
    if (!view.colour && args.grid.flags.empty()) {
        // Transmittance needs no lighting, so not the plain volumetric mode either; the
        // transparency map's gate is then that of the geometry modes.
        shader.flags &= ~kVolFlagVolumetric;
    }
    if (args.transparency) {
        // Declared before the pool and therefore destroyed after it, so it also covers the pool's
        // shutdown.
        QuietPoolOutput quiet;
        KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
        TRNUtils::setGlobalThreadManager(&pool);
        shader.optimizeVolumetrics(args.threads);
        // The global pointer refers to a local object, so it is released before the block ends and
        // the pool is destroyed.
        TRNUtils::releaseGlobalThreadManager();
    }
    if (args.selfIllum) {
        // The grid's own fire lights its smoke through the self-illumination map.
        QuietPoolOutput quiet;
        // A pool of its own, since the one used for the transparency map is already gone; the same
        // order of set, use and release applies.
        KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
        TRNUtils::setGlobalThreadManager(&pool);
        shader.calcSelfIllumMap(shader.reductionFactor(), 1.0f, shader.params.alDecay, -1);
        TRNUtils::releaseGlobalThreadManager();
        shader.params.selfShadowGI = true;
    }
    if (!args.isosurface.empty()) {
        shader.params.surfLevel = level;
        // A surface channel from the input takes precedence. Otherwise the isosurface is taken
        // from the transparency channel, shared rather than loaded again.
        if (!shader.channels[kSlotSurface].present && shader.channels[kSlotTransparency].present) {
            shader.channels[kSlotSurface].share(shader.channels[kSlotTransparency]);
        }
    }
    // The copies of --volume: the same input, each placed by its world-to-grid transform.
    std::vector<std::unique_ptr<CountingShader>> copies;
    // Holds plain pointers to objects owned by copies. Each object lives on the heap, so the
    // pointers stay valid while that vector grows, and copies must outlive the rendering.
    std::vector<const VolumeShader*> list;
    for (const GridPlacement& at : placements) {
        auto copy = std::make_unique<CountingShader>();
        copy->params.simpleColor[0] = copy->params.simpleColor[1] = copy->params.simpleColor[2] =
            0.8f;
        // Each copy is prepared from the input like the main shader, but with the light cache off.
        // The maps built above for --transparency and --selfillum belong to the main shader alone.
        if (!applyGridInput(args.grid, input, *copy, error) ||
            !prepareForLooking(args.grid, args.sampler, args.jitter, false, *copy, error)) {
            return failure(error);
        }
        // World to grid is (p - corner) / cell, split into a scale and an offset. With a corner at
        // 10 and a cell of 2 the scale is 0.5 and the offset -5, so world 14 falls on grid 2.
        GridTM w2g;
        for (int k = 0; k < 3; ++k) {
            w2g.axis[k] = Vector{};
            w2g.axis[k][k] = 1.0f / at.cell;
        }
        w2g.t = at.corner * (-1.0f / at.cell);
        copy->setTransforms(w2g, w2g, GridTM::identity());
        // The pointer is stored before the move, which leaves copy empty.
        list.push_back(copy.get());
        copies.push_back(std::move(copy));
    }
    // Cleared so that samples counted during preparation do not show up in the report. The clock
    // starts here for the same reason.
    shader.samples = 0;
    const auto start = std::chrono::steady_clock::now();
    // With --volume only the copies are drawn: the main shader is not in the list, so a grid at
    // the origin needs its own --volume 0,0,0.
    const ViewResult result = !args.isosurface.empty() ? renderIsosurface(shader, view)
                              : !list.empty()          ? renderSegments(list, placements, view)
                                                       : renderView(shader, view);
    // The segments were sampled by the copies, so their counts are gathered into the one total
    // that is printed. Without copies the loop does nothing.
    for (const auto& copy : copies) {
        shader.samples += copy->samples.load();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    const std::vector<uint8_t> bytes = toSrgb8(result.rgb);
    // An empty string means the file was written; the three channels match the RGB bytes from
    // toSrgb8().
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

// Joins the command's name and help texts to the function that binds options to Args and to run().
// An option left out keeps the default from Args, and only --out is required here.
const Command<Args> kCommand{
    "fluid render", "an orthographic picture of a grid along an axis",
    "Marches one ray per pixel along the view axis through the grid box and writes an\n"
    "8-bit sRGB PNG: in the transmittance mode a grey image of the transmittance, in the\n"
    "colour mode emission and smoke lit by one directional light (shadowed by the grid\n"
    "itself) over black. --isosurface LEVEL pictures the isosurface instead, its normals as\n"
    "colours; each --volume places a copy of the grid in the world, and the picture looks\n"
    "across all copies, every pixel one segment shaded through the overlapping volumes.\n",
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
        app.add_option("--isosurface", args.isosurface,
                       "the isosurface of the surface source (slot 3, else the smoke) at LEVEL, "
                       "its normals as colours")
            ->type_name("LEVEL");
        // Bound to a vector, so the option can be repeated, and each value becomes one placement
        // in run().
        app.add_option("--volume", args.volumes,
                       "a copy of the grid with its corner at TX,TY,TZ (S world units a cell); "
                       "the copies are shaded segment by segment")
            ->type_name("TX,TY,TZ[,S]");
        app.add_flag("--selfillum", args.selfIllum,
                     "light the smoke with the grid's own fire (the self-illumination map)");
        app.add_option("--sampler", args.sampler, "box, linear or spherical")->type_name("KIND");
    },
    run};

} // namespace

} // namespace kovatool
