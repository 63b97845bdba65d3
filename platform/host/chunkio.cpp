/*
 * Builds nested chunks in a growing byte buffer and reads them back from a borrowed one. Both
 * sides keep a stack of open chunks, and its top decides whether data or a sub-chunk may come
 * next. When saving, BeginChunk reserves a header, Write appends to the innermost chunk, EndChunk
 * fills in the length, and finish reports any error recorded on the way. When loading, OpenChunk
 * checks a header against the enclosing level before pushing it, the reads advance one shared
 * position, and CloseChunk moves that position to the chunk's end. Post-load callbacks queue up
 * until runPostLoadCallbacks.
 */
#include "platform/host/chunkio.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t kContainerBit = 0x80000000u;
constexpr size_t kHeader = 6;
constexpr size_t kMaxDepth = 64;
} // namespace

ISave::ISave() = default;
ISave::~ISave() = default;

void ISave::BeginChunk(USHORT id) {
    if (!open_.empty()) {
        // The error is recorded but the chunk is still pushed, so the caller's matching EndChunk
        // calls stay balanced.
        if (open_.back().data) {
            error_ = "a chunk inside a chunk that holds data";
        }
        open_.back().container = true;
    }
    // start is the offset of the header, not of the data; EndChunk needs it to measure the chunk
    // and patch its length.
    open_.push_back({bytes_.size(), false, false});
    bytes_.push_back(uint8_t(id));
    bytes_.push_back(uint8_t(id >> 8));
    for (int i = 0; i < 4; ++i) {
        bytes_.push_back(0);
    }
}

void ISave::EndChunk() {
    if (open_.empty()) {
        error_ = "EndChunk without BeginChunk";
        return;
    }
    const Open o = open_.back();
    open_.pop_back();
    // The length includes the header: three data bytes give 9, and a container holding just that
    // chunk gives 15, stored as 0x8000000F.
    const uint64_t length = bytes_.size() - o.start;
    if (length >= kContainerBit) {
        error_ = "a chunk of 2 GiB or more";
        return;
    }
    const uint32_t word = uint32_t(length) | (o.container ? kContainerBit : 0);
    for (int i = 0; i < 4; ++i) {
        bytes_[o.start + 2 + size_t(i)] = uint8_t(word >> (8 * i));
    }
}

IOResult ISave::Write(const void* buf, ULONG nbytes, ULONG* nwrit) {
    if (open_.empty() || open_.back().container) {
        error_ = "data outside a data chunk";
        if (nwrit) {
            *nwrit = 0;
        }
        return IO_ERROR;
    }
    // Even a write of zero bytes makes this a data chunk, so a later BeginChunk inside it is an
    // error.
    open_.back().data = true;
    const auto* p = static_cast<const uint8_t*>(buf);
    bytes_.insert(bytes_.end(), p, p + nbytes);
    if (nwrit) {
        *nwrit = nbytes;
    }
    return IO_OK;
}

IOResult ISave::WriteWString(const MCHAR* str) {
    // A null string is written like an empty one, as a bare zero count.
    const std::u16string s = str ? str : u"";
    const uint32_t count = uint32_t(s.size());
    if (WriteValue(count) != IO_OK) {
        return IO_ERROR;
    }
    for (char16_t c : s) {
        const uint16_t u = c;
        if (WriteValue(u) != IO_OK) {
            return IO_ERROR;
        }
    }
    return IO_OK;
}

IOResult ISave::WriteCString(const char* str) {
    const std::string s = str ? str : "";
    const uint32_t count = uint32_t(s.size());
    ULONG n = 0;
    if (WriteValue(count) != IO_OK) {
        return IO_ERROR;
    }
    return s.empty() ? IO_OK : Write(s.data(), ULONG(s.size()), &n);
}

bool ISave::finish(std::vector<uint8_t>& out, std::string& error) {
    if (!open_.empty() && error_.empty()) {
        error_ = "a chunk left open";
    }
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    out = bytes_;
    return true;
}

// The vector is held by reference, so the caller must keep it alive and unchanged while the loader
// is in use.
ILoad::ILoad(const std::vector<uint8_t>& bytes, size_t start) : bytes_(bytes), pos_(start) {}

ILoad::~ILoad() = default;

IOResult ILoad::fail(const std::string& why) {
    // The first reason stays, with the position where it arose; later failures do not replace it.
    if (error_.empty()) {
        error_ = "byte " + std::to_string(pos_) + ": " + why;
    }
    return IO_ERROR;
}

