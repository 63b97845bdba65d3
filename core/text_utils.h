// Small text and path helpers. Paths accept '/' and '\' as separators and are produced with
// '/'.
#pragma once

#include "core/char_string.h"
#include "core/table.h"

namespace KUtils {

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

// Appends to out the pieces of text between separators, empty pieces dropped (leading,
// trailing and doubled separators give none); answers the number appended. flags is reserved
// (0). A null or empty text gives 0 pieces.
int splitString(const char* text, char separator, Table<CharString>& out, int flags = 0);

} // namespace KUtils
