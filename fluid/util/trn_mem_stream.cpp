/*
 * Stores a byte stream in a list of 64 KiB blocks, each of which knows the offset of its first
 * byte. position is where the next transfer starts and also tells whether the stream is open;
 * chunkIndex names the chunk that contains position or ends at it, and is -1 until a first chunk
 * exists. Write adds chunks as it needs them, Read and Write step on when they meet a chunk's end,
 * and Seek brings chunkIndex back in line with position. Close discards the contents.
 */
#include "fluid/util/trn_mem_stream.h"

#include "fluid/util/fluid_alloc.h"
#include "platform/kova/valloc.h"

#include <climits>
#include <cstring>

namespace TRNUtils {

using KUtils::ErrorCode;

namespace {

ErrorCode notOpened(const char* function) {
    return ErrorCode(function, -1, "Stream not opened");
}

} // namespace

TrnMemStream::~TrnMemStream() {
    if (position >= 0) {
        Close();
    }
    chunks.clear();
}

ErrorCode TrnMemStream::Open() {
    if (position >= 0) {
        return ErrorCode("TRNUtils::TrnMemStream::Open", -1, "Stream already opened");
    }
    Reset();
    return {};
}

ErrorCode TrnMemStream::Close() {
    if (position < 0) {
        return notOpened("TRNUtils::TrnMemStream::Close");
    }
    for (int i = chunks.count - 1; i >= 0; --i) {
        // A chunk is two allocations. The bytes go first, because the record holds their address.
        KUtils::vfree(chunks[i]->data);
        deleteObject(chunks[i]);
    }
    chunks.clear();
    position = -1;
    chunkIndex = -1;
    size = 0;
    return {};
}

void TrnMemStream::Reset() {
    if (position >= 0) {
        Close();
    }
    // Size and chunkIndex are already at their closed values, set by Close or by their
    // initialisers, so a position of 0 is all it takes to open.
    position = 0;
}

bool TrnMemStream::appendChunk(int32_t start) {
    // A full list grows into a new buffer first, so a failure keeps the chunks it holds.
    if (chunks.count == chunks.capacity) {
        TrnArray<Chunk*> grown;
        int n = chunks.count + 1;
        if (!grown.grow(n, false)) {
            return false;
        }
        grown.appendValues(chunks.data, chunks.count);
        chunks = std::move(grown);
    }
    auto* block = static_cast<unsigned char*>(KUtils::vmalloc(kChunkSize));
    if (!block) {
        return false;
    }
    Chunk* chunk = newObject<Chunk>(Chunk{block, kChunkSize, start});
    if (!chunk) {
        KUtils::vfree(block);
        return false;
    }
    // The list has room by now, so this cannot fail and lose the new chunk.
    chunks.append(chunk);
    return true;
}

ErrorCode TrnMemStream::Write(const void* buffer, int count, int& written) {
    written = 0;
    if (position < 0) {
        return notOpened("TRNUtils::TrnMemStream::Write");
    }
    if (count < 0) {
        return ErrorCode("TRNUtils::TrnMemStream::Write", -1, "Negative count %i", count);
    }
    // Added in 64 bits, since the sum of two large int32 values would overflow before the
    // comparison.
    if (int64_t(position) + count > INT32_MAX) {
        return ErrorCode("TRNUtils::TrnMemStream::Write", -1, "Stream too large");
    }
    const auto* from = static_cast<const unsigned char*>(buffer);
    int32_t end = chunks.count > 0 ? chunks[chunks.count - 1]->start + kChunkSize : 0;
    Chunk* current = chunkIndex >= 0 ? chunks[chunkIndex] : nullptr;
    int remaining = count;
    while (remaining > 0) {
        // No allocated byte is left at position, which also covers the empty stream (0 == 0).
        // Writing 70000 bytes to one adds a chunk at 0 and fills it with 65536, then adds one at
        // 65536 for the other 4464. This test must come before the next, which relies on a
        // following chunk.
        if (position == end) {
            if (!appendChunk(end)) {
                return ErrorCode("TRNUtils::TrnMemStream::Write", -1, "Out of memory");
            }
            chunkIndex = chunks.count - 1;
            current = chunks[chunkIndex];
            end += kChunkSize;
        } else if (position == current->start + current->size) {
            current = chunks[++chunkIndex];
        }
        const int32_t room = current->start + current->size - position;
        const int n = remaining < room ? remaining : room;
        std::memcpy(current->data + (position - current->start), from, size_t(n));
        position += n;
        written += n;
        from += n;
        remaining -= n;
        // Overwriting bytes inside the stream leaves its size alone.
        if (position > size) {
            size = position;
        }
    }
    return {};
}

ErrorCode TrnMemStream::WriteBuffer(const char* text) {
    const size_t length = text ? std::strlen(text) : 0;
    if (length > size_t(INT32_MAX)) {
        return ErrorCode("TRNUtils::TrnMemStream::Write", -1, "Stream too large");
    }
    const int32_t n = int32_t(length);
    // The lowest byte goes first whatever the machine's byte order: a length of 300 gives 44, 1,
    // 0, 0.
    const unsigned char prefix[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16),
                                     uint8_t(uint32_t(n) >> 24)};
    int written = 0;
    Write(prefix, 4, written);
    ErrorCode result = Write(text ? text : "", n, written);
    if (result.isSuccess() && written < n) {
        return ErrorCode("PStream::WriteBuffer", -1, "%i of %i bytes written", written, n);
    }
    return result;
}

