// libFuzzer harness: the fuzzer's bytes as a kvscan file (an in-memory file behind a
// /proc/self/fd path) loaded into a holder, then its information text, the settings query and,
// when it loaded, a few sample lookups over what it holds.
#include "materials/scanned/kvscan/lookup.h"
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
        if (holder.Load(path)) {
            const KUtils::Vector dirs[3] = {{0, 0, 1}, {0.6f, 0, 0.8f}, {0, -0.28f, 0.96f}};
            for (int i = 0; i < 3; ++i) {
                KUtils::Color c;
                const uint32_t sel = i == 2 ? uint32_t(holder.lightCount + 1) : 0x10000u * i;
                holder.sampleDeterministic(c, 0.3f * i, 0.7f, dirs[i], dirs[(i + 1) % 3], sel,
                                           nullptr, 1);
                holder.sampleStochastic(c, 0.7f, 0.2f * i, dirs[i], dirs[(i + 2) % 3], sel,
                                        0.37f * i, nullptr, 1);
            }
        }
        std::string text;
        holder.infoText(text);
        uint32_t settings[30] = {};
        KovaScan::findTrailingChunk(path, 0x51FA000Cu, settings, 120);
    }
    close(fd);
    return 0;
}
