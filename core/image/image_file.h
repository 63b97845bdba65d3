// Opening image files named by a user, and the frame of the loaders that read through a C
// runtime file.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

#include <cerrno>
#include <cstdio>

namespace KUtils {

// fopenUtf8 under the retry rule: at most 10 attempts, another one only after EINVAL while the
// last error is not ERROR_INVALID_NAME (123), after sleeping a delay of 304 to 5000 ms taken from
// the tick count. Null when every attempt failed; errno and the last error are the last
// attempt's.
FILE* fopenUtf8WithRetry(const char* name, const char* mode);

// The delay before the next attempt, from the tick count.
uint32_t imageOpenRetryDelayMs(uint32_t tickCount);

namespace imageFileTesting {
using OpenFunction = FILE* (*)(const char* name, const char* mode);
// Replaces the open call of fopenUtf8WithRetry (null restores fopenUtf8).
void setOpenFunction(OpenFunction open);
} // namespace imageFileTesting

// Opens path for reading, runs read(file) and closes the file on every way out. When the file
// cannot be opened the result is "Failed to open file: errno (last error)" with code 1 under
// the loader's name.
template <class Read>
ErrorCode withImageFile(const char* path, const char* loaderName, Read&& read);

// A decoder over an open C runtime file: the whole image into sink, or the header alone when
// sink is null. It answers an ImgErrorCode, or an ErrorCode that carries its own text.
template <class Decoder>
concept ImageFileDecoder = requires(Decoder decode, FILE* file, ImgBuffer* sink, IMGINFO* info) {
    decode(file, sink, info);
};

// LoadXFile and LoadXHeader of a loader that reads through a C runtime file: opens path under
// loaderName and runs decode on it (sink null for the header).
template <auto decode>
requires ImageFileDecoder<decltype(decode)> ErrorCode loadImageFile(const char* path,
                                                                    const char* loaderName,
                                                                    ImgBuffer* sink, IMGINFO* info);

// --- implementation

inline ErrorCode imageFileResult(ImgErrorCode code) {
    return makeImgErrorCode(code);
}
inline ErrorCode imageFileResult(ErrorCode code) {
    return code;
}

ErrorCode imageFileOpenError(const char* loaderName);

struct ImageFileCloser {
    FILE* file;
    ~ImageFileCloser() {
        if (file) {
            std::fclose(file);
        }
    }
};

template <class Read>
ErrorCode withImageFile(const char* path, const char* loaderName, Read&& read) {
    FILE* file = fopenUtf8WithRetry(path, "rb");
    if (!file) {
        return imageFileOpenError(loaderName);
    }
    ImageFileCloser closer{file};
    return read(file);
}

template <auto decode>
requires ImageFileDecoder<decltype(decode)> ErrorCode loadImageFile(const char* path,
                                                                    const char* loaderName,
                                                                    ImgBuffer* sink,
                                                                    IMGINFO* info) {
    return withImageFile(path, loaderName,
                         [&](FILE* file) { return imageFileResult(decode(file, sink, info)); });
}

} // namespace KUtils
