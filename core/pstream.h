// Byte streams: the abstract PStream with its length-prefixed ("Pascal") strings, PFileStream
// over a file handle, PBufStream over a block of memory and PBufferedStream, a fixed-size
// buffer in front of any other stream. Every fallible operation returns an ErrorCode whose
// records name the operation. A stream is used by one thread at a time.
#pragma once

#include "core/error_code.h"
#include "platform/os/file.h"

#include <cstdint>
#include <memory>

namespace KUtils {

class PStream {
public:
    PStream() = default;
    virtual ~PStream();
    PStream(const PStream&) = delete;
    PStream& operator=(const PStream&) = delete;

    virtual ErrorCode Open() = 0;
    virtual ErrorCode Close() = 0;
    virtual ErrorCode Flush() = 0;
    virtual ErrorCode Write(const void* buffer, int size, int& written) = 0;
    // Writes the text without its terminator; a short write is a failure.
    virtual ErrorCode WriteBuffer(const char* text) = 0;
    // A 16-bit little-endian length, then that many bytes of text; written receives the bytes
    // of text written plus 2. A length outside 0 .. 65535 is refused and nothing is written.
    virtual ErrorCode WritePascalStr(const char* text, int length, int& written);
    // Reaching the end is no failure: fewer bytes arrive.
    virtual ErrorCode Read(void* buffer, int size, int& read) = 0;
    // A read that must deliver all size bytes.
    virtual ErrorCode ReadBuffer(void* buffer, int size);
    // Length-prefixed string readers. On entry length holds the buffer's capacity in bytes;
    // a string that does not fit with its terminator fails and nothing more is read. On
    // success the string is terminated, length is its length and read is 2 + length.
    virtual ErrorCode ReadPascalStr(char* buffer, unsigned short& length, int& read);
    virtual ErrorCode ReadPascalStr1(char* buffer, unsigned short& length, int& read);
    virtual ErrorCode Seek(int64_t position) = 0;
    virtual ErrorCode SeekOff(int64_t offset) = 0;
    virtual ErrorCode SeekEnd(int64_t offset) = 0;
    virtual int64_t GetSize() = 0;
    // Cuts the data at the current position; the base refuses ("Not implemented").
    virtual ErrorCode Truncate();
    virtual int64_t Tell() = 0;
    virtual bool IsEof() = 0;
    virtual int GetOpenCount() = 0;

    // Write that must pass on all size bytes.
    ErrorCode WriteBuffer(const void* buffer, int size);

protected:
    ErrorCode readPascal(const char* function, char* buffer, unsigned short& length, int& read);

    int32_t m_openCount = 0; // successful opens minus successful closes
};

class PFileStream : public PStream {
public:
    // Open flags: the two low bits are the open mode.
    static constexpr int kModeRead = 1;      // open an existing file
    static constexpr int kModeReadWrite = 2; // open or create, keeping the contents
    static constexpr int kModeCreate = 3;    // create or overwrite
    static constexpr int kSequentialScan = 4;
    static constexpr int kWriteThrough = 8;
    static constexpr int kCreateNew = 0x10; // the file must not exist yet

    PFileStream() = default;
    // Closes a held handle (the result is dropped).
    ~PFileStream() override;

    using PStream::WriteBuffer;

    // Opens the stored name with the stored access, share mode and flags; a handle still held
    // is closed first.
    ErrorCode Open() override;
    ErrorCode Close() override;
    ErrorCode Flush() override;
    ErrorCode Write(const void* buffer, int size, int& written) override;
    ErrorCode WriteBuffer(const char* text) override;
    ErrorCode Read(void* buffer, int size, int& read) override;
    ErrorCode Seek(int64_t position) override;
    ErrorCode SeekOff(int64_t offset) override;
    // Moves to size + offset.
    ErrorCode SeekEnd(int64_t offset) override;
    // -1 when the size cannot be had.
    int64_t GetSize() override;
    ErrorCode Truncate() override;
    int64_t Tell() override;
    bool IsEof() override;
    int GetOpenCount() override { return m_openCount; }

    virtual ErrorCode Open(const char* name, unsigned access, unsigned share, int flags);
    // Size of a named file without opening it; -1 when it cannot be found.
    virtual int64_t GetFileSize(const char* name);
    // Stores the four values (a null name clears the name); always succeeds.
    virtual ErrorCode SetParams(const char* name, unsigned access, unsigned share, int flags);
    // The same as SetParams, under its other name.
    ErrorCode setup(const char* name, unsigned access, unsigned share, int flags) {
        return SetParams(name, access, share, flags);
    }
    // Opens or creates a file for reading and writing (a non-null name replaces the stored
    // one): kCreateNew makes a new file, open mode 1 appends to the file, every other mode
    // creates or truncates. A handle still held is closed first.
    virtual ErrorCode Create(const char* name, int flags);

