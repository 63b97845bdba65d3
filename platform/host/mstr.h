// MSTR: the host's UTF-16 text, with the UTF-8 conversions the host uses at its own edges
// (scene files, listings). Invalid UTF-8 bytes become U+FFFD; unpaired surrogates become
// U+FFFD in UTF-8.
#pragma once

#include "platform/host/max_types.h"

#include <string>
#include <string_view>

class MSTR {
public:
    MSTR() = default;
    MSTR(const MCHAR* text) : s_(text ? text : u"") {}
    MSTR(std::u16string text) : s_(std::move(text)) {}
    const MCHAR* data() const { return s_.c_str(); }
    operator const MCHAR*() const { return s_.c_str(); }
    int Length() const { return int(s_.size()); }
    bool isNull() const { return s_.empty(); }
    MSTR& operator=(const MCHAR* text) {
        s_ = text ? text : u"";
        return *this;
    }
    MSTR& operator+=(const MSTR& o) {
        s_ += o.s_;
        return *this;
    }
    bool operator==(const MSTR& o) const { return s_ == o.s_; }
    bool operator==(const MCHAR* o) const { return s_ == (o ? o : u""); }
    bool operator<(const MSTR& o) const { return s_ < o.s_; }
    const std::u16string& str() const { return s_; }
    std::u16string& str() { return s_; }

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
