// Crafted and fuzzer-found files (testdata/hostile/, made by testdata/make_hostile_fixtures.py or
// saved from the fuzz harness): each must end in an error code or a valid image, quickly and in
// little memory. Each file loads in a child process under a CPU-time limit (a busy machine
// stretches the wall clock, not the work) and, outside the
// sanitizers (whose shadow memory an address-space limit would starve), a 256 MB address-space
// limit; under the sanitizers the child's peak of live heap bytes (the allocator's hooks) and
// its growth in resident memory are checked instead.
#include "core/error_code.h"
#include "core/exception_msg.h"
#include "core/image/img_buffer.h"
#include "core/image/load_image_file.h"
#include "core/image/testing/fixture_checks.h"
#include "core/image/testing/image_testing.h"
#include "platform/os/testing/cpu_time.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer allocator's hooks (GCC ships no header for them).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#define KOVA_HEAP_HOOKS 1
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#ifdef KOVA_HEAP_HOOKS
// The child's live and peak heap bytes, kept by the sanitizer allocator's hooks.
std::atomic<int64_t> g_liveBytes{0};
std::atomic<int64_t> g_peakBytes{0};

void onMalloc(const volatile void*, size_t size) {
    const int64_t live = g_liveBytes.fetch_add(int64_t(size)) + int64_t(size);
    int64_t peak = g_peakBytes.load();
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
}

void onFree(const volatile void* p) {
    g_liveBytes.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)));
}
#endif

// The CPU time one load may take: the slowest file takes about 50 ms under the sanitizers. The
// child is stopped (SIGXCPU) a little beyond it, so a hang ends as a failure; the wall clock bounds
// only a child that waits without using the CPU.
constexpr double kCpuSeconds = 3.0;
constexpr rlim_t kCpuStopSeconds = 5;
constexpr uint64_t kMemoryBytes = uint64_t(256) << 20;
constexpr int kAllocationFailure = 100; // an ExceptionMsg came out of the loader

// Takes images up to a pixel budget and keeps nothing, as a texture cache with a budget does.
class BudgetSink : public ImgBuffer {
public:
    explicit BudgetSink(uint64_t maxPixels) : m_maxPixels(maxPixels) {}
    void setSize(int width, int height) override {
        ++setSizeCalls;
        m_pixels = uint64_t(width > 0 ? width : 0) * uint64_t(height > 0 ? height : 0);
    }
    int allocMem() override { return m_pixels <= m_maxPixels; }
    void freeMem() override {}
    void setPixel(unsigned, unsigned, uint32_t) override {}
    void setPixelFloat(unsigned, unsigned, const float*) override {}

    int setSizeCalls = 0;

private:
    uint64_t m_maxPixels;
    uint64_t m_pixels = 0;
};

struct Outcome {
    bool finished = false; // reported before the CPU limit stopped it
    bool exited = false;   // the child ended normally
    int code = -1;         // the loader's code (0 for an image), or kAllocationFailure
    int setSizeCalls = 0;
    uint64_t residentGrowth = 0; // bytes
    uint64_t peakHeap = 0;       // bytes, sanitizer builds
    double cpuSeconds = 0;       // the child's user and system time
};

struct Report {
    int code;
    int setSizeCalls;
    long residentGrowthKiB;
    int64_t peakHeapBytes; // sanitizer builds: the most heap held at once during the load
};

uint64_t addressSpaceBytes() {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(f);
    }
    return uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
}

[[noreturn]] void loadInChild(const std::string& path, uint64_t maxPixels, int out) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
#ifdef KOVA_HEAP_HOOKS
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#endif
    const rlimit cpu{kCpuStopSeconds, kCpuStopSeconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    if (!kSanitized) {
        const rlim_t limit = rlim_t(addressSpaceBytes() + kMemoryBytes);
        const rlimit cap{limit, limit};
        setrlimit(RLIMIT_AS, &cap);
    }
    Report report{};
    BudgetSink sink(maxPixels);
    try {
        IMGINFO info;
        report.code = LoadImageFile(path.c_str(), nullptr, nullptr, &sink, &info).getCode(0);
    } catch (const ExceptionMsg&) {
        report.code = kAllocationFailure;
    }
    report.setSizeCalls = sink.setSizeCalls;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    report.residentGrowthKiB = after.ru_maxrss - before.ru_maxrss;
#ifdef KOVA_HEAP_HOOKS
    report.peakHeapBytes = g_peakBytes.load();
#endif
    const ssize_t n = write(out, &report, sizeof report);
    _exit(n == ssize_t(sizeof report) ? 0 : 1);
}

