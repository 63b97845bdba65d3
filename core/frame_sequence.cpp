/*
 * Turns frame templates into file names and reads frame numbers back out of file names. readField
 * recognises a field at one position; isFramePattern tries it over the whole path,
 * expandFramePattern only after the last separator, writing numbers through formatDigits. In the
 * other direction findFrameNumberField and frameFromWildcardMatch locate digits and toFrame
 * converts them. The functions share no state and need no order of calls. kNoFrame is both the
 * failure result of the readers and the request for text in expandFramePattern, so a failed read
 * passed on unchecked gives a name with text in place of the number.
 */
#include "core/frame_sequence.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace KUtils {

namespace {

// Bounds a formatted number to 12 characters plus the terminator, since even -2147483647 takes
// only 11. The 16-byte buffers of the callers depend on this limit.
constexpr int kMaxFieldWidth = 12;
constexpr size_t kMaxFieldText = 15;

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// Answers -1 without a separator, so callers add 1 and get the start of the file name in both
// cases: 0 when the path is a bare name.
int lastSeparator(const std::string& s) {
    for (int i = int(s.size()) - 1; i >= 0; --i) {
        if (isSeparator(s[size_t(i)])) {
            return i;
        }
    }
    return -1;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

struct Field {
    size_t length = 0; // characters of the template the field takes; 0: none
    int width = 0;
    bool zero = false;
    bool isUnsigned = false;
};

// Width digits from s[i]; anything above 12 counts as 12, however long the run.
size_t readWidth(const std::string& s, size_t i, int& width) {
    width = 0;
    while (i < s.size() && isDigit(s[i])) {
        // Once the width passes 12 further digits are consumed but not added, so the value stays
        // at 129 or less and a long run cannot overflow int.
        if (width <= kMaxFieldWidth) {
            width = width * 10 + (s[i] - '0');
        }
        ++i;
    }
    if (width > kMaxFieldWidth) {
        width = kMaxFieldWidth;
    }
    return i;
}

// The field that starts at s[i], if any. "%%" is handled by the callers.
Field readField(const std::string& s, size_t i) {
    Field f;
    // The whole run of '#' is one field. Its length keeps the true count so that the caller skips
    // all of it, while the width is capped: 15 '#' give length 15 and width 12.
    if (s[i] == '#') {
        size_t j = i;
        while (j < s.size() && s[j] == '#') {
            ++j;
        }
        f.length = j - i;
        f.width = int(f.length > size_t(kMaxFieldWidth) ? kMaxFieldWidth : f.length);
        f.zero = true;
        return f;
    }
    size_t j;
    if (s[i] == '%') {
        j = i + 1;
    } else if (s[i] == '<' && s.compare(i, 6, "<frame") == 0) {
        j = i + 6;
    } else {
        return f;
    }
    // Only the first '0' is the padding flag; the digits after it are the width. "%04d" gives zero
    // padding and width 4, "%4d" spaces and width 4.
    if (j < s.size() && s[j] == '0') {
        f.zero = true;
        ++j;
    }
    j = readWidth(s, j, f.width);
    // The template ended before the closing letter or '>', so there is no field and the text stays
    // literal.
    if (j >= s.size()) {
        return Field();
    }
    const char c = s[j];
    if (s[i] == '%') {
        if (c == 'd' || c == 'i' || c == 'D' || c == 'I') {
            f.length = j + 1 - i;
        } else if (c == 'u' || c == 'U') {
            f.isUnsigned = true;
            f.length = j + 1 - i;
        }
    } else if (c == '>') {
        f.length = j + 1 - i;
    }
    // A wrong closing character leaves length at 0. A fresh Field is returned then, so that no
    // half-read width or flag goes out with it.
    return f.length ? f : Field();
}

// Writes sign, padding and digits in the order the padding needs: spaces go before the '-', zeros
// after it. For -42 in width 5, used is 3 and pad is 2, giving "  -42" or "-0042". A number longer
// than width is written whole.
int formatDigits(uint64_t magnitude, bool negative, char* buffer, int width, bool zero) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse below. Testing after the first
    // pass makes 0 produce one digit rather than none.
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    width = width > kMaxFieldWidth ? kMaxFieldWidth : (width < 0 ? 0 : width);
    const int used = n + (negative ? 1 : 0);
    const int pad = width > used ? width - used : 0;
    int at = 0;
    if (!zero) {
        for (int i = 0; i < pad; ++i) {
            buffer[at++] = ' ';
        }
    }
    if (negative) {
        buffer[at++] = '-';
    }
    if (zero) {
        for (int i = 0; i < pad; ++i) {
            buffer[at++] = '0';
        }
    }
    while (n > 0) {
        buffer[at++] = digits[--n];
    }
    buffer[at] = 0;
    return at;
}

// An optionally signed digit run that fits int32; kNoFrame otherwise.
int toFrame(const char* p, const char* end) {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p >= end || !isDigit(*p)) {
        return kNoFrame;
    }
    int64_t v = 0;
    for (; p < end && isDigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        // Leaving as soon as the value passes 2147483648 keeps the int64 from overflowing on long
        // runs. That value itself is let through because it is valid with a minus sign; the check
        // after the loop rejects it without one.
        if (v > int64_t(INT_MAX) + 1) {
            return kNoFrame;
        }
    }
    v = negative ? -v : v;
    return v > INT_MAX || v < INT_MIN ? kNoFrame : int(v);
}

} // namespace

