/*
 * Answers ray queries with Embree over a top-level scene, scenes[0], which holds meshes, instances
 * of sub-scenes and user primitives. Adding or removing geometry clears the committed flag, and
 * commit must run again before queries find anything. A query sets up a QueryContext and starts
 * Embree, which handles triangles itself and calls back into visit for primitives. The closest
 * method then turns Embree's ids into the query's hit fields, from which fillHitRecord and
 * hitRecord work out the point, edges and normals.
 */
#include "platform/kova/render/trace_scene_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace KUtils {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

Vector cross(Vector a, Vector b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A zero vector comes back unchanged, so a triangle without area gets a zero normal instead of a
// NaN.
Vector normalised(Vector v) {
    float len = std::sqrt(dot(v, v));
    return len > 0.0f ? v * (1.0f / len) : v;
}

bool finite(Vector v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Writes the three basis vectors to entries 0 to 8 and the offset to 9 to 11, the column-major 3x4
// layout named in addInstanceGeometry.
void toColumnMajor(const TraceTransform& t, float out[12]) {
    for (int c = 0; c < 3; ++c) {
        out[c * 3 + 0] = t.m.m[c].x;
        out[c * 3 + 1] = t.m.m[c].y;
        out[c * 3 + 2] = t.m.m[c].z;
    }
    out[9] = float(t.offset.x);
    out[10] = float(t.offset.y);
    out[11] = float(t.offset.z);
}

// Takes the matrix vectors as columns, as toColumnMajor does. The two must agree, or hit records
// would place a triangle elsewhere than Embree hit it.
Vector apply(const TraceTransform& t, Vector p) {
    return t.m.m[0] * p.x + t.m.m[1] * p.y + t.m.m[2] * p.z +
           Vector(float(t.offset.x), float(t.offset.y), float(t.offset.z));
}

// Linear in every entry, as Embree moves a two-step instance.
TraceTransform lerp(const TraceTransform& a, const TraceTransform& b, float t) {
    TraceTransform r;
    for (int i = 0; i < 9; ++i) {
        r.m.entry(i) = a.m.entry(i) + (b.m.entry(i) - a.m.entry(i)) * t;
    }
    for (int k = 0; k < 3; ++k) {
        r.offset[k] = a.offset[k] + (b.offset[k] - a.offset[k]) * t;
    }
    return r;
}

// Embree's boxes carry a little room, so its culling never drops a box the core's own slab test
// would hit.
RTCBounds padded(const StaticBox& b) {
    float pad[3];
    for (int k = 0; k < 3; ++k) {
        // The room grows with the coordinates: a side from -1 to 1 gets 1e-5 * (1 + 1 + 2) = 4e-5
        // at each end. The last term keeps it above zero for a point at the origin.
        pad[k] =
            1e-5f * (std::fabs(b.min[k]) + std::fabs(b.max[k]) + (b.max[k] - b.min[k])) + 1e-30f;
    }
    return {b.min[0] - pad[0], b.min[1] - pad[1], b.min[2] - pad[2], 0.0f,
            b.max[0] + pad[0], b.max[1] + pad[1], b.max[2] + pad[2], 0.0f};
}

void boundsCallback(const RTCBoundsFunctionArguments* args) {
    // The user pointer is the entry that attach registered.
    auto* entry = static_cast<const PrimitiveEntry*>(args->geometryUserPtr);
    if (entry->movingPrimitive) {
        // Linear motion: the boxes at times 0 and 1 bound it exactly in between.
        *args->bounds_o = padded(entry->moving.at(args->timeStep == 0 ? 0.0f : 1.0f));
    } else {
        *args->bounds_o = padded(entry->box);
    }
}

void intersectCallback(const RTCIntersectFunctionNArguments* args) {
    // Queries here trace single rays, so only the first lane exists, and the ray and hit can be
    // read as a plain RTCRayHit.
    if (!args->valid[0]) {
        return;
    }
    // Embree hands back the address of the rtc member it was given, so this cast needs rtc to stay
    // the first member of QueryContext.
    auto* ctx = reinterpret_cast<QueryContext*>(args->context);
    auto* entry = static_cast<PrimitiveEntry*>(args->geometryUserPtr);
    auto* rayhit = reinterpret_cast<RTCRayHit*>(args->rayhit);
    ctx->impl->visit(*ctx, *entry, rayhit->ray, &rayhit->hit);
}

void occludedCallback(const RTCOccludedFunctionNArguments* args) {
    if (!args->valid[0]) {
        return;
    }
    auto* ctx = reinterpret_cast<QueryContext*>(args->context);
    auto* entry = static_cast<PrimitiveEntry*>(args->geometryUserPtr);
    // Occlusion queries have no hit to fill. The null is fine because visit returns in any-hit
    // mode before it writes to hit.
    ctx->impl->visit(*ctx, *entry, *reinterpret_cast<RTCRay*>(args->ray), nullptr);
}

// Collect queries pass every triangle by (when Embree has no ray masks).
void rejectAll(const RTCFilterFunctionNArguments* args) {
    for (unsigned i = 0; i < args->N; ++i) {
        // Zero rejects the hit, and Embree goes on as if the ray had missed the triangle.
        args->valid[i] = 0;
    }
}

void deviceError(void* user, RTCError code, const char* text) {
    // The user pointer is the Impl given to rtcSetDeviceErrorFunction, so the Impl must outlive
    // the device.
    static_cast<const TraceScene::Impl*>(user)->error(
        std::string("Embree error ") + std::to_string(int(code)) + ": " + (text ? text : ""));
}

void initContext(QueryContext& ctx, TraceScene::Impl* impl, RaycastQuery& query, QueryMode mode,
                 float tMin, float tMax) {
    // Embree's initialiser also clears the context's filter, so collect has to set its own after
    // this call.
    rtcInitIntersectContext(&ctx.rtc);
    ctx.impl = impl;
    ctx.query = &query;
    ctx.mode = mode;
    ctx.tMin = tMin;
    ctx.tMax = tMax;
}

void initRay(RTCRay& ray, const RaycastQuery& query, float tMin, float tMax) {
    ray.org_x = query.origin.x;
    ray.org_y = query.origin.y;
    ray.org_z = query.origin.z;
    ray.dir_x = query.direction.x;
    ray.dir_y = query.direction.y;
    ray.dir_z = query.direction.z;
    ray.tnear = tMin;
    ray.tfar = tMax;
    ray.time = query.time;
    // All mask bits are set, so the ray meets meshes and primitives alike. Collect narrows the
    // mask afterwards.
    ray.mask = 0xFFFFFFFFu;
    ray.id = 0;
    ray.flags = 0;
}

// Hands a built child into the scene of the primitive that built it.
class ChildManager final : public PrimitiveManager {
public:
    ChildManager(TraceScene::Impl& impl, PrimitiveEntry& parent) : impl_(impl), parent_(parent) {}
    void notifyUnload(int, GeometryGenerator*) override {}
    int registerChild(int, GeometryGenerator* child, GeometryGenerator* owner,
                      uint32_t id) override {
        // A child with unusable bounds is reported by makeEntry and refused with 0; its siblings
        // can still be registered.
        std::unique_ptr<PrimitiveEntry> entry = impl_.makeEntry(child, parent_.child);
        if (!entry) {
            return 0;
        }
        if (auto* generic = dynamic_cast<GenericPrimitive*>(child)) {
            generic->setOwnerData(owner, id);
        }
        // The child goes into its parent's own scene, not the top level. Embree keeps the entry's
        // address, which stays valid when the unique_ptr moves into the vector because the entry
        // itself does not move.
        impl_.attach(*entry, parent_.child);
        parent_.children.push_back(std::move(entry));
        return 1;
    }
    void unregisterChild(int threadIndex, GeometryGenerator* child) override {
        auto& children = parent_.children;
        for (auto it = children.begin(); it != children.end(); ++it) {
            if ((*it)->generator == child) {
                // The order matters: nested children are unloaded first, then Embree lets go of
                // the geometry, and only then is the entry it pointed to freed. A child that is
                // not listed is ignored.
                impl_.unloadEntry(**it, threadIndex);
                rtcDetachGeometry(parent_.child, (*it)->geomID);
                children.erase(it);
                return;
            }
        }
    }
    uint32_t newIds(uint32_t count) override {
        // A count of 0 reads the next id without reserving it. With the counter at 10, newIds(3)
        // answers 10 and leaves 13.
        return count == 0 ? impl_.nextId.load() : impl_.nextId.fetch_add(count);
    }

private:
    TraceScene::Impl& impl_;
    PrimitiveEntry& parent_;
};

} // namespace

void TraceScene::Impl::error(const std::string& text) const {
    if (sink) {
        // The text is passed as an argument rather than as the format, so a percent sign in it is
        // printed as it stands.
        sink->error("%s\n", text.c_str());
    }
}

RTCScene TraceScene::Impl::makeScene(RTCBuildQuality quality) {
    RTCScene scene = rtcNewScene(device);
    if (!rayMasks) {
        // Without ray masks collect queries pass triangles by through a context filter, which
        // costs every query something.
        rtcSetSceneFlags(scene, RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION);
    }
    rtcSetSceneBuildQuality(scene, quality);
    return scene;
}

// Wraps a generator with its bounds, read once here, and answers null after reporting an error
// when they cannot be used. The entry is not yet in a scene; attach does that.
std::unique_ptr<PrimitiveEntry> TraceScene::Impl::makeEntry(GeometryGenerator* generator,
                                                            RTCScene scene) {
    auto entry = std::make_unique<PrimitiveEntry>();
    entry->impl = this;
    entry->generator = generator;
    entry->scene = scene;
    // Stays false for a generator of neither box kind, and for null, so these are rejected along
    // with bad bounds.
    bool usable = false;
    if (auto* s = dynamic_cast<DynamicPrimitive<StaticBox>*>(generator)) {
        entry->staticPrimitive = s;
        entry->box = s->computeBounds();
        usable = entry->box.isUsable();
        entry->expandable = s->canUnload() != 0;
    } else if (auto* m = dynamic_cast<DynamicPrimitive<MovingBox>*>(generator)) {
        entry->movingPrimitive = m;
        entry->moving = m->computeBounds();
        // The boxes at times 0 and 1 are checked as well because they are what boundsCallback
        // gives Embree.
        usable = entry->moving.isUsable() && entry->moving.at(0.0f).isUsable() &&
                 entry->moving.at(1.0f).isUsable();
        entry->box = entry->moving.bound();
        entry->expandable = m->canUnload() != 0;
    }
    if (!usable) {
        ++rejectedPrimitives;
        error("a primitive with empty, inverted or non-finite bounds is left out of the scene");
        return nullptr;
    }
    return entry;
}

void TraceScene::Impl::attach(PrimitiveEntry& entry, RTCScene scene) {
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
    rtcSetGeometryUserPrimitiveCount(geometry, 1);
    // Embree stores this raw address and passes it to the callbacks, so the entry must neither
    // move nor be freed while its geometry is attached.
    rtcSetGeometryUserData(geometry, &entry);
    setMask(geometry, kPrimitiveMask);
    if (entry.movingPrimitive) {
        // Two time steps make Embree ask boundsCallback for a box at time 0 and another at time 1.
        rtcSetGeometryTimeStepCount(geometry, 2);
    }
    rtcSetGeometryBoundsFunction(geometry, boundsCallback, nullptr);
    rtcSetGeometryIntersectFunction(geometry, intersectCallback);
    rtcSetGeometryOccludedFunction(geometry, occludedCallback);
    rtcCommitGeometry(geometry);
    entry.scene = scene;
    entry.geomID = rtcAttachGeometry(scene, geometry);
    // The scene holds its own reference after attaching, so detaching the geometry later is enough
    // to free it.
    rtcReleaseGeometry(geometry);
}

// Builds an expandable primitive's child scene when the first ray needs it. The state goes from
// kUnloaded through kCommitting to kReady, and several threads may call this at once for the same
// entry.
RTCScene TraceScene::Impl::ensureLoaded(PrimitiveEntry& entry, uint32_t threadIndex) {
    int state = entry.state.load(std::memory_order_acquire);
    // The acquire pairs with the release stores below, so a thread that sees kReady also sees the
    // finished child pointer.
    if (state == PrimitiveEntry::kReady) {
        return entry.child;
    }
    if (state == PrimitiveEntry::kUnloaded) {
        std::lock_guard<std::mutex> lock(entry.mutex);
        // Checked again under the lock: a thread that waited here while another built the children
        // must not build them a second time.
        if (entry.state.load(std::memory_order_acquire) == PrimitiveEntry::kUnloaded) {
            entry.child = makeScene(RTC_BUILD_QUALITY_MEDIUM);
            ChildManager manager(*this, entry);
            entry.load(manager, int(threadIndex));
            ++loads;
            // Published only after the children are attached, since other threads join the commit
            // without the lock as soon as they see this state.
            entry.state.store(PrimitiveEntry::kCommitting, std::memory_order_release);
        }
    }
    // The builder and every thread arriving while it builds commit together; a thread arriving
    // after the build returns at once.
    rtcJoinCommitScene(entry.child);
    // Several threads may store this. They write the same value, each after its own join has
    // returned.
    entry.state.store(PrimitiveEntry::kReady, std::memory_order_release);
    return entry.child;
}

// Takes an entry back to kUnloaded, deepest children first. It frees the child scene, so no query
// may be running through the entry. An entry that was not loaded is left alone.
void TraceScene::Impl::unloadEntry(PrimitiveEntry& entry, int threadIndex) {
    if (entry.state.load(std::memory_order_acquire) == PrimitiveEntry::kUnloaded) {
        return;
    }
    for (auto& child : entry.children) {
        unloadEntry(*child, threadIndex);
    }
    ChildManager manager(*this, entry);
    // Runs while the children are still listed, so that the primitive's calls to unregisterChild
    // can find them. The clear below drops those it did not unregister.
    entry.unload(manager, threadIndex);
    ++unloads;
    entry.children.clear();
    rtcReleaseScene(entry.child);
    entry.child = nullptr;
    entry.state.store(PrimitiveEntry::kUnloaded, std::memory_order_release);
}

// Handles one primitive whose padded box Embree has reached: tests the exact box, then either
// descends into the child scene or calls the primitive's intersect. Results go out through
// ray.tfar, the hit marker and the best fields of ctx.
void TraceScene::Impl::visit(QueryContext& ctx, PrimitiveEntry& entry, RTCRay& ray, RTCHit* hit) {
    RaycastQuery& q = *ctx.query;
    StaticBox box;
    if (!entry.boxAt(q.time, box)) {
        return;
    }
    // Embree shortens tfar with each accepted hit, on triangles too, so this is the nearest
    // distance so far.
    float best = ray.tfar;
    float tNear, tFar;
    // The negated comparison also turns away a NaN distance and the -infinity of a ray already
    // found blocked.
    if (!(best >= ctx.tMin) ||
        !slabTest(box, q.origin, q.invDirection, q.signMask, ctx.tMin, best, tNear, tFar)) {
        return;
    }
    if (entry.expandable) {
        RTCScene child = ensureLoaded(entry, q.threadIndex);
        if (ctx.mode == QueryMode::kAny) {
            // The nested search works on a copy, so the outer ray changes only when something in
            // the child scene blocks it.
            RTCRay sub = ray;
            rtcOccluded1(child, &ctx.rtc, &sub);
            if (sub.tfar == -kInfinity) {
                ray.tfar = -kInfinity;
            }
            return;
        }
        RTCRayHit sub;
        sub.ray = ray;
        // An invalid id at the start is how the test below can tell whether the nested search
        // found anything.
        sub.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        sub.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(child, &ctx.rtc, &sub);
        // The nested visit has already written the best fields through the shared ctx, so only the
        // distance and the marker are carried outward. In collect mode there is no hit to carry.
        if (ctx.mode == QueryMode::kClosest && sub.hit.geomID == kPrimitiveHitId &&
            sub.ray.tfar <= ray.tfar) {
            ray.tfar = sub.ray.tfar;
            hit->geomID = kPrimitiveHitId;
            hit->primID = 0;
        }
        return;
    }
    if (ctx.mode == QueryMode::kCollect) {
        // The window is set again before each call because the previous primitive was free to
        // change the query. The ray's tfar is left alone, so a collected primitive does not hide
        // those behind it.
        q.collector = ctx.collector;
        q.tMin = ctx.tMin;
        q.tMax = ctx.tMax;
        q.hitDistance = ctx.tMax;
        entry.intersect(q);
        // Counts primitives asked, whether or not they appended anything.
        ++ctx.calls;
        return;
    }
    q.tMin = ctx.tMin;
    // The primitive sees only the part of the ray still open: with a window of 0 to 100 and a hit
    // at 5, it is asked about 0 to 5.
    q.tMax = best;
    q.hitDistance = best;
    // Cleared so that a pointer left by a primitive visited earlier is not taken for this one's.
    q.hitPrimitive = nullptr;
    q.hitShadeable = nullptr;
    int result = entry.intersect(q);
    // The distance is tested below with negated comparisons, so a NaN from the primitive is
    // refused as well.
    float d = q.hitDistance;
    // Only a hit inside the window and not beyond the best so far is trusted.
    if (result == 0 || !(d > ctx.tMin) || !(d < ctx.tMax) || !(d <= best)) {
        return;
    }
    if (ctx.mode == QueryMode::kAny) {
        // Embree's mark for a blocked ray, which also ends the traversal.
        ray.tfar = -kInfinity;
        return;
    }
    // Shortening the ray lets Embree skip whatever lies beyond this hit.
    ray.tfar = d;
    hit->geomID = kPrimitiveHitId;
    hit->primID = 0;
    ctx.bestResult = result;
    // A primitive may report a hit without naming itself; its generator then stands for it.
    ctx.bestPrimitive = q.hitPrimitive ? q.hitPrimitive : entry.generator;
    ctx.bestShadeable = q.hitShadeable;
}

bool TraceScene::Impl::checkThread(const RaycastQuery& query) {
    if (query.threadIndex < kMaxTraceThreads) {
        return true;
    }
    // exchange answers false to the first caller only, so many threads with bad indices still
    // produce a single message.
    if (!threadErrorReported.exchange(true)) {
        error("a query with thread index " + std::to_string(query.threadIndex) +
              " is refused: thread indices are below " + std::to_string(kMaxTraceThreads));
    }
    return false;
}

// Finds the nearest hit in the window and writes the query's hit fields. It answers 0 for a miss,
// 1 for a triangle, or the value the primitive's intersect gave. Both the plain and the callback
// search use it.
int TraceScene::Impl::closest(RaycastQuery& query, float tMin, float tMax) {
    QueryContext ctx;
    initContext(ctx, this, query, QueryMode::kClosest, tMin, tMax);
    RTCRayHit rayhit;
    initRay(rayhit.ray, query, tMin, tMax);
    rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rayhit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    // An uncommitted scene is not traced. The ids set above stay invalid, and the query ends as a
    // miss.
    if (committed) {
        rtcIntersect1(scenes[0].scene, &ctx.rtc, &rayhit);
    }
    // visit narrowed the window stored in the query, so it is put back before the caller sees it.
    query.tMin = tMin;
    query.tMax = tMax;
    query.hitMesh = query.hitInstance = query.hitFace = -1;
    query.hitU = query.hitV = 0.0f;
    // This id tells the outcomes apart: invalid for a miss, kPrimitiveHitId for a user primitive,
    // anything else for a triangle mesh.
    unsigned geomID = rayhit.hit.geomID;
    if (geomID == RTC_INVALID_GEOMETRY_ID) {
        query.hitDistance = tMax;
        query.hitPrimitive = nullptr;
        query.hitShadeable = nullptr;
        query.hitResult = 0;
        return 0;
    }
    query.hitDistance = rayhit.ray.tfar;
    // If a nearer triangle is found after a primitive, Embree overwrites the marker with the
    // mesh's id, so outdated best fields are not read.
    if (geomID == kPrimitiveHitId) {
        query.hitPrimitive = ctx.bestPrimitive;
        query.hitShadeable = ctx.bestShadeable;
        query.hitResult = ctx.bestResult;
        return ctx.bestResult;
    }
    query.hitPrimitive = nullptr;
    query.hitShadeable = nullptr;
    const unsigned instID = rayhit.hit.instID[0];
    const InstanceRecord* inst = nullptr;
    // An invalid instance id means the mesh sits directly in the top level.
    if (instID != RTC_INVALID_GEOMETRY_ID) {
        inst = instanceAt(instID);
        if (!inst) {
            query.hitResult = 0;
            return 0;
        }
    }
    // Geometry ids are numbered per scene, so the table has to be that of the scene the mesh was
    // attached to.
    const SubScene& sub = scenes[inst ? size_t(inst->subScene) : 0];
    int mesh = geomID < sub.meshByGeomID.size() ? sub.meshByGeomID[geomID] : -1;
    if (mesh < 0) {
        query.hitResult = 0;
        return 0;
    }
    query.hitMesh = mesh;
    query.hitInstance = inst ? inst->publicId : -1;
    const MeshRecord& record = *meshes[size_t(mesh)];
    // A hit's record is filled next from the face's corner indices (Embree's primID counts the
    // kept faces): they are on their way meanwhile.
    __builtin_prefetch(&record.triangles[rayhit.hit.primID]);
    // Turns Embree's index back into the caller's. If face 1 of four was skipped, faces holds 0,
    // 2, 3, and primID 1 means face 2.
    query.hitFace = record.allKept ? int(rayhit.hit.primID) : record.faces[rayhit.hit.primID];
    query.hitU = rayhit.hit.u;
    query.hitV = rayhit.hit.v;
    query.hitResult = 1;
    return 1;
}

TraceScene::TraceScene(KovaMessageSink* sink) : impl_(std::make_unique<Impl>()) {
    impl_->sink = sink;
    impl_->device = rtcNewDevice(nullptr);
    if (impl_->device) {
        rtcSetDeviceErrorFunction(impl_->device, deviceError, impl_.get());
        impl_->rayMasks =
            rtcGetDeviceProperty(impl_->device, RTC_DEVICE_PROPERTY_RAY_MASK_SUPPORTED) != 0;
    } else {
        impl_->error("the ray kernel could not start (Embree device)");
    }
    // Must be the first scene added: index 0 is the top level that queries trace, and newScene
    // counts on from 1.
    impl_->scenes.push_back({impl_->makeScene(RTC_BUILD_QUALITY_MEDIUM), {}});
}

TraceScene::~TraceScene() {
    // Unloading comes first, while the entries, their scenes and the device still exist. The
    // device is released last because the scenes were made from it.
    endFrame();
    impl_->primitives.clear();
    for (SubScene& s : impl_->scenes) {
        rtcReleaseScene(s.scene);
    }
    rtcReleaseDevice(impl_->device);
}

// A mesh added to such a scene is seen by rays only through addInstance.
int TraceScene::newScene() {
    impl_->scenes.push_back({impl_->makeScene(RTC_BUILD_QUALITY_HIGH), {}});
    return int(impl_->scenes.size() - 1);
}

// The vertices hold one full block per motion sample. With 8 vertices and 2 samples a block has 4,
// and vertex 3 at the second sample is element 7. Answers the mesh's id, or -1 after reporting why
// it was refused.
int TraceScene::addTriangleMesh(std::span<const Vector> vertices,
                                std::span<const TriangleIndices> triangles, int motionSamples,
                                uint32_t generatorId, int scene) {
    Impl& im = *impl_;
    if (scene < 0 || size_t(scene) >= im.scenes.size()) {
        im.error("a mesh names scene " + std::to_string(scene) + ", which does not exist");
        return -1;
    }
    if (motionSamples < 1 || motionSamples > int(RTC_MAX_TIME_STEP_COUNT) ||
        vertices.size() % size_t(motionSamples) != 0) {
        im.error("a mesh's " + std::to_string(vertices.size()) + " vertices do not make " +
                 std::to_string(motionSamples) + " motion samples");
        return -1;
    }
    // The limit lets the last face index, 2^31 - 1, fit the int used for hitFace.
    if (triangles.size() > size_t(0x80000000u)) {
        im.error("a mesh of " + std::to_string(triangles.size()) +
                 " triangles is beyond the 2^31 the core takes");
        return -1;
    }
    size_t count = vertices.size() / size_t(motionSamples);
    if (count > size_t(0xFFFFFFFFu)) {
        im.error("a mesh has more vertices than 32-bit indices reach");
        return -1;
    }
    auto mesh = std::make_unique<MeshRecord>();
    mesh->vertexCount = count;
    mesh->steps = motionSamples;
    mesh->generatorId = generatorId;
    // One extra place is reserved so that the padding vertex does not make the vector grow.
    mesh->vertices.reserve(vertices.size() + 1);
    mesh->vertices.assign(vertices.begin(), vertices.end());
    mesh->vertices.push_back(Vector()); // Embree reads 16 bytes at the last vertex
    uint64_t skipped = 0;
    for (size_t i = 0; i < triangles.size(); ++i) {
        const TriangleIndices& t = triangles[i];
        // The indices are checked before any vertex is read. The loop then wants finite positions
        // in every motion sample, as one bad sample spoils the triangle.
        bool good = t.v[0] < count && t.v[1] < count && t.v[2] < count;
        for (int s = 0; good && s < motionSamples; ++s) {
            for (int c = 0; c < 3; ++c) {
                good = good && finite(vertices[size_t(s) * count + t.v[c]]);
            }
        }
        if (!good) {
            ++skipped;
            continue;
        }
        mesh->triangles.push_back(t);
        // Filled in ascending order, which the binary search in fillBlankRecord relies on.
        mesh->faces.push_back(int(i));
    }
    mesh->allKept = skipped == 0;
    im.skippedTriangles += skipped;
    if (skipped) {
        im.error("a mesh's " + std::to_string(skipped) +
                 " triangles with a vertex index beyond its vertices or a non-finite vertex "
                 "are skipped");
    }
    if (mesh->triangles.empty()) {
        im.error("a mesh without triangles is left out of the scene");
        return -1;
    }
    RTCGeometry geometry = rtcNewGeometry(im.device, RTC_GEOMETRY_TYPE_TRIANGLE);
    rtcSetGeometryTimeStepCount(geometry, unsigned(motionSamples));
    for (int s = 0; s < motionSamples; ++s) {
        // Embree reads these arrays in place, so the record's vectors must not be resized while
        // the geometry exists. Moving the unique_ptr into meshes later leaves them where they are.
        rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, unsigned(s), RTC_FORMAT_FLOAT3,
                                   mesh->vertices.data(), size_t(s) * count * sizeof(Vector),
                                   sizeof(Vector), count);
    }
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                               mesh->triangles.data(), 0, sizeof(TriangleIndices),
                               mesh->triangles.size());
    im.setMask(geometry, kMeshMask);
    rtcCommitGeometry(geometry);
    if (scene == 0) {
        // Meshes are built at high quality; the top level's user geometry and instances lose
        // nothing by it, and a mesh in the top level saves every ray an instance level.
        rtcSetSceneBuildQuality(im.scenes[0].scene, RTC_BUILD_QUALITY_HIGH);
    }
    SubScene& sub = im.scenes[size_t(scene)];
    unsigned geomID = rtcAttachGeometry(sub.scene, geometry);
    rtcReleaseGeometry(geometry);
    if (sub.meshByGeomID.size() <= geomID) {
        // The top level also gives ids to primitives and instances, so the table can have gaps,
        // and -1 marks an id that is not a mesh.
        sub.meshByGeomID.resize(geomID + 1, -1);
    }
    int id = int(im.meshes.size());
    sub.meshByGeomID[geomID] = id;
    im.meshes.push_back(std::move(mesh));
    im.committed = false;
    return id;
}

