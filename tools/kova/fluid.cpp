// kova fluid: the fluid utility library's subcommands, one row each in the table below. This
// file turns arguments into each subcommand's options; the work lives in fluid_NAME.cpp.
#include "tools/kova/command.h"
#include "tools/kova/fluid_commands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kovatool {

int fluidFailure(const std::string& message) {
    std::fprintf(stderr, "kova fluid: %s\n", message.c_str());
    return 1;
}

namespace {

// A wrong argument: "kova fluid: message" and exit 2.
struct UsageError {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) {
    throw UsageError{message};
}

bool isOption(const char* a) {
    return a[0] == '-' && a[1] != '\0' && !(a[1] >= '0' && a[1] <= '9') && a[1] != '.';
}

double toNumber(const char* text, const char* what) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
        fail(std::string(what) + " '" + text + "' is not a number");
    }
    return v;
}

// Walks the arguments after the subcommand's name.
class Args {
public:
    Args(int argc, char** argv) : m_argc(argc), m_argv(argv) {}
    bool more() const { return m_i < m_argc; }
    const char* peek() const { return m_argv[m_i]; }
    const char* next() { return m_argv[m_i++]; }
    const char* value(const char* option) {
        if (!more()) {
            fail(std::string(option) + " expects a value");
        }
        return next();
    }

private:
    int m_argc;
    char** m_argv;
    int m_i = 1;
};

[[noreturn]] void unknownOption(const char* a) {
    fail(std::string("unknown option '") + a + "'");
}

int envCommand(int argc, char** argv) {
    Args args(argc, argv);
    if (args.more()) {
        fail(std::string("env takes no arguments, got '") + args.peek() + "'");
    }
    return runFluidEnv({});
}

int objCommand(int argc, char** argv) {
    FluidObjOptions o;
    Args args(argc, argv);
    while (args.more()) {
        const char* a = args.next();
        if (!std::strcmp(a, "--uv")) {
            o.uvs = true;
        } else if (!std::strcmp(a, "--normals")) {
            o.normals = true;
        } else if (!std::strcmp(a, "-o")) {
            o.output = args.value("-o");
        } else if (isOption(a)) {
            unknownOption(a);
        } else {
            o.boxes.push_back(float(toNumber(a, "coordinate")));
        }
    }
    if (o.boxes.empty() || o.boxes.size() % 6 != 0) {
        fail("expects six coordinates a box (X0 Y0 Z0 X1 Y1 Z1)");
    }
    return runFluidObj(o);
}

int logCommand(int argc, char** argv) {
    FluidLogOptions o;
    Args args(argc, argv);
    while (args.more()) {
        const char* a = args.next();
        if (!std::strcmp(a, "--file")) {
            o.file = args.value("--file");
        } else if (!std::strcmp(a, "--date")) {
            o.date = true;
        } else if (!std::strcmp(a, "--echo")) {
            o.echo = true;
        } else if (!std::strcmp(a, "--")) {
            while (args.more()) {
                o.texts.push_back(args.next());
            }
        } else if (a[0] == '-' && a[1] == '-') {
            unknownOption(a);
        } else {
            o.texts.push_back(a);
        }
    }
    if (o.texts.empty()) {
        fail("expects at least one TEXT");
    }
    return runFluidLog(o);
}

int toInt(const char* text, const char* what, long low, long high) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 0);
    if (end == text || *end != '\0' || errno == ERANGE || v < low || v > high) {
        fail(std::string(what) + " '" + text + "' must be an integer from " + std::to_string(low) +
             " to " + std::to_string(high));
    }
    return int(v);
}

double toKelvin(const char* text) {
    const double t = toNumber(text, "temperature");
    if (t < 0.0 || t > 3.4e38) {
        fail(std::string("temperature '") + text +
             "' must be a finite number of kelvin, 0 or more");
    }
    return t;
}

