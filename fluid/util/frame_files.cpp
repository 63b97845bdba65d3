/*
 * Gives the core's path and frame-template functions a TrnString form and picks the file of a
 * wanted frame. The core's search lists the candidates, a local subclass forwards each one to the
 * virtual hooks of EnumFiles, and the choice is copied back into the search after every offer.
 */
#include "fluid/util/frame_files.h"

#include "core/frame_file_search.h"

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
        // Widened to 64 bits because an unset frame is INT_MIN: its distance to frame 5 is
        // 2147483653, too large for int.
        const int64_t d = std::llabs(int64_t(frame) - wantedFrame);
        const int64_t best = std::llabs(int64_t(foundFrame) - wantedFrame);
        // The strict comparison keeps the earlier file on a tie: wanting 10, frame 13 stays when 7
        // is offered, and 11 replaces it.
        considered = foundPath.empty() || d < best;
    }
    if (considered && !(frame == foundFrame && !foundPath.empty())) {
        foundFrame = frame;
        foundPath.assign(path);
    }
    return frame;
}

// False comes straight from the core's search, so success does not mean a frame was chosen;
// callers check foundPath for that.
bool EnumFiles::findFrameFile(const char* pattern, int mode) {
    // The core's search lists and checks the candidates; this object's hooks choose among them.
    class Forward final : public KUtils::FrameFileSearch {
    public:
        Forward(EnumFiles& owner, const char* pattern)
            : FrameFileSearch(owner.wantedFrame, owner.exact), m_owner(owner),
              m_plainFile(pattern && !KUtils::isFramePattern(pattern)) {}

        void beginSearch(const char* pattern, int mode) override {
            m_owner.beginSearch(pattern, mode);
            // Cleared after the owner's hook, so a path set there is lost. foundFrame keeps its
            // value, but offerFile gives it no weight while foundPath is empty.
            m_owner.foundPath.assign("");
        }
        int offerFile(int frame, const char* path) override {
            if (frame == kNoFrame) {
                if (!m_plainFile) {
                    return frame;
                }
                // Stored here because EnumFiles::offerFile returns at once for kNoFrame and would
                // drop the path.
                m_owner.foundPath.assign(path); // a file without frame fields is the answer
            }
            const int answer = m_owner.offerFile(frame, path);
            // The core decides on the unpadded retry from what has been found so far.
            foundPath = m_owner.foundPath.c_str();
            foundFrame = m_owner.foundFrame;
            return answer;
        }

    private:
        EnumFiles& m_owner;
        const bool m_plainFile;
    };
    Forward search(*this, pattern);
    return search.findFrameFile(pattern, mode);
}

} // namespace TorvaneEnum