// Attaches an instance to the top level and records it under its geometry id, from which closest
// finds the sub-scene and the public id. A null end means the instance does not move.
unsigned TraceScene::Impl::addInstanceGeometry(int sceneId, const TraceTransform& transform,
                                               const TraceTransform* end, int publicId) {
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(geometry, scenes[size_t(sceneId)].scene);
    setMask(geometry, kMeshMask); // sub-scenes hold meshes only
    rtcSetGeometryTimeStepCount(geometry, end ? 2 : 1);
    float m[12];
    toColumnMajor(transform, m);
    rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, m);
    if (end) {
        toColumnMajor(*end, m);
        rtcSetGeometryTransform(geometry, 1, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, m);
    }
    rtcCommitGeometry(geometry);
    unsigned geomID = rtcAttachGeometry(scenes[0].scene, geometry);
    rtcReleaseGeometry(geometry);
    InstanceRecord record;
    record.subScene = sceneId;
    record.start = transform;
    // A still instance gets the same transform at both ends, so end is filled in either way.
    record.end = end ? *end : transform;
    record.moving = end != nullptr;
    record.publicId = publicId;
    if (instancesByGeomID.size() <= geomID) {
        instancesByGeomID.resize(geomID + 1);
    }
    instancesByGeomID[geomID] = record;
    committed = false;
    return geomID;
}

