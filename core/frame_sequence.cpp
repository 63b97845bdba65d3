#include "core/frame_sequence.h"

#include "platform/os/file.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace KUtils {
namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The index after the last separator; 0 when there is none.
size_t fileNameStart(const char* path) {
    size_t start = 0;
    for (size_t i = 0; path[i]; ++i) {
        if (isSeparator(path[i])) {
            start = i + 1;
        }
    }
    return start;
}

struct Field {
    size_t length = 0; // characters of the template the field takes; 0 when none starts here
    int width = 0;
    bool zeroPad = false;
    bool isUnsigned = false;
};

// Reads width digits from text[i]; widths above the widest field count as the widest, so the
// run may be of any length.
size_t readWidth(const char* text, size_t i, int* width) {
    *width = 0;
    while (isDigit(text[i])) {
        if (*width <= kMaxFrameFieldWidth) {
            *width = *width * 10 + (text[i] - '0');
        }
        ++i;
    }
    *width = std::min(*width, kMaxFrameFieldWidth);
    return i;
}

// The field that starts at text[i], if one does.
Field readField(const char* text, size_t i) {
    Field field;
    const char c = text[i];
    if (c == '#') {
        size_t j = i;
        while (text[j] == '#') {
            ++j;
        }
        field.length = j - i;
        field.width = int(std::min<size_t>(field.length, kMaxFrameFieldWidth));
        field.zeroPad = true;
    } else if (c == '%') {
        size_t j = i + 1;
        if (text[j] == '0') {
            field.zeroPad = true;
            ++j;
        }
        j = readWidth(text, j, &field.width);
        const char kind = text[j];
        if (kind && std::strchr("diuDIU", kind)) {
            field.isUnsigned = kind == 'u' || kind == 'U';
            field.length = j + 1 - i;
        }
    } else if (c == '<' && std::strncmp(text + i + 1, "frame", 5) == 0) {
        size_t j = i + 6;
        if (text[j] == '0') {
            field.zeroPad = true;
            ++j;
        }
        j = readWidth(text, j, &field.width);
        if (text[j] == '>') {
            field.length = j + 1 - i;
        }
    }
    return field;
}

int formatDigits(uint32_t magnitude, bool negative, char* buffer, int width, bool zeroPad) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    width = std::clamp(width, 0, kMaxFrameFieldWidth);
    const int used = count + (negative ? 1 : 0);
    const int padding = std::max(width - used, 0);
    int n = 0;
    if (!zeroPad) {
        for (int k = 0; k < padding; ++k) {
            buffer[n++] = ' ';
        }
    }
    if (negative) {
        buffer[n++] = '-';
    }
    if (zeroPad) {
        for (int k = 0; k < padding; ++k) {
            buffer[n++] = '0';
        }
    }
    while (count) {
        buffer[n++] = digits[--count];
    }
    buffer[n] = 0;
    return n;
}

void appendField(std::string* out, const Field& field, int frame, const char* replacement) {
    if (frame == kNoFrameNumber) {
        if (replacement) {
            out->append(replacement, strnlen(replacement, kFrameFieldSize - 1));
        }
        return;
    }
    char buffer[kFrameFieldSize];
    if (field.isUnsigned) {
        if (frame == kUnsetFrameNumber) {
            return;
        }
        out->append(buffer, size_t(formatDigits(uint32_t(frame), false, buffer, field.width,
                                                field.zeroPad)));
    } else {
        out->append(buffer, size_t(formatFrameNumber(frame, buffer, field.width, field.zeroPad)));
    }
}

// A '-' and a run of digits as an int; false when the text holds none or it does not fit.
bool parseFrame(const char* text, size_t length, int* value) {
    size_t i = 0;
    const bool negative = i < length && text[i] == '-';
    if (negative) {
        ++i;
    }
    if (i == length) {
        return false;
    }
    int64_t magnitude = 0;
    for (; i < length; ++i) {
        if (!isDigit(text[i])) {
            return false;
        }
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > int64_t(INT_MAX) + 1) {
            return false;
        }
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT_MAX || signedValue < INT_MIN) {
        return false;
    }
    *value = int(signedValue);
    return true;
}

} // namespace

