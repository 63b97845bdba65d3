// TrnKDTree: a KD-tree over primitives a subclass supplies as axis-aligned boxes (getBox),
// points (getPoint) or oriented boxes (getTransform: half-axes a0, a1, a2 and the centre), with
// closest-hit ray queries through the subclass's intersectPrimitive and an optional filter.
// Nodes come from pools of 1024; a build can divide its top levels on the global thread pool.
//
// Queries are read-only and may run from many threads, each with its own ray and filter; the
// tree must not be queried during build or clear. Every allocation failure ends a build with
// status 2, false and an empty tree.
#pragma once

#include "core/trace_types.h"
#include "fluid/util/trn_array.h"
#include "platform/os/critical_section.h"

#include <atomic>
#include <cstdint>

namespace TRNUtils {

class TrnKDTree {
public:
    static constexpr int32_t kOrientedBoxes = 1;
    static constexpr int32_t kPoints = 2;
    static constexpr int32_t kBuilt = 4;
    static constexpr int32_t kAbort = 8;
    static constexpr int32_t kStatusUndivided = 1;
    static constexpr int32_t kStatusOutOfMemory = 2;
    static constexpr int32_t kWholeTree = 65536; // progress units of a whole build

    struct Ray {
        float tmin;
        float tmax;
        float origin[3];
        float dir[3];
        float invDir[3];
    };

    struct KDNode;

    // A query's filter.
    class TraverseControl {
    public:
        virtual ~TraverseControl() = default;
        // Called once for every leaf a query reaches.
        virtual void enterLeaf(const KDNode& leaf) {}
        // True to leave the primitive out.
        virtual bool skip(int primitive) { return false; }
        // True to refuse a hit at distance t with the code.
        virtual bool reject(int primitive, float t, int code) { return false; }
    };
    // Refuses hits of code 1.
    class OutFilter : public TraverseControl {
    public:
        bool reject(int, float, int code) override { return code == 1; }
    };
    // Skips one primitive (-1: none).
    class Skip : public TraverseControl {
    public:
        explicit Skip(int primitive = -1) : primitive(primitive) {}
        bool skip(int p) override { return p == primitive; }
        int primitive;
    };

    struct KDNode {
        static constexpr uint8_t kLeaf = 255;
        static constexpr uint8_t kPlane = 3;

        float split = 0.0f;
        int32_t count = 0;
        void* items = nullptr; // a leaf's int32 indices, or an inner node's two children
        float bounds[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
        uint8_t axis = kLeaf;
        uint8_t childrenKind = 0; // 0 KDNode, 1 MBNode
        uint8_t ownsItems = 1;

        bool isLeaf() const { return axis == kLeaf; }
        const int32_t* indices() const { return static_cast<const int32_t*>(items); }
        KDNode& child(int i);
        const KDNode& child(int i) const { return const_cast<KDNode*>(this)->child(i); }

        // Frees an owned index array; an empty leaf again.
        void clear();

        static void Divide(KDNode& node, TrnKDTree& tree, int depth);
        static void DivideP(KDNode& node, TrnKDTree& tree, int depth);
        static void DivideMB(KDNode& node, TrnKDTree& tree, int depth);

        // The closest accepted hit below this node (-1 for none); the ray's maximum distance
        // ends at it and *code gets its code.
        int intersect(TrnKDTree& tree, Ray& ray, TraverseControl* filter, uint32_t extra,
                      int* code) const;
    };

    struct MBNode : KDNode {
        float planePoint[3] = {0, 0, 0};
        float planeNormal[3] = {0, 0, 0};
    };

    TrnKDTree();
    virtual ~TrnKDTree();
    TrnKDTree(const TrnKDTree&) = delete;
    TrnKDTree& operator=(const TrnKDTree&) = delete;

    // The primitive's box; the base gives the zero-size box at getPoint.
    virtual void getBox(int primitive, KUtils::Box& box);
    // The primitive's point; the base gives the centre of getBox.
    virtual KUtils::Vector getPoint(int primitive);
    virtual float distanceSquared(int primitive, const KUtils::Vector& point);
    // Oriented-box builds: the half-axes and the centre.
    virtual void getTransform(int primitive, KUtils::Transform& transform) {}
    // A hit code (0: none); a hit shortens ray.tmax to its distance.
    virtual int intersectPrimitive(int primitive, Ray& ray, uint32_t extra) { return 0; }
    // The hit normal; not used by the tree.
    virtual KUtils::Vector getNormal(int primitive, const Ray& ray) { return {1.0f, 0.0f, 0.0f}; }
    // Called with the progress counter (65536 for the whole tree); true aborts the build.
    virtual bool onProgress(int32_t counter) { return false; }
    // The primitive's triangle; not used by the tree.
    virtual bool getTriangle(int primitive, KUtils::Vector* points) { return false; }

    // Builds over n primitives (points only without oriented boxes). A parallel build divides
    // the top levels on the global thread pool, or on this thread without one.
    bool build(int n, bool orientedBoxes, bool parallel, bool points);
    void clear();

    // The closest hit from the root.
    int intersect(Ray& ray, TraverseControl* filter, uint32_t extra, int* code) {
        return root.intersect(*this, ray, filter, extra, code);
    }
    // A ray along +z from the point hits a primitive with code 2 (the point is inside).
    bool hitsSegment(const KUtils::Vector& point, uint32_t extra);

    // The depth limit of a parallel build for a thread count c: -1 for c <= 1, else how often
    // c halves while above 3.
    static int depthLimitFor(int c);

    // Pool figures.
    int nodeBlockCount() const { return kdPool.blocks.count + mbPool.blocks.count; }

    template <class Node>
    struct NodePool {
        static constexpr int kBlockNodes = 1024;
        // Held for a few instructions, and taken by every split of a parallel build: a waiter
        // that sleeps at once costs far more than the wait.
        KovaOS::CriticalSection lock{4000};
        TrnArray<Node*> blocks;
        Node* current = nullptr;
        int used = 0;

        // Two fresh empty leaves next to each other; null when memory runs out.
        Node* takeTwo();
        // Up to maxPairs such pairs in a row from one block (first, and their number in
        // pairs); false when memory runs out.
        bool takePairs(int maxPairs, Node*& first, int& pairs);
        void freeBlocks();
    };

    std::atomic<int32_t> flags{0};
    MBNode root; // a KDNode with room for the plane of an oriented build
    NodePool<KDNode> kdPool;
    NodePool<MBNode> mbPool;
    int32_t* pointIndices = nullptr;
    std::atomic<int32_t> status{0};
    std::atomic<int32_t> undivided{0};
    std::atomic<int32_t> progressCounter{0};
    int32_t depthLimit = -1;
    const float* primitives = nullptr; // during build only

    // The pool operations by name.
    void freeKDNodeBlocks() { kdPool.freeBlocks(); }
    void freeMBNodeBlocks() { mbPool.freeBlocks(); }
    void resetKDNodePool() { kdPool.freeBlocks(); }
    void resetMBNodePool() { mbPool.freeBlocks(); }

private:
    friend struct KDNode;
    class MTDivide;
    bool aborted() const { return (flags.load() & kAbort) != 0; }
    void setAbort() { flags.fetch_or(kAbort); }
    // After its "#Out of memory" line: status 2 and the abort flag.
    void outOfMemory();
    // Adds progress; answers true when the build should stop.
    bool addProgress(int32_t amount);
    void divide(KDNode& node, int depth);
    void divideChildren(KDNode& node, int depth);
};

} // namespace TRNUtils
