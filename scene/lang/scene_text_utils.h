// Text helpers of the scene-import module: environment references in paths, replacement and
// splitting, the locale's decimal point and frame-number patterns in file names.
#pragma once

#include "core/char_string.h"
#include "core/error_code.h"
#include "core/text_utils.h" // CharSet, CharStringPair, whitespaceSet

namespace KUtils {

class PStream;
class StringBuilder;

// Replaces every "${NAME}" by the value of the environment variable NAME (empty when unset).
// The reference whose "}" comes first is expanded first, so references nest: "${A_${B}}" with
// B=X reads A_X. Values holding references are expanded by later passes; expansion stops after
// 64 passes or before a pass would make the text longer than 1 MiB, so a variable that refers
// to itself cannot make it loop or grow without end.
void expandEnvironmentVariables(CharString& text);

// Replaces every occurrence of pattern, left to right, without rescanning inserted text. An
// empty pattern leaves the text as it is.
void replaceAll(CharString& text, const CharString& pattern, const CharString& replacement);

// Copies source into destination (capacity bytes), replacing its first ',' or '.' by the
// decimal point of the current C locale. Answers whether the whole result fitted; otherwise
// destination holds as much as fits, terminated (nothing when capacity < 1).
bool toLocaleDecimal(const char* source, char* destination, int capacity);

// Converts the whole source to UTF-16 and copies at most capacity - 1 units of it (stopping at
// a null unit) and a terminator; answers the units copied + 1, or 0 without writing when
// capacity < 1. A null source gives the empty text.
int utf8ToWideBuffer(char16_t* destination, const char* source, int capacity);

// Appends the rest of an open stream, from its position to its end, to text (room for it is
// made first). Errors: -1 "The input stream is not open"; a failed read is passed on as it
// is, with what was read before it kept.
ErrorCode readTextStream(PStream& stream, StringBuilder& text);

// Writes value into destination. width > 0: a field of exactly width characters, the digits
// right-aligned (leading digits that do not fit are dropped), padded with '0' and a leading '-'
// for negatives (zeroPad) or with spaces and a '-' just before the digits; no sign when the
// digits fill the field. width 0: the plain decimal number. destination holds at least
// max(width, 11) + 1 bytes.
void formatPaddedInt(int value, char* destination, int width, bool zeroPad);

// The pattern with every frame placeholder replaced by frame: "%d" style ('%', optional '0',
// optional width up to 12, then d, i, D or I), "%u" style (u or U: the frame as unsigned, only
// the last width digits; width 0 gives nothing) and "<frame>" style ("<frame", optional '0',
// optional width, '>'). "%%" stays "%%"; a '%' or '<' that starts no placeholder is kept.
CharString expandFramePattern(const char* pattern, int frame);

} // namespace KUtils
