/*
 * Copies the text on begin and hands out its semicolon-separated pieces from one token buffer, so
 * each call overwrites the token before it; null text ends at once with nullptr.
 */
#include "core/list_tokenizer.h"

#include <cstring>

namespace KUtils {

const char* ListTokenizer::begin(const char* text) {
    // Looks one byte past the limit to tell text that just fits from text that is cut.
    const size_t length = text ? strnlen(text, kScanLimit + 1) : 0;
    m_cutAtLimit = length > kScanLimit;
    m_text.assign(text ? text : "", m_cutAtLimit ? kScanLimit : length);
    m_at = 0;
    m_truncated = false;
    return next();
}

const char* ListTokenizer::next() {
    while (m_at < m_text.size()) {
        const size_t end = m_text.find(';', m_at);
        const size_t stop = end == std::string::npos ? m_text.size() : end;
        const size_t n = stop - m_at;
        const size_t kept = n < kTokenSize - 1 ? n : kTokenSize - 1;
        std::memcpy(m_token, m_text.data() + m_at, kept);
        m_token[kept] = 0;
        m_at = end == std::string::npos ? m_text.size() : end + 1;
        // Pieces under two characters are skipped unless they end the text: "a;bc;d" gives bc,
        // then d.
        if (n < 2 && end != std::string::npos) {
            continue;
        }
        // The last piece also counts as truncated when the scan limit cut the text inside it.
        m_truncated = kept < n || (end == std::string::npos && m_cutAtLimit);
        return m_token;
    }
    m_truncated = false;
    return nullptr;
}

} // namespace KUtils
