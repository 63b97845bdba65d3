/*
 * Finds the file of a frame by turning a template into a wildcard and walking the directory
 * entries that match it. ListedPaths delivers the paths one by one, findFrameFile works out the
 * frame of each, and the virtual offerFile decides whether to keep it in foundPath and foundFrame.
 * A template without fields is only checked for existence. A second walk with unpadded names runs
 * for one extension when the first kept nothing.
 */
#include "core/frame_file_search.h"

#include "core/file_list.h"
#include "platform/os/file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace KUtils {

namespace {

// The entries of a wildcard as listDirectory lists them (in the search's order, without "."
// and names starting with ".."), handed out one at a time as full paths in one reused buffer:
// a large folder is searched without a list of its paths.
class ListedPaths {
public:
    explicit ListedPaths(const char* wildcard) {
        const char* slash = nullptr;
        for (const char* c = wildcard; *c; ++c) {
            if (*c == '/' || *c == '\\') {
                slash = c;
            }
        }
        m_prefix.assign(wildcard, slash ? size_t(slash - wildcard) + 1 : 0);
        m_search = KovaOS::findFirstFile(wildcard, &m_data, KovaOS::FindDetail::names);
        // While m_pending is true, m_data holds an entry that has not been handed out yet; the
        // constructor, next and skipDots all keep this rule.
        m_pending = m_search != nullptr;
        skipDots();
    }
    ListedPaths(const ListedPaths&) = delete;
    ListedPaths& operator=(const ListedPaths&) = delete;
    ~ListedPaths() {
        if (m_search) {
            KovaOS::findClose(m_search);
        }
    }

    // Whether another path follows.
    bool more() const { return m_pending; }
    // The next path (valid until the next call), or null after the last.
    const char* next() {
        if (!m_pending) {
            return nullptr;
        }
        // The path is built before the search moves on, because findNextFile overwrites m_data.
        m_path.assign(m_prefix).append(m_data.fileName);
        m_pending = KovaOS::findNextFile(m_search, &m_data);
        skipDots();
        return m_path.c_str();
    }

private:
    void skipDots() {
        while (m_pending && (std::strcmp(m_data.fileName, ".") == 0 ||
                             std::strncmp(m_data.fileName, "..", 2) == 0)) {
            m_pending = KovaOS::findNextFile(m_search, &m_data);
        }
    }

    std::string m_prefix;
    std::string m_path;
    KovaOS::FindData m_data{};
    KovaOS::SearchHandle m_search = nullptr;
    bool m_pending = false;
};

} // namespace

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
        // The strict comparison lets the earlier file win a tie. An empty foundPath admits the
        // first candidate at any distance, also when foundFrame is left from an earlier search.
        considered = distance < foundDistance || foundPath.isEmpty();
    }
    // This matters for exact searches, where a second file of the wanted frame would otherwise
    // replace the first.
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
    if (!isFramePattern(pattern)) {
        StringList files;
        listFilesMatching(pattern, files);
        foundPath.release();
        if (files.count() == 0) {
            return false;
        }
        foundPath = pattern;
        // The offer leaves foundPath as it is, since offerFile ignores kNoFrame, but an override
        // still sees the path.
        offerFile(kNoFrame, foundPath.c_str());
        return true;
    }

    // Mode 2 gives one literal name, such as shot_0007.kvscene; the other modes put '*' in place
    // of each field, giving shot_*.kvscene.
    const CharString wildcard = mode == 2 ? expandFramePattern(pattern, wantedFrame, "")
                                          : expandFramePattern(pattern, kNoFrame, "*");
    ListedPaths files(wildcard.c_str());
    foundPath.release();
    if (!files.more() && mode != 2) {
        return false;
    }
    auto frameOf = [&](const char* file) {
        return mode == 2 ? wantedFrame : frameFromWildcardMatch(file, wildcard.c_str());
    };
    const char* first = files.next();
    // ListedPaths reads one entry ahead, so more() already tells whether first is the only match.
    // A lone match skips the expansion check below: fire_5.ixt is then accepted for fire_####.ixt
    // even in mode 1.
    if (first && !files.more()) {
        const int frame = frameOf(first);
        if (frame != kNoFrame) {
            offerFile(frame, first);
        }
    } else {
        for (const char* file = first; file; file = files.next()) {
            const int frame = frameOf(file);
            if (frame == kNoFrame) {
                continue;
            }
            // Rejects names padded differently: shot_00012 gives frame 12, which expands to
            // shot_0012.
            if (mode == 0 || expandFramePattern(pattern, frame, "") == file) {
                offerFile(frame, file);
            }
        }
    }

    // Native cache files may be written without zero padding: try each field as a single '#'.
    if (foundPath.isEmpty() && getFileExtension(pattern) == "ixt") {
        // fire_####.ixt becomes fire_#.ixt, which expands frame 5 to fire_5.ixt.
        CharString single = expandFramePattern(pattern, kNoFrame, "#");
        if (mode == 2) {
            single = expandFramePattern(single.c_str(), wantedFrame, "");
        }
        // The first walk has used up its entries, so the folder is searched afresh.
        ListedPaths again(wildcard.c_str());
        while (const char* file = again.next()) {
            const int frame = frameNumberOfFile(file);
            if (mode == 0 || expandFramePattern(single.c_str(), frame, "") == file) {
                offerFile(frame, file);
            }
        }
    }
    return true;
}

} // namespace KUtils
