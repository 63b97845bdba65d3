// The tool's progress callback: the task's percentage on stderr while stderr is a terminal
// (one line, rewritten), warnings and errors on stderr, never aborted.
#pragma once

#include "core/progress_callback.h"

#include <mutex>
#include <string>

namespace kovatool {

class ConsoleProgress : public KUtils::ProgressCallback {
public:
    ConsoleProgress();
    ~ConsoleProgress() override;

    void setText(const char* text) override;
    int32_t setTotal(int32_t n) override;
    void reportProgress(int32_t items) override;
    int32_t getValue() override { return m_value; }
    bool isAborted() override { return false; }
    void messageV(int a, int level, const char* format, va_list args) override;
    void end() override;

private:
    void show(bool force);

    std::mutex m_mutex;
    std::string m_task = "working";
    int32_t m_value = 0;
    int m_shownPercent = -1;
    bool m_terminal;
    bool m_lineOpen = false;
};

// For one scope, the thread pool's own trace lines ("[WinThreadManager] ...") are dropped from
// the debugger output (stderr); every other debugger line still shows.
class QuietPoolOutput {
public:
    QuietPoolOutput();
    ~QuietPoolOutput();
    QuietPoolOutput(const QuietPoolOutput&) = delete;
    QuietPoolOutput& operator=(const QuietPoolOutput&) = delete;
};

} // namespace kovatool