CharString getPathDirectory(const char* path, CharString* fileName, bool strip) {
    const std::string p = path ? path : "";
    const int sep = lastSeparator(p);
    std::string dir = p.substr(0, size_t(sep + 1));
    if (fileName) {
        *fileName = CharString(p.substr(size_t(sep + 1)).c_str());
    }
    if (strip) {
        // Loops because separators can be doubled: "c:\cache//" becomes "c:\cache". A directory
        // made of separators alone becomes empty.
        while (!dir.empty() && isSeparator(dir.back())) {
            dir.pop_back();
        }
    }
    return CharString(dir.c_str());
}

CharString getFileExtension(const char* path) {
    const char* dot = path ? std::strrchr(path, '.') : nullptr;
    if (!dot) {
        return CharString("");
    }
    std::string ext = dot + 1;
    for (char& c : ext) {
        // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
        // pass through untouched.
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return CharString(ext.c_str());
}

CharString replaceExtension(const char* path, const char* extension) {
    const std::string p = path ? path : "";
    const size_t dot = p.rfind('.');
    std::string out = dot == std::string::npos ? std::string() : p.substr(0, dot + 1);
    out += extension ? extension : "";
    return CharString(out.c_str());
}

bool listFilesMatching(const char* wildcard, StringList& out) {
    // Cleared first so that entries from an earlier search do not remain in the list or count as
    // matches.
    out.clear();
    return listDirectory(&out, wildcard) && out.count() > 0;
}

bool isFramePattern(const char* path) {
    if (!path) {
        return false;
    }
    const std::string s = path;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both characters of "%%" are skipped together. Otherwise the second '%' of "100%%d" would
        // be read as the start of a "%d" field.
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') {
            ++i;
            continue;
        }
        if ((s[i] == '#' || s[i] == '%' || s[i] == '<') && readField(s, i).length) {
            return true;
        }
    }
    return false;
}

int formatFrameNumber(int value, char* buffer, int width, bool zero) {
    if (value == kUnsetFrame) {
        buffer[0] = 0;
        return 0;
    }
    const int64_t v = value;
    return formatDigits(uint64_t(v < 0 ? -v : v), v < 0, buffer, width, zero);
}

int formatFrameNumberUnsigned(int value, char* buffer, int width, bool zero) {
    if (value == kUnsetFrame) {
        buffer[0] = 0;
        return 0;
    }
    // The cast makes -1 print as 4294967295. kUnsetFrame was handled above, so its unsigned value
    // 2147483648 is not printed by this function.
    return formatDigits(uint32_t(value), false, buffer, width, zero);
}

CharString expandFramePattern(const char* pattern, int frame, const char* text) {
    if (!pattern) {
        return CharString("");
    }
    const std::string s = pattern;
    // Everything before this index is copied as it stands, so a '#' or '%' in a folder name
    // survives expansion.
    const size_t name = size_t(lastSeparator(s) + 1);
    std::string out = s.substr(0, name);
    std::string replacement = text ? text : "";
    if (replacement.size() > kMaxFieldText) {
        replacement.resize(kMaxFieldText);
    }
    for (size_t i = name; i < s.size();) {
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') {
            // The pair is kept as two characters, unlike in printf, so the result can still be
            // read as a template.
            out += "%%";
            i += 2;
            continue;
        }
        const Field f = (s[i] == '#' || s[i] == '%' || s[i] == '<') ? readField(s, i) : Field();
        if (!f.length) {
            out += s[i++];
            continue;
        }
        // The text goes in as given and is not scanned for fields. With "*" the result is a
        // wildcard, "fire_*.ixt", of the kind frameFromWildcardMatch takes. kUnsetFrame goes
        // through the number branch instead and adds an empty string.
        if (frame == kNoFrame) {
            out += replacement;
        } else {
            char number[16];
            if (f.isUnsigned) {
                formatFrameNumberUnsigned(frame, number, f.width, f.zero);
            } else {
                formatFrameNumber(frame, number, f.width, f.zero);
            }
            out += number;
        }
        i += f.length;
    }
    return CharString(out.c_str());
}

