// Arbitrary bytes through the host's text-file reader: every line read within the length limit,
// the whole file consumed in time linear in its size, never an overrun.
#include "platform/host/text_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/kova_textfile_fuzz_" + std::to_string(getpid());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    HostSDK::Util::TextFile::Reader reader;
    if (!reader.Open(MSTR(KovaHost::utf8ToUtf16(path)))) {
        __builtin_trap();
    }
    // Each line takes at least one byte, so more lines than bytes means the reader stalled.
    size_t lines = 0;
    while (!reader.AtEOF()) {
        const MSTR line = reader.ReadLine();
        if (line.Length() > HostSDK::Util::TextFile::kMaxLineLength || ++lines > size) {
            __builtin_trap();
        }
    }
    reader.Close();
    std::remove(path.c_str());
    return 0;
}
