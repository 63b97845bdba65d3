// The volume's side of the renderer's shading: the BRDFs through which the volume takes light
// (MyWhiteBRDF for its own light evaluation, MyWhiteBRDF2 from the per-thread-data pools handed
// to the renderer), the gamma step of a shade's colour and the light cache's cell seed.
#pragma once

#include "fluid/render/volume_primitive.h"
#include "platform/kova/render/bsdf.h"

#include <cstdint>
#include <vector>

namespace TrnRender {

// A light sample the volume keeps: the light's colour and its direction times the colour's
// component sum.
struct LightSample {
    KUtils::Color color;
    Vector direction;
};

class MyWhiteBRDF : public KUtils::BRDFSampler, public KUtils::BSDFSampler {
public:
    // 1 and 3: the light times the diffuse colour; the light is cleared.
    KUtils::Color getDiffuseColor(KUtils::Color& lightColor) override;
    KUtils::Color getLightMult(KUtils::Color& lightColor) override {
        return getDiffuseColor(lightColor);
    }
    // 4: one light sample (see the source for the rules).
    KUtils::Color eval(const KUtils::KovaContext& ctx, const Vector& dir, KUtils::Color& lightColor,
                       KUtils::Color& unscaledLightColor, float probLight, int flags) override;
    // 5 and 6 work only with the scatter switch.
    void multiplyLight(const KUtils::KovaContext& ctx, const Vector& dir,
                       const KUtils::Color& factor) override;
    void lightFinished(const KUtils::KovaContext& ctx, bool final) override;
    int getBRDFFlags(const KUtils::KovaContext&) override { return 10; }
    void traceForward(KUtils::KovaContext&, bool) override {}
    int getSampleCount(const KUtils::KovaContext&) override { return 0; }
    // 10: the diffuse albedo, 0.5 grey.
    KUtils::Color getTransparency(const KUtils::KovaContext&) override {
        return {0.5f, 0.5f, 0.5f};
    }
    KUtils::Color getDimmedColor(const KUtils::KovaContext&, const KUtils::Color& t) override {
        return t;
    }
    // 12: max(1 - slot 10, 0) per component.
    KUtils::Color getCoverage(const KUtils::KovaContext& ctx, const KUtils::Color& alpha) override;
    // 13: pass 2 spawns a 0x8210 context along the normal, weighted by the diffuse colour.
    KUtils::KovaContext* getNewContext(KUtils::KovaContext& ctx, int& id, int kind) override;
    // 14: a direction uniform on the sphere; weight 1.
    float setupContext(const KUtils::KovaContext& ctx, KUtils::KovaContext& nc, float u,
                       int kind) override;
    const uint32_t* getChannelInfo(const KUtils::KovaContext&) override { return nullptr; }
    int getNumSubBRDFs(const KUtils::KovaContext&) override { return 0; }
    KUtils::BRDFSampler* getSubBRDF(const KUtils::KovaContext&, int) override { return nullptr; }
    KUtils::Color getSelfIllumination(const KUtils::KovaContext&) override { return {}; }
    void getIntPair(const KUtils::KovaContext&, int& a, int& b) override { a = b = 0; }
    KUtils::BRDFSampler* chooseRandomSubBRDF(const KUtils::KovaContext&, float) override {
        return nullptr;
    }

    KUtils::BRDFSampler* getBRDF(int) override { return this; }
    KUtils::KovaVolume* getVolume(const KUtils::KovaContext&) override { return volume; }

    KUtils::Color diffuse{1, 1, 1};
    float accumulated[4] = {0, 0, 0, 0};
    float lightSum[4] = {0, 0, 0, 0};
    std::vector<LightSample>* samples = nullptr;
    KUtils::KovaVolume* volume = nullptr; // what the BSDF part's volume query answers
    float giScatter = 0.25f;
    float noGiScatter = 0.25f;
    int32_t scatter = 0;
};

class MyWhiteBRDF2 : public MyWhiteBRDF {
public:
    // 8: a forward trace leaves black, fully transparent.
    void traceForward(KUtils::KovaContext& ctx, bool) override;
    // 10: 0.5 grey on a path that already bounced diffusely, else white.
    KUtils::Color getTransparency(const KUtils::KovaContext& ctx) override;
    // 18: the light the context's path carries times its light-path value, halved.
    KUtils::Color getSelfIllumination(const KUtils::KovaContext& ctx) override;
};

// Per thread-data index, MyWhiteBRDF2 elements handed out and taken back; blocks of 10.
class BrdfPools {
public:
    static constexpr int kBlockSize = 10;
    BrdfPools() = default;
    BrdfPools(const BrdfPools&) = delete;
    BrdfPools& operator=(const BrdfPools&) = delete;
    ~BrdfPools() { free(); }

    // False when the pool records cannot be had.
    bool allocate(int threadDataCount);
    void free();
    // A free element of the list, or a new block's; throws KUtils::ExceptionMsg with
    // "[SequenceDetail::Block] Could not allocate memory" when a block cannot be allocated.
    // Null for a thread-data index without a pool.
    MyWhiteBRDF2* take(uint32_t threadDataIndex);
    void give(uint32_t threadDataIndex, MyWhiteBRDF2* element);
    int blockCount() const;

private:
    struct Element {
        MyWhiteBRDF2 brdf;
        Element* next = nullptr;
    };
    struct Pool {
        Element* free = nullptr;
        std::vector<Element*> blocks;
    };
    std::vector<Pool> m_pools;
};

// colour = opacity x (colour / opacity)^e per component, through the fast logarithm with the
// exponent clamped to +-88.37626; exactly 1 or an opacity sum below 1e-6 leaves it, a zero ratio
// stays 0.
void applyVolumeGamma(float colour[3], const float opacity[3], float e);

// The light cache's random seed of cell n (unsigned 32-bit arithmetic throughout).
uint32_t lightCacheCellSeed(uint32_t n);

} // namespace TrnRender
