// Frame-number file patterns: path templates that name one file per frame, their expansion for
// a frame, the frame numbers of listed files and the search for the file of a frame on disk.
//
// Only the file-name part of a template (after its last '/' or '\') holds frame fields; the
// directory part is taken literally. A field is a run of '#' (width the run's length, zero
// padded), "%" with an optional '0', optional width digits and one of d i u D I U, or "<frame"
// with an optional '0', optional width digits and '>'. Widths above 12 count as 12. "%%" is
// two literal characters; a '%' or '<' that starts no field is literal. Paths are UTF-8.
#pragma once

#include "core/char_string.h"

#include <climits>
#include <vector>

namespace KUtils {

// A frame number that stands for no frame: fields are replaced by a text instead.
constexpr int kNoFrameNumber = INT_MAX;
// An unset frame number: a field expanded with it becomes empty.
constexpr int kUnsetFrameNumber = INT_MIN;

// The widest field a pattern produces; buffers of kFrameFieldSize hold any field.
constexpr int kMaxFrameFieldWidth = 12;
constexpr int kFrameFieldSize = 16;

// The decimal text of value right-aligned in max(width, digits + sign) characters into buffer
// (kFrameFieldSize bytes, terminated). Zero padding puts the sign first and zeros after it;
// blank padding puts the blanks before the sign. Widths above 12 count as 12. INT_MIN gives
// the empty text. Answers the length written.
int formatFrameNumber(int value, char* buffer, int width, bool zeroPad);

// The template with every field of its file-name part replaced by frame in the field's form
// ('u' and 'U' fields write the frame as an unsigned 32-bit number). With kNoFrameNumber every
// field is replaced by at most the first 15 characters of replacement instead. A null
// template gives the empty text.
CharString expandSequencePattern(const char* pattern, int frame, const char* replacement);

// The characters after the last '.' of the whole path with 'A'-'Z' lowered; empty when there
// is no '.'.
CharString getLowerCaseExtension(const char* path);

// True when the path holds a field anywhere, the directory part included.
bool isFramePattern(const char* path);

// The first and last index of the frame digits of a file name: the last run of digits before
// the extension's '.', with a '-' just before it. Both -1 when the name has no extension, the
// '.' belongs to a folder, or no digit stands between the '.' and the folder part.
void findFrameNumberField(const char* name, int* start, int* end);

// The number at the frame digits of a file name; kNoFrameNumber when there are none or they
// do not fit an int.
int frameNumberOfFile(const char* name);

// The frame number that the '*' fields of wildcard (a template expanded with "*") stand for in
// file; kNoFrameNumber when the file does not fit the wildcard or two fields disagree.
// Characters compare byte for byte; the extensions are not compared.
int frameFromWildcardMatch(const char* file, const char* wildcard);

// The folder entries matching wildcard (its last component may hold '*' and '?', matched
// without regard to ASCII case), each as the wildcard's folder part followed by the name, in
// the order of the directory search. "." and names starting with ".." are left out. Empty
// when nothing matches or the folder cannot be read.
std::vector<CharString> listFilesMatching(const char* wildcard);

} // namespace KUtils

namespace TorvaneEnum {

// The search for the file of a frame: findFrameFile lists the candidates of a template and
// offers each to offerFile, which keeps the best one. Subclasses collect files instead.
class EnumFiles {
public:
    // No frame wanted, only the exact frame accepted.
    EnumFiles();
    // exact 1 accepts only wantedFrame, 0 the frame nearest to it.
    EnumFiles(int wantedFrame, int exact);
    virtual ~EnumFiles();

    // Called once at the start of every findFrameFile.
    virtual void beginSearch(const char* pattern, int mode);
    // Called for every candidate; keeps the first file of the best frame. Answers frame.
    virtual int offerFile(int frame, const char* path);

    // Lists the files of pattern and offers them. mode 1 (and -1): any frame, each candidate
    // checked by expanding the pattern with its frame again; 0: as 1 without the check; 2: only
    // the name of the wanted frame. False for a null pattern, for a pattern without fields whose
    // file does not exist, and outside mode 2 when no file is listed; the outcome is in
    // foundPath and foundFrame.
    bool findFrameFile(const char* pattern, int mode);

    KUtils::CharString foundPath;
    int foundFrame = KUtils::kUnsetFrameNumber;
    int wantedFrame = KUtils::kUnsetFrameNumber;
    int exact = 1;
};

} // namespace TorvaneEnum
