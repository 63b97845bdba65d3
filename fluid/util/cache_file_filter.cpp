/*
 * Builds the filter list for a cache file dialog: label and pattern strings, each ended by a NUL,
 * with one more NUL closing the list. Formats appear only if requested in flags and, for Field3D
 * and OpenVDB, if their importer was reported loaded. codes grows in step with the list, so a
 * chosen filter's index finds its format.
 */
#include "fluid/util/cache_file_filter.h"

#include <atomic>

namespace TRNUtils {

namespace {

std::atomic<bool> gField3D{false};
std::atomic<bool> gOpenVDB{false};

int length(const char16_t* s) {
    int n = 0;
    while (s[n]) {
        ++n;
    }
    return n;
}

} // namespace

void setImporterLoaded(int importer, bool loaded) {
    if (importer == kCacheField3D) {
        gField3D.store(loaded);
    } else if (importer == kCacheOpenVDB) {
        gOpenVDB.store(loaded);
    }
}

bool isField3DImporterLoaded() {
    return gField3D.load();
}

bool isOpenVDBImporterLoaded() {
    return gOpenVDB.load();
}

int buildCacheFileFilter(int flags, TrnArray<int>& codes, char16_t* buffer, int size) {
    if (!buffer || size <= 0) {
        return 0;
    }
    struct Entry {
        bool wanted;
        const char16_t* text;
        const char16_t* pattern;
        int code;
    };
    const bool f3d = isField3DImporterLoaded();
    const bool vdb = isOpenVDBImporterLoaded();
    const Entry entries[4] = {
        {(flags & 1) && (flags & 2) && f3d && (flags & 4) && vdb,
         u"All supported (*.ixt, *.f3d, *.vdb)", u"*.ixt;*.f3d;*.vdb", 7},
        {(flags & 1) != 0, u"Torvane FD (*.ixt)", u"*.ixt", 1},
        {(flags & 2) && f3d, u"Field3D (*.f3d)", u"*.f3d", 2},
        {(flags & 4) && vdb, u"OpenVDB (*.vdb)", u"*.vdb", 4},
    };
    int used = 0;
    for (const Entry& e : entries) {
        if (!e.wanted) {
            continue;
        }
        const int t = length(e.text);
        const int p = length(e.pattern);
        // The entry with its two NULs, and room for the final NUL.
        if (used + t + 1 + p + 1 + 1 > size) {
            continue;
        }
        // Both loops copy the NUL too. The Field3D entry has 15 and 5 characters, so it writes 22
        // units and needs a size of 23. An entry that does not fit is left out whole, without a
        // code, and a shorter one may still follow.
        for (int i = 0; i <= t; ++i) {
            buffer[used++] = e.text[i];
        }
        for (int i = 0; i <= p; ++i) {
            buffer[used++] = e.pattern[i];
        }
        codes.append(e.code);
    }
    buffer[used++] = 0;
    // An empty list is two NULs too, when they fit.
    if (used == 1 && size >= 2) {
        buffer[used++] = 0;
    }
    return used;
}

} // namespace TRNUtils
