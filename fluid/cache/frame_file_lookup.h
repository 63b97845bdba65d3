// The frame list's lookups of a frame's file, run on every viewport redraw: the answer,
// foundPath and foundFrame of TorvaneEnum::EnumFiles::findFrameFile with less work.
// - The exact frame (mode 2): the frame's name is built and examined once, and the examination
//   (time and size) is handed back, so the caller need not examine the file again.
// - The nearest frame (mode 1, a search that is not exact): the files a listing offered are
//   kept per template, sorted by frame, and reused while the folder's modification time (at
//   full resolution) and size stay as they were. A listing is reused only once the folder has
//   been unchanged for a second before it was taken, since a folder changed twice within one
//   tick of its clock keeps one time. A file that appears or disappears changes the folder.
// Anything else, and every case these shortcuts cannot answer, runs the search itself.
#pragma once

#include "fluid/util/frame_files.h"

#include <cstdint>

namespace CacheIO {

// The examination of the file found, when the lookup made one.
struct FoundFileStamp {
    bool known = false;
    int64_t timeNs = 0; // as getFileModificationTimeNs
    int64_t size = -1;
};

// search is a plain EnumFiles (its offerFile and beginSearch are the base class's), made with
// the wanted frame and exact flag.
bool lookUpFrameFile(TorvaneEnum::EnumFiles& search, const char* pattern, int mode,
                     FoundFileStamp* stamp = nullptr);

// The file of frame `frame` of a frame-sequence template in the exact search (mode 2) when it
// exists, examined once (stamp); null where the search must decide (no such file, or a
// template the shortcut does not take). The name stays valid until the thread's next call.
const char* findExactFrameFile(const char* pattern, int32_t frame, FoundFileStamp& stamp);

// Forgets the kept listings.
void forgetFrameFileListings();

} // namespace CacheIO