int TraceScene::addInstance(int sceneId, const TraceTransform& transform,
                            const TraceTransform* end) {
    Impl& im = *impl_;
    // Scene 0 is refused as well: instances are attached to it, so it would contain itself.
    if (sceneId <= 0 || size_t(sceneId) >= im.scenes.size()) {
        im.error("an instance names scene " + std::to_string(sceneId) + ", which does not exist");
        return -1;
    }
    // Public ids run from 0 without gaps, unlike geometry ids, which are shared with meshes and
    // primitives. Hence the tables in both directions.
    int id = int(im.instanceGeomIDs.size());
    im.instanceGeomIDs.push_back(im.addInstanceGeometry(sceneId, transform, end, id));
    return id;
}

bool TraceScene::addPrimitive(DynamicPrimitive<StaticBox>* primitive) {
    Impl& im = *impl_;
    // Each generator can be in the scene only once, because it is the key of the map.
    if (!primitive || im.primitives.count(primitive)) {
        return false;
    }
    std::unique_ptr<PrimitiveEntry> entry = im.makeEntry(primitive, im.scenes[0].scene);
    if (!entry) {
        return false;
    }
    // The map takes over the entry only after this, but the address given to Embree stays good, as
    // the entry is on the heap.
    im.attach(*entry, im.scenes[0].scene);
    im.primitives[primitive] = std::move(entry);
    im.committed = false;
    return true;
}

