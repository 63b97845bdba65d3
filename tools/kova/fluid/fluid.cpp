// kova fluid: the fluid utility library's commands, their arguments and registrations; their
// work is in the run functions of fluid_commands.h.
#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_args.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kovatool {

// Reports a failure for a run function and gives it the exit code to return. The flush puts output
// already printed ahead of the message when stdout and stderr share a destination.
int fluidFailure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid: %s\n", message.c_str());
    return 1;
}

namespace {

// Commands below carry this name as the first word of their path, so renaming the group means
// renaming them too.
const kovatool::Group kGroup{"fluid", "the volume-grid module's utility library"};

// Reads a temperature for the blackbody options. Zero is accepted; the upper limit stays just
// below the largest float, about 3.4028e38, so 3.4e38 passes and 3.5e38 is refused.
double kelvin(const std::string& text) {
    const double t = number(text, "temperature");
    if (t < 0.0 || t > 3.4e38) {
        usageError("temperature '" + text + "' must be a finite number of kelvin, 0 or more");
    }
    return t;
}

// env

struct EnvArgs {};

// Has no arguments to bind, so the set-up function is null and the run function gets default
// options.
const kovatool::Command<EnvArgs> kEnv{
    "fluid env", "the default thread count and the controls' UI metrics",
    "Prints the default worker-thread count and the UI metrics of the module's controls,\n"
    "one a line (KOVA_NUM_THREADS, KOVA_USE_THREAD_AFFINITY, KOVA_KFB_UI_SCALE,\n"
    "KOVA_KFB_FONT_SIZE).\n",
    nullptr, [](const EnvArgs&) { return runFluidEnv({}); }};

// obj

struct ObjArgs {
    // A flat list over all boxes, six entries a box, kept as text until obj() converts it.
    std::vector<std::string> coordinates;
    bool uvs = false;
    bool normals = false;
    std::string output;
};

// Turns the coordinate words into floats and checks that they fill whole boxes before any output
// is opened here or in the run function.
int obj(const ObjArgs& args) {
    FluidObjOptions o;
    for (const std::string& c : args.coordinates) {
        o.boxes.push_back(float(number(c, "coordinate")));
    }
    // Eighteen coordinates make three boxes, while twenty leave a remainder of 2 and are refused.
    // The empty test is separate because 0 % 6 is also 0.
    if (o.boxes.empty() || o.boxes.size() % 6 != 0) {
        usageError("obj expects six coordinates a box (X0 Y0 Z0 X1 Y1 Z1)");
    }
    o.uvs = args.uvs;
    o.normals = args.normals;
    // An empty name stands for stdout, as the help of -o says.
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
    // One entry for each line to send, in the order typed.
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
        // The fields are copied one by one, so a new option has to be added in LogArgs, in the
        // binding above and here.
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
    // Numbers stay text until blackbody() checks them, so defaults and typed values meet the same
    // range tests. The help strings quote these defaults.
    std::string from = "1000";
    std::string to = "9999";
    std::string width = "512";
    std::string height = "64";
};

// Validates the whole argument set before choosing the mode, so a bad --height is an error even
// when temperatures are printed and no strip is written.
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
    // Two empties or two non-empties compare equal and are refused: the command prints
    // temperatures or writes a strip, not both and not neither.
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
    // No default number is kept here, because the thread count is not known at this point; empty
    // stands for not given.
    std::string threads;
    std::string items = "1000";
    std::string passes = "3";
    bool noManager = false;
    bool progress = false;
};

// Converts the counts within fixed limits and passes the two flags through. Zero items or zero
// passes are valid input.
int jobs(const JobsArgs& args) {
    FluidJobsOptions o;
    // -1 lies outside the accepted 1..1024, so it can mark the default without clashing with a
    // typed value.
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
    // Either empty or the two words KIND and N; kdtree() tests the emptiness to choose its mode.
    std::vector<std::string> random;
    // A count with --random, a file name with --boxes or --oriented.
    std::string rays;
    std::string seed = "1";
    bool parallel = false;
    bool same = false;
    bool digest = false;
    std::string boxes;
    std::string oriented;
};

