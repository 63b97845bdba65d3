// MSTR: the host's UTF-16 text, with the UTF-8 conversions the host uses at its own edges
// (scene files, listings). Invalid UTF-8 bytes become U+FFFD; unpaired surrogates become
// U+FFFD in UTF-8.
#pragma once

#include "platform/host/max_types.h"

#include <string>
#include <string_view>

// Every operation that allocates or frees the text's buffer is defined in kovahost, so an MSTR
// filled by a module (GetClassName, SubAnimName) and freed by the host meets one heap, whatever
// operator new the module binds.
class MSTR {
public:
    MSTR();
    MSTR(const MCHAR* text);
    // Copies: the caller's buffer stays the caller's.
    MSTR(const std::u16string& text);
    MSTR(const MSTR& other);
    MSTR(MSTR&& other) noexcept;
    ~MSTR();
    MSTR& operator=(const MSTR& other);
    MSTR& operator=(MSTR&& other) noexcept;
    MSTR& operator=(const MCHAR* text);
    MSTR& operator+=(const MSTR& o);
    const MCHAR* data() const { return s_.c_str(); }
    operator const MCHAR*() const { return s_.c_str(); }
    int Length() const { return int(s_.size()); }
    bool isNull() const { return s_.empty(); }
    bool operator==(const MSTR& o) const { return s_ == o.s_; }
    bool operator==(const MCHAR* o) const { return s_ == (o ? o : u""); }
    bool operator<(const MSTR& o) const { return s_ < o.s_; }
    const std::u16string& str() const { return s_; }

private:
    std::u16string s_;
};

namespace KovaHost {

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);
inline std::string toUtf8(const MSTR& s) {
    return utf16ToUtf8(s.str());
}
inline std::string toUtf8(const MCHAR* s) {
    return utf16ToUtf8(s ? s : u"");
}
inline MSTR toMSTR(std::string_view text) {
    return MSTR(utf8ToUtf16(text));
}

} // namespace KovaHost
