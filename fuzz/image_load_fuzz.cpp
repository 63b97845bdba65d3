// Image bytes from the fuzzer, written to a temporary file and loaded through LoadImageFile under
// each format's extension and once without one (detection by content). The sink takes at most
// 2^24 pixels and keeps none, so a declared size alone cannot make the run allocate; a pixel
// delivered outside the size the loader gave is a fault. KOVA_FUZZ_FORMAT=png (or any other
// extension below) restricts a run to that one load, KOVA_FUZZ_FORMAT=content to the load
// without an extension (detection by content), so each input is loaded once per family.
#include "core/error_code.h"
#include "core/exception_msg.h"
#include "core/image/img_buffer.h"
#include "core/image/load_image_file.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class BudgetSink : public KUtils::ImgBuffer {
public:
    void setSize(int width, int height) override {
        m_width = width;
        m_height = height;
    }
    int allocMem() override {
        if (m_width < 0 || m_height < 0) {
            return 0;
        }
        return uint64_t(m_width) * uint64_t(m_height) <= (uint64_t(1) << 24);
    }
    void freeMem() override {}
    void setPixel(unsigned x, unsigned y, uint32_t) override { check(x, y); }
    void setPixelFloat(unsigned x, unsigned y, const float*) override { check(x, y); }

private:
    void check(unsigned x, unsigned y) const {
        if (x >= unsigned(m_width) || y >= unsigned(m_height)) {
            std::fprintf(stderr, "pixel (%u, %u) outside %d x %d\n", x, y, m_width, m_height);
            std::abort();
        }
    }
    int m_width = 0;
    int m_height = 0;
};

const char* const kExtensions[] = {"png", "tga", "jpg", "bmp", "exr", "hdr",
                                   "sgi", "pic", "tif", "psd", "dds"};

struct Setup {
    std::string dir;
    std::vector<std::string> paths;

    Setup() {
        char pattern[] = "/tmp/kova-image-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) {
            std::abort();
        }
        dir = made;
        const char* only = std::getenv("KOVA_FUZZ_FORMAT");
        const bool all = !only || !*only;
        for (const char* ext : kExtensions) {
            if (all || std::strcmp(only, ext) == 0) {
                paths.push_back(dir + "/input." + ext);
            }
        }
        if (all || std::strcmp(only, "content") == 0) {
            paths.push_back(dir + "/input"); // by content
        }
    }
    ~Setup() {
        for (const std::string& path : paths) {
            unlink(path.c_str());
        }
        rmdir(dir.c_str());
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void load(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::abort();
    }
    if (size && std::fwrite(data, 1, size, f) != size) {
        std::abort();
    }
    std::fclose(f);
    BudgetSink sink;
    KUtils::IMGINFO info;
    try {
        KUtils::LoadImageFile(path.c_str(), nullptr, nullptr, &sink, &info);
    } catch (const KUtils::ExceptionMsg&) {
        // An allocation failure: the library's own report, not a fault.
    }
    unlink(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) {
        return 0;
    }
    for (const std::string& path : setup().paths) {
        load(path, data, size);
    }
    return 0;
}
