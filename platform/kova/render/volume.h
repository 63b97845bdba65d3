// Volumes of the renderer core: a participating medium the shading loop asks to shade every
// ray interval that lies inside it, the stack of volumes a context's ray travels in, and the
// render's global volume list (volumes that fill the whole scene, found by key).
//
// A context's stack is inherited by the contexts it spawns. A ray leaving through a surface
// whose BSDF answers getVolume enters that volume when the hit is on the surface's front side and
// leaves it when on its back side (the ray passes through; reflected rays keep the stack). After
// a ray's hit is shaded (or its miss), the loop calls shadeSegment of every open volume,
// innermost first, for [start, hit distance] ([start, 1e18] for a miss), where start is 0 for a
// fresh ray and the window's start for a continuation behind a transparent hit.
#pragma once

#include "core/plugin_base.h"
#include "core/trace_types.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace KUtils {

class KovaContext;

constexpr int64_t kGlobalVolumeListId = 2008120801;
constexpr int kMaxOpenVolumes = 8;

class KovaVolume {
public:
    virtual ~KovaVolume() = default;
    // 1: attenuates ctx.resultColor over the ray interval [tStart, tEnd] and adds the light
    // scattered into it.
    virtual void shadeSegment(KovaContext& ctx, float tStart, float tEnd) = 0;
    // 2: the index of refraction inside.
    virtual float getIOR(const KovaContext& ctx) { return 1.0f; }
    // 3: the transmittance over one unit of distance.
    virtual Color getUnitTransmittance(const KovaContext& ctx) { return Color{1, 1, 1}; }
    // 4: whether the volume holds point (the enclosing-volume probe's question).
    virtual bool contains(const Vector& point) { return true; }
};

// The render's volumes by key (a key is the plug-in that registered it, or any stable pointer).
// Filled before the render starts; read concurrently during it.
class GlobalVolumeList : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kGlobalVolumeListId); }
    PluginBase* getPlugin() const override { return nullptr; }
    const char* getExtensionName() const override { return "EXT_GLOBAL_VOLUMES"; }
    // 5
    virtual int count() const { return int(entries_.size()); }
    // 6: null outside the list.
    virtual KovaVolume* get(int i) const;
    // 7: the key of entry i (null outside).
    virtual void* key(int i) const;
    // 8: the volume under key, or null.
    virtual KovaVolume* find(const void* key) const;
    // 9: whether any listed volume holds point.
    virtual bool contains(const Vector& point) const;
    // Registers volume under key (a later registration under the same key replaces it). global
    // volumes are opened on every camera ray; others only by openVolume.
    void add(void* key, KovaVolume* volume, bool global = true);
    bool isGlobal(int i) const { return i >= 0 && i < count() && entries_[size_t(i)].global; }
    void clear() { entries_.clear(); }

private:
    struct Entry {
        void* key;
        KovaVolume* volume;
        bool global;
    };
    std::vector<Entry> entries_;
};

} // namespace KUtils
