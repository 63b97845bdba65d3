/*
 * Builds text in one growing, zero-terminated buffer that the builder either owns or borrows from
 * the caller, and splits text into tables of strings. The append calls make room through reserve,
 * write at m_length, then move the length and the terminator; appendFormatV tries the free space
 * first. Capacity includes the terminator, so callers ask reserve for length + 1. Outgrowing a
 * borrowed buffer moves the text to an owned one, and the kExternal flag decides whether freeMem
 * deletes.
 */
#include "core/string_builder.h"

#include "core/base64.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace KUtils {

namespace {

constexpr int64_t kMinBlock = 16;
constexpr int64_t kMaxBlock = int64_t(1) << 30;

// Rounds up to a multiple of block: with block 16, 17 gives 32 and 16 stays 16. The block must be
// positive, which the constructors ensure.
int64_t roundUp(int64_t size, int64_t block) {
    return (size + block - 1) / block * block;
}

} // namespace

// Writes digits from the lowest up and then reverses them. Only base 10 gets a minus sign; -255 in
// base 16 gives FF. A base outside 2 to 16 gives empty text. When the room runs out the low digits
// are kept: 1234 with capacity 3 gives 34.
char* intToText(int64_t value, char* destination, int base, int capacity) {
    if (!destination || capacity <= 0) {
        return destination;
    }
    if (base < 2 || base > 16) {
        destination[0] = 0;
        return destination;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    int n = 0;
    if (value == 0) {
        // Zero needs its own case, as the digit loop would write nothing for it.
        if (capacity > 1) {
            destination[n++] = '0';
        }
    } else {
        // Digits of each remainder's magnitude, so the most negative value needs no negation.
        int64_t rest = value;
        while (rest != 0 && n < capacity - 1) {
            // In C++ the remainder takes the sign of the dividend: -37 yields -7, then -3, so the
            // buffer holds 73- before the reversal.
            const int64_t remainder = rest % base;
            destination[n++] = kDigits[remainder < 0 ? -remainder : remainder];
            rest /= base;
        }
        if (value < 0 && base == 10 && n < capacity - 1) {
            destination[n++] = '-';
        }
    }
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const char c = destination[i];
        destination[i] = destination[j];
        destination[j] = c;
    }
    destination[n] = 0;
    return destination;
}

// Growth of 1 or less is stored as 0, which turns proportional growth off and leaves only rounding
// to whole blocks.
StringBuilder::StringBuilder(int64_t blockSize, float growth)
    : m_blockSize(blockSize < kMinBlock   ? kMinBlock
                  : blockSize > kMaxBlock ? kMaxBlock
                                          : blockSize),
      m_growth(growth > 1.0f ? (growth > 1024.0f ? 1024.0f : growth) : 0.0f) {}

StringBuilder::StringBuilder(char* buffer, int64_t capacity, int flags)
    : m_blockSize(1024), m_growth(0.0f), m_flags(flags | kExternal), m_capacity(capacity),
      m_buffer(buffer) {
    // Without a usable buffer the flags are cleared too, so the builder starts as an empty owning
    // one and allocates on first use.
    if (!m_buffer || m_capacity <= 0) {
        m_buffer = nullptr;
        m_capacity = 0;
        m_flags = 0;
        return;
    }
    // The scan is bounded by the capacity. If no terminator is found, the last character gives way
    // to one: 8 characters in a buffer of 8 become 7.
    if (flags & kKeepText) {
        m_length = int64_t(strnlen(m_buffer, size_t(m_capacity)));
        if (m_length >= m_capacity) {
            m_length = m_capacity - 1;
        }
    }
    m_buffer[m_length] = 0;
}

StringBuilder::~StringBuilder() {
    freeMem();
}

// A borrowed buffer is left to its owner. Clearing the flags as well means that a buffer allocated
// later is owned and will be deleted.
void StringBuilder::freeMem() {
    if (!(m_flags & kExternal)) {
        delete[] m_buffer;
    }
    m_buffer = nullptr;
    m_flags = 0;
    m_capacity = 0;
    m_length = 0;
}

