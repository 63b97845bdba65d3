// A ProgressCallback that records the warnings and errors it is sent, with their levels (the
// pool's information lines are left out).
#pragma once

#include "core/progress_callback.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace subdivTesting {

class RecordingReporter : public KUtils::ProgressCallback {
public:
    void messageV(int /*a*/, int level, const char* format, va_list args) override {
        if (level != 19998 && level != 9998) {
            return;
        }
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(m_lock);
        messages.emplace_back(level, text);
    }
    std::vector<std::pair<int, std::string>> messages;

private:
    std::mutex m_lock;
};

} // namespace subdivTesting
