/*
 * Turns cache file paths into other forms and gathers facts about frame sequences.
 * makeFramePattern is the base: the range search scans with its '#' pattern, and the search for a
 * folder's shortest sequence compares such patterns. The EnumFiles subclasses receive files one by
 * one through offerFile while findFrameFile walks a pattern. Environment macros and network paths
 * are handled on the text alone.
 */
#include "fluid/cache/cache_paths.h"

#include "core/file_list.h"
#include "core/string_builder.h"
#include "fluid/util/log_message.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using TRNUtils::TrnString;

namespace TorvaneEnum {

int MinMaxFrameSearch::offerFile(int frame, const char* path) {
    // Both limits stand for a number that was not parsed, so it is read from the file name
    // instead.
    if (frame == INT_MAX || frame == INT_MIN) {
        frame = KUtils::frameNumberOfFile(path);
    }
    minFrame = frame < minFrame ? frame : minFrame;
    maxFrame = frame > maxFrame ? frame : maxFrame;
    return frame;
}

int EraseFiles::offerFile(int frame, const char* path) {
    if (path && frame != INT_MAX && frame != INT_MIN) {
        // The result of the removal is dropped: a file that cannot be deleted goes unreported.
        std::remove(path);
    }
    return 0;
}

} // namespace TorvaneEnum

TrnString makeFramePattern(const char* path, int mode) {
    if (!path) {
        return TrnString();
    }
    int start = -1;
    int end = -1;
    KUtils::findFrameNumberField(path, &start, &end);
    if (start < 0) {
        return TrnString(path);
    }
    const int length = end - start + 1;
    // A zero after a minus sign counts as padding too: "-007" is four characters long and becomes
    // "####".
    const bool padded = path[start] == '0' || (path[start] == '-' && path[start + 1] == '0');
    TrnString out;
    out.appendBytes(path, start);
    if (mode == 0) {
        for (int i = 0; i < (padded ? length : 1); ++i) {
            out.appendChar('#');
        }
    } else if (mode == 1) {
        char digits[16];
        out.append("<frame");
        if (padded) {
            out.append("0");
        }
        out.append(KUtils::intToText(length, digits, 10, sizeof digits));
        out.append(">");
    }
    // end is the last character of the number, so the rest starts one after it. Modes other than 0
    // and 1 have added nothing in between.
    out.append(path + end + 1);
    return out;
}

TrnString findCacheFrameRange(const char* path) {
    const TrnString pattern = makeFramePattern(path, 0);
    TorvaneEnum::MinMaxFrameSearch search;
    search.findFrameFile(pattern.c_str(), 1);
    // One file gives equal limits, and no file leaves the minimum at INT_MAX above the maximum at
    // INT_MIN; both cases fall back to the path.
    return search.minFrame < search.maxFrame ? pattern : TrnString(path);
}

TrnString expandEnvironmentMacros(const char* path) {
    std::string text = path ? path : "";
    constexpr int kMostReplacements = 64;
    constexpr size_t kLongest = 32768;
    int replacements = 0;
    for (;;) {
        const size_t open = text.find("$env(");
        if (open == std::string::npos) {
            break;
        }
        // The search starts at the macro, so a ')' earlier in the path is ignored. An unclosed
        // macro ends the expansion and stays in the text.
        const size_t close = text.find(')', open);
        if (close == std::string::npos) {
            break;
        }
        // Reached only while a complete macro is left, so a text that needs exactly 64
        // replacements ends without the warning.
        if (replacements >= kMostReplacements || text.size() > kLongest) {
            // A value that holds its own macro would expand for ever.
            TRNUtils::logMessage(
                "[WARNING] Environment macros in \"%s\" are not expanded further\n", path);
            break;
        }
        const std::string macro = text.substr(open, close - open + 1);
        const std::string name = text.substr(open + 5, close - open - 5);
        const char* value = std::getenv(name.c_str());
        const std::string replacement = value ? value : "";
        // Replaces all uses of this macro in one pass, going on after the inserted value. Macros
        // inside that value are left to the next round of the outer loop, where the limits are
        // tested again.
        for (size_t at = text.find(macro); at != std::string::npos;
             at = text.find(macro, at + replacement.size())) {
            text.replace(at, macro.size(), replacement);
            if (++replacements >= kMostReplacements || text.size() > kLongest) {
                break;
            }
        }
    }
    return TrnString(text.c_str());
}

TrnString findShortestFileWithExtension(const char* folder, const char* extension) {
    TrnString best;
    if (!folder || !extension) {
        return best;
    }
    // The folder is joined as it stands, so it has to end with its separator.
    const std::string wildcard = std::string(folder) + "*." + extension;
    KUtils::StringList files;
    KUtils::listFilesMatching(wildcard.c_str(), files);
    for (int i = 0; i < files.count(); ++i) {
        const TrnString pattern = makeFramePattern(files.get(i), 0);
        // Patterns are compared, not file names, so the frames of one sequence count alike; on
        // equal length the first one listed stays.
        if (best.empty() || pattern.length() < best.length()) {
            best = pattern;
        }
    }
    files.clear();
    return best;
}

bool toUniversalPath(const char* path) {
    // No drive is mapped to a share on this system: the universal-name query always fails and
    // the path stands as given.
    return isUncPath(path);
}

bool isUncPath(const char* path) {
    // The length is tested before the second character is read. Both characters must be the same
    // kind of slash.
    return path && std::strlen(path) >= 2 &&
           ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/'));
}
