// kova mesh subdivide: one voxel of a kvmesh file (or an OBJ file) refined uniformly with
// OpenSubdiv as MeshVoxel::subdivide does it, with the object's name and a reporter that shows
// the subdivider's warnings and errors; the result as counts, OBJ, a one-voxel kvmesh and a
// picture (its visible edges, or shaded when it is large).
#include "core/thread_manager.h"
#include "core/trace_types.h"
#include "scene/proxymesh/mesh_channel.h"
#include "scene/subdivision/mesh_subdivider.h"
#include "scene/subdivision/mesh_voxel_mesh_info.h"
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/mesh/mesh_input.h"
#include "tools/kova/mesh/mesh_obj.h"
#include "tools/kova/mesh/mesh_wireframe.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kovatool {

using namespace KUtils;

namespace {

// Empty obj, kvmesh and png mean that no such file is written. The initial values double as the
// option defaults, since the options are bound to these fields.
struct Args {
    std::string file;
    std::string voxel = "0:0";
    std::string scheme = "catmark";
    int level = 1;
    bool pinBoundaries = false;
    int mapBoundary = 0;
    bool smoothMaps = false;
    int threads = 0;
    std::string obj;
    std::string kvmesh;
    std::string png;
    bool wire = false;
};

// Flushes the counts already printed, so that they come before the message if both streams share a
// terminal, and returns the exit status for run to pass on.
int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova mesh subdivide: %s\n", message.c_str());
    return 1;
}

// Reads the vertex channel as it is now, so it has to be called after the refined mesh is stored.
// Without that channel the result is a default Box.
Box boxOf(const MeshVoxel& voxel) {
    Box box;
    const MeshChannel* c = voxel.getChannel(kChannelVertices);
    const auto* p = c ? static_cast<const Vector*>(c->data) : nullptr;
    for (uint32_t i = 0; p && i < c->elementCount; ++i) {
        for (int k = 0; k < 3; ++k) {
            box.min[k] = std::min(box.min[k], p[i][k]);
            box.max[k] = std::max(box.max[k], p[i][k]);
        }
    }
    return box;
}

// Checks the options before loading, then refines the mesh description in place, stores it back
// into the loaded voxel and writes the requested files from there. A failed step returns at once,
// so files written before it remain.
int run(const Args& args) {
    int frame = 0, index = 0;
    if (!parseVoxelId(args.voxel, frame, index)) {
        usageError("--voxel expects F:I");
    }
    // Already set for "catmark", so the chain below only has to tell the other two names from
    // unknown ones.
    int scheme = kSchemeCatmullClark;
    if (args.scheme == "loop") {
        scheme = kSchemeLoop;
    } else if (args.scheme == "bilinear") {
        scheme = kSchemeBilinear;
    } else if (args.scheme != "catmark") {
        usageError("--scheme expects catmark, loop or bilinear");
    }
    if (args.mapBoundary < 0 || args.mapBoundary > 2) {
        usageError("--map-boundary expects 0, 1 or 2");
    }
    if (args.threads < 0) {
        usageError("--threads expects a count of at least 0");
    }
    MeshInput input;
    MeshVoxelMeshInfo mesh;
    std::string error;
    // Fills input with the voxel and its name, and mesh with the description that is refined; both
    // are needed until the last file is written.
    if (!loadMeshDescription(args.file, frame, index, input, mesh, error)) {
        return fail(error);
    }
    std::printf("before: %d vertices, %d triangles, %d polygons\n", mesh.getNumVerts(),
                mesh.getNumFaces(), mesh.getNumPolygons());
    // Flushed so that the counts appear before the subdivider's messages, which go to stderr.
    std::fflush(stdout);

    QuietPoolOutput quiet;
    ConsoleProgress reporter;
    reporter.setText("subdividing");
    // The request holds bare pointers to mesh, input.name and reporter. They must stay alive, and
    // the name unchanged, until the subdivider is done.
    SubdivisionRequest request;
    request.mesh = &mesh;
    request.scheme = scheme;
    request.level = args.level;
    request.mapBoundaryMode = args.mapBoundary;
    request.pinBoundaries = args.pinBoundaries ? 1 : 0;
    request.smoothMapChannels = args.smoothMaps ? 1 : 0;
    request.name = input.name.c_str();
    request.reporter = &reporter;
    std::unique_ptr<MeshInfoSubdivider> subdivider(createMeshInfoSubdivider());
    if (!subdivider) {
        return fail("cannot make a subdivider");
    }
    setSubdividerThreadCount(*subdivider, args.threads);
    // The function pointer is the deleter, so the pool is returned through deleteThreadManager on
    // every way out of run.
    std::unique_ptr<ThreadManager, void (*)(ThreadManager*)> pool(createThreadManager(),
                                                                  deleteThreadManager);
    // setup hands over the request and has to come before subdivide.
    subdivider->setup(request);
    // The result is kept rather than tested at once, so that the subdivider is gone and the
    // reporter ended before a failure message is printed.
    const bool refined = subdivider->subdivide(pool.get());
    subdivider.reset();
    reporter.end();
    if (!refined) {
        return fail(args.file + ": the mesh was not refined");
    }
    // Done only after a successful refinement. The OBJ and kvmesh outputs read the voxel, so
    // without this step they would hold the unrefined mesh.
    mesh.storeToVoxel(*input.voxel);
    std::printf("after: %d vertices, %d triangles\n", mesh.getNumVerts(), mesh.getNumFaces());

    if (!args.obj.empty()) {
        // Reads input.voxel, so it must stay ahead of the kvmesh step, which moves the voxel away.
        if (!writeObj(args.obj, {input.voxel.get()}, {input.name}, error)) {
            return fail(error);
        }
        std::printf("wrote %s\n", args.obj.c_str());
    }
    if (!args.png.empty()) {
        // Takes the edges from the refined description, not from the voxel, so it does not depend
        // on the stored channels.
        if (!writeWireframePng(args.png, mesh, visibleTriangleEdges(mesh), args.wire, error)) {
            return fail(error);
        }
        std::printf("wrote %s\n", args.png.c_str());
    }
    if (!args.kvmesh.empty()) {
        // One entry with the default flags, which mark it as a mesh voxel. No preview and no set
        // table are added here, unlike in buildVoxels.
        std::vector<BuiltVoxel> voxels(1);
        // The box has to be computed before the next line empties input.voxel.
        voxels[0].box = boxOf(*input.voxel);
        voxels[0].voxel = std::move(input.voxel);
        // The list is moved because its entries own their voxels through unique_ptr and cannot be
        // copied. The source then keeps the voxel alive while saveToFile asks for it.
        VoxelListSource source(std::move(voxels));
        ErrorCode e;
        if (!source.saveToFile(args.kvmesh.c_str(), e)) {
            return fail(args.kvmesh + ": " + e.toCharString().c_str());
        }
        std::printf("wrote %s\n", args.kvmesh.c_str());
    }
    return 0;
}

