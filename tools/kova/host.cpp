// kova host and kova module: the stand-in host application. Argument parsing only; the work is
// in tools/kova/host/.
#include "tools/kova/command.h"
#include "tools/kova/host/host_run.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Binds command-line options to plain structs and passes them to the `kovahost` runners, whose
// return value becomes the exit status. For `host run`, `runHost` copies the parsed `RunArgs` into
// `HostRunOptions` and settles what the parser can't express: an absent time, and the choice
// between a scene and a saved file. `module classes` needs no such step and forwards its two
// values directly. Both hand over stdout and stderr, so the runners do the printing.
const kovatool::Group kHostGroup{"host",
                                 "the stand-in host application over a JSON host scene (run)"};
const kovatool::Group kModuleGroup{"module", "load a plug-in module as the host does (classes)"};

// Each option as parsed. An empty string or false means not given, and `runHost` passes most of
// them on unchanged.
struct RunArgs {
    std::string scene;
    // NaN marks an absent `--time`, since zero is a frame that can be asked for.
    double time = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> moduleDirs;
    bool nodes = false;
    bool params = false;
    bool assets = false;
    bool controls = false;
    bool dialogs = false;
    std::string viewport;
    std::string pick;
    bool record = false;
    std::string view;
    bool renderDump = false;
    std::string frames;
    bool mesh = false;
    std::string trace;
    std::string save;
    std::string load;
};

int runHost(const RunArgs& args) {
    kovahost::HostRunOptions options;
    options.scene = args.scene;
    // `timeFrames` is left untouched without `--time`, so that the scene file's own time can
    // apply.
    if (!std::isnan(args.time)) {
        options.timeFrames = args.time;
    }
    options.moduleDirs = args.moduleDirs;
    options.nodes = args.nodes;
    options.params = args.params;
    options.assets = args.assets;
    options.controls = args.controls;
    options.dialogs = args.dialogs;
    options.viewport = args.viewport;
    options.pick = args.pick;
    options.record = args.record;
    options.view = args.view;
    options.renderDump = args.renderDump;
    options.frames = args.frames;
    options.mesh = args.mesh;
    options.save = args.save;
    options.load = args.load;
    // True when both are empty or both are set, so exactly one source gets through: a scene alone
    // or `--load` alone passes, while neither or both is a usage error.
    if (options.scene.empty() == options.load.empty()) {
        kovatool::usageError("expects a scene file or --load FILE");
    }
    // The text becomes a flag here. A further trace kind would need a field of its own as well as
    // an entry in the option's check.
    options.traceMessages = args.trace == "messages";
    return kovahost::runHostRun(options, stdout, stderr);
}

const kovatool::Command<RunArgs> kRunCommand{
    "host run", "build a JSON host scene and list it",
    "Plays the host application over a JSON host scene (platform/host/README.md): loads its\n"
    "modules, builds its materials and nodes, runs it at the file's time (or --time, in\n"
    "frames) and prints each node with its composed transform, flags, visibility, material\n"
    "and user properties; --params lists each object's parameter blocks. Modules are found as "
    "STEM.so in the --module-dir folders, then\n"
    "KOVA_MODULE_PATH, then the build's modules folder.\n",
    [](CLI::App& app, RunArgs& args) {
        // Not marked required, because `--load` can take its place; `runHost` enforces the choice.
        app.add_option("SCENE", args.scene, "the JSON host scene");
        app.add_option("--load", args.load, "a saved host scene, in place of SCENE")
            ->type_name("FILE");
        app.add_option("--save", args.save, "save the scene after its actions")->type_name("FILE");
        kovatool::addNumber(app, "--time", args.time, "the current time, in frames")
            ->type_name("FRAME");
        // Without the last call a vector option would go on taking the words after it, and
        // "--module-dir DIR SCENE" would swallow the scene. With it, each use takes one folder,
        // and repeating the option adds more.
        app.add_option("--module-dir", args.moduleDirs, "a folder searched for modules")
            ->type_name("DIR")
            ->allow_extra_args(false);
        app.add_flag("--nodes", args.nodes, "list the nodes (the default section)");
        app.add_flag("--params", args.params, "list each object's parameter blocks");
        app.add_flag("--assets", args.assets, "list the file assets each object reports");
        app.add_flag("--controls", args.controls,
                     "list the open rollouts and windows with their controls");
        app.add_flag("--dialogs", args.dialogs, "list every open-file dialog the modules opened");
        app.add_option("--viewport", args.viewport, "draw the view into a PNG")
            ->type_name("OUT.png");
        app.add_option("--pick", args.pick, "hit-test every node at a pixel of the view")
            ->type_name("X,Y");
        app.add_flag("--record", args.record, "print the primitives the objects draw in the view");
        app.add_option("--view", args.view, "the view (the first by default)")->type_name("NAME");
        app.add_flag("--render-dump", args.renderDump,
                     "run the recording render after the actions and print its record");
        // Passed on as text; the A:B form is not checked here.
        app.add_option("--frames", args.frames, "the frames of the render")->type_name("A:B");
        app.add_flag("--mesh", args.mesh, "list each object's host mesh in object space");
        // The membership check rejects any other word at parse time, so `runHost` sees "messages"
        // or an empty string.
        app.add_option("--trace", args.trace, "print each reference message the host delivers")
            ->type_name("KIND")
            ->check(CLI::IsMember({"messages"}));
    },
    runHost};

struct ClassesArgs {
    std::string module;
    std::vector<std::string> moduleDirs;
};

int runClasses(const ClassesArgs& args) {
    // The braces fill the options by position: the module first, then the folders. Reordering the
    // fields of the target type would break this call.
    return kovahost::runModuleClasses({args.module, args.moduleDirs}, stdout, stderr);
}

const kovatool::Command<ClassesArgs> kClassesCommand{
    "module classes", "list a module's entry points and classes",
    "Loads a plug-in module (a stem found in the module folders, or a path) as the host does\n"
    "and lists its version, description, optional entry points and classes.\n",
    [](CLI::App& app, ClassesArgs& args) {
        // Required here, unlike the scene of `host run`, as nothing can replace it.
        app.add_option("MODULE", args.module, "a module stem or path")->required();
        app.add_option("--module-dir", args.moduleDirs, "a folder searched for modules")
            ->type_name("DIR")
            ->allow_extra_args(false);
    },
    runClasses};

} // namespace
