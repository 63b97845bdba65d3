/*
 * Manages the text of a string object that is a single pointer, with capacity, length and a cached
 * UTF-16 copy in a header just before the text. Assigning and appending mostly end in assignBytes
 * and appendBytes, which also accept input taken from the string's own text. Room comes from
 * reserve, except that vformat builds its replacement block itself. A moved-from string points at
 * one shared block, so code about to write text or header fields first needs a block of its own,
 * which reserve(0) provides.
 */
#include "fluid/util/trn_string.h"

#include "core/memory.h"
#include "core/text_encoding.h"
#include "platform/kova/valloc.h"
#include "platform/os/file.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace TRNUtils {

namespace {

// The moved-from state: an empty text on a shared block of capacity 0 that is never written
// and never freed; the next write makes a block of its own.
struct EmptyBlock {
    TrnString::Header header;
    char nul;
};
EmptyBlock gEmpty = {{0, 0, nullptr}, 0};

// The NUL follows the header without padding, as a char needs no alignment, so header() finds the
// shared zeros by the same step back as in a heap block.
char* emptyText() {
    return &gEmpty.nul;
}

// The capacity for n characters, or -1 when it does not fit the header.
int64_t grownCapacity(int64_t n) {
    // Formed in 64 bits, so the sum can be checked before it is narrowed. At least two places stay
    // spare: 0 gives 2, and 100 gives 100 + 117 / 8 = 114.
    const int64_t c = n + (n + 17) / 8;
    return n < 0 || c > INT32_MAX ? -1 : c;
}

[[noreturn]] void tooLong(int64_t n) {
    KUtils::reportAllocationFailure(n > 0 ? size_t(n) : SIZE_MAX);
}

// Header and text are left uninitialised for the caller to fill. The extra byte is the NUL's,
// which the capacity does not count.
char* newBlock(int32_t capacity) {
    char* block = new char[sizeof(TrnString::Header) + size_t(capacity) + 1];
    return block + sizeof(TrnString::Header);
}

// Leaves the wide copy alone, although its pointer is lost with the header. Callers first free it,
// as the destructor does, or carry the pointer over, as vformat does.
void freeBlock(char* text) {
    if (text != emptyText()) {
        delete[](text - sizeof(TrnString::Header));
    }
}

int64_t boundedLength(const char* s, int64_t n) {
    const void* nul = std::memchr(s, 0, size_t(n));
    return nul ? static_cast<const char*>(nul) - s : n;
}

} // namespace

TrnString::TrnString() : m_text(emptyText()) {
    reserve(0);
}

TrnString::TrnString(const TrnString& other) : m_text(emptyText()) {
    // Has to come before assignBytes: if other is moved-from, both would point at the shared
    // block, the source would look like this string's own text, and the copy made for that case
    // would recurse without end.
    reserve(other.length());
    assignBytes(other.m_text, other.length());
}

TrnString::TrnString(TrnString&& other) noexcept : m_text(other.m_text) {
    other.m_text = emptyText();
}

TrnString::TrnString(const char* text) : m_text(emptyText()) {
    reserve(0);
    assign(text);
}

TrnString::TrnString(const char16_t* wide) : m_text(emptyText()) {
    reserve(0);
    assignWide(wide);
}

TrnString TrnString::formatted(const char* format, ...) {
    TrnString s;
    va_list args;
    va_start(args, format);
    s.vformat(format, args);
    va_end(args);
    return s;
}

TrnString::~TrnString() {
    freeWide();
    freeBlock(m_text);
}

TrnString& TrnString::operator=(const TrnString& other) {
    if (this != &other) {
        assignBytes(other.m_text, other.length());
    }
    return *this;
}

TrnString& TrnString::operator=(TrnString&& other) noexcept {
    // Other receives the former block and frees it later, so after this it holds the old text and
    // is not necessarily empty.
    std::swap(m_text, other.m_text);
    return *this;
}

bool TrnString::hasOwnBlock() const {
    return m_text != emptyText();
}

bool TrnString::aliases(const char* p) const {
    return p >= m_text && p <= m_text + capacity();
}

void TrnString::freeWide() {
    if (hasOwnBlock()) {
        delete[] header()->wide;
        header()->wide = nullptr;
    }
}

