// kova fluid displace: the displacement preparation of a grid with a displacement map, and a
// picture of the displaced grid.
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/fluid/fluid_grid_input.h"
#include "tools/kova/fluid/fluid_render_view.h"

#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/memory_tracker.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TrnVolume;

// Holds the options as typed. Strings stay unparsed until run checks them, and an empty out means
// that no picture is asked for.
struct Args {
    GridInputOptions grid;
    int displ2d = 1;
    std::string map6;
    std::string out;
    std::string size = "128,128";
    int threads = 1;
};

// Hashes a lattice point to a repeatable value, so neighbouring cells agree on the corners they
// share. Negative coordinates wrap modulo 2^32 in the casts, which is well defined. The low 16
// bits of the hash become the result: 0 gives -1 and 65535 gives 65535 / 32767.5 - 1 = 1.
float lattice(int64_t x, int64_t y, int64_t z, uint32_t salt) {
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u ^
                 salt * 2654435761u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return float(h & 0xffffu) / 32767.5f - 1.0f;
}

// Value noise of period 4 cells, -1 .. 1, one independent field per component.
float noise(const Vector& p, uint32_t salt) {
    // One lattice step covers 4 units of p. At p.x = 6, q is 1.5, so the cell is 1 and the
    // fraction 0.5.
    const float q[3] = {p.x * 0.25f, p.y * 0.25f, p.z * 0.25f};
    int64_t c[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        // An infinite or nan coordinate falls back to cell 0 with fraction 0, because converting
        // such a float to int64_t is undefined.
        const float fl = std::isfinite(q[a]) ? std::floor(q[a]) : 0.0f;
        c[a] = int64_t(fl);
        f[a] = std::isfinite(q[a]) ? q[a] - fl : 0.0f;
    }
    float v = 0.0f;
    // Blends the 8 corners of the cell. Bits 0, 1 and 2 of k pick the upper corner along x, y and
    // z, weighted by f, or else the lower one, weighted by 1 - f. The weights add up to 1, so the
    // blend stays within the range of lattice.
    for (int k = 0; k < 8; ++k) {
        float w = 1.0f;
        for (int a = 0; a < 3; ++a) {
            w *= (k >> a) & 1 ? f[a] : 1.0f - f[a];
        }
        v += w * lattice(c[0] + (k & 1), c[1] + ((k >> 1) & 1), c[2] + (k >> 2), salt);
    }
    return v;
}

// The shader with map 6: a constant colour or noise.
class DisplaceShader : public VolumeShader {
public:
    AColor& evalTexmap(AColor& out, int map, const Vector& uvw, const Vector& p) const override {
        if (map != kMapDisplacement) {
            return VolumeShader::evalTexmap(out, map, uvw, p);
        }
        // The salts 1, 2 and 3 give x, y and z different fields. The value depends on p alone, not
        // on uvw, so a point gets the same vector at each call.
        out = useNoise ? AColor{noise(p, 1), noise(p, 2), noise(p, 3), 1.0f} : constant;
        return out;
    }
    // Must agree with evalTexmap, which answers this one map itself and leaves the others to the
    // base class.
    bool hasTexmap(int map) const override { return map == kMapDisplacement; }
    bool useNoise = false;
    // Read only while useNoise is false; run fills it from CONSTANT:R,G,B.
    AColor constant;
};

// Flushes stdout first, so that results already printed come before the error when both streams go
// to one place. The returned 1 is meant to be passed on as the result of run.
int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid displace: %s\n", message.c_str());
    return 1;
}