bool TraceScene::addPrimitive(DynamicPrimitive<MovingBox>* primitive) {
    Impl& im = *impl_;
    if (!primitive || im.primitives.count(primitive)) {
        return false;
    }
    // The work is the same as for a static primitive. makeEntry finds out by dynamic_cast which
    // kind it was given.
    std::unique_ptr<PrimitiveEntry> entry = im.makeEntry(primitive, im.scenes[0].scene);
    if (!entry) {
        return false;
    }
    im.attach(*entry, im.scenes[0].scene);
    im.primitives[primitive] = std::move(entry);
    im.committed = false;
    return true;
}

bool TraceScene::removePrimitive(GeometryGenerator* primitive) {
    Impl& im = *impl_;
    auto it = im.primitives.find(primitive);
    if (it == im.primitives.end()) {
        return false;
    }
    // Unload, detach, then erase: freeing the entry earlier would leave Embree with a pointer to
    // freed memory.
    im.unloadEntry(*it->second, 0);
    rtcDetachGeometry(im.scenes[0].scene, it->second->geomID);
    im.primitives.erase(it);
    im.committed = false;
    return true;
}

bool TraceScene::commit() {
    Impl& im = *impl_;
    // Sub-scenes are committed before the top level, because Embree takes an instance's bounds
    // from the scene it refers to.
    for (size_t i = 1; i < im.scenes.size(); ++i) {
        rtcCommitScene(im.scenes[i].scene);
    }
    rtcCommitScene(im.scenes[0].scene);
    // Embree keeps a thread's first error until it is asked for, so an error from an earlier call
    // on this thread also makes this commit answer false.
    im.committed = rtcGetDeviceError(im.device) == RTC_ERROR_NONE;
    return im.committed;
}

