// Frame-sequence files of the fluid caches: the template functions of core/frame_sequence.h in
// TrnString form, and EnumFiles, which finds the file of a frame on disk (and which the cache
// input's enumerators derive from to collect files instead).
#pragma once

#include "core/frame_sequence.h"
#include "fluid/util/trn_string.h"

#include <cstdint>

namespace TRNUtils {

TrnString getPathDirectory(const char* path, TrnString* fileName, bool strip);
TrnString getFileExtension(const char* path);
TrnString replaceExtension(const char* path, const char* extension);
TrnString expandFramePattern(const char* pattern, int frame, const char* text);
TrnString makeSequencePattern(const char* path, int imageType);
using KUtils::findFrameNumberField;
using KUtils::formatFrameNumber;
using KUtils::frameFromWildcardMatch;
using KUtils::frameNumberOfFile;
using KUtils::isFramePattern;
using KUtils::listFilesMatching;

} // namespace TRNUtils

namespace TorvaneEnum {

class EnumFiles {
public:
    EnumFiles() = default;
    EnumFiles(int wantedFrame, bool exact) : wantedFrame(wantedFrame), exact(exact ? 1 : 0) {}
    virtual ~EnumFiles() = default;

    // Called once at the start of every findFrameFile.
    virtual void beginSearch(const char* pattern, int mode) {}
    // Keeps the best candidate: the wanted frame (exact), else the nearest (the earlier file
    // on a tie; the first file of a frame wins). Frames of kNoFrame are ignored. Answers frame.
    virtual int offerFile(int frame, const char* path);

    // Offers the files of the template's sequence. Mode 1 (and -1, 0 without the check): every
    // listed member whose name re-expands to itself; mode 2: only the wanted frame's name.
    // Native ".ixt" caches also match unpadded numbers. False for a null template, a template
    // without a field whose file is missing, or (outside mode 2) a sequence with no file.
    bool findFrameFile(const char* pattern, int mode);

    TRNUtils::TrnString foundPath;
    int32_t foundFrame = KUtils::kUnsetFrame;
    int32_t wantedFrame = KUtils::kUnsetFrame;
    int32_t exact = 1;
};

} // namespace TorvaneEnum
