// UTF-8 <-> UTF-16 conversion that carries bytes which are not valid UTF-8 through a round trip:
// each such byte b travels as the surrogate pair of U+100000 + b. Inside the library all text,
// file names included, is UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>

namespace KUtils {

class CharString;

// Converts UTF-8 to UTF-16 and answers the units produced (without the terminator). A null
// destination only counts. With a destination, at most capacity units are written; a pair that
// no longer fits ends the conversion; the terminator is written when there is room. Callers
// converting a whole text count first, then convert with capacity count + 1.
int utf8ToWide(const char* source, char16_t* destination, int capacity);

// The reverse; escaped bytes (U+100000 .. U+1000FF) come back as the single byte.
int wideToUtf8(const char16_t* source, char* destination, int capacity);

// One text held in both encodings: the given form is referenced (it must outlive the holder),
// the other is converted once on first use. A null text, or a copy that cannot be allocated,
// yields null.
class Utf8WideString {
public:
    explicit Utf8WideString(const char* text);
    // Over the string's characters (referenced, not copied), its length taken as known.
    explicit Utf8WideString(const CharString& text);
    explicit Utf8WideString(const char16_t* text);
    ~Utf8WideString();
    Utf8WideString(const Utf8WideString&) = delete;
    Utf8WideString& operator=(const Utf8WideString&) = delete;

    const char16_t* getWide();
    const char* getUtf8();
    // A new string holding the UTF-8 form (converted once and kept when only the UTF-16 form
    // is held); the null string when the holder has neither.
    CharString toCharString();
    // Lengths including the terminator, once the form is known (0 before).
    int getUtf8Length() const { return m_utf8Length; }
    int getWideLength() const { return m_wideLength; }

private:
    const char* m_utf8 = nullptr;
    char* m_ownedUtf8 = nullptr;
    int32_t m_utf8Length = 0;
    const char16_t* m_wide = nullptr;
    char16_t* m_ownedWide = nullptr;
    int32_t m_wideLength = 0;
};

// fopen on a UTF-8 name; null (errno set) as the C runtime gives it.
FILE* fopenUtf8(const char* name, const char* mode);

// True when a file or folder of that name exists.
bool fileExistsUtf8(const char* path);

// A multibyte text converted to UTF-16 for the host, for the life of the object: code pages
// 65001 (UTF-8) and 0 (the system code page, UTF-8 here) convert through utf8ToWide; texts of
// up to 128 units with the terminator stay in the inline buffer, longer ones go to a zeroed heap
// block (text() null when it cannot be had). Other code pages convert nothing: the empty text.
class MultiByteToWide {
public:
    static constexpr int kInlineUnits = 128;

    MultiByteToWide(const char* source, uint32_t codePage);
    ~MultiByteToWide();
    MultiByteToWide(const MultiByteToWide&) = delete;
    MultiByteToWide& operator=(const MultiByteToWide&) = delete;

    const char16_t* text() const noexcept { return m_text; }
    bool onHeap() const noexcept { return m_text && m_text != m_inline; }

private:
    const char* m_source;
    uint32_t m_codePage;
    char16_t* m_text = nullptr;
    char16_t m_inline[kInlineUnits];
};

} // namespace KUtils
