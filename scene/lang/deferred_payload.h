// Where a long string or an encoded list stands in its scene source, so that the parser need
// not keep its text; also the position of every lexer token.
#pragma once

#include <cstdint>

namespace KUtils {

class PStream;

// The record that guards a source's streams (the source reader). Reads of deferred payloads
// from several evaluations must not interleave on one stream, so it performs them under its
// lock: byteCount bytes at offset, all of them or fail. Returns 1 on success, 0 when they
// cannot be had.
class PayloadLockHolder {
public:
    virtual int readPayload(PStream* stream, int64_t offset, void* destination,
                            uint32_t byteCount) = 0;
    // The byteCount bytes at offset where they stand in memory, valid as long as the holder
    // keeps its sources; null when they are not held in memory (read them with readPayload).
    virtual const char* viewPayload(const PStream* stream, int64_t offset, uint32_t byteCount) {
        (void)stream;
        (void)offset;
        (void)byteCount;
        return nullptr;
    }

protected:
    ~PayloadLockHolder() = default;
};

struct DeferredPayload {
    PayloadLockHolder* lockHolder = nullptr; // null: there is no payload
    PStream* stream = nullptr;
    int64_t offset = 0;

    bool isPresent() const { return lockHolder != nullptr; }

    // Copies byteCount bytes of the payload into destination; 1 on success, 0 without a lock
    // holder or when the stream failed.
    int read(void* destination, uint32_t byteCount) const {
        return lockHolder ? lockHolder->readPayload(stream, offset, destination, byteCount) : 0;
    }
    // The payload's bytes in place, or null (see PayloadLockHolder::viewPayload).
    const char* view(uint32_t byteCount) const {
        return lockHolder ? lockHolder->viewPayload(stream, offset, byteCount) : nullptr;
    }
};

} // namespace KUtils
