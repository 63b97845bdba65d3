// The host shade context the Kova renderer hands host code while it renders (atmospherics,
// light descriptors): a host shade context of its own class that also carries the core's context
// of the ray being shaded, so that host code written for this renderer can reach it.
#pragma once

#include "platform/host/host_shade_context.h"

namespace KUtils {

class KovaContext;

constexpr Class_ID kKovaShadeContextClassId(0x777f469e, 0x4b0675f2);

// What a host shade context of that class offers: the core context it wraps.
class KovaShadeContextAccess {
public:
    virtual ~KovaShadeContextAccess() = default;
    virtual KovaContext* kovaContext() = 0;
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