int blackbodyCommand(int argc, char** argv) {
    FluidBlackbodyOptions o;
    Args args(argc, argv);
    while (args.more()) {
        const char* a = args.next();
        if (!std::strcmp(a, "--png")) {
            o.png = args.value("--png");
        } else if (!std::strcmp(a, "--from")) {
            o.from = toKelvin(args.value("--from"));
        } else if (!std::strcmp(a, "--to")) {
            o.to = toKelvin(args.value("--to"));
        } else if (!std::strcmp(a, "--width")) {
            o.width = toInt(args.value("--width"), "--width", 1, 16384);
        } else if (!std::strcmp(a, "--height")) {
            o.height = toInt(args.value("--height"), "--height", 1, 16384);
        } else if (isOption(a)) {
            unknownOption(a);
        } else {
            o.temperatures.push_back(toKelvin(a));
        }
    }
    if (o.png.empty() && o.temperatures.empty()) {
        fail("expects temperatures in kelvin or --png FILE");
    }
    if (!o.png.empty() && !o.temperatures.empty()) {
        fail("takes either temperatures or --png FILE");
    }
    return runFluidBlackbody(o);
}

int jobsCommand(int argc, char** argv) {
    FluidJobsOptions o;
    Args args(argc, argv);
    while (args.more()) {
        const char* a = args.next();
        if (!std::strcmp(a, "--threads")) {
            o.threads = toInt(args.value("--threads"), "--threads", 1, 1024);
        } else if (!std::strcmp(a, "--items")) {
            o.items = toInt(args.value("--items"), "--items", 0, 1000000000);
        } else if (!std::strcmp(a, "--passes")) {
            o.passes = toInt(args.value("--passes"), "--passes", 0, 1000);
        } else if (!std::strcmp(a, "--no-manager")) {
            o.noManager = true;
        } else if (!std::strcmp(a, "--progress")) {
            o.progress = true;
        } else {
            unknownOption(a);
        }
    }
    return runFluidJobs(o);
}

int kdtreeCommand(int argc, char** argv) {
    FluidKdtreeOptions o;
    Args args(argc, argv);
    std::string raysValue;
    while (args.more()) {
        const char* a = args.next();
        if (!std::strcmp(a, "--random")) {
            o.kind = args.value("--random");
            if (o.kind != "boxes" && o.kind != "oriented" && o.kind != "points") {
                fail("--random expects boxes, oriented or points, got '" + o.kind + "'");
            }
            o.count = toInt(args.value("--random"), "N", 0, 10000000);
        } else if (!std::strcmp(a, "--rays")) {
            raysValue = args.value("--rays");
        } else if (!std::strcmp(a, "--seed")) {
            o.seed = unsigned(toInt(args.value("--seed"), "--seed", 0, 2147483647));
        } else if (!std::strcmp(a, "--parallel")) {
            o.parallel = true;
        } else if (!std::strcmp(a, "--same")) {
            o.same = true;
        } else if (!std::strcmp(a, "--digest")) {
            o.digest = true;
        } else if (!std::strcmp(a, "--boxes")) {
            o.boxesFile = args.value("--boxes");
        } else if (!std::strcmp(a, "--oriented")) {
            o.orientedFile = args.value("--oriented");
        } else {
            unknownOption(a);
        }
    }
    const bool listed = !o.boxesFile.empty() || !o.orientedFile.empty();
    if (o.kind.empty() == !listed || (!o.boxesFile.empty() && !o.orientedFile.empty())) {
        fail("expects --random KIND N, or --boxes FILE or --oriented FILE with --rays FILE");
    }
    if (listed) {
        if (raysValue.empty()) {
            fail("--boxes and --oriented need --rays FILE");
        }
        o.raysFile = raysValue;
    } else if (!raysValue.empty()) {
        o.rays = toInt(raysValue.c_str(), "--rays", 0, 100000000);
    }
    return runFluidKdtree(o);
}

struct FluidCommand {
    const char* name;
    int (*run)(int argc, char** argv); // argv[0] is the subcommand's name
    const char* usage;                 // its synopsis line, then indented lines
};

