// TextTokenizer: the reader of the module's small text formats (clipboard texts of the curve
// and gradient editors, parameter logs) over a TrnString. Blanks are the bytes whose signed
// value is at most 32, so 0x80..0xFF count as blanks and end tokens. `delims` is a
// zero-terminated set of extra separator bytes, null for none.
#pragma once

#include "fluid/util/trn_string.h"

#include <cstdint>

namespace TRNUtils {

class TextTokenizer {
public:
    TextTokenizer() = default;
    explicit TextTokenizer(const char* text) : text(text) {}

    // Passes blanks and delimiter bytes; each '\n' adds a line.
    void skipBlanks(const char* delims = nullptr);
    // The next run of bytes that are neither blanks nor delimiters; false when there is none.
    bool nextToken(TrnString& out, const char* delims = nullptr);
    // The next comma-separated field, cut after its last non-blank byte; false when empty.
    bool readField(TrnString& out);
    // The next line (without its line break); the following line breaks are passed. False
    // when the line is empty.
    bool readLine(TrnString& out);
    // An optional '-' and decimal digits; false when no digit was read. Digits accumulate in
    // 32-bit unsigned arithmetic and the result is taken as int32, so long runs wrap.
    bool readInt(int* value, const char* delims = nullptr);
    // The next token as "%f" reads it in the C locale, with ',' taken as '.'; false when there
    // is no token or it does not start with a number. The process's locale is never changed.
    bool readFloat(float* value, const char* delims = nullptr);

    TrnString text;
    int32_t line = 0;
    int32_t position = 0;

private:
    char at() const { return position < text.length() ? text.c_str()[position] : 0; }
};

} // namespace TRNUtils