int formatFrameNumber(int value, char* buffer, int width, bool zeroPad) {
    if (value == INT_MIN) {
        buffer[0] = 0;
        return 0;
    }
    const bool negative = value < 0;
    const uint32_t magnitude = negative ? uint32_t(-int64_t(value)) : uint32_t(value);
    return formatDigits(magnitude, negative, buffer, width, zeroPad);
}

CharString expandSequencePattern(const char* pattern, int frame, const char* replacement) {
    if (!pattern) {
        return CharString();
    }
    const size_t nameStart = fileNameStart(pattern);
    std::string out(pattern, nameStart);
    size_t i = nameStart;
    while (pattern[i]) {
        if (pattern[i] == '%' && pattern[i + 1] == '%') {
            out.append("%%");
            i += 2;
            continue;
        }
        const Field field = readField(pattern, i);
        if (field.length == 0) {
            out.push_back(pattern[i++]);
            continue;
        }
        appendField(&out, field, frame, replacement);
        i += field.length;
    }
    return CharString(out.c_str());
}

CharString getLowerCaseExtension(const char* path) {
    const char* dot = path ? std::strrchr(path, '.') : nullptr;
    if (!dot) {
        return CharString();
    }
    std::string extension(dot + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return CharString(extension.c_str());
}

bool isFramePattern(const char* path) {
    if (!path) {
        return false;
    }
    for (size_t i = 0; path[i];) {
        if (path[i] == '%' && path[i + 1] == '%') {
            i += 2;
            continue;
        }
        if (readField(path, i).length) {
            return true;
        }
        ++i;
    }
    return false;
}

void findFrameNumberField(const char* name, int* start, int* end) {
    *start = -1;
    *end = -1;
    if (!name) {
        return;
    }
    const char* dot = std::strrchr(name, '.');
    if (!dot) {
        return;
    }
    const size_t nameStart = fileNameStart(name);
    const size_t dotIndex = size_t(dot - name);
    if (dotIndex < nameStart) {
        return;
    }
    size_t i = dotIndex;
    while (i > nameStart && !isDigit(name[i - 1])) {
        --i;
    }
    if (i == nameStart) {
        return;
    }
    const size_t last = i - 1;
    size_t first = last;
    while (first > 0 && isDigit(name[first - 1])) {
        --first;
    }
    if (first > 0 && name[first - 1] == '-') {
        --first;
    }
    if (last > size_t(INT_MAX)) {
        return;
    }
    *start = int(first);
    *end = int(last);
}

int frameNumberOfFile(const char* name) {
    int start = 0;
    int end = 0;
    findFrameNumberField(name, &start, &end);
    int frame = kNoFrameNumber;
    if (start < 0 || !parseFrame(name + start, size_t(end - start + 1), &frame)) {
        return kNoFrameNumber;
    }
    return frame;
}

int frameFromWildcardMatch(const char* file, const char* wildcard) {
    if (!file || !wildcard) {
        return kNoFrameNumber;
    }
    const char* fileDot = std::strrchr(file, '.');
    const char* wildDot = std::strrchr(wildcard, '.');
    if (!fileDot || !wildDot) {
        return kNoFrameNumber;
    }
    ptrdiff_t i = fileDot - file - 1;
    ptrdiff_t j = wildDot - wildcard - 1;
    int result = kNoFrameNumber;
    bool haveField = false;
    while (i >= 0 && j >= 0) {
        const char f = file[i];
        const char w = wildcard[j];
        if (isDigit(f) && w == '*') {
            ptrdiff_t k = i;
            while (k >= 0 && isDigit(file[k])) {
                --k;
            }
            if (k >= 0 && file[k] == '-') {
                --k;
            }
            int frame = 0;
            if (!parseFrame(file + k + 1, size_t(i - k), &frame)) {
                return kNoFrameNumber;
            }
            if (haveField && frame != result) {
                return kNoFrameNumber;
            }
            result = frame;
            haveField = true;
            i = k;
            --j;
            continue;
        }
        if (f != w) {
            return kNoFrameNumber;
        }
        if (isSeparator(f)) {
            return result;
        }
        --i;
        --j;
    }
    return result;
}

std::vector<CharString> listFilesMatching(const char* wildcard) {
    std::vector<CharString> files;
    if (!wildcard) {
        return files;
    }
    KovaOS::FindData entry;
    KovaOS::SearchHandle search = KovaOS::findFirstFile(wildcard, &entry);
    if (!search) {
        return files;
    }
    const std::string folder(wildcard, fileNameStart(wildcard));
    try {
        do {
            const char* name = entry.fileName;
            if (std::strcmp(name, ".") == 0 || std::strncmp(name, "..", 2) == 0) {
                continue;
            }
            files.emplace_back((folder + name).c_str());
        } while (KovaOS::findNextFile(search, &entry));
    } catch (...) {
        KovaOS::findClose(search);
        throw;
    }
    KovaOS::findClose(search);
    return files;
}

} // namespace KUtils

