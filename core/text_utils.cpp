/*
 * Splits, compares, edits and parses terminated texts, and normalises paths. Functions taking a
 * plain buffer change it in place and never lengthen it beyond the size given, while those that
 * build new text answer CharString values or fill a table. Sets of characters are turned into a
 * CharSet first, which makes each lookup a single bit test. replacePairs relies on sortByPosition
 * to merge the finds of its patterns, and splitString on findCharPositions for its cuts.
 */
#include "core/text_utils.h"

#include "core/string_builder.h"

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

bool isBlank(unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

} // namespace

const CharSet& whitespaceSet() {
    static const CharSet set = [] {
        CharSet s;
        for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) {
            s.set(c);
        }
        return s;
    }();
    return set;
}

CharStringPair CharStringPair::splitAtFirstOf(const char* text, const CharSet& set) {
    CharStringPair pair;
    if (!text) {
        return pair;
    }
    const char* p = text;
    // The cast keeps bytes from 80 up in the range 128 .. 255; where char is signed they would
    // turn into huge indexes, for which test throws.
    while (*p && !set.test(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (!*p) {
        pair.first = text;
        return pair;
    }
    // assignN takes an int length, so a longer first part is cut to INT32_MAX instead of wrapping
    // to a negative number.
    pair.first.assignN(text, int(std::min<ptrdiff_t>(p - text, INT32_MAX)));
    pair.second = p + 1;
    return pair;
}

CharStringPair splitAtFirstOf(const char* text, char c) {
    // The scan ends at the terminator before it looks in the set, so c == 0 could never match and
    // would answer the whole text as first; it is turned away here.
    if (!text || !*text || !c) {
        return CharStringPair();
    }
    CharSet set;
    set.set(static_cast<unsigned char>(c));
    return CharStringPair::splitAtFirstOf(text, set);
}

int compareN(const char* a, const char* b, int n) {
    a = a ? a : "";
    b = b ? b : "";
    // The loop has no condition of its own because n is looked at only after a comparison, which
    // is why the first characters count even for n <= 0.
    for (int i = 0;; ++i) {
        const auto ca = static_cast<signed char>(a[i]);
        const auto cb = static_cast<signed char>(b[i]);
        if (ca != cb) {
            // Being signed, bytes from 80 up sort before ASCII: E9 against 'a' gives -23 - 97 =
            // -120.
            return ca - cb;
        }
        // Equal terminators end the compare: nothing past a text's end is read.
        if (ca == 0 || i + 1 >= n) {
            return 0;
        }
    }
}

// With size 8, "abc" in the buffer and "defgh" to add, used is 3 and room is 4: "defg" is copied,
// the terminator lands at index 7 and the answer is 5. A null text or a full buffer copies nothing
// and answers 1, which differs from the 0 of an unterminated buffer.
int appendBounded(char* buffer, const char* text, int size) {
    if (!buffer || size < 1) {
        return 0;
    }
    const size_t used = strnlen(buffer, size_t(size));
    if (used >= size_t(size)) {
        return 0;
    }
    const size_t room = size_t(size) - used - 1;
    size_t copied = 0;
    if (text) {
        while (copied < room && text[copied]) {
            buffer[used + copied] = text[copied];
            ++copied;
        }
    }
    buffer[used + copied] = 0;
    return int(copied) + 1;
}

int parseInt(const char* text) {
    if (!text) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (isBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
        // Only this order of two signs is accepted: "-+5" gives 5, while "+-5" reaches the digit
        // loop with '-' and gives 0.
        if (*p == '+') {
            negative = false;
            ++p;
        }
    } else if (*p == '+') {
        ++p;
    }
    if (!*p) {
        return 0;
    }
    uint32_t value = 0; // unsigned, so that overflow wraps instead of being undefined
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') {
            // Digits already read are discarded, so "12 " and "12px" give 0 and not 12.
            return 0;
        }
        value = value * 10u + uint32_t(*p - '0');
    }
    // Negating while unsigned also covers the lowest value: for "-2147483648" value is 80000000
    // hex, and 0 - value is the same bits, read as INT32_MIN.
    return int32_t(negative ? 0u - value : value);
}

int replaceCharsOf(char* text, const char* set, char with) {
    if (!text || !*text) {
        return 0;
    }
    // A zero for with would end the text at the first replacement. The text is checked before
    // this, so an empty text answers 0 even when set is null.
    if (!set || !*set || !with) {
        return -1;
    }
    CharSet members;
    for (const char* c = set; *c; ++c) {
        members.set(static_cast<unsigned char>(*c));
    }
    int replaced = 0;
    for (char* p = text; *p; ++p) {
        if (members.test(static_cast<unsigned char>(*p))) {
            *p = with;
            ++replaced;
        }
    }
    return replaced;
}

