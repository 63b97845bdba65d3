// SDSphereTree: a kd-tree over the particles of one or more particle systems (spheres, or for
// systems of kind 2 discs), split by a surface-area cost; a particle that straddles a plane is
// clipped, so it may sit in several leaves with a tighter box on each side. The build runs on
// the calling thread or, for large nodes, also on pool threads, and reports through a
// ProgressCallback. Queries on the finished tree are not part of this library.
//
// Defaults of the build parameters: leaf factor 2, minimum node size 0, maximum depth 32 (at
// most 64), threads on.
#pragma once

#include "core/sequence_st.h"
#include "core/thread_manager.h"
#include "scene/proxymesh/mesh_voxel.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace KUtils {

class MeshVoxel;

// A particle system as the tree reads it: kind (2: discs), particle count, and per particle
// three position floats, one radius and (kind 2 only) three normal floats.
struct ParticleSystemDesc {
    int32_t kind = 0;
    uint32_t count = 0;
};

struct ParticleSystemRef {
    const ParticleSystemDesc* desc = nullptr;
    int32_t id = 0;
    const float* positions = nullptr;
    const float* radii = nullptr;
    const float* normals = nullptr;
};

struct SphereBuildRecord {
    uint32_t item = 0;
    float min[3] = {0, 0, 0};
    float max[3] = {0, 0, 0};
    float radius = 0;
};

// 12 bytes: a 32-bit value, then a 64-bit word at offset 4 (read and written with memcpy).
// Inner node: split position, word = child pair address | axis. Leaf: item count, word = item
// block address | 3.
struct SphereTreeNode {
    unsigned char bytes[12] = {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};

    float splitPosition() const { return get<float>(0); }
    int32_t itemCount() const { return get<int32_t>(0); }
    uint64_t word() const { return get<uint64_t>(4); }
    bool isLeaf() const { return (word() & 3) == 3; }
    int axis() const { return int(word() & 3); }
    SphereTreeNode* children() const {
        return reinterpret_cast<SphereTreeNode*>(uintptr_t(word() & ~uint64_t(3)));
    }
    const uint32_t* items() const {
        return reinterpret_cast<const uint32_t*>(uintptr_t(word() & ~uint64_t(3)));
    }
    void makeInner(float position, SphereTreeNode* pair, int axis) {
        set(0, position);
        set(4, uint64_t(reinterpret_cast<uintptr_t>(pair)) | uint64_t(axis));
    }
    void makeLeaf(int32_t count, const uint32_t* items) {
        set(0, count);
        set(4, uint64_t(reinterpret_cast<uintptr_t>(items)) | 3u);
    }

private:
    template <class T>
    T get(int at) const {
        T v;
        std::memcpy(&v, bytes + at, sizeof v);
        return v;
    }
    template <class T>
    void set(int at, T v) {
        std::memcpy(bytes + at, &v, sizeof v);
    }
};
static_assert(sizeof(SphereTreeNode) == 12, "nodes are 12 bytes");

struct SDSphere {};

template <class T, int NodeBlock, int LeafBlock>
class SDSphereTree;

// A worker of the threaded build.
template <class Tree>
class SDSphereBuildThread : public ThreadProcedure {
public:
    void run(void* userData) override;
    const char* threadName() override { return "SDSphereBuildThread"; }

    Tree* tree = nullptr;
    std::atomic<int> busy{0};
    std::atomic<int> running{0}; // set when started, cleared as the worker's last action
    ProgressCallback* progress = nullptr;
    std::vector<SphereBuildRecord> records;
    float box[6] = {0, 0, 0, 0, 0, 0};
    SphereTreeNode* node = nullptr;
    int splitLevel = 0;
    int depth = 0;
    bool messages = false;
};

template <class T, int NodeBlock, int LeafBlock>
class SDSphereTree : public GeomTreeBase {
public:
    using BuildThread = SDSphereBuildThread<SDSphereTree>;

    SDSphereTree();
    ~SDSphereTree() override;