void findFrameNumberField(const char* name, int* start, int* end) {
    *start = *end = -1;
    if (!name) {
        return;
    }
    const std::string s = name;
    const size_t dot = s.rfind('.');
    const int sep = lastSeparator(s);
    // A last '.' that lies before the last separator belongs to a folder, as in "c:\ver.2\fire",
    // so the name has no extension to search back from.
    if (dot == std::string::npos || (sep >= 0 && int(dot) < sep)) {
        return;
    }
    int i = int(dot) - 1;
    // Letters between the number and the extension are passed over, so "fire12abc.ixt" finds 12.
    // Stopping at a separator keeps digits of a folder name from being taken for a frame.
    while (i >= 0 && !isDigit(s[size_t(i)])) {
        if (isSeparator(s[size_t(i)])) {
            return;
        }
        --i;
    }
    if (i < 0) {
        return;
    }
    *end = i;
    while (i > 0 && isDigit(s[size_t(i) - 1])) {
        --i;
    }
    // A '-' right before the digits counts as the sign, so "fire_-5.ixt" gives 5 and 6 as the
    // indices, the '-' included.
    if (i > 0 && s[size_t(i) - 1] == '-') {
        --i;
    }
    *start = i;
}

int frameNumberOfFile(const char* name) {
    int start, end;
    findFrameNumberField(name, &start, &end);
    // Also covers a null name, for which the search answers -1, so no offset is added to a null
    // pointer.
    if (start < 0) {
        return kNoFrame;
    }
    // The found end index is inclusive while toFrame takes an exclusive end, hence the 1.
    return toFrame(name + start, name + end + 1);
}

// Walks both names backwards in step from their last '.', so the extensions themselves are not
// compared. A '*' takes a whole digit run with its '-', and each other character must be equal
// byte for byte. For "a_3_3.ixt" against "a_*_*.ixt" both stars read 3 and the answer is 3.
int frameFromWildcardMatch(const char* file, const char* wildcard) {
    const char* fd = file ? std::strrchr(file, '.') : nullptr;
    const char* wd = wildcard ? std::strrchr(wildcard, '.') : nullptr;
    if (!fd || !wd) {
        return kNoFrame;
    }
    int i = int(fd - file) - 1;
    int j = int(wd - wildcard) - 1;
    int result = kNoFrame;
    bool found = false;
    while (i >= 0 && j >= 0) {
        const char fc = file[i];
        const char wc = wildcard[j];
        if (isDigit(fc) && wc == '*') {
            int k = i;
            while (k >= 0 && isDigit(file[k])) {
                --k;
            }
            if (k >= 0 && file[k] == '-') {
                --k;
            }
            const int v = toFrame(file + k + 1, file + i + 1);
            if (v == kNoFrame || (found && v != result)) {
                return kNoFrame;
            }
            result = v;
            found = true;
            // The file index jumps over the whole number while the wildcard moves by its single
            // '*', which keeps the two aligned.
            i = k;
            --j;
            continue;
        }
        if (fc != wc) {
            return kNoFrame;
        }
        // Equal separators end the file-name part, so the folders are not compared. Without a '*'
        // the result is still kNoFrame here.
        if (isSeparator(fc)) {
            return result;
        }
        --i;
        --j;
    }
    return result;
}

CharString makeSequencePattern(const char* path, int imageType) {
    static const char* const kKnown[] = {"jpg", "png", "bmp", "tiff", "tif"};
    // Indexed by imageType, so the order is part of the contract; the bound of 4 below must follow
    // its size.
    static const char* const kByType[] = {"png", "jpg", "bmp", "tiff"};
    const CharString ext = getFileExtension(path);
    bool known = false;
    for (const char* k : kKnown) {
        known |= ext == k;
    }
    CharString fileName;
    const CharString dir = getPathDirectory(path, &fileName, false);
    std::string name = fileName.c_str() ? fileName.c_str() : "";
    std::string extension;
    if (known) {
        // The extension is taken from the lower-cased copy, so "shot.PNG" becomes "shot_####.png".
        // An unknown one stays part of the name: "shot.exr" with type 1 becomes
        // "shot.exr_####.jpg".
        extension = ext.c_str();
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos) {
            name.resize(dot);
        }
    } else if (imageType >= 0 && imageType < 4) {
        extension = kByType[imageType];
    }
    if (name.find("_####") == std::string::npos) {
        name += "_####";
    }
    const std::string out = std::string(dir.c_str() ? dir.c_str() : "") + name + "." + extension;
    return CharString(out.c_str());
}

} // namespace KUtils
