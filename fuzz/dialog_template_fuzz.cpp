// Dialog template bytes from the fuzzer, parsed as dialogBoxIndirectParam reads them. Counts and
// strings that run past the end must be refused; nothing may crash or read out of bounds.
#include "platform/os/win32/dialog_box.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so that any read past the end is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    KovaOS::ParsedDialog d;
    KovaOS::parseDialogTemplate(bytes.data(), bytes.size(), &d);
    return 0;
}