Outcome loadIsolated(const std::string& path, uint64_t maxPixels) {
    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        loadInChild(path, maxPixels, fds[1]);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return outcome;
    }
    pollfd ready{fds[0], POLLIN, 0};
    const int polled = poll(&ready, 1, cpuTesting::kHangSeconds * 1000);
    Report report{};
    if (polled == 1 && read(fds[0], &report, sizeof report) == ssize_t(sizeof report)) {
        outcome.finished = true;
        outcome.code = report.code;
        outcome.setSizeCalls = report.setSizeCalls;
        outcome.peakHeap = uint64_t(report.peakHeapBytes > 0 ? report.peakHeapBytes : 0);
        outcome.residentGrowth =
            uint64_t(report.residentGrowthKiB > 0 ? report.residentGrowthKiB : 0) * 1024;
    } else {
        kill(pid, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    outcome.cpuSeconds = cpuTesting::seconds(usage);
    outcome.exited = outcome.finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    close(fds[0]);
    return outcome;
}

std::string describe(const Outcome& o) {
    return "finished " + std::to_string(o.finished) + ", exited " + std::to_string(o.exited) +
           ", code " + std::to_string(o.code) + ", " + std::to_string(int(o.cpuSeconds * 1000)) +
           " ms CPU, resident +" + std::to_string(o.residentGrowth >> 20) + " MB, heap peak " +
           std::to_string(o.peakHeap >> 20) + " MB";
}

void expectWithinLimits(const Outcome& o, const std::string& name) {
    EXPECT_TRUE(o.finished) << name << ": " << describe(o);
    EXPECT_TRUE(o.exited) << name << ": " << describe(o);
    EXPECT_LT(o.cpuSeconds, kCpuSeconds) << name << ": " << describe(o);
    EXPECT_LT(o.residentGrowth, kMemoryBytes) << name << ": " << describe(o);
    EXPECT_LT(o.peakHeap, kMemoryBytes) << name << ": " << describe(o);
}

} // namespace

// The regression corpus: every file there, whatever made it.
TEST(HostileImageFiles, EveryFileEndsInACodeOrAnImageWithinTheLimits) {
    const std::filesystem::path dir = fixturePath("hostile");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        ++files;
        const std::string name = entry.path().filename().string();
        const Outcome o = loadIsolated(entry.path().string(), uint64_t(1) << 24);
        expectWithinLimits(o, name);
        if (o.finished) {
            EXPECT_TRUE((o.code >= 0 && o.code <= 7) || o.code == kAllocationFailure)
                << name << ": " << describe(o);
        }
    }
    EXPECT_GT(files, 0);
}

