// Text as the kvmat commands print it between double quotes: C escapes for '"', '\' and
// control characters.
#pragma once

#include <cstdio>
#include <string>

namespace kovatool {

inline std::string cEscaped(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char octal[8];
                std::snprintf(octal, sizeof octal, "\\%03o", c);
                out += octal;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

} // namespace kovatool
