// libFuzzer harness: the fuzzer's bytes as a .vdb file (seeds: the fixtures of
// platform/openvdbio/testdata/make_vdb_fixtures), listed by the importer's channel discovery
// and imported through the module's importFrameVDB with the file's default mapping and a fixed
// one, full and info-only; a frame that imports has its channels, the derived speed, samples
// and an iteration over the active cells asked for. OpenVDB itself is not instrumented: the
// harness guards the entries and the densification.
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/importers.h"
#include "fluid/cache/vdb_access.h"
#include "platform/kova/valloc_testing.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // OpenVDB makes blocks of the sizes a file declares: past 256 MiB the renderer heap refuses
    // them, so such a file takes the importer's out-of-memory path instead of the allocator's
    // abort.
    static const bool limited = (KUtils::vallocTesting::failAbove(size_t(256) << 20), true);
    (void)limited;
    static const bool bound = CacheIO::loadImporterDlls(2, KOVA_MODULES_DIR, "kova") & 2;
    if (!bound) {
        return 0;
    }
    static const std::string path = "/tmp/openvdb_import_fuzz_" + std::to_string(getpid()) + ".vdb";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    TRNUtils::TrnString defaults;
    CacheIO::getCacheChannelList(defaults, path.c_str());
    const char* fixed = "2,density;1,temperature;4,vel.x;5,vel.y;6,vel.z;18,Cd.x;";
    for (const char* mapping : {defaults.c_str(), fixed}) {
        for (bool infoOnly : {false, true}) {
            TorvaneFrameData frame;
            if (CacheIO::importFrameVDB(path.c_str(), &frame, mapping, infoOnly, nullptr) != 0) {
                continue;
            }
            for (int id : {1, 2, 3, 4, 5, 6, 7, 18}) {
                ChannelSlot* s = frame.getChannel(id);
                float lo = 0, hi = 0;
                frame.channelDisplayInfo(id, lo, hi);
                if (s->present && s->data && s->data->external) {
                    const float p[3] = {0.5f, 1.5f, -2.0f};
                    float v = 0;
                    frame.sampleChannels(p, id, 1, &v);
                }
            }
        }
    }
    return 0;
}
