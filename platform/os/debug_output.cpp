#include "platform/os/debug_output.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

namespace KovaOS {

namespace {
std::atomic<DebugSink> gSink{nullptr};
std::atomic<void*> gSinkUser{nullptr};
} // namespace

void outputDebugString(const char* text) {
    if (!text) {
        return;
    }
    if (DebugSink sink = gSink.load(std::memory_order_acquire)) {
        sink(text, gSinkUser.load(std::memory_order_relaxed));
        return;
    }
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= size_t(n);
    }
}

void setDebugSink(DebugSink sink, void* user) {
    gSinkUser.store(user, std::memory_order_relaxed);
    gSink.store(sink, std::memory_order_release);
}

} // namespace KovaOS
