// The quasi n-dimensional tree: a two-way box hierarchy over renderer primitives known to it only
// by a box and an intersect operation. Primitives come in through the renderer's raycaster
// interface; one build pass (surface area heuristic, Morton or even split, chosen by
// KOVA_DOZ_BUILDER) makes the hierarchy; rays query it for the closest hit, any hit, or every
// primitive they cross (the primitive's intersect decides through the query's collector).
//
// No lock: adding, building, resetting and dumping must not overlap each other or a traversal.
// Traversals run in parallel, each with its own thread slot (each slot owns one stack).
#pragma once

#include "platform/kova/render/raycaster.h"

#include <cstdint>
#include <string>

namespace TRNUtils::QuasiNDTree {

// The build's log (one message operation); may be null.
class TreeLogger {
public:
    virtual ~TreeLogger() = default;
    virtual void message(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// What a tree forwards its two forwarding calls to (none in this system).
class ForwardTarget {
public:
    virtual ~ForwardTarget() = default;
    virtual uint64_t forward(uint64_t a, uint64_t b, uint64_t c) = 0;
    virtual uint64_t forwardNext(uint64_t a, uint64_t b, uint64_t c) = 0;
};

// Whether max - min is resolvable against the magnitude of its ends.
bool isSignificantExtent(float max, float min);

class Tree : public KUtils::DynamicRaycaster<KUtils::StaticBox>,
             public KUtils::DynamicRaycaster<KUtils::MovingBox> {
public:
    // Record flags.
    static constexpr uint32_t kRecordMoving = 1;    // moving or on-demand entry
    static constexpr uint32_t kRecordNoAcquire = 2; // needs no acquisition before intersecting
    static constexpr uint32_t kRecordOwnerFlag = 4; // the owner-info object's bit 0

    // The primitive is a moving-box one (it is intersected through that base).
    static constexpr uint32_t kRecordMovingBase = 8;

    struct PrimitiveRecord {
        uint32_t flags = 0; // flag 2 is stored from traversals: through std::atomic_ref only
        KUtils::GeometryGenerator* primitive = nullptr;
        uint64_t key = 0;
        float box[6] = {0, 0, 0, 0, 0, 0};
    };
    struct Node {
        uint64_t left = 0;
        uint64_t right = 0;
        float leftBox[6];
        float rightBox[6];
    };

    static constexpr int kNodesPerChunk = 16384;
    static constexpr int kRecordsPerChunk = 8192;

    // A chunked pool: one element at a time, chunks kept over a reset.
    struct Pool {
        struct Chunk {
            Chunk* next;
            Chunk* previous;
            uint32_t used;
            unsigned char* storage; // first 64-byte boundary after the header
        };
        Chunk* first = nullptr;
        Chunk* current = nullptr;
        uint64_t handedOut = 0;
        uint64_t bytes = 0;
    };

    Tree();
    ~Tree() override;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Empties the tree for a new set of primitives (pools keep their chunks); reads
    // KOVA_DOZ_BUILDER and KOVA_DOZ_DUMP.
    void reset(uint32_t threadSlots, KUtils::ResourceManager* manager, ForwardTarget* target);

    // The raycaster interface.
    void* detachGenerated(uint64_t key) override;
    int addPrimitive(int threadIndex, KUtils::DynamicPrimitive<KUtils::StaticBox>* primitive,
                     KUtils::GeometryGenerator* owner, uint64_t index) override;
    int addMovingPrimitive(int threadIndex, KUtils::DynamicPrimitive<KUtils::MovingBox>* primitive,
                           KUtils::GeometryGenerator* owner, uint64_t index) override;
    KUtils::ResourceValue relayToResourceManager(uint64_t a, uint64_t b, uint64_t c) override;
    uint64_t forwardToTarget(uint64_t a, uint64_t b, uint64_t c) override;
    uint64_t forwardToTargetNext(uint64_t a, uint64_t b, uint64_t c) override;
    uint64_t memoryUsage() override;
    // The primitive-manager side: children come in through registerChild (the bases); the other
    // operations have nothing to do in a tree built once.
    void notifyUnload(int threadIndex, KUtils::GeometryGenerator* primitive) override {}
    void unregisterChild(int threadIndex, KUtils::GeometryGenerator* child) override {}
    uint32_t newIds(uint32_t count) override { return 0; }

    // Builds the hierarchy over the records added (hierarchy false: records and keyed list
    // only). False when memory for the records or a node could not be had: the tree then
    // answers no hit.
    bool build(TreeLogger* logger, bool hierarchy);
    PrimitiveRecord* findByKey(uint64_t key);
    // Walks the tree for the query in the slot's stack; the last non-zero intersect result.
    // Callers enter only when root >= 2. A slot at or beyond the slot count answers 0.
    uint32_t traverse(KUtils::RaycastQuery& query, uint32_t threadIndex);
    // The query wrapper: the window from the request, the traversal, the pin bookkeeping.
    uint32_t runQuery(KUtils::RaycastQuery& query);
    // One OBJ file per level: prefix + "_%d.obj".
    void dumpOBJ(const char* prefix);
    // Frees everything (pools, records, keyed list, stacks).
    void clearAll();

    // Leaf child reference of count records from first.
    static uint64_t leafCode(uint32_t first, uint32_t count) {
        return (uint64_t(count) << 32) | (uint64_t(first) << 1) | 1u;
    }

    float box[6];
    uint64_t root = 0;
    struct StackEntry {
        uint64_t ref;
        float tNear;
    };
    StackEntry** threadStacks = nullptr;
    uint32_t threadSlotCount = 0;
    uint32_t depth = 0;
    uint32_t maxDepth = 60;
    KUtils::ResourceManager* resourceManager = nullptr;
    ForwardTarget* forwardTarget = nullptr;
    uint64_t primitiveCount = 0;
    Pool nodePool;
    Pool recordPool;
    uint32_t recordCount = 0;
    PrimitiveRecord* records = nullptr;
    uint64_t* mortonCodes = nullptr;
    struct KeyedList {
        int count = 0;
        int growth = 100;
        int capacity = 0;
        PrimitiveRecord** entries = nullptr;
    } keyedList;
    int builder = 0;
    // Stack entries of each slot's stack (depth * 17 at its creation).
    uint32_t stackCapacity = 0;

    // The dump prefix read at the last reset (empty: none).
    static std::string& dumpPrefix();

private:
    PrimitiveRecord* newRecord(uint32_t flags, KUtils::GeometryGenerator* primitive, uint64_t key,
                               const float b[6]);
    Node* newNode();
    bool isLeafRange(uint32_t first, uint32_t count, const float b[6]) const;
    bool buildSplit(bool sah);
    bool buildMorton();
    uint64_t buildMortonRange(uint32_t first, uint32_t end, uint32_t level, float out[6], bool& ok);
    void freeStacks();
    template <class BoxT>
    int addCommon(int threadIndex, KUtils::DynamicPrimitive<BoxT>* primitive,
                  KUtils::GeometryGenerator* owner, uint64_t index, bool& handled);
    int addStatic(KUtils::GeometryGenerator* primitive, KUtils::GeometryGenerator* owner,
                  const float b[6], uint32_t flags);
    int pendingKeyed = 0; // keyed records added since the last build
};

} // namespace TRNUtils::QuasiNDTree
