// Interfaces a module's own raycaster implements (a tree over primitives known by a box and an
// intersect) and the resource manager such a tree calls. The core declares them only; its own
// top level is TraceScene.
#pragma once

#include "platform/kova/render/primitive.h"

#include <cstdint>

namespace KUtils {

// Dynamic primitive types a tree records as keyed entries instead of expanding them at once,
// and the type bit that does the same for any type.
constexpr int kKeyedPrimitiveTypes[] = {4916, 4917, 5168, 5169, 6433, 6689};
constexpr int kKeyedPrimitiveTypeBit = 0x10000;

// The one 16-byte value of the resource manager's interface.
struct ResourceValue {
    uint64_t first = 0;
    uint64_t second = 0;
};

class ResourceManager {
public:
    virtual ~ResourceManager() = default;
    virtual void registerPrimitive(int threadIndex, GeometryGenerator* primitive,
                                   PrimitiveManager* tree) = 0;
    // The operation a tree relays its three arguments to, unchanged.
    virtual ResourceValue relayed(uint64_t a, uint64_t b, uint64_t c) = 0;
    virtual void acquire(int threadIndex, uint64_t key) = 0;
    virtual void release(int threadIndex, uint64_t key, int flags) = 0;
    // Non-zero: no acquisition needed.
    virtual int isResident(uint64_t key) = 0;
    virtual void pin(int threadIndex, void* object) = 0;
    virtual void unpin(int threadIndex, void* object) = 0;
    // Zero: a record may be marked as needing no further acquisition.
    virtual int keepsResident() = 0;
};

// A raycaster over primitives of one box kind; it is also the primitive manager expansion
// hands children to (its registerChild adds them).
template <class BoxT>
class DynamicRaycaster : public PrimitiveManager {
public:
    virtual void* detachGenerated(uint64_t key) = 0;
    virtual int addPrimitive(int threadIndex, DynamicPrimitive<BoxT>* primitive,
                             GeometryGenerator* owner, uint64_t index) = 0;
    virtual ResourceValue relayToResourceManager(uint64_t a, uint64_t b, uint64_t c) = 0;
    virtual uint64_t forwardToTarget(uint64_t a, uint64_t b, uint64_t c) = 0;
    virtual uint64_t forwardToTargetNext(uint64_t a, uint64_t b, uint64_t c) = 0;
    ~DynamicRaycaster() override = default;
    virtual uint64_t memoryUsage() = 0;

    int registerChild(int threadIndex, GeometryGenerator* child, GeometryGenerator* owner,
                      uint32_t id) override {
        auto* primitive = dynamic_cast<DynamicPrimitive<BoxT>*>(child);
        return primitive ? addPrimitive(threadIndex, primitive, owner, id) : 0;
    }
};

// The moving-box raycaster: the same operations, its second one adding moving primitives.
template <>
class DynamicRaycaster<MovingBox> : public PrimitiveManager {
public:
    virtual void* detachGenerated(uint64_t key) = 0;
    virtual int addMovingPrimitive(int threadIndex, DynamicPrimitive<MovingBox>* primitive,
                                   GeometryGenerator* owner, uint64_t index) = 0;
    virtual ResourceValue relayToResourceManager(uint64_t a, uint64_t b, uint64_t c) = 0;
    virtual uint64_t forwardToTarget(uint64_t a, uint64_t b, uint64_t c) = 0;
    virtual uint64_t forwardToTargetNext(uint64_t a, uint64_t b, uint64_t c) = 0;
    ~DynamicRaycaster() override = default;
    virtual uint64_t memoryUsage() = 0;

    int registerChild(int threadIndex, GeometryGenerator* child, GeometryGenerator* owner,
                      uint32_t id) override {
        auto* primitive = dynamic_cast<DynamicPrimitive<MovingBox>*>(child);
        return primitive ? addMovingPrimitive(threadIndex, primitive, owner, id) : 0;
    }
};

} // namespace KUtils
