// The work of the kova mesh subcommands, each a run function over a small options struct;
// mesh.cpp parses the arguments into them. Results go to stdout, failures to stderr
// as "kova mesh COMMAND: FILE: CHAIN"; the answer is the exit status.
#pragma once

#include <string>
#include <vector>

namespace kovatool {

struct MeshInfoOptions {
    std::string file;
    std::vector<std::string> layers; // further .abc files read as one layered archive
    bool voxel = false;              // --voxel F:I given
    int frame = 0;
    int index = 0;
    float detail = 0.0f;   // --detail
    float fraction = 0.0f; // --fraction
    bool check = false;    // --check
    bool frameGiven = false;
    float frameTime = 0.0f; // --frame T
    std::string png;        // --png OUT.png
    bool wire = false;      // --wire: the picture's edges, however many
};
int runMeshInfo(const MeshInfoOptions& options);

struct MeshConvertOptions {
    std::vector<std::string> inputs;
    std::string output;
    bool append = false;      // --append
    int voxelFaces = 0;       // --voxel-faces N: triangles per mesh voxel (0: one per object)
    int previewFaces = 10000; // --preview-faces N
    float frame = 0.0f;       // --frame T
    bool allFrames = false;   // --all-frames
};
int runMeshConvert(const MeshConvertOptions& options);

struct MeshDecodeOptions {
    std::string file;
    int frame = 0;
    int index = 0;
    int level = -1;            // --level K (fixed level); -1: the view mode
    float view[3] = {0, 0, 0}; // --view X,Y,Z
    float angle = 0.0f;        // --angle A (radians)
    float pixels = 0.0f;       // --pixels W
    float quality = 1.0f;      // --quality Q
    std::string obj;           // --obj OUT.obj
    std::string png;           // --png OUT.png
    bool wire = false;         // --wire
};
int runMeshDecode(const MeshDecodeOptions& options);

struct MeshSphereTreeOptions {
    std::string file;     // a kvmesh file, or empty with random > 0
    float frame = 0.0f;   // --frame T
    long random = -1;     // --random N
    unsigned seed = 1;    // --seed S
    float radius = 0.01f; // --radius R
    bool threads = true;  // --threads on|off
};
int runMeshSphereTree(const MeshSphereTreeOptions& options);

} // namespace kovatool
