// The renderer core's primitive bases: the owner data every primitive carries, the generator a
// primitive forwards shading questions to, the dynamic primitive with its 24 operations in slot
// order, and the primitive manager that receives the children a primitive builds.
//
// Contracts the core keeps (trace_scene.h):
// - canUnload (slot 1) decides: non-zero makes the primitive expandable; the core then
//   intersects only its box and, when a ray first reaches the box, calls load (slot 2) once per
//   frame; zero makes it intersectable through intersect (slot 14), never loaded. flag17 is
//   answered by primitives and read by nothing in the core.
// - intersect writes hitDistance (and hitPrimitive, hitShadeable) and answers non-zero on a hit;
//   the core trusts a hit only inside the query's (tMin, tMax) and not beyond the current best.
#pragma once

#include "platform/kova/render/boxes.h"
#include "platform/kova/render/raycast_query.h"
#include "platform/kova/texcache/resource.h"

#include <cstdint>

namespace KUtils {

class PrimitiveManager;

// The owner data set when a primitive is added or handed over: its owner, a cleared word and its
// index (read by tree raycasters as the key word).
struct GenericPrimitive {
    GeometryGenerator* owner = nullptr;
    uint64_t cleared = 0;
    uint64_t index = 0;

    void setOwnerData(GeometryGenerator* o, uint64_t i) {
        owner = o;
        cleared = 0;
        index = i;
    }
};

// The object a generator's owner-info operation answers: bit 0 of its flags marks hits that end
// any-hit queries of tree raycasters at once.
class OwnerInfo {
public:
    virtual ~OwnerInfo() = default;
    virtual uint8_t flags() const { return 0; }
};

// What a primitive belongs to and forwards the shading side of a hit to. Everything answers the
// neutral value.
class GeometryGenerator {
public:
    virtual ~GeometryGenerator() = default;
    virtual OwnerInfo* ownerInfo() { return nullptr; }
    virtual void fillHitRecord(const RaycastQuery& query, HitRecord& record) {}
    virtual Shadeable* getShadeable() { return nullptr; }
    virtual ShadeInstance* getShadeInstance() { return nullptr; }
    virtual ShadeData* getShadeData() { return nullptr; }
    virtual void* reserved12() { return nullptr; }
    virtual SurfaceProperties* getSurfaceProperties() { return nullptr; }
    // The generator's primitives, handed to the manager; answers the bytes they use.
    virtual int buildChildren(PrimitiveManager& manager, int threadIndex) { return 0; }
    virtual int releaseChildren(PrimitiveManager& manager) { return 0; }
};

// Receives the children a primitive or generator builds; ids come from one counter shared with
// the geometry registry, so they never collide.
class PrimitiveManager {
public:
    virtual ~PrimitiveManager() = default;
    // 0: a primitive is about to release its children.
    virtual void notifyUnload(int threadIndex, GeometryGenerator* primitive) = 0;
    // 1: hands over a built child (a DynamicPrimitive of either box); sets its owner data.
    virtual int registerChild(int threadIndex, GeometryGenerator* child, GeometryGenerator* owner,
                              uint32_t id) = 0;
    // 2: takes a child back.
    virtual void unregisterChild(int threadIndex, GeometryGenerator* child) = 0;
    // 3: the first of count fresh ids; count 0 answers the first free id without reserving it.
    virtual uint32_t newIds(uint32_t count) = 0;
};

// Resource is the core's resident unit (texcache/resource.h): its canUnload is slot 1 here.
template <class BoxT>
class DynamicPrimitive : public GenericPrimitive, public GeometryGenerator, public Resource {
public:
    using BoxType = BoxT;

    // 0
    ~DynamicPrimitive() override = default;
    // 1: non-zero makes the primitive expandable (see the header comment).
    int canUnload() override { return 0; }
    // 2: expansion entry; builds the children through slot 19.
    using Resource::load;
    virtual int load(PrimitiveManager& manager, int threadIndex) {
        return buildChildren(manager, threadIndex);
    }
    // 3: collapse entry; tells the manager, then releases the children through slot 20.
    using Resource::unload;
    virtual int unload(PrimitiveManager& manager, int threadIndex) {
        manager.notifyUnload(threadIndex, this);
        return releaseChildren(manager);
    }
    // 4
    virtual int64_t memoryUsage() { return 0; }
    // 5
    virtual Vector hitNormal(const RaycastQuery& query) { return Vector(); }
    // 6
    virtual Vector shadingNormal(const RaycastQuery& query) { return hitNormal(query); }
    // 7: forwarded to the owner.
    void fillHitRecord(const RaycastQuery& query, HitRecord& record) override {
        if (GeometryGenerator* o = forwardTarget()) {
            o->fillHitRecord(query, record);
        }
    }
    // 8
    virtual int localIndex() { return -1; }
    // 9-13: forwarded to the owner.
    Shadeable* getShadeable() override {
        GeometryGenerator* o = forwardTarget();
        return o ? o->getShadeable() : nullptr;
    }
    ShadeInstance* getShadeInstance() override {
        GeometryGenerator* o = forwardTarget();
        return o ? o->getShadeInstance() : nullptr;
    }
    ShadeData* getShadeData() override {
        GeometryGenerator* o = forwardTarget();
        return o ? o->getShadeData() : nullptr;
    }
    void* reserved12() override {
        GeometryGenerator* o = forwardTarget();
        return o ? o->reserved12() : nullptr;
    }
    SurfaceProperties* getSurfaceProperties() override {
        GeometryGenerator* o = forwardTarget();
        return o ? o->getSurfaceProperties() : nullptr;
    }
    // 14: non-zero on a hit, with hitDistance written.
    virtual int intersect(RaycastQuery& query) { return 0; }
    // 15
    virtual int primitiveTypeId() { return 0; }
    // 16
    virtual BoxT computeBounds() { return BoxT(); }
    // 17: read by nothing in the core.
    virtual bool flag17() { return false; }
    // 18
    virtual int splitBounds(int axis, float pos, BoxT& left, BoxT& right) {
        return computeBounds().split(axis, pos, left, right);
    }
    // 19, 20
    int buildChildren(PrimitiveManager& manager, int threadIndex) override { return 0; }
    int releaseChildren(PrimitiveManager& manager) override { return 0; }
    // 21: full shading of the hit on a context.
    virtual void fullShade(void* context) {}
    // 22
    virtual bool shadeGate() { return false; }
    // 23
    virtual void setShadeInstance(void* context) {}

private:
    GeometryGenerator* forwardTarget() { return owner != this ? owner : nullptr; }
};

using StaticPrimitive = DynamicPrimitive<StaticBox>;
using MovingPrimitive = DynamicPrimitive<MovingBox>;

} // namespace KUtils
