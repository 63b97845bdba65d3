// TrnString: the scanned module's UTF-8 string. The object is one pointer to the text; a
// 16-byte header (capacity, length, cached UTF-16 copy) sits directly before it in the same
// block. Every string owns a block (the default one is empty), so c_str() is never null.
//
// Blocks: room for n characters is a block of n + ((n + 17) >> 3) + 25 bytes whose capacity is
// the block size minus 17 (the empty string: 27 bytes, capacity 10). A string grows only when
// its capacity is not above the length it needs; the old header and text move to the new block.
// Blocks come from the core's allocation operators, whose failure throws ExceptionMsg; so does a
// size the 32-bit header cannot hold.
//
// UTF-16 conversions go through the core library's (core/text_encoding.h): bytes of invalid
// UTF-8 survive a round trip, each as two UTF-16 units.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace KovaScan {

class TrnString {
public:
    struct Header {
        int32_t capacity; // characters the block holds before its terminator
        int32_t length;
        char16_t* wide; // the cached UTF-16 copy, null until wstr()
    };
    static_assert(sizeof(Header) == 16);

    TrnString();
    TrnString(const TrnString& other);
    // Null gives the empty string.
    TrnString(const char* text);
    // The UTF-8 form of a UTF-16 text; null gives the empty string.
    TrnString(const char16_t* wide);
    ~TrnString();

    TrnString& operator=(const TrnString& other);
    TrnString& operator=(const char* text) {
        assign(text);
        return *this;
    }

    // Copies a text (null empties the string); the string's own text changes nothing.
    void assign(const char* text);
    // The UTF-8 form of a UTF-16 text; null empties the string.
    void assignWide(const char16_t* wide);
    // Appends a text (null or empty changes nothing); the string's own text may be appended.
    void append(const char* text);
    void appendString(const TrnString& other);

    // The printf-formatted text in place of the string's; the arguments may be the string's own
    // text. A format the C library refuses leaves the text as it was.
    void format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vformat(const char* format, va_list args);
    // Replaces every occurrence of pattern, left to right without overlaps; answers the count.
    // An empty or null pattern, or a null replacement, answers 0 and changes nothing.
    int replace(const char* pattern, const char* replacement);
    // Shortens the text to n characters (a negative n gives 0); a larger n changes nothing.
    void truncate(int n);
    // Puts the terminator at n and makes it the length (-1: measures the text). n is bounded by
    // the capacity. Answers the length.
    int updateLength(int n);
    // Removes the last occurrence of ch and everything after it; nothing when there is none.
    void cutAtLast(char ch);

    // Room for at least n characters; nothing when the capacity already exceeds n.
    void reserve(int n);

    const char* c_str() const { return m_text; }
    char* data() { return m_text; }
    int length() const { return header()->length; }
    int capacity() const { return header()->capacity; }
    // Bytes of the block, header included.
    int blockSize() const { return capacity() + 17; }
    bool empty() const { return length() == 0; }
    // A new UTF-16 copy of the text, made on every call and valid until the next call or the
    // string's destruction.
    const char16_t* wstr();

private:
    Header* header() const { return reinterpret_cast<Header*>(m_text) - 1; }
    // The block for n characters, with the old header and text copied in, in place of the old.
    void growTo(int64_t n);
    void freeWide();

    char* m_text;
};

TrnString operator+(const TrnString& a, const TrnString& b);
TrnString operator+(const char* a, const TrnString& b);
TrnString operator+(const TrnString& a, const char* b);

} // namespace KovaScan
