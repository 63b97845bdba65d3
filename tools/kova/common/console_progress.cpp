/*
 * Shows a task's progress as one line on stderr that is rewritten in place, and prints warnings
 * and errors between its updates. The calls that change or draw the line take one mutex, so
 * workers can report while another thread prints a message. An open-line flag records that the
 * cursor still stands on the progress line, so a message or the end of the task first breaks that
 * line. A separate scope object filters the pool's trace lines out of the debugger output.
 */
#include "tools/kova/common/console_progress.h"

#include "platform/os/debug_output.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kovatool {

ConsoleProgress::ConsoleProgress() : m_terminal(isatty(fileno(stderr)) != 0) {}

ConsoleProgress::~ConsoleProgress() {
    end();
}

// Null gives an empty name. The -1 matches no clamped percentage, so the next update redraws the
// line with the new name even if the percentage is unchanged.
void ConsoleProgress::setText(const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_task = text ? text : "";
    m_shownPercent = -1;
}

int32_t ConsoleProgress::setTotal(int32_t n) {
    // The base class stores the total first, since show() reads it back through getTotal().
    const int32_t old = ProgressCallback::setTotal(n);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shownPercent = -1;
    show(false);
    return old;
}

void ConsoleProgress::reportProgress(int32_t items) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value = items;
    show(false);
}

// The caller must hold m_mutex: it is not recursive, so locking again here would deadlock.
void ConsoleProgress::show(bool force) {
    if (!m_terminal) {
        return;
    }
    const int32_t total = getTotal();
    // Widened before the multiplication: 30,000,000 items times 100 is beyond 32 bits. A total of
    // 0 shows 0%.
    int percent = total > 0 ? int(int64_t(m_value) * 100 / total) : 0;
    percent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    if (percent == m_shownPercent && !force) {
        return;
    }
    m_shownPercent = percent;
    std::fprintf(stderr, "\r%s %2d%%", m_task.c_str(), percent);
    std::fflush(stderr);
    m_lineOpen = true;
}

void ConsoleProgress::messageV(int, int level, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Level 0 counts as an error; levels other than these are dropped.
    const char* prefix = level == kLevelWarning                 ? "warning: "
                         : (level == kLevelError || level == 0) ? "error: "
                                                                : nullptr;
    if (!prefix) {
        return;
    }
    if (m_lineOpen) {
        std::fputc('\n', stderr);
        m_lineOpen = false;
    }
    std::fputs(prefix, stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

// Safe to call twice: the second call, as from the destructor, finds no open line and prints
// nothing.
void ConsoleProgress::end() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lineOpen) {
        std::fputc('\n', stderr);
        m_lineOpen = false;
    }
}

QuietPoolOutput::QuietPoolOutput() {
    KovaOS::setDebugSink(
        [](const char* text, void*) {
            // 18 is the length of the bracketed prefix, so the rest of the line does not matter.
            if (std::strncmp(text, "[WinThreadManager]", 18) != 0) {
                std::fputs(text, stderr);
            }
        },
        nullptr);
}

QuietPoolOutput::~QuietPoolOutput() {
    KovaOS::setDebugSink(nullptr, nullptr);
}

} // namespace kovatool
