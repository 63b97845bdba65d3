// kova fluid shader: a volume shader's state after the grid input, one sample's colour and
// opacity, and the fast exponential.
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_grid_input.h"

#include "fluid/volume/fast_math.h"
#include "fluid/volume/volume_shader.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace TrnVolume;

// An empty value means no sample was asked for. A non-empty fastexp replaces the whole shader
// report, and step matters only together with value.
struct Args {
    GridInputOptions grid;
    std::string value; // V0,...,V6
    float step = 1.0f;
    std::vector<std::string> fastexp;
};

// Flushes stdout first so that facts already printed appear before the error when both streams go
// to one terminal or file. The returned 1 is what run hands back.
int failure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid shader: %s\n", message.c_str());
    return 1;
}

void printColor(const char* what, const Color& c, const char* tail = "") {
    // Nine significant digits are enough to read a float back exactly, so two printed colours can
    // be compared by value.
    std::printf("%s: (%.9g, %.9g, %.9g)%s\n", what, c.r, c.g, c.b, tail);
}

int run(const Args& args) {
    // Handled before any loading, so this mode builds no shader and leaves the grid options
    // unread.
    if (!args.fastexp.empty()) {
        for (const std::string& x : args.fastexp) {
            char* end = nullptr;
            const float v = std::strtof(x.c_str(), &end);
            // strtof stops at the first character it cannot use, so "1.5x" leaves end on the x and
            // is refused. The empty string needs its own test: end would sit on the terminator and
            // the text would pass as 0.
            if (x.empty() || *end) {
                usageError("--fastexp '" + x + "' is not a number");
            }
            std::printf("fastExp(%.9g) = %.9g\n", v, fastExp(v));
        }
        return 0;
    }
    // Has to precede loadGridInput, so that log lines written while loading stay out of the facts
    // on stdout.
    logToStderr();
    GridInput input;
    std::string error;
    if (!loadGridInput(args.grid, input, error)) {
        return failure(error);
    }
    VolumeShader shader;
    if (!applyGridInput(args.grid, input, shader, error)) {
        return failure(error);
    }
    std::printf("flags: 0x%08x\n", shader.flags);
    std::printf("ray visibility: %u\n", shader.rayVisibility);
    std::printf("grid size: %d %d %d\n", shader.gridSize[0], shader.gridSize[1],
                shader.gridSize[2]);
    Vector lo, hi;
    shader.box(lo, hi);
    std::printf("box: (%.9g, %.9g, %.9g)-(%.9g, %.9g, %.9g)\n", lo.x, lo.y, lo.z, hi.x, hi.y, hi.z);
    std::printf("light cache: %s\n", shader.lightCache ? "yes" : "no");
    if (!args.value.empty()) {
        std::vector<float> v;
        // The copy below reads v[0] to v[6], so the list's length has to be settled here.
        if (!parseFloatList(args.value, v, 7)) {
            usageError("--value '" + args.value + "' must be seven numbers V0,...,V6");
        }
        SampleResult r;
        for (int i = 0; i < 7; ++i) {
            r.values[i] = v[size_t(i)];
        }
        Color c;
        shader.emissionColor(c, r, args.step);
        printColor("emission", c);
        shader.diffuseColor(c, r);
        printColor("diffuse", c);
        shader.smokeOpacity(c, r, args.step);
        printColor("smoke opacity", c);
        Color f;
        // The answer only picks the word printed after the colour; f is printed either way.
        const bool matters = shader.fireOpacity(r, args.step, f);
        printColor("fire opacity", f, matters ? " matters" : " no");
    }
    return 0;
}

const Command<Args> kCommand{
    "fluid shader", "a volume shader's state, one sample's colour and opacity",
    "Builds a volume shader from the grid input and prints its state, one fact a line.\n"
    "With --value V0,...,V6 (the seven channel values of a sample) it also prints the\n"
    "sample's emission, diffuse colour, smoke opacity and fire opacity over --step.\n"
    "--fastexp X... prints the fast exponential of each value instead. The module's log\n"
    "lines go to stderr.\n",
    [](CLI::App& app, Args& args) {
        addGridInputOptions(app, args.grid);
        app.add_option("--value", args.value, "one sample's channel values")
            ->type_name("V0,...,V6");
        app.add_option("--step", args.step, "the step length of the sample, in cells")
            ->type_name("S");
        app.add_option("--fastexp", args.fastexp, "print fastExp of each value")->type_name("X");
    },
    run};

} // namespace

} // namespace kovatool
