// kova fluid: the fluid utility library's subcommands. Each subcommand's work is a run function
// over its options (fluid_NAME.cpp); fluid.cpp turns arguments into the
// options. Run functions print results on stdout, errors on stderr as "kova fluid: message",
// and answer the exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace IxtRamps {
class MultiCurve;
class Gradient;
} // namespace IxtRamps

namespace kovatool {

struct FluidEnvOptions {};
int runFluidEnv(const FluidEnvOptions& options);

struct FluidObjOptions {
    std::vector<float> boxes; // six numbers a box: minimum x, y, z, maximum x, y, z
    bool uvs = false;
    bool normals = false;
    std::string output; // empty: stdout
};
int runFluidObj(const FluidObjOptions& options);

struct FluidLogOptions {
    std::string file;
    bool date = false;
    bool echo = false;
    std::vector<std::string> texts;
};
int runFluidLog(const FluidLogOptions& options);

// Prints "kova fluid: message" on stderr; answers exit code 1 (a failure of the work itself).
int fluidFailure(const std::string& message);

// Binds the cache importers from the build's modules folder, once per process; the folder.
const std::string& bindCacheImporters();

} // namespace kovatool

namespace kovatool {

struct FluidBlackbodyOptions {
    std::vector<double> temperatures; // kelvin, finite and at least 0
    std::string png;                  // with a strip: the PNG file
    double from = 1000.0;
    double to = 9999.0;
    int width = 512;
    int height = 64;
};
int runFluidBlackbody(const FluidBlackbodyOptions& options);

} // namespace kovatool

namespace kovatool {

struct FluidJobsOptions {
    int threads = -1; // -1: the default count
    long long items = 1000;
    int passes = 3;
    bool noManager = false;
    bool progress = false;
};
int runFluidJobs(const FluidJobsOptions& options);

struct FluidKdtreeOptions {
    std::string kind;    // boxes, oriented or points (--random)
    long long count = 0; // --random N
    long long rays = 0;  // --rays R with --random
    unsigned seed = 1;
    bool parallel = false;
    bool same = false;
    bool digest = false;
    std::string boxesFile;    // --boxes
    std::string orientedFile; // --oriented
    std::string raysFile;     // --rays FILE with a file of primitives
};
int runFluidKdtree(const FluidKdtreeOptions& options);

} // namespace kovatool

namespace kovatool {

struct FluidHashOptions {
    bool fixed = false;
    uint32_t state = 0;
    bool haveText = false;
    std::string text; // --text, else the file's bytes
    std::string file;
};
int runFluidHash(const FluidHashOptions& options);

int runFluidDuration(const std::vector<uint32_t>& milliseconds);

struct FluidParamlogOptions {
    bool read = false; // read FILE, else append
    std::string file;
    std::string block;
    std::string exclude;
    // The frames to append, each with its NAME=VALUE assignments (VALUE "[A,B]" is an array).
    std::vector<std::pair<int, std::vector<std::string>>> frames;
};
int runFluidParamlog(const FluidParamlogOptions& options);

struct FluidDialogOptions {
    uint32_t type = 0;
    std::string linkText, linkTarget;
    bool haveLink = false;
    bool check = false;
    std::string labels[5];
    bool haveLabel[5] = {};
    std::string message;
    bool hex = false;
};
int runFluidDialog(const FluidDialogOptions& options);

} // namespace kovatool

namespace kovatool {

struct FluidSplineOptions {
    std::vector<float> keys;
    int flags = 0;
    std::vector<float> eval;
    std::vector<float> inverse;
};
int runFluidSpline(const FluidSplineOptions& options);

struct FluidSurfaceOptions {
    int width = 0, height = 0;
    std::string ops; // the file of drawing operations
    std::string output;
    bool yUp = false, normalised = false; // the surface's flags from the start
};
int runFluidSurface(const FluidSurfaceOptions& options);

// CIWnd::Input answered by the scripted user: the text typed and OK, Escape, or OK as it is.
struct FluidPromptOptions {
    std::string title = "Input";
    std::string initial;
    std::optional<std::string> type; // the text to type
    bool escape = false;
};
int runFluidPrompt(const FluidPromptOptions& options);

// The module's message box with the scripted user; muting through a table kept in a file.
struct FluidMessageBoxOptions {
    uint32_t type = 0;
    std::string message;
    std::optional<std::pair<std::string, std::string>> link; // text, target
    bool check = false;
    std::optional<std::string> labels[5];
    int countdown = -1;
    bool quiet = false, worker = false;
    enum Answer { Default, Id, Escape, Tick } answer = Default;
    int answerId = 0;
    std::string muteTable; // with muteBit: showMutableMessage over this file's integers
    int muteBit = -1;
};
int runFluidMessageBox(const FluidMessageBoxOptions& options);

// A counting operation through the progress window on a test clock.
struct FluidProgressOptions {
    int total = 0;
    int cancelAt = -1;
    int stepMs = 50;
};
int runFluidProgress(const FluidProgressOptions& options);

} // namespace kovatool

namespace kovatool {

struct FluidCurveOptions {
    std::string file;
    int mode = 0;
    std::vector<float> eval;
    int makeIndex = -1; // --make I TYPE
    int makeType = 0;
    float width = 1.0f;
    bool points = false;
    std::string plot;
    int plotWidth = 512, plotHeight = 256;
};
int runFluidCurve(const FluidCurveOptions& options);

struct FluidGradientOptions {
    std::string file;
    std::vector<float> eval;
    std::string plot;
    int plotWidth = 512, plotHeight = 64;
};
int runFluidGradient(const FluidGradientOptions& options);

// A point type by name (linear, spline, free, smooth, in, out) or number; 0 when unknown.
int fluidPointType(const std::string& text);

// Reads a curve or gradient file of those commands' form; an empty answer, or the error.
std::string readFluidCurveFile(const std::string& path, IxtRamps::MultiCurve& curve);
std::string readFluidGradientFile(const std::string& path, IxtRamps::Gradient& gradient);

} // namespace kovatool
