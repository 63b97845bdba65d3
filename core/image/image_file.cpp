/*
 * Opens files by UTF-8 name with repeated attempts and turns a final failure into an ErrorCode
 * built from errno and the last error, so imageFileOpenError has to run before any call that could
 * change either.
 */
#include "core/image/image_file.h"

#include "core/text_encoding.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"

#include <atomic>

namespace KUtils {

namespace {

constexpr int kOpenAttempts = 10;
constexpr uint32_t kErrorInvalidName = 123;

std::atomic<imageFileTesting::OpenFunction> g_open{nullptr};

} // namespace

void imageFileTesting::setOpenFunction(OpenFunction open) {
    g_open.store(open);
}

uint32_t imageOpenRetryDelayMs(uint32_t tickCount) {
    // Tick 1500 gives 5000000 - 500 * 4700 = 2650000, so 2650 ms. The remainder is at most 999, so
    // the subtraction can't wrap.
    return (5000000u - (tickCount % 1000u) * 4700u) / 1000u;
}

FILE* fopenUtf8WithRetry(const char* name, const char* mode) {
    const imageFileTesting::OpenFunction open = g_open.load();
    for (int attempt = 1;; ++attempt) {
        FILE* file = open ? open(name, mode) : fopenUtf8(name, mode);
        if (file) {
            return file;
        }
        // Both codes are read at once, because later calls may overwrite them.
        const int err = errno;
        const uint32_t lastError = KovaOS::getLastError();
        if (attempt == kOpenAttempts || err != EINVAL || lastError == kErrorInvalidName) {
            return nullptr;
        }
        KovaOS::sleepMs(imageOpenRetryDelayMs(KovaOS::getTickCount()));
    }
}

ErrorCode imageFileOpenError(const char* loaderName) {
    const int err = errno;
    return makeErrorCode(loaderName, IMG_CANNOT_OPEN, "Failed to open file: %i (%i)", err,
                         int(KovaOS::getLastError()));
}

} // namespace KUtils
