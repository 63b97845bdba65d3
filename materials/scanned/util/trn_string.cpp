/*
 * Keeps a text and its header in one heap block and edits it in place while it fits. Functions
 * that may need more room compare the capacity with the length they need and get a larger block
 * from newBlock, through growTo or, when formatting, directly. Edits write the terminator and the
 * header's length together. They do not refresh the UTF-16 copy, which moves along with the header
 * until wstr or the destructor frees it.
 */
#include "materials/scanned/util/trn_string.h"

#include "core/memory.h"
#include "core/text_encoding.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace KovaScan {

namespace {

constexpr int64_t kHeaderBytes = sizeof(TrnString::Header);

// The block for n characters; its capacity is the size minus the header and the terminator.
int64_t blockBytes(int64_t n) {
    // The 25 is the header, the terminator and 8 spare bytes; the shift adds about an eighth. For
    // n = 100 that is 100 + 14 + 25 = 139 bytes, capacity 122. The capacity exceeds n by at least
    // 10, so a new block always passes the callers' strict test.
    return n + ((n + 17) >> 3) + 25;
}

// The block for n characters, header cleared; throws ExceptionMsg when it cannot be had.
char* newBlock(int64_t n) {
    const int64_t bytes = blockBytes(n);
    // Refuses what the 32-bit capacity cannot express before allocating. The code below counts on
    // this call not returning.
    if (n < 0 || bytes - 17 > INT32_MAX) {
        KUtils::reportAllocationFailure(n < 0 ? SIZE_MAX : size_t(bytes));
    }
    char* block = new char[size_t(bytes)];
    auto* header = reinterpret_cast<TrnString::Header*>(block);
    *header = TrnString::Header{int32_t(bytes - 17), 0, nullptr};
    block[kHeaderBytes] = 0;
    return block + kHeaderBytes;
}

void freeBlock(char* text) {
    delete[](text - kHeaderBytes);
}

} // namespace

TrnString::TrnString() : m_text(newBlock(0)) {}

// Sized for the other's text, not its capacity, and without its UTF-16 copy.
TrnString::TrnString(const TrnString& other) : m_text(newBlock(other.length())) {
    std::memcpy(m_text, other.m_text, size_t(other.length()) + 1);
    header()->length = other.length();
}

// assign reads the header and may free the old block, so an empty one must exist first.
TrnString::TrnString(const char* text) : m_text(newBlock(0)) {
    assign(text);
}

TrnString::TrnString(const char16_t* wide) : m_text(newBlock(0)) {
    assignWide(wide);
}

TrnString::~TrnString() {
    // The pointer to the UTF-16 copy lives in the block, so the copy has to go first.
    freeWide();
    freeBlock(m_text);
}

TrnString& TrnString::operator=(const TrnString& other) {
    if (this != &other) {
        assign(other.m_text);
    }
    return *this;
}

void TrnString::freeWide() {
    delete[] header()->wide;
    header()->wide = nullptr;
}

// Allocates before touching the string, so a refused size leaves it whole. The UTF-16 copy passes
// to the new header and must not be freed with the old block.
void TrnString::growTo(int64_t n) {
    char* fresh = newBlock(n);
    // Saved because the old header is about to be copied over the new one.
    const int32_t capacity = reinterpret_cast<Header*>(fresh)[-1].capacity;
    // The old header (length and the UTF-16 copy) and the text with its terminator.
    std::memcpy(fresh - kHeaderBytes, m_text - kHeaderBytes, size_t(kHeaderBytes) + length() + 1);
    reinterpret_cast<Header*>(fresh)[-1].capacity = capacity;
    freeBlock(m_text);
    m_text = fresh;
}

void TrnString::reserve(int n) {
    // Equal is not enough: reserve(10) on an empty string of capacity 10 grows it to 21.
    if (capacity() > n) {
        return;
    }
    growTo(n);
}

void TrnString::assign(const char* text) {
    if (text == m_text) {
        return;
    }
    if (!text) {
        m_text[0] = 0;
        header()->length = 0;
        return;
    }
    const int64_t n = int64_t(std::strlen(text));
    // Must come before the growth below, which would free the block that text points into. The
    // upper bound takes in the terminator, whose address gives an empty text.
    if (text > m_text && text <= m_text + length()) {
        // A tail of the own text: shorter than the text, so it fits where it is.
        std::memmove(m_text, text, size_t(n) + 1);
        header()->length = int32_t(n);
        return;
    }
    if (capacity() <= n) {
        growTo(n);
    }
    std::memcpy(m_text, text, size_t(n) + 1);
    header()->length = int32_t(n);
}

void TrnString::assignWide(const char16_t* wide) {
    if (!wide) {
        assign(nullptr);
        return;
    }
    // Without a buffer this call only measures. wide may be the string's own wstr() copy, since
    // growing does not free it.
    const int64_t n = KUtils::wideToUtf8(wide, nullptr, 0);
    if (capacity() <= n + 2) {
        growTo(n + 2);
    }
    KUtils::wideToUtf8(wide, m_text, int(n + 2));
    m_text[n] = 0;
    header()->length = int32_t(std::strlen(m_text));
}

