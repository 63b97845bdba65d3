// kova fluid: the fluid utility library's subcommands. Each subcommand's work is a run function
// over its options (tools/kova/fluid_NAME.cpp); tools/kova/fluid.cpp turns arguments into the
// options. Run functions print results on stdout, errors on stderr as "kova fluid: message",
// and answer the exit code.
#pragma once

#include <string>
#include <vector>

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
