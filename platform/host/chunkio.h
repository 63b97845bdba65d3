// Chunked save and load. A file starts with the four bytes "KVHS" and a little-endian u32
// version (1); then chunks: a u16 id, a u32 length of the whole chunk with its 6-byte header,
// bit 31 of the length set when the chunk holds sub-chunks instead of data. Numbers are
// little-endian, floats IEEE-754, wide strings a u32 count of UTF-16 units and the units.
//
// The reader trusts nothing: a chunk that claims more than its parent or the file, a length
// below 6, nesting deeper than 64 or a read past the open chunk answers IO_ERROR, with the byte
// offset and the reason kept for the message.
#pragma once

#include "platform/host/mstr.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

using USHORT = uint16_t;

// WriteValue and ReadValue copy numbers as they lie in memory: the file is little-endian.
static_assert(std::endian::native == std::endian::little);

class ILoad;

// Run after a load, in ascending priority (registration order within one); the host never
// touches a callback after its proc returns, since it may delete itself.
class PostLoadCallback {
public:
    virtual ~PostLoadCallback() = default;
    virtual void proc(ILoad* iload) = 0;
    virtual int Priority() { return 5; }
};

class ISave {
public:
    ISave();
    virtual ~ISave();
    virtual void BeginChunk(USHORT id);
    virtual void EndChunk();
    virtual IOResult Write(const void* buf, ULONG nbytes, ULONG* nwrit);
    virtual IOResult WriteWString(const MCHAR* str);
    virtual IOResult WriteCString(const char* str);

    // Host-side.
    template <class T>
    IOResult WriteValue(const T& v) {
        ULONG n = 0;
        return Write(&v, sizeof v, &n);
    }
    // The file so far; false when chunks were mixed with data or left open.
    bool finish(std::vector<uint8_t>& out, std::string& error);

private:
    struct Open {
        size_t start;
        bool container;
        bool data;
    };
    std::vector<uint8_t> bytes_;
    std::vector<Open> open_;
    std::string error_;
};

class ILoad {
public:
    // Reads the chunks of bytes after the 8-byte file header (checked by the caller).
    ILoad(const std::vector<uint8_t>& bytes, size_t start);
    virtual ~ILoad();
    // IO_OK with a new chunk open, IO_END at the end of the current level, IO_ERROR.
    virtual IOResult OpenChunk();
    virtual USHORT CurChunkID();
    // The bytes of the open chunk after its header.
    virtual uint64_t CurChunkLength();
    // Skips what is left of the open chunk.
    virtual IOResult CloseChunk();
    // IO_ERROR, reading nothing, when the open chunk holds fewer than nbytes.
    virtual IOResult Read(void* buf, ULONG nbytes, ULONG* nread);
    // A wide string of the open chunk; *buf lives until the next string read.
    virtual IOResult ReadWStringChunk(MCHAR** buf);
    virtual IOResult ReadCStringChunk(char** buf);
    virtual void RegisterPostLoadCallback(PostLoadCallback* cb, int priority = 5);

    // Host-side.
    bool curChunkIsContainer() const;
    template <class T>
    IOResult ReadValue(T& v) {
        ULONG n = 0;
        return Read(&v, sizeof v, &n);
    }
    IOResult readWString(std::u16string& out);
    size_t offset() const { return pos_; }
    // The bytes of the open chunk not read yet (0 without one): data a newer writer appends.
    uint64_t curChunkLeft() const { return open_.empty() ? 0 : open_.back().end - pos_; }
    // The saved scene's format version, which decides how stored type codes read.
    uint32_t fileVersion() const { return version_; }
    void setFileVersion(uint32_t v) { version_ = v; }
    // The first error: "byte N: reason".
    const std::string& error() const { return error_; }
    IOResult fail(const std::string& why);
    // Runs the callbacks, each once.
    void runPostLoadCallbacks();

private:
    struct Open {
        size_t start;
        size_t end;
        USHORT id;
        bool container;
    };
    const std::vector<uint8_t>& bytes_;
    size_t pos_;
    std::vector<Open> open_;
    std::string error_;
    uint32_t version_ = 2;
    std::u16string wide_;
    std::string narrow_;
    struct Pending {
        PostLoadCallback* cb;
        int priority;
        size_t order;
    };
    std::vector<Pending> callbacks_;
};
