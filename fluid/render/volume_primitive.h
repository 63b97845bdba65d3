// VolumeShaderKova: one grid volume in the renderer core as a box primitive. The core intersects
// rays with it like with any primitive; the primitive clips the ray to the grid and marches the
// volume (volumetric modes) or finds the isosurface (surface mode). What an intersection found
// is kept per thread in a RayData record, so the shade that follows, the core's hit queries and
// the next intersection of the same ray behind a semi-transparent segment go on from the same
// state instead of marching again.
//
// Threads: intersect runs on every render thread at once. A thread uses only the store of its
// thread index and, in it, the list of its thread-data index; the shader state is read-only while
// rendering. Stores are sized (allocateStores) and cleared (clearStoreIds) between renders and
// frames, never during one.
#pragma once

#include "fluid/render/illuminator_kova.h"
#include "fluid/volume/illuminator.h"
#include "fluid/volume/march_types.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/primitive.h"
#include "platform/kova/render/shade_data.h"

#include <atomic>
#include <cstdint>

namespace TrnRender {

class BrdfPools;
using TrnVolume::GridTM;
using TrnVolume::Vector;

// The primitive type code of this module's volumes.
constexpr int kVolumePrimitiveType = 0x4F5A2931;

// RayData::march.flags bits beyond the march's own.
constexpr uint32_t kRayNotShadow = 0x2; // the march's shading bit
constexpr uint32_t kRayVelocityStored = 0x4;

// Side bits of a surface-mode record.
constexpr int kSideInside = 0x1;
constexpr int kSideOutside = 0x2;

// One ray's passage through one volume.
struct RayData {
    // Flags, the shader, the grid scale (grid units per unit of the ray parameter) and its
    // reciprocal, accumulated colour and opacity of the segment, the grid-space segment with its
    // inverse direction and sign mask, t (march.ray.tmin) and tEnd (march.ray.tmax), and the lit
    // sample's position (samplePoint; in surface mode [0] holds the shutter time).
    TrnVolume::MarchState march;
    Vector velocity;
    float step = 0.0f; // surface mode: the march step in ray-parameter units
    int32_t cutterHit = 0;
    int32_t entered = 0;
    int32_t segmentCount = 0;
    float worldLength = 0.0f; // world length of one grid unit along the ray
    int32_t side = 0;
    Vector normal;
    IlluminatorKova illuminator;
    double segmentExit = 0.0;

