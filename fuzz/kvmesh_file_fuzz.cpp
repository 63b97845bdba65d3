// libFuzzer harness: the fuzzer's bytes opened as a kvmesh file (an in-memory file behind
// DefMeshFile), every voxel of every frame got and released, the preview's set values asked.
#include "scene/proxymesh/mesh_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

// Puts the input in an anonymous memory file, opens it by path and, if init succeeds, walks its
// frames and voxels, giving back each voxel it gets. Resolver replaces a real set lookup by
// answering with the name's length. Resolver and masks are in place before init runs.
class Resolver : public KUtils::SetResolver {
public:
    KUtils::SetEntry resolve(const KUtils::CharString& name) override {
        return {name, name.length()};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("kvmesh", 0);
    if (fd < 0) {
        return 0;
    }
    // An empty input skips the write and goes on as an empty file; a short write drops the input.
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    // The path works only while fd is open, so the block below destroys the file object before
    // close(fd).
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    {
        KUtils::DefMeshFile file;
        Resolver resolver;
        file.setSetResolver(&resolver);
        KUtils::BitArray mask(64, true);
        mask.set(1, false);
        file.setFaceMask(mask);
        file.setStrandMask(mask);
        file.setParticleMask(mask);
        if (file.init(path).isSuccess()) {
            for (int f = 0; f < file.getNumFrames() && f < 64; ++f) {
                // Lands between whole frames, 2.5 for f = 2, rather than on a stored one.
                file.setCurrentFrame(float(f) + 0.5f);
                file.getSetValue(0, 0);
                for (int i = 0; i < file.getNumVoxels() && i < 256; ++i) {
                    if (KUtils::MeshVoxel* v = file.getVoxelByIndex(i, nullptr)) {
                        file.releaseVoxel(v, nullptr);
                    }
                }
            }
        }
    }
    close(fd);
    return 0;
}
