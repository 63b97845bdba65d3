// Reading the editors' clipboard texts: whitespace-separated tokens of a bounded text (outside
// input); integer tokens also end at '=' and ','; numbers read in the C locale. Iterative and
// bounded: a token above 64 characters ends the read.
#pragma once

#include "fluid/util/c_locale.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

namespace TRNGUI {

inline bool isClipboardSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whitespace-separated tokens of a bounded text; integer tokens also end at '=' and ','.
class ClipboardTokens {
public:
    ClipboardTokens(const char* text, size_t length) : m_p(text), m_end(text + length) {}

    // The next token, ended by whitespace (or also '=' and ',' when stopAtPunct).
    bool next(std::string& out, bool stopAtPunct) {
        for (;;) {
            while (m_p < m_end && isClipboardSpace(*m_p)) {
                ++m_p;
            }
            if (m_p >= m_end) {
                return false;
            }
            const char* start = m_p;
            while (m_p < m_end && !isClipboardSpace(*m_p) && *m_p != '\0' &&
                   !(stopAtPunct && (*m_p == '=' || *m_p == ','))) {
                ++m_p;
            }
            if (m_p == start) {
                ++m_p; // a lone '=', ',' or NUL is no token of its own
                continue;
            }
            const bool tooLong = m_p - start > 64; // no number a diagram writes is this long
            if (stopAtPunct && m_p < m_end && (*m_p == '=' || *m_p == ',')) {
                ++m_p;
            }
            if (tooLong) {
                return false;
            }
            out.assign(start, size_t(m_p - start));
            while (!out.empty() && (out.back() == '=' || out.back() == ',')) {
                out.pop_back();
            }
            return true;
        }
    }

    bool integer(int& out) {
        std::string t;
        if (!next(t, true)) {
            return false;
        }
        char* end = nullptr;
        errno = 0;
        const long v = TRNUtils::strtolC(t.c_str(), &end, 10);
        if (end == t.c_str() || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
            return false;
        }
        out = int(v);
        return true;
    }

    bool real(float& out) {
        std::string t;
        if (!next(t, false)) {
            return false;
        }
        char* end = nullptr;
        const float v = TRNUtils::strtofC(t.c_str(), &end);
        if (end == t.c_str() || *end) {
            return false;
        }
        out = v;
        return true;
    }

private:
    const char* m_p;
    const char* m_end;
};

} // namespace TRNGUI
