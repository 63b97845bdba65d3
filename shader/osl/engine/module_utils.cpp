/*
 * Turns a source text into its MD5 name, two upper-case digits for each of the 16 digest bytes;
 * null hashes like an empty text.
 */
#include "shader/osl/engine/module_utils.h"

#include "core/md5.h"
#include "core/string_builder.h"

#include <cstring>

namespace KovaOSL {

KUtils::CharString sourceDigest(const char* text) {
    uint8_t digest[16];
    KUtils::md5Digest(text ? text : "", text ? uint32_t(std::strlen(text)) : 0, digest);
    KUtils::StringBuilder builder(33);
    builder.appendBytes(digest, 16, KUtils::StringBuilder::kBytesUpper);
    return builder.toCharString();
}

} // namespace KovaOSL
