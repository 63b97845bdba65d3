// kova fluid segment: copies of one grid placed in the world, one segment shaded through them
// all in distance order.
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_grid_input.h"
#include "tools/kova/fluid/fluid_render_view.h"

#include "fluid/volume/segment_shading.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TrnVolume;

// The coordinates stay as text until run parses them; an empty sampler is passed on as it is to
// prepareForLooking.
struct Args {
    GridInputOptions grid;
    std::vector<std::string> volumes;
    std::string from, to;
    bool alpha = false;
    int strata = 0;
    bool trace = false;
    std::string sampler;
};

// Lists every composited sample, the volume and its distance, when --trace asks for it.
class TracingIlluminator : public DirectionalIlluminator {
public:
    using DirectionalIlluminator::DirectionalIlluminator;
    // The untyped part must point to a MarchState. Its shader is looked up by address in the list,
    // so the number printed is the position of the --volume option, from 0, or -1 for a shader
    // that is not listed.
    void segmentSampleHook(Color& c, void* part) override {
        if (!trace) {
            return;
        }
        const auto* p = static_cast<const MarchState*>(part);
        int v = -1;
        for (size_t i = 0; i < shaders->size(); ++i) {
            if ((*shaders)[i] == p->shader) {
                v = int(i);
            }
        }
        std::printf("sample %d: volume %d, t %.9g\n", count++, v, double(p->ray.tmin));
    }
    // Borrowed from run, which must set it before trace is turned on, since the hook reads it
    // without a null test.
    const std::vector<const VolumeShader*>* shaders = nullptr;
    bool trace = false;
    int count = 0;
};

// Flushes stdout before writing the message, so any trace lines already printed keep their place
// ahead of it.
int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid segment: %s\n", message.c_str());
    return 1;
}

// Builds one shader per --volume, all fed from a single loaded input, then shades the segment once
// through the whole list. The input and the shaders stay alive until the shading is done because
// they are locals of this function.
int run(const Args& args) {
    logToStderr();
    std::vector<float> p0, p1;
    if (!parseFloatList(args.from, p0, 3) || !parseFloatList(args.to, p1, 3)) {
        usageError("--from and --to must be three numbers X,Y,Z");
    }
    if (args.volumes.empty()) {
        usageError("at least one --volume TX,TY,TZ[,S] is needed");
    }
    if (args.strata < 0 || args.strata > 4096) {
        usageError("--strata must be from 0 to 4096");
    }
    GridInput input;
    std::string error;
    if (!loadGridInput(args.grid, input, error)) {
        return failure(error);
    }
    std::vector<std::unique_ptr<VolumeShader>> copies;
    std::vector<const VolumeShader*> list;
    for (const std::string& v : args.volumes) {
        std::vector<float> at;
        // Tries three numbers, then four; the size of the result tells afterwards whether a cell
        // size was given.
        if (!parseFloatList(v, at, 3) && !parseFloatList(v, at, 4)) {
            usageError("--volume '" + v + "' must be TX,TY,TZ or TX,TY,TZ,S");
        }
        const float s = at.size() > 3 ? at[3] : 1.0f;
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // sizes. The value is divided by below.
        if (!(s > 0.0f)) {
            usageError("--volume '" + v + "': the cell size must be above 0");
        }
        auto shader = std::make_unique<VolumeShader>();
        for (int c = 0; c < 3; ++c) {
            shader->params.simpleColor[c] = 0.8f;
        }
        if (!applyGridInput(args.grid, input, *shader, error) ||
            !prepareForLooking(args.grid, args.sampler, false, false, *shader, error)) {
            return failure(error);
        }
        GridTM w2g;
        for (int k = 0; k < 3; ++k) {
            w2g.axis[k] = Vector{};
            // The transform maps world to grid, the inverse of the placement: grid = (world - T) /
            // S. With T = 10 and S = 2 the scale is 0.5 and the translation -5, so world 14 lands
            // at 14 * 0.5 - 5 = 2 cells.
            w2g.axis[k][k] = 1.0f / s;
        }
        w2g.t = Vector{at[0], at[1], at[2]} * (-1.0f / s);
        // The same matrix at shutter open and close keeps the copy still.
        shader->setTransforms(w2g, w2g, GridTM::identity());
        if (args.trace) {
            shader->flags |= kVolFlagSegmentLighting;
        }
        // The raw pointer stays valid when the owner is moved into copies and when that vector
        // grows, since only the unique_ptr moves and not the shader. Pushing in option order is
        // what lets the trace number the volumes.
        list.push_back(shader.get());
        copies.push_back(std::move(shader));
    }
    // The first copy is the shader the light's shadow rays use, whichever volume is being lit. The
    // check for an empty --volume list above makes front() valid.
    TracingIlluminator il(copies.front().get(), {0.4f, 1.0f, 0.3f}, 1.0f);
    il.shaders = &list;
    il.trace = args.trace;
    float colour[3] = {0, 0, 0}, alpha[3] = {0, 0, 0};
    // A null colour pointer asks for the transparency alone, in which case the colour printed
    // below keeps its initial zeros. The volumes come from the explicit list, with no instance
    // tree given.
    const int parts = VolumeInstancesTree::shadeSegment(
        nullptr, {p0[0], p0[1], p0[2]}, {p1[0], p1[1], p1[2]}, args.alpha ? nullptr : colour, alpha,
        &il, 0.0f, list.data(), int(list.size()), false, 1.0f, args.strata);
    std::printf("segment: parts %d, colour (%.9g, %.9g, %.9g), alpha (%.9g, %.9g, %.9g)\n", parts,
                double(colour[0]), double(colour[1]), double(colour[2]), double(alpha[0]),
                double(alpha[1]), double(alpha[2]));
    return 0;
}

const Command<Args> kCommand{
    "fluid segment", "one segment shaded through copies of a grid",
    "Places a copy of the grid at each --volume (its corner's world position, one cell per\n"
    "world unit or S units per cell), shades the world segment --from .. --to through all of\n"
    "them in distance order and prints the parts, the colour and the alpha; --alpha asks for\n"
    "the transparency (shadow) instead, --strata N for N stochastic strata, --trace lists\n"
    "every composited sample.\n",
    [](CLI::App& app, Args& args) {
        addGridInputOptions(app, args.grid);
        app.add_option("--volume", args.volumes, "a copy of the grid")->type_name("TX,TY,TZ[,S]");
        app.add_option("--from", args.from, "the segment's start")->required()->type_name("X,Y,Z");
        app.add_option("--to", args.to, "the segment's end")->required()->type_name("X,Y,Z");
        app.add_flag("--alpha", args.alpha, "the transparency only");
        app.add_option("--strata", args.strata, "stochastic strata (0: full accumulation)")
            ->type_name("N");
        app.add_flag("--trace", args.trace, "list every sample");
        app.add_option("--sampler", args.sampler, "box, linear or spherical")->type_name("KIND");
    },
    run};

} // namespace

} // namespace kovatool