// Describes the command to the shared command code, with run as its last member. The accepted
// scheme names and map boundary values are written both in this text and in run's checks, so a new
// one needs both.
const kovatool::Command<Args> kCommand{
    "mesh subdivide", "refine a voxel's polygons with OpenSubdiv",
    "Loads voxel F:I of FILE.kvmesh (or FILE.obj, built as mesh convert builds a\n"
    "voxel), rebuilds its polygons and refines them uniformly --level L times with\n"
    "the Catmull-Clark (catmark), Loop or bilinear scheme, map channels and velocities\n"
    "included, then stores the result as MeshVoxel::subdivide does. --pin-boundaries\n"
    "makes every boundary vertex an infinitely sharp corner; --map-boundary 1 holds\n"
    "map seams, 2 every map border; --smooth-maps gives the map channels the mesh's\n"
    "creases and corners (else every map vertex is pinned); --threads sets the pool's\n"
    "threads (0: all). Prints the counts before and after; --obj writes the refined\n"
    "mesh (map channel 0 as vt), -o a one-voxel kvmesh, --png its visible edges (above a\n"
    "few thousand, its shaded triangles; --wire: the edges still).\n"
    "Warnings and errors of the subdivider go to stderr; exit status 1 when the mesh\n"
    "was not refined.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the kvmesh or OBJ file")->required();
        // The value stays text here; run splits it into frame and index with parseVoxelId.
        app.add_option("--voxel", args.voxel, "the voxel of a kvmesh file, frame:index")
            ->type_name("F:I");
        // Any text is accepted at this point, and run does the check against the three names.
        app.add_option("--scheme", args.scheme, "catmark, loop or bilinear")->type_name("S");
        app.add_option("--level", args.level, "refinement steps, 1 to 15")->type_name("L");
        app.add_flag("--pin-boundaries", args.pinBoundaries, "pin every boundary vertex");
        app.add_option("--map-boundary", args.mapBoundary, "map seams: 0, 1 or 2")->type_name("M");
        app.add_flag("--smooth-maps", args.smoothMaps, "smooth the map channels");
        app.add_option("--threads", args.threads, "pool threads (0: all)")->type_name("N");
        app.add_option("--obj", args.obj, "write the refined mesh as OBJ")->type_name("OUT.obj");
        // The only output with a short option; it is independent of --obj and --png, and all three
        // may be given in one run.
        app.add_option("-o", args.kvmesh, "write a one-voxel kvmesh")->type_name("OUT.kvmesh");
        app.add_option("--png", args.png, "draw the refined mesh's visible edges")
            ->type_name("OUT.png");
        app.add_flag("--wire", args.wire, "draw edges, however large the mesh");
    },
    run};

} // namespace

} // namespace kovatool