IOResult ILoad::OpenChunk() {
    const size_t levelEnd = open_.empty() ? bytes_.size() : open_.back().end;
    if (pos_ == levelEnd) {
        return IO_END; // an empty chunk is an empty container as well as empty data
    }
    if (!open_.empty() && !open_.back().container) {
        return fail("a chunk read inside a data chunk");
    }
    if (open_.size() >= kMaxDepth) {
        return fail("chunks nested deeper than 64");
    }
    if (levelEnd - pos_ < kHeader) {
        return fail("a chunk header cut short");
    }
    const uint8_t* p = bytes_.data() + pos_;
    const USHORT id = USHORT(p[0] | p[1] << 8);
    const uint32_t word =
        uint32_t(p[2]) | uint32_t(p[3]) << 8 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 24;
    const uint64_t length = word & ~kContainerBit;
    if (length < kHeader) {
        return fail("a chunk length below 6");
    }
    // Keeping each child within its parent lets Read check the innermost chunk's end alone.
    if (length > levelEnd - pos_) {
        return fail(open_.empty() ? "a chunk longer than the file"
                                  : "a chunk longer than its parent");
    }
    open_.push_back({pos_, pos_ + size_t(length), id, (word & kContainerBit) != 0});
    pos_ += kHeader;
    return IO_OK;
}

USHORT ILoad::CurChunkID() {
    return open_.empty() ? 0 : open_.back().id;
}

uint64_t ILoad::CurChunkLength() {
    return open_.empty() ? 0 : open_.back().end - open_.back().start - kHeader;
}

bool ILoad::curChunkIsContainer() const {
    return !open_.empty() && open_.back().container;
}

IOResult ILoad::CloseChunk() {
    if (open_.empty()) {
        return fail("CloseChunk without an open chunk");
    }
    // Jumping to the recorded end also skips sub-chunks that were not opened and data the caller
    // does not know.
    pos_ = open_.back().end;
    open_.pop_back();
    return IO_OK;
}

IOResult ILoad::Read(void* buf, ULONG nbytes, ULONG* nread) {
    if (nread) {
        *nread = 0;
    }
    if (open_.empty() || open_.back().container) {
        return fail("data read outside a data chunk");
    }
    // A refused read leaves the position where it was, so a smaller read can still follow.
    if (nbytes > open_.back().end - pos_) {
        return fail("a read past the end of its chunk");
    }
    if (nbytes) {
        std::memcpy(buf, bytes_.data() + pos_, nbytes);
    }
    pos_ += nbytes;
    if (nread) {
        *nread = nbytes;
    }
    return IO_OK;
}

IOResult ILoad::readWString(std::u16string& out) {
    uint32_t count = 0;
    if (ReadValue(count) != IO_OK) {
        return IO_ERROR;
    }
    const size_t left = open_.empty() ? 0 : open_.back().end - pos_;
    // Dividing what is left avoids overflow in doubling count, and it rounds down: 5 bytes left
    // hold 2 units.
    if (count > left / 2) {
        return fail("a string longer than its chunk");
    }
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes_.data() + pos_ + 2 * size_t(i);
        out[i] = char16_t(p[0] | p[1] << 8);
    }
    pos_ += 2 * size_t(count);
    return IO_OK;
}

IOResult ILoad::ReadWStringChunk(MCHAR** buf) {
    // wide_ adds the terminating zero that the file does not store.
    if (readWString(wide_) != IO_OK) {
        return IO_ERROR;
    }
    *buf = wide_.data();
    return IO_OK;
}

IOResult ILoad::ReadCStringChunk(char** buf) {
    uint32_t count = 0;
    if (ReadValue(count) != IO_OK) {
        return IO_ERROR;
    }
    const size_t left = open_.empty() ? 0 : open_.back().end - pos_;
    if (count > left) {
        return fail("a string longer than its chunk");
    }
    narrow_.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), count);
    pos_ += count;
    *buf = narrow_.data();
    return IO_OK;
}

void ILoad::RegisterPostLoadCallback(PostLoadCallback* cb, int priority) {
    if (cb) {
        callbacks_.push_back({cb, priority, callbacks_.size()});
    }
}

void ILoad::runPostLoadCallbacks() {
    std::vector<Pending> run;
    // The list is emptied first, so a callback registered by a running proc waits for the next
    // call instead of disturbing this loop.
    run.swap(callbacks_);
    // Sorting uses the number given at registration, not the callback's own Priority().
    std::stable_sort(run.begin(), run.end(),
                     [](const Pending& a, const Pending& b) { return a.priority < b.priority; });
    for (const Pending& p : run) {
        p.cb->proc(this); // p.cb may be gone after this
    }
}
