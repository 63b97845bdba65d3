// The closure list: the one BSDF the renderer gets for a shading point of a closure material, a
// list of weighted member BSDFs answering every operation by going over its members; and the
// pool set its lists and members come from, with the record the closure conversion fills and the
// adders that take, set up and append a member.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"
#include "shader/bsdf/bsdf_pools.h"
#include "shader/bsdf/diffuse_brdf.h"
#include "shader/bsdf/glass_brdf.h"
#include "shader/bsdf/glossy_bsdf.h"
#include "shader/bsdf/hair_bsdf.h"
#include "shader/bsdf/light_bsdf.h"
#include "shader/bsdf/phong_mirror.h"
#include "shader/bsdf/sss_bsdf.h"
#include "shader/bsdf/sss_volume.h"

#include <memory>

#include <cstdint>

namespace KUtils {

// Render-channel layout indices a list's summed result is written to.
struct ResultChannels {
    int count = 0;
    const int* indices = nullptr;
};

class GLSLBSDFList : public BRDFSampler, public BSDFSampler {
public:
    struct Entry {
        int type = 0;
        BSDFSampler* bsdf = nullptr;
        BRDFSampler* brdf = nullptr; // the member's BRDF for the current side, or none
        Color color, transparency, opacity;
        Vector normal;
        Color weight;
    };
    static constexpr int kGrowth = 100;

    GLSLBSDFList() = default;
    GLSLBSDFList(const GLSLBSDFList&) = delete;
    GLSLBSDFList& operator=(const GLSLBSDFList&) = delete;
    ~GLSLBSDFList() override { delete[] entries; }

    // Appends a member (the table grows to new count + 100 - (new count mod 100)).
    void add(int type, BSDFSampler* member, const Color& color, const Vector& normal,
             const Color& transparency, const Color& weight);
    // A transparent closure: P = colour; members added later still multiply into it.
    void setTransparency(const Color& colour, int mode);

    // BSDFSampler
    BRDFSampler* getBRDF(int side) override;
    // The subsurface volume when a subsurface closure set it, else the glass volume when a glass
    // closure did, else none.
    KovaVolume* getVolume(const KovaContext&) override {
        return hasSSSVolume ? static_cast<KovaVolume*>(sssVolume)
                            : (hasGlassVolume ? static_cast<KovaVolume*>(glassVolume) : nullptr);
    }

    // BRDFSampler
    Color getDiffuseColor(Color& weight) override;
    Vector getDiffuseNormal(const KovaContext& ctx) override;
    Color getLightMult(Color& weight) override;
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    int getBRDFFlags(const KovaContext&) override { return 1; }
    void traceForward(KovaContext& ctx, bool doLighting) override;
    Color getTransparency(const KovaContext& ctx) override;
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override;
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) override;
    Color getSelfIllumination(const KovaContext& ctx) override;

    // Fields in order.
    int entryCount = 0;
    int entryCapacity = 0;
    Entry* entries = nullptr;
    int side = 0;
    int explicitTransparency = 0;
    Color transparencyProduct{1, 1, 1};
    int transparencyMode = 1;
    int hasRefraction = 0;
    int memberCount = 0;
    const ResultChannels* resultChannels = nullptr;
    int hasSSSVolume = 0;
    FastSSS2Volume* sssVolume = nullptr;
    int hasGlassVolume = 0;
    GlassVolumeIOR* glassVolume = nullptr;
};

class BSDFPoolSet;

// What the closure conversion fills for one closure (the defaults it stores first).
struct ClosureArgs {
    ClosureArgs(KovaContext& ctx, GLSLBSDFList* list, const Color& weight)
        : context(ctx), list(list), color(weight), normal(ctx.shadingNormal) {}
    KovaContext& context;
    GLSLBSDFList* list;
    Color color;
    Color transparency;
    Vector normal;
    int doubleSided = 1;
    float highlightGlossiness = 0.8f;
    float reflectionGlossiness = 0.8f;
    float anisotropy = 0.0f;
    float anisoRotation = 0.0f; // turns
    float softenEdge = 0.001f;
    int subdivs = 8;
    int traceReflections = 1;
    UVWGenInterface* uvwSource = nullptr;
    Vector tangent;
    float gtrGamma = 2.0f;
};

// The pools of a closure material: position 0 the lists, 1 the diffuse BRDFs, 2 Phong, 3 Blinn,
// 4 Ward, 5 glass, 6 the mirror, 7 Cook-Torrance, 8 lights, 9 GGX, 10 hair, 11 subsurface (a list
// entry's type is its member's position - 1).
class BSDFPoolSet {
public:
    BSDFPoolSet() = default;
    BSDFPoolSet(const BSDFPoolSet&) = delete;
    BSDFPoolSet& operator=(const BSDFPoolSet&) = delete;
    // The pools from the last to the first.
    ~BSDFPoolSet();

