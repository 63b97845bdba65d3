// kova mesh spheretree: the particle sphere tree of a proxy's particle voxels, or of random
// spheres, with the build's own messages.
#include "core/thread_manager.h"
#include "scene/proxymesh/mesh_file.h"
#include "scene/proxymesh/sphere_tree.h"
#include "tools/kova/mesh/mesh_commands.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils;

// Puts each build message on a line of its own on stdout; the two integers that come with it are
// ignored.
class PrintingProgress : public ProgressCallback {
public:
    void messageV(int, int, const char* format, va_list args) override {
        std::vprintf(format, args);
        std::putchar('\n');
    }
};

} // namespace

int runMeshSphereTree(const MeshSphereTreeOptions& o) {
    SphereTree tree;
    tree.setBuildParameters(2.0f, 0.0f, 32, o.threads);
    ParticleSystemDesc randomDesc;
    // The tree is given raw pointers into these, so they are declared outside the branches to live
    // through the build.
    std::vector<float> positions, radii;
    DefMeshFile file;
    // Voxels fetched from the file stay held until the build is over, then they are released one
    // by one.
    std::vector<MeshVoxel*> held;
    std::vector<std::unique_ptr<VoxelParticles>> systems;
    // A count of 0 or more selects random spheres and leaves the file unopened; a negative one
    // selects the file.
    if (o.random >= 0) {
        // The generator is seeded from the options, so a run can be repeated.
        std::mt19937 rng(o.seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        positions.reserve(size_t(o.random) * 3);
        for (long i = 0; i < o.random; ++i) {
            positions.insert(positions.end(), {u(rng), u(rng), u(rng)});
            // Radii lie between half of o.radius and all of it: 2 gives values from 1 to 2.
            radii.push_back(o.radius * (0.5f + 0.5f * u(rng)));
        }
        randomDesc.count = uint32_t(o.random);
        tree.addParticleSystem({&randomDesc, -1, positions.data(), radii.data(), nullptr});
    } else {
        ErrorCode e = file.init(o.file.c_str());
        if (e.isError()) {
            std::fprintf(stderr, "kova mesh spheretree: %s: %s\n", o.file.c_str(),
                         e.toCharString().c_str());
            return 1;
        }
        file.setCurrentFrame(o.frame);
        for (int i = 0; i < file.getNumVoxels(); ++i) {
            if (!(file.getVoxelFlags(i) & kVoxelParticles)) {
                continue;
            }
            ErrorCode error;
            MeshVoxel* v = file.getVoxel(i, 0, nullptr, nullptr, error);
            if (!v) {
                std::fprintf(stderr, "kova mesh spheretree: %s: %s\n", o.file.c_str(),
                             error.toCharString().c_str());
                // Voxels fetched before the failure are given back before leaving.
                for (MeshVoxel* h : held) {
                    file.releaseVoxel(h, nullptr);
                }
                return 1;
            }
            held.push_back(v);
            auto particles = std::make_unique<VoxelParticles>();
            // A single radius is set for the voxel, and it has to be in place before ref is taken.
            particles->radii.assign(1, o.radius);
            ParticleSystemRef ref = particles->ref(*v);
            // The id is the voxel's index in the frame, so skipped voxels leave gaps in the ids.
            ref.id = i;
            tree.addParticleSystem(ref);
            // Held by unique_ptr, so each VoxelParticles keeps its address while the vector grows.
            systems.push_back(std::move(particles));
        }
    }
    PrintingProgress progress;
    // With 0 threads no pool is made and build gets a null one.
    ThreadManager* pool = o.threads ? createThreadManager() : nullptr;
    tree.build(&progress, pool, nullptr, 0);
    if (pool) {
        deleteThreadManager(pool);
    }
    std::printf("items: %u\n", tree.itemCount());
    for (MeshVoxel* h : held) {
        file.releaseVoxel(h, nullptr);
    }
    return 0;
}

} // namespace kovatool
