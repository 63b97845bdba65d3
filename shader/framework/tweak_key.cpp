/*
 * Hashes the identity text into the low half of a key, and a byte list of the leading number and
 * the tweak types into the high half. Tweak names, values and limits take no part. Building a key
 * rewinds the enumerator and leaves it past its end.
 */
#include "shader/framework/tweak_key.h"

#include <algorithm>
#include <vector>

namespace KovaShader {

uint32_t fnv1Hash(const uint8_t* bytes, size_t n, uint32_t h) {
    for (size_t i = 0; i < n; ++i) {
        h = h * 16777619u;
        h ^= bytes[i];
    }
    return h;
}

TweakKey::TweakKey(const MCHAR* identity, TweakEnumerator* tweaks, int leading) {
    uint32_t low = 0x811c9dc5u;
    if (identity) {
        size_t length = 0;
        while (identity[length] && length < 0x7fffffff / 2) {
            ++length;
        }
        for (size_t i = 0; i < length; ++i) {
            // Low byte first, whatever the machine's byte order; passing low back in makes the
            // calls one continuous hash.
            const uint8_t unit[2] = {uint8_t(identity[i] & 0xFF), uint8_t(identity[i] >> 8)};
            low = fnv1Hash(unit, 2, low);
        }
    }
    std::vector<uint8_t> layout;
    layout.push_back(uint8_t(int8_t(std::clamp(leading, -128, 127))));
    if (tweaks) {
        tweaks->reset();
        while (tweaks->next()) {
            const Tweak* t = tweaks->current();
            if (!t) {
                continue;
            }
            int type = t->getType();
            // A texture kept as a string counts as 15, not 14, and so matches a string tweak.
            if (type == TweakTexture && t->storesTextureAsString()) {
                type = TweakString;
            }
            layout.push_back(uint8_t(type));
        }
    }
    const uint32_t high = fnv1Hash(layout.data(), layout.size());
    value_ = (uint64_t(high) << 32) | low;
}

} // namespace KovaShader
