// kova fluid sample: grid samples through the volume shader, or the sampler table's kernel alone.
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_grid_input.h"

#include "fluid/volume/sampling_kernels.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TrnVolume;

// Raw option text; run parses and checks the strings, so an empty one means the option was not
// given.
struct Args {
    GridInputOptions grid;
    std::string sampler = "linear";
    std::string wrap;
    std::string request;
    bool remap = false;
    std::vector<std::string> at;
    bool kernelOnly = false;
    std::string mask;
    float time = 0.0f;
    std::string open, close;
};

// Flushes stdout first so that lines already printed come out ahead of the message when both
// streams share a terminal or file. The 1 returned becomes run's result.
int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid sample: %s\n", message.c_str());
    return 1;
}

// Takes exactly twelve numbers and copies them in the matrix's own float order, the three axes and
// then the translation. On a parse failure out is left as it was.
bool parseTM(const std::string& text, GridTM& out) {
    std::vector<float> v;
    if (!parseFloatList(text, v, 12)) {
        return false;
    }
    for (int i = 0; i < 12; ++i) {
        out.floats()[i] = v[size_t(i)];
    }
    return true;
}

// Checks the sampler, wrap and points before the grid is loaded, so a mistyped option is reported
// without waiting for the load. The transforms are set next, ahead of any sampling, and then
// either the bare kernel or the full shader handles each point.
int run(const Args& args) {
    logToStderr();
    int kind = -1;
    const char* names[] = {"box", "linear", "spherical"};
    for (int i = 0; i < 3; ++i) {
        // Keeps the index of the matching name and otherwise leaves kind alone, so an unknown name
        // ends as -1. The index is used as it stands to pick the kernel, so the order of names
        // matters.
        kind = args.sampler == names[i] ? i : kind;
    }
    if (kind < 0) {
        usageError("--sampler '" + args.sampler + "' must be box, linear or spherical");
    }
    int wrap = 0;
    for (char c : args.wrap) {
        if (c < 'x' || c > 'z') {
            usageError("--wrap '" + args.wrap + "' takes the letters x, y and z");
        }
        // One bit per axis, x lowest: "xz" gives 1 | 4 = 5. Repeated letters change nothing, and
        // an empty string leaves 0, no wrapping.
        wrap |= 1 << (c - 'x');
    }
    std::vector<Vector> points;
    for (const std::string& a : args.at) {
        std::vector<float> v;
        if (!parseFloatList(a, v, 3)) {
            usageError("--at '" + a + "' must be three numbers X,Y,Z");
        }
        points.push_back({v[0], v[1], v[2]});
    }
    GridInput input;
    std::string error;
    if (!loadGridInput(args.grid, input, error)) {
        return failure(error);
    }
    VolumeShader shader;
    if (!applyGridInput(args.grid, input, shader, error)) {
        return failure(error);
    }
    if (!args.open.empty() || !args.close.empty()) {
        GridTM open, close;
        // When only one of the two is given it serves for both ends of the shutter, so the grid
        // stands still. The outer test guarantees that at least one has text.
        if (!parseTM(args.open.empty() ? args.close : args.open, open) ||
            !parseTM(args.close.empty() ? args.open : args.close, close)) {
            usageError("--open and --close take twelve numbers: three axes, then the translation");
        }
        shader.setTransforms(open, close, GridTM::identity());
        GridTM w, g;
        shader.worldToGridTMAt(args.time, w);
        shader.gridToWorldTMAt(args.time, g);
        auto print = [](const char* name, const GridTM& m) {
            std::printf("%s:", name);
            for (int i = 0; i < 12; ++i) {
                std::printf(" %.9g", m.floats()[i]);
            }
            std::printf("\n");
        };
        print("world to grid", w);
        print("grid to world", g);
    }
    if (args.kernelOnly) {
        std::vector<float> m;
        // Without --mask the first mask has bits 0 to 6 set, one for each of the seven entries of
        // values, and the second is empty.
        uint32_t first = 0x7f, second = 0;
        if (!args.mask.empty()) {
            if (!parseFloatList(args.mask, m, 2)) {
                usageError("--mask '" + args.mask + "' must be A,B");
            }
            // The masks are read as decimal floats, which hold whole numbers exactly up to
            // 16777216; a fraction is dropped by the conversion.
            first = uint32_t(m[0]);
            second = uint32_t(m[1]);
        }
        for (const Vector& p : points) {
            float values[7];
            for (float& v : values) {
                v = -1e30f; // a marker: entries the kernel leaves alone
            }
            const float q[3] = {p.x, p.y, p.z};
            // The table has eight entries per sampler kind, one for each combination of wrapped
            // axes. Spherical (2) with "xz" (5) picks entry 2 * 8 + 5 = 21. The call reads the
            // channels directly, so neither --time nor --request plays a part here.
            channelSamplerTable[kind * 8 + wrap](shader.channels, q, values, 7, first, second,
                                                 kSlotTransparency);
            std::printf("kernel (%.9g, %.9g, %.9g):", p.x, p.y, p.z);
            for (float v : values) {
                // An exact comparison works because the marker is the same float constant that was
                // stored above.
                if (v == -1e30f) {
                    std::printf(" -");
                } else {
                    std::printf(" %.9g", v);
                }
            }
            std::printf("\n");
        }
        return 0;
    }
    int request = 0;
    if (!args.request.empty()) {
        char* end = nullptr;
        // Base 16 also accepts a leading 0x. The parse stops at the first character that is no hex
        // digit, so anything left at end means the text was not wholly a number.
        request = int(std::strtol(args.request.c_str(), &end, 16));
        if (*end) {
            usageError("--request '" + args.request + "' must be hexadecimal");
        }
    } else {
        for (int i = 0; i < 7; ++i) {
            // Asks for every bound slot by its bit: slots 0 and 2 bound give 1 | 4 = 5. The
            // --remap flag acts on this default only; an explicit --request carries its own bits.
            request |= shader.channels[i].present ? (1 << i) : 0;
        }
        request |= args.remap ? 0 : kReqNoRemap;
    }
    // The shader takes the wrap axes inside the request, in bits 17 to 19, so they are added to an
    // explicit request too. "xz" becomes 5 << 17 = 0xa0000.
    request |= wrap << 17;
    for (const Vector& p : points) {
        SampleResult r;
        shader.sample(p, r, request, nullptr, args.time, kind);
        std::printf("sample (%.9g, %.9g, %.9g): values", p.x, p.y, p.z);
        for (float v : r.values) {
            std::printf(" %.9g", v);
        }
        std::printf(", point (%.9g, %.9g, %.9g), uvw (%.9g, %.9g, %.9g)\n", r.point.x, r.point.y,
                    r.point.z, r.uvw.x, r.uvw.y, r.uvw.z);
    }
    return 0;
}

