// kova host and kova module: the stand-in host application. Argument parsing only; the work is
// in host_run.cpp and host_scene.cpp.
#include "tools/kova/command.h"
#include "tools/kova/common/host_scene_hook.h"
#include "tools/kova/common/render/scene_formats.h"
#include "tools/kova/host/host_run.h"

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// The comma expression makes the call while the program's static objects are initialised and then
// yields true. The constant is there for that side effect; the registered pointer lets the common
// tools load a host scene through loadSceneForTools without naming this group.
[[maybe_unused]] const bool kLoaderOffered =
    (kovatool::setHostSceneLoader(&kovahost::loadSceneForTools), true);

const kovatool::Group kHostGroup{"host",
                                 "the stand-in host application over a JSON host scene (run)"};
const kovatool::Group kModuleGroup{"module",
                                   "load a plug-in module as the host does (classes, interfaces)"};

// The options bind straight to the run's; only the time and the trace kind are read apart.
struct RunArgs {
    kovahost::HostRunOptions options;
    // NaN stands for "not given", because 0 and negative frames are times a user may ask for.
    // runHost copies the value into the run's options when it is a number.
    double time = std::numeric_limits<double>::quiet_NaN();
    std::string trace;
    int particles = kNoParticles;
    // A sentinel far outside the accepted range: a typed -1 is still seen as given and refused by
    // the range check in runHost, where a sentinel of -1 would let it pass as absent.
    static constexpr int kNoParticles = INT_MIN;
};

int runHost(const RunArgs& args) {
    kovahost::HostRunOptions options = args.options;
    if (!std::isnan(args.time)) {
        options.timeFrames = args.time;
    }
    // The two tests are equal when both are empty or both are filled, so one comparison refuses
    // "neither" and "both". Exactly one source remains for runGuarded to read.
    if (options.scene.empty() == options.load.empty()) {
        kovatool::usageError("expects a scene file or --load FILE");
    }
    options.traceMessages = args.trace == "messages";
    if (args.particles != RunArgs::kNoParticles) {
        // 0 is a valid count: runGuarded prints the particle section for a value of 0 or more, and
        // with 0 it gives the totals without any particle lines.
        if (args.particles < 0 || args.particles > 1000000) {
            kovatool::usageError("--particles expects a count from 0 to 1000000");
        }
        options.particles = args.particles;
    }
    return kovahost::runHostRun(options, stdout, stderr);
}

// `kova render scene` hands host scenes to this group.
int renderHostScene(const kovatool::HostSceneRenderRequest& r) {
    if (r.outputs.empty()) {
        kovatool::usageError("expects an output");
    }
    kovahost::HostRunOptions options;
    options.scene = r.scene;
    options.moduleDirs = r.moduleDirs;
    // The first output goes to render and the others to renderAlso. renderImages joins them again
    // in this order and writes the same rendered frames to each, so three outputs cost one render.
    // Options not set here keep the defaults of a plain run.
    options.render = r.outputs[0];
    options.renderAlso.assign(r.outputs.begin() + 1, r.outputs.end());
    options.renderSpp = r.spp;
    options.renderThreads = r.threads;
    options.renderSize = r.size;
    options.renderPhotons = r.photons;
    return kovahost::runHostRun(options, stdout, stderr);
}
// Registered in the same way as the loader above: the call happens during static initialisation
// and the constant only carries it.
const bool kHostScenesRendered = (kovatool::setHostSceneRenderer(renderHostScene), true);

