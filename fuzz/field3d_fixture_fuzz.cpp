// libFuzzer harness: the fuzzer's bytes as a Field3D stand-in fixture, imported through the
// module's importFrameF3D (full and info-only) and listed by the importer's channel discovery;
// a frame that imports has its mapped channels and the derived speed asked for.
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/importers.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool bound = CacheIO::loadImporterDlls(1, KOVA_MODULES_DIR, "kova") & 1;
    if (!bound) {
        return 0;
    }
    static const std::string path = "/tmp/f3d_fixture_fuzz_" + std::to_string(getpid()) + ".f3d";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const char* mapping = "2,density;1,temperature;4,vx;5,vy;6,vz;10,fuel;";
    for (bool infoOnly : {false, true}) {
        TorvaneFrameData frame;
        if (CacheIO::importFrameF3D(path.c_str(), &frame, mapping, infoOnly) == 0) {
            for (int id : {1, 2, 3, 4, 5, 6, 10}) {
                frame.getChannel(id);
            }
        }
    }
    CacheIO::ChannelList channels;
    CacheIO::enumThirdPartyChannels(path.c_str(), channels);
    CacheIO::freeChannelList(channels);
    return 0;
}
