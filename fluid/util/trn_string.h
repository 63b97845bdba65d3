// TrnString: the volume-grid module's UTF-8 string. The object is one pointer to the text; a
// header (capacity, length, cached UTF-16 copy) sits directly before the text in the same heap
// block. Every constructor allocates, so c_str() is never null; an empty string has capacity 2.
// Growth: a request for n characters keeps the block while n is below the capacity, else makes
// a block of n + (n + 17) / 8 characters before freeing the old one, so a failed growth keeps
// the text. Blocks come from the core's allocation operators, whose failure throws
// ExceptionMsg; so does a size the 32-bit header cannot hold.
//
// Positions and counts are int32. Wide text is UTF-16; invalid UTF-8 bytes survive a round
// trip. A blank is a byte whose signed value is at most 32 (0x80..0xFF included).
#pragma once

#include "fluid/util/trn_array.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace TRNUtils {

class TrnString {
public:
    struct Header {
        int32_t capacity; // characters the block holds, its NUL not counted
        int32_t length;
        char16_t* wide; // the cached UTF-16 copy, null until wstr()
    };

    TrnString();
    TrnString(const TrnString& other);
    // Leaves other empty without allocating (the only state with capacity 0).
    TrnString(TrnString&& other) noexcept;
    TrnString(const char* text);
    TrnString(const char16_t* wide);
    // Empty, then vformat.
    static TrnString formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
    ~TrnString();

    TrnString& operator=(const TrnString& other);
    TrnString& operator=(TrnString&& other) noexcept;
    TrnString& operator=(const char* text) {
        assign(text);
        return *this;
    }

    void assign(const char* text); // null empties the string
    void assignWide(const char16_t* wide);
    void append(const char* text);
    void appendString(const TrnString& other);
    void appendChar(char c) {
        Header* h = header();
        if (h->length + 1 < h->capacity) {
            m_text[h->length] = c;
            m_text[++h->length] = 0;
            return;
        }
        appendCharSlow(c);
    }
    // Appends n bytes (up to their first NUL).
    void appendBytes(const char* bytes, int64_t n);
    void appendWide(const char16_t* wide);

    // The text equals s byte for byte; a null s equals only the empty string.
    bool operator==(const char* s) const;

    const char* c_str() const { return m_text; }
    char* data() { return m_text; }
    int length() const { return header()->length; }
    int capacity() const { return header()->capacity; }
    bool empty() const { return length() == 0; }
    // A fresh UTF-16 copy of the text, valid until the next wstr() or the destruction.
    const char16_t* wstr();

    // Room for n characters by the growth rule.
    void reserve(int n);
    // Puts the NUL at n and makes n the length (n = -1: measures up to the first NUL); the
    // caller keeps n below the capacity. Answers the length.
    int updateLength(int n);
    // Below the length: the length becomes max(n, 0); otherwise nothing.
    void truncate(int n);
    void chop();
    char lastChar() const;

    // First index at or after start (a negative start counts from 0) holding c; -1 when none.
    int findChar(char c, int start = 0) const;
    int findLastChar(char c) const;
    // First index at or after start where s occurs whole; an empty s answers start when start
    // is at most the length. -1 when none.
    int find(const char* s, int start = 0) const;

    TrnString left(int n) const;
    TrnString mid(int pos) const;
    TrnString right(int n) const;
    TrnString substr(int pos, int n) const;

    // Replaces every occurrence of from by to, left to right without overlaps; answers the
    // count. Throws, keeping the text, when the result would be too long.
    int replace(const char* from, const char* to);
    void toLower();
    void trimLeft();
    void trimRight();

    void format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vformat(const char* format, va_list args);

    // A length-prefixed text: an int32 count (little-endian), then the bytes. A negative count
    // reads nothing and keeps the text; at most what the file still holds is reserved and the
    // length is the bytes actually read. Answers whether the whole count arrived.
    bool readFromFile(FILE* file);
    // The whole file, NUL bytes included; false for a file that cannot be opened (folders
    // included) or of 2 GB or more.
    bool loadFile(const char* path);

private:
    Header* header() const { return reinterpret_cast<Header*>(m_text) - 1; }
    bool hasOwnBlock() const;
    void assignBytes(const char* bytes, int64_t n);
    void appendCharSlow(char c);
    bool aliases(const char* p) const;
    void freeWide();

    char* m_text;
};

TrnString operator+(const TrnString& a, const TrnString& b);
TrnString operator+(const char* a, const TrnString& b);
TrnString operator+(const TrnString& a, const char* b);

inline bool isBlank(char c) {
    return static_cast<signed char>(c) <= 32;
}

// Copies of five strings in argument order.
TrnArray<TrnString> makeStringList(const char* s0, const char* s1, const char* s2, const char* s3,
                                   const char* s4);

} // namespace TRNUtils
