// The frame-file search that a frame-pattern scene path runs on every preview request, beside
// one plain directory listing of the same folder, which no search can beat.
#include "core/frame_file_search.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int kFrames = 10000;

// A folder holding one sequence of kFrames frames, made once per process.
const std::filesystem::path& sequenceFolder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("kova_frame_bench_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        char name[64];
        for (int i = 0; i < kFrames; ++i) {
            std::snprintf(name, sizeof name, "shot_%04d.kvscene", i);
            const int fd = ::open((root / name).c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return root;
    }();
    return folder;
}

struct FolderCleanup {
    ~FolderCleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(sequenceFolder(), ignored);
    }
};

void BM_FindFrameFile(benchmark::State& state) {
    static FolderCleanup cleanup;
    const std::string pattern = (sequenceFolder() / "shot_####.kvscene").string();
    for (auto _ : state) {
        KUtils::FrameFileSearch search(0, 0);
        benchmark::DoNotOptimize(search.findFrameFile(pattern.c_str(), 0));
        if (search.foundFrame != 0) {
            state.SkipWithError("wrong frame found");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_FindFrameFile)->Unit(benchmark::kMillisecond);

// The floor: one opendir/readdir pass touching every name.
void BM_ReaddirFloor(benchmark::State& state) {
    const std::string folder = sequenceFolder().string();
    for (auto _ : state) {
        DIR* dir = ::opendir(folder.c_str());
        size_t bytes = 0;
        while (dirent* entry = ::readdir(dir)) {
            bytes += std::char_traits<char>::length(entry->d_name);
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ReaddirFloor)->Unit(benchmark::kMillisecond);

} // namespace
