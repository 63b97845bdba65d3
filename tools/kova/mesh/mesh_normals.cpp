// kova mesh normals: the smoothed normals that Alembic meshes without normals of their own get,
// computed for an OBJ file's polygons (fan triangles).
#include "scene/alembic/smoothed_normals.h"
#include "scene/proxymesh/mesh_channel.h"
#include "tools/kova/command.h"
#include "tools/kova/mesh/mesh_obj.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace kovatool {

namespace {

struct NormalsArgs {
    std::string file;
    double angle = 30.0;
    std::string obj;
};

// Both channels, freed with the holder.
struct NormalChannels {
    KUtils::MeshChannel normals;
    KUtils::MeshChannel indices;
    // Runs on each return from normals, so the early error exits need no freeing of their own.
    ~NormalChannels() {
        normals.freeData();
        indices.freeData();
    }
};

bool writeNormalsObj(const std::string& path, const std::vector<float>& vertices,
                     const std::vector<uint32_t>& triangles, const NormalChannels& n,
                     std::string& error) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = "cannot write " + path;
        return false;
    }
    for (size_t i = 0; i + 2 < vertices.size(); i += 3) {
        std::fprintf(f, "v %.9g %.9g %.9g\n", vertices[i], vertices[i + 1], vertices[i + 2]);
    }
    const auto* normals = static_cast<const float*>(n.normals.data);
    // Each element of the normals channel is three floats, so elementCount counts normals and not
    // numbers.
    for (uint32_t i = 0; i < n.normals.elementCount; ++i) {
        std::fprintf(f, "vn %.9g %.9g %.9g\n", normals[3 * i], normals[3 * i + 1],
                     normals[3 * i + 2]);
    }
    // Grouped normals are addressed by their own triples, vertex normals by the vertices.
    const auto* grouped = static_cast<const int32_t*>(n.indices.data);
    for (size_t t = 0; t < triangles.size() / 3; ++t) {
        std::fprintf(f, "f");
        for (size_t k = 0; k < 3; ++k) {
            const uint32_t v = triangles[3 * t + k];
            // Corner k of triangle t is entry 3 * t + k, so corner 1 of triangle 2 reads entry 7.
            // Without index triples there is one normal per vertex in the same order, and the
            // vertex number serves for both.
            const long normal = grouped ? long(grouped[3 * t + k]) : long(v);
            // OBJ counts from 1, so vertex 0 with normal 4 is written as 1//5; the empty middle
            // place is the missing texture coordinate.
            std::fprintf(f, " %u//%ld", v + 1, normal + 1);
        }
        std::fprintf(f, "\n");
    }
    // Output is buffered, so a full disk may show only when the file is closed; that is why the
    // result of fclose decides.
    const bool ok = std::fclose(f) == 0;
    if (!ok) {
        error = "cannot write " + path;
    }
    return ok;
}

// Flattens the OBJ mesh into plain float and index arrays, lets computeSmoothedNormals fill the
// two channels, then prints the counts and, if asked, writes the result.
int normals(const NormalsArgs& args) {
    ObjMesh mesh;
    std::string error;
    if (!readObj(args.file, mesh, error)) {
        std::fprintf(stderr, "kova mesh normals: %s\n", error.c_str());
        return 1;
    }
    std::vector<float> vertices;
    vertices.reserve(mesh.vertices.size() * 3);
    for (const KUtils::Vector& v : mesh.vertices) {
        vertices.insert(vertices.end(), {v.x, v.y, v.z});
    }
    // Fans around each polygon's first corner; readObj has checked the indices.
    std::vector<uint32_t> triangles;
    for (const ObjPolygon& p : mesh.polygons) {
        // A polygon of five corners 0 to 4 becomes the triangles 0 1 2, 0 2 3 and 0 3 4; one with
        // fewer than three corners gives none.
        for (size_t k = 2; k < p.vertices.size(); ++k) {
            triangles.insert(triangles.end(), {uint32_t(p.vertices[0]), uint32_t(p.vertices[k - 1]),
                                               uint32_t(p.vertices[k])});
        }
    }
    // triangleCount is a signed 32-bit number, so a larger count has to be refused before the cast
    // below.
    if (triangles.size() / 3 > size_t(std::numeric_limits<int32_t>::max())) {
        std::fprintf(stderr, "kova mesh normals: %s: too many triangles\n", args.file.c_str());
        return 1;
    }
    KUtils::SmoothMeshInfoBuffer info;
    info.vertexCount = uint32_t(mesh.vertices.size());
    info.triangleCount = int32_t(triangles.size() / 3);
    info.angle = float(args.angle);
    // As the Alembic meshes choose: from 179.999 degrees on everything is smoothed.
    info.useAngle = info.angle < 179.999f ? 1 : 0;
    // info only points into the two arrays, so they must not grow or go away before the normals
    // are computed.
    info.vertices = vertices.data();
    info.triangles = triangles.data();
    // Declared before the creator, which keeps pointers to both channels, so they outlive it.
    NormalChannels channels;
    KUtils::MeshVoxelSmoothMeshCreator creator(&channels.normals, &channels.indices);
    if (!KUtils::computeSmoothedNormals(creator, info)) {
        std::fprintf(stderr, "kova mesh normals: %s: a triangle names a missing vertex\n",
                     args.file.c_str());
        return 1;
    }
    std::printf("triangles: %d\n", info.triangleCount);
    std::printf("normals: %u\n", channels.normals.elementCount);
    // The index channel stays without data when the normals are one per vertex, and that is what
    // tells the two layouts apart here and in writeNormalsObj.
    if (channels.indices.data) {
        std::printf("index triples: %u\n", channels.indices.elementCount);
    } else {
        std::printf("index triples: none\n");
    }
    if (!args.obj.empty()) {
        if (!writeNormalsObj(args.obj, vertices, triangles, channels, error)) {
            std::fprintf(stderr, "kova mesh normals: %s\n", error.c_str());
            return 1;
        }
        std::printf("wrote %s\n", args.obj.c_str());
    }
    return 0;
}

// Ties the options to a NormalsArgs and runs normals with it. The help text repeats the default
// angle and the 179.999 degree limit from the code above, so a change to either belongs in both
// places.
const Command<NormalsArgs> kNormals{
    "mesh normals", "smoothed vertex normals of an OBJ mesh's triangles",
    "Reads the polygons of an OBJ file as fan triangles and computes the smoothed normals\n"
    "that Alembic meshes without normals get: normals are averaged around each vertex\n"
    "across edges whose faces meet at less than the angle A (degrees, default 30); sharper\n"
    "edges, border edges and edges of three or more faces keep the sides apart. From\n"
    "179.999 degrees on every vertex gets one normal and there are no index triples.\n"
    "Prints the triangle, normal and index-triple counts; --obj writes the mesh with its\n"
    "normals.\n",
    [](CLI::App& app, NormalsArgs& args) {
        app.add_option("FILE", args.file, "the OBJ file")->required();
        addNumber(app, "--angle", args.angle, "the smoothing angle in degrees")->type_name("A");
        app.add_option("--obj", args.obj, "write the mesh with its normals")->type_name("OUT.obj");
    },
    normals};

} // namespace

} // namespace kovatool
