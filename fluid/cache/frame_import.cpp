/*
 * Fills a frame through the reader that suits the request, then stamps it with the file's
 * identity. Header-only requests go to one info reader whatever the extension, while full requests
 * choose by the lower-cased extension. The frame is cleared before anything can fail, and path,
 * time and size are written last, from the final result, so a failed read leaves no stamp behind.
 */
#include "fluid/cache/frame_import.h"

#include "core/file_time.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/importers.h"
#include "fluid/cache/native_reader.h"
#include "fluid/util/frame_files.h"
#include "fluid/util/trn_parallel.h"

#include <cctype>
#include <string>

int32_t importFrameByExtension(TorvaneFrameData* frame, const char* path, const char* mapping,
                               double frameNumber, bool noOpenRetry, bool headerOnly,
                               bool spareFlag) {
    if (!frame) {
        return 3;
    }
    frame->clear();
    frame->axisFlag = false;
    int32_t result = 3;
    if (path && *path) {
        if (headerOnly) {
            result = CacheIO::importFrameInfo(path, frame, mapping);
        } else {
            std::string ext = TRNUtils::getFileExtension(path).c_str();
            for (char& c : ext) {
                // tolower is undefined for negative values other than EOF, which a plain char can
                // hold.
                c = char(std::tolower(static_cast<unsigned char>(c)));
            }
            bool imported = false;
            if (ext == "ixt") {
                result = readIxtaCacheFile(path, frame, noOpenRetry, false, spareFlag, mapping);
            } else if (ext == "f3d") {
                result = CacheIO::importFrameF3D(path, frame, mapping, false);
                imported = true;
            } else if (ext == "vdb") {
                result = CacheIO::importFrameVDB(path, frame, mapping, false,
                                                 TRNUtils::getGlobalThreadManager());
                imported = true;
            }
            // Concerns the f3d and vdb importers; after a native or header-only read frameNumber
            // is not applied.
            if (imported && result == 0 && !(frame->flags & TorvaneFrameDataMinimal::kComplete)) {
                frame->setFrameTime(frameNumber);
            }
        }
    }
    if (result == 0) {
        frame->filePath.assign(path);
        // Nanoseconds and the size: a file rewritten within the same second is not the same.
        frame->fileTime = int64_t(KUtils::getFileModificationTimeNs(path, &frame->fileSize));
    } else {
        frame->filePath.assign("");
        frame->fileTime = 0;
        // No real file has this size, so a failed frame cannot be taken for an empty file.
        frame->fileSize = -1;
    }
    return result;
}
