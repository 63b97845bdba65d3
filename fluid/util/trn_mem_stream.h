// TrnMemStream: a growable in-memory PStream over 64 KiB chunks, so appending never moves the
// bytes already written. Offsets and counts are 32-bit: a stream holds at most 2,147,483,647
// bytes. Errors come back as one-record ErrorCodes (code -1) naming the operation; a failed
// operation leaves the stream as it was, past the bytes a Write already moved.
#pragma once

#include "core/pstream.h"
#include "fluid/util/trn_array.h"

#include <cstdint>

namespace TRNUtils {

class TrnMemStream : public KUtils::PStream {
public:
    static constexpr int32_t kChunkSize = 65536;

    struct Chunk {
        unsigned char* data; // kChunkSize bytes from the renderer heap
        int32_t size;
        int32_t start;
    };

    // Closed and empty.
    TrnMemStream() = default;
    ~TrnMemStream() override;

    using PStream::WriteBuffer;

    // Opens an empty stream; "Stream already opened" when open.
    KUtils::ErrorCode Open() override;
    // Frees every chunk; "Stream not opened" when closed.
    KUtils::ErrorCode Close() override;
    KUtils::ErrorCode Flush() override { return {}; }
    KUtils::ErrorCode Write(const void* buffer, int size, int& written) override;
    // The length as int32, then the bytes without the terminator.
    KUtils::ErrorCode WriteBuffer(const char* text) override;
    // Succeed and transfer nothing.
    KUtils::ErrorCode WritePascalStr(const char* text, int length, int& written) override;
    KUtils::ErrorCode ReadPascalStr(char* buffer, unsigned short& length, int& read) override;
    KUtils::ErrorCode ReadPascalStr1(char* buffer, unsigned short& length, int& read) override;
    KUtils::ErrorCode Read(void* buffer, int size, int& read) override;
    // A position outside 0..size is refused and the position kept.
    KUtils::ErrorCode Seek(int64_t position) override;
    KUtils::ErrorCode SeekOff(int64_t offset) override { return Seek(int64_t(position) + offset); }
    KUtils::ErrorCode SeekEnd(int64_t offset) override { return Seek(int64_t(size) + offset); }
    int64_t GetSize() override { return size; }
    int64_t Tell() override { return position; }
    bool IsEof() override { return position == size; }
    int GetOpenCount() override { return position >= 0 ? 1 : 0; }

    // Closes when open, then opens empty.
    void Reset();

    int32_t size = 0;
    int32_t position = -1; // -1: closed
    int32_t chunkIndex = -1;
    TrnArray<Chunk*> chunks;

private:
    bool appendChunk(int32_t start);
};

} // namespace TRNUtils
