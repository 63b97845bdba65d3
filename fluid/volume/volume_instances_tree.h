// The volume instance tree: every volume shader of a frame wrapped in a box primitive of the
// quasi n-dimensional tree, built at the first query; queries answer whether a segment touches
// any volume's grid box, or list the volumes it crosses with the segment already in each
// volume's grid space and clipped to its grid box.
//
// Lifecycle per frame: rebuild, addVolume for each volume, queries from render threads (each
// with its own thread index), clear at render end. addVolume and the build are serialised by
// the tree's lock; rebuild, clear and destruction must not overlap anything else.
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/volume/quasi_nd_tree.h"
#include "fluid/volume/volume_shader.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace TrnVolume {

class VolumeShaderWrappingBox : public KUtils::StaticPrimitive {
public:
    int intersect(KUtils::RaycastQuery& query) override;
    KUtils::StaticBox computeBounds() override { return worldBox; }
    bool flag17() override { return false; }
    int splitBounds(int axis, float pos, KUtils::StaticBox& left,
                    KUtils::StaticBox& right) override {
        return 0;
    }

    // The index the tree gave the box (its bit in the visited words).
    uint64_t volumeIndex() const { return KUtils::GenericPrimitive::index; }

    const VolumeShader* shader = nullptr;
    KUtils::StaticBox worldBox;
    GridTM worldToGrid;
};

// One volume a segment crosses: the ray in its grid space, tmin/tmax the part inside its box (in
// the world segment's parameter).
struct VolumeShaderBBoxIntersectEntry {
    const VolumeShader* shader = nullptr;
    VolumeShaderWrappingBox* box = nullptr;
    GridRay ray;
};

class VolumeInstancesTree : public TRNUtils::QuasiNDTree::Tree {
public:
    class PseudoGeometryGenerator : public KUtils::GeometryGenerator, public KUtils::Resource {
    public:
        KUtils::OwnerInfo* ownerInfo() override { return nullptr; }
    };
    class PseudoResourceManager : public KUtils::ResourceManager {
    public:
        void registerPrimitive(int, KUtils::GeometryGenerator*,
                               KUtils::PrimitiveManager*) override {}
        KUtils::ResourceValue relayed(uint64_t, uint64_t, uint64_t) override { return {}; }
        void acquire(int, uint64_t) override {}
        void release(int, uint64_t, int) override {}
        int isResident(uint64_t) override { return 0; }
        void pin(int, void*) override {}
        void unpin(int, void*) override {}
        int keepsResident() override { return 0; }
    };

    // Thread indices at or beyond the slot count get one of these extra slots, one per thread
    // for the rest of the frame; when all are taken the query fails (failed set).
    static constexpr int kOverflowSlots = 8;

    VolumeInstancesTree();
    ~VolumeInstancesTree() override;

    // A new frame: not built, enabled, threadSlots slots, not failed.
    void rebuild(int threadSlots, bool preallocate);
    // Adds a volume with its world box (a rejected box is silently absent).
    void addVolume(const VolumeShader* shader, const KUtils::StaticBox& worldBox);
    // Builds on first use (once, also when raced). False when it failed or cannot be built.
    bool ensureBuilt();
    // Non-zero when [tMin, tMax] of the ray touches at least one volume's grid box.
    int intersectRay(const Vector& origin, const Vector& dir, float tMin, float tMax,
                     int threadIndex);
    // The volumes the segment crosses (at most maxResults, nearest first when more were found):
    // the thread's buffer, valid until its next query; null on failure (count 0).
    VolumeShaderBBoxIntersectEntry* collectSegmentHits(int& count, const Vector& origin,
                                                       const Vector& dir, float tMin, float tMax,
                                                       int threadIndex);
    // The same, walking the segment in growing sub-intervals so the nearest volumes come first
    // and the buffer stays bounded.
    VolumeShaderBBoxIntersectEntry* collectSegmentHitsStepped(int& count, const Vector& origin,
                                                              const Vector& dir, float tMin,
                                                              float tMax, int threadIndex);
    // Deletes the wrapping boxes and every buffer; not built, not enabled.
    void clear();

    bool isBuilt() const { return built.load(std::memory_order_acquire); }

    // Shades the world segment p0 -> p1 through the listed volumes (the tree, when given and
    // enabled, finds them above 10 volumes). color (in: the light from behind, out: that light
    // through the segment plus its own) is null for a transparency request; alpha receives the
    // segment's opacity. The number of parts for colour, 1 for transparency, 0 when the segment
    // is degenerate or touches no volume.
    static int shadeSegment(VolumeInstancesTree* tree, const Vector& p0, const Vector& p1,
                            float* color, float* alpha, VolumeShader::Illuminator* il, float time,
                            const VolumeShader* const* volumes, int count, bool ownLight,
                            float colorExponent, int samples);

    PseudoGeometryGenerator pseudoGenerator;
    PseudoResourceManager pseudoManager;
    std::mutex lock;
    TRNUtils::TrnArray<TRNUtils::TrnArray<uint64_t>> visitedBits;
    int bitsetWords = 0;
    int threadSlots = 0;
    int stepBudget = -1;
    int maxMarchSteps = 1;
    int maxResults = 0;
    TRNUtils::TrnArray<TRNUtils::TrnArray<VolumeShaderBBoxIntersectEntry>> entryArrays;
    int entryCapacity = 0;
    std::atomic<bool> built{false};
    bool enabled = true;
    float rootBox[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    bool preallocate = false;
    std::atomic<bool> failed{false};

private:
    // The slot of a thread index: below 0 slot 0; beyond the slots an overflow slot; -1 none.
    int slotFor(int threadIndex);
    // The slot's buffers, sized on first use; false (failed set) when they cannot be had.
    bool slotBuffers(int slot);
    KUtils::RaycastQuery makeQuery(const Vector& origin, const Vector& dir, float tMin, float tMax,
                                   int slot) const;

    std::vector<VolumeShaderWrappingBox*> m_boxes; // every box added since the last clear
    std::mutex m_overflowLock;
    std::thread::id m_overflowOwners[kOverflowSlots];
    int m_overflowUsed = 0;
};

} // namespace TrnVolume
