// The host shade context the Kova renderer hands host code while it renders (atmospherics,
// light descriptors): a host shade context of its own class that also carries the core's context
// of the ray being shaded, so that host code written for this renderer can reach it.
#pragma once

#include "platform/host/host_shade_context.h"

#include <cstdint>

namespace KUtils {

class KovaContext;

constexpr Class_ID kKovaShadeContextClassId(0x777f469e, 0x4b0675f2);

// What a host shade context of that class offers: the core context it wraps, and the values of
// that context the renderer's host-side code reads (null context: all 0, caching allowed).
class KovaShadeContextAccess {
public:
    virtual ~KovaShadeContextAccess() = default;
    virtual KovaContext* kovaContext() = 0;
    // The index of the context's thread data.
    virtual int threadIndex();
    virtual int rayDepth();
    // The ray kind bits (rayFlags & 0x1F): camera, reflect, refract, shadow, GI.
    virtual int rayTypeBits();
    // False while the context bypasses caches (its flag 0x400000).
    virtual bool cachingAllowed();
    // 1 for a GI ray, 0 otherwise: the slot of the ray's cached results.
    virtual int cacheEntryOffset();
    // The context's ray serial, never 0.
    virtual uint32_t sampleKey();
};

class KovaShadeContext final : public KovaHost::HostShadeContext, public KovaShadeContextAccess {
public:
    explicit KovaShadeContext(KovaContext& ctx) : ctx_(ctx) {}
    Class_ID ClassID() override { return kKovaShadeContextClassId; }
    KovaContext* kovaContext() override { return &ctx_; }

    // Set when the segment's ends come in the order the ray travelled, so a shadow segment
    // runs from the shaded point towards the light and must not be swapped.
    bool endsOrdered = false;

private:
    KovaContext& ctx_;
};

} // namespace KUtils
