#include "fluid/util/text_tokenizer.h"

#include "fluid/util/c_locale.h"

#include <cstring>

namespace TRNUtils {

namespace {

bool isDelimiter(char c, const char* delims) {
    return delims && *delims && c != 0 && std::strchr(delims, c) != nullptr;
}

} // namespace

void TextTokenizer::skipBlanks(const char* delims) {
    for (char c = at(); c != 0; c = at()) {
        if (c == '\n') {
            ++line;
        } else if (!isBlank(c) && !isDelimiter(c, delims)) {
            return;
        }
        ++position;
    }
}

bool TextTokenizer::nextToken(TrnString& out, const char* delims) {
    if (position >= text.length()) {
        return false;
    }
    out.assign("");
    skipBlanks(delims);
    for (char c = at(); c != 0 && !isBlank(c) && !isDelimiter(c, delims); c = at()) {
        out.appendChar(c);
        ++position;
    }
    return !out.empty();
}

bool TextTokenizer::readField(TrnString& out) {
    if (position >= text.length()) {
        return false;
    }
    out.assign("");
    for (char c = at(); c != 0 && isBlank(c); c = at()) {
        if (c == '\n') {
            ++line;
        }
        ++position;
    }
    for (char c = at(); c != 0; c = at()) {
        ++position;
        if (c == ',') {
            break;
        }
        out.appendChar(c);
    }
    out.trimRight();
    return !out.empty();
}

bool TextTokenizer::readLine(TrnString& out) {
    if (position >= text.length()) {
        return false;
    }
    out.assign("");
    for (char c = at(); c != 0 && c != '\n' && c != '\r'; c = at()) {
        out.appendChar(c);
        ++position;
    }
    for (char c = at(); c == '\n' || c == '\r'; c = at()) {
        if (c == '\n') {
            ++line;
        }
        ++position;
    }
    return !out.empty();
}

bool TextTokenizer::readInt(int* value, const char* delims) {
    skipBlanks(delims);
    *value = 0;
    bool negative = false;
    if (at() == '-') {
        negative = true;
        ++position;
    }
    uint32_t v = 0;
    bool digits = false;
    for (char c = at(); c >= '0' && c <= '9'; c = at()) {
        v = v * 10u + uint32_t(c - '0');
        digits = true;
        ++position;
    }
    if (negative) {
        v = 0u - v;
    }
    *value = int32_t(v);
    return digits;
}

bool TextTokenizer::readFloat(float* value, const char* delims) {
    TrnString token;
    if (!nextToken(token, delims)) {
        return false;
    }
    for (int i = 0; i < token.length(); ++i) {
        if (token.data()[i] == ',') {
            token.data()[i] = '.';
        }
    }
    char* end = nullptr;
    const float v = strtofC(token.c_str(), &end);
    if (end == token.c_str()) {
        return false;
    }
    *value = v;
    return true;
}

} // namespace TRNUtils
