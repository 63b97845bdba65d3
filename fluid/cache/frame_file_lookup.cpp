#include "fluid/cache/frame_file_lookup.h"

#include "core/file_time.h"
#include "platform/os/clock.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace CacheIO {

namespace {

constexpr size_t kListings = 16;       // templates kept
constexpr size_t kMostOffers = 100000; // larger folders are searched every time
constexpr int64_t kSettledSeconds = 1; // a folder this long unchanged may be trusted

// The files one search offered, in its order.
struct Listing {
    std::string pattern;
    uint64_t folderTime = 0;
    int64_t folderSize = -1;
    bool answer = false;
    bool trusted = false; // the folder had settled before the listing
    uint64_t lastUse = 0;
    std::string paths;             // the offered paths, one after another
    std::vector<size_t> pathStart; // offer i's path begins at paths[pathStart[i]]
    std::vector<int32_t> frames;   // offer i's frame
    std::vector<uint32_t> byFrame; // offers sorted by frame, then by offer order

    const char* path(uint32_t i) const { return paths.c_str() + pathStart[i]; }
};

// A search that keeps what it is offered.
class Recorder final : public TorvaneEnum::EnumFiles {
public:
    Recorder(int wanted, Listing& out) : EnumFiles(wanted, false), m_out(out) {}
    int offerFile(int frame, const char* path) override {
        if (frame != KUtils::kNoFrame && m_out.frames.size() < kMostOffers) {
            m_out.pathStart.push_back(m_out.paths.size());
            m_out.paths.append(path).push_back('\0');
            m_out.frames.push_back(frame);
        } else if (frame != KUtils::kNoFrame) {
            m_full = true;
        }
        return EnumFiles::offerFile(frame, path);
    }
    bool full() const { return m_full; }

private:
    Listing& m_out;
    bool m_full = false;
};

std::mutex& listingLock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::unique_ptr<Listing>>& listings() {
    static std::vector<std::unique_ptr<Listing>> all;
    return all;
}

uint64_t useCounter = 0; // under the lock

// The offer the search would keep: the first offered of the frames nearest to wanted.
void replay(const Listing& l, TorvaneEnum::EnumFiles& search) {
    search.foundPath.assign("");
    if (l.byFrame.empty()) {
        return;
    }
    const auto byFrameThenOrder = [&](uint32_t a, int64_t frame) { return l.frames[a] < frame; };
    const int64_t wanted = search.wantedFrame;
    auto above = std::lower_bound(l.byFrame.begin(), l.byFrame.end(), wanted, byFrameThenOrder);
    int64_t best = -1;
    uint32_t pick = 0;
    if (above != l.byFrame.end()) {
        pick = *above;
        best = int64_t(l.frames[pick]) - wanted;
    }
    if (above != l.byFrame.begin()) {
        // The first offer of the largest frame below wanted.
        const int64_t below = l.frames[*(above - 1)];
        const uint32_t first = *std::lower_bound(l.byFrame.begin(), above, below, byFrameThenOrder);
        const int64_t d = wanted - below;
        if (best < 0 || d < best || (d == best && first < pick)) {
            pick = first;
        }
    }
    search.offerFile(l.frames[pick], l.path(pick));
}

// Names the folder search takes as they are: no wildcard of its own and no '\\' (which it reads
// as '/').
bool plainName(const char* pattern) {
    return !std::strpbrk(pattern, "\\*?");
}

bool takesShortcut(const char* pattern, int32_t frame) {
    return pattern && KUtils::isFramePattern(pattern) && plainName(pattern) &&
           frame != KUtils::kNoFrame && frame != KUtils::kUnsetFrame;
}

// The last few frame names this thread built: a playback asks for the same frames of one
// template over and over, and building a name allocates. Only templates that take the shortcut
// are kept.
struct Built {
    std::string pattern;
    int32_t frame = 0;
    std::string name;
};
thread_local Built built[4];
thread_local unsigned next = 0;

const char* builtName(const char* pattern, int32_t frame) {
    for (const Built& b : built) {
        if (b.frame == frame && b.pattern == pattern && !b.name.empty()) {
            return b.name.c_str();
        }
    }
    return nullptr;
}

// A shortcut template's frame name.
const char* frameName(const char* pattern, int32_t frame) {
    if (const char* name = builtName(pattern, frame)) {
        return name;
    }
    Built& b = built[next++ % 4];
    b.pattern = pattern;
    b.frame = frame;
    b.name = KUtils::expandFramePattern(pattern, frame, "").c_str();
    return b.name.c_str();
}

const char* statName(const char* name, FoundFileStamp& stamp) {
    stamp = FoundFileStamp{};
    int64_t size = -1;
    const uint64_t time = KUtils::getFileModificationTimeNs(name, &size);
    if (time == 0) {
        return nullptr; // missing (or of time 0): the search decides
    }
    stamp.known = true;
    stamp.timeNs = int64_t(time);
    stamp.size = size;
    return name;
}

const char* exactFile(const char* pattern, int32_t frame, FoundFileStamp& stamp) {
    return statName(frameName(pattern, frame), stamp);
}

bool lookUpExact(TorvaneEnum::EnumFiles& search, const char* pattern, FoundFileStamp* stamp) {
    FoundFileStamp found;
    const char* name = exactFile(pattern, search.wantedFrame, found);
    if (!name) {
        return false;
    }
    search.beginSearch(pattern, 2);
    search.foundPath.assign("");
    search.offerFile(search.wantedFrame, name);
    if (stamp) {
        *stamp = found;
    }
    return true;
}

bool lookUpNearest(TorvaneEnum::EnumFiles& search, const char* pattern) {
    const KUtils::CharString folder = KUtils::getPathDirectory(pattern, nullptr, false);
    const int64_t now = KovaOS::clock().wallTime();
    int64_t folderSize = -1;
    const uint64_t folderTime = KUtils::getFileModificationTimeNs(folder.c_str(), &folderSize);
    if (folderTime == 0) {
        return search.findFrameFile(pattern, 1);
    }
    {
        std::lock_guard<std::mutex> lock(listingLock());
        for (const auto& l : listings()) {
            if (l->pattern == pattern && l->trusted && l->folderTime == folderTime &&
                l->folderSize == folderSize) {
                l->lastUse = ++useCounter;
                replay(*l, search);
                return l->answer;
            }
        }
    }
    auto l = std::make_unique<Listing>();
    Recorder recorder(search.wantedFrame, *l);
    l->answer = recorder.findFrameFile(pattern, 1);
    search.beginSearch(pattern, 1);
    search.foundPath.assign(recorder.foundPath.c_str());
    search.foundFrame = recorder.foundFrame;
    if (recorder.full()) {
        return l->answer;
    }
    l->pattern = pattern;
    l->folderTime = folderTime;
    l->folderSize = folderSize;
    l->trusted = int64_t(folderTime / 1000000000u) < now - kSettledSeconds;
    l->byFrame.resize(l->frames.size());
    for (uint32_t i = 0; i < l->byFrame.size(); ++i) {
        l->byFrame[i] = i;
    }
    std::stable_sort(l->byFrame.begin(), l->byFrame.end(),
                     [&](uint32_t a, uint32_t b) { return l->frames[a] < l->frames[b]; });
    const bool answer = l->answer;
    std::lock_guard<std::mutex> lock(listingLock());
    auto& all = listings();
    l->lastUse = ++useCounter;
    for (auto& kept : all) {
        if (kept->pattern == pattern) {
            kept = std::move(l);
            return answer;
        }
    }
    if (all.size() < kListings) {
        all.push_back(std::move(l));
    } else {
        *std::min_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return a->lastUse < b->lastUse;
        }) = std::move(l);
    }
    return answer;
}

} // namespace