// Each crafted file with the code it must end with. The sink takes up to 2^28 pixels (and keeps
// none), so a loader that trusts a declared size spends its time decoding nothing.
TEST(HostileImageFiles, CraftedFilesEndWithTheirCodes) {
    const struct {
        const char* name;
        int code;
        int setSizeCalls; // -1: not checked
    } cases[] = {
        {"pic_mask0.pic", IMG_READ_ERROR, -1},
        {"pic_zero_size.pic", IMG_FORMAT_ERROR, 0},
        // The sink is asked before a raster, canvas or channel of the declared size is made;
        // a TIFF whose strips or tiles its file cannot fill is refused before the sink.
        {"tiff_rgba_30000.tif", IMG_READ_ERROR, 0},
        {"psd_30000_packbits.psd", IMG_NO_MEMORY, 1},
        {"tiff_tiles_32768.tif", IMG_READ_ERROR, -1},
        {"tga_depth0.tga", IMG_FORMAT_ERROR, 0},
        {"tga_depth1.tga", IMG_FORMAT_ERROR, 0},
        {"tga_depth2.tga", IMG_FORMAT_ERROR, 0},
        {"tga_depth3.tga", IMG_FORMAT_ERROR, 0},
        {"tga_depth4.tga", IMG_FORMAT_ERROR, 0},
        {"tga_depth5.tga", IMG_FORMAT_ERROR, 0},
        {"tga_depth6.tga", IMG_FORMAT_ERROR, 0},
        {"tga_depth7.tga", IMG_FORMAT_ERROR, 0},
        {"tga_depth0_named.psd", IMG_FORMAT_ERROR, 0},
        {"tga_depth7_named.dds", IMG_FORMAT_ERROR, 0},
        {"jpeg_marker_in_scan.jpg", IMG_FORMAT_ERROR, -1},
        {"exr_huge_attribute.exr", IMG_READ_ERROR, -1},
        // Found by the fuzz harness: names longer than 31 characters, which OpenEXR reads too.
        {"exr_long_name_huge_string_1.exr", IMG_READ_ERROR, -1},
        {"exr_long_name_huge_string_2.exr", IMG_READ_ERROR, -1},
        // A channel list longer than its declared size: OpenEXR reads on from where the list
        // ends, into an opaque attribute that claims 1.9 GB.
        {"exr_chlist_longer_than_declared.exr", IMG_READ_ERROR, -1},
        {"exr_chlist_longer_than_declared_2.exr", IMG_READ_ERROR, -1},
        // A 1.5 GB text chunk after the image data: skipped, not allocated; the file then ends.
        {"png_huge_text_after_idat.png", IMG_READ_ERROR, -1},
        // Zero-byte samples over 255 x 65535 verbatim rows of 4 channels, in 1.4 KB.
        {"sgi_zero_byte_samples.sgi", IMG_FORMAT_ERROR, 0},
        // Tiles of 4 x 33554436 pixels over a 13 x 7 image: refused before OpenEXR makes a
        // tile buffer of that size.
        {"exr_tile_taller_than_image.exr", IMG_READ_ERROR, -1},
        // A data window whose size overflows 64-bit products, and a header without one (OpenEXR
        // then takes 64 x 64) whose tiles of 452 x 262144 pixels would take 1.4 GB.
        {"exr_window_spanning_int_range.exr", IMG_READ_ERROR, -1},
        {"exr_huge_tile_over_wide_window.exr", IMG_READ_ERROR, -1},
        {"exr_tile_without_data_window.exr", IMG_READ_ERROR, -1},
        // A preview of 2^32 x 2^32 pixels (a product past 64 bits once counted in bytes).
        {"exr_preview_size_overflow.exr", IMG_READ_ERROR, -1},
        // Tiles of samples thousands of bits wide: 1.9 GB of tile buffer for 65535 x 24 pixels.
        {"tiff_tiles_of_huge_samples.tif", IMG_READ_ERROR, 0},
        // 65535 samples a pixel through libtiff's RGBA interface: a 4 GB strip for one row.
        {"tiff_rgba_65535_samples.tif", IMG_READ_ERROR, 0},
        {"tiff_rgba_65535_samples_wide.tif", IMG_READ_ERROR, 0},
        // One 8192 x 8192 float RGBA tile (1 GiB) in about 200 bytes: a byte count past the
        // end of the file, 16 stored bytes uncompressed or Deflate, as an image or a texture.
        // Refused before the sink's image or the tile buffer is made.
        {"tiff_float_tile_count_past_file.tif", IMG_READ_ERROR, 0},
        {"tiff_float_tile_16_bytes.tif", IMG_READ_ERROR, 0},
        {"tiff_float_tile_deflate_16_bytes.tif", IMG_READ_ERROR, 0},
        {"tiff_float_texture_tile_past_file.tif", IMG_READ_ERROR, 0},
        {"tiff_float_texture_tile_16_bytes.tif", IMG_READ_ERROR, 0},
        // Found by the fuzz harness: 13893632 x 1 pixels in 148 bytes, in a codec libtiff
        // lacks; refused before the sink's image and the raster are made.
        {"tiff_wide_unconfigured_codec.tif", IMG_NOT_SUPPORTED, 0},
        // Found by the fuzz harness: the 1 GiB float tile in a codec libtiff does not know, and
        // 16 x 2097152 pixels whose Deflate strips but one have no bytes (the raster was made
        // and walked for nothing).
        {"tiff_float_tile_unknown_codec.tif", IMG_NOT_SUPPORTED, 0},
        {"tiff_tall_strips_without_bytes.tif", IMG_READ_ERROR, 0},
        // 0 x 1258291213 pixels: an empty image, without a read for each of its rows.
        {"bmp_zero_width_tall.bmp", IMG_NO_ERROR, 1},
    };
    for (const auto& c : cases) {
        const Outcome o =
            loadIsolated(fixturePath(std::string("hostile/") + c.name), uint64_t(1) << 28);
        expectWithinLimits(o, c.name);
        EXPECT_EQ(o.code, c.code) << c.name << ": " << describe(o);
        if (c.setSizeCalls >= 0) {
            EXPECT_EQ(o.setSizeCalls, c.setSizeCalls) << c.name << ": " << describe(o);
        }
    }
}

// A grey + alpha TIFF goes through libtiff's RGBA interface and keeps its alpha.
TEST(HostileImageFiles, GreyAlphaTiffKeepsItsAlpha) {
    RecordingSink sink;
    const ErrorCode e =
        LoadImageFile(fixturePath("tiff_grey_alpha.tif").c_str(), nullptr, nullptr, &sink, nullptr);
    ASSERT_TRUE(e.isSuccess()) << e.toCharString().ptr();
    ASSERT_EQ(sink.width, 16);
    ASSERT_EQ(sink.height, 8);
    EXPECT_EQ(countMismatches(sink, "tiff_grey_alpha.rgba", 0.5f / 255.0f), 0);
}