bool TraceScene::hasPrimitives() const {
    return !impl_->primitives.empty();
}

// Drops the children built during the frame but keeps the primitives attached. Their boxes do not
// change, so no new commit is needed, and the next ray that reaches one loads it again.
void TraceScene::endFrame() {
    for (auto& [generator, entry] : impl_->primitives) {
        impl_->unloadEntry(*entry, 0);
    }
}

int TraceScene::intersect(RaycastQuery& query) {
    if (!impl_->checkThread(query)) {
        return 0;
    }
    // A serial of 0 means the caller gave none. A serial already set is kept.
    if (query.raySerial == 0) {
        query.raySerial = serials_.nextEven(query.threadIndex);
    }
    return impl_->closest(query, query.tMin, query.tMax);
}

// Answers whether anything blocks the ray within its window. Without a commit it answers false, as
// if nothing did.
bool TraceScene::occluded(RaycastQuery& query) {
    if (!impl_->checkThread(query) || !impl_->committed) {
        return false;
    }
    if (query.raySerial == 0) {
        query.raySerial = serials_.nextEven(query.threadIndex);
    }
    // These are saved because the search changes them in the caller's query: the flag is set here,
    // and visit rewrites the window.
    uint8_t flags = query.queryFlags;
    float tMin = query.tMin;
    float tMax = query.tMax;
    query.queryFlags |= kQueryAnyHit;
    QueryContext ctx;
    initContext(ctx, impl_.get(), query, QueryMode::kAny, tMin, tMax);
    RTCRay ray;
    initRay(ray, query, tMin, tMax);
    rtcOccluded1(impl_->scenes[0].scene, &ctx.rtc, &ray);
    query.queryFlags = flags;
    query.tMin = tMin;
    query.tMax = tMax;
    return ray.tfar == -kInfinity;
}

