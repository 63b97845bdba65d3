// kova fluid prepare: the shader's preparation passes on a grid, one line a pass.
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/fluid/fluid_grid_input.h"

#include "fluid/util/trn_parallel.h"
#include "fluid/volume/additional_lights.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/memory_tracker.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace kovatool {

namespace {

using namespace TrnVolume;

// The defaults select no pass at all; each pass runs only when its own option is given.
struct Args {
    GridInputOptions grid;
    bool transparency = false;
    int lights = -1; // -1: no light pass; 0 every light
    bool motionBlur = false;
    int abortAfter = -1;
    int threads = -1;
    std::string sampler;
};

// A progress object that asks the running pass to abort once it has been polled N times.
class AbortingProgress : public KUtils::ProgressCallback {
public:
    explicit AbortingProgress(int n) : m_left(n) {}
    // fetch_sub returns the value before the subtraction: with N = 2 the polls see 2, 1 and 0, so
    // the third one asks for the abort, and later ones do too until rearm(). The counter is atomic
    // so that polls from several threads are each counted.
    int32_t pollAbort() override { return m_left.fetch_sub(1) <= 0 ? 1 : 0; }
    // Gives the next pass its own N polls; without it the count used up by an earlier pass would
    // carry over.
    void rearm(int n) { m_left.store(n); }

private:
    std::atomic<int> m_left;
};

// The shader of the tool's passes: velocities from the frame's channels 4, 5 and 6 (cells per
// frame) at the nearest cell, and the aborting progress when one is given.
class PrepareShader : public VolumeShader {
public:
    KUtils::ProgressCallback* getProgress() override { return progress; }
    // Starts from zero, so a point outside the grid or a missing channel reads as being at rest.
    void velocityAt(Vector& out, const Vector& p) const override {
        out = {};
        int c[3];
        for (int a = 0; a < 3; ++a) {
            // Rounds to the nearest cell, halves upwards: 2.4 gives 2 and 2.5 gives 3. Cell 0
            // therefore begins at -0.5.
            const float v = std::floor(p[a] + 0.5f);
            // Written as a negated range test so that a NaN coordinate, which fails both
            // comparisons, also leaves before the conversion to int.
            if (!(v >= 0.0f && v < float(gridSize[a]))) {
                return;
            }
            c[a] = int(v);
        }
        // x runs fastest: in a grid 10 wide and 20 high, cell (1, 2, 3) is 1 + 10 * (2 + 20 * 3) =
        // 621. The 64-bit casts keep large grids from overflowing int.
        const int64_t i = c[0] + int64_t(gridSize[0]) * (c[1] + int64_t(gridSize[1]) * c[2]);
        for (int a = 0; a < 3; ++a) {
            const ChannelSlot* ch = frame ? frame->getChannel(4 + a) : nullptr;
            // The index comes from the shader's grid size, so it is checked against the channel's
            // own cell count before reading. Each component stands alone: one missing channel
            // zeroes only its axis.
            if (ch && ch->present && ch->data && i < ch->data->cellCount()) {
                out[a] = ch->data->valueAt(i);
            }
        }
    }
    TorvaneFrameData* frame = nullptr;
    KUtils::ProgressCallback* progress = nullptr;
};

// Uses the steady clock, which changes to the system time do not move. Parts of a millisecond are
// cut off, so 1.9 ms prints as 1.
long long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
}

// Flushes stdout first so that lines already printed come before the message when both streams go
// to one place. The returned 1 is the command's status.
int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid prepare: %s\n", message.c_str());
    return 1;
}

