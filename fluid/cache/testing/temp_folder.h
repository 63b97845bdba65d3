// Test helper: a fresh folder under /tmp, removed with everything in it at the end of the scope.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace cacheTesting {

struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(const char* prefix = "cache_test") {
        std::string name = std::string("/tmp/") + prefix + "_XXXXXX";
        path = mkdtemp(name.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Creates an empty file and answers its path.
    std::string touch(const std::string& file) const {
        const std::string p = (path / file).string();
        std::fclose(std::fopen(p.c_str(), "wb"));
        return p;
    }
    void remove(const std::string& file) const { std::filesystem::remove(path / file); }
    // Sets the folder's own modification time (true when it could).
    bool setTime(time_t seconds) const {
        const timespec t[2] = {{seconds, 0}, {seconds, 0}};
        return utimensat(AT_FDCWD, path.c_str(), t, 0) == 0;
    }
};

} // namespace cacheTesting
