// The "SHA-1=" text that image tools leave in a file's description, used as the image's
// identity by the texture caches.
#pragma once

namespace KUtils {

// Copies what follows the last "SHA-1=" of text (at most 40 characters, up to the end of the
// text) and a terminating NUL into out, which holds more than 40 bytes. False, with out
// untouched, when text is null or holds no "SHA-1=".
bool extractSHA1Text(const char* text, char* out);

} // namespace KUtils
