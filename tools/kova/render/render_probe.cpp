// kova render probe: what a GLSL shader's natives would see at one camera sample of a
// "kova-render-scene" file: the hit, the camera view, the sample block and its random numbers,
// each light's evaluation, the irradiance, the metres scale and the camera's field of view.
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/render_sequence.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "tools/kova/command.h"
#include "tools/kova/render/render_scene_probe.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils;

struct Args {
    std::string scene;
    // Stays text until probe can check it against the scene's size.
    std::string pixel;
    int sample = 0;
    bool json = false;
};

int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova render: %s\n", message.c_str());
    return 1;
}

// Collects what a light hands the surface: answers the light colour (so the evaluation's mean
// is the mean colour) and sums the directions.
class LightCollector final : public BRDFSampler {
public:
    // The direction is summed on each call, but a colour is returned only when the diffuse flag is
    // set, so other evaluations add none.
    Color eval(const KovaContext&, const Vector& dir, Color& lightColor, Color&, float,
               int flags) override {
        directions = directions + dir;
        return (flags & kEvalDiffuse) ? lightColor : Color();
    }
    Vector directions;
};

// X,Y as two whole numbers; false for anything else.
bool parsePixel(const std::string& text, int& x, int& y) {
    // A second comma needs no test of its own: it lands in the Y part, where the digit check
    // rejects it.
    const size_t comma = text.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    auto whole = [](const std::string& t, int& out) {
        // Nine digits at most, since 999999999 still fits an int and atoi has no defined result on
        // overflow. Digits alone pass, so -1 or a space after the comma is refused and the results
        // cannot be negative.
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        out = std::atoi(t.c_str());
        return true;
    };
    return whole(text.substr(0, comma), x) && whole(text.substr(comma + 1), y);
}

// Nine significant digits are enough to read a float back unchanged; a double may lose some of its
// digits.
std::string num(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", v + 0.0); // -0 prints as 0
    return text;
}

// "a b c" for text, "[a, b, c]" for JSON.
std::string list(const std::vector<double>& values, bool json) {
    std::string s = json ? "[" : "";
    for (size_t i = 0; i < values.size(); ++i) {
        s += (i ? (json ? ", " : " ") : "") + num(values[i]);
    }
    return json ? s + "]" : s;
}

// These overloads widen each component to double, so list and num need one version for floats and
// doubles alike.
std::vector<double> of(const Vector& v) {
    return {v.x, v.y, v.z};
}
std::vector<double> of(const Color& c) {
    return {c.r, c.g, c.b};
}
std::vector<double> of(const DVector& v) {
    return {v.x, v.y, v.z};
}

// One light's result at the hit; both fields keep their defaults when the ray misses.
struct LightAnswer {
    Color colour;
    Vector direction;
};