    void clear() override;
    uint64_t getMemoryUsage() override;
    // Flag bit 0 set: no messages or statistics. The third argument is not used.
    void build(ProgressCallback* progress, ThreadManager* threads, void* unused,
               int flags) override;

    void addParticleSystem(const ParticleSystemRef& system) { m_systems.push_back(system); }
    void setBuildParameters(float leafFactor, float minNodeSize, int maxDepth, bool useThreads);
    // Workers of the next threaded build (0, the default: getNumThreads()).
    void setBuildThreadCount(int n) { m_requestedThreads = n > 0 ? n : 0; }

    // The leaf capacity at split level a.
    int leafCapacity(int a) const;
    // Clips record r (a particle of the item's system) at position s on axis: the part below
    // and the part above, each within r's box.
    void splitParticleBox(const SphereBuildRecord& r, int axis, float s, SphereBuildRecord& below,
                          SphereBuildRecord& above) const;

    const SphereTreeNode* root() const { return m_root; }
    uint32_t itemCount() const { return m_itemCount; }
    uint32_t particleCount() const { return m_particleCount; }
    const float* boxMin() const { return m_boxMin; }
    const float* boxMax() const { return m_boxMax; }
    int maxSplitLevel() const { return m_maxSplitLevel.load(); }
    int leafCount() const { return m_leaves.load(); }
    int splitLevelSum() const { return m_splitLevelSum.load(); }
    // The item (particle index, system index << 32) of an item index.
    uint64_t item(uint32_t i) const { return m_items[i]; }
    // The centre and radius of an item's particle.
    void particle(uint32_t item, float centre[3], float& radius) const;
    int64_t nodeBytes();
    int64_t leafBytes();
    // The widened box bound of a coordinate (step 6 of the build).
    static float widenMin(float m);
    static float widenMax(float m);

    void buildNode(SphereTreeNode* node, const float box[6], std::vector<SphereBuildRecord>& seq,
                   int n, int splitLevel, ProgressCallback* progress,
                   std::vector<SphereBuildRecord>& spare, int depth, bool messages);

private:
    friend class SDSphereBuildThread<SDSphereTree>;

    bool aborted(ProgressCallback* progress, bool messages);
    void makeLeaf(SphereTreeNode* node, const std::vector<SphereBuildRecord>& seq, int n,
                  int splitLevel);
    void releaseBuildThreads();
    void noteSplitLevel(int a);

    float m_leafFactor = 2.0f;
    float m_minNodeSize = 0.0f;
    int m_maxDepth = 32;
    int m_useThreads = 1;
    float m_boxMin[3] = {1e20f, 1e20f, 1e20f};
    float m_boxMax[3] = {-1e20f, -1e20f, -1e20f};
    SphereTreeNode* m_root = nullptr;
    uint32_t m_itemCount = 0;
    uint32_t m_particleCount = 0;
    std::vector<uint64_t> m_items;
    std::mutex m_nodeLock;
    SequenceST<SphereTreeNode, NodeBlock> m_nodes;
    std::mutex m_leafLock;
    SequenceST<uint32_t, LeafBlock> m_leafItems;
    std::atomic<int> m_maxSplitLevel{0};
    std::atomic<int> m_leaves{0};
    std::atomic<int> m_splitLevelSum{0};
    std::mutex m_threadLock;
    int m_activeThreads = 0;
    int m_numThreads = 0;
    int m_requestedThreads = 0;
    std::unique_ptr<BuildThread[]> m_threads;
    std::unique_ptr<KovaOS::Event> m_done;
    ThreadManager* m_manager = nullptr;
    std::vector<ParticleSystemRef> m_systems;
    bool m_singleSystem = false;
    float m_factors[2] = {1, 1};
};

using SphereTree = SDSphereTree<SDSphere, 20000, 20000>;

// The particles of a particle voxel's channel 30 (wrongly laid out: none) with one radius.
struct VoxelParticles {
    ParticleSystemDesc desc;
    std::vector<float> radii;
    ParticleSystemRef ref(const MeshVoxel& voxel);
};

} // namespace KUtils
