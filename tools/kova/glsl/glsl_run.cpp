// kova glsl dump and kova glsl run: a compiled program's interpreter image, and one run of it (or
// a grid of runs drawn as a picture) on the interpreter with the tool's test natives.
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/glsl/glsl_compile.h"
#include "tools/kova/glsl/glsl_harness.h"

#include "platform/kova/glsl/glsl_image.h"
#include "shader/glsl/glvm/result_codes.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace kovatool::glsl {

namespace {

// Both commands compile one shader file and differ in what they do with the program: one prints
// its interpreter image as text, the other hands it to a test harness and executes it. The command
// line fills an argument struct, which goes to the command's run function, whose return value is
// the exit code. In a run, the options are checked first, then the shader is compiled, the harness
// built and the uniforms set, and only then does execution start. A grid reuses that one harness,
// with the uniforms set once, for each pixel.
struct DumpArgs {
    std::string file;
    int kind = 1;
};

int runDump(const DumpArgs& a) {
    Program p = compileFile(a.file, a.kind);
    if (!p)
        return 1;
    std::fputs(KUtils::glsl_image::dumpProgram(*p).c_str(), stdout);
    return 0;
}

const kovatool::Command<DumpArgs> kDump{
    "glsl dump", "print a shader's interpreter image",
    "Compiles FILE and prints its interpreter image: `image version 4 functions F globals G\n"
    "types T entry E size S`, then `global I \"NAME\" type CODE flags 0xF array N size B` for\n"
    "each global (uniforms, gl_FragColor, gl_FragDepth, the built-in arrays, the mutable\n"
    "globals), then `function I \"NAME\" params P locals L code OFFSET+SIZE` for each function\n"
    "followed by its code as `  OFFSET: MNEMONIC OPERANDS` (offsets in hexadecimal from the\n"
    "function's start, operands in decimal, masks and form bytes in hexadecimal, jumps with\n"
    "their target offset).\n",
    [](CLI::App& app, DumpArgs& a) {
        app.add_option("FILE", a.file, "the shader (GLSL source or .pfrag)")->required();
        addKindOption(app, a.kind);
    },
    runDump};

struct RunArgs {
    std::string file;
    std::vector<std::string> sets;
    std::vector<float> texcoord;
    std::vector<float> fragcoord;
    // A non-empty grid switches from the single printed run to the picture. The output path is
    // read in grid mode only, and there the coordinates come from the pixel position instead of
    // the two coordinate options.
    std::string grid;
    std::string output;
};

void printStatus(std::uint32_t status) {
    std::printf("status %u \"%s\"\n", status, glvm_detail::resultMessage(int(status)));
}

int runRun(const RunArgs& a) {
    // Zeros fill what a two-value --texcoord leaves out: 0.25,0.75 gives (0.25, 0.75, 0, 0), while
    // grid mode passes 1 as the last component.
    std::array<float, 4> texcoord{};
    std::array<float, 2> fragcoord{0.5f, 0.5f};
    if (!a.texcoord.empty()) {
        // The length check also keeps the copy below inside the four-element array.
        if (a.texcoord.size() != 2 && a.texcoord.size() != 4) {
            std::fprintf(stderr, "kova glsl: --texcoord takes U,V or U,V,S,T\n");
            return 1;
        }
        for (std::size_t i = 0; i < a.texcoord.size(); ++i)
            texcoord[i] = a.texcoord[i];
    }
    if (!a.fragcoord.empty()) {
        if (a.fragcoord.size() != 2) {
            std::fprintf(stderr, "kova glsl: --fragcoord takes X,Y\n");
            return 1;
        }
        fragcoord = {a.fragcoord[0], a.fragcoord[1]};
    }
    int width = 0, height = 0;
    if (!a.grid.empty()) {
        char tail = 0;
        // The extra %c catches trailing text, so exactly two conversions must succeed: "64x32"
        // gives 2, "64x32a" gives 3 and "64" gives 1. The upper limit bounds the buffer allocated
        // later.
        if (std::sscanf(a.grid.c_str(), "%dx%d%c", &width, &height, &tail) != 2 || width < 1 ||
            width > 4096 || height < 1 || height > 4096) {
            std::fprintf(stderr, "kova glsl: --grid '%s' is not WxH with both in 1..4096\n",
                         a.grid.c_str());
            return 1;
        }
        if (a.output.empty()) {
            std::fprintf(stderr, "kova glsl: --grid needs -o OUT.png\n");
            return 1;
        }
    }
    Program p = compileFile(a.file, KUtils::kGlslInterpreter);
    if (!p)
        return 1;
    // Ownership leaves p here, so p is null from now on and must not be used again.
    Harness h(p.release());
    if (!h.ok()) {
        std::fprintf(stderr, "kova glsl: cannot make a machine\n");
        return 1;
    }
    for (const std::string& s : a.sets) {
        // The split is at the first '=', so "tint=1,0,0" becomes the name "tint" and the text
        // "1,0,0". An empty string from either branch means success, and the first error ends the
        // command before anything has run.
        const std::size_t eq = s.find('=');
        const std::string why = eq == std::string::npos ? "--set '" + s + "' is not NAME=V[,V...]"
                                                        : h.set(s.substr(0, eq), s.substr(eq + 1));
        if (!why.empty()) {
            std::fprintf(stderr, "kova glsl: %s\n", why.c_str());
            return 1;
        }
    }
    if (a.grid.empty()) {
        const RunResult r = h.run(texcoord, fragcoord);
        std::printf("color %.9g %.9g %.9g %.9g\n", double(r.color[0]), double(r.color[1]),
                    double(r.color[2]), double(r.color[3]));
        printStatus(r.status);
        // The exit code follows endedByProgram and not a zero status, so a run can print a nonzero
        // code and still exit 0.
        return endedByProgram(r.status) ? 0 : 1;
    }
    // Four floats per pixel, row by row from the top of the picture. The largest grid, 4096x4096,
    // takes 67,108,864 floats, or 256 MiB.
    std::vector<float> rgba(std::size_t(width) * std::size_t(height) * 4);
    // Despite its name this keeps the first status that endedByProgram rejects, not the highest.
    // Nonzero codes it accepts are not recorded, so such a grid still reports 0.
    std::uint32_t worst = 0;
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
            // Samples sit at pixel centres, and row 0 is the top of the picture while both shader
            // coordinates grow upwards. In a 4x2 grid, pixel (0, 0) gets texture coordinate
            // (0.125, 0.75) and fragment coordinate (0.5, 1.5).
            const RunResult r = h.run({(float(i) + 0.5f) / float(width),
                                       1.0f - (float(j) + 0.5f) / float(height), 0.0f, 1.0f},
                                      {float(i) + 0.5f, float(height - j) - 0.5f});
            for (int c = 0; c < 4; ++c)
                rgba[(std::size_t(j) * std::size_t(width) + std::size_t(i)) * 4 + std::size_t(c)] =
                    r.color[std::size_t(c)];
            if (!endedByProgram(r.status) && worst == 0)
                worst = r.status;
        }
    // The picture is written even when some pixels failed; the status line and exit code report
    // that afterwards.
    if (const std::string e = writePngFloatRgba(a.output.c_str(), width, height, rgba.data());
        !e.empty()) {
        std::fprintf(stderr, "kova glsl: %s: %s\n", a.output.c_str(), e.c_str());
        return 1;
    }
    std::printf("wrote %s %dx%d\n", a.output.c_str(), width, height);
    printStatus(worst);
    return worst == 0 ? 0 : 1;
}