// Collects the occurrences of every pattern in the original text, sorts them by position and then
// copies once from left to right, so replacement text is never searched again. For "abcd" with ab
// -> x and bc -> y the records are at 0 and 1; the first moves from to 2, the second lies before
// that and is skipped, and the result is "xcd".
CharString replacePairs(const char* text, const Table<CharStringPair>& pairs) {
    if (!text) {
        return CharString();
    }
    std::vector<PositionRecord> records;
    for (int k = 0; k < pairs.count(); ++k) {
        const char* pattern = pairs[k].first.ptr();
        if (!pattern || !*pattern) {
            continue; // an empty pattern would match everywhere
        }
        const size_t length = std::strlen(pattern);
        for (const char* at = std::strstr(text, pattern); at;
             at = std::strstr(at + length, pattern)) {
            records.push_back({uint64_t(at - text), uint64_t(k)});
        }
    }
    if (records.empty()) {
        return CharString(text);
    }
    sortByPosition(records.data(), 0, int(records.size()) - 1);
    const size_t textLength = std::strlen(text);
    StringBuilder result(int64_t(textLength) + 1);
    uint64_t from = 0;
    for (const PositionRecord& r : records) {
        if (r.position < from) {
            continue; // overlaps the occurrence before it
        }
        const CharStringPair& pair = pairs[int(r.index)];
        result.append(text + from, int64_t(r.position - from));
        result.append(pair.second.ptr());
        from = r.position + std::strlen(pair.first.ptr());
    }
    result.append(text + from, int64_t(textLength - from));
    return result.toCharString();
}

void sortByPosition(PositionRecord* records, int first, int last) {
    if (!records) {
        return;
    }
    while (last - first >= 10) {
        const int middle = first + (last - first) / 2;
        std::swap(records[middle], records[last]);
        const uint64_t pivot = records[last].position;
        // Records before store are below the pivot. The final swap puts the pivot at store, its
        // sorted place, so both parts leave it out and the range shrinks on each turn.
        int store = first;
        for (int i = first; i < last; ++i) {
            if (records[i].position < pivot) {
                std::swap(records[i], records[store++]);
            }
        }
        std::swap(records[store], records[last]);
        // The smaller part by recursion, the larger by the loop: the depth stays logarithmic.
        if (store - first < last - store) {
            sortByPosition(records, first, store - 1);
            first = store + 1;
        } else {
            sortByPosition(records, store + 1, last);
            last = store - 1;
        }
    }
    // Finishes the short range that is left; an empty one, with last below first, passes through
    // untouched.
    for (int i = first; i < last; ++i) {
        int smallest = i;
        for (int j = i + 1; j <= last; ++j) {
            if (records[j].position < records[smallest].position) {
                smallest = j;
            }
        }
        std::swap(records[i], records[smallest]);
    }
}

// The null test is needed even for n == 0, since memset requires a valid pointer whatever the
// length.
int zeroFill(void* p, size_t n) {
    if (p && n > 0) {
        std::memset(p, 0, n);
    }
    return 0;
}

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
    // Stopping at begin keeps a text of nothing but blanks from being counted twice: it becomes
    // empty and the answer is its full length.
    while (end > begin && isTrimmed(text[end - 1])) {
        --end;
    }
    if (begin > 0) {
        // Source and destination overlap, which memcpy does not allow.
        std::memmove(text, text + begin, end - begin);
    }
    text[end - begin] = 0;
    return int(length - (end - begin));
}

// Cuts the path into segments, uses kept as a stack that ".." pops, and joins what remains:
// "a/b/../c/" becomes "a/c". Leading separators are set aside as prefix with their number
// unchanged, so "\\server" comes out as "//server".
void resolveDotSegments(CharString& path) {
    // Points into path's own characters, so path must not be changed before the result is
    // complete.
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
        // k > 0 spares the only segment of a path made up of separators, which then yields just
        // its prefix.
        if (last && s.empty() && k > 0) {
            break;
        }
        if (s == ".") {
            if (k == 0 && prefix.empty()) {
                kept.push_back(s);
                leadingDot = true;
            }
        } else if (s == "..") {
            // A ".." with nothing to drop is kept, so "../../a" stays as it is. The kept leading
            // "." is no folder to drop either: "./../a" also stays unchanged.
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
    // Reading path[1] is within bounds because path[0] is not the terminator; for a one-character
    // path it is the terminator itself.
    if (path[1] == ':' || path[0] == '/') {
        return true;
    }
    return path[0] == '\\' && path[1] == '\\';
}

int splitString(const char* text, char separator, Table<CharString>& out, int flags) {
    if (!text || !*text) {
        return 0;
    }
    if (!(flags & kSplitStringAppend)) {
        out.setCount(0);
    }
    Table<int, 32> positions;
    const int length = findCharPositions(text, separator, positions);
    const bool keepEmpty = flags & kSplitStringKeepEmpty;
    int pieces = 0;
    int start = 0;
    // Runs once more than there are separators, for the piece between the last one and the end.
    // "a,,b" has positions 1 and 2 and length 4: the pieces are [0,1), the empty [2,2) and [3,4),
    // so the answer is 2, or 3 with kSplitStringKeepEmpty.
    for (int i = 0; i <= positions.count(); ++i) {
        const int end = i < positions.count() ? positions[i] : length;
        if (end > start) {
            CharString piece;
            piece.assignN(text + start, end - start);
            out.append(std::move(piece));
            ++pieces;
        } else if (keepEmpty) {
            out.append(CharString());
            ++pieces;
        }
        start = end + 1;
    }
    if (keepEmpty && (flags & kSplitStringAllocEmpty)) {
        // Goes over the whole table, so with kSplitStringAppend entries from before this call that
        // have no text get one too.
        for (CharString& entry : out) {
            if (!entry.ptr()) {
                entry = CharString("");
            }
        }
    }
    return pieces;
}

} // namespace KUtils
