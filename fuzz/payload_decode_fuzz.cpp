// Payload text from the fuzzer, decoded in a buffer of exactly its size: every decode either
// succeeds with the size its header announces or fails with an error.
#include "scene/lang/encoded_payload.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace KUtils;
    if (size > (1u << 24)) {
        return 0;
    }
    RefHandle buffer = RefHandle::make(int(size));
    if (size) {
        std::memcpy(buffer.data(), data, size);
    }
    const char* text = reinterpret_cast<const char*>(data);
    const bool compressed = isCompressedPayload(text, int(size));
    const ErrorCode error = decodePayload(buffer);
    if (error.isSuccess() && compressed &&
        uint32_t(buffer.count()) != readPayloadHeaderField(text + 4)) {
        std::abort();
    }
    return 0;
}
