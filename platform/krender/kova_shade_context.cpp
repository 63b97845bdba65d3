/*
 * Answers host code's questions about the ray by calling kovaContext() anew each time and reading
 * the field directly, with a fixed fallback when it returns null.
 */
#include "platform/krender/kova_shade_context.h"

#include "platform/kova/render/kova_context.h"

namespace KUtils {

int KovaShadeContextAccess::threadIndex() {
    const KovaContext* c = kovaContext();
    return c ? int(c->threadDataIndex) : 0;
}

int KovaShadeContextAccess::rayDepth() {
    const KovaContext* c = kovaContext();
    return c ? c->rayDepth : 0;
}

int KovaShadeContextAccess::rayTypeBits() {
    const KovaContext* c = kovaContext();
    // Masking comes before the narrowing to int, so kRayGI | 0x100 gives 0x10.
    return c ? int(c->rayFlags & 0x1F) : 0;
}

bool KovaShadeContextAccess::cachingAllowed() {
    const KovaContext* c = kovaContext();
    return !c || (c->contextFlags & kContextBypassCaches) == 0;
}

int KovaShadeContextAccess::cacheEntryOffset() {
    const KovaContext* c = kovaContext();
    return c && (c->rayFlags & kRayGI) ? 1 : 0;
}

uint32_t KovaShadeContextAccess::sampleKey() {
    const KovaContext* c = kovaContext();
    // Serials 0 and 1 therefore share key 1.
    return c && c->raySerial != 0 ? c->raySerial : 1;
}

} // namespace KUtils
