// What the scene commands print of a parse besides their results: source locations, and the
// parse's progress, warnings and information lines on stderr.
#pragma once

#include "core/char_string.h"
#include "scene/lang/progress_log.h"
#include "scene/lang/source_location.h"

#include <cstdint>
#include <string>

namespace kovatool {

// path below the current folder (as it is now: a parse may change it) when it lies there, else
// path as it is.
std::string shownPath(const KUtils::CharString& path);

// "FILE:LINE: MESSAGE", the file as shownPath gives it.
std::string located(const KUtils::CharString& file, int line, const std::string& message);
std::string located(const KUtils::SourceLocation& at);

// Progress of a long source on a terminal, warnings and information lines on stderr.
class StderrLog final : public KUtils::ProgressLog {
public:
    StderrLog();
    ~StderrLog() override;
    StderrLog(const StderrLog&) = delete;
    StderrLog& operator=(const StderrLog&) = delete;

    void setTotalSize(uint64_t kib) override;
    void setProgress(uint64_t kib) override;
    void setSourceName(const char* name) override;
    void sourceStarted() override;
    void sourceEnded() override;
    void warning(const char* text) override;
    void info(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    void endLine();

    bool m_terminal;
    bool m_lineOpen = false;
    uint64_t m_total = 0;
    uint64_t m_shownMiB = 0;
    std::string m_name;
};

} // namespace kovatool
