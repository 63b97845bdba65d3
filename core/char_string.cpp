/*
 * Implements the copy-on-write string over counted CharStringData records, plus two bounded
 * C-string helpers. Methods that set or extend text get a large enough record from reserve, owned
 * by this string alone, and then copy into it. A source lying inside the string's own text goes
 * through a temporary string first, because reserve may move or drop the block it points into.
 * Each string holds one count on its record, and release gives it back, destroying the record with
 * the last one.
 */
#include "core/char_string.h"

#include "core/memory.h"

#include <cstring>

namespace KUtils {

int strcpyN(char* destination, const char* source, int size) {
    if (size <= 0) {
        return 0;
    }
    int copied = 0;
    // The bound is tested before the read, so at most size - 1 source characters are touched. With
    // "abc" and size 3 this copies "ab" and returns 3.
    while (copied < size - 1 && source[copied] != 0) {
        destination[copied] = source[copied];
        ++copied;
    }
    destination[copied] = 0;
    return copied + 1;
}

int strcatN(char* destination, const char* source, int size) {
    if (size <= 0) {
        return 0;
    }
    const void* end = std::memchr(destination, 0, size_t(size));
    if (!end) {
        return 0;
    }
    const int used = int(static_cast<const char*>(end) - destination);
    int appended = 0;
    // With "ab" in destination, source "cdefgh" and size 6, used is 2 and three characters fit:
    // the text becomes "abcde" and the result is 4.
    while (used + appended < size - 1 && source[appended] != 0) {
        destination[used + appended] = source[appended];
        ++appended;
    }
    destination[used + appended] = 0;
    return appended + 1;
}

namespace {

// A fresh record with a text block of m bytes; throws when either cannot be had.
CharStringData* newRecord(int m) {
    CharStringData* record = CharStringData::create(m);
    if (!record->text) {
        // The record has to go before the throw, or its block would stay allocated with no owner.
        record->destroy();
        reportAllocationFailure(size_t(m));
    }
    return record;
}

} // namespace

CharString::CharString(const char* text) {
    if (text) {
        const size_t n = std::strlen(text);
        m_data = newRecord(int(n + 1));
        std::memcpy(m_data->text, text, n + 1);
    }
}

CharString::CharString(const CharString& other) noexcept : m_data(other.m_data) {
    if (m_data) {
        ++m_data->refCount;
    }
}

CharString::CharString(CharString&& other) noexcept : m_data(other.m_data) {
    other.m_data = nullptr;
}

CharString& CharString::operator=(const CharString& other) noexcept {
    CharStringData* shared = other.m_data;
    // Counting up before release keeps a self-assigned sole record alive: the count goes 1, 2, 1.
    if (shared) {
        ++shared->refCount;
    }
    release();
    m_data = shared;
    return *this;
}

CharString& CharString::operator=(CharString&& other) noexcept {
    if (m_data != other.m_data) {
        release();
        m_data = other.m_data;
        other.m_data = nullptr;
    }
    return *this;
}

void CharString::release() noexcept {
    if (!m_data) {
        return;
    }
    CharStringData* record = m_data;
    m_data = nullptr;
    // The comparison sees the count from before the decrement, so 1 means this was the last owner.
    if (record->refCount-- == 1) {
        record->destroy();
    }
}

bool CharString::isOwnText(const char* text) const noexcept {
    if (!m_data || !m_data->text || !text) {
        return false;
    }
    const char* begin = m_data->text;
    // Compared as addresses: text may belong to an unrelated block.
    const auto address = reinterpret_cast<uintptr_t>(text);
    const auto first = reinterpret_cast<uintptr_t>(begin);
    // The upper bound is inclusive: a pointer to the terminator is own text too.
    return address >= first && address <= first + std::strlen(begin);
}

void CharString::reserve(int n, int keepText) {
    const int m = (n < 0 ? 0 : n) + 1;
    if (!m_data) {
        m_data = newRecord(m);
        return;
    }
    if (m_data->refCount < 2) {
        if (!m_data->resize(m)) {
            reportAllocationFailure(size_t(m));
        }
        // The old text may be longer than the block now is.
        m_data->text[m - 1] = 0;
        return;
    }
    // Obtained before the old reference is dropped, so a throw leaves the string as it was.
    CharStringData* fresh = newRecord(m);
    if (keepText && m_data->text) {
        strcpyN(fresh->text, m_data->text, m);
    }
    release();
    m_data = fresh;
}

void CharString::assign(const char* text) {
    if (!text) {
        release();
        return;
    }
    if (text == ptr()) {
        return;
    }
    if (isOwnText(text)) {
        // Resizing may move the block the text lies in.
        CharString copy(text);
        swap(copy);
        return;
    }
    const size_t n = std::strlen(text);
    reserve(int(n), 0);
    std::memcpy(m_data->text, text, n + 1);
}

void CharString::assignN(const char* text, int n) {
    if (!text || n <= 0) {
        release();
        return;
    }
    if (isOwnText(text)) {
        CharString copy;
        // copy has no record yet, so the nested call cannot enter this branch again.
        copy.assignN(text, n);
        swap(copy);
        return;
    }
    reserve(n, 0);
    strcpyN(m_data->text, text, n + 1);
}

void CharString::append(const char* text) {
    if (!text || !*text) {
        return;
    }
    const int used = length();
    if (used == 0) {
        assign(text);
        return;
    }
    if (isOwnText(text)) {
        CharString copy(text);
        append(copy.ptr());
        return;
    }
    const size_t n = std::strlen(text);
    // For a shared record the old text must be carried over, since the copy below starts at used
    // and relies on what stands before it.
    reserve(int(used + n), 1);
    std::memcpy(m_data->text + used, text, n + 1);
}

void CharString::assignConcat(const char* a, const char* b) {
    if (!a || !*a || !b || !*b) {
        release();
        return;
    }
    const size_t na = std::strlen(a);
    const size_t nb = std::strlen(b);
    if (isOwnText(a) || isOwnText(b)) {
        CharString joined;
        joined.assignConcat(a, b);
        swap(joined);
        return;
    }
    reserve(int(na + nb), 0);
    std::memcpy(m_data->text, a, na);
    std::memcpy(m_data->text + na, b, nb + 1);
}

char* CharString::writablePtr() {
    if (!m_data) {
        return nullptr;
    }
    if (m_data->refCount > 1) {
        // A count above 1 sends reserve down its fresh-record path, so the other owners keep the
        // old block.
        reserve(length(), 1);
    }
    return m_data->text;
}

int CharString::length() const noexcept {
    const char* text = ptr();
    return text ? int(std::strlen(text)) : 0;
}

bool CharString::operator==(const CharString& other) const noexcept {
    return m_data == other.m_data || *this == other.ptr();
}

bool CharString::operator==(const char* text) const noexcept {
    return std::strcmp(c_str(), text ? text : "") == 0;
}

CharString operator+(const CharString& a, const CharString& b) {
    // Empty operands are settled here because assignConcat would empty the result for either one.
    if (b.isEmpty()) {
        return a;
    }
    if (a.isEmpty()) {
        return CharString(b.ptr());
    }
    CharString joined;
    joined.assignConcat(a.ptr(), b.ptr());
    return joined;
}

} // namespace KUtils