const kovatool::Command<RunArgs> kRunCommand{
    "host run", "build a JSON host scene and list it",
    "Plays the host application over a JSON host scene (platform/host/README.md): loads its\n"
    "modules, builds its materials and nodes, runs it at the file's time (or --time, in\n"
    "frames) and prints each node with its composed transform, flags, visibility, material\n"
    "and user properties; --params lists each object's parameter blocks. Modules are found as "
    "STEM.so in the --module-dir folders, then\n"
    "KOVA_MODULE_PATH, then the build's modules folder.\n",
    [](CLI::App& app, RunArgs& args) {
        // The options are bound by reference into args, so args has to live until parsing is over.
        // runHost then reads the same object, which is const to it.
        kovahost::HostRunOptions& o = args.options;
        app.add_option("SCENE", o.scene, "the JSON host scene");
        app.add_option("--load", o.load, "a saved host scene, in place of SCENE")
            ->type_name("FILE");
        app.add_option("--save", o.save, "save the scene after its actions")->type_name("FILE");
        kovatool::addNumber(app, "--time", args.time, "the current time, in frames")
            ->type_name("FRAME");
        // Without allow_extra_args(false) a vector option goes on taking words, and in
        // "--module-dir DIR scene.json" it would swallow the scene. With it, each folder needs its
        // own --module-dir.
        app.add_option("--module-dir", o.moduleDirs, "a folder searched for modules")
            ->type_name("DIR")
            ->allow_extra_args(false);
        app.add_option("--host-folder", o.hostFolders,
                       "the host folder of an id (IPathConfigMgr::GetDir), winning over the "
                       "scene file's \"hostFolders\"")
            ->type_name("ID=DIR")
            ->allow_extra_args(false)
            ->check(
                [](const std::string& v) -> std::string {
                    const size_t eq = v.find('=');
                    // The first '=' splits the text, so a folder may itself contain one.
                    // "12=/maps" passes with eq at 2; "-1=/maps" fails because the first non-digit
                    // is at 0, and "12=" fails for its empty folder. At most nine digits are let
                    // through, so the atoi in runGuarded stays below the int limit.
                    if (eq == 0 || eq == std::string::npos || eq + 1 == v.size() ||
                        v.find_first_not_of("0123456789") != eq || eq > 9) {
                        return "expected ID=DIR, ID a whole number";
                    }
                    return {};
                },
                "ID=DIR");
        app.add_flag("--log", o.log,
                     "print the plug-ins' log lines outside a render after the run; with "
                     "--render also the lines the materials wrote to the render's log");
        app.add_flag("--nodes", o.nodes, "list the nodes (the default section)");
        app.add_flag("--params", o.params, "list each object's parameter blocks");
        app.add_flag("--assets", o.assets, "list the file assets each object reports");
        app.add_flag("--controls", o.controls,
                     "list the open rollouts and windows with their controls");
        app.add_flag("--dialogs", o.dialogs,
                     "list every open-file dialog the modules opened, with its template's "
                     "controls");
        app.add_flag("--undo", o.undo, "list each accepted undo step");
        app.add_flag("--elements", o.elements, "list the render elements");
        app.add_option("--image-lists", o.imageLists,
                       "write each image list's images as DIR/imagelist-L-I.png when the run "
                       "ends")
            ->type_name("DIR");
        app.add_option("--viewport", o.viewport, "draw the view into a PNG")->type_name("OUT.png");
        app.add_option("--extended-view", o.extendedViews,
                       "write an extended view's window, its child windows composited, as a PNG")
            ->type_name("NAME=OUT.png");
        app.add_option("--pick", o.pick, "hit-test every node at a pixel of the view")
            ->type_name("X,Y");
        app.add_flag("--record", o.record, "print the primitives the objects draw in the view");
        app.add_flag("--gpu-record", o.gpuRecord,
                     "print the GPU-preview calls of the view's custom items");
        app.add_option("--view", o.view, "the view (the first by default)")->type_name("NAME");
        app.add_flag("--render-dump", o.renderDump,
                     "run the recording render after the actions and print its record");
        app.add_option("--render", o.render, "render the scene with the renderer core")
            ->type_name("OUT.png|OUT.exr|OUT.pfm");
        app.add_option("--host-render", o.hostRender,
                       "render the frame with the host's own pass (materials' Shade, "
                       "atmospherics)")
            ->type_name("OUT.png");
        // The range starts at 1, which leaves 0 free to mean "not given" in renderSettings. The
        // same holds for --threads below.
        app.add_option("--spp", o.renderSpp, "samples per pixel of --render")
            ->type_name("N")
            ->check(CLI::Range(1, 65536));
        app.add_option("--threads", o.renderThreads,
                       "render threads of --render and the viewport's GPU items")
            ->type_name("N")
            ->check(CLI::Range(1, 64));
        // The size and the frame range stay plain text here. renderSettings parses them when a
        // render starts, so a bad value is reported after the scene has been built, and a --size
        // without a render is not looked at.
        app.add_option("--size", o.renderSize, "the --render image size")->type_name("WxH");
        app.add_option("--frames", o.frames, "the frames of the render")->type_name("A:B");
        app.add_flag("--photons", o.renderPhotons,
                     "with --render: print the photons the module lights start");
        app.add_flag("--mesh", o.mesh, "list each object's host mesh in object space");
        app.add_flag("--boxes", o.boxes, "list each object's local and world bounding box");
        // With 0 or 1 values expected, a bare --particles takes the default string and lists 8,
        // while leaving the option out keeps kNoParticles in args.
        app.add_option("--particles", args.particles,
                       "list the particles of each particle object (the first N, default 8)")
            ->type_name("[N]")
            ->expected(0, 1)
            ->default_str("8");
        // runHost compares the text with "messages" and treats anything else as no trace, so a new
        // kind has to be added both to this set and there.
        app.add_option("--trace", args.trace, "print each reference message the host delivers")
            ->type_name("KIND")
            ->check(CLI::IsMember({"messages"}));
    },
    runHost};

