#include "core/text_utils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace KUtils {

namespace {

bool isTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

int trimWhitespace(char* text) {
    if (!text || !*text) {
        return 0;
    }
    const size_t length = std::strlen(text);
    size_t begin = 0;
    while (begin < length && isTrimmed(text[begin])) {
        ++begin;
    }
    size_t end = length;
    while (end > begin && isTrimmed(text[end - 1])) {
        --end;
    }
    if (begin > 0) {
        std::memmove(text, text + begin, end - begin);
    }
    text[end - begin] = 0;
    return int(length - (end - begin));
}

void resolveDotSegments(CharString& path) {
    const char* text = path.ptr();
    if (!text || !*text) {
        return;
    }
    const size_t length = std::strlen(text);
    size_t i = 0;
    while (i < length && isSeparator(text[i])) {
        ++i;
    }
    const std::string prefix(i, '/');

    std::vector<std::string> segments;
    std::string segment;
    for (; i < length; ++i) {
        if (isSeparator(text[i])) {
            segments.push_back(segment);
            segment.clear();
        } else {
            segment += text[i];
        }
    }
    segments.push_back(segment); // empty when the path ends in a separator: that one goes

    std::vector<std::string> kept;
    bool leadingDot = false; // a relative path's leading "./" stays
    for (size_t k = 0; k < segments.size(); ++k) {
        const std::string& s = segments[k];
        const bool last = k + 1 == segments.size();
        if (last && s.empty() && k > 0) {
            break;
        }
        if (s == ".") {
            if (k == 0 && prefix.empty()) {
                kept.push_back(s);
                leadingDot = true;
            }
        } else if (s == "..") {
            const bool canDrop =
                !kept.empty() && kept.back() != ".." && !(leadingDot && kept.size() == 1);
            if (canDrop) {
                kept.pop_back();
            } else {
                kept.push_back(s);
            }
        } else {
            kept.push_back(s);
        }
    }

    std::string result = prefix;
    for (size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) {
            result += '/';
        }
        result += kept[k];
    }
    path.assign(result.c_str());
}

bool isAbsolutePath(const char* path) {
    if (!path || !path[0]) {
        return false;
    }
    if (path[1] == ':' || path[0] == '/') {
        return true;
    }
    return path[0] == '\\' && path[1] == '\\';
}

int splitString(const char* text, char separator, Table<CharString>& out, int flags) {
    (void)flags;
    if (!text) {
        return 0;
    }
    int pieces = 0;
    const char* p = text;
    while (*p) {
        while (*p == separator) {
            ++p;
        }
        const char* start = p;
        while (*p && *p != separator) {
            ++p;
        }
        if (p > start) {
            CharString piece;
            piece.assignN(start, int(std::min<ptrdiff_t>(p - start, INT32_MAX)));
            out.append(std::move(piece));
            ++pieces;
        }
    }
    return pieces;
}

} // namespace KUtils
