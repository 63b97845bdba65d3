#include "core/frame_file_search.h"

#include "core/file_list.h"

#include <cstdint>
#include <cstdlib>

namespace KUtils {

FrameFileSearch::~FrameFileSearch() = default;

void FrameFileSearch::beginSearch(const char*, int) {}

int FrameFileSearch::offerFile(int frame, const char* path) {
    if (frame == kNoFrame) {
        return frame;
    }
    bool considered = false;
    if (exact) {
        considered = frame == wantedFrame;
    } else {
        // In 64 bits: the unset found frame is INT_MIN.
        const int64_t distance = std::llabs(int64_t(frame) - wantedFrame);
        const int64_t foundDistance = std::llabs(int64_t(foundFrame) - wantedFrame);
        considered = distance < foundDistance || foundPath.isEmpty();
    }
    if (considered && !(frame == foundFrame && !foundPath.isEmpty())) {
        foundFrame = frame;
        foundPath = path;
    }
    return frame;
}

bool FrameFileSearch::findFrameFile(const char* pattern, int mode) {
    if (!pattern) {
        return false;
    }
    beginSearch(pattern, mode);
    StringList files;
    if (!isFramePattern(pattern)) {
        listFilesMatching(pattern, files);
        foundPath.release();
        if (files.count() == 0) {
            return false;
        }
        foundPath = pattern;
        offerFile(kNoFrame, foundPath.c_str());
        return true;
    }

    const CharString wildcard = mode == 2 ? expandFramePattern(pattern, wantedFrame, "")
                                          : expandFramePattern(pattern, kNoFrame, "*");
    listFilesMatching(wildcard.c_str(), files);
    foundPath.release();
    if (files.count() == 0 && mode != 2) {
        return false;
    }
    auto frameOf = [&](const char* file) {
        return mode == 2 ? wantedFrame : frameFromWildcardMatch(file, wildcard.c_str());
    };
    if (files.count() == 1) {
        const int frame = frameOf(files.get(0));
        if (frame != kNoFrame) {
            offerFile(frame, files.get(0));
        }
    } else {
        for (int i = 0; i < files.count(); ++i) {
            const char* file = files.get(i);
            const int frame = frameOf(file);
            if (frame == kNoFrame) {
                continue;
            }
            if (mode == 0 || expandFramePattern(pattern, frame, "") == file) {
                offerFile(frame, file);
            }
        }
    }

    // Native cache files may be written without zero padding: try each field as a single '#'.
    if (foundPath.isEmpty() && getFileExtension(pattern) == "ixt") {
        CharString single = expandFramePattern(pattern, kNoFrame, "#");
        if (mode == 2) {
            single = expandFramePattern(single.c_str(), wantedFrame, "");
        }
        for (int i = 0; i < files.count(); ++i) {
            const char* file = files.get(i);
            const int frame = frameNumberOfFile(file);
            if (mode == 0 || expandFramePattern(single.c_str(), frame, "") == file) {
                offerFile(frame, file);
            }
        }
    }
    return true;
}

} // namespace KUtils