// Replays one camera sample on a single thread and prints what it finds. The checks come before
// the renderer is changed, so an early return has nothing to undo; after them the order is view,
// sequence, thread, context, sample, trace, and the later steps read the traced context.
int probe(const Args& args, KovaRenderer& renderer, const RenderCamera& camera,
          const RenderSceneDesc& desc) {
    int x = 0, y = 0;
    if (!parsePixel(args.pixel, x, y)) {
        return fail("--pixel " + args.pixel + ": expected X,Y");
    }
    // Pixels count from 0, so a picture 640 wide takes 0..639; parsePixel has already ruled out
    // negatives.
    if (x >= desc.width || y >= desc.height) {
        return fail("--pixel " + args.pixel + ": outside the " + std::to_string(desc.width) + "x" +
                    std::to_string(desc.height) + " picture");
    }
    if (args.sample < 0 || args.sample >= desc.spp) {
        return fail("--sample " + std::to_string(args.sample) + ": expected 0.." +
                    std::to_string(desc.spp - 1) + " (the scene takes " + std::to_string(desc.spp) +
                    " samples a pixel)");
    }
    // The view is set first because CameraView::from reads it when the sequence is built.
    renderer.view = camera.view();
    renderer.settings.renderThreads = 1;
    RenderSequenceData sequence(renderer, CameraView::from(renderer.view, renderer.originOffset,
                                                           renderer.region, renderer.frameNumber,
                                                           renderer.frameTime));
    // The renderer points at a local object from here on, so the pointer has to be cleared before
    // returning.
    renderer.renderSequence = &sequence;
    KovaThreadData thread(0, 0);
    KovaContext* ctx = thread.acquireContext(false);
    ctx->init(&thread, &renderer);
    startCameraSample(*ctx, camera, x, y, args.sample, desc.spp);
    ctx->trace();

    uint32_t state[8];
    // One init serves the three dimensions: each value is drawn from the same state with its own
    // dimension index.
    renderer.sampleGenerator().init(ctx->superSamples, 2, state);
    const std::vector<double> random = {renderer.sampleGenerator().value(state, 0),
                                        renderer.sampleGenerator().value(state, 1),
                                        renderer.sampleGenerator().value(state, 2)};
    std::vector<LightAnswer> lights;
    // Without a light manager the list stays empty and the text output says lights 0.
    if (CoreLightIntegrator* manager = renderer.lightManager()) {
        for (int i = 0; i < manager->count(); ++i) {
            LightAnswer a;
            if (ctx->hasHit) {
                // A fresh collector for each light keeps one light's directions out of the next
                // one's sum.
                LightCollector collector;
                manager->evaluate(*manager->get(i), a.colour, *ctx, collector, 0, 1.0f);
                const Vector d = collector.directions;
                const float len = std::sqrt(dot(d, d));
                // The sum is scaled to unit length: (0, 0, 4) gives (0, 0, 1). Opposed directions,
                // or no call at all, can leave a zero sum, which is kept as it is instead of
                // dividing by zero.
                a.direction = len > 0.0f ? d * (1.0f / len) : d;
            }
            // Pushed on a miss as well, so the index in the output matches the manager's index.
            lights.push_back(a);
        }
    }
    // A miss has no surface point to evaluate at, so the irradiance is then a default Color.
    const Color irradiance =
        ctx->hasHit ? renderer.globalLights.evalIndirect(*ctx, AColor{1, 1, 1, 1}, 0) : Color();
    // May be null; the text output then says none and the JSON null.
    const auto* scale =
        static_cast<const MetersScaleRecord*>(renderer.getInterfaceByID(MetersScaleRecord::kId));
    CameraDescription description;
    static_cast<CameraDescriptionInterface*>(
        renderer.getInterfaceByID(CameraDescriptionInterface::kId))
        ->describeCamera(description, 0.0);
    const int pair[2] = {ctx->superSamples[0], ctx->superSamples[1]};

    const CameraView& v = sequence.view;
    const bool j = args.json;
    std::vector<double> r1;
    // Flattened row by row: the first three numbers are the first row.
    for (const Vector& row : v.R1) {
        r1.insert(r1.end(), {row.x, row.y, row.z});
    }
    const std::vector<double> margins = {double(v.margins[0]), double(v.margins[1]),
                                         double(v.margins[2]), double(v.margins[3])};
    if (!j) {
        // On a miss the hit fields are replaced with zero or default vectors, so values left in
        // the context are not printed as a hit.
        std::printf("hit %s distance %s point %s normal %s geometric %s\n",
                    ctx->hasHit ? "yes" : "no", num(ctx->hasHit ? ctx->hitDist : 0.0).c_str(),
                    list(of(ctx->hasHit ? ctx->hitPoint : Vector()), j).c_str(),
                    list(of(ctx->hasHit ? ctx->shadingNormal : Vector()), j).c_str(),
                    list(of(ctx->hasHit ? ctx->geomNormal : Vector()), j).c_str());
        std::printf("camera R1 %s T1 %s O %s near %s far %s size %d %d projection %d aspect %s "
                    "margins %s\n",
                    list(r1, j).c_str(), list(of(v.T1), j).c_str(), list(of(v.O), j).c_str(),
                    num(v.nearPlane).c_str(), num(v.farPlane).c_str(), v.W, v.H, v.projection,
                    num(v.pixelAspect).c_str(), list(margins, j).c_str());
        std::printf("supersample %d %d\n", pair[0], pair[1]);
        std::printf("random %s\n", list(random, j).c_str());
        std::printf("lights %zu\n", lights.size());
        for (size_t i = 0; i < lights.size(); ++i) {
            std::printf("light %zu colour %s direction %s\n", i,
                        list(of(lights[i].colour), j).c_str(),
                        list(of(lights[i].direction), j).c_str());
        }
        std::printf("irradiance %s\n", list(of(irradiance), j).c_str());
        std::printf("metres %s\n", scale ? num(scale->metersScale).c_str() : "none");
        std::printf("fov %s\n", num(description.fieldOfView).c_str());
    } else {
        // The object is put together by hand without escaping, since it holds fixed keys, numbers,
        // booleans and null.
        std::string s =
            "{\"hit\": {\"hit\": " + std::string(ctx->hasHit ? "true" : "false") +
            ", \"distance\": " + num(ctx->hasHit ? ctx->hitDist : 0.0) +
            ", \"point\": " + list(of(ctx->hasHit ? ctx->hitPoint : Vector()), j) +
            ", \"normal\": " + list(of(ctx->hasHit ? ctx->shadingNormal : Vector()), j) +
            ", \"geometric\": " + list(of(ctx->hasHit ? ctx->geomNormal : Vector()), j) + "}";
        s += ", \"camera\": {\"R1\": " + list(r1, j) + ", \"T1\": " + list(of(v.T1), j) +
             ", \"O\": " + list(of(v.O), j) + ", \"near\": " + num(v.nearPlane) +
             ", \"far\": " + num(v.farPlane) +
             ", \"size\": " + list({double(v.W), double(v.H)}, j) +
             ", \"projection\": " + std::to_string(v.projection) +
             ", \"aspect\": " + num(v.pixelAspect) + ", \"margins\": " + list(margins, j) + "}";
        s += ", \"supersample\": " + list({double(pair[0]), double(pair[1])}, j);
        s += ", \"random\": " + list(random, j);
        s += ", \"lights\": [";
        for (size_t i = 0; i < lights.size(); ++i) {
            s += (i ? ", " : "") + std::string("{\"colour\": ") + list(of(lights[i].colour), j) +
                 ", \"direction\": " + list(of(lights[i].direction), j) + "}";
        }
        s += "], \"irradiance\": " + list(of(irradiance), j);
        s += ", \"metres\": " + (scale ? num(scale->metersScale) : std::string("null"));
        s += ", \"fov\": " + num(description.fieldOfView) + "}";
        std::printf("%s\n", s.c_str());
    }
    // The context goes back to its thread before the thread releases what is outstanding, and both
    // happen while the sequence still exists.
    thread.releaseContext(ctx);
    thread.releaseOutstanding();
    // The sequence ends with this function, while the renderer belongs to the caller.
    renderer.renderSequence = nullptr;
    return 0;
}

