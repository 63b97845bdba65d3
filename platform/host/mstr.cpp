/*
 * Implements a UTF-16 string type over std::u16string, and conversion between UTF-8 and UTF-16. A
 * null text pointer is taken as an empty string, and malformed input becomes U+FFFD instead of an
 * error.
 */
#include "platform/host/mstr.h"

MSTR::MSTR() = default;
// The null test is needed because a std::u16string must not be built from a null pointer.
MSTR::MSTR(const MCHAR* text) : s_(text ? text : u"") {}
MSTR::MSTR(const std::u16string& text) : s_(text) {}
MSTR::MSTR(const MSTR& other) = default;
MSTR::MSTR(MSTR&& other) noexcept = default;
MSTR::~MSTR() = default;
MSTR& MSTR::operator=(const MSTR& other) = default;
MSTR& MSTR::operator=(MSTR&& other) noexcept = default;

MSTR& MSTR::operator=(const MCHAR* text) {
    s_ = text ? text : u"";
    return *this;
}

MSTR& MSTR::operator+=(const MSTR& o) {
    s_ += o.s_;
    return *this;
}

namespace KovaHost {

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c < 0xF5) {
            const size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
            size_t k = 1;
            for (; k < need && i + k < text.size(); ++k) {
                const unsigned char d = static_cast<unsigned char>(text[i + k]);
                if ((d & 0xC0) != 0x80) {
                    break;
                }
                // E2 82 AC: v goes 0x2, 0x82, 0x20AC.
                v = (v << 6) | (d & 0x3F);
            }
            const bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
            if (k == need && !overlong && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) {
                cp = v;
                len = need;
            } else {
                // Skips only the bytes that fitted, so E2 82 41 gives one U+FFFD and then "A".
                len = k;
            }
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // U+1F600 leaves 0xF600, giving D83D and DE00.
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // Only a high half directly followed by a low half is joined; a lone half becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half is used up here, or the loop would read it again as a lone one.
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

} // namespace KovaHost
