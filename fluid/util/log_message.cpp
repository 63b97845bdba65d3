/*
 * Formats each message for up to three sinks: a file opened for appending, standard output and,
 * for '#' lines, the debugger output. The setters and the writer share one settings object behind
 * one mutex. An atomic flag mirrors whether a file or the echo is on, so a message with nowhere to
 * go returns before taking the lock.
 */
#include "fluid/util/log_message.h"

#include "core/date_text.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/file.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace TRNUtils {

namespace {

constexpr int kPathSize = 512;
constexpr int kDebugLineSize = 1024;
constexpr int kDateTextSize = 100;

struct LogState {
    char path[kPathSize] = {};
    bool datePrefix = false;
    bool echo = false;
};

// Made on first use by whichever thread comes first; C++ makes that race-free.
std::mutex& writerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold writerMutex() while they read or change this.
LogState& state() {
    static LogState s;
    return s;
}

// Whether a log file or the echo is on; written under the writer's lock.
std::atomic<bool>& anySink() {
    static std::atomic<bool> on{false};
    return on;
}

// Must follow each change of the path or the echo; with a stale flag logMessage would drop lines
// or lock for nothing.
void noteSinks(const LogState& s) {
    anySink().store(s.path[0] != 0 || s.echo, std::memory_order_release);
}

} // namespace

void logMessage(const char* format, ...) {
    if (!format || (format[0] != '#' && !anySink().load(std::memory_order_acquire))) {
        return; // nowhere to write: frequent lines (a frame list's references) cost no lock
    }
    std::lock_guard<std::mutex> lock(writerMutex());
    const LogState& s = state();
    FILE* file = s.path[0] ? KovaOS::openCFile(s.path, "a") : nullptr;

    if (s.datePrefix) {
        // One clock reading serves both texts, so date and time cannot fall on two sides of
        // midnight.
        const int64_t now = KovaOS::clock().wallTime();
        char date[kDateTextSize];
        char time[kDateTextSize];
        KUtils::formatDate(date, kDateTextSize, now);
        KUtils::formatTime(time, kDateTextSize, now);
        if (file) {
            std::fprintf(file, "[%s|%s] ", date, time);
        }
        if (s.echo) {
            std::printf("[%s|%s] ", date, time);
        }
    }

    va_list args;
    va_start(args, format);
    if (format[0] == '#') {
        char line[kDebugLineSize];
        // A va_list can be walked only once, so the debugger and the file each use a copy and the
        // echo, coming last, uses up the original.
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        KovaOS::outputDebugString(line);
    }
    if (file) {
        va_list copy;
        va_copy(copy, args);
        std::vfprintf(file, format, copy);
        va_end(copy);
        std::fclose(file);
    }
    if (s.echo) {
        std::vprintf(format, args);
        std::fflush(stdout);
    }
    va_end(args);
}

void setLogFile(const char* path) {
    std::lock_guard<std::mutex> lock(writerMutex());
    LogState& s = state();
    s.path[0] = 0;
    if (path) {
        std::strncpy(s.path, path, kPathSize - 1);
        // strncpy writes no terminator when the path has 511 bytes or more.
        s.path[kPathSize - 1] = 0;
    }
    noteSinks(s);
}

void setLogDatePrefix(bool on) {
    std::lock_guard<std::mutex> lock(writerMutex());
    state().datePrefix = on;
}

void setLogEcho(bool on) {
    std::lock_guard<std::mutex> lock(writerMutex());
    state().echo = on;
    noteSinks(state());
}

} // namespace TRNUtils