void TrnString::reserve(int n) {
    // The shared block does not pass this test, so even reserve(0) yields a writable block. A
    // request equal to the capacity grows too: with capacity 2, asking for 2 gives 2 + 19 / 8 = 4.
    if (hasOwnBlock() && n < capacity()) {
        return;
    }
    const int64_t c = grownCapacity(n < 0 ? 0 : n);
    if (c < 0) {
        tooLong(n);
    }
    if (hasOwnBlock()) {
        // Header and text with its NUL carry over: length, text and the wide copy. The core's
        // operators are vmalloc and vfree, so the block may grow in place; on failure the old
        // one stays.
        void* old = m_text - sizeof(Header);
        void* grown = KUtils::vrealloc(old, sizeof(Header) + size_t(c) + 1);
        if (!grown) {
            KUtils::reportAllocationFailure(sizeof(Header) + size_t(c) + 1);
        }
        // The block may have moved, so earlier results of c_str() and data() must not be used from
        // here on.
        m_text = static_cast<char*>(grown) + sizeof(Header);
        header()->capacity = int32_t(c);
        return;
    }
    char* fresh = newBlock(int32_t(c));
    Header* h = reinterpret_cast<Header*>(fresh) - 1;
    *h = Header{int32_t(c), 0, nullptr};
    fresh[0] = 0;
    m_text = fresh;
}

void TrnString::assignBytes(const char* bytes, int64_t n) {
    // Growing may move the block and the ranges may overlap, so a source inside this string is
    // read from a copy at the same offset. Assigning c_str() + 2 of "abcd" reads "cd" there.
    if (aliases(bytes)) {
        const TrnString copy(*this);
        assignBytes(copy.m_text + (bytes - m_text), n);
        return;
    }
    n = bytes ? boundedLength(bytes, n) : 0;
    if (n > INT32_MAX) {
        tooLong(n);
    }
    reserve(int(n));
    if (n > 0) {
        std::memcpy(m_text, bytes, size_t(n));
    }
    m_text[n] = 0;
    header()->length = int32_t(n);
}

void TrnString::appendBytes(const char* bytes, int64_t n) {
    if (!bytes || n <= 0) {
        return;
    }
    // Appending a string to itself would otherwise read from a block that reserve may have
    // released.
    if (aliases(bytes)) {
        const TrnString copy(*this);
        appendBytes(copy.m_text + (bytes - m_text), n);
        return;
    }
    n = boundedLength(bytes, n);
    // 64 bits keep the sum from wrapping, so a total that is too large is refused while the text
    // is still unchanged.
    const int64_t total = int64_t(length()) + n;
    if (total > INT32_MAX) {
        tooLong(total);
    }
    reserve(int(total));
    std::memcpy(m_text + length(), bytes, size_t(n));
    m_text[total] = 0;
    header()->length = int32_t(total);
}

void TrnString::assign(const char* text) {
    assignBytes(text, text ? int64_t(std::strlen(text)) : 0);
}

void TrnString::append(const char* text) {
    if (text) {
        appendBytes(text, int64_t(std::strlen(text)));
    }
}

void TrnString::appendString(const TrnString& other) {
    appendBytes(other.m_text, other.length());
}

void TrnString::appendCharSlow(char c) {
    const int n = length();
    // Tested before n + 1 is formed as an int, which would overflow.
    if (n == INT32_MAX) {
        tooLong(int64_t(n) + 1);
    }
    reserve(n + 1);
    m_text[n] = c;
    m_text[n + 1] = 0;
    header()->length = n + 1;
}

namespace {

// UTF-16 to UTF-8 in a temporary buffer of the converted size.
std::string narrow(const char16_t* wide) {
    if (!wide) {
        return std::string();
    }
    // The first call only measures. The count excludes the NUL, hence the extra byte for the
    // second call and the resize that drops it.
    const int n = KUtils::wideToUtf8(wide, nullptr, 0);
    std::string out(size_t(n) + 1, '\0');
    KUtils::wideToUtf8(wide, out.data(), n + 1);
    out.resize(size_t(n));
    return out;
}

} // namespace

void TrnString::assignWide(const char16_t* wide) {
    const std::string s = narrow(wide);
    assignBytes(s.data(), int64_t(s.size()));
}

void TrnString::appendWide(const char16_t* wide) {
    const std::string s = narrow(wide);
    appendBytes(s.data(), int64_t(s.size()));
}

bool TrnString::operator==(const char* s) const {
    if (!s) {
        return length() == 0;
    }
    // strcmp stops at the first NUL, so the length test is what tells a text with embedded NULs,
    // as loadFile can leave, from its first part.
    return std::strcmp(m_text, s) == 0 && int64_t(std::strlen(s)) == length();
}

const char16_t* TrnString::wstr() {
    // The wide pointer is stored in the header, which must not be the shared one.
    if (!hasOwnBlock()) {
        reserve(0);
    }
    // Also nulls the pointer, so if the allocation below throws, the header does not keep a freed
    // address.
    freeWide();
    const int n = KUtils::utf8ToWide(m_text, nullptr, 0);
    auto* wide = new char16_t[size_t(n) + 1];
    KUtils::utf8ToWide(m_text, wide, n + 1);
    wide[n] = 0;
    header()->wide = wide;
    return wide;
}

