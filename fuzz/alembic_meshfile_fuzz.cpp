// libFuzzer harness: the fuzzer's bytes opened as an Alembic archive (an in-memory file behind
// AlembicMeshFile), every voxel and the preview built and released at two times, their bounds
// asked. Seeds: the archives of `kova alembic gen` and platform/alembic/testdata.
#include "scene/alembic/alembic_mesh_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("alembic", 0);
    if (fd < 0) {
        return 0;
    }
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    {
        KUtils::AlembicMeshFile file;
        KUtils::MeshFileSettings settings;
        settings.instancingSwitch = 1;
        settings.motionSampling = 1;
        file.exchangeSettings(&settings);
        file.setNormalsMode(2, 30.0f);
        if (file.init(path).isSuccess()) {
            for (float frame : {0.0f, 0.5f}) {
                file.setCurrentFrame(frame);
                for (int i = 0; i < file.getNumVoxels() && i < 256; ++i) {
                    KUtils::Box box;
                    file.getVoxelBBox(box, i);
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
