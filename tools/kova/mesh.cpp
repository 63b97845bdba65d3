// kova mesh: the proxy-mesh commands' arguments and registrations; their work is in the run
// functions of tools/kova/mesh_commands.h.
#include "tools/kova/command.h"
#include "tools/kova/mesh_commands.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace kovatool {

namespace {

// Declares the mesh group and two commands under it, each a struct of raw arguments, a lambda that
// binds options to its fields and a function that checks them. The function rejects combinations
// the option parser cannot judge, narrows the numbers to float, fills an options struct and
// returns the status of the run function it calls. Bad arguments leave through usageError, whose
// exception main turns into a message and exit status 2.
const kovatool::Group kGroup{"mesh", "read and write kvmesh proxy meshes (info, convert)"};

// "F:I", two non-negative integers.
bool parseVoxel(const std::string& text, int& frame, int& index) {
    // Splits at the first colon, so "1:2:3" gives "1" and "2:3", and the second part fails as a
    // number.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    auto number = [](const std::string& t, int& out) {
        char* end = nullptr;
        // strtol sets errno only on failure, so a value left by an earlier call would reject a
        // good number.
        errno = 0;
        const long v = std::strtol(t.c_str(), &end, 10);
        // strtol reads an empty string as 0 without complaint, hence the explicit test; *end
        // catches trailing characters as in "3x".
        if (t.empty() || *end || errno || v < 0 || v > INT32_MAX) {
            return false;
        }
        out = int(v);
        return true;
    };
    // frame may already be set when index fails, as with "3:x", so the outputs count only when the
    // answer is true.
    return number(text.substr(0, colon), frame) && number(text.substr(colon + 1), index);
}

// Numbers the command line did not give stay NaN (readNumber takes finite numbers only).
constexpr double kNotGiven = std::numeric_limits<double>::quiet_NaN();

struct InfoArgs {
    std::string file;
    // Stays text until info parses it; empty means that no voxel was asked for.
    std::string voxel;
    double detail = kNotGiven;
    double fraction = kNotGiven;
    double frame = kNotGiven;
    bool check = false;
};

int info(const InfoArgs& args) {
    MeshInfoOptions o;
    o.file = args.file;
    if (!args.voxel.empty()) {
        if (!parseVoxel(args.voxel, o.frame, o.index)) {
            usageError("--voxel expects F:I");
        }
        // Set only after both numbers parsed, so frame and index hold the requested voxel whenever
        // this is true.
        o.voxel = true;
    } else if (!std::isnan(args.detail) || !std::isnan(args.fraction)) {
        usageError("--detail and --fraction need --voxel");
    }
    // An omitted value becomes 0, the same as a given 0; NaN does not travel past this function.
    o.detail = std::isnan(args.detail) ? 0.0f : float(args.detail);
    o.fraction = std::isnan(args.fraction) ? 0.0f : float(args.fraction);
    // Unlike detail and fraction, the frame time carries its own flag, which keeps --frame 0
    // distinct from no --frame.
    o.frameGiven = !std::isnan(args.frame);
    o.frameTime = o.frameGiven ? float(args.frame) : 0.0f;
    o.check = args.check;
    return runMeshInfo(o);
}

const kovatool::Command<InfoArgs> kInfo{
    "mesh info", "a kvmesh file's table, frames, names and voxels",
    "Prints a kvmesh file's header, table offset and voxel table, one fact a line, then\n"
    "the frame that time T selects (frame 0 without --frame), the proxy's box and the\n"
    "preview voxel's name tables. --voxel gets voxel I of frame F through the reader\n"
    "(--detail: the detail value that chooses its level; --fraction: the frame fraction\n"
    "that moves vertices by their velocities) and lists its channels and set tables;\n"
    "--check gets and releases every voxel of every frame.\n",
    [](CLI::App& app, InfoArgs& args) {
        app.add_option("FILE", args.file, "the kvmesh file")->required();
        // The type name set here replaces the NUMBER that addNumber gives, so the help shows
        // "--frame T".
        addNumber(app, "--frame", args.frame, "the frame time to select")->type_name("T");
        app.add_option("--voxel", args.voxel, "the voxel to load, frame:index")->type_name("F:I");
        addNumber(app, "--detail", args.detail, "the voxel's detail value")->type_name("D");
        addNumber(app, "--fraction", args.fraction, "the frame fraction")->type_name("X");
        app.add_flag("--check", args.check, "get every voxel of every frame");
    },
    info};

struct ConvertArgs {
    std::vector<std::string> files;
    bool append = false;
    int voxelFaces = 0;
    int previewFaces = 10000;
    // Starts at 0 rather than kNotGiven, so convert cannot tell an omitted --frame from --frame 0.
    double frame = 0.0;
    bool allFrames = false;
};

int convert(const ConvertArgs& args) {
    // The required option guarantees one file at most, and a lone name could not be both input and
    // output.
    if (args.files.size() < 2) {
        usageError("convert expects inputs and an output");
    }
    // 0 is accepted for voxelFaces, being its default, while the preview needs at least one
    // triangle.
    if (args.voxelFaces < 0 || args.previewFaces < 1) {
        usageError("--voxel-faces expects a count, --preview-faces a count above 0");
    }
    MeshConvertOptions o;
    // The last name is the output: "a.obj b.obj out.kvmesh" gives the inputs a.obj and b.obj. The
    // size check above keeps end() - 1 valid and the inputs non-empty.
    o.inputs.assign(args.files.begin(), args.files.end() - 1);
    o.output = args.files.back();
    o.append = args.append;
    o.voxelFaces = args.voxelFaces;
    o.previewFaces = args.previewFaces;
    o.frame = float(args.frame);
    o.allFrames = args.allFrames;
    return runMeshConvert(o);
}

const kovatool::Command<ConvertArgs> kConvert{
    "mesh convert", "OBJ to kvmesh, kvmesh copies and kvmesh to OBJ",
    "OBJ files to a kvmesh proxy (one frame per input; one mesh voxel per object, or per\n"
    "N triangles, and a preview voxel of at most --preview-faces triangles); --append adds\n"
    "the inputs to an existing OUT. A kvmesh input is copied (the frame T selects, or every\n"
    "frame with --all-frames), or written as OBJ triangles when OUT ends in .obj.\n",
    [](CLI::App& app, ConvertArgs& args) {
        // One list takes inputs and output together, since their number varies; convert splits it
        // afterwards.
        app.add_option("FILES", args.files, "the inputs (IN...), then the output (OUT)")
            ->required();
        app.add_flag("--append", args.append, "add the inputs to an existing OUT");
        app.add_option("--voxel-faces", args.voxelFaces, "triangles per mesh voxel")
            ->type_name("N");
        app.add_option("--preview-faces", args.previewFaces, "triangles of the preview voxel")
            ->type_name("N");
        addNumber(app, "--frame", args.frame, "the frame time to copy")->type_name("T");
        app.add_flag("--all-frames", args.allFrames, "copy every frame");
    },
    convert};

} // namespace
} // namespace kovatool