// Calls each primitive the ray's window meets so that it can append to the collector, and answers
// how many were called. Triangles are left out.
int TraceScene::collect(RaycastQuery& query, IntersectCollector& collector) {
    if (!impl_->checkThread(query) || !impl_->committed) {
        return 0;
    }
    if (query.raySerial == 0) {
        query.raySerial = serials_.nextEven(query.threadIndex);
    }
    float tMin = query.tMin;
    float tMax = query.tMax;
    QueryContext ctx;
    initContext(ctx, impl_.get(), query, QueryMode::kCollect, tMin, tMax);
    ctx.collector = &collector;
    RTCRayHit rayhit;
    initRay(rayhit.ray, query, tMin, tMax);
    // With ray masks Embree skips meshes and instances by itself. Otherwise the filter turns down
    // their triangles one at a time, which works because makeScene allowed context filters for
    // that case.
    if (impl_->rayMasks) {
        rayhit.ray.mask = kPrimitiveMask;
    } else {
        ctx.rtc.filter = rejectAll;
    }
    rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rayhit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(impl_->scenes[0].scene, &ctx.rtc, &rayhit);
    // Cleared because a primitive may take a set collector as the sign to collect, and would then
    // report no hit to a later search with this query.
    query.collector = nullptr;
    query.tMin = tMin;
    query.tMax = tMax;
    return ctx.calls;
}