const kovatool::Command<RunArgs> kRun{
    "glsl run", "run a shader once on the GLSL interpreter",
    "Compiles FILE for the interpreter, sets uniforms through the iterator (--set NAME=V,...:\n"
    "bools and ints as integers, floats, vectors and matrices as comma lists of their\n"
    "components), and runs the image once on one machine with test natives: gl_FragCoord is\n"
    "(X, Y, 0, 1) (default 0.5, 0.5), gl_TexCoord[0] as given (default zeros) and zeros for the\n"
    "others, a texture lookup answers its coordinates (c0, c1, c2 or 0, 1), the derivatives\n"
    "zeros; the renderer's other natives are absent. Prints `color R G B A` (the start colour\n"
    "0 0 0 1 when nothing was written) and `status CODE \"MESSAGE\"`. Exit 0 for a run that the\n"
    "program ended (codes 0, 13, 14, 18), 1 otherwise.\n"
    "--grid WxH -o OUT.png runs pixel (i, j) with gl_TexCoord[0] = ((i + 0.5)/W,\n"
    "1 - (j + 0.5)/H, 0, 1) and gl_FragCoord = (i + 0.5, H - j - 0.5) and writes an 8-bit PNG\n"
    "of the colours clamped to 0..1.\n",
    [](CLI::App& app, RunArgs& a) {
        app.add_option("FILE", a.file, "the shader (GLSL source or .pfrag)")->required();
        // take_all keeps each occurrence of the option, and runRun applies them in command-line
        // order.
        app.add_option("--set", a.sets, "a uniform's value (NAME=V[,V...]), repeatable")
            ->take_all();
        app.add_option("--texcoord", a.texcoord, "gl_TexCoord[0] (U,V[,S,T])")->delimiter(',');
        app.add_option("--fragcoord", a.fragcoord, "gl_FragCoord.xy (X,Y)")->delimiter(',');
        app.add_option("--grid", a.grid, "run a W x H grid and write a picture (WxH)");
        app.add_option("-o", a.output, "the picture of --grid (PNG)");
    },
    runRun};

} // namespace

} // namespace kovatool::glsl
