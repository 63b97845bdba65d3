// ListTokenizer: walks a ';'-separated list of folders or patterns, as the environment and the
// renderer's settings give them. At most the first 51,200 characters are scanned; a token is
// copied into a buffer of 1,024 characters (1,023 kept); a token of fewer than two characters
// that ends at a ';' is skipped; the text after the last ';' is the last token whatever its
// length. truncated() tells a caller that would otherwise act on a cut token.
#pragma once

#include <cstddef>
#include <string>

namespace KUtils {

class ListTokenizer {
public:
    static constexpr size_t kScanLimit = 51200;
    static constexpr size_t kTokenSize = 1024;

    const char* begin(const char* text);
    const char* next(); // null at the end
    // True when the token last answered was cut: longer than 1,023 characters, or running into
    // the scan limit of a longer list.
    bool truncated() const { return m_truncated; }

private:
    std::string m_text;
    size_t m_at = 0;
    bool m_cutAtLimit = false; // the list went on past the scan limit
    bool m_truncated = false;
    char m_token[kTokenSize] = {};
};

} // namespace KUtils
