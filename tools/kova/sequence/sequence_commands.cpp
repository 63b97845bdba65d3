/*
 * Does the work of the sequence commands: each function passes its strings to the TRNUtils name
 * functions or to a TorvaneEnum::EnumFiles search, prints the answer on stdout and returns the
 * exit status. INT_MAX is the shared mark for "no frame number" and is printed as none or left
 * out. The functions share no state and can be called in any order. Only runSequenceFind can
 * return 1.
 */
#include "tools/kova/sequence/sequence_commands.h"

#include "fluid/util/frame_files.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

namespace kovatool {

int runSequenceExpand(const std::string& pattern, int frame, const std::string& text) {
    std::printf("%s\n", TRNUtils::expandFramePattern(pattern.c_str(), frame, text.c_str()).c_str());
    return 0;
}

int runSequenceNumber(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        const int f = TRNUtils::frameNumberOfFile(n.c_str());
        if (f == INT_MAX) {
            std::printf("%s: none\n", n.c_str());
        } else {
            std::printf("%s: %d\n", n.c_str(), f);
        }
    }
    return 0;
}

int runSequenceExtension(const std::string& path) {
    std::printf("%s\n", TRNUtils::getFileExtension(path.c_str()).c_str());
    return 0;
}

int runSequenceMatch(const std::string& file, const std::string& wildcard) {
    const int f = TRNUtils::frameFromWildcardMatch(file.c_str(), wildcard.c_str());
    if (f == INT_MAX) {
        std::printf("none\n");
    } else {
        std::printf("%d\n", f);
    }
    return 0;
}

int runSequencePattern(const std::string& path, int type) {
    std::printf("%s\n", TRNUtils::makeSequencePattern(path.c_str(), type).c_str());
    return 0;
}

int runSequenceFind(const std::string& pattern, int frame, int mode, bool nearest) {
    // The second argument asks for an exact match, the opposite of nearest.
    TorvaneEnum::EnumFiles e(frame, !nearest);
    const bool ran = e.findFrameFile(pattern.c_str(), mode);
    // A search that ran may still have found nothing, so the path is tested too.
    if (!ran || e.foundPath.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "kova sequence: no file for frame %d of %s\n", frame, pattern.c_str());
        return 1;
    }
    // Either limit of int means the path was found without a frame, as for a template without a
    // frame field.
    if (e.foundFrame == INT_MAX || e.foundFrame == INT_MIN) {
        std::printf("none %s\n", e.foundPath.c_str());
    } else {
        std::printf("%d %s\n", e.foundFrame, e.foundPath.c_str());
    }
    return 0;
}

namespace {

// Collects every member of a sequence, as the cache input's enumerators do.
class Collect : public TorvaneEnum::EnumFiles {
public:
    // Receives the files the search offers and keeps those with a frame number. The frame is
    // handed back unchanged.
    int offerFile(int frame, const char* path) override {
        if (frame != INT_MAX) {
            members.push_back({frame, path});
        }
        return frame;
    }
    std::vector<std::pair<int, std::string>> members;
};

} // namespace

// The search result is not needed: without members nothing is printed and the status is 0.
int runSequenceList(const std::string& pattern) {
    Collect c;
    c.findFrameFile(pattern.c_str(), 1);
    // unique drops only neighbours, so the sort must come first. Two entries (5, a) become one,
    // while (5, a) and (5, b) both stay.
    std::sort(c.members.begin(), c.members.end());
    c.members.erase(std::unique(c.members.begin(), c.members.end()), c.members.end());
    for (const auto& [frame, path] : c.members) {
        std::printf("%d %s\n", frame, path.c_str());
    }
    return 0;
}

} // namespace kovatool
