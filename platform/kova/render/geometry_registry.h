// The frame's geometry collector: generators registered with their ids and dynamic boxes added
// to the ray kernel. beginFrame asks every generator for its primitives (buildChildren with the
// registry's manager and thread 0) and commits the scene; endFrame unloads what expanded and
// asks the generators to release their primitives. Ids come from the scene's counter, the one
// expansion managers draw from, so they never collide.
#pragma once

#include "platform/kova/render/trace_scene.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace KUtils {

class GeometryRegistry {
public:
    explicit GeometryRegistry(TraceScene& scene);
    ~GeometryRegistry();
    GeometryRegistry(const GeometryRegistry&) = delete;
    GeometryRegistry& operator=(const GeometryRegistry&) = delete;

    uint32_t nextId();
    void registerGenerator(uint32_t id, GeometryGenerator* generator);
    // Releases the generator's primitives when it has built them, and forgets it.
    void unregisterGenerator(GeometryGenerator* generator);
    // A box part the kernel builds on demand (or intersects, per its canUnload), under id;
    // reserved is 0. Answers 1 when added.
    int addDynamicBox(DynamicPrimitive<StaticBox>* boxPart, int reserved, uint32_t id);
    int addDynamicMovingBox(DynamicPrimitive<MovingBox>* boxPart, int reserved, uint32_t id);
    void removeDynamicBox(DynamicPrimitive<StaticBox>* boxPart);
    void removeDynamicMovingBox(DynamicPrimitive<MovingBox>* boxPart);

    // The generators' primitives into the scene, then the commit.
    bool beginFrame();
    void endFrame();

    struct Registered {
        uint32_t id;
        GeometryGenerator* generator;
        bool built;
    };
    const std::vector<Registered>& generators() const { return generators_; }

private:
    class Manager;
    TraceScene& scene_;
    std::unique_ptr<Manager> manager_;
    std::vector<Registered> generators_;
};

} // namespace KUtils
