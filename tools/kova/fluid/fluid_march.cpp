// kova fluid march: one grid-space ray marched through the shader, hit by hit.
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_grid_input.h"
#include "tools/kova/fluid/fluid_render_view.h"

#include "fluid/volume/grid_light_cache.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TrnVolume;

// Filled by the option lambda in kCommand, then read by run(). The grid options are kept whole
// because loading, applying and preparing each take them.
struct Args {
    GridInputOptions grid;
    std::string ray;
    bool shading = false;
    bool jitter = false;
    bool cache = false;
    std::string sampler;
};

// Flushes stdout first, so that results already printed appear before the message when both
// streams share a terminal.
int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid march: %s\n", message.c_str());
    return 1;
}

int run(const Args& args) {
    logToStderr();
    std::vector<float> r;
    // The code below reads r[0] to r[7], so exactly eight numbers must get past this check.
    if (!parseFloatList(args.ray, r, 8)) {
        usageError("--ray '" + args.ray + "' must be eight numbers OX,OY,OZ,DX,DY,DZ,TMIN,TMAX");
    }
    GridInput input;
    std::string error;
    if (!loadGridInput(args.grid, input, error)) {
        return failure(error);
    }
    CountingShader shader;
    // Smoke that is not black unless the settings say so, as kova fluid render draws it.
    shader.params.simpleColor[0] = shader.params.simpleColor[1] = shader.params.simpleColor[2] =
        0.8f;
    if (!applyGridInput(args.grid, input, shader, error)) {
        return failure(error);
    }
    // Has to follow applyGridInput, because its defaults depend on which slots are bound and
    // whether a table was given.
    if (!prepareForLooking(args.grid, args.sampler, args.jitter, args.cache, shader, error)) {
        return failure(error);
    }
    DirectionalIlluminator il(&shader, {0.4f, 1.0f, 0.3f}, 1.0f);
    // The eight numbers split into origin r[0..2], direction r[3..5] and interval r[6..7], in grid
    // cells.
    MarchState st;
    initMarchState(st, GridRay::make({r[0], r[1], r[2]}, {r[3], r[4], r[5]}, r[6], r[7]), &shader,
                   true);
    // Assigned rather than combined, so the state carries the shading flag or no flags at all.
    st.flags = args.shading ? kMarchShading : 0;
    // Reset just before the loop, so the printed count leaves out samples taken during setup.
    shader.samples = 0;
    Color T{1, 1, 1};
    bool first = true;
    // Each true result is one hit, read from st before the next call overwrites it. The first
    // argument is true for the opening call alone. A ray that hits nothing prints no hit line and
    // keeps a transmittance of 1.
    for (int i = 0; shader.marchRay(st, &il, 0.0f, first, nullptr); ++i) {
        first = false;
        // The hit's distance is read from ray.tmin, since the march keeps its position in the
        // state's own ray.
        std::printf("hit %d: t %.9g, point (%.9g, %.9g, %.9g), opacity (%.9g, %.9g, %.9g), "
                    "emission (%.9g, %.9g, %.9g)\n",
                    i, st.ray.tmin, st.samplePoint[0], st.samplePoint[1], st.samplePoint[2],
                    st.opacity[0], st.opacity[1], st.opacity[2], st.emission[0], st.emission[1],
                    st.emission[2]);
        // Each channel keeps the share of light that the hit lets through: opacities 0.5 and then
        // 0.2 leave 1 * 0.5 * 0.8 = 0.4.
        T = {T.r * (1 - st.opacity[0]), T.g * (1 - st.opacity[1]), T.b * (1 - st.opacity[2])};
    }
    std::printf("samples: %lld\n", static_cast<long long>(shader.samples.load()));
    std::printf("transmittance: (%.9g, %.9g, %.9g)\n", T.r, T.g, T.b);
    return 0;
}

// Ties the command's name and help to the lambda that binds options to Args and to run(), whose
// return value reports the outcome.
const Command<Args> kCommand{
    "fluid march", "march one grid-space ray through the shader",
    "Marches the ray OX,OY,OZ,DX,DY,DZ,TMIN,TMAX (grid space, cells) and prints one line\n"
    "per hit, then the grid samples taken and the transmittance (the product of 1 - opacity\n"
    "over the hits). Without --shading the state is a shadow state. Jitter is off unless\n"
    "--jitter, the light cache unless --cache; diffuse is on whenever slot 2 is bound.\n",
    [](CLI::App& app, Args& args) {
        addGridInputOptions(app, args.grid);
        app.add_option("--ray", args.ray, "the ray and its interval")
            ->type_name("OX,OY,OZ,DX,DY,DZ,TMIN,TMAX")
            ->required();
        app.add_flag("--shading", args.shading, "a shading state (colour), not a shadow state");
        app.add_flag("--jitter", args.jitter, "jitter the sample lattice");
        app.add_flag("--cache", args.cache, "light from the grid light cache");
        app.add_option("--sampler", args.sampler, "box, linear or spherical")->type_name("KIND");
    },
    run};

} // namespace

} // namespace kovatool
