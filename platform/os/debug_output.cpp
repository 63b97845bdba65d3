/*
 * Hands diagnostic texts to an installed sink or, without one, to a file descriptor chosen from
 * the environment. outputDebugString() looks for the sink first and falls back to
 * writeDebugOutput(), which gets the descriptor from target(). That choice is made on first use
 * and kept, so later changes to the variable have no effect.
 */
#include "platform/os/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace KovaOS {

namespace {

std::atomic<DebugSink> gSink{nullptr};
std::atomic<void*> gSinkUser{nullptr};

constexpr int kSilent = -1;

void writeAll(int fd, const char* text) {
    size_t left = std::strlen(text);
    // write may take only part of the text: after 10 of 30 bytes the loop offers the other 20. An
    // interrupted call is retried; any other failure drops the rest.
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        left -= size_t(n);
    }
}

int openTarget(const char* setting) {
    if (!setting || !*setting) {
        return kSilent;
    }
    if (std::strcmp(setting, "stderr") == 0) {
        return STDERR_FILENO;
    }
    const int fd = ::open(setting, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Said once, so that a mistyped path does not look like a program with nothing to say.
        const int error = errno;
        writeAll(STDERR_FILENO, "KOVA_DEBUG_OUTPUT: cannot open ");
        writeAll(STDERR_FILENO, setting);
        writeAll(STDERR_FILENO, ": ");
        writeAll(STDERR_FILENO, std::strerror(error));
        writeAll(STDERR_FILENO, "; the debugger output is off\n");
        return kSilent;
    }
    return fd;
}

// Opened at the first text, once: no allocation, so an exhausted heap does not stop it.
int target() {
    static const int fd = openTarget(std::getenv("KOVA_DEBUG_OUTPUT"));
    return fd;
}

} // namespace

void outputDebugString(const char* text) {
    if (!text) {
        return;
    }
    if (DebugSink sink = gSink.load(std::memory_order_acquire)) {
        sink(text, gSinkUser.load(std::memory_order_relaxed));
        return;
    }
    writeDebugOutput(text);
}

void writeDebugOutput(const char* text) {
    const int fd = target();
    if (text && fd != kSilent) {
        writeAll(fd, text);
    }
}

void setDebugSink(DebugSink sink, void* user) {
    // The user pointer goes first: a thread that sees the new sink through its acquire load then
    // also sees this pointer.
    gSinkUser.store(user, std::memory_order_relaxed);
    gSink.store(sink, std::memory_order_release);
}

} // namespace KovaOS
