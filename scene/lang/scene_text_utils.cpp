/*
 * Text helpers for scene files: expanding environment variables and frame placeholders, replacing
 * substrings, converting decimals and UTF-8 into fixed buffers, and reading a stream to its end.
 * The buffer functions reserve one place for the terminator and cut what does not fit. The frame
 * functions share a digit routine that yields digits lowest first, and the callers put them in
 * reading order.
 */
#include "scene/lang/scene_text_utils.h"

#include "core/pstream.h"
#include "core/string_builder.h"
#include "core/text_encoding.h"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace KUtils {
namespace {

// The search goes on behind each match in the source text, so inserted text is not searched again:
// replacing a by aa in aba gives aabaa. The pattern must not be empty, as the position would then
// never advance.
std::string replaced(const std::string& text, const std::string& pattern,
                     const std::string& replacement) {
    std::string result;
    size_t from = 0;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, from)) {
        result.append(text, from, at - from);
        result += replacement;
        from = at + pattern.size();
    }
    result.append(text, from, std::string::npos);
    return result;
}

} // namespace

void expandEnvironmentVariables(CharString& text) {
    // Bounds the work when values contain references themselves: a variable A whose value is ${A}
    // reproduces itself in every pass.
    constexpr int kMaxPasses = 64;
    constexpr size_t kMaxLength = size_t(1) << 20;
    if (!text.ptr()) {
        return;
    }
    std::string work = text.ptr();
    bool changed = false;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const size_t close = work.find('}');
        // Also keeps close - 2 below from wrapping around, as the positions are unsigned.
        if (close == std::string::npos || close < 2) {
            break;
        }
        // The innermost reference: the last "${" that ends before the first '}'.
        const size_t open = work.rfind("${", close - 2);
        if (open == std::string::npos) {
            break;
        }
        const std::string name = work.substr(open + 2, close - open - 2);
        const char* value = std::getenv(name.c_str());
        // Replaces every occurrence of this reference in one pass; an unset variable becomes empty
        // text.
        std::string next = replaced(work, work.substr(open, close + 1 - open), value ? value : "");
        // The pass that would grow past the limit is discarded, and the results of the earlier
        // ones are kept.
        if (next.size() > kMaxLength) {
            break;
        }
        work.swap(next);
        changed = true;
    }
    if (changed) {
        text.assign(work.c_str());
    }
}

void replaceAll(CharString& text, const CharString& pattern, const CharString& replacement) {
    if (!text.ptr() || pattern.isEmpty()) {
        return;
    }
    // The result is built completely before text is assigned, so pattern or replacement may be
    // text itself.
    const std::string result = replaced(text.ptr(), pattern.ptr(), replacement.c_str());
    text.assign(result.c_str());
}

// Replaces the first comma or point with the decimal point of the current locale and copies the
// rest unchanged: 1.5 becomes 1,5 where the locale uses a comma. The result is false when the text
// was cut or there is no buffer.
bool toLocaleDecimal(const char* source, char* destination, int capacity) {
    if (!destination || capacity < 1) {
        return false;
    }
    const char* text = source ? source : "";
    const lconv* conventions = std::localeconv();
    const char* point =
        conventions && conventions->decimal_point ? conventions->decimal_point : ".";
    int used = 0;
    bool fits = true;
    auto put = [&](const char* from, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (used >= capacity - 1) {
                fits = false;
                return;
            }
            destination[used++] = from[i];
        }
    };
    const size_t at = std::strcspn(text, ",.");
    put(text, at);
    if (text[at]) {
        // The locale gives its decimal point as a string, which may be longer than one byte.
        put(point, std::strlen(point));
        put(text + at + 1, std::strlen(text + at + 1));
    }
    destination[used] = '\0';
    return fits;
}

// The count returned includes the terminator: 1 for empty or null source, and 0 when there is no
// room even for that.
int utf8ToWideBuffer(char16_t* destination, const char* source, int capacity) {
    if (!destination || capacity < 1) {
        return 0;
    }
    Utf8WideString converted(source ? source : "");
    const char16_t* wide = converted.getWide();
    int copied = 0;
    while (wide && copied < capacity - 1 && wide[copied] != 0) {
        destination[copied] = wide[copied];
        ++copied;
    }
    destination[copied] = 0;
    return copied + 1;
}

