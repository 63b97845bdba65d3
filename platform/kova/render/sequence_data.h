// What a material reads of the render as a whole: the sequence data, one per render, reached
// from the render context (KovaCore::getSequenceData, null outside a render) and from a
// shading context (ctx.renderer->sequence). The render driver fills it; the core reads it.
#pragma once

#include "core/trace_types.h"

#include <cstdint>

namespace KUtils {

class KovaContext;
class RenderChannelTable;
class ThreadManager;

// Interface 2007041201 of the sequence data.
struct ColorMappingSettings {
    double metresScale = 1.0;
    int colorSpace = 1; // 0 .. 7
};

// What giCacheColor files beside its colour: the render's current pass and the light-select
// shares of the estimate (mask bit i: values[i]).
struct GICacheRecord {
    int pass = 0;
    uint64_t lightMask = 0;
    Color values[64];
};

class KovaSequenceData {
public:
    static constexpr int64_t kChannelListId = 2005131001;
    static constexpr int64_t kColorMappingId = 2007041201;

    int renderThreads = 1;
    int threadDataCount = 1;
    ThreadManager* threadManager = nullptr; // the driver's, for the render's threads
    int frameNumber = 0;                    // the frame being rendered, set before frame begin
    double frameTime = 0.0;
    bool flakes = true;
    bool traceReflections = true;
    bool keepGlossyOnFlag4Rays = false;
    bool secondaryReflections = true; // rays flagged 0x20
    int maxDepth = 5;
    bool depthOverride = false;
    int overrideDepth = 0;
    int depthMode = 0; // 0; -1: a material traces one level
    bool giCache = false;
    bool giCacheSecondary = false;
    uint32_t globalFlags = 0;
    RenderChannelTable* channels = nullptr;
    ColorMappingSettings colorMapping;

    // 2005131001 the render's channel list, 2007041201 the colour mapping; else null.
    void* getInterface(int64_t id);
    // With giCache on: the mean radiance over cosine draws about ctx's shading normal on the
    // viewer's side (the lights they reach taken whole), and record {pass 1, the estimate's
    // light-select shares}; off: black and an empty record.
    Color giCacheColor(KovaContext& ctx, GICacheRecord& record) const;
    // The draws of one giCacheColor.
    int giCacheSamples = 4;
};

// The render's old bump-reflection switch (off), set by the driver at render begin.
bool getOldBumpRefl();
void setOldBumpRefl(bool on);

} // namespace KUtils