    float& t() { return march.ray.tmin; }
    float& tEnd() { return march.ray.tmax; }
};

struct RayDataEntry {
    uint32_t rayId = 0;
    RayData data;
};

// The records of one (thread, thread data) pair, indexed by ray depth.
struct RayDataList {
    RayDataEntry* entries = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    int32_t growthStep = 0;
};

struct RayDataStore {
    RayDataList* lists = nullptr;
    int32_t listCount = 0;
};

// The record of the context's ray; false when the store holds none for it (no lists, depth
// beyond the list, or a ray identifier that is not 0 and differs from the stored one).
bool loadRayData(const RayDataStore& store, const KUtils::KovaContext& ctx, RayData& out);
// The stored record loadRayData would copy out, or null; valid until the store changes.
const RayData* findRayData(const RayDataStore& store, const KUtils::KovaContext& ctx);
// Stores the record under the context's depth and identifier, growing the list when needed;
// false (the store as it was) when the list cannot grow or the thread-data index is outside.
bool storeRayData(RayDataStore& store, const KUtils::KovaContext& ctx, const RayData& data);

// The renderer-side release of the volume shader's render data, which the primitive extends.
class VolumeShaderBase : public TrnVolume::VolumeShader {
public:
    void release() final { releaseRenderData(); }
    virtual void releaseRenderData() { VolumeShader::release(); }
};

class VolumeShaderKova : public KUtils::DynamicPrimitive<KUtils::StaticBox>,
                         public KUtils::Shadeable,
                         public VolumeShaderBase,
                         public KUtils::BSDFInterface {
public:
    static constexpr int kStoreCount = 64;
    // The name of the volume's shadeable.
    static constexpr const char* kShadeableName = "TorvaneFDGeom";

    // The renderer-side generator the primitive belongs to: it answers the core's hit queries.
    class KVGeomGenerator : public KUtils::GeometryGenerator {
    public:
        explicit KVGeomGenerator(VolumeShaderKova& owner) : volume(owner) {}
        // 7: the intersection record of a hit on this volume.
        void fillHitRecord(const KUtils::RaycastQuery& query, KUtils::HitRecord& record) override;
        KUtils::Shadeable* getShadeable() override { return &volume; }
        KUtils::ShadeInstance* getShadeInstance() override { return &volume.shadeInst; }
        KUtils::ShadeData* getShadeData() override { return volume.shadeData; }
        // The volume's box primitive into the frame's scene under the generator's id, and out.
        int buildChildren(KUtils::PrimitiveManager& manager, int threadIndex) override;
        int releaseChildren(KUtils::PrimitiveManager& manager) override;
        VolumeShaderKova& volume;
        // The render instance's record in the core (KRenderInstance::coreRecord).
        void* coreRecord = nullptr;
        uint32_t generatorId = 0;
    };

    // What texture lookups ask of a hit on the volume through the hit record: node and grid
    // space at the ray's time, the velocity and the surface point the bias pulls back. Holds
    // the node's object-to-world transforms at shutter open and close and the grid-to-world
    // matrices at shutter times 0 and 1, each with its inverse (zero when singular).
    class ShadeInst : public KUtils::ShadeInstance {
    public:
        explicit ShadeInst(VolumeShaderKova& owner);
        KUtils::PluginInterface* getInterface(int64_t id) override;
        void setTransforms(const GridTM& open, const GridTM& close, const GridTM& grid0,
                           const GridTM& grid1);
        void setIdentity();

        // The object shade instance's queries, in its order: a world point in node space
        // (shutter open); a world vector in grid space; a world point in grid space at time
        // t in [0, 1] (the inverse matrices interpolated element by element); a grid vector and
        // a grid point in world space; the velocity at the hit; the shading point.
        Vector worldPointToNode(const Vector& p) const { return nodeOpenInverse.apply(p); }
        Vector worldVectorToGrid(const Vector& v) const { return worldToGrid0.applyVector(v); }
        Vector worldPointToGrid(const Vector& p, float t) const;
        Vector gridVectorToWorld(const Vector& v) const { return gridToWorld0.applyVector(v); }
        Vector gridPointToWorld(const Vector& p) const { return gridToWorld0.apply(p); }
        Vector velocity(const KUtils::KovaContext& ctx) const { return volume.velocityAt(ctx); }
        Vector shadingPoint(const KUtils::KovaContext& ctx) const { return ctx.hitPoint; }

        GridTM nodeOpen, nodeOpenInverse, nodeClose, nodeCloseInverse;
        GridTM gridToWorld0, worldToGrid0, gridToWorld1, worldToGrid1;
        VolumeShaderKova& volume;

    private:
        struct Defaults final : KUtils::DefaultKovaShadeInstance {
            explicit Defaults(ShadeInst& s) : inst(s) {}
            KUtils::PluginBase* getPlugin() const override { return &inst; }
            ShadeInst& inst;
        };
        // The core's object-space operations: for a volume the object space is its grid.
        struct Object final : KUtils::ObjectShadeInstance {
            explicit Object(ShadeInst& s) : inst(s) {}
            KUtils::PluginBase* getPlugin() const override { return &inst; }
            void worldToObjectDir(Vector& out, const KUtils::KovaContext&,
                                  const Vector& in) override;
            void worldToObjectPoint(Vector& out, const KUtils::KovaContext& ctx,
                                    const Vector& in) override;
            void objectToWorldDir(Vector& out, const KUtils::KovaContext&,
                                  const Vector& in) override;
            void objectToWorldPoint(Vector& out, const KUtils::KovaContext&,
                                    const Vector& in) override;
            void getVelocity(Vector& out, const KUtils::KovaContext& ctx) override;
            void normalToObject(Vector& out, const KUtils::KovaContext&, const Vector& in) override;
            void objectOrigin(Vector& out, const KUtils::KovaContext&) override;
            ShadeInst& inst;
        };
        struct Referenced final : KUtils::ReferencedSurface {
            explicit Referenced(ShadeInst& s) : inst(s) {}
            KUtils::PluginBase* getPlugin() const override { return &inst; }
            Vector getSurfacePoint(const KUtils::KovaContext& ctx) override {
                return inst.volume.surfacePoint(ctx);
            }
            ShadeInst& inst;
        };
        Defaults m_defaults{*this};
        Object m_object{*this};
        Referenced m_referenced{*this};
    };

    VolumeShaderKova();
    ~VolumeShaderKova() override;

    // Primitive slots.
    int canUnload() override { return 0; }
    int64_t memoryUsage() override { return 0; }
    KUtils::Vector hitNormal(const KUtils::RaycastQuery&) override { return {}; }
    int localIndex() override { return -1; }
    int intersect(KUtils::RaycastQuery& query) override;
    int primitiveTypeId() override { return kVolumePrimitiveType; }
    KUtils::StaticBox computeBounds() override;
    bool flag17() override { return true; }
    void fullShade(void*) override {}
    bool shadeGate() override { return true; }
    void setShadeInstance(void*) override {}

    // Shadeable slot 5: the stored record of the context's hit as its colour, transparency and
    // alpha (surface mode: the full shading of slot 21).
    void shade(KUtils::KovaContext& ctx) override;
    // BSDFInterface slots 5 and 6: a white BSDF from the pool of the context's thread-data
    // index (null without pools), and its return.
    KUtils::BSDFSampler* newBSDF(const KUtils::KovaContext& ctx, int flags) override;
    void deleteBSDF(const KUtils::KovaContext& ctx, KUtils::BSDFSampler* bsdf) override;
    // The pools of the render, one per thread-data index; false when memory runs out.
    bool allocateBsdfPools(int threadDataCount);
    void freeBsdfPools();
    KUtils::PluginBase* getPlugin() const override { return const_cast<VolumeShaderKova*>(this); }

    // Also resets the shading transforms to identity.
    void releaseRenderData() override;
    // The renderer-side light cache over the renderer's render-channel list.
    ITrnGridLightCache* newGridLightCache() override;
    // What the volume's indirect light is multiplied by (the host node's GI multiplier).
    virtual float giFactor() const { return 1.0f; }

    // 0 no hit, 1 surface hit, 2 volumetric hit, for the store of the context's thread.
    int intersectRay(KUtils::RaycastQuery& query, RayDataStore& store);
    // Non-zero when the record holds an accepted hit after the render cutter's rules.
    // insideState: the ray starts inside the fluid (the cutter left aside).
    int processIsosurfaceCutter(RayData& rd, const KUtils::RaycastQuery& query, bool surfaceHit,
                                int insideState);

    // Hit queries: the point pulled back by the bias, and the velocity at the hit.
    Vector surfacePoint(const KUtils::KovaContext& ctx) const;
    Vector velocityAt(const KUtils::KovaContext& ctx) const;

    void computeWorldBounds(bool motionBlur);
    void setNodeTransforms(const GridTM& open, const GridTM& close);

    // Stores for threadDataCount lists each (the render instance's sizing); false, with every
    // store empty, when memory runs out.
    bool allocateStores(int threadDataCount, int growthStep = 0);
    // Identifiers back to 0 (frame begin): no earlier record matches a ray with an identifier.
    void clearStoreIds();
    void freeStores();
    RayDataStore& store(int i) { return m_stores[i]; }
    // Reports of rays whose thread or thread-data index had no store.
    int badIndexReports() const { return m_badIndexReports.load(); }

    float worldBox[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    // Velocities are taken from the march record rather than the grid.
    bool velocityFromRecord = false;
    // The renderer of the render, set when the render binds the volume.
    KUtils::KovaRenderer* renderer = nullptr;
    KVGeomGenerator generator{*this};
    ShadeInst shadeInst{*this};
    // The render instance's shade data (set when the render binds the volume).
    KUtils::ShadeData* shadeData = nullptr;

private:
    bool surfaceCrossing(RayData& rd, float tMin, float tMax, float time) const;
    bool insideCutter(const Vector& gridPoint) const;
    bool sampleInside(const Vector& gridPoint, float time) const;
    // Inside the grid box and above the surface level, whatever the cutter says.
    bool fluidInside(const Vector& gridPoint, float time) const;

    RayDataStore m_stores[kStoreCount];
    std::atomic<int> m_badIndexReports{0};
    BrdfPools* m_bsdfPools = nullptr; // owned
};

// The inverse of a 3x4 transform through its 3x3 determinant in double precision; all zero when
// singular.
GridTM invertOrZero(const GridTM& m);

} // namespace TrnRender
