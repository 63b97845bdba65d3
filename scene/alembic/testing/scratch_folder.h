// Test helper: a test program's scratch folder under the temp folder, named by a prefix and the
// process id, removed with everything in it when the program ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace KUtils::alembicTesting {

struct ScratchFolder {
    std::filesystem::path dir;
    explicit ScratchFolder(const std::string& prefix)
        : dir(std::filesystem::temp_directory_path() /
              (prefix + "_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

} // namespace KUtils::alembicTesting