// Offers hits to the callback from near to far until it accepts one, whose result is then
// answered. If none is accepted, the callback gets a last call with 0, and the answer is 0.
int TraceScene::intersect(RaycastQuery& query, int threadIndex, IntersectCallback* callback,
                          int reserved, int firstKept) {
    query.threadIndex = uint32_t(threadIndex);
    // The sign is tested on the int, since the query holds the index unsigned.
    if (threadIndex < 0 || !impl_->checkThread(query) || !callback) {
        return 0;
    }
    if (query.raySerial == 0) {
        query.raySerial = serials_.nextEven(query.threadIndex);
    }
    float tMin = query.tMin;
    float tMax = query.tMax;
    float from = tMin;
    for (;;) {
        int result = impl_->closest(query, from, tMax);
        if (result == 0) {
            // closest left the advanced start in tMin. The caller's own value goes back before the
            // callback sees the query.
            query.tMin = tMin;
            callback->onHit(query, 0);
            return 0;
        }
        if (callback->onHit(query, result)) {
            query.tMin = tMin;
            return result;
        }
        // Dropped: the search goes on strictly beyond this candidate.
        from = std::nextafter(query.hitDistance, kInfinity);
        // The last candidate lay at the very end of the window, so nothing is left to search and
        // the query is made to show no hit.
        if (!(from < tMax)) {
            query.tMin = tMin;
            query.hitDistance = tMax;
            query.hitPrimitive = nullptr;
            query.hitShadeable = nullptr;
            callback->onHit(query, 0);
            return 0;
        }
    }
}

