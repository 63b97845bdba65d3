// Where a long string or an encoded list stands in its scene source, so that the parser need
// not keep its text; also the position of every lexer token.
#pragma once

#include <cstdint>

namespace KUtils {

class PStream;

// The record that guards a source's streams (the source reader). Reads of deferred payloads
// from several evaluations must not interleave on one stream, so it performs them under its
// lock: note the stream's position, seek to offset, read byteCount bytes (all of them or
// fail), seek back. Returns 1 on success, 0 when the stream reported an error.
class PayloadLockHolder {
public:
    virtual int readPayload(PStream* stream, int64_t offset, void* destination,
                            uint32_t byteCount) = 0;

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
};

} // namespace KUtils
