// kova mesh: the proxy-mesh subcommands, one row each in the table below; a row parses its
// arguments here and hands them to its run function (tools/kova/mesh_commands.h).
#include "tools/kova/command.h"
#include "tools/kova/mesh_commands.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kovatool {

namespace {

bool parseFloat(const char* text, float& out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (!*text || *end || errno || !std::isfinite(v)) {
        return false;
    }
    out = float(v);
    return true;
}

bool parseInt(const char* text, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || errno || v < 0 || v > INT32_MAX) {
        return false;
    }
    out = int(v);
    return true;
}

// "F:I", two non-negative integers.
bool parseVoxel(const char* text, int& frame, int& index) {
    const char* colon = std::strchr(text, ':');
    if (!colon) {
        return false;
    }
    const std::string f(text, colon);
    return parseInt(f.c_str(), frame) && parseInt(colon + 1, index);
}

int meshInfo(int argc, char** argv) {
    MeshInfoOptions o;
    bool haveDetail = false;
    bool haveFraction = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(a, "--voxel") && hasValue) {
            if (!parseVoxel(argv[++i], o.frame, o.index)) {
                return usageError("mesh", "info: --voxel expects F:I");
            }
            o.voxel = true;
        } else if (!std::strcmp(a, "--detail") && hasValue) {
            if (!parseFloat(argv[++i], o.detail)) {
                return usageError("mesh", "info: --detail expects a number");
            }
            haveDetail = true;
        } else if (!std::strcmp(a, "--fraction") && hasValue) {
            if (!parseFloat(argv[++i], o.fraction)) {
                return usageError("mesh", "info: --fraction expects a number");
            }
            haveFraction = true;
        } else if (!std::strcmp(a, "--frame") && hasValue) {
            if (!parseFloat(argv[++i], o.frameTime)) {
                return usageError("mesh", "info: --frame expects a number");
            }
            o.frameGiven = true;
        } else if (!std::strcmp(a, "--check")) {
            o.check = true;
        } else if (a[0] == '-' && a[1]) {
            return usageError("mesh", (std::string("info: unknown option '") + a + "'").c_str());
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return usageError("mesh", "info expects one file");
        }
    }
    if (o.file.empty()) {
        return usageError("mesh", "info expects a kvmesh file");
    }
    if ((haveDetail || haveFraction) && !o.voxel) {
        return usageError("mesh", "info: --detail and --fraction need --voxel");
    }
    return runMeshInfo(o);
}

int meshConvert(int argc, char** argv) {
    MeshConvertOptions o;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(a, "--append")) {
            o.append = true;
        } else if (!std::strcmp(a, "--all-frames")) {
            o.allFrames = true;
        } else if (!std::strcmp(a, "--voxel-faces") && hasValue) {
            if (!parseInt(argv[++i], o.voxelFaces)) {
                return usageError("mesh", "convert: --voxel-faces expects a count");
            }
        } else if (!std::strcmp(a, "--preview-faces") && hasValue) {
            if (!parseInt(argv[++i], o.previewFaces) || o.previewFaces < 1) {
                return usageError("mesh", "convert: --preview-faces expects a count above 0");
            }
        } else if (!std::strcmp(a, "--frame") && hasValue) {
            if (!parseFloat(argv[++i], o.frame)) {
                return usageError("mesh", "convert: --frame expects a number");
            }
        } else if (a[0] == '-' && a[1]) {
            return usageError("mesh", (std::string("convert: unknown option '") + a + "'").c_str());
        } else {
            files.push_back(a);
        }
    }
    if (files.size() < 2) {
        return usageError("mesh", "convert expects inputs and an output");
    }
    o.output = files.back();
    files.pop_back();
    o.inputs = files;
    return runMeshConvert(o);
}

struct MeshCommand {
    const char* name;
    int (*run)(int argc, char** argv); // argv[0] is the subcommand's name
    const char* usage;
};

const MeshCommand kMeshCommands[] = {
    {"info", meshInfo,
     "kova mesh info FILE [--frame T] [--voxel F:I [--detail D] [--fraction X]] [--check]\n"
     "    Prints a kvmesh file's header, table offset and voxel table, one fact a line, then\n"
     "    the frame that time T selects (frame 0 without --frame), the proxy's box and the\n"
     "    preview voxel's name tables. --voxel gets voxel I of frame F through the reader\n"
     "    (--detail: the detail value that chooses its level; --fraction: the frame fraction\n"
     "    that moves vertices by their velocities) and lists its channels and set tables;\n"
     "    --check gets and releases every voxel of every frame.\n"},
    {"convert", meshConvert,
     "kova mesh convert IN... OUT [--append] [--voxel-faces N] [--preview-faces N]\n"
     "                  [--frame T] [--all-frames]\n"
     "    OBJ files to a kvmesh proxy (one frame per input; one mesh voxel per object, or\n"
     "    per N triangles, and a preview voxel of at most --preview-faces triangles, 10000\n"
     "    by default); --append adds the inputs to an existing OUT. A kvmesh input is copied\n"
     "    (the frame T selects, or every frame with --all-frames), or written as OBJ\n"
     "    triangles when OUT ends in .obj.\n"},
};

std::string meshUsage() {
    std::string text = "usage: kova mesh COMMAND [ARGS...]\n\nReads kvmesh proxy-mesh files.\n\n"
                       "commands:\n";
    for (const MeshCommand& c : kMeshCommands) {
        text += "  ";
        text += c.usage;
    }
    return text;
}

const std::string kMeshUsage = meshUsage();

int runMesh(int argc, char** argv) {
    if (argc < 2) {
        return usageError("mesh", "expects a command");
    }
    for (const MeshCommand& c : kMeshCommands) {
        if (!std::strcmp(c.name, argv[1])) {
            return c.run(argc - 1, argv + 1);
        }
    }
    return usageError("mesh", (std::string("unknown command '") + argv[1] + "'").c_str());
}

} // namespace
} // namespace kovatool

KOVA_COMMAND("mesh", "read and write kvmesh proxy-mesh files (info, convert)",
             kovatool::kMeshUsage.c_str(), kovatool::runMesh);
