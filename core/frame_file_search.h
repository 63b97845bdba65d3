// The search for the file of a frame on disk: lists the candidates of a frame-sequence template
// (core/frame_sequence.h) and keeps the best one. The scene-import module finds the file of a
// kvscene sequence with it; subclasses may collect files instead.
#pragma once

#include "core/char_string.h"
#include "core/frame_sequence.h"

namespace KUtils {

class FrameFileSearch {
public:
    // No frame wanted, only the exact frame accepted.
    FrameFileSearch() = default;
    // exact 1 accepts only wantedFrame, 0 the frame nearest to it.
    FrameFileSearch(int wanted, int exactFlag) : wantedFrame(wanted), exact(exactFlag) {}
    virtual ~FrameFileSearch();

    // Called once at the start of every findFrameFile.
    virtual void beginSearch(const char* pattern, int mode);
    // Called for every candidate; keeps the first file of the best frame (the earlier file on
    // equal distance). Frames of kNoFrame are ignored. Answers frame.
    virtual int offerFile(int frame, const char* path);

    // Lists the files of pattern and offers them. Mode 1 (and -1): any frame, each candidate
    // checked by expanding the pattern with its frame again; 0: as 1 without the check; 2: only
    // the name of the wanted frame. Native ".ixt" caches also match unpadded numbers. False for
    // a null pattern, for a pattern without fields whose file does not exist, and outside
    // mode 2 when no file is listed; the outcome is in foundPath and foundFrame.
    bool findFrameFile(const char* pattern, int mode);

    CharString foundPath;
    int foundFrame = kUnsetFrame;
    int wantedFrame = kUnsetFrame;
    int exact = 1;
};

} // namespace KUtils