// Grows to whole blocks and never shrinks. With block 1024, growth 1.5 and capacity 4096, a
// request for 4097 rounds to 5120, but the grown size 6144 is larger and wins.
void StringBuilder::reserve(int64_t size) {
    if (m_buffer && size <= m_capacity) {
        return;
    }
    int64_t capacity = roundUp(size < 1 ? 1 : size, m_blockSize);
    if (m_growth > 1.0f) {
        const auto grown = int64_t(double(m_capacity) * double(m_growth));
        if (grown > capacity) {
            capacity = roundUp(grown, m_blockSize);
        }
    }
    char* fresh = new char[size_t(capacity)];
    if (m_buffer) {
        std::memcpy(fresh, m_buffer, size_t(m_length) + 1);
        // The text now lives in an owned buffer, so kExternal must go; otherwise freeMem would
        // never delete it. The caller's buffer is not freed.
        if (m_flags & kExternal) {
            m_flags &= ~(kExternal | kKeepText);
        } else {
            delete[] m_buffer;
        }
    } else {
        fresh[0] = 0;
        m_length = 0;
    }
    m_buffer = fresh;
    m_capacity = capacity;
}

// Only ever shortens the text; a larger n at most reserves room. A negative n drops characters
// from the end: with length 10, -3 leaves 7 and -12 leaves 0.
void StringBuilder::setLength(int64_t n) {
    if (n > m_capacity || (!m_buffer && n > 0)) {
        reserve(n);
    }
    if (n < 0) {
        n = -n < m_length ? n + m_length : 0;
    }
    if (m_buffer && n < m_length) {
        m_length = n;
        m_buffer[n] = '\0';
    }
}

// A zero character is refused because it would end the text early.
StringBuilder& StringBuilder::appendRepeated(char c, int64_t n) {
    if (c == 0 || n <= 0) {
        return *this;
    }
    reserve(m_length + n + 1);
    std::memset(m_buffer + m_length, c, size_t(n));
    m_length += n;
    m_buffer[m_length] = 0;
    return *this;
}

// Base64 is handled first and returns, so the case and order flags affect hex output only.
StringBuilder& StringBuilder::appendBytes(const void* data, int64_t count, int flags) {
    if (!data || count < 1) {
        return *this;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (flags & kBytesBase64) {
        // The encoder takes an int count, so longer input is cut to that limit.
        count = std::min<int64_t>(count, 0x7FFFFFFF);
        const int64_t n = base64Length(count);
        reserve(m_length + n + 1);
        base64Encode(bytes, int(count), m_buffer + m_length, '+', '/', '=');
        m_length += n;
        m_buffer[m_length] = 0;
        return *this;
    }
    const char* digits = (flags & kBytesUpper) ? "0123456789ABCDEF" : "0123456789abcdef";
    reserve(m_length + 2 * count + 1);
    char* out = m_buffer + m_length;
    for (int64_t i = 0; i < count; ++i) {
        // Reversal changes the order of the bytes, not of the two digits within one: bytes 01 02
        // give 0201.
        const unsigned char b = bytes[(flags & kBytesReversed) ? count - 1 - i : i];
        *out++ = digits[b >> 4];
        *out++ = digits[b & 15];
    }
    m_length += 2 * count;
    m_buffer[m_length] = 0;
    return *this;
}

StringBuilder& StringBuilder::append(const char* text) {
    if (!text || !*text) {
        return *this;
    }
    return append(text, int64_t(std::strlen(text)));
}

StringBuilder& StringBuilder::append(const char* text, int64_t length) {
    if (!text || length <= 0) {
        return *this;
    }
    if (!m_buffer || m_capacity < m_length + length + 1) {
        reserve(m_length + length + 1);
    }
    std::memmove(m_buffer + m_length, text, size_t(length));
    m_length += length;
    m_buffer[m_length] = 0;
    return *this;
}

StringBuilder& StringBuilder::appendInt(int value, int base) {
    // The longest result is 32 binary digits plus the terminator, which fits in 34.
    char digits[34];
    return append(intToText(value, digits, base, int(sizeof digits)));
}

StringBuilder& StringBuilder::appendN(const char* text, int64_t n) {
    if (!text || n <= 0) {
        return *this;
    }
    // Stops at n or at the terminator, whichever comes first, so text needs no terminator within
    // its first n characters.
    return append(text, int64_t(strnlen(text, size_t(n))));
}

StringBuilder& StringBuilder::appendChar(char c) {
    return c ? append(&c, 1) : *this;
}

StringBuilder& StringBuilder::appendf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    appendFormatV(format, args);
    va_end(args);
    return *this;
}

