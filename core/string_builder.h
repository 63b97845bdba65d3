// StringBuilder: the growable 8-bit text buffer with which messages and printed forms are
// assembled; splitText: a text cut at a set of delimiter characters.
#pragma once

#include "core/char_string.h"
#include "core/table.h"

#include <cstdarg>
#include <cstdint>

namespace KUtils {

// Writes value in base 2..16 (digits "0123456789ABCDEF", at most capacity - 1 of them) and
// answers destination. Only base 10 shows a sign; other bases write the magnitude. A base
// outside 2..16 gives an empty text; a capacity of 0 writes nothing.
char* intToText(int64_t value, char* destination, int base, int capacity);

class StringBuilder {
public:
    // Flags of the external-buffer constructor.
    static constexpr int kExternal = 1; // the caller owns the buffer
    static constexpr int kKeepText = 2; // the buffer already holds text to keep

    // Empty, no buffer. Allocations are multiples of blockSize (clamped to 16 .. 2^30); a
    // growth above 1 (capped at 1024) grows the capacity geometrically.
    explicit StringBuilder(int64_t blockSize = 1024, float growth = 0.0f);
    // Over a caller's buffer of capacity bytes, which is never freed by the builder; with
    // kKeepText its current text is kept, else it is emptied.
    StringBuilder(char* buffer, int64_t capacity, int flags);
    ~StringBuilder();
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;

    // Frees an owned buffer; the builder is then empty with no buffer.
    void freeMem();

    // Makes room for size bytes (the terminator included). Nothing when the capacity already
    // suffices. Throws ExceptionMsg when the block cannot be allocated.
    void reserve(int64_t size);

    // Sets the text's length, after growing the capacity to n when it is smaller (or to n > 0
    // when there is no buffer): a negative n counts from the end (0 when -n is not below the
    // length); an n below the length cuts the text; a larger n leaves the text as it is, so
    // the call also serves to reserve.
    void setLength(int64_t n);

    // Empties the text, keeping the buffer.
    void clear() noexcept {
        if (m_buffer) {
            m_buffer[0] = 0;
            m_length = 0;
        }
    }

    StringBuilder& append(const char* text);
    StringBuilder& append(const CharString& text) { return append(text.ptr()); }
    // Appends length bytes of text as they are.
    StringBuilder& append(const char* text, int64_t length);
    // Appends at most n characters, stopping at the terminator; nothing for a null text or
    // n <= 0.
    StringBuilder& appendN(const char* text, int64_t n);
    // Appends c; 0 appends nothing.
    StringBuilder& appendChar(char c);
    StringBuilder& appendInt(int value, int base = 10);
    // Appends c n times; nothing for c 0 or n <= 0.
    StringBuilder& appendRepeated(char c, int64_t n);
    // Flags of appendBytes.
    static constexpr int kBytesUpper = 1;    // hexadecimal digits in upper case
    static constexpr int kBytesReversed = 2; // hexadecimal from the last byte to the first
    static constexpr int kBytesBase64 = 4;   // standard Base64 with "=" (at most 2^31 - 1 bytes)
    // Appends count bytes as text: two hexadecimal digits a byte, high nibble first, or Base64.
    // Nothing for null data or count < 1.
    StringBuilder& appendBytes(const void* data, int64_t count, int flags);
    StringBuilder& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Prints in place when the result fits, else measures, makes room and prints again. A
    // formatting error leaves the text as it was; a null or empty format appends nothing.
    StringBuilder& appendFormatV(const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));

    // A copy of the text; the empty (null) string when there is no buffer.
    CharString toCharString() const;

    // The text (null when there is no buffer yet).
    const char* text() const noexcept { return m_buffer; }
    const char* c_str() const noexcept { return m_buffer; }
    int64_t length() const noexcept { return m_length; }
    int64_t capacity() const noexcept { return m_capacity; }
    int64_t blockSize() const noexcept { return m_blockSize; }
    float growth() const noexcept { return m_growth; }
    bool isExternal() const noexcept { return m_flags & kExternal; }

private:
    int64_t m_blockSize;
    float m_growth;
    int32_t m_flags = 0;
    int64_t m_capacity = 0;
    int64_t m_length = 0;
    char* m_buffer = nullptr;
};

// Flags of splitText.
constexpr int kSplitAppend = 1;     // keep the pieces already in the table
constexpr int kSplitKeepEmpty = 2;  // keep empty pieces
constexpr int kSplitAllocEmpty = 4; // with kSplitKeepEmpty: empty entries become allocated ""

// Cuts text at every character of delimiters (bytes compared unsigned) into pieces; answers
// the number of pieces added. Nothing (0) for a null or empty text or delimiter set.
int splitText(const char* text, const char* delimiters, Table<CharString>& pieces, int flags);

} // namespace KUtils
