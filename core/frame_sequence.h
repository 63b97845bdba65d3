// Frame-sequence file names: path templates with a frame field (fire_####.ixt, fire_%04d.ixt,
// fire_<frame04>.ixt), their expansion for a frame, frame numbers read back from file names, and
// the path helpers that go with them. Only the file-name part of a template (after its last '\'
// or '/') holds fields; the directory is literal. Paths are UTF-8; every comparison is by bytes.
//
// Frame numbers are int32; kNoFrame (INT_MAX) means no frame number (or: expand with a text),
// kUnsetFrame (INT_MIN) empties a field.
#pragma once

#include "core/char_string.h"
#include "core/file_list.h"

#include <climits>

namespace KUtils {

constexpr int kNoFrame = INT_MAX;
constexpr int kUnsetFrame = INT_MIN;

// The path up to and including its last separator (empty without one); the rest goes to
// fileName when given. strip removes every trailing separator from the result.
CharString getPathDirectory(const char* path, CharString* fileName, bool strip);
// The text after the last '.' anywhere in the path, ASCII lower-cased; empty without a '.'.
CharString getFileExtension(const char* path);
// The path up to and including its last '.', then extension; extension alone without a '.'.
CharString replaceExtension(const char* path, const char* extension);
// The full paths of the entries matching a wildcard (empty when none or the folder is missing).
bool listFilesMatching(const char* wildcard, StringList& out);

// Whether the path holds a frame field anywhere, the directory included.
bool isFramePattern(const char* path);
// Every field of the file-name part replaced by frame in the field's form; with kNoFrame by the
// first 15 characters of text. Empty for a null template.
CharString expandFramePattern(const char* pattern, int frame, const char* text);
// The number form into buffer (16 bytes): right-aligned in max(width, digits + sign), zeros
// after the sign or spaces before it; empty for kUnsetFrame. Widths above 12 count as 12.
// Answers the length.
int formatFrameNumber(int value, char* buffer, int width, bool zeroPadding);
// The same for the frame taken as an unsigned 32-bit number.
int formatFrameNumberUnsigned(int value, char* buffer, int width, bool zeroPadding);
// The last run of digits before the extension (and a '-' just before it): its first and last
// index, or -1 and -1.
void findFrameNumberField(const char* name, int* start, int* end);
// The number at that run; kNoFrame without one or when it does not fit int32.
int frameNumberOfFile(const char* name);
// The frame that the '*' of wildcard stands for in file (compared back from before the
// extensions); kNoFrame when the file does not fit or two '*' disagree.
int frameFromWildcardMatch(const char* file, const char* wildcard);
// A name for saving frames of an image sequence: known extensions (jpg, png, bmp, tiff, tif)
// are kept, else type 0..3 gives png, jpg, bmp, tiff; "_####" is added before the extension
// unless the name has it.
CharString makeSequencePattern(const char* path, int imageType);

} // namespace KUtils
