// Test helper: the module log pointed at a file in a fresh folder for one scope (time stamps
// off, the system clock), and everything put back afterwards: no path, stamps off.
#pragma once

#include "materials/scanned/util/module_log.h"
#include "materials/scanned/util/testing.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace scanTesting {

class LogFile {
public:
    LogFile() {
        std::string name = "/tmp/scan_log_test_XXXXXX";
        folder = mkdtemp(name.data());
        path = (folder / "kovascannedmtl.log").string();
        KovaScan::setLogTimeStamps(false);
        KovaScan::setLogFilePath(path.c_str());
    }
    ~LogFile() {
        KovaScan::setLogFilePath(nullptr);
        KovaScan::setLogTimeStamps(false);
        KovaScan::testing::setLogClock(nullptr);
        std::filesystem::remove_all(folder);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The file's whole text; empty when there is none.
    std::string text() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool exists() const { return std::filesystem::exists(path); }

    std::filesystem::path folder;
    std::string path;
};

} // namespace scanTesting
