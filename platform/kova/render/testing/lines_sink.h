// A message sink for tests: every line kept with its kind.
#pragma once

#include "platform/kova/render/message_sink.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace KUtils::testing {

// Formats each message printf-style and keeps it as one string: the kind, a space, then the text.
// The logging methods go through add, while abortRender pushes its own line. One mutex guards the
// list, and readers get a copy, so a test can inspect it while other threads still log.
class LinesSink final : public KovaMessageSink {
public:
    void info(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add("info", format, args);
        va_end(args);
    }
    void error(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add("error", format, args);
        va_end(args);
    }
    void report(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add("report", format, args);
        va_end(args);
    }
    void abortRender(int code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back("abort " + std::to_string(code));
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines holding text.
    int count(const std::string& text) const {
        int n = 0;
        // Searches a copy, so the lock is not held here. A line counts once however often it holds
        // text.
        for (const std::string& l : lines()) {
            n += l.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    // The implicit this is argument 1, so format is 3; 0 means a va_list.
    [[gnu::format(printf, 3, 0)]] void add(const char* kind, const char* format, va_list args) {
        char text[1024];
        // Cuts text after 1023 characters.
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(kind) + " " + text);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace KUtils::testing