void TrnString::append(const char* text) {
    if (!text || !*text) {
        return;
    }
    const int64_t n = int64_t(std::strlen(text));
    const int64_t old = length();
    const bool own = text >= m_text && text <= m_text + old;
    const int64_t offset = own ? text - m_text : 0;
    if (capacity() <= old + n) {
        // The own text moves with the block: read it from there.
        growTo(old + n);
    }
    std::memmove(m_text + old, own ? m_text + offset : text, size_t(n));
    // Written separately: when the own text is appended, its terminator has just been overwritten
    // by the first character copied.
    m_text[old + n] = 0;
    header()->length = int32_t(old + n);
}

void TrnString::appendString(const TrnString& other) {
    append(other.m_text);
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
    // vsnprintf uses up its argument list, so the measuring pass works on a copy.
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
        return;
    }
    // The arguments may point into the own text: print beside it, never over it.
    if (capacity() <= n) {
        char* fresh = newBlock(n);
        std::vsnprintf(fresh, size_t(n) + 1, format, args);
        Header* h = reinterpret_cast<Header*>(fresh) - 1;
        h->length = n;
        // Handing the UTF-16 copy over keeps a pointer from wstr valid after the old block is
        // freed.
        h->wide = header()->wide;
        header()->wide = nullptr;
        freeBlock(m_text);
        m_text = fresh;
        return;
    }
    std::unique_ptr<char[]> printed(new char[size_t(n) + 1]);
    std::vsnprintf(printed.get(), size_t(n) + 1, format, args);
    std::memcpy(m_text, printed.get(), size_t(n) + 1);
    header()->length = n;
}

int TrnString::replace(const char* pattern, const char* replacement) {
    if (!pattern || !*pattern || !replacement) {
        return 0;
    }
    const int64_t p = int64_t(std::strlen(pattern));
    const int64_t r = int64_t(std::strlen(replacement));
    int found = 0;
    // Steps over the whole match, as the copying loop does, so both find the same ones: "aa" in
    // "aaaa" counts 2, not 3.
    for (const char* at = std::strstr(m_text, pattern); at; at = std::strstr(at + p, pattern)) {
        ++found;
    }
    if (found == 0) {
        return 0;
    }
    // Replacing "." by "::" in "a.b.c" gives 5 + 2 * (2 - 1) = 7. The sum is 64-bit so that the
    // check can see a result too long for the header.
    const int64_t total = int64_t(length()) + int64_t(found) * (r - p);
    if (total > INT32_MAX) {
        KUtils::reportAllocationFailure(size_t(total));
    }
    // Built in a second string, so pattern and replacement may point into this one's text.
    TrnString out;
    out.reserve(int(total));
    char* to = out.m_text;
    const char* from = m_text;
    for (const char* at = std::strstr(from, pattern); at; at = std::strstr(from, pattern)) {
        std::memcpy(to, from, size_t(at - from));
        to += at - from;
        std::memcpy(to, replacement, size_t(r));
        to += r;
        from = at + p;
    }
    const size_t rest = std::strlen(from);
    std::memcpy(to, from, rest + 1);
    out.header()->length = int32_t(total);
    assign(out.m_text);
    return found;
}

void TrnString::truncate(int n) {
    if (n < 0) {
        n = 0;
    }
    if (n < length()) {
        m_text[n] = 0;
        header()->length = n;
    }
}

int TrnString::updateLength(int n) {
    if (n == -1) {
        // For text written through data(). The search stops at the capacity, so the terminator
        // falls at the latest on the block's last byte.
        n = int(strnlen(m_text, size_t(capacity())));
    } else if (n < 0) {
        n = 0;
    } else if (n > capacity()) {
        n = capacity();
    }
    m_text[n] = 0;
    header()->length = n;
    return n;
}

void TrnString::cutAtLast(char ch) {
    // Searches length() bytes, without the terminator. Cutting "a.b.c" at '.' finds index 3 and
    // leaves "a.b".
    const void* at = memrchr(m_text, static_cast<unsigned char>(ch), size_t(length()));
    if (at) {
        const int i = int(static_cast<const char*>(at) - m_text);
        m_text[i] = 0;
        header()->length = i;
    }
}

const char16_t* TrnString::wstr() {
    // Also clears the header's pointer, so the old copy is not freed twice if the allocation below
    // throws.
    freeWide();
    const int n = KUtils::utf8ToWide(m_text, nullptr, 0);
    auto* wide = new char16_t[size_t(n) + 1];
    KUtils::utf8ToWide(m_text, wide, n + 1);
    wide[n] = 0;
    header()->wide = wide;
    return wide;
}

TrnString operator+(const TrnString& a, const TrnString& b) {
    // Appends to a copy, so a and b may be the same string.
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

} // namespace KovaScan
