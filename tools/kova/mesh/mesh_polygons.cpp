// kova mesh polygons: the polygons that the mesh description of one voxel rebuilds from its
// triangles and hidden edges, as counts, a listing, an OBJ of n-gons and a wireframe picture.
#include "scene/subdivision/mesh_voxel_mesh_info.h"
#include "scene/subdivision/polygon_list.h"
#include "tools/kova/command.h"
#include "tools/kova/mesh/mesh_input.h"
#include "tools/kova/mesh/mesh_wireframe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kovatool {

using namespace KUtils;

namespace {

// An empty obj or png means that output was not asked for. The initial values here are the option
// defaults, as the command binds its options straight to these fields.
struct Args {
    std::string file;
    std::string voxel = "0:0";
    std::string obj;
    std::string png;
    bool wire = false;
};

// stdout is flushed first so that lines already printed come before the message when both streams
// go to one place. The returned 1 becomes run's result.
int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova mesh polygons: %s\n", message.c_str());
    return 1;
}

// Writes all the mesh's vertices in their own order, so polygon indices carry over without
// renumbering. Texture coordinates are not written.
bool writePolygonObj(const std::string& path, MeshVoxelMeshInfo& mesh, std::string& error) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(out, "# polygons rebuilt by kova mesh polygons\n");
    const Vector* v = mesh.getVerts();
    for (int i = 0; i < mesh.getNumVerts(); ++i) {
        std::fprintf(out, "v %.9g %.9g %.9g\n", v[i].x, v[i].y, v[i].z);
    }
    for (int i = 0; i < mesh.getNumPolygons(); ++i) {
        const Polygon& p = mesh.getPolygons()[i];
        std::fprintf(out, "f");
        for (int k = 0; k < p.numVerts; ++k) {
            // OBJ counts from 1, the mesh from 0.
            std::fprintf(out, " %d", p.verts[k] + 1);
        }
        std::fprintf(out, "\n");
    }
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (std::fclose(out) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Loads the voxel before it prints anything, so a failed load leaves stdout empty. The optional
// files come after the report, and a failed OBJ ends the run before the picture is tried.
int run(const Args& args) {
    int frame = 0, index = 0;
    if (!parseVoxelId(args.voxel, frame, index)) {
        usageError("--voxel expects F:I");
    }
    MeshInput input;
    MeshVoxelMeshInfo mesh;
    std::string error;
    if (!loadMeshDescription(args.file, frame, index, input, mesh, error)) {
        return fail(error);
    }
    std::printf("triangles: %d\n", mesh.getNumFaces());
    std::printf("polygons: %d\n", mesh.getNumPolygons());
    // The map keeps the sizes in ascending order: two triangles and a quad print "size 3: 2" and
    // then "size 4: 1".
    std::map<int, int> sizes;
    for (int i = 0; i < mesh.getNumPolygons(); ++i) {
        ++sizes[mesh.getPolygons()[i].numVerts];
    }
    for (const auto& [size, count] : sizes) {
        std::printf("size %d: %d\n", size, count);
    }
    // Only the listing is cut at 20; the counts above and the files below cover all polygons.
    for (int i = 0; i < mesh.getNumPolygons() && i < 20; ++i) {
        const Polygon& p = mesh.getPolygons()[i];
        std::printf("polygon %d:", i);
        for (int k = 0; k < p.numVerts; ++k) {
            std::printf(" %d", p.verts[k]);
        }
        std::printf(" (triangles");
        // A polygon of n corners comes from n - 2 triangles, so faces is read that far: a quad
        // lists two triangle numbers, a pentagon three.
        for (int k = 0; k < p.numVerts - 2; ++k) {
            std::printf(" %d", p.faces[k]);
        }
        std::printf(")\n");
    }
    if (!args.obj.empty()) {
        if (!writePolygonObj(args.obj, mesh, error)) {
            return fail(error);
        }
        std::printf("wrote %s\n", args.obj.c_str());
    }
    if (!args.png.empty()) {
        // The outline edges are worked out from the polygons, which is what leaves the inner
        // diagonals out of the picture.
        if (!writeWireframePng(args.png, mesh, polygonOutlineEdges(mesh), args.wire, error)) {
            return fail(error);
        }
        std::printf("wrote %s\n", args.png.c_str());
    }
    return 0;
}

// Ties together the command's name, summary, help text, option setup and run. The help repeats
// limits that the code sets, such as the 20 polygons, so both have to change together.
const kovatool::Command<Args> kCommand{
    "mesh polygons", "the polygons rebuilt from a voxel's triangles and hidden edges",
    "Loads voxel F:I of FILE (a kvmesh file, or an OBJ file built as mesh convert\n"
    "builds one) as a mesh description and prints its triangle and polygon counts,\n"
    "one line per polygon size and the first 20 polygons with their triangles.\n"
    "--obj writes the polygons as OBJ n-gons; --png draws their outlines (hidden\n"
    "diagonals left out) as a 512 x 512 picture, above a few thousand edges the shaded\n"
    "triangles instead (--wire: the outlines still). A voxel whose triangles index past\n"
    "its vertices gives the empty mesh description and exit status 1.\n",
    [](CLI::App& app, Args& args) {
        // FILE is the only required option.
        app.add_option("FILE", args.file, "the kvmesh or OBJ file")->required();
        app.add_option("--voxel", args.voxel, "the voxel, frame:index")->type_name("F:I");
        app.add_option("--obj", args.obj, "write the polygons as OBJ")->type_name("OUT.obj");
        app.add_option("--png", args.png, "draw the polygon outlines")->type_name("OUT.png");
        app.add_flag("--wire", args.wire, "draw outlines, however large the mesh");
    },
    run};

} // namespace

} // namespace kovatool
