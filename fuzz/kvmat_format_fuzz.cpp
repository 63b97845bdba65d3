// Material-library bytes from the fuzzer, written to a temporary file and read by
// readKvmatLibrary. Every outcome is all or nothing: materials without an error, or an error
// "FILE:LINE: TEXT" with none; each material keeps the format's bounds.
#include "platform/mtlkvmat/kvmat_format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const std::string& libraryPath() {
    static const std::string path = [] {
        char name[] = "/tmp/kova-kvmat-format-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) {
            std::abort();
        }
        close(fd);
        return std::string(name);
    }();
    return path;
}

bool finite(const KUtils::Color& c) {
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    const std::string& path = libraryPath();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::abort();
    }
    if (size && std::fwrite(data, 1, size, out) != size) {
        std::abort();
    }
    std::fclose(out);
    KUtils::KvmatLibrary library;
    KUtils::CharString error;
    const bool read = KUtils::readKvmatLibrary(path.c_str(), library, error);
    if (read != error.isEmpty() || (!read && !library.materials.empty())) {
        std::abort();
    }
    if (!read && std::strncmp(error.c_str(), path.c_str(), path.size()) != 0) {
        std::abort();
    }
    for (const KUtils::KvmatMaterial& m : library.materials) {
        const int n = m.name.length();
        if (n < 1 || n > KUtils::kKvmatMaxNameBytes || !finite(m.diffuse) || !finite(m.emission) ||
            m.diffuse.r < 0 || m.diffuse.r > 1 || m.emission.g < 0) {
            std::abort();
        }
    }
    return 0;
}
