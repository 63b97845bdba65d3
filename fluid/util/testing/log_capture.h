// Test helper: the module log sent to a temporary file, and the debugger output captured, for
// one scope. The log switches are put back to their start state afterwards.
#pragma once

#include "fluid/util/log_message.h"
#include "platform/os/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fluidTesting {

class LogCapture {
public:
    // Without captureDebug the debugger lines are dropped (nothing is allocated for them).
    explicit LogCapture(bool captureDebug = true) {
        char name[] = "/tmp/fluid_log_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        m_path = name;
        TRNUtils::setLogFile(m_path.c_str());
        if (!captureDebug) {
            KovaOS::setDebugSink([](const char*, void*) {}, nullptr);
            return;
        }
        KovaOS::setDebugSink(
            [](const char* text, void* user) {
                auto* self = static_cast<LogCapture*>(user);
                std::lock_guard<std::mutex> lock(self->m_mutex);
                self->m_debug.push_back(text);
            },
            this);
    }
    ~LogCapture() {
        KovaOS::setDebugSink(nullptr, nullptr);
        TRNUtils::setLogFile(nullptr);
        TRNUtils::setLogDatePrefix(false);
        TRNUtils::setLogEcho(false);
        std::remove(m_path.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& path() const { return m_path; }
    // What the log file holds now.
    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // How often a text occurs in the log file.
    int occurrences(const std::string& needle) const {
        const std::string t = text();
        int n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }
    std::vector<std::string> debugLines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_debug;
    }

private:
    std::string m_path;
    std::mutex m_mutex;
    std::vector<std::string> m_debug;
};

} // namespace fluidTesting