int TrnString::updateLength(int n) {
    if (!hasOwnBlock()) {
        reserve(0);
    }
    // Measuring relies on a NUL already standing inside the block.
    if (n == -1) {
        n = int(std::strlen(m_text));
    }
    m_text[n] = 0;
    header()->length = n;
    return n;
}

void TrnString::truncate(int n) {
    if (n < length()) {
        const int to = n < 0 ? 0 : n;
        m_text[to] = 0;
        header()->length = to;
    }
}

void TrnString::chop() {
    if (length() > 0) {
        truncate(length() - 1);
    }
}

char TrnString::lastChar() const {
    return length() > 0 ? m_text[length() - 1] : 0;
}

int TrnString::findChar(char c, int start) const {
    if (start < 0) {
        start = 0;
    }
    for (int i = start; i < length(); ++i) {
        if (m_text[i] == c) {
            return i;
        }
    }
    return -1;
}

int TrnString::findLastChar(char c) const {
    for (int i = length() - 1; i >= 0; --i) {
        if (m_text[i] == c) {
            return i;
        }
    }
    return -1;
}

int TrnString::find(const char* s, int start) const {
    if (!s) {
        return -1;
    }
    if (start < 0) {
        start = 0;
    }
    const int64_t n = int64_t(std::strlen(s));
    if (start > length()) {
        return -1;
    }
    if (n == 0) {
        return start;
    }
    // The sum is 64-bit so that it cannot wrap, and the bound keeps memcmp within the text.
    for (int64_t i = start; i + n <= length(); ++i) {
        if (std::memcmp(m_text + i, s, size_t(n)) == 0) {
            return int(i);
        }
    }
    return -1;
}

TrnString TrnString::substr(int pos, int n) const {
    TrnString out;
    if (pos < 0) {
        pos = 0;
    }
    // mid passes INT32_MAX as n, so the end is formed in 64 bits and then cut to the length. A
    // negative pos has become 0 without shortening n; a negative n puts the end before pos and
    // gives an empty result.
    const int64_t end = int64_t(pos) + n < length() ? int64_t(pos) + n : length();
    if (pos < length() && end > pos) {
        out.assignBytes(m_text + pos, end - pos);
    }
    return out;
}

TrnString TrnString::left(int n) const {
    return n <= 0 ? TrnString() : substr(0, n);
}

TrnString TrnString::mid(int pos) const {
    return substr(pos, INT32_MAX);
}

TrnString TrnString::right(int n) const {
    if (n <= 0) {
        return TrnString();
    }
    const int k = n < length() ? n : length();
    return substr(length() - k, k);
}

// Equal lengths are overwritten in place. Otherwise one pass counts the matches, so an oversized
// result is refused before the text changes, and a second pass builds the result in a separate
// buffer. An empty from answers 0.
int TrnString::replace(const char* from, const char* to) {
    if (!from || !*from || !to) {
        return 0;
    }
    const int64_t nf = int64_t(std::strlen(from));
    const int64_t nt = int64_t(std::strlen(to));
    const int64_t len = length();
    if (nf == nt) {
        int count = 0;
        for (int64_t i = 0; i + nf <= len;) {
            if (std::memcmp(m_text + i, from, size_t(nf)) == 0) {
                std::memcpy(m_text + i, to, size_t(nt));
                ++count;
                // Stepping over the whole match prevents overlaps: "aa" is found once in "aaa".
                i += nf;
            } else {
                ++i;
            }
        }
        return count;
    }
    int64_t count = 0;
    for (int64_t i = 0; i + nf <= len;) {
        if (std::memcmp(m_text + i, from, size_t(nf)) == 0) {
            ++count;
            i += nf;
        } else {
            ++i;
        }
    }
    if (count == 0) {
        return 0;
    }
    // Replacing "-" by "::" in "a-b-c" gives 5 + (2 - 1) * 2 = 7.
    const int64_t total = len + (nt - nf) * count;
    if (total > INT32_MAX || grownCapacity(total) < 0) {
        tooLong(total);
    }
    std::string built;
    built.reserve(size_t(total));
    for (int64_t i = 0; i < len;) {
        if (i + nf <= len && std::memcmp(m_text + i, from, size_t(nf)) == 0) {
            built.append(to, size_t(nt));
            i += nf;
        } else {
            built.push_back(m_text[i]);
            ++i;
        }
    }
    assignBytes(built.data(), int64_t(built.size()));
    return int(count);
}

void TrnString::toLower() {
    for (int i = 0; i < length(); ++i) {
        // The bytes of multi-byte UTF-8 characters lie outside this range and stay as they are.
        if (m_text[i] >= 'A' && m_text[i] <= 'Z') {
            m_text[i] = char(m_text[i] - 'A' + 'a');
        }
    }
}

