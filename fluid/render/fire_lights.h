// Fire lights on the renderer: the grid's emission condensed into point lights with a radius
// (FireLightProps, made by the volume shader's light pass), grouped into packs of nearby lights
// for culling, sampled by intensity with shadow rays through the renderer core, summed directly
// when no sampling is asked for, and emitting photons.
//
// Threads: the lights, packs and probabilities are built before rendering and only read while
// rendering; illuminate uses the shadow sampler of its context's thread-data slot.
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/volume/additional_lights.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/render/light_interface.h"

#include <cstdint>
#include <vector>

namespace TrnRender {

using TrnVolume::FireLightArray;
using TrnVolume::FireLightProps;

// A pack of lights next to each other: the brightest intensity, the corners of the positions'
// box (min/max per axis, x slowest, z fastest), the largest radius, the inclusive index range.
struct FireLightPack {
    float maxIntensity = 0.0f;
    KUtils::Vector corners[8];
    float maxRadius = 0.0f;
    int32_t first = 0;
    int32_t last = -1;
};
using FireLightPackArray = TRNUtils::TrnArray<FireLightPack>;

constexpr int kFireLightPackLeaf = 50;

// (r + g + b) / 3.
inline float fireLightIntensity(const KUtils::Color& c) {
    return (c.r + c.g + c.b) / 3.0f;
}

// Sorts the lights into packs: halves of a range, sorted along x, y, z by depth, are split
// until a half would hold at most 50 lights. False when memory runs out (packs then empty).
bool buildLightPacks(FireLightArray& lights, FireLightPackArray& packs);

struct FireLightProb {
    float cumulative = 0.0f;
    float probability = 0.0f;
};
using FireLightProbArray = TRNUtils::TrnArray<FireLightProb>;

// Probability of light i = intensity x radius^2 / total (0 for all below a total of 1e-10);
// the last cumulative value is exactly 1.
bool buildLightProbabilities(const FireLightArray& lights, FireLightProbArray& probs);

// The first index whose cumulative value reaches u (bisection over n entries, n >= 1).
int pickCumulative(const FireLightProb* probs, int n, float u);

// Photon time for x in [0, 1) through the shutter profile of efficiency f.
float photonTime(float x, float f);

// The grid's fire-light settings at render preparation.
struct FireLightSettings {
    float radiusMult = 1.0f;   // "radmult"
    float lightsMult = 1.0f;   // "lightsmult"
    float selfMult = 1.0f;     // "lightsmultself"
    int decay = 2;             // "al_decay"
    int subdivs = 16;          // "subdivs"
    int causticSubdivs = 1500; // "csubdivs"
    int selfShadow = 0;        // "selfshadow"
    float cutoff = 0.01f;      // "al_cutoff"
};

class FireLightsKova : public KUtils::LightInterface {
public:
    // One light a shading point can see: its direction and distance, weight (attenuation times
    // multiplier), running intensity and intensity times weight.
    struct Candidate {
        const FireLightProps* light;
        KUtils::Vector direction;
        float distance;
        float weight;
        float cumulative;
        float intensity;
    };

    // The sampler of one thread-data slot, driven by the core's adaptive sampling.
    class PointShadowSampler : public KUtils::AdaptiveColorSampler {
    public:
        KUtils::Color sample(KUtils::Color& out, KUtils::KovaContext& ctx,
                             KUtils::KovaContext* child, float u, bool& valid) override;
        void scale(float factor) override;

        const FireLightsKova* light = nullptr;
        KUtils::BRDFSampler* brdf = nullptr;
        KUtils::Vector point, normal;
        std::vector<Candidate> candidates;
        double total = 0.0;
        uint32_t random = 1;
        KUtils::Color unweighted, part1, part2;
    };

    FireLightsKova() = default;
    FireLightsKova(const FireLightsKova&) = delete;
    FireLightsKova& operator=(const FireLightsKova&) = delete;
    ~FireLightsKova() override = default;

    // Carried by the host light descriptor, not by a renderer plug-in.
    KUtils::PluginBase* getPlugin() const override { return nullptr; }
    void illuminate(KUtils::Color& out, KUtils::KovaContext& ctx, KUtils::BRDFSampler& brdf,
                    int skip) override;
    int photonCount() override { return causticSubdivs * causticSubdivs; }
    void emitPhoton(KUtils::KovaContext& ctx, float energyScale) override;
    float lightExtent2() override { return 1e18f; }
    float lightExtent1() override { return 1e18f; }
    float lightQueryHalf() override { return 0.5f; }
    void addLightSelectChannel(int id) override { totalChannels.push_back(id); }
    bool isEnabledFor(const KUtils::KovaContext& ctx) override;
    void* getVolumeShader() override { return const_cast<TrnVolume::VolumeShader*>(volume); }

    // Lights, packs and probabilities from a list (radii times radiusMult); false when memory
    // runs out.
    bool setLights(const FireLightArray& from, float radiusMult);
    // The descriptor's part of the setup: both multipliers (divided by radmult squared) exactly
    // 0 disable the light and leave it unbuilt; else the lights (radii times radmult), packs,
    // probabilities and settings, mode 0 when "subdivs" is 0. False when memory runs out.
    bool configure(const FireLightArray& from, const FireLightSettings& s);
    // One shadow sampler per thread-data slot.
    void makeShadowSamplers(int threadDataCount) { samplers.assign(size_t(threadDataCount), {}); }

    // The candidates of point p with normal n for ctx (mode 1), into s.
    void buildCandidates(PointShadowSampler& s, const KUtils::KovaContext& ctx) const;
    // Mode 0: every light with a shadow ray from shadow (ctx itself when null); ctx is what is
    // shaded.
    KUtils::Color directSum(PointShadowSampler& s, KUtils::KovaContext& ctx,
                            KUtils::KovaContext* shadow = nullptr) const;

    FireLightArray lights;
    FireLightPackArray packs;
    FireLightProbArray probs;
    int samplerTag = -1;
    int mode = 1;
    float cutoff = 0.01f;
    int subdivs = 16;
    int causticSubdivs = 1500;
    int selfShadow = 0;
    int decay = 2;
    float photonMult = 1.0f;
    float selfMult = 1.0f;
    float lightsMult = 1.0f;
    std::vector<int> totalChannels, unweightedChannels, diffuseChannels, specularChannels;
    const TrnVolume::VolumeShader* volume = nullptr;
    bool disabled = false;
    std::vector<PointShadowSampler> samplers;

private:
    // Whether ctx shades a volume, and whether that is the lights' own.
    bool shadesVolume(const KUtils::KovaContext& ctx) const;
    bool shadesOwnVolume(const KUtils::KovaContext& ctx) const;
    float attenuation(float radius, float distance) const;
};

} // namespace TrnRender