// Shared by "module classes" and "module interfaces", which take the same arguments and differ in
// what they print.
struct ClassesArgs {
    std::string module;
    std::vector<std::string> moduleDirs;
};

int runClasses(const ClassesArgs& args) {
    // The braces fill ModuleClassesOptions by position, module first and folders second, so a
    // change to that struct's field order has to be followed here and in the two functions below.
    return kovahost::runModuleClasses({args.module, args.moduleDirs}, stdout, stderr);
}

const kovatool::Command<ClassesArgs> kClassesCommand{
    "module classes", "list a module's entry points and classes",
    "Loads a plug-in module (a stem found in the module folders, or a path) as the host does\n"
    "and lists its version, description, optional entry points and classes.\n",
    [](CLI::App& app, ClassesArgs& args) {
        app.add_option("MODULE", args.module, "a module stem or path")->required();
        // moduleDirs matters for a plain stem. A module given as a path is loaded from that path,
        // and the folders are not searched.
        app.add_option("--module-dir", args.moduleDirs, "a folder searched for modules")
            ->type_name("DIR")
            ->allow_extra_args(false);
    },
    runClasses};

int runInterfaces(const ClassesArgs& args) {
    return kovahost::runModuleInterfaces({args.module, args.moduleDirs}, stdout, stderr);
}

const kovatool::Command<ClassesArgs> kInterfacesCommand{
    "module interfaces", "list the published interfaces of a module's classes",
    "Loads a plug-in module as the host does and lists, per class, the function-publishing\n"
    "interfaces its class descriptor lists, with each function's id, name, result type and\n"
    "parameters (type codes in decimal).\n",
    [](CLI::App& app, ClassesArgs& args) {
        app.add_option("MODULE", args.module, "a module stem or path")->required();
        app.add_option("--module-dir", args.moduleDirs, "a folder searched for modules")
            ->type_name("DIR")
            ->allow_extra_args(false);
    },
    runInterfaces};

struct ParamsArgs {
    std::string module;
    // An empty name selects every class. A name that matches nothing makes runModuleParams return
    // 1, while a matching class without parameter blocks prints nothing and returns 0.
    std::string className;
    std::vector<std::string> moduleDirs;
};

int runParams(const ParamsArgs& args) {
    return kovahost::runModuleParams({args.module, args.moduleDirs}, args.className, stdout,
                                     stderr);
}

const kovatool::Command<ParamsArgs> kParamsCommand{
    "module params", "list the parameter blocks of a module's classes",
    "Loads a plug-in module as the host does and lists, per class with parameter blocks (or\n"
    "only --class NAME), each block with its maps and every parameter in order: position, id,\n"
    "name, type and flags, then the present fields (tab, default, range, ui, scale, values,\n"
    "items, label, accessor, validator, enabled, enables). Exits 1 for a class name no class\n"
    "has.\n",
    [](CLI::App& app, ParamsArgs& args) {
        app.add_option("MODULE", args.module, "a module stem or path")->required();
        app.add_option("--class", args.className, "only the class of that name")->type_name("NAME");
        app.add_option("--module-dir", args.moduleDirs, "a folder searched for modules")
            ->type_name("DIR")
            ->allow_extra_args(false);
    },
    runParams};

} // namespace
