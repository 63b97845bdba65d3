// PNG bytes from the fuzzer, decoded from memory by LoadPNGArray into a PngBuffer (at most 2^24
// pixels). Every outcome is an ErrorCode; a throw, a read outside the bytes or pixels outside
// the picture are faults.
#include "core/error_code.h"
#include "core/image/png_buffer.h"
#include "core/image/png_loader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so that a read past them is seen by the sanitizer.
    std::vector<uint8_t> bytes(data, data + size);
    KUtils::PngBuffer picture;
    KUtils::IMGINFO info;
    const KUtils::ErrorCode e =
        KUtils::LoadPNGArray(bytes.data(), int64_t(bytes.size()), &picture, &info);
    if (e.isSuccess() &&
        (!picture.pixels() || picture.width() != info.width || picture.height() != info.height)) {
        std::abort();
    }
    return 0;
}