namespace {

// fillHitRecord's work on a record still as HitRecord() made it.
void fillBlankRecord(const TraceScene::Impl& im, const RaycastQuery& query, HitRecord& record) {
    record.hitDistance = query.hitDistance;
    record.point = query.pointAt(query.hitDistance);
    record.threadIndex = query.threadIndex;
    // No mesh means a primitive or a miss. A primitive completes the record itself, after the
    // common fields above are set.
    if (query.hitMesh < 0) {
        record.primitive = query.hitPrimitive;
        record.shadeable = query.hitShadeable;
        if (query.hitPrimitive) {
            query.hitPrimitive->fillHitRecord(query, record);
        }
        return;
    }
    const MeshRecord& mesh = *im.meshes[size_t(query.hitMesh)];
    // The face's vertices at the ray's time, then through the instance's transform at that time.
    // The kept faces ascend and are distinct, so face f is the k-th kept one for some k <= f, and
    // k = f when nothing before it was skipped (the common case: no search through the mesh).
    const int face = query.hitFace;
    if (face < 0) {
        return;
    }
    size_t k = size_t(face);
    if (mesh.allKept ? k >= mesh.triangles.size()
                     : k >= mesh.faces.size() || mesh.faces[k] != face) {
        // Only the first face + 1 entries can hold the face. With faces 0, 2, 3 and face 2, entry
        // 2 holds 3, so the search covers those three entries and finds entry 1.
        const auto end = mesh.faces.begin() + std::ptrdiff_t(std::min(k + 1, mesh.faces.size()));
        auto kept = std::lower_bound(mesh.faces.begin(), end, face);
        if (kept == end || *kept != face) {
            return;
        }
        k = size_t(kept - mesh.faces.begin());
    }
    const TriangleIndices& tri = mesh.triangles[k];
    float step = 0.0f;
    int s0 = 0;
    if (mesh.steps > 1) {
        // Finds the two samples around the ray's time. Three samples at time 0.75 give t = 1.5, so
        // s0 = 1 and step = 0.5. At time 1, s0 is held at 1 and step becomes 1, which gives the
        // last sample.
        float t = std::clamp(query.time, 0.0f, 1.0f) * float(mesh.steps - 1);
        s0 = std::min(int(t), mesh.steps - 2);
        step = t - float(s0);
    }
    Vector p[3];
    for (int c = 0; c < 3; ++c) {
        Vector a = mesh.vertices[size_t(s0) * mesh.vertexCount + tri.v[c]];
        p[c] = a;
        if (mesh.steps > 1) {
            Vector b = mesh.vertices[size_t(s0 + 1) * mesh.vertexCount + tri.v[c]];
            p[c] = a + (b - a) * step;
        }
    }
    // A mesh in the top level has no instance: its vertices are already in world space.
    const InstanceRecord* inst = query.hitInstance >= 0
                                     ? im.instanceAt(im.instanceGeomIDs[size_t(query.hitInstance)])
                                     : nullptr;
    if (inst) {
        const InstanceRecord& r = *inst;
        // The transforms are blended before being applied, so that the corners land where Embree
        // had them at this time.
        TraceTransform t = r.moving ? lerp(r.start, r.end, query.time) : r.start;
        for (Vector& v : p) {
            v = apply(t, v);
        }
    }
    record.mesh = query.hitMesh;
    record.instance = query.hitInstance;
    record.faceIndex = query.hitFace;
    // u and v weigh the second and third corners, and the first gets the rest. With u = 0.2 and v
    // = 0.3 the weights are 0.5, 0.2 and 0.3.
    record.barycentrics[0] = 1.0f - query.hitU - query.hitV;
    record.barycentrics[1] = query.hitU;
    record.barycentrics[2] = query.hitV;
    record.e1 = p[1] - p[0];
    record.e2 = p[2] - p[0];
    // Taken from corners already in world space, so it needs no transform of its own. Its
    // direction follows the order of the corners.
    record.geometricNormal = normalised(cross(record.e1, record.e2));
    record.shadingNormal = record.geometricNormal;
    record.generatorId = mesh.generatorId;
}

} // namespace

void TraceScene::fillHitRecord(const RaycastQuery& query, HitRecord& record) const {
    // fillBlankRecord can return early and leave fields unset, so a reused record must be cleared
    // or it would keep parts of an older hit.
    record = HitRecord();
    fillBlankRecord(*impl_, query, record);
}

HitRecord TraceScene::hitRecord(const RaycastQuery& query) const {
    HitRecord record;
    fillBlankRecord(*impl_, query, record);
    return record;
}

uint32_t TraceScene::newIds(uint32_t count) {
    // Uses the same counter as the children's manager, so ids reserved through either do not
    // overlap.
    return count == 0 ? impl_->nextId.load() : impl_->nextId.fetch_add(count);
}

TraceSceneStats TraceScene::stats() const {
    TraceSceneStats s;
    s.skippedTriangles = impl_->skippedTriangles;
    s.rejectedPrimitives = impl_->rejectedPrimitives;
    s.loads = impl_->loads.load();
    s.unloads = impl_->unloads.load();
    return s;
}

} // namespace KUtils
