// The work of the kova mesh subcommands, each a run function over a small options struct;
// tools/kova/mesh.cpp parses the arguments into them. Results go to stdout, failures to stderr
// as "kova mesh COMMAND: FILE: CHAIN"; the answer is the exit status.
#pragma once

#include <string>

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

} // namespace kovatool