bool lookUpFrameFile(TorvaneEnum::EnumFiles& search, const char* pattern, int mode,
                     FoundFileStamp* stamp) {
    if (stamp) {
        *stamp = FoundFileStamp{};
    }
    if (takesShortcut(pattern, search.wantedFrame)) {
        if (mode == 2 && search.exact && lookUpExact(search, pattern, stamp)) {
            return true;
        }
        // Absolute only: a relative folder depends on the working folder.
        if (mode == 1 && !search.exact && pattern[0] == '/') {
            return lookUpNearest(search, pattern);
        }
    }
    return search.findFrameFile(pattern, mode);
}

const char* findExactFrameFile(const char* pattern, int32_t frame, FoundFileStamp& stamp) {
    stamp = FoundFileStamp{};
    if (pattern && frame != KUtils::kNoFrame && frame != KUtils::kUnsetFrame) {
        // A name built before is of a template that took the shortcut then, and would again.
        if (const char* name = builtName(pattern, frame)) {
            return statName(name, stamp);
        }
    }
    return takesShortcut(pattern, frame) ? exactFile(pattern, frame, stamp) : nullptr;
}

void forgetFrameFileListings() {
    std::lock_guard<std::mutex> lock(listingLock());
    listings().clear();
}

} // namespace CacheIO