    // Fresh records for threads in every pool; when an array cannot be had it throws and every
    // pool is left with no array and count 0.
    void init(int threads, int maxDepth, const ResultChannels* resultChannels);
    // The list pool first.
    void freeAll();

    // A reset list of ctx's thread, or none (pools not prepared, or a thread index past them).
    GLSLBSDFList* newList(const KovaContext& ctx);
    // The list and each member back to the pools of thread threadIndex, by entry type (types of
    // positions not built yet are skipped); nothing is destroyed or cleared.
    void giveBack(GLSLBSDFList* list, uint32_t threadIndex);

    // addDiffuse: takes a diffuse BRDF, sets it up with args.normal in the context's
    // shadingNormal for the set-up and appends it with type 0; false when none could be taken.
    bool addDiffuse(ClosureArgs& args, float roughness, const Color& weight);
    // The glossy adders: take from the class's pool, set up with args.normal in the context's
    // shadingNormal (depth-limit colour black, cutoff 0.001, rotation in radians, no dimming,
    // no element sink) and append with the class's entry type; false when none could be taken.
    bool addPhong(ClosureArgs& args, const Color& weight);
    bool addBlinn(ClosureArgs& args, const Color& weight);
    bool addWard(ClosureArgs& args, const Color& weight);
    bool addMirror(ClosureArgs& args, const Color& weight);
    bool addCookTorrance(ClosureArgs& args, const Color& weight);
    bool addGGX(ClosureArgs& args, const Color& weight);
    // addHair: takes a hair BSDF, sets it up from the two records with args.normal in the
    // context's shadingNormal and appends it with type 9; false when none could be taken.
    bool addHair(ClosureArgs& args, const HairRecord& hair, const HairLobeRecord& lobes,
                 const Color& weight);

    // A subsurface member (position 11, entry type 10): phaseG clamped to [-0.99, 0.99], the
    // diffuse colour to [0, 1] and the scatter colour below at 0 (NaN as 0); for scatterMode 3
    // and above the calling thread's subsurface volume takes the closure's values and the list
    // hands it out. The entry's transparency is zero (the list's product becomes 0), white for
    // scatterMode 4 and above, which renders nothing. false when none could be taken.
    bool addSSS(ClosureArgs& args, float ior, float phaseG, const Color& scatterColour,
                const Color& diffuseColour, int coefficientMode, int scatterMode, int scatterGI,
                const Color& weight);

    // A glass member (position 5, entry type 4): set up with args.normal in the context's
    // shadingNormal from the record's colour and transparency, ior, cutoff 0.001, the set's
    // maximum depth and the calling thread's glass volume, whose ior it sets; the list then
    // hands that volume out. false when none could be taken.
    bool addGlass(ClosureArgs& args, float glossiness, float ior, int subdivs, const Color& weight);
    // A light member (position 8, entry type 7) of the record's colour, transparency and
    // double-sided flag. false when none could be taken.
    bool addLight(ClosureArgs& args, int emitBack, int visibleToFlag4Rays, const Color& weight);

    // The volumes of one render thread: written only by its adders.
    struct ThreadVolumes {
        FastSSS2Volume sss;
        GlassVolumeIOR glass;
    };
    ThreadVolumes* volumesOf(uint32_t threadIndex) const {
        return threadIndex < uint32_t(volumeCount) ? &volumes[threadIndex] : nullptr;
    }

    PerThreadPoolArray<GLSLBSDFList> lists;
    PerThreadPoolArray<MyDiffuseBRDF> diffuse;
    // Positions 2 to 10 in order.
    PerThreadPoolArray<PhongBSDF> phong;
    PerThreadPoolArray<BlinnBSDF> blinn;
    PerThreadPoolArray<WardBSDF> ward;
    PerThreadPoolArray<GlossyGlassBRDF> glass;
    PerThreadPoolArray<MirrorBRDF> mirror;
    PerThreadPoolArray<CookTorranceBSDF> cookTorrance;
    PerThreadPoolArray<LightBSDF> light;
    PerThreadPoolArray<GGXBSDF> ggx;
    PerThreadPoolArray<HairBSDF> hair;
    PerThreadPoolArray<GLSLFastSSS2BSDF> sss; // position 11
    int maxDepth = -1;
    const ResultChannels* resultChannels = nullptr;
    std::unique_ptr<ThreadVolumes[]> volumes;
    int volumeCount = 0;
};

} // namespace KUtils
