// The work of the kova mesh subcommands, each a run function over a small options struct;
// tools/kova/mesh.cpp parses the arguments into them. Results go to stdout, failures to stderr
// as "kova mesh COMMAND: FILE: CHAIN"; the answer is the exit status.
#pragma once

#include <string>
#include <vector>

namespace kovatool {

struct MeshInfoOptions {
    std::string file;
    bool voxel = false; // --voxel F:I given
    int frame = 0;
    int index = 0;
    float detail = 0.0f;   // --detail
    float fraction = 0.0f; // --fraction
    bool check = false;    // --check
    bool frameGiven = false;
    float frameTime = 0.0f; // --frame T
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

} // namespace kovatool