    const char* GetFileName() const { return m_fileName.get(); }
    bool IsOpen() const { return m_handle != nullptr; }

private:
    void closeHeldHandle();

    std::unique_ptr<char[]> m_fileName;
    unsigned m_access = KovaOS::GENERIC_READ | KovaOS::GENERIC_WRITE;
    unsigned m_share = KovaOS::FILE_SHARE_READ;
    int m_flags = kModeReadWrite;
    KovaOS::FileHandle m_handle = nullptr;
};

class PBufStream : public PStream {
public:
    // No block yet; the stream owns what it is given through adopt.
    PBufStream() = default;
    // Frees an owned block only.
    ~PBufStream() override;

    using PStream::WriteBuffer;

    ErrorCode Open() override;
    ErrorCode Close() override;
    ErrorCode Flush() override { return ErrorCode(); }
    // Writes what fits; the data never grows.
    ErrorCode Write(const void* buffer, int size, int& written) override;
    ErrorCode WriteBuffer(const char* text) override;
    ErrorCode Read(void* buffer, int size, int& read) override;
    // 0 .. size; size itself is the end.
    ErrorCode Seek(int64_t position) override;
    ErrorCode SeekOff(int64_t offset) override;
    // Counts back from the last byte: 0 is the last byte.
    ErrorCode SeekEnd(int64_t offset) override;
    int64_t GetSize() override { return m_size; }
    int64_t Tell() override { return m_position; }
    bool IsEof() override { return m_position >= m_size; }
    int GetOpenCount() override { return m_openCount; }

    // Streams over the caller's block of length bytes, which must outlive the stream's use of
    // it and is never freed here; an owned block is freed first. The position stays.
    void attach(char* block, int64_t length);
    // attach under its other name.
    void SetBuffer(char* data, int size) { attach(data, size); }
    // Streams over a block from the renderer core's allocator (vmalloc), which the stream then
    // owns and frees; an owned block is freed first. The position stays.
    void adopt(char* block, int64_t length);
    bool ownsData() const { return m_ownsData; }
    // The bytes streamed over (GetSize of them), null when there are none.
    const char* data() const { return m_data; }

private:
    void releaseOwned();

    int64_t m_position = 0;
    char* m_data = nullptr; // the owned bytes, or the caller's
    int64_t m_size = 0;
    bool m_ownsData = true;
};

class PBufferedStream : public PStream {
public:
    static constexpr int kRead = 0;  // the buffer is filled from the wrapped stream
    static constexpr int kWrite = 1; // the buffer is passed on to the wrapped stream

    PBufferedStream() = default;
    PBufferedStream(int mode, PStream* stream, unsigned size);
    // In write mode passes the buffered bytes on; a failure goes to the debug output.
    ~PBufferedStream() override;

    using PStream::WriteBuffer;

    // Binds to stream (not owned; it must outlive this one, and while bound it is read, written
    // and moved only through this one) with a buffer of size bytes.
    // Bytes still buffered for a previous stream are passed on to it first. A null stream or
    // a size of 0 (or above 2^31 - 1) leaves the stream unbound.
    void attach(int mode, PStream* stream, unsigned size);

    ErrorCode Open() override;
    // Passes the buffer on, then closes the wrapped stream; reports both.
    ErrorCode Close() override;
    // Passes the buffer on and flushes the wrapped stream. When passing on fails the buffer
    // is left as it was and the failure is the result.
    ErrorCode Flush() override;
    ErrorCode Write(const void* buffer, int size, int& written) override;
    ErrorCode WriteBuffer(const char* text) override;
    ErrorCode Read(void* buffer, int size, int& read) override;
    ErrorCode Seek(int64_t position) override;
    ErrorCode SeekOff(int64_t offset) override;
    ErrorCode SeekEnd(int64_t offset) override;
    int64_t GetSize() override;
    int64_t Tell() override { return m_bufferStart + m_position; }
    bool IsEof() override;
    int GetOpenCount() override;

    int getMode() const { return m_mode; }
    unsigned getBufferSize() const { return m_bufferSize; }
    // True while written bytes wait in the buffer.
    bool hasPendingWrites() const { return m_dirty; }

private:
    ErrorCode passOn();
    ErrorCode prepare();

    std::unique_ptr<char[]> m_buffer;
    unsigned m_bufferSize = 0;
    PStream* m_stream = nullptr;
    int64_t m_bufferStart = 0;
    uint32_t m_position = 0;
    uint32_t m_fill = 0;
    bool m_loaded = false;
    bool m_atEnd = false;
    bool m_atEndKnown = true;
    bool m_dirty = false;
    int m_mode = kRead;
    // Where the wrapped stream stands after this stream's last refill; -1 once anything else
    // may have moved it. A bound stream is moved only through this one.
    int64_t m_streamAt = -1;
};

} // namespace KUtils
