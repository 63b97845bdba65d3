// libFuzzer harness: the fuzzer's bytes as a kvscan file (an in-memory file behind a
// /proc/self/fd path) loaded into a holder, then its information text and the settings query.
#include "materials/scanned/kvscan/scan_model.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("kvscan", 0);
    if (fd < 0) {
        return 0;
    }
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    {
        KovaScan::DataHolder holder;
        holder.Load(path);
        std::string text;
        holder.infoText(text);
        uint32_t settings[30] = {};
        KovaScan::findTrailingChunk(path, 0x51FA000Cu, settings, 120);
    }
    close(fd);
    return 0;
}
