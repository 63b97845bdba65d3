// kova mesh: the proxy-mesh commands' arguments and registrations; their work is in the run
// functions of mesh_commands.h.
#include "tools/kova/command.h"
#include "tools/kova/mesh/mesh_commands.h"
#include "tools/kova/mesh/mesh_input.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace kovatool {

namespace {

// Each command below is built the same way: an argument struct holding defaults, a setup lambda
// that binds options to its fields, and a function that checks the combination, copies it into the
// options struct of mesh_commands.h and returns the run function's result as exit status. The
// checks count on usageError not returning, since the code after them uses the values they
// rejected.
const kovatool::Group kGroup{
    "mesh", "read and write kvmesh proxy meshes (info, convert, decode, spheretree)"};

// Numbers the command line did not give stay NaN (readNumber takes finite numbers only).
constexpr double kNotGiven = std::numeric_limits<double>::quiet_NaN();

// The numbers are doubles so that NaN can mark an option as absent; 0 is a legal value for them
// and could not serve as the mark.
struct InfoArgs {
    std::vector<std::string> files;
    std::string voxel;
    double detail = kNotGiven;
    double fraction = kNotGiven;
    double frame = kNotGiven;
    bool check = false;
    std::string png;
    bool wire = false;
};

// Needs at least one file, which the required FILE option guarantees; front() on an empty list
// would be undefined.
int info(const InfoArgs& args) {
    MeshInfoOptions o;
    o.file = args.files.front();
    // With a single file this range is empty; a.abc b.abc c.abc gives file a.abc and layers b.abc,
    // c.abc, in command-line order.
    o.layers.assign(args.files.begin() + 1, args.files.end());
    if (!args.voxel.empty()) {
        // parseVoxelId writes straight into the frame and index of the options, which keep their
        // zeros when --voxel is absent.
        if (!parseVoxelId(args.voxel, o.frame, o.index)) {
            usageError("--voxel expects F:I");
        }
        o.voxel = true;
    } else if (!std::isnan(args.detail) || !std::isnan(args.fraction)) {
        // Both values act on one loaded voxel, so without --voxel they are refused instead of
        // being silently ignored.
        usageError("--detail and --fraction need --voxel");
    }
    // NaN must not reach the options: an absent detail or fraction becomes 0, the same as giving 0
    // explicitly.
    o.detail = std::isnan(args.detail) ? 0.0f : float(args.detail);
    o.fraction = std::isnan(args.fraction) ? 0.0f : float(args.fraction);
    // Unlike detail, the frame keeps a separate flag, so --frame 0 can still be told from no
    // --frame at all.
    o.frameGiven = !std::isnan(args.frame);
    o.frameTime = o.frameGiven ? float(args.frame) : 0.0f;
    o.check = args.check;
    o.png = args.png;
    o.wire = args.wire;
    return runMeshInfo(o);
}

const kovatool::Command<InfoArgs> kInfo{
    "mesh info", "a kvmesh file's table, frames, names and voxels",
    "Prints a kvmesh file's header, table offset and voxel table, one fact a line, then\n"
    "the frame that time T selects (frame 0 without --frame), the proxy's box and the\n"
    "preview voxel's name tables. --voxel gets voxel I of frame F through the reader\n"
    "(--detail: the detail value that chooses its level; --fraction: the frame fraction\n"
    "that moves vertices by their velocities) and lists its channels and set tables;\n"
    "--check gets and releases every voxel of every frame. --png draws the voxel (or every\n"
    "visible voxel of the frame) as a 512 x 512 picture: its visible edges, or above a few\n"
    "thousand edges its shaded triangles (--wire: the edges still).\n"
    "An Alembic archive (.abc, several files: one layered archive) prints \"voxels: N\", one\n"
    "line per source (kind, full path, object and material ids, flags), \"time range: A B\",\n"
    "the frames and the named sets; --png draws its preview voxel, --voxel F:I lists the\n"
    "channels of source I at frame F.\n",
    [](CLI::App& app, InfoArgs& args) {
        // One option takes both the main file and the layers; info() splits them.
        app.add_option("FILE", args.files, "the kvmesh file, or .abc files (several: layered)")
            ->required();
        addNumber(app, "--frame", args.frame, "the frame time to select")->type_name("T");
        app.add_option("--voxel", args.voxel, "the voxel to load, frame:index")->type_name("F:I");
        addNumber(app, "--detail", args.detail, "the voxel's detail value")->type_name("D");
        addNumber(app, "--fraction", args.fraction, "the frame fraction")->type_name("X");
        app.add_flag("--check", args.check, "get every voxel of every frame");
        app.add_option("--png", args.png,
                       "draw the voxel (without --voxel: the frame's voxels) as a picture")
            ->type_name("OUT.png");
        app.add_flag("--wire", args.wire, "draw edges, however large the mesh");
    },
    info};

// Absent numbers need no NaN here, because the defaults are usable values: frame 0, and 0 voxel
// faces for one mesh voxel per object.
struct ConvertArgs {
    std::vector<std::string> files;
    std::string output;
    bool append = false;
    int voxelFaces = 0;
    int previewFaces = 10000;
    double frame = 0.0;
    bool allFrames = false;
};

// Turns the flat file list into inputs and one output; -o decides whether the last file belongs to
// the inputs.
int convert(const ConvertArgs& args) {
    // Without -o the last file is the output.
    if (args.files.size() < (args.output.empty() ? 2u : 1u)) {
        usageError("convert expects inputs and an output");
    }
    // Zero is allowed for --voxel-faces because it selects one voxel per object, but a preview
    // needs room for at least one triangle.
    if (args.voxelFaces < 0 || args.previewFaces < 1) {
        usageError("--voxel-faces expects a count, --preview-faces a count above 0");
    }
    MeshConvertOptions o;
    // Drops the last name when it serves as the output. The size check above keeps this range from
    // being empty, and runMeshConvert relies on that when it looks at inputs[0].
    o.inputs.assign(args.files.begin(), args.files.end() - (args.output.empty() ? 1 : 0));
    o.output = args.output.empty() ? args.files.back() : args.output;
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
    "frame with --all-frames), or written as OBJ triangles when OUT ends in .obj. OUT is\n"
    "-o OUT, or without -o the last of the files.\n",
    [](CLI::App& app, ConvertArgs& args) {
        app.add_option("FILES", args.files, "the inputs (IN...), then without -o the output (OUT)")
            ->required();
        app.add_option("-o", args.output, "the output")->type_name("OUT");
        app.add_flag("--append", args.append, "add the inputs to an existing OUT");
        app.add_option("--voxel-faces", args.voxelFaces, "triangles per mesh voxel")
            ->type_name("N");
        app.add_option("--preview-faces", args.previewFaces, "triangles of the preview voxel")
            ->type_name("N");
        addNumber(app, "--frame", args.frame, "the frame time to copy")->type_name("T");
        app.add_flag("--all-frames", args.allFrames, "copy every frame");
    },
    convert};

// A level of -1 and an empty view both mean not given; decode() uses them to tell the two modes
// apart.
struct DecodeArgs {
    std::string file;
    std::string voxel;
    int level = -1;
    std::string view;
    double angle = kNotGiven;
    double pixels = kNotGiven;
    double quality = 1.0;
    std::string obj;
    std::string png;
    bool wire = false;
};

// Checks that exactly one mode was chosen and parses the viewpoint. In level mode the view, angle
// and pixels stay at the zeros of MeshDecodeOptions.
int decode(const DecodeArgs& args) {
    MeshDecodeOptions o;
    o.file = args.file;
    if (!parseVoxelId(args.voxel, o.frame, o.index)) {
        usageError("--voxel expects F:I");
    }
    const bool viewMode = !args.view.empty();
    // Equality catches both mistakes at once: view and level together compare true with true,
    // neither compares false with false. A negative level counts as not given.
    if (viewMode == (args.level >= 0)) {
        usageError("give either --level K or --view X,Y,Z with --angle and --pixels");
    }
    if (viewMode) {
        // Works on a copy in which commas become spaces, because strtof skips leading white space
        // but stops at a comma: 1,2,3 is read as 1 2 3.
        std::string text = args.view;
        for (char& c : text) {
            c = c == ',' ? ' ' : c;
        }
        char* end = nullptr;
        const char* at = text.c_str();
        for (float& v : o.view) {
            // strtof sets errno on a range error but does not clear it on success, so an old value
            // would look like a failure.
            errno = 0;
            v = std::strtof(at, &end);
            // end == at means no number was found, as for the third value of 1,2; isfinite turns
            // away the words inf and nan, which strtof accepts.
            if (end == at || errno || !std::isfinite(v)) {
                usageError("--view expects X,Y,Z");
            }
            at = end;
        }
        while (*at == ' ') {
            ++at;
        }
        // Text left after the third number is an error: 1,2,3,4 stops here at the 4.
        if (*at) {
            usageError("--view expects X,Y,Z");
        }
        // Pixels divides the angle in the slope formula of the help text, so it must be above 0;
        // the negated comparison would refuse NaN too.
        if (std::isnan(args.angle) || std::isnan(args.pixels) || !(args.pixels > 0.0)) {
            usageError("--view needs --angle A and --pixels W (above 0)");
        }
        o.angle = float(args.angle);
        o.pixels = float(args.pixels);
    }
    // Passed on in view mode as well, where its negative value is what makes runMeshDecode refine
    // for the view.
    o.level = args.level;
    o.quality = float(args.quality);
    o.obj = args.obj;
    o.png = args.png;
    o.wire = args.wire;
    return runMeshDecode(o);
}

const kovatool::Command<DecodeArgs> kDecode{
    "mesh decode", "decode a level-encoded voxel at a fixed level or for a view",
    "Loads voxel I of frame F of a level-encoded kvmesh file through the reader, at the\n"
    "fixed level K, or refined for the view from X,Y,Z (--angle A in radians over --pixels\n"
    "W: one pixel's slope is tan(A / W) x Q). Prints the level count, the triangles each\n"
    "level emitted (view mode) and the decoded mesh's size; --obj writes the decoded mesh,\n"
    "--png draws it (its edges, or above a few thousand its shaded triangles; --wire: edges).\n",
    [](CLI::App& app, DecodeArgs& args) {
        app.add_option("FILE", args.file, "the kvmesh file")->required();
        app.add_option("--voxel", args.voxel, "the voxel, frame:index")
            ->type_name("F:I")
            ->required();
        // Neither --level nor --view is marked required, since the parser is not told that one
        // replaces the other; decode() enforces it.
        app.add_option("--level", args.level, "the fixed level")->type_name("K");
        app.add_option("--view", args.view, "the viewpoint")->type_name("X,Y,Z");
        addNumber(app, "--angle", args.angle, "the view angle in radians")->type_name("A");
        addNumber(app, "--pixels", args.pixels, "the pixels across the angle")->type_name("W");
        addNumber(app, "--quality", args.quality, "the level quality scale")->type_name("Q");
        app.add_option("--obj", args.obj, "write the decoded mesh as OBJ")->type_name("OUT.obj");
        app.add_option("--png", args.png, "draw the decoded mesh")->type_name("OUT.png");
        app.add_flag("--wire", args.wire, "draw edges, however large the mesh");
    },
    decode};

// The random count is a double so that NaN can mean not given, which leaves sphereTree() to check
// that it is whole.
struct SphereTreeArgs {
    std::string file;
    double frame = 0.0;
    double random = kNotGiven;
    int seed = 1;
    double radius = 0.01;
    std::string threads = "on";
};

int sphereTree(const SphereTreeArgs& args) {
    MeshSphereTreeOptions o;
    const bool random = !std::isnan(args.random);
    // The same equality test as in decode(): a file together with --random fails, and so does
    // giving neither.
    if (random == !args.file.empty()) {
        usageError("give either FILE.kvmesh or --random N");
    }
    if (random) {
        // A double holds whole numbers of this size exactly, so comparing with floor finds
        // fractions: 2.5 differs from 2 and is refused, 1e6 passes. The upper limit also keeps the
        // cast to long in range where long has 32 bits.
        if (args.random < 0 || args.random > 1e8 || args.random != std::floor(args.random)) {
            usageError("--random expects a count from 0 to 100000000");
        }
        o.random = long(args.random);
    }
    if (!(args.radius > 0.0) || !std::isfinite(args.radius)) {
        usageError("--radius expects a finite positive number");
    }
    // The match is exact, so On or 1 is refused and does not quietly turn threads off.
    if (args.threads != "on" && args.threads != "off") {
        usageError("--threads expects on or off");
    }
    o.file = args.file;
    o.frame = float(args.frame);
    // A negative seed is accepted and wraps: -1 becomes the largest unsigned value.
    o.seed = unsigned(args.seed);
    o.radius = float(args.radius);
    o.threads = args.threads == "on";
    return runMeshSphereTree(o);
}

const kovatool::Command<SphereTreeArgs> kSphereTree{
    "mesh spheretree", "build the particle sphere tree of a proxy or of random spheres",
    "Builds the sphere tree over the particles (channel 30) of the particle voxels of the\n"
    "frame T selects, each of radius R, or over N random spheres (centres in the unit cube,\n"
    "radii from R / 2 to R), on the pool's threads or on the calling thread; prints every\n"
    "message of the build and then the tree's item count.\n",
    [](CLI::App& app, SphereTreeArgs& args) {
        // Not required, because --random can take its place; sphereTree() checks the pair.
        app.add_option("FILE", args.file, "the kvmesh file");
        addNumber(app, "--frame", args.frame, "the frame time")->type_name("T");
        addNumber(app, "--random", args.random, "random spheres instead of a file")->type_name("N");
        app.add_option("--seed", args.seed, "the random seed")->type_name("S");
        addNumber(app, "--radius", args.radius, "the particle radius")->type_name("R");
        app.add_option("--threads", args.threads, "build on the pool's threads")
            ->type_name("on|off");
    },
    sphereTree};

} // namespace
} // namespace kovatool
