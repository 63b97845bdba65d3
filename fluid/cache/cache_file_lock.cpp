#include "fluid/cache/cache_file_lock.h"

#include "core/critical_section_lock.h"
#include "core/string_hash_map.h"
#include "fluid/cache/frame_data.h"
#include "platform/os/clock.h"
#include "platform/os/file_lock.h"

#include <unistd.h>

namespace {

constexpr int kAttempts = 30;
constexpr uint32_t kWaitMs = 200;

KUtils::ModuleLock openCacheFilesLock;

// Paths are copied into the set: a caller's text need not outlive its entry.
KUtils::StringHashMap<char>& openCacheFiles() {
    static KUtils::StringHashMap<char> set(10, 0.8f, 0.25f);
    return set;
}

void unregister(const char* path) {
    KUtils::CriticalSectionLock hold(openCacheFilesLock);
    openCacheFiles().erase(path);
}

} // namespace

bool lockCacheFile(TorvaneFrameDataMinimal*, FILE* file, const char* path, bool exclusive) {
    for (int wait = 0;; ++wait) {
        {
            KUtils::CriticalSectionLock hold(openCacheFilesLock);
            if (openCacheFiles().find(path) == openCacheFiles().capacity()) {
                openCacheFiles().insert(path, 1);
                break;
            }
        }
        if (wait >= kAttempts) {
            return false;
        }
        KovaOS::sleepMs(kWaitMs);
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (KovaOS::lockFileEx(file, exclusive, true)) {
            return true;
        }
        KovaOS::sleepMs(kWaitMs);
    }
    unregister(path);
    return false;
}

bool unlockCacheFile(TorvaneFrameDataMinimal* frame, FILE* file, const char* path) {
    bool ok = true;
    if (frame && frame->flushOnClose && file) {
        ok = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    }
    // Closed and unregistered even when the unlock fails: a stream kept open and registered
    // would leak, and every later reader of the path would wait out its 30 attempts for a file
    // nobody reads any more. Closing the stream drops its lock anyway.
    const bool unlocked = KovaOS::unlockFileEx(file);
    const bool closed = file && std::fclose(file) == 0;
    bool removed = false;
    {
        KUtils::CriticalSectionLock hold(openCacheFilesLock);
        removed = openCacheFiles().erase(path);
    }
    return ok && unlocked && closed && removed;
}

bool isCacheFileOpen(const char* path) {
    KUtils::CriticalSectionLock hold(openCacheFilesLock);
    return openCacheFiles().find(path) != openCacheFiles().capacity();
}
