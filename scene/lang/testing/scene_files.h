// Test helpers for the scene reader and lexer: a temporary folder of scene files and a
// progress log that records what it is told.
#pragma once

#include "scene/lang/progress_log.h"

#include <string>
#include <vector>

namespace KUtils::sceneTesting {

// A fresh folder under the test temp folder, removed with everything in it at destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    // path()/relative
    std::string file(const std::string& relative) const { return m_path + "/" + relative; }
    // Writes bytes to path()/relative, making its folders; answers the full path.
    std::string write(const std::string& relative, const std::string& bytes) const;
    void remove(const std::string& relative) const;

private:
    std::string m_path;
};

// Changes the process's current folder for one scope.
class CurrentFolderScope {
public:
    explicit CurrentFolderScope(const std::string& folder);
    ~CurrentFolderScope();
    CurrentFolderScope(const CurrentFolderScope&) = delete;
    CurrentFolderScope& operator=(const CurrentFolderScope&) = delete;

private:
    std::string m_previous;
};

// Every call as one line: "name", "name(argument)".
class RecordingLog : public ProgressLog {
public:
    void setTotalSize(uint64_t kib) override;
    void setProgress(uint64_t kib) override;
    void setSourceName(const char* name) override;
    void sourceStarted() override;
    void sourceEnded() override;
    void warning(const char* text) override;
    void info(const char* format, ...) override;

    // The calls whose line starts with prefix.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;

    std::vector<std::string> calls;
};

} // namespace KUtils::sceneTesting
