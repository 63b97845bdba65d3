// Cache paths: frame patterns of a frame file's name, the frame range of a sequence, environment
// macros, the shortest sequence of a folder, network paths and the deletion of frame files.
#pragma once

#include "fluid/util/frame_files.h"

namespace TorvaneEnum {

// Records the smallest and largest frame number of the files it is offered.
class MinMaxFrameSearch : public EnumFiles {
public:
    int offerFile(int frame, const char* path) override;
    int32_t minFrame = INT_MAX;
    int32_t maxFrame = INT_MIN;
};

// Deletes the frame files it is offered; a file whose name carries no frame number (a backup
// beside the sequence) is kept. Answers 0.
class EraseFiles : public EnumFiles {
public:
    int offerFile(int frame, const char* path) override;
};

} // namespace TorvaneEnum

// mode 0: the frame number as '#' (one per character when zero-padded, else one); mode 1: a
// "<frame[0]N>" tag; other modes: removed. A path without a number is returned unchanged.
TRNUtils::TrnString makeFramePattern(const char* path, int mode);
// The '#' pattern of path when its files carry at least two frame numbers, else path.
TRNUtils::TrnString findCacheFrameRange(const char* path);
// Every "$env(NAME)" replaced by the variable's value (empty when undefined). Stops after 64
// replacements or once the text passes 32,768 characters, with a warning.
TRNUtils::TrnString expandEnvironmentMacros(const char* path);
// The shortest '#' pattern among the files folder + "*." + extension; empty when none.
TRNUtils::TrnString findShortestFileWithExtension(const char* folder, const char* extension);
// Whether the path is a network path (no drive mapping exists here: the path as given).
bool toUniversalPath(const char* path);
bool isUncPath(const char* path);