namespace TorvaneEnum {

using KUtils::CharString;
using KUtils::kNoFrameNumber;

EnumFiles::EnumFiles() = default;

EnumFiles::EnumFiles(int wanted, int exactFlag) : wantedFrame(wanted), exact(exactFlag) {}

EnumFiles::~EnumFiles() = default;

void EnumFiles::beginSearch(const char*, int) {}

int EnumFiles::offerFile(int frame, const char* path) {
    if (frame == kNoFrameNumber) {
        return frame;
    }
    bool considered = false;
    if (exact) {
        considered = frame == wantedFrame;
    } else {
        // In 64 bits: the unset found frame is INT_MIN.
        const int64_t distance = std::abs(int64_t(frame) - wantedFrame);
        const int64_t foundDistance = std::abs(int64_t(foundFrame) - wantedFrame);
        considered = distance < foundDistance || foundPath.isEmpty();
    }
    if (considered && !(frame == foundFrame && !foundPath.isEmpty())) {
        foundFrame = frame;
        foundPath = path;
    }
    return frame;
}

bool EnumFiles::findFrameFile(const char* pattern, int mode) {
    if (!pattern) {
        return false;
    }
    beginSearch(pattern, mode);
    if (!KUtils::isFramePattern(pattern)) {
        const std::vector<CharString> files = KUtils::listFilesMatching(pattern);
        foundPath.release();
        if (files.empty()) {
            return false;
        }
        foundPath = pattern;
        offerFile(kNoFrameNumber, foundPath.c_str());
        return true;
    }

    const CharString wildcard = mode == 2
                                    ? KUtils::expandSequencePattern(pattern, wantedFrame, "")
                                    : KUtils::expandSequencePattern(pattern, kNoFrameNumber, "*");
    const std::vector<CharString> files = KUtils::listFilesMatching(wildcard.c_str());
    foundPath.release();
    if (files.empty() && mode != 2) {
        return false;
    }
    auto frameOf = [&](const CharString& file) {
        return mode == 2 ? wantedFrame
                         : KUtils::frameFromWildcardMatch(file.c_str(), wildcard.c_str());
    };
    if (files.size() == 1) {
        const int frame = frameOf(files[0]);
        if (frame != kNoFrameNumber) {
            offerFile(frame, files[0].c_str());
        }
    } else {
        for (const CharString& file : files) {
            const int frame = frameOf(file);
            if (frame == kNoFrameNumber) {
                continue;
            }
            if (mode == 0 || KUtils::expandSequencePattern(pattern, frame, "") == file) {
                offerFile(frame, file.c_str());
            }
        }
    }

    // Native cache files may be written without zero padding: try each field as a single '#'.
    if (foundPath.isEmpty() && KUtils::getLowerCaseExtension(pattern) == "ixt") {
        CharString single = KUtils::expandSequencePattern(pattern, kNoFrameNumber, "#");
        if (mode == 2) {
            single = KUtils::expandSequencePattern(single.c_str(), wantedFrame, "");
        }
        for (const CharString& file : files) {
            const int frame = KUtils::frameNumberOfFile(file.c_str());
            if (mode == 0 || KUtils::expandSequencePattern(single.c_str(), frame, "") == file) {
                offerFile(frame, file.c_str());
            }
        }
    }
    return true;
}

} // namespace TorvaneEnum
