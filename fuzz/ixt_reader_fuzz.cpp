// libFuzzer harness: the fuzzer's bytes as a native cache file, read full and header-only; a
// frame that reads then has every grid channel, particle channel and an ID lookup asked for, so
// the decompressors run on hostile data too.
#include "fluid/cache/frame_data.h"
#include "fluid/cache/native_reader.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/ixt_reader_fuzz_" + std::to_string(getpid()) + ".ixt";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (bool headerOnly : {false, true}) {
        TorvaneFrameData frame;
        if (readIxtaCacheFile(path.c_str(), &frame, true, headerOnly, false, nullptr) != 0) {
            continue;
        }
        for (int id = 1; id <= 25; ++id) {
            frame.getChannel(id);
        }
        for (int32_t s = 0; s < frame.allParticleSystemCount(); ++s) {
            for (int c = 0; c < 32; ++c) {
                frame.particleSystem(s)->channelData(c, false);
            }
            frame.particleSystem(s)->findParticleById(1);
        }
    }
    return 0;
}
