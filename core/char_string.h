// CharString: the core library's copy-on-write 8-bit string. One pointer to a shared
// CharStringData record (null for the empty string); copies share the record and count it with
// a plain integer, so a string and its copies must stay on one thread.
#pragma once

#include "core/char_string_data.h"

namespace KUtils {

// Bounded C-string copy: copies source until its terminator or size - 1 characters, then
// terminates. Returns the number copied + 1, or 0 (nothing written) when size <= 0.
int strcpyN(char* destination, const char* source, int size);

// Bounded append: appends source to the text in destination so that the whole stays below
// size characters, then terminates. Returns the number appended + 1, or 0 (nothing written)
// when destination holds no terminator within size bytes.
int strcatN(char* destination, const char* source, int size);

class CharString {
public:
    CharString() noexcept = default;
    // A private copy of text up to its terminator; null gives the empty string.
    CharString(const char* text);
    CharString(const CharString& other) noexcept;
    CharString(CharString&& other) noexcept;
    ~CharString() { release(); }

    // Shares the other string's record.
    CharString& operator=(const CharString& other) noexcept;
    // Takes the other string's record and leaves it empty (nothing happens when both already
    // hold the same record).
    CharString& operator=(CharString&& other) noexcept;
    CharString& operator=(const char* text) {
        assign(text);
        return *this;
    }

    // Holds a private copy of text (a shared record is left to its other owners); null
    // empties the string.
    void assign(const char* text);
    // Holds the first n characters of text (fewer when it ends earlier); null or n == 0 empties
    // the string.
    void assignN(const char* text, int n);
    // Appends text; null or empty text changes nothing.
    void append(const char* text);
    void append(const CharString& text) { append(text.ptr()); }
    // Holds a followed by b; when either is null or empty the string becomes empty.
    void assignConcat(const char* a, const char* b);

    // Makes the record private and able to hold n characters and the terminator. With keepText
    // a record that had to be unshared keeps the old text (a record resized in place always
    // keeps it). Throws ExceptionMsg when the text block cannot be had; the string is then
    // unchanged.
    void reserve(int n, int keepText);

    // Drops this string's reference; the string becomes empty.
    void release() noexcept;

    // The text pointer; null for the empty string.
    const char* ptr() const noexcept { return m_data ? m_data->text : nullptr; }
    // The text pointer of a record that this string alone holds (made private first, keeping
    // the text), for editing in place without changing its length; null for the empty string.
    char* writablePtr();
    // The text, or "" for the empty string.
    const char* c_str() const noexcept {
        const char* text = ptr();
        return text ? text : "";
    }
    int length() const noexcept;
    bool isEmpty() const noexcept { return length() == 0; }

    // The shared record (null when empty) and its owner count, for callers that compare
    // identity or check sharing.
    const CharStringData* record() const noexcept { return m_data; }
    int shareCount() const noexcept { return m_data ? m_data->refCount : 0; }

    // Equal texts; an empty string equals a null or empty text.
    bool operator==(const CharString& other) const noexcept;
    bool operator==(const char* text) const noexcept;

private:
    // True when text points into this string's own text block.
    bool isOwnText(const char* text) const noexcept;
    void swap(CharString& other) noexcept {
        CharStringData* held = m_data;
        m_data = other.m_data;
        other.m_data = held;
    }

    CharStringData* m_data = nullptr;
};

// a followed by b as a new reference: a shared copy of a when b has no text, a new string
// holding b's text when a has none, otherwise a string of its own (a's text never changes).
CharString operator+(const CharString& a, const CharString& b);

} // namespace KUtils
