/*
 * Reads tokens, comma-separated fields, lines and numbers from one text by moving the shared
 * `position` forward. The token and number readers start with skipBlanks and stop in front of the
 * delimiter that ended their token; the next call passes it if its own set contains it. readField
 * and readLine scan for themselves and consume their separator.
 */
#include "fluid/util/text_tokenizer.h"

#include "fluid/util/c_locale.h"

#include <cstring>

namespace TRNUtils {

namespace {

bool isDelimiter(char c, const char* delims) {
    // strchr also matches the terminator of delims, so without the zero test the end of the text
    // would count as a delimiter.
    return delims && *delims && c != 0 && std::strchr(delims, c) != nullptr;
}

bool convertFloat(char* token, int n, float* value) {
    for (int i = 0; i < n; ++i) {
        if (token[i] == ',') {
            token[i] = '.';
        }
    }
    char* end = nullptr;
    const float v = strtofC(token, &end);
    if (end == token) {
        return false;
    }
    *value = v;
    return true;
}

} // namespace

void TextTokenizer::skipBlanks(const char* delims) {
    if (position >= text.length()) {
        return;
    }
    const char* p = text.c_str() + position;
    const bool hasDelims = delims && *delims;
    for (char c = *p; c != 0; c = *++p) {
        // Tested before isBlank, since a line feed is itself a blank and would pass uncounted.
        if (c == '\n') {
            ++line;
        } else if (!isBlank(c) && !(hasDelims && std::strchr(delims, c))) {
            break;
        }
    }
    position = int32_t(p - text.c_str());
}

bool TextTokenizer::nextToken(TrnString& out, const char* delims) {
    if (position >= text.length()) {
        return false;
    }
    // A call at the very end has already returned and left `out` alone; one that finds only blanks
    // empties it.
    out.assign("");
    skipBlanks(delims);
    const int start = position;
    for (char c = at(); c != 0 && !isBlank(c) && !isDelimiter(c, delims); c = at()) {
        ++position;
    }
    out.appendBytes(text.c_str() + start, position - start);
    return !out.empty();
}

bool TextTokenizer::readField(TrnString& out) {
    if (position >= text.length()) {
        return false;
    }
    out.assign("");
    // at() gives 0 past the end and 0 counts as a blank, so without the zero test this loop would
    // not stop.
    for (char c = at(); c != 0 && isBlank(c); c = at()) {
        if (c == '\n') {
            ++line;
        }
        ++position;
    }
    for (char c = at(); c != 0; c = at()) {
        // Stepping before the test consumes the comma, so even an empty field moves on to the
        // next. A '\n' inside a field is copied without counting a line.
        ++position;
        if (c == ',') {
            break;
        }
        out.appendChar(c);
    }
    out.trimRight();
    return !out.empty();
}

bool TextTokenizer::readLine(TrnString& out) {
    if (position >= text.length()) {
        return false;
    }
    out.assign("");
    for (char c = at(); c != 0 && c != '\n' && c != '\r'; c = at()) {
        out.appendChar(c);
        ++position;
    }
    // Takes the whole run of breaks, so blank lines in between vanish.
    for (char c = at(); c == '\n' || c == '\r'; c = at()) {
        if (c == '\n') {
            ++line;
        }
        ++position;
    }
    return !out.empty();
}

bool TextTokenizer::readInt(int* value, const char* delims) {
    skipBlanks(delims);
    *value = 0;
    bool negative = false;
    if (at() == '-') {
        negative = true;
        ++position;
    }
    uint32_t v = 0;
    bool digits = false;
    for (char c = at(); c >= '0' && c <= '9'; c = at()) {
        v = v * 10u + uint32_t(c - '0');
        digits = true;
        ++position;
    }
    if (negative) {
        // "-2147483648" accumulates 2147483648, which negates to itself in unsigned arithmetic and
        // converts to INT32_MIN.
        v = 0u - v;
    }
    *value = int32_t(v);
    return digits;
}

bool TextTokenizer::readFloat(float* value, const char* delims) {
    if (position >= text.length()) {
        return false;
    }
    skipBlanks(delims);
    const bool hasDelims = delims && *delims;
    const char* start = text.c_str() + position;
    const char* p = start;
    bool comma = false;
    for (char c = *p; c != 0 && !isBlank(c) && !(hasDelims && std::strchr(delims, c)); c = *++p) {
        comma |= c == ',';
    }
    const int n = int(p - start);
    // Moved before the conversion, so a token such as "abc" or "2.5abc" is passed whole whatever
    // the result.
    position += n;
    if (n == 0) {
        return false;
    }
    // A token ended by a delimiter needs the copy: with "e" as delimiter, "1e5" must give 1, but
    // converting in place would read on to 100000.
    if (!comma && isBlank(*p)) {
        // The token ends at a blank (or the end), which no number reads past: convert in place.
        char* end = nullptr;
        const float v = strtofC(start, &end);
        if (end == start) {
            return false;
        }
        *value = v;
        return true;
    }
    // The token with ',' as '.', in a stack buffer unless it is long.
    if (n >= 64) {
        TrnString token;
        token.appendBytes(start, n);
        return convertFloat(token.data(), n, value);
    }
    char token[64];
    std::memcpy(token, start, size_t(n));
    token[n] = 0;
    return convertFloat(token, n, value);
}

} // namespace TRNUtils
