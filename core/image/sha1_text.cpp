/*
 * Walks through the matches of the key with strstr, keeps the last one, then bounds the copy with
 * strnlen; the characters are taken as they stand, hex digits or not.
 */
#include "core/image/sha1_text.h"

#include <cstring>

namespace KUtils {

bool extractSHA1Text(const char* text, char* out) {
    if (!text) {
        return false;
    }
    static constexpr char kKey[] = "SHA-1=";
    const size_t keyLength = sizeof(kKey) - 1;
    const char* found = nullptr;
    for (const char* at = std::strstr(text, kKey); at; at = std::strstr(at + 1, kKey)) {
        found = at;
    }
    if (!found) {
        return false;
    }
    const char* value = found + keyLength;
    const size_t n = strnlen(value, 40);
    std::memcpy(out, value, n);
    out[n] = 0;
    return true;
}

} // namespace KUtils
