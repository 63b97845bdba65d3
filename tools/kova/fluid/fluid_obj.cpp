// kova fluid obj: boxes as Wavefront OBJ text through the module's mesh dump.
#include "core/obj_mesh.h"
#include "platform/os/file.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovatool {

// Takes the numbers six to a box and ignores an incomplete rest: 13 numbers make two boxes.
// Testing i + 6 against the size avoids an unsigned subtraction that would wrap for short lists.
int runFluidObj(const FluidObjOptions& options) {
    KUtils::ObjMesh mesh(options.uvs, options.normals);
    for (size_t i = 0; i + 6 <= options.boxes.size(); i += 6) {
        const float* b = options.boxes.data() + i;
        mesh.addBox(b[0], b[1], b[2], b[3], b[4], b[5]);
    }
    if (options.output.empty()) {
        mesh.writeObj(stdout);
        return std::fflush(stdout) == 0 ? 0 : fluidFailure("cannot write the OBJ text");
    }
    FILE* f = KovaOS::openCFile(options.output.c_str(), "w");
    if (!f) {
        return fluidFailure(options.output + ": " + std::strerror(errno));
    }
    mesh.writeObj(f);
    // The error flag has to be read before fclose ends the stream; fclose itself can still fail
    // while writing out buffered text.
    const bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) {
        return fluidFailure(options.output + ": cannot write the OBJ text");
    }
    return 0;
}

} // namespace kovatool