const FluidCommand kFluidCommands[] = {
    {"env", envCommand,
     "kova fluid env\n"
     "    Prints the default worker-thread count and the UI metrics of the module's\n"
     "    controls (KOVA_NUM_THREADS, KOVA_USE_THREAD_AFFINITY, KOVA_KFB_UI_SCALE,\n"
     "    KOVA_KFB_FONT_SIZE).\n"},
    {"obj", objCommand,
     "kova fluid obj X0 Y0 Z0 X1 Y1 Z1 [X0 ... more boxes] [--uv] [--normals] [-o FILE]\n"
     "    Writes the boxes as Wavefront OBJ text (six quads each) to stdout or FILE.\n"},
    {"log", logCommand,
     "kova fluid log [--file PATH] [--date] [--echo] TEXT...\n"
     "    Sends each TEXT as one line through the module's log writer: to PATH (appended),\n"
     "    with a date prefix, echoed on stdout. A TEXT starting with '#' is a debug line\n"
     "    and also shows on stderr.\n"},
    {"blackbody", blackbodyCommand,
     "kova fluid blackbody T... | --png FILE [--from A] [--to B] [--width W] [--height H]\n"
     "    Prints for each temperature T (kelvin) the module's black-body XYZ, its\n"
     "    chromaticity and the table entry of T (rounded, clamped to 150..9999) in XYZ and\n"
     "    CIE RGB; or writes the table's colours from A to B kelvin (1000 to 9999) as a\n"
     "    W x H strip (512 x 64), each column divided by its largest component.\n"},
    {"jobs", jobsCommand,
     "kova fluid jobs [--threads K] [--items N] [--passes P] [--no-manager] [--progress]\n"
     "    Runs a demonstration pass on the tool's thread pool (--no-manager: none, so the\n"
     "    pass runs single-threaded): the jobs' ranges, each pass's sum beside a serial\n"
     "    loop, the order of an ordered-turn section and a barrier check; exit 1 when any\n"
     "    of them is wrong. --progress shows the first job's progress on a terminal.\n"},
    {"kdtree", kdtreeCommand,
     "kova fluid kdtree --random KIND N [--rays R] [--seed S] [--parallel] [--same] [--digest]\n"
     "kova fluid kdtree --boxes FILE|--oriented FILE --rays FILE [--parallel]\n"
     "    Builds a KD-tree over N random boxes, oriented boxes or points (identical ones\n"
     "    with --same) and prints its shape; R random rays are checked against a loop over\n"
     "    every primitive (exit 1 on a mismatch); --digest prints a hash of the structure.\n"
     "    With files: boxes as six numbers a line (minimum, maximum), oriented boxes as\n"
     "    twelve (a0, a1, a2, centre), rays as six or eight (origin, direction, optional\n"
     "    minimum and maximum distance); one line per ray: I PRIM CODE T, or I -1 0 none.\n"},
};

std::string fluidUsage() {
    std::string text = "usage: kova fluid COMMAND [ARGS...]\n\n"
                       "The volume-grid module's utility library.\n\ncommands:\n";
    for (const FluidCommand& c : kFluidCommands) {
        text += "  ";
        text += c.usage;
    }
    return text;
}

const std::string kFluidUsage = fluidUsage();

int runFluid(int argc, char** argv) {
    if (argc < 2) {
        return usageError("fluid", "expects a command");
    }
    for (const FluidCommand& c : kFluidCommands) {
        if (!std::strcmp(c.name, argv[1])) {
            try {
                return c.run(argc - 1, argv + 1);
            } catch (const UsageError& e) {
                return usageError("fluid", (std::string(c.name) + ": " + e.message).c_str());
            }
        }
    }
    const std::string message = std::string("unknown command '") + argv[1] + "'";
    return usageError("fluid", message.c_str());
}

} // namespace
} // namespace kovatool

KOVA_COMMAND("fluid", "the volume-grid module's utility library (env, obj, log, blackbody, ...)",
             kovatool::kFluidUsage.c_str(), kovatool::runFluid);