ErrorCode TrnMemStream::WritePascalStr(const char*, int, int& written) {
    written = 0;
    return {};
}

ErrorCode TrnMemStream::ReadPascalStr(char*, unsigned short&, int& read) {
    read = 0;
    return {};
}

ErrorCode TrnMemStream::ReadPascalStr1(char*, unsigned short&, int& read) {
    read = 0;
    return {};
}

ErrorCode TrnMemStream::Read(void* buffer, int count, int& read) {
    read = 0;
    if (position < 0) {
        return notOpened("TRNUtils::TrnMemStream::Read");
    }
    if (count < 0) {
        return ErrorCode("TRNUtils::TrnMemStream::Read", -1, "Negative count %i", count);
    }
    // Nothing has been written yet: success with 0 bytes, just as at the end of the stream.
    if (chunkIndex < 0) {
        return {};
    }
    auto* to = static_cast<unsigned char*>(buffer);
    Chunk* current = chunks[chunkIndex];
    int remaining = count;
    while (remaining > 0 && position < size) {
        if (position == current->start + current->size) {
            current = chunks[++chunkIndex];
        }
        // The smallest of three limits: the chunk's rest, the request and the stream's rest. With
        // size 70000 and position 65000, a request for 10000 copies 536, steps to the next chunk,
        // copies 4464 and reports 5000.
        int n = current->start + current->size - position;
        n = remaining < n ? remaining : n;
        n = size - position < n ? size - position : n;
        std::memcpy(to, current->data + (position - current->start), size_t(n));
        position += n;
        read += n;
        to += n;
        remaining -= n;
    }
    return {};
}

ErrorCode TrnMemStream::Seek(int64_t p) {
    if (position < 0) {
        return notOpened("TRNUtils::TrnMemStream::Seek");
    }
    if (p < 0 || p > size) {
        return ErrorCode("TRNUtils::TrnMemStream::Seek", -1, "Seek error: position=%lld, size=%i",
                         static_cast<long long>(p), size);
    }
    position = int32_t(p);
    if (chunkIndex >= 0) {
        const Chunk* c = chunks[chunkIndex];
        // Both ends count as inside, because Read and Write step on by themselves from a chunk's
        // end.
        if (c->start <= p && p <= c->start + c->size) {
            return {};
        }
    }
    // A binary search that keeps p within chunks lo to hi and sets chunkIndex at each step, so it
    // is right when the two meet. With three chunks and p = 10, mid is 1 and starts at 65536, so
    // hi and chunkIndex become 0. A single chunk was settled by the check above.
    if (chunks.count >= 2) {
        int lo = 0, hi = chunks.count - 1;
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            const Chunk* c = chunks[mid];
            if (p < c->start) {
                hi = mid - 1;
                chunkIndex = hi;
            } else if (p <= c->start + c->size) {
                chunkIndex = mid;
                break;
            } else {
                lo = mid + 1;
                chunkIndex = lo;
            }
        }
    }
    return {};
}

} // namespace TRNUtils
