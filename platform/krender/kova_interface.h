// The shade context the renderer hands a render material (slot 9) and the host maps it evaluates
// for a ray's hit: a host shade context (the host part, first) followed by the renderer core's
// context (the core part, second), of the renderer's shade-context class. Host code reaches the
// core part through KovaShadeContextAccess, core code through the KovaContext base.
#pragma once

#include "platform/host/host_shade_context.h"
#include "platform/kova/render/kova_context.h"
#include "platform/krender/kova_shade_context.h"

namespace KUtils {

class KovaInterface : public KovaHost::HostShadeContext,
                      public KovaContext,
                      public KovaShadeContextAccess {
public:
    // The core's default state with empty lighting records; a host part without a hit.
    KovaInterface() = default;
    // The ray's core context member by member, without its lighting results (the interface
    // gives back only what it made); the host part from its hit at time t: point, shading and
    // geometric normal, view, UVW of map channel 1 (through the hit's MappedSurface) and the
    // node whose handle the shade data's object id is.
    KovaInterface(const KovaContext& ray, TimeValue t);
    // Member by member, again without the other's lighting results.
    KovaInterface(const KovaInterface& other);
    KovaInterface& operator=(const KovaInterface&) = delete;
    // Gives a lighting result it holds back to its thread's allocator.
    ~KovaInterface() override;

    Class_ID ClassID() override { return kKovaShadeContextClassId; }
    KovaContext* kovaContext() override { return this; }

    // The shade's results to the ray: colour, transparency, opacity and alpha transparency.
    void writeBack(KovaContext& ray) const;

    // The core part's field; host code asks rayDepth() through KovaShadeContextAccess.
    using KovaContext::rayDepth;

private:
    void dropLightingResults();
};

} // namespace KUtils
