// Small text and path helpers. Paths accept '/' and '\' as separators and are produced with
// '/'.
#pragma once

#include "core/char_string.h"
#include "core/table.h"

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace KUtils {

// A set of byte values.
using CharSet = std::bitset<256>;

// Space, tab, line feed, carriage return, vertical tab and form feed; made once, safe to call
// from any thread.
const CharSet& whitespaceSet();

struct CharStringPair {
    CharString first;
    CharString second;

    // The text before the first character in set and the text after it (either may be empty).
    // Without such a character: the whole text and an empty second string. Both empty for a
    // null text.
    static CharStringPair splitAtFirstOf(const char* text, const CharSet& set);
};

// The one-character form of CharStringPair::splitAtFirstOf; both parts empty for a null or
// empty text or c == 0.
CharStringPair splitAtFirstOf(const char* text, char c);

// Compares up to n characters, the first one always (also for n <= 1); answers the difference
// of the first differing characters as signed 8-bit values, 0 when the compared ones agree.
// Both texts must be terminated or hold n characters; a null text compares as "".
int compareN(const char* a, const char* b, int n);

// Appends text to the terminated contents of buffer (size bytes), copying fewer than
// size - used characters and terminating; answers the characters copied + 1, or 0 without a
// change when the buffer holds no terminator within size (or is null, or size < 1).
int appendBounded(char* buffer, const char* text, int size);

// A decimal integer: leading blanks (space, 9 .. 13) skipped, one sign ('-' negates, '+' and
// "-+" do not), then only digits up to the terminator; anything else, no digits or a null
// text give 0. Overflow is not checked: the value wraps modulo 2^32.
int parseInt(const char* text);

// Every character of text that occurs in set (a terminated list) becomes with; answers the
// replacements made, 0 for a null or empty text, -1 without a change for a null or empty set
// or with == 0.
int replaceCharsOf(char* text, const char* set, char with);

// A copy of text with every occurrence of each pair's first (the pattern) replaced by its
// second, occurrences found per pattern from left to right without overlap. An occurrence that
// overlaps an earlier one of another pattern is left as text; a pair with an empty pattern is
// skipped. An empty string for a null text.
CharString replacePairs(const char* text, const Table<CharStringPair>& pairs);

// A position record of replacePairs: the sort key, then what it belongs to.
struct PositionRecord {
    uint64_t position;
    uint64_t index;
};
static_assert(sizeof(PositionRecord) == 16);

// Sorts records[first .. last] (inclusive) by position, ascending (a quicksort on the middle
// element that recurses into the smaller part; ranges below 10 by selection sort). The order of
// equal positions is not kept.
void sortByPosition(PositionRecord* records, int first, int last);

// Sets n bytes at p to zero; answers 0.
int zeroFill(void* p, size_t n);

// Removes spaces, tabs, line feeds, carriage returns, vertical tabs and form feeds from both
// ends in place; answers the number of characters removed (0 for a null or empty text).
int trimWhitespace(char* text);

// Resolves "." and ".." segments in place: a leading "./" is kept, a "." segment is dropped,
// a ".." segment drops the segment before it unless that one is itself "..", and a trailing
// separator is removed. Separators in the result are '/'. An empty string is left alone.
void resolveDotSegments(CharString& path);

// True for "X:..." (second character ':'), for paths that start with two equal separators
// ("\\server", "//server") and for paths that start with a single '/'. A single leading '\'
// stays relative. False for null and empty paths.
bool isAbsolutePath(const char* path);

// Appends to positions where separator occurs in text and answers the length scanned: the
// text's length. Separator 0 reads text as a list of terminated strings closed by a second
// zero byte: the position of every string's terminator but the last one's is appended and the
// answer is that last terminator's position. 0 for a null or empty text.
template <int Granularity>
int findCharPositions(const char* text, char separator, Table<int, Granularity>& positions) {
    if (!text || !*text) {
        return 0;
    }
    int i = 0;
    if (separator) {
        for (; text[i]; ++i) {
            if (text[i] == separator) {
                positions.append(i);
            }
        }
        return i;
    }
    for (;;) {
        while (text[i]) {
            ++i;
        }
        if (!text[i + 1]) {
            return i;
        }
        positions.append(i);
        ++i;
    }
}

// Flags of splitString.
constexpr int kSplitStringAppend = 1;     // keep the entries already in out
constexpr int kSplitStringKeepEmpty = 2;  // keep empty pieces
constexpr int kSplitStringAllocEmpty = 4; // with kSplitStringKeepEmpty: entries without text
                                          // get an allocated empty text

// Cuts text at the positions findCharPositions finds (separator 0: a list of terminated
// strings) into out and answers the number of pieces added. Without kSplitStringAppend out is
// emptied first; empty pieces are left out unless kSplitStringKeepEmpty is set. A null or
// empty text gives 0 and leaves out alone.
int splitString(const char* text, char separator, Table<CharString>& out, int flags = 0);

} // namespace KUtils