// Formats straight into the free space and repeats after growing only if the result did not fit.
// Each vsnprintf call uses up its argument list, so every pass works on a copy.
StringBuilder& StringBuilder::appendFormatV(const char* format, va_list args) {
    if (!format || !*format) {
        return *this;
    }
    int needed;
    const int64_t free = m_capacity - m_length;
    if (m_buffer && free > 0) {
        va_list first;
        va_copy(first, args);
        needed = std::vsnprintf(m_buffer + m_length, size_t(free), format, first);
        va_end(first);
        // needed excludes the terminator, so it must be strictly below free: with 10 bytes free, a
        // 10-character result would lose its last character.
        if (needed >= 0 && needed < free) {
            m_length += needed;
            return *this;
        }
        m_buffer[m_length] = 0; // drop the partial text
    } else {
        va_list measure;
        va_copy(measure, args);
        needed = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
    }
    // A negative result is a formatting error; nothing is appended and the earlier text stays.
    if (needed >= 0) {
        reserve(m_length + needed + 1);
        va_list second;
        va_copy(second, args);
        std::vsnprintf(m_buffer + m_length, size_t(needed) + 1, format, second);
        va_end(second);
        m_length += needed;
    }
    return *this;
}

CharString StringBuilder::toCharString() const {
    return m_buffer ? CharString(m_buffer) : CharString();
}

// Returns the number of pieces added. Empty text or an empty delimiter set returns 0 before pieces
// is touched, so earlier entries stay even without kSplitAppend.
int splitText(const char* text, const char* delimiters, Table<CharString>& pieces, int flags) {
    if (!text || !*text || !delimiters || !*delimiters) {
        return 0;
    }
    bool isDelimiter[256] = {};
    for (const unsigned char* d = reinterpret_cast<const unsigned char*>(delimiters); *d; ++d) {
        isDelimiter[*d] = true;
    }
    Table<int, 32> positions;
    int length = 0;
    // Bytes are read as unsigned so that values from 128 up index the table correctly.
    for (const unsigned char* t = reinterpret_cast<const unsigned char*>(text); *t; ++t, ++length) {
        if (isDelimiter[*t]) {
            positions.append(length);
        }
    }
    if (!(flags & kSplitAppend)) {
        pieces.setCount(0);
    }
    const bool keepEmpty = flags & kSplitKeepEmpty;
    int added = 0;
    int start = 0;
    // Runs once more than there are delimiters, to take the piece after the last one. For a,,b
    // split at commas the ends are 1, 2 and 4, giving a, an empty piece and b; the empty one
    // counts only with kSplitKeepEmpty.
    for (int i = 0; i <= positions.count(); ++i) {
        const int end = i < positions.count() ? positions[i] : length;
        if (end > start) {
            CharString piece;
            piece.assignN(text + start, end - start);
            pieces.append(std::move(piece));
            ++added;
        } else if (keepEmpty) {
            pieces.append(CharString());
            ++added;
        }
        start = end + 1;
    }
    if (keepEmpty && (flags & kSplitAllocEmpty)) {
        // Walks the whole table, so with kSplitAppend it also covers empty entries from before
        // this call.
        for (CharString& piece : pieces) {
            if (piece.ptr() == nullptr || piece.isEmpty()) {
                piece = CharString("");
            }
        }
    }
    return added;
}

} // namespace KUtils