// Settles the source of the primitives first, then fills the options for that source alone: kind,
// count and perhaps rays, or the file names. The seed and the flags are passed on in both modes.
int kdtree(const KdtreeArgs& args) {
    FluidKdtreeOptions o;
    const bool listed = !args.boxes.empty() || !args.oriented.empty();
    // With --random alone the test compares false with true and passes; with --random and --boxes
    // it compares false with false and stops. Giving --boxes and --oriented together is caught by
    // the second part.
    if (args.random.empty() == !listed || (!args.boxes.empty() && !args.oriented.empty())) {
        usageError("kdtree expects --random KIND N, or --boxes FILE or --oriented FILE with "
                   "--rays FILE");
    }
    if (!args.random.empty()) {
        o.kind = args.random[0];
        // Checked here so that the run function receives one of three known words.
        if (o.kind != "boxes" && o.kind != "oriented" && o.kind != "points") {
            usageError("--random expects boxes, oriented or points, got '" + o.kind + "'");
        }
        o.count = integer(args.random[1], "N", 0, 10000000);
        // Leaving out --rays keeps the option type's own default, whereas the file mode below
        // insists on it.
        if (!args.rays.empty()) {
            o.rays = integer(args.rays, "--rays", 0, 100000000);
        }
    } else {
        // A primitive file without rays is refused before any file name is handed on.
        if (args.rays.empty()) {
            usageError("--boxes and --oriented need --rays FILE");
        }
        o.boxesFile = args.boxes;
        o.orientedFile = args.oriented;
        o.raysFile = args.rays;
    }
    // Range-checked even in file mode, where the default 1 passes.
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
        // One text field serves both modes, since the parser cannot tell a count from a file name.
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

// hash

struct HashArgs {
    bool fixed = false;
    // Zero is the starting state unless --state or --fixed says otherwise.
    std::string state = "0";
    std::string text;
    std::string file;
    bool haveText = false;
};

const kovatool::Command<HashArgs> kHash{
    "fluid hash", "the module's 32-bit hash of a text or a file",
    "Prints the state hashValues leaves after hashing TEXT (--text) or the bytes of FILE,\n"
    "from the state N (--state, default 0) or, with --fixed, from the fixed start value.\n",
    [](CLI::App& app, HashArgs& args) {
        app.add_option("FILE", args.file, "the file to hash");
        app.add_option("--text", args.text, "hash this text instead of a file")->type_name("T");
        app.add_option("--state", args.state, "the state to start from (0)")->type_name("N");
        app.add_flag("--fixed", args.fixed, "start from the fixed value");
    },
    [](const HashArgs& args) {
        FluidHashOptions o;
        o.fixed = args.fixed;
        // 4294967295 is the largest 32-bit unsigned number, so the cast cannot drop bits.
        o.state = uint32_t(integer(args.state, "--state", 0, 4294967295ll));
        // With neither a text nor a file this is true and text is empty, so a bare command hashes
        // the empty text. With a file alone it is false.
        o.haveText = !args.text.empty() || args.file.empty();
        if (!args.text.empty() && !args.file.empty()) {
            usageError("hash takes --text T or FILE, not both");
        }
        o.text = args.text;
        o.file = args.file;
        return runFluidHash(o);
    }};

// duration

struct DurationArgs {
    // Text, so that the range test can name the duration that fails.
    std::vector<std::string> ms;
};

const kovatool::Command<DurationArgs> kDuration{
    "fluid duration", "tick differences as hours, minutes and seconds",
    "Prints each duration MS (milliseconds, 0 to 4294967295) as HH:MM:SS.S.\n",
    [](CLI::App& app, DurationArgs& args) {
        app.add_option("MS", args.ms, "durations in milliseconds")->required();
    },
    [](const DurationArgs& args) {
        std::vector<uint32_t> ms;
        for (const std::string& m : args.ms) {
            // The range is that of uint32_t, so 4294967295 is kept and 4294967296 is refused
            // instead of wrapping to 0.
            ms.push_back(uint32_t(integer(m, "duration", 0, 4294967295ll)));
        }
        return runFluidDuration(ms);
    }};

// paramlog

struct ParamlogArgs {
    std::string action;
    std::vector<std::string> words; // FILE, or FILE BLOCK then --exclude and --frame groups
};

// Parses its own small grammar, because the order of the words matters: an assignment belongs to
// the latest --frame before it. Thus --frame 1 a=2 b=3 --frame 2 a=4 gives frame 1 with two
// assignments and frame 2 with one.
int paramlog(const ParamlogArgs& args) {
    FluidParamlogOptions o;
    // Joining the action and the words gives fixed places: 0 the action, 1 the file, 2 the block,
    // and the groups from 3 on.
    std::vector<std::string> w = {args.action};
    w.insert(w.end(), args.words.begin(), args.words.end());
    // Reading takes exactly one file. With more words the test fails and the next one reports the
    // usage, as the action is not append.
    if (w.size() == 2 && w[0] == "read") {
        o.read = true;
        o.file = w[1];
        return runFluidParamlog(o);
    }
    if (w.size() < 3 || w[0] != "append") {
        usageError("paramlog expects read FILE, or append FILE BLOCK --frame F NAME=VALUE...");
    }
    o.file = w[1];
    o.block = w[2];
    // Both options step over their value with ++i, so the loop does not meet it again as an
    // assignment.
    for (size_t i = 3; i < w.size(); ++i) {
        if (w[i] == "--exclude") {
            if (i + 1 >= w.size()) {
                usageError("--exclude expects a list");
            }
            // May stand before or between the frames and applies to the whole run; a repeated
            // --exclude replaces the earlier list.
            o.exclude = w[++i];
        } else if (w[i] == "--frame") {
            if (i + 1 >= w.size()) {
                usageError("--frame expects a frame number");
            }
            // Opens a new group with no assignments yet. Negative frames are allowed, and a
            // repeated number opens another group instead of extending the first.
            o.frames.push_back({int(integer(w[++i], "frame", INT32_MIN, INT32_MAX)), {}});
        } else if (w[i].find('=') == std::string::npos || w[i][0] == '=') {
            // There must be an equals sign with at least one character before it: a= passes with
            // an empty value, =3 does not.
            usageError("'" + w[i] + "' is not NAME=VALUE");
        } else if (o.frames.empty()) {
            // Without this test the assignment below would call back() on an empty vector.
            usageError("NAME=VALUE before the first --frame");
        } else {
            // Stored whole; the name and the value are not split here.
            o.frames.back().second.push_back(w[i]);
        }
    }
    // Reached when the words hold just the file and the block, or an --exclude besides them.
    if (o.frames.empty()) {
        usageError("append expects --frame F");
    }
    return runFluidParamlog(o);
}

const kovatool::Command<ParamlogArgs> kParamlog{
    "fluid paramlog", "parameter logs: read one, or append frames",
    "paramlog read FILE prints what a logger receives from FILE, one call a line (block\n"
    "NAME frame F, size NAME N, value NAME[I] = TEXT), or the error on stderr (exit 1).\n"
    "paramlog append FILE BLOCK [--exclude LIST] --frame F NAME=VALUE... [--frame F ...]\n"
    "logs the frames in order through one logger (NAME=[A,B,C] is an array).\n",
    [](CLI::App& app, ParamlogArgs& args) {
        // After the action every word stays in order (frames, their assignments, --exclude):
        // the command reads them itself.
        app.add_option("ACTION", args.action, "read or append")->required();
        // Without prefix mode the parser would reject --frame and --exclude as options it does not
        // know.
        app.prefix_command();
        // The left-over words exist once parsing has ended, so they are fetched in the callback.
        // It holds references to app and args, which must both still be alive then.
        app.callback([&app, &args] { args.words = app.remaining(); });
    },
    paramlog};

// dialog

struct DialogArgs {
    std::string type = "0";
    // Empty, or the text followed by the target.
    std::vector<std::string> link;
    bool check = false;
    // A flat list of pairs: number, label, number, label, in the order typed.
    std::vector<std::string> buttons;
    std::string message;
    bool hex = false;
};

// Unpacks the paired options into the run function's options. A button label is stored with a flag
// beside it, so an empty label can be told from one that was not given.
int dialog(const DialogArgs& args) {
    FluidDialogOptions o;
    o.type = uint32_t(integer(args.type, "--type", 0, 4294967295ll));
    // expected(2) on the option ensures that a list which is not empty has both entries.
    if (!args.link.empty()) {
        o.haveLink = true;
        o.linkText = args.link[0];
        o.linkTarget = args.link[1];
    }
    o.check = args.check;
    // Takes two entries at a time: --button 2 Yes --button 4 No arrives as 2, Yes, 4, No and fills
    // slots 1 and 3. When a number is repeated, the later label stays.
    for (size_t i = 0; i + 1 < args.buttons.size(); i += 2) {
        // Users count buttons from 1, the arrays from 0; the range keeps k - 1 within 0..4.
        const int k = int(integer(args.buttons[i], "--button", 1, 5));
        o.labels[k - 1] = args.buttons[i + 1];
        o.haveLabel[k - 1] = true;
    }
    o.message = args.message;
    o.hex = args.hex;
    return runFluidDialog(o);
}

const kovatool::Command<DialogArgs> kDialog{
    "fluid dialog", "the layout of the module's message box",
    "Lays out the message box of type N (decimal or 0x...) for MESSAGE and prints the\n"
    "dialog and its controls in template order; --hex also prints the built template.\n",
    [](CLI::App& app, DialogArgs& args) {
        app.add_option("MESSAGE", args.message, "the message")->required();
        app.add_option("--type", args.type, "the message-box type (0)")->type_name("N");
        // Exactly two values each, so that MESSAGE may follow them and flags go anywhere.
        app.add_option("--link", args.link, "a link's text and target")
            ->expected(2)
            ->allow_extra_args(false)
            ->type_name("TEXT TARGET");
        app.add_flag("--check", args.check, "add the check box");
        // TakeAll collects the pairs of repeated --button options in one list, and
        // allow_extra_args(false) stops each use after its two values.
        app.add_option("--button", args.buttons, "custom label K (1 to 5)")
            ->expected(2)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("K LABEL");
        app.add_flag("--hex", args.hex, "print the template in hex, 32 bytes a line");
    },
    dialog};

// spline

struct SplineArgs {
    // The values as one comma-separated word, split by the command itself.
    std::string keys;
    std::string flags = "0";
    std::vector<std::string> eval;
    std::vector<std::string> inverse;
};

const kovatool::Command<SplineArgs> kSpline{
    "fluid spline", "a spline through values: values, derivatives and inverses",
    "Prepares a spline through the comma-separated values (key i at parameter i; flags 1\n"
    "periodic, 2 monotone, 4 clamped parameter, 8 clamped inverse) and prints\n"
    "eval U VALUE DERIVATIVE and inverse X PARAMETER lines.\n",
    [](CLI::App& app, SplineArgs& a) {
        app.add_option("VALUES", a.keys, "V0,V1,...")->required();
        app.add_option("--flags", a.flags, "the spline's flags (0)")->type_name("N");
        app.add_option("--eval", a.eval, "parameters to evaluate at")->type_name("U...");
        app.add_option("--inverse", a.inverse, "values to invert")->type_name("X...");
    },
    [](const SplineArgs& a) {
        FluidSplineOptions o;
        size_t start = 0;
        // Splits at the commas and runs at least once. For 1,2.5,3 the commas are at 1 and 5,
        // giving pieces that start at 0, 2 and 6.
        for (;;) {
            const size_t comma = a.keys.find(',', start);
            // On the last piece comma is npos, so the length is far too large; substr cuts it to
            // the end of the text.
            const std::string v = a.keys.substr(start, comma - start);
            o.keys.push_back(float(number(v, "value")));
            // Tested after the push, so 100000 values pass and the next one stops the command
            // before the list grows further.
            if (o.keys.size() > 100000) {
                usageError("more than 100000 values");
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        // The four flag bits 1, 2, 4 and 8 add up to 15, so any combination passes; 5, for
        // instance, is periodic with a clamped parameter.
        o.flags = int(integer(a.flags, "--flags", 0, 15));
        for (const std::string& u : a.eval) {
            o.eval.push_back(float(number(u, "parameter")));
        }
        // These are values of the spline, not parameters, which is why the error message calls
        // them so.
        for (const std::string& x : a.inverse) {
            o.inverse.push_back(float(number(x, "value")));
        }
        return runFluidSpline(o);
    }};

// surface

struct SurfaceArgs {
    // The sizes are text like other numeric arguments here, to be checked when the command runs.
    std::string width, height, ops, output;
    bool yUp = false, normalised = false;
};

const kovatool::Command<SurfaceArgs> kSurface{
    "fluid surface", "primitives on the module's pixel surface, as a PNG",
    "Draws the operations of OPS, one a line, on a new zero-filled W x H surface and\n"
    "writes its red, green and blue bytes as a PNG: flags N, fill X Y W H COLOR,\n"
    "plot X Y COLOR, line X0 Y0 X1 Y1 COLOR [MASK], lineto X Y COLOR, dashrect X0 Y0 X1\n"
    "Y1, add X Y COLOR, ellipse CX CY RX RY COLOR filled|outline, text X Y COLOR TEXT...\n"
    "(the rest of the line, in the window layer's 6 x 11 face; COLOR hexadecimal, red in\n"
    "the lowest byte; numbers as strtod reads them, nan and inf included).\n",
    [](CLI::App& app, SurfaceArgs& a) {
        app.add_option("W", a.width, "the width")->required();
        app.add_option("H", a.height, "the height")->required();
        app.add_option("OPS", a.ops, "the file of operations")->required();
        app.add_option("-o", a.output, "the PNG file")->required()->type_name("OUT.png");
        app.add_flag("--yup", a.yUp, "y = 0 is the bottom row");
        app.add_flag("--normalised", a.normalised, "x and y in 0..1 scale by W and H");
    },
    [](const SurfaceArgs& a) {
        FluidSurfaceOptions o;
        o.yUp = a.yUp;
        o.normalised = a.normalised;
        // Sizes start at 1, so the surface is not empty; the upper limits bound it to 8192 * 8192
        // = 67108864 pixels.
        o.width = int(integer(a.width, "W", 1, 8192));
        o.height = int(integer(a.height, "H", 1, 8192));
        // Just the file's name is passed on; the operations are not looked at here.
        o.ops = a.ops;
        o.output = a.output;
        return runFluidSurface(o);
    }};

// prompt

struct PromptArgs {
    std::string title = "Input", initial, type;
    // typed records that --type was given, which the text alone cannot show, as the user may type
    // an empty one.
    bool typed = false, escape = false;
};

const kovatool::Command<PromptArgs> kPrompt{
    "fluid prompt", "the module's one-line text prompt, answered by a scripted user",
    "Runs the 300 x 50 prompt with INITIAL in its edit field; the scripted user types TEXT\n"
    "and presses OK (--type), presses Escape (--escape), or presses OK on the text as it is.\n"
    "Prints the prompt's answer and the buffer after it: answer 1 \"TEXT\".\n",
    [](CLI::App& app, PromptArgs& a) {
        app.add_option("INITIAL", a.initial, "the text the buffer holds")->required();
        app.add_option("--title", a.title, "the prompt's title");
        // A callback instead of a plain binding, so that the text and the flag are set together.
        // The returned option is needed for the exclusion below.
        auto* type = app.add_option_function<std::string>(
            "--type",
            [&a](const std::string& v) {
                a.type = v;
                a.typed = true;
            },
            "the text the user types");
        // Typing ends with OK and Escape cancels, so the parser refuses the two together.
        app.add_flag("--escape", a.escape, "the user cancels with Escape")->excludes(type);
    },
    [](const PromptArgs& a) {
        FluidPromptOptions o;
        o.title = a.title;
        o.initial = a.initial;
        // Assigned just when the option was given, so that typing nothing and leaving the text as
        // it is remain two different cases for the run function.
        if (a.typed) {
            o.type = a.type;
        }
        o.escape = a.escape;
        return runFluidPrompt(o);
    }};

// messagebox

struct MessageBoxArgs {
    // The two -1 defaults lie below the useful range and mean no countdown given and no mute bit
    // given.
    std::string type = "0", countdown = "-1", answer, message, muteTable, muteBit = "-1";
    // link holds text and target; buttons holds numbers and labels in turn, as repeated options
    // append to it.
    std::vector<std::string> link, buttons;
    bool check = false, quiet = false, worker = false, escape = false, tick = false;
};

const kovatool::Command<MessageBoxArgs> kMessageBox{
    "fluid messagebox", "the module's message box, answered by a scripted user",
    "Shows MESSAGE in the module's message box (TYPE: the button set in bits 0-2, 0 OK, 2\n"
    "Abort/Retry/Ignore, 4 Yes/No, 7 the --button labels; the icon in bits 4-6) and prints\n"
    "shown \"TITLE\", a button ID \"TEXT\" X line per button (dialog units), a label line each\n"
    "time the countdown relabels the default button, then result R (and checked 0|1 with\n"
    "--check). The user presses --answer ID, Escape, or ticks the check box and presses\n"
    "Enter (--tick); by default it waits for the countdown, or presses Escape. Log lines go\n"
    "to stderr. --mute-table FILE --bit N shows it through the muting table kept in FILE.\n",
    [](CLI::App& app, MessageBoxArgs& a) {
        app.add_option("MESSAGE", a.message, "the message")->required();
        app.add_option("--type", a.type, "the message-box type");
        app.add_option("--link", a.link, "the link's text and its target")->expected(2);
        app.add_flag("--check", a.check, "with the \"Do not show\" check box");
        // Repeated --button options add up in one flat list, which the command then reads in
        // pairs.
        app.add_option("--button", a.buttons, "custom button K (1..5) and its label")
            ->expected(2)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        app.add_option("--countdown", a.countdown, "seconds until the box closes itself");
        app.add_flag("--quiet", a.quiet, "the host runs without user interaction");
        app.add_flag("--worker", a.worker, "call it from a worker thread");
        // The option pointers are kept so that --escape and --tick can exclude the others: the
        // scripted user does one thing.
        auto* answer = app.add_option("--answer", a.answer, "press this button id");
        auto* escape = app.add_flag("--escape", a.escape, "press Escape")->excludes(answer);
        app.add_flag("--tick", a.tick, "tick the check box, then press Enter")
            ->excludes(answer)
            ->excludes(escape);
        app.add_option("--mute-table", a.muteTable, "the file of the muting table");
        app.add_option("--bit", a.muteBit, "the message's bit in the table");
    },
    [](const MessageBoxArgs& a) {
        FluidMessageBoxOptions o;
        // Limited to 16 bits, although the field it fills is 32 bits wide.
        o.type = uint32_t(integer(a.type, "--type", 0, 0xFFFF));
        o.message = a.message;
        if (a.link.size() == 2) {
            o.link = std::make_pair(a.link[0], a.link[1]);
        }
        o.check = a.check;
        // An odd count means a number without its label; the loop below would silently pass over
        // it.
        if (a.buttons.size() % 2) {
            usageError("--button expects K and a label");
        }
        for (size_t i = 0; i + 1 < a.buttons.size(); i += 2) {
            // Button 1 goes to slot 0 and button 5 to slot 4. The range check runs before the
            // subtraction, so the index stays within the five slots.
            o.labels[integer(a.buttons[i], "--button", 1, 5) - 1] = a.buttons[i + 1];
        }
        // -1 is allowed as a typed value too and equals the default; the longest countdown is an
        // hour.
        o.countdown = int(integer(a.countdown, "--countdown", -1, 3600));
        o.quiet = a.quiet;
        o.worker = a.worker;
        // The parser has already ruled out combinations, so the order of these tests decides
        // nothing. When none applies, o.answer keeps the default of its type.
        if (!a.answer.empty()) {
            o.answer = FluidMessageBoxOptions::Id;
            o.answerId = int(integer(a.answer, "--answer", 0, 65535));
        } else if (a.escape) {
            o.answer = FluidMessageBoxOptions::Escape;
        } else if (a.tick) {
            o.answer = FluidMessageBoxOptions::Tick;
        }
        o.muteTable = a.muteTable;
        o.muteBit = int(integer(a.muteBit, "--bit", -1, 1 << 30));
        // Refuses one without the other: a file with the bit still at -1 compares false with true.
        // With both or neither the two sides agree.
        if (o.muteTable.empty() != (o.muteBit < 0)) {
            usageError("--mute-table and --bit go together");
        }
        return runFluidMessageBox(o);
    }};

// progress

struct ProgressArgs {
    // total has no default because the option is required; the default cancelAt of -1 lies below
    // the first step.
    std::string total, cancelAt = "-1", stepMs = "50";
};

const kovatool::Command<ProgressArgs> kProgress{
    "fluid progress", "a counting operation through the module's progress window",
    "Counts from 0 to N through the progress window on a test clock, MS milliseconds a\n"
    "step, printing the window's second text line whenever it changes; the user presses\n"
    "Cancel at step K. Ends with aborted at K or done.\n",
    [](CLI::App& app, ProgressArgs& a) {
        app.add_option("--total", a.total, "the number of steps")->required();
        app.add_option("--cancel-at", a.cancelAt, "the step at which Cancel is pressed");
        app.add_option("--step-ms", a.stepMs, "milliseconds of the test clock a step");
    },
    [](const ProgressArgs& a) {
        FluidProgressOptions o;
        o.total = int(integer(a.total, "--total", 1, 100000000));
        // Not compared with total, so a step beyond the end is accepted here.
        o.cancelAt = int(integer(a.cancelAt, "--cancel-at", -1, 100000000));
        // Zero is allowed, in which case the test clock gains no time from the steps; the maximum
        // is one hour a step.
        o.stepMs = int(integer(a.stepMs, "--step-ms", 0, 3600000));
        return runFluidProgress(o);
    }};

// curve and gradient

void plotSize(const std::string& text, int& w, int& h) {
    // Splits at the first x: 512x256 gives 512 and 256. A hexadecimal width is cut at its own x,
    // so 0x200x100 leaves the width 0, which is below the minimum of 2.
    const size_t x = text.find('x');
    if (x == std::string::npos) {
        usageError("--size expects WxH");
    }
    w = int(integer(text.substr(0, x), "width", 2, 8192));
    h = int(integer(text.substr(x + 1), "height", 2, 8192));
}

// Arguments of fluid curve. make holds a point's index and its new type; an empty size leaves the
// plot at the default size of the options type.
struct CurveArgs {
    std::string file, mode = "0";
    std::vector<std::string> eval, make;
    std::string width = "1";
    bool points = false;
    std::string plot, size;
};

const kovatool::Command<CurveArgs> kCurve{
    "fluid curve", "a render-ramp curve: values, point types and a plot",
    "Reads FILE, one point a line in list order (TYPE X Y with TYPE linear, spline, free,\n"
    "smooth, in, out or 1, 3, 4, 5, 6, 7), an optional range MINX MINY MAXX MAXY line and\n"
    "'#' comments; checks and caches the curve. --eval prints X VALUE; --make I TYPE turns\n"
    "point I into a key of TYPE (handles W wide); --points lists I TYPE X Y; --plot draws\n"
    "the curve, its keys and handles into a PNG.\n",
    [](CLI::App& app, CurveArgs& a) {
        // Options bind to the fields by reference and are checked afterwards in the run step,
        // except for the two values of --make, whose count the parser enforces.
        app.add_option("FILE", a.file, "the curve file")->required();
        app.add_option("--mode", a.mode, "the evaluation mode (0; 2 clamps)")->type_name("M");
        app.add_option("--eval", a.eval, "x values")->type_name("X...");
        app.add_option("--make", a.make, "a point's new key type")
            ->expected(2)
            ->type_name("I TYPE");
        app.add_option("--width", a.width, "handle width for --make (1)")->type_name("W");
        app.add_flag("--points", a.points, "list the points");
        app.add_option("--plot", a.plot, "draw the curve")->type_name("OUT.png");
        app.add_option("--size", a.size, "the plot's size (512x256)")->type_name("WxH");
    },
    [](const CurveArgs& a) {
        FluidCurveOptions o;
        o.file = a.file;
        o.mode = int(integer(a.mode, "--mode", 0, 2));
        for (const std::string& x : a.eval) {
            o.eval.push_back(float(number(x, "x")));
        }
        if (!a.make.empty()) {
            // The limit is a general one: the number of points is not known until the run function
            // has read the file.
            o.makeIndex = int(integer(a.make[0], "--make", 0, 100000));
            // A result of 0 means that the name is not a known type, so it can be tested as a
            // condition.
            o.makeType = fluidPointType(a.make[1]);
            if (!o.makeType) {
                usageError("unknown point type '" + a.make[1] + "'");
            }
        }
        // Read even without --make, where the default 1 applies.
        o.width = float(number(a.width, "--width"));
        o.points = a.points;
        o.plot = a.plot;
        // Called just for a given size, as plotSize refuses text without an x, which includes
        // empty text.
        if (!a.size.empty()) {
            plotSize(a.size, o.plotWidth, o.plotHeight);
        }
        return runFluidCurve(o);
    }};

// Arguments of fluid gradient: a file, and optionally positions to evaluate and a plot. It has no
// mode option, since the mode is a line of the file.
struct GradientArgs {
    std::string file;
    std::vector<std::string> eval;
    std::string plot, size;
};

const kovatool::Command<GradientArgs> kGradient{
    "fluid gradient", "a render-ramp gradient: colours and a plot",
    "Reads FILE (mode N and key POS R G B lines, '#' comments); --eval prints P R G B;\n"
    "--plot fills each column with the gradient's colour and marks the keys.\n",
    [](CLI::App& app, GradientArgs& a) {
        app.add_option("FILE", a.file, "the gradient file")->required();
        app.add_option("--eval", a.eval, "positions")->type_name("P...");
        app.add_option("--plot", a.plot, "draw the gradient")->type_name("OUT.png");
        app.add_option("--size", a.size, "the plot's size (512x64)")->type_name("WxH");
    },
    [](const GradientArgs& a) {
        FluidGradientOptions o;
        o.file = a.file;
        for (const std::string& p : a.eval) {
            // Positions are not limited to a range here; what lies outside the keys is left to the
            // gradient.
            o.eval.push_back(float(number(p, "position")));
        }
        o.plot = a.plot;
        // Shares plotSize with the curve command, so the same limits of 2 to 8192 hold; without
        // --size the options keep their own plot size.
        if (!a.size.empty()) {
            plotSize(a.size, o.plotWidth, o.plotHeight);
        }
        return runFluidGradient(o);
    }};

} // namespace
} // namespace kovatool