// probeRenderScene supplies the renderer, camera and description to the callback, and its result
// becomes the command's result.
int run(const Args& args) {
    return probeRenderScene(args.scene, [&](KovaRenderer& renderer, const RenderCamera& camera,
                                            const RenderSceneDesc& desc) {
        return probe(args, renderer, camera, desc);
    });
}

const Command<Args> kCommand{
    "render probe", "print what a GLSL shader's natives would see at one pixel of a scene",
    "Reads SCENE (a kova-render-scene file, built as `kova render scene` builds it), traces\n"
    "the camera ray of pixel X,Y at sample N (default 0) and prints, one line each: the hit\n"
    "(distance, point, shading and geometric normal), the camera view (R1, T1, the origin\n"
    "offset O, near, far, size, projection, pixel aspect, region margins), the super-sample\n"
    "pair, the sample generator's values of dimensions 0, 1 and 2, the lights with each one's\n"
    "mean colour and mean direction, the irradiance, the metres scale (or none) and the\n"
    "camera's field of view, numbers to 9 significant digits; --json prints the same as one\n"
    "object.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("SCENE", args.scene, "the scene file")->required();
        app.add_option("--pixel", args.pixel, "the pixel, from the top left")
            ->required()
            ->type_name("X,Y");
        // The upper bound depends on the scene, so probe checks the value once the scene has been
        // read.
        app.add_option("--sample", args.sample, "the sample index, below the scene's spp")
            ->type_name("N");
        app.add_flag("--json", args.json, "print one JSON object");
    },
    run};

} // namespace

} // namespace kovatool
