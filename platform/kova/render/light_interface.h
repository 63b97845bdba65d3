// What the core offers lights that come from modules: the light interface a module light
// answers (operations in slot order), the adaptive colour sampler a light or BRDF drives its
// samples through, the driver that runs one, and the render's photon log.
#pragma once

#include "core/plugin_base.h"
#include "core/trace_types.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace KUtils {

class BRDFSampler;
class KovaContext;

// One sampled quantity: sample() is called once per sample, scale() once at the end with the
// weight that normalises the sum. value0 and value1 start at -1; value1 >= 0 is a fixed sample
// value a sampler may use instead of u.
class AdaptiveColorSampler {
public:
    // 0
    virtual ~AdaptiveColorSampler() = default;
    // 1: one sample at u: its colour in out (also answered); valid false drops it.
    virtual Color sample(Color& out, KovaContext& ctx, KovaContext* child, float u,
                         bool& valid) = 0;
    // 2: everything accumulated so far times factor.
    virtual void scale(float factor) = 0;
    float value0 = -1.0f;
    float value1 = -1.0f;
};

// Samplers' tags used by the core's callers.
constexpr int kSamplerTagDefault = -1;
constexpr int kSamplerTagScatter = 0xFA6542;
constexpr int kSamplerTagShader = 0xfa2456;

// Exactly sampleCount calls of sampler.sample, u from getDMCParam at dimensions keyed by tag
// (one tag gives one sequence, two tags different ones), then sampler.scale(1 / sampleCount);
// out = the mean of the valid, finite samples' colours (non-finite ones are dropped and
// counted). sampleCount <= 0 calls neither and leaves out black. No early stop: results are
// deterministic.
void runAdaptive(Color& out, AdaptiveColorSampler& sampler, KovaContext& ctx, KovaContext* child,
                 int sampleCount, int tag);
// Samples runAdaptive dropped for a non-finite colour, since the program started.
uint64_t adaptiveDropped();

constexpr int64_t kLightInterfaceId = 0x77780005;

// A light made by a module. The core calls isEnabledFor, then illuminate, per shading point.
class LightInterface : public PluginInterface {
public:
    // 0: the deleting destructor.
    ~LightInterface() override = default;
    int getInterfaceID() const override { return int(kLightInterfaceId); }
    const char* getExtensionName() const override { return "EXT_LIGHT"; }
    // The light's contribution at ctx through brdf, added into out; skip: a light-select entry
    // to leave out (-1 none).
    virtual void illuminate(Color& out, KovaContext& ctx, BRDFSampler& brdf, int skip) = 0;
    virtual int photonCount() { return 0; }
    virtual void emitPhoton(KovaContext& ctx, float energyScale) {}
    virtual float lightExtent2() { return 0.0f; }
    virtual float lightExtent1() { return 0.0f; }
    virtual float lightQueryHalf() { return 0.0f; }
    virtual AdaptiveColorSampler* newLightSampler(KovaContext& ctx) { return nullptr; }
    virtual void deleteLightSampler(KovaContext& ctx, AdaptiveColorSampler* sampler) {}
    virtual void addLightSelectChannel(int id) {}
    virtual bool isEnabledFor(const KovaContext& ctx) { return true; }
    virtual void* getVolumeShader() { return nullptr; }
    virtual PluginBase* getOwner() { return nullptr; }
};

// A photon's start, as startPhoton records it.
struct PhotonRecord {
    Vector position;
    Vector direction;
    float time;
    Color power;
    int flags;
};
constexpr int kPhotonDiffuseOnly = 0x4000000;

// The render's photons (the core maps none; the log is for tests and the tool). Thread-safe.
class PhotonLog {
public:
    // Records a photon; one with a non-finite power is not logged (counted).
    void startPhoton(KovaContext& ctx, Vector position, Vector direction, float time, Color power,
                     int flags);
    std::vector<PhotonRecord> records() const;
    uint64_t dropped() const { return dropped_.load(); }
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<PhotonRecord> records_;
    std::atomic<uint64_t> dropped_{0};
};

} // namespace KUtils