void TrnString::trimLeft() {
    int n = 0;
    while (n < length() && isBlank(m_text[n])) {
        ++n;
    }
    if (n > 0) {
        // The extra byte brings the NUL along.
        std::memmove(m_text, m_text + n, size_t(length() - n) + 1);
        header()->length -= n;
    }
}

void TrnString::trimRight() {
    int n = length();
    while (n > 0 && isBlank(m_text[n - 1])) {
        --n;
    }
    truncate(n);
}

void TrnString::format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vformat(format, args);
    va_end(args);
}

void TrnString::vformat(const char* format, va_list args) {
    if (!format) {
        return;
    }
    va_list measure;
    // Measuring uses up a va_list, and args is still needed for the printing.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
        updateLength(-1);
        return;
    }
    if (hasOwnBlock() && n < capacity()) {
        std::vsnprintf(m_text, size_t(n) + 1, format, args);
        header()->length = n;
        return;
    }
    // Printed into the new block while the old one still holds what the arguments may point
    // to.
    const int64_t c = grownCapacity(n);
    if (c < 0) {
        tooLong(n);
    }
    char* fresh = newBlock(int32_t(c));
    std::vsnprintf(fresh, size_t(n) + 1, format, args);
    Header* h = reinterpret_cast<Header*>(fresh) - 1;
    *h = Header{int32_t(c), n, hasOwnBlock() ? header()->wide : nullptr};
    // The new header has already taken over the wide pointer, so only the block goes and a result
    // of wstr() stays valid.
    freeBlock(m_text);
    m_text = fresh;
}

bool TrnString::readFromFile(FILE* file) {
    unsigned char prefix[4];
    if (!file || std::fread(prefix, 1, 4, file) != 4) {
        return false;
    }
    // Assembled byte by byte, so the host's byte order does not matter; the unsigned casts keep
    // the shift by 24 from overflowing an int.
    const int32_t n = int32_t(uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 |
                              uint32_t(prefix[2]) << 16 | uint32_t(prefix[3]) << 24);
    if (n < 0) {
        return false;
    }
    // Never more than the file still holds, whatever the count says; a stream that cannot
    // tell is read in chunks as the bytes arrive.
    int64_t wanted = n;
    const off_t here = ftello(file);
    if (here >= 0 && fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ftello(file);
        fseeko(file, here, SEEK_SET);
        if (end >= here && end - here < wanted) {
            wanted = end - here;
        }
    }
    constexpr int64_t kChunk = 1 << 20;
    // Empties the string and gives it a block of its own, even when the loop has nothing to read.
    assignBytes("", 0);
    int64_t got = 0;
    while (got < wanted) {
        const int64_t step = wanted - got < kChunk ? wanted - got : kChunk;
        reserve(int(got + step));
        const size_t r = std::fread(m_text + got, 1, size_t(step), file);
        got += int64_t(r);
        // NUL and length are brought up to date after each chunk, so the string is whole if the
        // next reserve throws.
        m_text[got] = 0;
        header()->length = int32_t(got);
        if (int64_t(r) < step) {
            break;
        }
    }
    // With a count of 10 and 4 bytes left, those 4 become the text and the answer is false.
    return got == n;
}

bool TrnString::loadFile(const char* path) {
    FILE* f = KovaOS::openCFile(path, "rb");
    if (!f) {
        return false;
    }
    off_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0) {
        size = ftello(f);
        fseeko(f, 0, SEEK_SET);
    }
    // Asked here so that a file too large for the header answers false; reserve would throw.
    if (size < 0 || grownCapacity(size) < 0) {
        std::fclose(f);
        return false;
    }
    reserve(int(size));
    const size_t got = std::fread(m_text, 1, size_t(size), f);
    std::fclose(f);
    // The length follows the bytes that arrived, which a failed read can leave below size.
    m_text[got] = 0;
    header()->length = int32_t(got);
    return true;
}

TrnString operator+(const TrnString& a, const TrnString& b) {
    TrnString s(a);
    s.appendString(b);
    return s;
}

TrnString operator+(const char* a, const TrnString& b) {
    TrnString s(a);
    s.appendString(b);
    return s;
}

TrnString operator+(const TrnString& a, const char* b) {
    TrnString s(a);
    s.append(b);
    return s;
}

TrnArray<TrnString> makeStringList(const char* s0, const char* s1, const char* s2, const char* s3,
                                   const char* s4) {
    TrnArray<TrnString> list;
    // A null argument becomes an empty string and keeps its place in the list.
    for (const char* s : {s0, s1, s2, s3, s4}) {
        list.append(TrnString(s));
    }
    return list;
}

} // namespace TRNUtils
