/*
 * Collects generators and box parts and puts their primitives into the one scene. A generator is
 * only noted at registration; beginFrame has it build through the manager, which passes each child
 * on to the scene, and endFrame has it take them back. The built flag pairs the two calls, so a
 * build is released once. The scene is held by reference and must outlive the registry, whose
 * destructor still ends a frame.
 */
#include "platform/kova/render/geometry_registry.h"

#include <algorithm>

namespace KUtils {

// The manager generators hand their primitives to: each goes into the scene itself, owned by
// the generator that is building unless the call names another owner.
class GeometryRegistry::Manager final : public PrimitiveManager {
public:
    explicit Manager(TraceScene& scene) : scene_(scene) {}
    void notifyUnload(int, GeometryGenerator*) override {}
    int registerChild(int, GeometryGenerator* child, GeometryGenerator* owner,
                      uint32_t id) override {
        // Owner and id are set before the scene gets the primitive; with no owner named, the
        // generator now building or releasing takes that place.
        if (auto* generic = dynamic_cast<GenericPrimitive*>(child)) {
            generic->setOwnerData(owner ? owner : building, id);
        }
        if (auto* s = dynamic_cast<DynamicPrimitive<StaticBox>*>(child)) {
            return scene_.addPrimitive(s) ? 1 : 0;
        }
        if (auto* m = dynamic_cast<DynamicPrimitive<MovingBox>*>(child)) {
            return scene_.addPrimitive(m) ? 1 : 0;
        }
        // A child of neither box type is not added, and the 0 tells the generator so.
        return 0;
    }
    void unregisterChild(int, GeometryGenerator* child) override { scene_.removePrimitive(child); }
    uint32_t newIds(uint32_t count) override { return scene_.newIds(count); }
    GeometryGenerator* building = nullptr;

private:
    TraceScene& scene_;
};

GeometryRegistry::GeometryRegistry(TraceScene& scene)
    : scene_(scene), manager_(std::make_unique<Manager>(scene)) {}

GeometryRegistry::~GeometryRegistry() {
    endFrame();
}

uint32_t GeometryRegistry::nextId() {
    return scene_.newIds(1);
}

void GeometryRegistry::registerGenerator(uint32_t id, GeometryGenerator* generator) {
    if (!generator) {
        return;
    }
    // A generator registered twice keeps its first id, and is built once per frame.
    for (const Registered& r : generators_) {
        if (r.generator == generator) {
            return;
        }
    }
    generators_.push_back({id, generator, false});
}

void GeometryRegistry::unregisterGenerator(GeometryGenerator* generator) {
    auto it = std::find_if(generators_.begin(), generators_.end(),
                           [&](const Registered& r) { return r.generator == generator; });
    if (it == generators_.end()) {
        return;
    }
    // Only a built generator has children to give back; the scene ends its frame first, while
    // those primitives still exist.
    if (it->built) {
        scene_.endFrame();
        manager_->building = generator;
        generator->releaseChildren(*manager_);
        manager_->building = nullptr;
    }
    generators_.erase(it);
}

int GeometryRegistry::addDynamicBox(DynamicPrimitive<StaticBox>* boxPart, int, uint32_t id) {
    if (!boxPart) {
        return 0;
    }
    boxPart->GenericPrimitive::index = id;
    return scene_.addPrimitive(boxPart) ? 1 : 0;
}

int GeometryRegistry::addDynamicMovingBox(DynamicPrimitive<MovingBox>* boxPart, int, uint32_t id) {
    if (!boxPart) {
        return 0;
    }
    boxPart->GenericPrimitive::index = id;
    return scene_.addPrimitive(boxPart) ? 1 : 0;
}

void GeometryRegistry::removeDynamicBox(DynamicPrimitive<StaticBox>* boxPart) {
    scene_.removePrimitive(boxPart);
}

void GeometryRegistry::removeDynamicMovingBox(DynamicPrimitive<MovingBox>* boxPart) {
    scene_.removePrimitive(boxPart);
}

// Calling this again without endFrame builds only the generators added since, but commits each
// time. A generator must not register or unregister others from buildChildren, as that would
// change the vector during the loop.
bool GeometryRegistry::beginFrame() {
    for (Registered& r : generators_) {
        if (!r.built) {
            manager_->building = r.generator;
            r.generator->buildChildren(*manager_, 0);
            manager_->building = nullptr;
            r.built = true;
        }
    }
    return scene_.commit();
}

// The scene lets go of the frame before the generators release their primitives. Clearing built
// makes a second call release nothing and lets the next beginFrame build again.
void GeometryRegistry::endFrame() {
    scene_.endFrame();
    for (Registered& r : generators_) {
        if (r.built) {
            manager_->building = r.generator;
            r.generator->releaseChildren(*manager_);
            manager_->building = nullptr;
            r.built = false;
        }
    }
}

} // namespace KUtils