const Command<Args> kCommand{
    "fluid sample", "grid samples through the volume shader",
    "Samples the grid at each --at point (grid space, cells) through the shader with the\n"
    "request (default: every bound slot among 0-6, without the source remaps unless --remap)\n"
    "and prints the seven values, the sample point and its texture coordinates.\n"
    "--kernel-only calls the sampler table's kernel directly with the masks of --mask and\n"
    "prints '-' for entries it did not write. --open and --close set the shutter transforms\n"
    "(twelve numbers each) and print them at --time.\n",
    [](CLI::App& app, Args& args) {
        addGridInputOptions(app, args.grid);
        app.add_option("--sampler", args.sampler, "box, linear or spherical")->type_name("KIND");
        app.add_option("--wrap", args.wrap, "the axes that wrap")->type_name("xyz");
        app.add_option("--request", args.request, "the request bits")->type_name("HEX");
        app.add_flag("--remap", args.remap, "apply the source remaps");
        app.add_option("--at", args.at, "a grid point")->type_name("X,Y,Z");
        app.add_flag("--kernel-only", args.kernelOnly, "the kernel alone");
        app.add_option("--mask", args.mask, "the kernel's two masks")->type_name("A,B");
        app.add_option("--time", args.time, "the shutter time")->type_name("T");
        app.add_option("--open", args.open, "world to grid at shutter open")->type_name("TM");
        app.add_option("--close", args.close, "world to grid at shutter close")->type_name("TM");
    },
    run};

} // namespace

} // namespace kovatool
