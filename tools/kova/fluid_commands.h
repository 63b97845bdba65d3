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
