// U64HashMap: the hash-map family's member from 64-bit keys to shared strings (the thread
// pool's tag-name maps). Every copy and release of a stored string keeps the renderer core's
// default-allocation setting as it found it.
#pragma once

#include "core/char_string.h"
#include "core/hash_map.h"

namespace KUtils {

class U64HashMap : public OpenHashMap<uint64_t, CharString, Key64Hash, true> {
public:
    explicit U64HashMap(uint32_t initialSize = 10, float highLoad = 0.8f, float lowLoad = 0.25f)
        : OpenHashMap(initialSize, highLoad, lowLoad) {}
};

} // namespace KUtils
