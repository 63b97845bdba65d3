// kova fluid: the fluid utility library's commands, their arguments and registrations; their
// work is in the run functions of tools/kova/fluid_commands.h.
#include "tools/kova/command.h"
#include "tools/kova/fluid_commands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovatool {

// Flushes stdout first, so that results already printed come before the message when both streams
// go to the same place. The returned 1 lets a caller report and leave in one statement.
int fluidFailure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid: %s\n", message.c_str());
    return 1;
}

namespace {

// The name is the first word of the command paths below and has to stay in step with them.
const kovatool::Group kGroup{"fluid", "the volume-grid module's utility library"};

// Reads text as readNumber accepts it; what names the argument in the message, as in: temperature
// 'abc' is not a number. Callers use the result directly, so they count on usageError not
// returning.
double number(const std::string& text, const char* what) {
    double v = 0;
    if (!readNumber(text, v)) {
        usageError(std::string(what) + " '" + text + "' is not a number");
    }
    return v;
}

// Reads an integer in low..high, both ends included. Base 0 lets strtoll take prefixes: 0x10 is 16
// and 010 is 8.
long long integer(const std::string& text, const char* what, long long low, long long high) {
    // strtoll does not clear errno on success, so an ERANGE left by an earlier call would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    // Empty text needs its own test: strtoll leaves end on the terminator there, which looks like
    // a complete read of 0. A nonzero *end means trailing characters, as in 12px.
    if (text.empty() || *end || errno == ERANGE || v < low || v > high) {
        usageError(std::string(what) + " '" + text + "' must be an integer from " +
                   std::to_string(low) + " to " + std::to_string(high));
    }
    return v;
}

double kelvin(const std::string& text) {
    const double t = number(text, "temperature");
    // The upper limit lies just under the largest float, about 3.4028e38, so a temperature at the
    // limit still fits one.
    if (t < 0.0 || t > 3.4e38) {
        usageError("temperature '" + text + "' must be a finite number of kelvin, 0 or more");
    }
    return t;
}

// env

struct EnvArgs {};

// There is nothing to bind, hence the null set-up function; the command reads its settings from
// the environment variables named in its help.
const kovatool::Command<EnvArgs> kEnv{
    "fluid env", "the default thread count and the controls' UI metrics",
    "Prints the default worker-thread count and the UI metrics of the module's controls,\n"
    "one a line (KOVA_NUM_THREADS, KOVA_USE_THREAD_AFFINITY, KOVA_KFB_UI_SCALE,\n"
    "KOVA_KFB_FONT_SIZE).\n",
    nullptr, [](const EnvArgs&) { return runFluidEnv({}); }};

// obj

struct ObjArgs {
    // Kept as text so that number() does the conversion and words the error, instead of the option
    // parser.
    std::vector<std::string> coordinates;
    bool uvs = false;
    bool normals = false;
    std::string output;
};

// Converts the coordinates before counting them, so an unreadable one is reported ahead of a wrong
// count.
int obj(const ObjArgs& args) {
    FluidObjOptions o;
    for (const std::string& c : args.coordinates) {
        o.boxes.push_back(float(number(c, "coordinate")));
    }
    // Twelve coordinates make two boxes; seven are refused, because the last box would be
    // incomplete.
    if (o.boxes.empty() || o.boxes.size() % 6 != 0) {
        usageError("obj expects six coordinates a box (X0 Y0 Z0 X1 Y1 Z1)");
    }
    o.uvs = args.uvs;
    o.normals = args.normals;
    o.output = args.output;
    return runFluidObj(o);
}

const kovatool::Command<ObjArgs> kObj{
    "fluid obj", "boxes as Wavefront OBJ text",
    "Writes the boxes, six coordinates each (minimum x, y, z, then maximum), as OBJ text\n"
    "of six quads a box to stdout or FILE: a file any OBJ viewer opens.\n",
    [](CLI::App& app, ObjArgs& args) {
        app.add_option("COORDS", args.coordinates, "X0 Y0 Z0 X1 Y1 Z1 of each box")->required();
        app.add_flag("--uv", args.uvs, "write UV coordinates (zero) and their indices");
        app.add_flag("--normals", args.normals, "write normals (zero) and their indices");
        app.add_option("-o", args.output, "the OBJ file (default: stdout)")->type_name("FILE");
    },
    obj};

// log

struct LogArgs {
    std::vector<std::string> texts;
    std::string file;
    bool date = false;
    bool echo = false;
};

const kovatool::Command<LogArgs> kLog{
    "fluid log", "lines through the module's log writer",
    "Sends each TEXT as one line through the module's log writer: to PATH (appended), with\n"
    "a date prefix, echoed on stdout. A TEXT starting with '#' is a debug line and also\n"
    "shows on stderr (the debugger output).\n",
    [](CLI::App& app, LogArgs& args) {
        app.add_option("TEXT", args.texts, "the lines")->required();
        app.add_option("--file", args.file, "the log file")->type_name("PATH");
        app.add_flag("--date", args.date, "put the date and time before each line");
        app.add_flag("--echo", args.echo, "also write the lines to stdout");
    },
    [](const LogArgs& args) {
        // Copies the parsed arguments into the run function's own options type, which keeps the
        // option parser's side apart from the work.
        FluidLogOptions o;
        o.texts = args.texts;
        o.file = args.file;
        o.date = args.date;
        o.echo = args.echo;
        return runFluidLog(o);
    }};

// blackbody

struct BlackbodyArgs {
    std::vector<std::string> temperatures;
    std::string png;
    // The defaults are text because they take the same route through kelvin() and integer() as
    // typed values. The help strings repeat them and have to change along with them.
    std::string from = "1000";
    std::string to = "9999";
    std::string width = "512";
    std::string height = "64";
};

// Checks the strip's settings in both modes, so --width 0 is refused even when just temperatures
// are printed.
int blackbody(const BlackbodyArgs& args) {
    FluidBlackbodyOptions o;
    for (const std::string& t : args.temperatures) {
        o.temperatures.push_back(kelvin(t));
    }
    o.png = args.png;
    o.from = kelvin(args.from);
    o.to = kelvin(args.to);
    o.width = int(integer(args.width, "--width", 1, 16384));
    o.height = int(integer(args.height, "--height", 1, 16384));
    // Equal answers mean that both or neither were given: temperatures together with --png, or a
    // bare command. Exactly one of the two gets past.
    if (o.png.empty() == o.temperatures.empty()) {
        usageError("blackbody takes either temperatures or --png FILE");
    }
    return runFluidBlackbody(o);
}

const kovatool::Command<BlackbodyArgs> kBlackbody{
    "fluid blackbody", "the module's black-body colours and their tables",
    "Prints for each temperature T (kelvin) the module's black-body XYZ, its chromaticity\n"
    "and the table entry of T (rounded, clamped to 150..9999) in XYZ and CIE RGB; or, with\n"
    "--png, writes the table's colours from A to B kelvin as a W x H strip, each column\n"
    "divided by its largest component.\n",
    [](CLI::App& app, BlackbodyArgs& args) {
        app.add_option("T", args.temperatures, "temperatures in kelvin");
        app.add_option("--png", args.png, "write the strip to FILE")->type_name("FILE");
        app.add_option("--from", args.from, "the strip's first temperature (1000)")->type_name("A");
        app.add_option("--to", args.to, "the strip's last temperature (9999)")->type_name("B");
        app.add_option("--width", args.width, "the strip's width (512)")->type_name("W");
        app.add_option("--height", args.height, "the strip's height (64)")->type_name("H");
    },
    blackbody};

// jobs

struct JobsArgs {
    // Empty means that --threads was not given, which jobs() passes on as -1.
    std::string threads;
    std::string items = "1000";
    std::string passes = "3";
    bool noManager = false;
    bool progress = false;
};

// The ranges given to integer() keep the casts to int lossless; items stays a wider integer and
// may be 0.
int jobs(const JobsArgs& args) {
    FluidJobsOptions o;
    o.threads = args.threads.empty() ? -1 : int(integer(args.threads, "--threads", 1, 1024));
    o.items = integer(args.items, "--items", 0, 1000000000);
    o.passes = int(integer(args.passes, "--passes", 0, 1000));
    o.noManager = args.noManager;
    o.progress = args.progress;
    return runFluidJobs(o);
}

const kovatool::Command<JobsArgs> kJobs{
    "fluid jobs", "a demonstration pass of the worker jobs",
    "Runs a demonstration pass on the tool's thread pool (--no-manager: none, so the pass\n"
    "runs single-threaded): the jobs' ranges, each pass's sum beside a serial loop, the\n"
    "order of an ordered-turn section and a barrier check; exit 1 when any is wrong.\n",
    [](CLI::App& app, JobsArgs& args) {
        app.add_option("--threads", args.threads, "jobs (default: the thread count)")
            ->type_name("K");
        app.add_option("--items", args.items, "items to split (1000)")->type_name("N");
        app.add_option("--passes", args.passes, "passes to run (3)")->type_name("P");
        app.add_flag("--no-manager", args.noManager, "set no global thread manager");
        app.add_flag("--progress", args.progress, "show the first job's progress");
    },
    jobs};

// kdtree

struct KdtreeArgs {
    // Holds KIND and N when --random is given, otherwise nothing; the emptiness tells the two
    // modes of kdtree() apart.
    std::vector<std::string> random;
    std::string rays;
    std::string seed = "1";
    bool parallel = false;
    bool same = false;
    bool digest = false;
    std::string boxes;
    std::string oriented;
};

// Runs in one of two modes: random primitives, or primitives and rays read from files. The meaning
// of --rays depends on it, a count in the first mode and a file name in the second.
int kdtree(const KdtreeArgs& args) {
    FluidKdtreeOptions o;
    const bool listed = !args.boxes.empty() || !args.oriented.empty();
    // The first comparison is true when --random and a file option are both given or both absent;
    // the second part refuses two primitive files at once. What remains is exactly one source.
    if (args.random.empty() == !listed || (!args.boxes.empty() && !args.oriented.empty())) {
        usageError("kdtree expects --random KIND N, or --boxes FILE or --oriented FILE with "
                   "--rays FILE");
    }
    if (!args.random.empty()) {
        // The option is declared with expected(2), so entries 0 and 1 both exist once the list is
        // not empty.
        o.kind = args.random[0];
        if (o.kind != "boxes" && o.kind != "oriented" && o.kind != "points") {
            usageError("--random expects boxes, oriented or points, got '" + o.kind + "'");
        }
        o.count = integer(args.random[1], "N", 0, 10000000);
        // Rays are optional here; without them o.rays keeps the default of the options type.
        if (!args.rays.empty()) {
            o.rays = integer(args.rays, "--rays", 0, 100000000);
        }
    } else {
        // Files have no such default: the rays must be named, as raysFile is filled from this
        // option.
        if (args.rays.empty()) {
            usageError("--boxes and --oriented need --rays FILE");
        }
        o.boxesFile = args.boxes;
        o.orientedFile = args.oriented;
        o.raysFile = args.rays;
    }
    // The limit is the largest 32-bit signed integer, so the value also fits the unsigned seed.
    o.seed = unsigned(integer(args.seed, "--seed", 0, 2147483647));
    o.parallel = args.parallel;
    o.same = args.same;
    o.digest = args.digest;
    return runFluidKdtree(o);
}

const kovatool::Command<KdtreeArgs> kKdtree{
    "fluid kdtree", "KD-trees over boxes, oriented boxes or points, and rays",
    "Builds a KD-tree over N random boxes, oriented boxes or points (identical ones with\n"
    "--same) and prints its shape; R random rays are checked against a loop over every\n"
    "primitive (exit 1 on a mismatch); --digest prints a hash of the structure. With\n"
    "files: boxes as six numbers a line (minimum, maximum), oriented boxes as twelve (a0,\n"
    "a1, a2, centre), rays as six or eight (origin, direction, optional minimum and\n"
    "maximum distance); one line per ray: I PRIM CODE T, or I -1 0 none.\n",
    [](CLI::App& app, KdtreeArgs& args) {
        app.add_option("--random", args.random, "random primitives: boxes, oriented or points")
            ->expected(2)
            ->type_name("KIND N");
        // Bound as text because the mode, known after parsing, decides whether it is a count or a
        // file name.
        app.add_option("--rays", args.rays, "random rays (a count), or the rays' file")
            ->type_name("R|FILE");
        app.add_option("--seed", args.seed, "the random seed (1)")->type_name("S");
        app.add_flag("--parallel", args.parallel, "divide on the thread pool");
        app.add_flag("--same", args.same, "identical primitives");
        app.add_flag("--digest", args.digest, "print a hash of the tree's structure");
        app.add_option("--boxes", args.boxes, "boxes, six numbers a line")->type_name("FILE");
        app.add_option("--oriented", args.oriented, "oriented boxes, twelve numbers a line")
            ->type_name("FILE");
    },
    kdtree};

} // namespace
} // namespace kovatool
