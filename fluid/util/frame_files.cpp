#include "fluid/util/frame_files.h"

#include <cstdlib>
#include <cstring>

namespace TRNUtils {

namespace {

TrnString from(const KUtils::CharString& s) {
    return TrnString(s.c_str());
}

} // namespace

TrnString getPathDirectory(const char* path, TrnString* fileName, bool strip) {
    KUtils::CharString name;
    const KUtils::CharString dir = KUtils::getPathDirectory(path, &name, strip);
    if (fileName) {
        fileName->assign(name.c_str());
    }
    return from(dir);
}

TrnString getFileExtension(const char* path) {
    return from(KUtils::getFileExtension(path));
}

TrnString replaceExtension(const char* path, const char* extension) {
    return from(KUtils::replaceExtension(path, extension));
}

TrnString expandFramePattern(const char* pattern, int frame, const char* text) {
    return from(KUtils::expandFramePattern(pattern, frame, text));
}

TrnString makeSequencePattern(const char* path, int imageType) {
    return from(KUtils::makeSequencePattern(path, imageType));
}

} // namespace TRNUtils

namespace TorvaneEnum {

using KUtils::kNoFrame;

int EnumFiles::offerFile(int frame, const char* path) {
    if (frame == kNoFrame) {
        return frame;
    }
    bool considered;
    if (exact) {
        considered = frame == wantedFrame;
    } else {
        const int64_t d = std::llabs(int64_t(frame) - wantedFrame);
        const int64_t best = std::llabs(int64_t(foundFrame) - wantedFrame);
        considered = foundPath.empty() || d < best;
    }
    if (considered && !(frame == foundFrame && !foundPath.empty())) {
        foundFrame = frame;
        foundPath.assign(path);
    }
    return frame;
}

bool EnumFiles::findFrameFile(const char* pattern, int mode) {
    if (!pattern) {
        return false;
    }
    if (mode == -1) {
        mode = 1;
    }
    beginSearch(pattern, mode);
    KUtils::StringList files;
    if (!KUtils::isFramePattern(pattern)) {
        KUtils::listFilesMatching(pattern, files);
        foundPath.assign("");
        if (files.count() == 0) {
            return false;
        }
        foundPath.assign(pattern);
        offerFile(kNoFrame, pattern);
        return true;
    }
    const KUtils::CharString wildcard = mode == 2
                                            ? KUtils::expandFramePattern(pattern, wantedFrame, "")
                                            : KUtils::expandFramePattern(pattern, kNoFrame, "*");
    KUtils::listFilesMatching(wildcard.c_str(), files);
    foundPath.assign("");
    if (files.count() == 0 && mode != 2) {
        return false;
    }
    auto frameOf = [&](const char* file) {
        return mode == 2 ? wantedFrame : KUtils::frameFromWildcardMatch(file, wildcard.c_str());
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
            if (mode == 0 || KUtils::expandFramePattern(pattern, frame, "") == file) {
                offerFile(frame, file);
            }
        }
    }
    if (foundPath.empty() && KUtils::getFileExtension(pattern) == "ixt") {
        // Native caches may be written without padding: each field as a single '#'.
        KUtils::CharString single = KUtils::expandFramePattern(pattern, kNoFrame, "#");
        if (mode == 2) {
            single = KUtils::expandFramePattern(single.c_str(), wantedFrame, "");
        }
        for (int i = 0; i < files.count(); ++i) {
            const char* file = files.get(i);
            const int frame = KUtils::frameNumberOfFile(file);
            if (frame == kNoFrame) {
                continue;
            }
            if (mode == 0 || KUtils::expandFramePattern(single.c_str(), frame, "") == file) {
                offerFile(frame, file);
            }
        }
    }
    return true;
}

} // namespace TorvaneEnum
