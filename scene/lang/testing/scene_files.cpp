/*
 * Gives tests a folder of their own on disk, a scoped change of the current folder and a log that
 * turns calls into strings. Failures while setting up or restoring are reported as non-fatal test
 * failures, so the test goes on after them.
 */
#include "scene/lang/testing/scene_files.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <unistd.h>

namespace KUtils::sceneTesting {

TempFolder::TempFolder() {
    // mkdtemp replaces the X characters in place, so the string has to be writable.
    std::string pattern = ::testing::TempDir() + "kova_scene_XXXXXX";
    if (::mkdtemp(pattern.data())) {
        // Resolves symbolic links, so that paths built from the folder match those the system
        // reports.
        m_path = std::filesystem::canonical(pattern).string();
    }
    EXPECT_FALSE(m_path.empty()) << "no temporary folder";
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The path is empty when the folder could not be made; then there is nothing to remove. The
    // error_code form keeps remove_all from reporting a file system error by throwing out of a
    // destructor.
    if (!m_path.empty()) {
        std::filesystem::remove_all(m_path, ignored);
    }
}

std::string TempFolder::write(const std::string& relative, const std::string& bytes) const {
    const std::filesystem::path full = file(relative);
    std::filesystem::create_directories(full.parent_path());
    // An existing file is replaced, and binary mode writes line ends as given.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    EXPECT_TRUE(out.good()) << full;
    return full.string();
}

void TempFolder::remove(const std::string& relative) const {
    // A file that does not exist is no error here.
    std::filesystem::remove(file(relative));
}

CurrentFolderScope::CurrentFolderScope(const std::string& folder) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer)) {
        // Stays empty when getcwd fails, and the destructor then leaves the current folder alone.
        m_previous = buffer;
    }
    EXPECT_EQ(::chdir(folder.c_str()), 0) << folder;
}

CurrentFolderScope::~CurrentFolderScope() {
    if (!m_previous.empty()) {
        EXPECT_EQ(::chdir(m_previous.c_str()), 0);
    }
}

void RecordingLog::setTotalSize(uint64_t kib) {
    calls.push_back("setTotalSize(" + std::to_string(kib) + ")");
}
void RecordingLog::setProgress(uint64_t kib) {
    calls.push_back("setProgress(" + std::to_string(kib) + ")");
}
void RecordingLog::setSourceName(const char* name) {
    calls.push_back(std::string("setSourceName(") + name + ")");
}
void RecordingLog::sourceStarted() {
    calls.push_back("sourceStarted");
}
void RecordingLog::sourceEnded() {
    calls.push_back("sourceEnded");
}
void RecordingLog::warning(const char* text) {
    calls.push_back(std::string("warning(") + text + ")");
}
void RecordingLog::info(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 characters is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    calls.push_back(std::string("info(") + text + ")");
}

std::vector<std::string> RecordingLog::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
        // A call shorter than the prefix compares as unequal, and an empty prefix selects every
        // call.
        if (call.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(call);
        }
    }
    return out;
}

} // namespace KUtils::sceneTesting
