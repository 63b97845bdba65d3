// kova host run and kova module classes: the stand-in host application's listings.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct HWND__;

namespace kovahost {

// The folder <build>/modules of the build tree the running program belongs to (its executable
// lies in <build>/tools/kova), or empty.
std::string buildModulesFolder();

struct HostRunOptions {
    std::string scene;
    std::optional<double> timeFrames;
    std::vector<std::string> moduleDirs;
    std::vector<std::string> hostFolders; // "ID=DIR": IPathConfigMgr::GetDir(ID)
    bool nodes = false;
    bool params = false;
    bool assets = false;
    bool controls = false;
    bool dialogs = false;
    bool undo = false;     // each accepted undo step
    bool elements = false; // the render elements
    bool mesh = false;     // the host meshes of the nodes' objects
    bool boxes = false;    // the objects' local and world boxes
    std::string viewport;  // a PNG of the view
    std::string pick;      // "X,Y"
    bool record = false;   // the primitive record of the view
    // The GPU-preview calls of the view's custom items.
    bool gpuRecord = false;
    // "NAME=OUT.png": the scene's extended view NAME after the actions and a redraw.
    std::vector<std::string> extendedViews;
    bool renderDump = false;
    std::string render; // OUT.png, OUT.exr or OUT.pfm: the scene rendered by the core
    std::vector<std::string> renderAlso; // more pictures of the same render
    std::string hostRender;              // OUT.png: the frame rendered by the host's own pass
    int renderSpp = 0;                   // 0: the scene file's, else 4
    int renderThreads = 0;               // 0: the scene file's, else 1
    std::string renderSize;              // "WxH"
    bool renderPhotons = false;          // print each frame's photon log
    std::string frames;                  // "A:B"
    std::string view;                    // the view's name; the first by default
    std::string save;                    // after the actions
    std::string load;                    // in place of the scene file
    bool traceMessages = false;
    // The plug-ins' log lines on stdout after the run, and the render's log after --render.
    bool log = false;
    int particles = -1; // the particles listed per particle object; -1: no particle listing
    // DIR: every image list's images written as DIR/imagelist-L-I.png when the run ends.
    std::string imageLists;
};

// Builds the scene, runs it at the current time and prints the chosen sections on out; errors
// on err as "kova host: ...". Answers the exit status.
int runHostRun(const HostRunOptions& options, FILE* out, FILE* err);

struct ModuleClassesOptions {
    std::string module; // a stem looked up in the module folders, or a path
    std::vector<std::string> moduleDirs;
};

int runModuleClasses(const ModuleClassesOptions& options, FILE* out, FILE* err);
// Per class of the module its published interfaces and their functions.
int runModuleInterfaces(const ModuleClassesOptions& options, FILE* out, FILE* err);
// Per class with parameter-block descriptors (only className when it is not empty) each block
// with its maps and every parameter definition in order. A class name no class has: 1.
int runModuleParams(const ModuleClassesOptions& options, const std::string& className, FILE* out,
                    FILE* err);

// Builds the scene file at path into the host's core as `kova host run` does (the render plug-in
// loaded when it is there, the build's module folders), for commands of other groups; false with
// a message. Warnings go to stderr.
bool loadSceneForTools(const std::string& path, std::string& error);

// A window's controls in the --controls form (the lines after its "window" line).
std::string listWindowControls(HWND__* window);
// Each image list's images (those destroyed while the window layer kept them included) as
// 8-bit RGBA PNG files DIR/imagelist-L-I.png, the folder made when missing; false with a
// "kova host: PATH: WHY" line on err for a file that cannot be written.
bool writeImageLists(const std::string& dir, FILE* err);

} // namespace kovahost
