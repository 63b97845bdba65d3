// The hair BSDF: a fibre around a tangent with four lobes (a diffuse lobe over the fibre, a
// primary and a secondary reflection lobe of Gaussian longitudinal profile and cos(phi / 2)
// azimuth, and a transmission lobe around the forward azimuth), each normalised by the cached
// sphere integrals of its table, sampled from the tables' distributions and combined with light
// samples by multiple importance sampling; it gathers per-lobe lighting for the hair channels.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"
#include "shader/bsdf/hair_tables.h"

namespace KUtils {

// What the closure conversion fills from the hair closure.
struct HairRecord {
    Color diffuseColor;
    Color transparency;
    Vector tangent;
};

struct HairLobeRecord {
    Color overallColor{1, 1, 1};
    Color primaryColor;
    Color secondaryColor;
    Color transmissionColor;
    float glossiness[4] = {0, 0, 0, 0}; // primary, secondary, transmission, transmission azimuth
    int simplifyForGI = 0;
    int cachedGI = 1;
    int secondaryFromTransmission = 0;
    int transmissionAsSpecular = 0;
    float lightMult = 1.0f;
    const HairLobeTable* primaryTable = nullptr;
    const HairLobeTable* transmissionTable = nullptr;
    const HairLobeTable* diffuseTable = nullptr;
    const int* channelList = nullptr; // count, then render-channel layout indices
};

// contextFlags bits the hair reads: gather per-lobe channels; the ray is not split by sides.
constexpr uint32_t kContextGatherHair = 0x1;
constexpr uint32_t kContextNoSides = 0x20;

class HairBSDF : public BRDFSampler, public BSDFSampler {
public:
    // The set-up for the context (its shadingNormal the closure's).
    void init(KovaContext& ctx, const HairRecord& hair, const HairLobeRecord& lobes);

    Color getDiffuseColor(Color& mult) override { return getLightMult(mult); }
    Color getLightMult(Color& mult) override;
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    void multiplyLight(const KovaContext& ctx, const Vector& dir, const Color& k) override;
    void lightFinished(const KovaContext& ctx, bool final) override {
        finishLight(ctx, final ? 1 : 0);
    }
    // The light's end: final 0 clears the current sums instead of writing the channels.
    void finishLight(const KovaContext& ctx, int final);
    int getBRDFFlags(const KovaContext&) override { return cachedGI ? 75 : 74; }
    void traceForward(KovaContext& ctx, bool doLighting) override;
    int getSampleCount(const KovaContext&) override { return 0; }
    Color getTransparency(const KovaContext&) override { return effTransparency; }
    KovaContext* getNewContext(KovaContext& ctx, int& id, int mode) override;
    float setupContext(const KovaContext& rc, KovaContext& nrc, float u, int mode) override;
    const uint32_t* getChannelInfo(const KovaContext&) override {
        return RenderChannelsInfo::reflectChannels;
    }

    BRDFSampler* getBRDF(int side) override;
    Color getBSDFTransparency(const KovaContext&) override { return transparency; }

    Color diffuseColor;
    Color transparency;
    Color primaryColor, secondaryColor, transmissionColor;
    Color colorSum;
    float primaryWidth = 0, secondaryWidth = 0, transmissionWidth = 0, azimuthWidth = 0;
    int simplifyForGI = 0, cachedGI = 0, transmissionAsSpecular = 0;
    float diffuseProb = 0, primaryProb = 0, secondaryProb = 0, transmissionProb = 0;
    Vector frameX, frameY, tangent;
    float viewLocal[4] = {0, 0, 0, 0};
    Color effTransparency;
    const HairLobeTable* primaryTable = nullptr;
    const HairLobeTable* transmissionTable = nullptr;
    const HairLobeTable* diffuseTable = nullptr;
    int useLightMIS = 0;
    float lightMult = 1.0f;
    int gatherChannels = 0;
    Color curDiffuse, curShadow, curSpecular, curTransmission, curRawTransmission;
    Color resultSum;
    Color totalDiffuse, totalShadow, totalSpecular, totalTransmission, totalRawTransmission;
    Color resultTotal;
    const int* channelList = nullptr;
    const KovaContext* context = nullptr;

private:
    void resetSums();
};

} // namespace KUtils
