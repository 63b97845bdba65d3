/*
 * Shortens paths for messages and writes warnings, information and reading progress to stderr.
 * Progress rewrites one unfinished line, and m_lineOpen records that it is there, so warnings,
 * information, the end of a source and the destructor close it first through endLine.
 */
#include "tools/kova/common/scene_report.h"

#include "scene/lang/path_utils.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace kovatool {

namespace {

// Sources larger than this show their progress on a terminal.
constexpr uint64_t kProgressKiB = 4096;

} // namespace

std::string shownPath(const KUtils::CharString& path) {
    const std::string cwd = KUtils::getCurrentDirectory().c_str();
    const std::string shown = path.c_str();
    // Under "/a/b", "/a/b/c.txt" becomes "c.txt"; the slash test keeps "/a/bc/d.txt" whole.
    if (!cwd.empty() && shown.size() > cwd.size() && shown.compare(0, cwd.size(), cwd) == 0 &&
        shown[cwd.size()] == '/') {
        return shown.substr(cwd.size() + 1);
    }
    return shown;
}

std::string located(const KUtils::CharString& file, int line, const std::string& message) {
    return shownPath(file) + ":" + std::to_string(line) + ": " + message;
}

std::string located(const KUtils::SourceLocation& at) {
    return located(at.fileName, int(at.line), at.message.c_str());
}

StderrLog::StderrLog() : m_terminal(isatty(STDERR_FILENO) != 0) {}

StderrLog::~StderrLog() {
    endLine();
}

void StderrLog::setTotalSize(uint64_t kib) {
    m_total = kib;
}

void StderrLog::setProgress(uint64_t kib) {
    // Prints only when the whole MiB count changes: after sourceStarted, 1023 KiB is still 0 and
    // silent, 1024 prints 1, and 1500 prints nothing more.
    if (!m_terminal || m_total < kProgressKiB || kib / 1024 == m_shownMiB) {
        return;
    }
    m_shownMiB = kib / 1024;
    std::fprintf(stderr, "\rreading %s: %llu of %llu MiB", m_name.c_str(),
                 (unsigned long long)m_shownMiB, (unsigned long long)(m_total / 1024));
    m_lineOpen = true;
}

void StderrLog::setSourceName(const char* name) {
    m_name = name ? name : "";
}

void StderrLog::sourceStarted() {
    m_shownMiB = 0;
}

void StderrLog::sourceEnded() {
    endLine();
}

void StderrLog::warning(const char* text) {
    endLine();
    std::fprintf(stderr, "warning: %s\n", text ? text : "");
}

void StderrLog::info(const char* format, ...) {
    endLine();
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Clearing the flag makes a second call print nothing.
void StderrLog::endLine() {
    if (m_lineOpen) {
        std::fputc('\n', stderr);
    }
    m_lineOpen = false;
}

} // namespace kovatool
