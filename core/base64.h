#pragma once

namespace KUtils {

// Decodes Base64 (A-Z, a-z, 0-9, then c62 and c63), four characters to three bytes. Answers
// the byte count (minus one per trailing padding character), or -1 for a null text, a length
// that is not a multiple of 4 or a capacity below length / 4 * 3. Characters outside the
// alphabet decode as 0. The output may be the input buffer.
int decodeBase64(const unsigned char* text, int length, void* out, int capacity, char c62, char c63,
                 char padding);

} // namespace KUtils