// Loads the grid, sets up the shader and then runs the chosen passes in a fixed order:
// transparency, lights, motion blur. An aborted pass is reported as a result and does not stop the
// later ones, and the status stays 0.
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
    if (args.lights < -1) {
        usageError("--lights must be 0 (every light) or more");
    }
    PrepareShader shader;
    // A borrowed pointer: input owns the frame and is declared before the shader, so it outlives
    // it.
    shader.frame = input.frame.get();
    AbortingProgress aborting(args.abortAfter);
    // Without --abort-after the shader's progress stays null, and the rearm() calls below change a
    // counter that the shader has no pointer to.
    if (args.abortAfter >= 0) {
        shader.progress = &aborting;
    }
    if (!applyGridInput(args.grid, input, shader, error) ||
        !prepareForLooking(args.grid, args.sampler, false, false, shader, error)) {
        return failure(error);
    }
    // Done after the grid options have been applied, and only when no flags were given, so an
    // explicit --flags value is left as it is.
    if (args.grid.flags.empty()) {
        // The passes' gates of the geometry modes (nothing here renders).
        shader.flags &= ~kVolFlagVolumetric;
    }
    QuietPoolOutput quiet;
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    // The global manager points at a local pool, so it has to be released before this function
    // returns and the pool is destroyed.
    TRNUtils::setGlobalThreadManager(&pool);
    if (args.transparency) {
        const auto start = std::chrono::steady_clock::now();
        const int result = shader.optimizeVolumetrics(args.threads);
        // Taken before the marked cells are counted, so the time covers the pass alone.
        const long long ms = msSince(start);
        int64_t marked = 0;
        const TransparencyMap& map = shader.transparencyMap;
        for (int64_t i = 0; i < map.cellCount; ++i) {
            // One bit a cell, 32 to a word: cell 70 is bit 6 of word 2. The loop is bounded by the
            // map's own cell count, while the total printed is the shader's.
            marked += (map.bits.data[i >> 5] >> (i & 31)) & 1u;
        }
        std::printf("transparency map: result %d, marked %lld of %lld cells, ms %lld\n", result,
                    static_cast<long long>(marked), static_cast<long long>(shader.cellCount()), ms);
    }
    if (args.lights >= 0) {
        aborting.rearm(args.abortAfter);
        FireLightArray lights;
        // A true result means the pass was aborted; the light array is then not printed.
        if (shader.calcAdditionalLights(args.lights, lights, 0, args.threads)) {
            std::printf("additional lights: aborted\n");
        } else {
            std::printf("additional lights: %d\n", lights.count);
            for (int i = 0; i < lights.count; ++i) {
                const FireLightProps& l = lights[i];
                // Nine significant digits are enough to recover a float exactly from its decimal
                // text.
                std::printf("light %d: position (%.9g, %.9g, %.9g), colour (%.9g, %.9g, %.9g)\n", i,
                            double(l.position.x), double(l.position.y), double(l.position.z),
                            double(l.color.r), double(l.color.g), double(l.color.b));
            }
        }
    }
    if (args.motionBlur) {
        aborting.rearm(args.abortAfter);
        const auto start = std::chrono::steady_clock::now();
        const bool aborted = shader.calcMotionBlur(args.threads);
        const long long ms = msSince(start);
        const VolumeMapRef& m = shader.motionBlurMap;
        // The abort is tested first because the map can be in either state then, and the line says
        // which. An invalid map without an abort is a separate outcome.
        if (aborted) {
            std::printf("motion blur: aborted, map %s\n", m.valid ? "valid" : "invalid");
        } else if (!m.valid) {
            std::printf("motion blur: invalid, ms %lld\n", ms);
        } else {
            std::printf("motion blur: valid, box (%.9g, %.9g, %.9g)-(%.9g, %.9g, %.9g), ms %lld\n",
                        double(m.boxMin.x), double(m.boxMin.y), double(m.boxMin.z),
                        double(m.boxMax.x), double(m.boxMax.y), double(m.boxMax.z), ms);
        }
    }
    TRNUtils::releaseGlobalThreadManager();
    return 0;
}

// Ties the command's name and help to the function that binds the options to Args and to run(),
// which receives the filled Args.
const Command<Args> kCommand{
    "fluid prepare", "the volume shader's preparation passes on a grid",
    "Runs the chosen preparation passes on the grid input and prints one line a pass:\n"
    "--transparency builds the transparency map (result 0 not applicable, 1 built, 2 nothing\n"
    "marked, 3 aborted; only grids of 5,000,000 cells or more, 15,000,000 with flag 0x10,\n"
    "the plain volumetric mode, which the tool leaves clear unless --flags sets it);\n"
    "--lights N makes the fire lights of the grid's emission (the N brightest, 0 all) and\n"
    "prints each; --motion-blur builds the motion-blur map from the velocity channels 4, 5\n"
    "and 6 (cells per frame; none: at rest). --abort-after N aborts each pass once its\n"
    "progress has been polled N times and prints that it was aborted.\n",
    [](CLI::App& app, Args& args) {
        addGridInputOptions(app, args.grid);
        app.add_flag("--transparency", args.transparency, "build the transparency map");
        app.add_option("--lights", args.lights, "make the N brightest fire lights, 0 all")
            ->type_name("N");
        app.add_flag("--motion-blur", args.motionBlur, "build the motion-blur map");
        app.add_option("--abort-after", args.abortAfter, "abort each pass after N progress polls")
            ->type_name("N");
        app.add_option("--threads", args.threads, "worker threads, -1 the default")->type_name("N");
        app.add_option("--sampler", args.sampler, "box, linear or spherical")->type_name("KIND");
    },
    run};

} // namespace

} // namespace kovatool
