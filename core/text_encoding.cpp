/*
 * Converts zero-terminated text between UTF-8 and UTF-16, keeping malformed UTF-8 bytes by
 * carrying each as an escape code point that the way back turns into the byte again. Both
 * converters return the length without the terminator and only count when the destination is null.
 * The wrapper classes rely on this: they call once to measure, allocate one unit more, then call
 * again to write. The two file helpers pass their UTF-8 names straight to the platform layer.
 */
#include "core/text_encoding.h"

#include "core/char_string.h"

#include "platform/os/file.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace KUtils {

namespace {

// A malformed byte b travels as code point 0x100000 + b, so 0xFF becomes the pair 0xDBC0 0xDCFF.
// Both converters must agree on this range.
constexpr uint32_t kEscapeBase = 0x100000;
constexpr uint32_t kEscapeLast = 0x1000FF;

// The largest value of the next shorter form, indexed by the sequence length.
constexpr uint64_t kLargestShorter[8] = {0,      0,        0x7F,      0x7FF,
                                         0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};

// For a lead byte this is the sequence length: 0xE2 gives 3. A lone continuation byte gives 1 and
// 0xFF gives 8, neither of which the decoder accepts as a lead.
int leadingOnes(unsigned char b) {
    int k = 0;
    while (k < 8 && (b & (0x80 >> k))) {
        ++k;
    }
    return k;
}

// The terminator fails this test, so a sequence cut off by the end of the string is never read
// past it.
bool isContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

} // namespace

