// The layout key: a hash of the shader's identity (low half) and of its tweak types (high half)
// that tells whether a rebuilt tweak list still fits the block a plug-in holds.
#pragma once

#include "platform/host/max_types.h"
#include "shader/framework/tweak_enumerator.h"

#include <cstddef>
#include <cstdint>

namespace KovaShader {

// 32-bit FNV-1: multiply, then exclusive-or, per byte.
uint32_t fnv1Hash(const uint8_t* bytes, size_t n, uint32_t h = 0x811c9dc5u);

class TweakKey {
public:
    TweakKey() = default;
    // identity: the resolved shader path or "/QS"; leading is clamped to -128 ... 127.
    TweakKey(const MCHAR* identity, TweakEnumerator* tweaks, int leading);
    explicit TweakKey(uint64_t value) : value_(value) {}

    uint64_t value() const { return value_; }
    uint32_t identityHash() const { return uint32_t(value_); }
    uint32_t layoutHash() const { return uint32_t(value_ >> 32); }
    static bool sameLayout(const TweakKey& a, const TweakKey& b) {
        return a.layoutHash() == b.layoutHash();
    }
    bool operator==(const TweakKey& o) const { return value_ == o.value_; }

private:
    uint64_t value_ = 0;
};

} // namespace KovaShader