ErrorCode readTextStream(PStream& stream, StringBuilder& text) {
    constexpr int kBlock = 1024;
    if (stream.GetOpenCount() <= 0) {
        return ErrorCode("KUtils::readTextStream", -1, "The input stream is not open");
    }
    const int64_t size = stream.GetSize();
    const int64_t position = stream.Tell();
    // Having nothing left to read is not an error; text stays as it was.
    if (size <= 0 || position < 0 || position >= size) {
        return ErrorCode();
    }
    text.reserve(text.length() + (size - position) + 1);
    if (stream.IsEof()) {
        return ErrorCode();
    }
    char block[kBlock];
    for (;;) {
        int read = 0;
        ErrorCode error = stream.Read(block, kBlock, read);
        if (error.isError()) {
            return error;
        }
        // Appended block by block, so after a later read error text keeps what came before it.
        text.append(block, read);
        // A short block marks the end: with 2500 bytes left the reads give 1024, 1024 and 452.
        if (read < kBlock || stream.IsEof()) {
            return ErrorCode();
        }
    }
}

namespace {

// The decimal digits of n, lowest first; answers their count.
int digitsOf(uint32_t n, char* digits) {
    int count = 0;
    // The test comes last so that 0 still gives one digit.
    do {
        digits[count++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return count;
}

// The last width digits of n right-aligned in width characters padded with '0' or ' '.
void formatPaddedUnsigned(uint32_t n, char* destination, int width, bool zeroPad) {
    char digits[12];
    // Digits beyond width are dropped from the front: 123 in width 2 gives 23, while 7 in width 3
    // gives 007 or two spaces and 7. The destination needs width + 1 characters.
    const int shown = std::min(digitsOf(n, digits), width);
    std::fill(destination, destination + (width - shown), zeroPad ? '0' : ' ');
    for (int i = 0; i < shown; ++i) {
        destination[width - 1 - i] = digits[i];
    }
    destination[width] = '\0';
}

// Reads the optional '0' flag and width of a placeholder; answers the character after them.
const char* readWidth(const char* p, bool* zeroPad, int* width) {
    // Together with the terminator this fits the 16 characters of the field in expandFramePattern.
    // Clamping after every digit also keeps a long run of digits from overflowing: 100 goes 1, 10,
    // 12.
    constexpr int kMaxWidth = 12;
    *zeroPad = *p == '0';
    if (*zeroPad) {
        ++p;
    }
    *width = 0;
    while (*p >= '0' && *p <= '9') {
        *width = std::min(kMaxWidth, *width * 10 + (*p - '0'));
        ++p;
    }
    return p;
}

} // namespace

void formatPaddedInt(int value, char* destination, int width, bool zeroPad) {
    const bool negative = value < 0;
    // Negated as unsigned, because the lowest int has no positive counterpart: -2147483648 gives
    // 2147483648.
    const uint32_t magnitude = negative ? 0u - uint32_t(value) : uint32_t(value);
    char digits[12];
    int count = digitsOf(magnitude, digits);
    // Without a width the number takes the room it needs, at most 11 characters and the
    // terminator.
    if (width <= 0) {
        int o = 0;
        if (negative) {
            destination[o++] = '-';
        }
        while (count > 0) {
            destination[o++] = digits[--count];
        }
        destination[o] = '\0';
        return;
    }
    formatPaddedUnsigned(magnitude, destination, width, zeroPad);
    const int shown = std::min(count, width);
    if (negative && shown < width) {
        // The sign overwrites one padding character, the first among zeros or the one just before
        // the digits: -5 in width 4 gives -005, or two spaces and -5.
        destination[zeroPad ? 0 : width - shown - 1] = '-';
    }
}

// Fills the frame number into printf-like and <frame> placeholders: with frame 7, shot.%04d gives
// shot.0007 and <frame03> gives 007.
CharString expandFramePattern(const char* pattern, int frame) {
    if (!pattern) {
        return CharString();
    }
    std::string out;
    char field[16];
    const char* p = pattern;
    while (*p) {
        bool zeroPad = false;
        int width = 0;
        if (*p == '%') {
            if (p[1] == '%') {
                // Both characters are kept, and skipping them together stops the second from
                // starting a placeholder, as in %%d.
                out += "%%";
                p += 2;
                continue;
            }
            const char* q = readWidth(p + 1, &zeroPad, &width);
            // The test for the end of the pattern is needed because strchr also finds the
            // terminator of its own string.
            if (*q && std::strchr("diDI", *q)) {
                formatPaddedInt(frame, field, width, zeroPad);
                out += field;
                p = q + 1;
                continue;
            }
            if (*q == 'u' || *q == 'U') {
                formatPaddedUnsigned(uint32_t(frame), field, width, zeroPad);
                out += field;
                p = q + 1;
                continue;
            }
        } else if (std::strncmp(p, "<frame", 6) == 0) {
            const char* q = readWidth(p + 6, &zeroPad, &width);
            if (*q == '>') {
                formatPaddedInt(frame, field, width, zeroPad);
                out += field;
                p = q + 1;
                continue;
            }
        }
        // Reached by plain characters and by incomplete placeholders. Just one character is
        // copied, and scanning resumes right behind it.
        out += *p++;
    }
    return CharString(out.c_str());
}

} // namespace KUtils