// The capacity counts units, including the terminator. Single units may fill the buffer to its
// last place, and then no terminator is written; a result equal to the capacity shows this.
int utf8ToWide(const char* source, char16_t* destination, int capacity) {
    if (!source) {
        if (destination && capacity > 0) {
            destination[0] = 0;
        }
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(source);
    int produced = 0;
    while (*p) {
        if (destination && produced >= capacity) {
            break;
        }
        const unsigned char lead = *p;
        if (lead < 0x80) {
            if (destination) {
                destination[produced] = lead;
            }
            ++produced;
            ++p;
            continue;
        }
        const int k = leadingOnes(lead);
        int taken = 1; // bytes of the sequence read so far
        bool valid = false;
        uint64_t value = 0;
        if (k >= 2 && k <= 7) {
            // Keeps the payload bits of the lead byte: for 0xE2, k is 3, the mask is 0x0F and the
            // value starts at 2.
            value = lead & (0x7Fu >> k);
            while (taken < k && isContinuation(p[taken])) {
                value = (value << 6) | (p[taken] & 0x3F);
                ++taken;
            }
            // Rejects cut-off sequences, overlong forms (0xC0 0x80 gives 0, not above 0x7F) and
            // values beyond 0x10FFFF, which rules out every form of five or more bytes. Properly
            // encoded code points of the escape range are refused too and escaped byte by byte;
            // otherwise the way back would shrink them to one byte.
            valid = taken == k && value > kLargestShorter[k] && value < 0x110000 &&
                    !(value >= kEscapeBase && value <= kEscapeLast);
        }
        if (valid) {
            if (value <= 0xFFFF) {
                if (destination) {
                    destination[produced] = char16_t(value);
                }
                ++produced;
            } else {
                if (destination) {
                    // A pair is written whole or not at all, and only if a unit remains after it
                    // for the terminator.
                    if (produced + 2 >= capacity) {
                        break;
                    }
                    // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same
                    // step: 0x1F600 gives 0xD83D 0xDE00.
                    destination[produced] = char16_t(0xD7C0 + (value >> 10));
                    destination[produced + 1] = char16_t(0xDC00 + (value & 0x3FF));
                }
                produced += 2;
            }
            p += taken;
            continue;
        }
        // Every byte read before the fault travels escaped; the byte that broke the sequence
        // starts the next step.
        bool full = false;
        // For 0xE2 0x82 0x41, the first two bytes are escaped and 0x41 is then read as a plain
        // letter. A full buffer can end the output between two escapes.
        for (int i = 0; i < taken; ++i) {
            if (destination) {
                if (produced + 2 >= capacity) {
                    full = true;
                    break;
                }
                destination[produced] = char16_t(0xDBC0);
                destination[produced + 1] = char16_t(0xDC00 + p[i]);
            }
            produced += 2;
        }
        if (full) {
            break;
        }
        p += taken;
    }
    if (destination && produced < capacity) {
        destination[produced] = 0;
    }
    return produced;
}

int wideToUtf8(const char16_t* source, char* destination, int capacity) {
    if (!source) {
        if (destination && capacity > 0) {
            destination[0] = 0;
        }
        return 0;
    }
    const char16_t* s = source;
    int produced = 0;
    while (*s) {
        if (destination && produced >= capacity) {
            break;
        }
        uint32_t value = *s;
        int consumed = 1;
        // s[1] is at worst the terminator, since *s is not zero. A surrogate without its partner
        // falls through and is encoded as three bytes of its own.
        if (value >= 0xD800 && value <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            value = 0x10000 + ((value - 0xD800) << 10) + (uint32_t(s[1]) - 0xDC00);
            consumed = 2;
        }
        // An escape yields its low byte alone, so 0x1000E2 becomes the single byte 0xE2.
        if (value <= 0x7F || (value >= kEscapeBase && value <= kEscapeLast)) {
            if (destination) {
                destination[produced] = char(value & 0xFF);
            }
            ++produced;
        } else {
            const int continuation = value <= 0x7FF ? 1 : value <= 0xFFFF ? 2 : 3;
            if (destination) {
                // The whole sequence must fit, but unlike the pairs in utf8ToWide it may end
                // exactly at the capacity, leaving no terminator.
                if (produced + continuation >= capacity) {
                    break;
                }
                static constexpr unsigned char kLeadMarks[4] = {0, 0xC0, 0xE0, 0xF0};
                destination[produced] =
                    char(kLeadMarks[continuation] | (value >> (6 * continuation)));
                // Each following byte takes the next six bits, highest first: 0x20AC becomes 0xE2
                // 0x82 0xAC.
                for (int i = 1; i <= continuation; ++i) {
                    destination[produced + i] =
                        char(0x80 | ((value >> (6 * (continuation - i))) & 0x3F));
                }
            }
            produced += 1 + continuation;
        }
        s += consumed;
    }
    if (destination && produced < capacity) {
        destination[produced] = 0;
    }
    return produced;
}

// The constructors borrow the caller's text without copying it, so it must outlive this object.
// Stored lengths include the terminator.
Utf8WideString::Utf8WideString(const char* text) : m_utf8(text) {
    if (text) {
        m_utf8Length = int32_t(std::strlen(text) + 1);
    }
}

Utf8WideString::Utf8WideString(const CharString& text) : m_utf8(text.ptr()) {
    if (m_utf8) {
        m_utf8Length = int32_t(text.length() + 1);
    }
}

Utf8WideString::Utf8WideString(const char16_t* text) : m_wide(text) {
    if (text) {
        m_wideLength = int32_t(std::char_traits<char16_t>::length(text) + 1);
    }
}

Utf8WideString::~Utf8WideString() {
    delete[] m_ownedUtf8;
    delete[] m_ownedWide;
}

// Converts on the first call and keeps the result. If the allocation fails it returns null and
// stores nothing, so a later call tries again. A converted text belongs to this object and dies
// with it.
const char16_t* Utf8WideString::getWide() {
    if (!m_wide && m_utf8) {
        const int count = utf8ToWide(m_utf8, nullptr, 0);
        m_ownedWide = new (std::nothrow) char16_t[size_t(count) + 1];
        if (m_ownedWide) {
            utf8ToWide(m_utf8, m_ownedWide, count + 1);
            m_wide = m_ownedWide;
            m_wideLength = count + 1;
        }
    }
    return m_wide;
}

const char* Utf8WideString::getUtf8() {
    if (!m_utf8 && m_wide) {
        const int count = wideToUtf8(m_wide, nullptr, 0);
        m_ownedUtf8 = new (std::nothrow) char[size_t(count) + 1];
        if (m_ownedUtf8) {
            wideToUtf8(m_wide, m_ownedUtf8, count + 1);
            m_utf8 = m_ownedUtf8;
            m_utf8Length = count + 1;
        }
    }
    return m_utf8;
}

CharString Utf8WideString::toCharString() {
    return CharString(getUtf8());
}

FILE* fopenUtf8(const char* name, const char* mode) {
    return KovaOS::openCFile(name, mode);
}

bool fileExistsUtf8(const char* path) {
    return KovaOS::getFileAttributes(path) != KovaOS::INVALID_FILE_ATTRIBUTES;
}

MultiByteToWide::MultiByteToWide(const char* source, uint32_t codePage)
    : m_source(source), m_codePage(codePage) {
    m_inline[0] = 0;
    int units = 0; // with the terminator; 0: the conversion has nothing to give
    // Code pages 65001 and 0 are both read as UTF-8; for any other, or a null source, units stays
    // 0 and the text is the empty inline buffer.
    if (m_source && (m_codePage == 65001 || m_codePage == 0))
        units = utf8ToWide(m_source, nullptr, 0) + 1;
    if (units <= kInlineUnits) {
        m_text = m_inline;
    } else {
        // If this fails, m_text stays null and the constructor returns without converting.
        m_text = static_cast<char16_t*>(std::calloc(size_t(units), sizeof(char16_t)));
        if (!m_text)
            return;
    }
    if (units > 0)
        utf8ToWide(m_source, m_text, units);
}

MultiByteToWide::~MultiByteToWide() {
    // The inline buffer is part of the object and must not reach free.
    if (onHeap())
        std::free(m_text);
}

} // namespace KUtils
