/*
 * Appends formatted text to a file whose path sits behind one mutex, which logPrintf holds from
 * the path test to the close, so that a path change falls between two lines. The stamp switch and
 * the clock are atomics outside that mutex. setLogFile strings the setters and logPrintf together
 * and takes the mutex itself just for the truncation, because those functions lock it too and one
 * thread cannot lock a std::mutex twice.
 */
#include "materials/scanned/util/module_log.h"

#include "materials/scanned/util/testing.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace KovaScan {

namespace {

// Constant-initialised, so it exists before any static initialiser or thread can log.
std::mutex gLogMutex;
// Under gLogMutex; made on first use and never destroyed, so that a line logged from a static
// initialiser or while the process exits is safe.
std::string& gLogPath() {
    static std::string* path = new std::string;
    return *path;
}
std::atomic<bool> gTimeStamps{false};
std::atomic<testing::LogClock> gClock{nullptr};

testing::LogTime systemLocalTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // tm counts years from 1900 and months from 0, so 120 and 2 become 2020 and 3; nanoseconds are
    // cut, not rounded, to milliseconds (45999999 gives 45).
    return {
        local.tm_year + 1900, local.tm_mon + 1,          local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec,         int(now.tv_nsec / 1000000)};
}

testing::LogTime localTime() {
    testing::LogClock clock = gClock.load(std::memory_order_acquire);
    return clock ? clock() : systemLocalTime();
}

} // namespace

namespace testing {
void setLogClock(LogClock clock) {
    // Null brings back the system clock.
    gClock.store(clock, std::memory_order_release);
}
} // namespace testing

void logPrintf(const char* format, ...) {
    if (!format) {
        return;
    }
    std::lock_guard<std::mutex> hold(gLogMutex);
    if (gLogPath().empty()) {
        return;
    }
    FILE* file = std::fopen(gLogPath().c_str(), "a");
    if (!file) {
        return;
    }
    // Stamp and text are separate writes, kept together by the mutex.
    if (gTimeStamps.load(std::memory_order_relaxed)) {
        const testing::LogTime t = localTime();
        std::fprintf(file, "[%d.%d.%d %d:%d:%d,%d] ", t.day, t.month, t.year % 100, t.hour,
                     t.minute, t.second, t.millisecond);
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fclose(file);
}

void setLogFile(const char* path) {
    // Off first, because the start line carries its own time.
    setLogTimeStamps(false);
    setLogFilePath(path);
    {
        std::lock_guard<std::mutex> hold(gLogMutex);
        // Mode w empties an existing file; a failed open is ignored and the path stays set.
        if (FILE* file = gLogPath().empty() ? nullptr : std::fopen(gLogPath().c_str(), "w")) {
            std::fclose(file);
        }
    }
    const testing::LogTime t = localTime();
    logPrintf("start %d.%d  %d:%d:%d\n", t.day, t.month, t.hour, t.minute, t.second);
    setLogTimeStamps(true);
}

std::string logFilePath() {
    std::lock_guard<std::mutex> hold(gLogMutex);
    return gLogPath();
}

void setLogFilePath(const char* path) {
    std::lock_guard<std::mutex> hold(gLogMutex);
    gLogPath() = path ? path : "";
}

bool logTimeStamps() {
    return gTimeStamps.load(std::memory_order_relaxed);
}

void setLogTimeStamps(bool on) {
    gTimeStamps.store(on, std::memory_order_relaxed);
}

} // namespace KovaScan
