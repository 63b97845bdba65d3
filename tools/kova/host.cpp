// kova host and kova module: the stand-in host application. Argument parsing only; the work is
// in tools/kova/host/.
#include "tools/kova/command.h"
#include "tools/kova/host/host_run.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kovatool {

namespace {

bool parseFrame(const char* text, double& frame) {
    char* end = nullptr;
    frame = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(frame);
}

const char kHostUsage[] =
    "usage: kova host run SCENE.json [--time FRAME] [--module-dir DIR]... [--nodes]\n"
    "                     [--trace messages]\n\n"
    "Plays the host application over a JSON host scene (platform/host/README.md): loads its\n"
    "modules, builds its materials and nodes, runs it at the file's time (or --time, in frames)\n"
    "and prints each node with its composed transform, flags, visibility, material and user\n"
    "properties. --trace messages: each reference message the host delivers. Modules are found\n"
    "as STEM.so in the --module-dir folders, then KOVA_MODULE_PATH, then the build's modules.\n";

int runHost(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "run")) {
        return usageError("host", argc < 2 ? "expects a command" : "unknown command");
    }
    kovahost::HostRunOptions options;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--time") && i + 1 < argc) {
            double f;
            if (!parseFrame(argv[++i], f)) {
                return usageError("host", "--time expects a frame number");
            }
            options.timeFrames = f;
        } else if (!std::strcmp(a, "--module-dir") && i + 1 < argc) {
            options.moduleDirs.push_back(argv[++i]);
        } else if (!std::strcmp(a, "--nodes")) {
            options.nodes = true;
        } else if (!std::strcmp(a, "--trace") && i + 1 < argc) {
            if (std::strcmp(argv[++i], "messages")) {
                return usageError("host", "--trace expects \"messages\"");
            }
            options.traceMessages = true;
        } else if (a[0] == '-' || !options.scene.empty()) {
            return usageError("host", (std::string("unexpected argument '") + a + "'").c_str());
        } else {
            options.scene = a;
        }
    }
    if (options.scene.empty()) {
        return usageError("host", "expects a scene file");
    }
    return kovahost::runHostRun(options, stdout, stderr);
}

const char kModuleUsage[] =
    "usage: kova module classes MODULE [--module-dir DIR]...\n\n"
    "Loads a plug-in module (a stem found in the module folders, or a path) as the host does\n"
    "and lists its version, description, optional entry points and classes.\n";

int runModule(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "classes")) {
        return usageError("module", argc < 2 ? "expects a command" : "unknown command");
    }
    kovahost::ModuleClassesOptions options;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--module-dir") && i + 1 < argc) {
            options.moduleDirs.push_back(argv[++i]);
        } else if (a[0] == '-' || !options.module.empty()) {
            return usageError("module", (std::string("unexpected argument '") + a + "'").c_str());
        } else {
            options.module = a;
        }
    }
    if (options.module.empty()) {
        return usageError("module", "expects a module");
    }
    return kovahost::runModuleClasses(options, stdout, stderr);
}

} // namespace
} // namespace kovatool

KOVA_COMMAND("host", "the stand-in host application over a JSON host scene (run)",
             kovatool::kHostUsage, kovatool::runHost);
KOVA_COMMAND("module", "load a plug-in module as the host does and list its classes (classes)",
             kovatool::kModuleUsage, kovatool::runModule);