int run(const Args& args) {
    logToStderr();
    DisplaceShader shader;
    if (args.map6 == "NOISE") {
        shader.useNoise = true;
    } else {
        std::vector<float> c;
        // Tests for the prefix, then parses what follows its 9 characters: CONSTANT:0,0,1 leaves
        // 0,0,1. The code relies on usageError not returning, since c[0] to c[2] are read next and
        // c may be shorter.
        if (args.map6.rfind("CONSTANT:", 0) != 0 || !parseFloatList(args.map6.substr(9), c, 3)) {
            usageError("--map6 '" + args.map6 + "' must be CONSTANT:R,G,B or NOISE");
        }
        shader.constant = {c[0], c[1], c[2], 1.0f};
    }
    if (args.displ2d < 0 || args.displ2d > 3) {
        usageError("--displ2d must be 0, 1, 2 or 3");
    }
    ViewOptions view;
    setViewSize("--size", args.size, view);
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
    // Set ahead of applyGridInput, so that a --set of surfLevel replaces this default.
    shader.params.surfLevel = 0.5f; // the synthetic grids' smoke runs from 0 to 1
    // Channels have to be in their slots before prepareForLooking, which derives flags from the
    // slots present. The empty sampler name keeps the sampler setting as it is.
    if (!applyGridInput(args.grid, input, shader, error) ||
        !prepareForLooking(args.grid, "", false, false, shader, error)) {
        return failure(error);
    }
    // Has to follow prepareForLooking, which turns this flag on when --flags is absent.
    shader.flags &= ~kVolFlagVolumetric;
    shader.params.displ2d = args.displ2d;
    // Without a channel in the surface slot, the smoke serves as the surface source, so a plain
    // synthetic grid can be displaced with no --bind.
    if (!shader.channels[kSlotSurface].present && shader.channels[kSlotTransparency].present) {
        shader.channels[kSlotSurface].share(shader.channels[kSlotTransparency]);
    }
    QuietPoolOutput quiet;
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    // The global manager now points at a local object, so it must be released before run returns
    // and pool is destroyed.
    TRNUtils::setGlobalThreadManager(&pool);
    const auto start = std::chrono::steady_clock::now();
    const bool aborted = shader.prepareDisplacement(false);
    // The end time is taken before the pool is released, so the figure covers prepareDisplacement
    // alone. The cast drops fractions: 1.9 ms prints as 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    TRNUtils::releaseGlobalThreadManager();
    std::printf("displacement: levels 1, flag 0x20 %s, ms %lld%s\n",
                shader.flags & kVolFlagDisplaced ? "set" : "clear", static_cast<long long>(ms),
                aborted ? ", aborted" : "");
    // Without --out the printed line is the whole result, and no rendering is done.
    if (args.out.empty()) {
        return 0;
    }
    const ViewResult result = renderView(shader, view);
    const std::vector<uint8_t> bytes = toSrgb8(result.rgb);
    // An empty string from the writer means success; otherwise it holds the reason, which is
    // reported with the file name.
    const std::string failed =
        writePngBytes(args.out.c_str(), view.width, view.height, 3, bytes.data());
    if (!failed.empty()) {
        return failure(args.out + ": " + failed);
    }
    std::printf("wrote %s: %d x %d, mean transmittance %.6g\n", args.out.c_str(), view.width,
                view.height, result.meanTransmittance);
    return 0;
}

const Command<Args> kCommand{
    "fluid displace", "the displacement preparation of a grid",
    "Prepares the render-time displacement of the grid (the surface source is slot 3, else the\n"
    "smoke, at surfLevel 0.5 unless --set says otherwise) with texture map 6 a constant\n"
    "vector or value noise, and prints whether flag 0x20 (displacement prepared) is set.\n"
    "--displ2d picks the kind: 0 along the gradient, 1 the smoothed surface normals, 2 the\n"
    "inverse vector map, 3 the texture's vector. --out renders the displaced grid's\n"
    "transmittance along +z.\n",
    [](CLI::App& app, Args& args) {
        // The options write straight into the fields of args, so an option that is left out keeps
        // the default from the struct.
        addGridInputOptions(app, args.grid);
        app.add_option("--displ2d", args.displ2d, "the displacement kind, 0 to 3")->type_name("K");
        app.add_option("--map6", args.map6, "texture map 6")
            ->type_name("CONSTANT:R,G,B|NOISE")
            ->required();
        app.add_option("--out", args.out, "a PNG of the displaced grid")->type_name("FILE.png");
        app.add_option("--size", args.size, "the picture's width and height")->type_name("W,H");
        app.add_option("--threads", args.threads, "render threads")->type_name("N");
    },
    run};

} // namespace

} // namespace kovatool
