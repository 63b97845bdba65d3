/*
 * Reads and writes bytes through one stream interface with three implementations: a system file, a
 * fixed block of memory, and a buffer in front of another stream. The base class builds
 * whole-buffer and length-prefixed transfers on the virtual Read and Write, which may succeed with
 * a short count. Results travel as ErrorCode records, with the system's last error for file calls
 * and -1 for errors raised here. The buffered stream does not own the stream it wraps: that one
 * must outlive it, because pending bytes are written even in the destructor.
 */
#include "core/pstream.h"

#include "core/debug_print.h"
#include "platform/kova/valloc.h"

#include <climits>
#include <cstring>

namespace KUtils {

namespace {

// The record of a failed system call: the operation's name, the thread's last error and its
// system text.
ErrorCode systemError(const char* function) {
    // The code is read before anything else happens, since another system call could replace the
    // thread's last error.
    const uint32_t code = KovaOS::getLastError();
    return makeErrorCode(function, int(code), "%s", getSystemErrorText(code).c_str());
}

ErrorCode notInitialized(const char* function) {
    return ErrorCode(function, -1, "Not initialized");
}

// A result holding first's records in front of second's.
ErrorCode combine(const ErrorCode& first, ErrorCode second) {
    second.prependErrors(first);
    return second;
}

// Null stays null. The copy includes the terminator ("abc" takes 4 bytes), and the memory is left
// uninitialised because memcpy fills all of it.
std::unique_ptr<char[]> copyText(const char* text) {
    if (!text) {
        return nullptr;
    }
    const size_t n = std::strlen(text) + 1;
    auto copy = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(copy.get(), text, n);
    return copy;
}

} // namespace

// ---------------------------------------------------------------------------------- PStream

PStream::~PStream() = default;

// Turns a short write into an error. A memory stream with 3 bytes of room, given 10, lets Write
// succeed with written = 3; here that becomes "3 of 10 bytes written".
ErrorCode PStream::WriteBuffer(const void* buffer, int size) {
    int written = 0;
    ErrorCode result = Write(buffer, size, written);
    if (result.isSuccess() && written != size) {
        return ErrorCode("PStream::WriteBuffer", -1, "%i of %i bytes written", written, size);
    }
    return result;
}

// Writes a 16-bit length, low byte first, and then the characters without a terminator. written
// includes the two prefix bytes, so a complete write gives length + 2.
ErrorCode PStream::WritePascalStr(const char* text, int length, int& written) {
    written = 0;
    // Cutting the length to 16 bits would lose the rest of the text and report it written.
    if (length < 0 || length > 0xFFFF) {
        return ErrorCode("PStream::WritePascalStr", -1, "%i bytes do not fit a 16-bit length",
                         length);
    }
    const unsigned prefix = unsigned(length);
    // Split by hand, so the byte order in the stream does not depend on the machine: a length of
    // 300 (0x012C) gives 0x2C, 0x01.
    const unsigned char bytes[2] = {static_cast<unsigned char>(prefix & 0xFF),
                                    static_cast<unsigned char>(prefix >> 8)};
    int n = 0;
    ErrorCode result = Write(bytes, 2, n);
    if (result.isError()) {
        return result;
    }
    if (n < 2) {
        return ErrorCode("PStream::WritePascalStr", -1, "%i of %i bytes written", n, 2);
    }
    written = 2;
    // An empty text consists of its prefix alone; text is not touched then and may be null.
    if (prefix != 0) {
        n = 0;
        result = Write(text, int(prefix), n);
        written = n + 2;
    }
    return result;
}

// The counterpart for reading: fewer bytes than asked for is an error, although Read itself
// reports them as a success. The bytes that did arrive are already taken from the stream.
ErrorCode PStream::ReadBuffer(void* buffer, int size) {
    int read = 0;
    ErrorCode result = Read(buffer, size, read);
    if (result.isSuccess() && read != size) {
        return ErrorCode("PStream::ReadBuffer", -1, "Expected %i bytes, got %i", size, read);
    }
    return result;
}

// Shared body of the two ReadPascalStr forms; function only names the caller in error records. On
// entry length is the buffer's capacity including the terminator, on success it becomes the number
// of characters. After an error length is unchanged and read is 0, though the stream may already
// have moved past the prefix.
ErrorCode PStream::readPascal(const char* function, char* buffer, unsigned short& length,
                              int& read) {
    // The length prefix comes from the data: it is checked against the caller's capacity.
    const int capacity = length;
    read = 0;
    unsigned char bytes[2] = {};
    int n = 0;
    ErrorCode result = Read(bytes, 2, n);
    if (result.isError()) {
        return result;
    }
    if (n < 2) {
        return ErrorCode(function, -1, "expected %i bytes, got %i", 2, n);
    }
    // Puts the length together as WritePascalStr split it: 0x2C and 0x01 give 300.
    const int prefix = bytes[0] | (bytes[1] << 8);
    if (prefix == 0) {
        if (capacity > 0 && buffer) {
            buffer[0] = 0;
        }
        length = 0;
        read = 2;
        return ErrorCode();
    }
    // One byte is kept for the terminator, so a capacity of 10 takes at most 9 characters. Testing
    // before the read is what keeps buffer[prefix] inside the buffer.
    if (prefix > capacity - 1 || !buffer) {
        return ErrorCode(function, -1, "Buffer length = %i too short for %i characters", capacity,
                         prefix);
    }
    result = ReadBuffer(buffer, prefix);
    if (result.isError()) {
        return result;
    }
    buffer[prefix] = 0;
    read = 2 + prefix;
    length = static_cast<unsigned short>(prefix);
    return result;
}

ErrorCode PStream::ReadPascalStr(char* buffer, unsigned short& length, int& read) {
    return readPascal("PStream::ReadPascalStr", buffer, length, read);
}

ErrorCode PStream::ReadPascalStr1(char* buffer, unsigned short& length, int& read) {
    return readPascal("PStream::ReadPascalStr1", buffer, length, read);
}

ErrorCode PStream::Truncate() {
    return ErrorCode("PStream::Truncate", -1, "Not implemented");
}

// ------------------------------------------------------------------------------ PFileStream

PFileStream::~PFileStream() {
    // Close does not test for a null handle, so that is done here. Its result has nobody left to
    // go to.
    if (m_handle) {
        Close();
    }
}

void PFileStream::closeHeldHandle() {
    if (m_handle) {
        Close(); // the handle is released whatever the result
    }
}

// Only stores what Open() will use; a file already open is not affected. A null name removes the
// stored one, and Open() then fails with "Empty file name".
ErrorCode PFileStream::SetParams(const char* name, unsigned access, unsigned share, int flags) {
    m_fileName = copyText(name); // copied before the old name goes: name may be the stored one
    m_access = access;
    m_share = share;
    m_flags = flags;
    return ErrorCode();
}

ErrorCode PFileStream::Open(const char* name, unsigned access, unsigned share, int flags) {
    SetParams(name, access, share, flags);
    return Open();
}

// Opens the stored name with the stored access, share and flags, so SetParams or a call that
// stores a name has to come first.
ErrorCode PFileStream::Open() {
    if (!m_fileName || !m_fileName[0]) {
        return ErrorCode("PFileStream::Open", -1, "Empty file name");
    }
    // Comes after the name check, so an empty name leaves the current file open. From here on a
    // failure leaves the stream closed.
    closeHeldHandle();
    uint32_t disposition;
    // kCreateNew takes precedence over the mode in the two low bits.
    if (m_flags & kCreateNew) {
        disposition = KovaOS::CREATE_NEW;
    } else {
        switch (m_flags & 3) {
        case kModeReadWrite:
            disposition = KovaOS::OPEN_ALWAYS;
            break;
        case kModeCreate:
            disposition = KovaOS::CREATE_ALWAYS;
            break;
        default:
            disposition = KovaOS::OPEN_EXISTING;
            break;
        }
    }
    uint32_t attributes = 0;
    if (m_flags & kSequentialScan) {
        attributes |= KovaOS::FILE_FLAG_SEQUENTIAL_SCAN;
    }
    if (m_flags & kWriteThrough) {
        attributes |= KovaOS::FILE_FLAG_WRITE_THROUGH;
    }
    m_handle = KovaOS::createFile(m_fileName.get(), m_access, m_share, disposition, attributes);
    if (!m_handle) {
        return systemError("PFileStream::Open");
    }
    ++m_openCount;
    return ErrorCode();
}

// A null name means the stored one. Access is read and write and other openers may read, whatever
// SetParams stored; only the flags passed in count.
ErrorCode PFileStream::Create(const char* name, int flags) {
    if (name) {
        m_fileName = copyText(name);
    }
    if (!m_fileName || !m_fileName[0]) {
        return ErrorCode("PFileStream::Create", -1, "Empty file name");
    }
    closeHeldHandle();
    uint32_t attributes = 0;
    if (flags & kSequentialScan) {
        attributes |= KovaOS::FILE_FLAG_SEQUENTIAL_SCAN;
    }
    if (flags & kWriteThrough) {
        attributes |= KovaOS::FILE_FLAG_WRITE_THROUGH;
    }
    // Read mode without kCreateNew means append here: an existing file is kept and the pointer is
    // moved to its end. The other modes start with CREATE_ALWAYS.
    const bool append = !(flags & kCreateNew) && (flags & 3) == kModeRead;
    const uint32_t disposition = (flags & kCreateNew) ? KovaOS::CREATE_NEW
                                 : append             ? KovaOS::OPEN_ALWAYS
                                                      : KovaOS::CREATE_ALWAYS;
    m_handle = KovaOS::createFile(m_fileName.get(), KovaOS::GENERIC_READ | KovaOS::GENERIC_WRITE,
                                  KovaOS::FILE_SHARE_READ, disposition, attributes);
    if (!m_handle) {
        return systemError("PFileStream::Create");
    }
    if (append && !KovaOS::setFilePointer(m_handle, 0, KovaOS::FILE_END, nullptr)) {
        // The error is recorded before the handle is closed, because closeHandle could replace the
        // last error. m_openCount has not been raised yet, so it needs no correction.
        ErrorCode result = systemError("PFileStream::Create");
        KovaOS::closeHandle(m_handle);
        m_handle = nullptr;
        return result;
    }
    ++m_openCount;
    return ErrorCode();
}

// The handle is forgotten even if the system call fails, so it is not closed a second time. The
// open count goes down only on success.
ErrorCode PFileStream::Close() {
    const bool closed = KovaOS::closeHandle(m_handle);
    m_handle = nullptr;
    if (!closed) {
        return systemError("PFileStream::Close");
    }
    --m_openCount;
    return ErrorCode();
}

ErrorCode PFileStream::Flush() {
    if (!KovaOS::flushFileBuffers(m_handle)) {
        return systemError("PFileStream::Flush");
    }
    return ErrorCode();
}

ErrorCode PFileStream::Write(const void* buffer, int size, int& written) {
    written = 0;
    // The system call takes an unsigned count, in which -1 would become 4294967295. Setting the
    // last error first lets systemError report the refusal like any other failed call.
    if (size < 0) {
        KovaOS::setLastError(KovaOS::ERROR_INVALID_PARAMETER);
        return systemError("PFileStream::Write");
    }
    uint32_t n = 0;
    const bool ok = KovaOS::writeFile(m_handle, buffer, uint32_t(size), &n);
    // Set on failure too, so the caller learns how much was written before the error.
    written = int(n);
    return ok ? ErrorCode() : systemError("PFileStream::Write");
}

// Writes the characters without their terminator; a null text counts as 0 bytes.
ErrorCode PFileStream::WriteBuffer(const char* text) {
    return WriteBuffer(text, text ? int(std::strlen(text)) : 0);
}

ErrorCode PFileStream::Read(void* buffer, int size, int& read) {
    read = 0;
    if (size < 0) {
        KovaOS::setLastError(KovaOS::ERROR_INVALID_PARAMETER);
        return systemError("PFileStream::Read");
    }
    uint32_t n = 0;
    const bool ok = KovaOS::readFile(m_handle, buffer, uint32_t(size), &n);
    read = int(n);
    return ok ? ErrorCode() : systemError("PFileStream::Read");
}

ErrorCode PFileStream::Seek(int64_t position) {
    if (!KovaOS::setFilePointer(m_handle, position, KovaOS::FILE_BEGIN, nullptr)) {
        return systemError("PFileStream::Seek");
    }
    return ErrorCode();
}

ErrorCode PFileStream::SeekOff(int64_t offset) {
    if (!KovaOS::setFilePointer(m_handle, offset, KovaOS::FILE_CURRENT, nullptr)) {
        return systemError("PFileStream::SeekOff");
    }
    return ErrorCode();
}

// The offset is added to the file's end: in a file of 100 bytes, 0 goes to 100 and -10 to 90.
// PBufStream::SeekEnd counts differently.
ErrorCode PFileStream::SeekEnd(int64_t offset) {
    if (!KovaOS::setFilePointer(m_handle, offset, KovaOS::FILE_END, nullptr)) {
        return systemError("PFileStream::SeekEnd");
    }
    return ErrorCode();
}

int64_t PFileStream::GetSize() {
    int64_t size = 0;
    return KovaOS::getFileSize(m_handle, &size) ? size : -1;
}

// No length is passed, so the file ends at the current position; seek to the wanted size first.
ErrorCode PFileStream::Truncate() {
    if (!KovaOS::setEndOfFile(m_handle)) {
        return systemError("PFileStream::Truncate");
    }
    return ErrorCode();
}

// Moving by 0 from the current position changes nothing but reports where the pointer is; -1
// stands for failure.
int64_t PFileStream::Tell() {
    int64_t position = 0;
    return KovaOS::setFilePointer(m_handle, 0, KovaOS::FILE_CURRENT, &position) ? position : -1;
}

// If both calls fail, -1 >= -1 holds and the stream counts as at its end, so a loop that reads
// until IsEof stops.
bool PFileStream::IsEof() {
    return Tell() >= GetSize();
}

// Asks the directory entry for the size, so the file need not be opened. data is a local copy and
// stays readable after the search is closed.
int64_t PFileStream::GetFileSize(const char* name) {
    KovaOS::FindData data;
    KovaOS::SearchHandle search = KovaOS::findFirstFile(name, &data);
    if (!search) {
        return -1;
    }
    KovaOS::findClose(search);
    return data.size;
}

// ------------------------------------------------------------------------------- PBufStream

PBufStream::~PBufStream() {
    releaseOwned();
}

// A borrowed block is only forgotten; an owned one goes to vfree, so adopt must be given memory
// that vfree can release. m_position is left alone, and Open puts it back to 0.
void PBufStream::releaseOwned() {
    if (m_ownsData && m_data) {
        vfree(m_data);
    }
    m_data = nullptr;
    m_size = 0;
}

// Borrows the block: the caller keeps it alive while the stream uses it and frees it afterwards. A
// null block or a length of 0 or less gives an empty stream.
void PBufStream::attach(char* block, int64_t length) {
    releaseOwned();
    m_data = block;
    m_size = block && length > 0 ? length : 0;
    m_ownsData = false;
}

void PBufStream::adopt(char* block, int64_t length) {
    if (block == m_data) {
        m_ownsData = false; // the same block: taken over, not freed
    }
    releaseOwned();
    m_data = block;
    m_size = block && length > 0 ? length : 0;
    m_ownsData = true;
}

ErrorCode PBufStream::Open() {
    m_position = 0;
    ++m_openCount;
    return ErrorCode();
}

ErrorCode PBufStream::Close() {
    --m_openCount;
    return ErrorCode();
}

// The block does not grow: a write is cut to the room left. With size 8 and position 5, ten bytes
// give written = 3 and still success; only WriteBuffer makes an error of it. A negative size
// copies nothing.
ErrorCode PBufStream::Write(const void* buffer, int size, int& written) {
    const int64_t n = size < m_size - m_position ? size : m_size - m_position;
    written = 0;
    if (n > 0) {
        std::memcpy(m_data + m_position, buffer, size_t(n));
        m_position += n;
        written = int(n);
    }
    return ErrorCode();
}

ErrorCode PBufStream::WriteBuffer(const char* text) {
    return WriteBuffer(text, text ? int(std::strlen(text)) : 0);
}

ErrorCode PBufStream::Read(void* buffer, int size, int& read) {
    read = 0;
    if (IsEof()) {
        return ErrorCode();
    }
    const int64_t n = size < m_size - m_position ? size : m_size - m_position;
    if (n > 0) {
        std::memcpy(buffer, m_data + m_position, size_t(n));
        m_position += n;
        read = int(n);
    }
    return ErrorCode();
}

ErrorCode PBufStream::Seek(int64_t position) {
    // position == m_size is allowed and means the end, where reads give 0 bytes.
    if (position < 0 || position > m_size) {
        return ErrorCode("PBufStream::Seek", -1, "Seek position=%lli, buffer size=%lli",
                         (long long)position, (long long)m_size);
    }
    m_position = position;
    return ErrorCode();
}

ErrorCode PBufStream::SeekOff(int64_t offset) {
    return Seek(m_position + offset);
}

// Counts back from the last byte: in a block of 10, offset 0 goes to 9 and offset 9 to 0. An
// offset of 10 is refused, and an empty block refuses them all.
ErrorCode PBufStream::SeekEnd(int64_t offset) {
    if (offset < 0 || offset >= m_size) {
        return ErrorCode("PBufStream::SeekEnd", -1, "Seek position=%lli, buffer size=%lli",
                         (long long)offset, (long long)m_size);
    }
    m_position = m_size - 1 - offset;
    return ErrorCode();
}

// -------------------------------------------------------------------------- PBufferedStream

PBufferedStream::PBufferedStream(int mode, PStream* stream, unsigned size) {
    attach(mode, stream, size);
}

// Last chance for bytes still in the buffer, so the wrapped stream must exist and be open here. A
// failure can only be printed; call Close or Flush first to get it as a result.
PBufferedStream::~PBufferedStream() {
    if (m_mode == kWrite && m_stream) {
        const ErrorCode result = passOn();
        if (result.isError()) {
            debugPrintf("[PBufferedStream] %u buffered bytes were not written: %s\n", m_fill,
                        result.toCharString().c_str());
        }
    }
}

// Bytes pending for the old stream go out before it is let go. A null stream or a size of 0 leaves
// this object unattached, and the calls that need a stream then answer "Not initialized".
void PBufferedStream::attach(int mode, PStream* stream, unsigned size) {
    if (m_stream && m_mode == kWrite && m_dirty) {
        const ErrorCode result = passOn();
        if (result.isError()) {
            debugPrintf("[PBufferedStream::attach] %u buffered bytes were not written: %s\n",
                        m_fill, result.toCharString().c_str());
        }
    }
    m_stream = nullptr;
    // Block sizes are passed to the wrapped stream as int, hence the upper limit.
    if (stream && size > 0 && size <= unsigned(INT_MAX)) {
        if (!m_buffer || size != m_bufferSize) {
            m_buffer = std::make_unique_for_overwrite<char[]>(size);
            m_bufferSize = size;
        }
        m_stream = stream;
    }
    m_mode = mode == kWrite ? kWrite : kRead;
    // m_bufferStart is the stream offset of the buffer's first byte, m_position the index of the
    // next byte in it and m_fill the number of valid bytes. m_streamAt is where the wrapped stream
    // is known to stand, with -1 for unknown, which makes the next read refill seek.
    m_bufferStart = 0;
    m_position = 0;
    m_fill = 0;
    m_loaded = false;
    m_atEnd = false;
    m_atEndKnown = true;
    m_streamAt = -1;
    m_dirty = false;
}

// Writes the buffer's m_fill bytes to the wrapped stream, which must stand at m_bufferStart. With
// nothing dirty it returns at once and leaves m_loaded as it was, so callers that need the buffer
// dropped clear m_loaded themselves.
ErrorCode PBufferedStream::passOn() {
    m_streamAt = -1;
    if (!m_dirty || !m_loaded) {
        return ErrorCode();
    }
    // WriteBuffer's rule, with the count kept: after a failure the bytes stay buffered and
    // the wrapped stream goes back over what it took, so a later attempt writes them in the
    // right place.
    int written = 0;
    ErrorCode result = m_stream->Write(m_buffer.get(), int(m_fill), written);
    if (result.isSuccess() && written != int(m_fill)) {
        result =
            ErrorCode("PStream::WriteBuffer", -1, "%i of %i bytes written", written, int(m_fill));
    }
    if (result.isError()) {
        if (written > 0) {
            m_stream->SeekOff(-int64_t(written));
        }
        return result;
    }
    m_dirty = false;
    m_loaded = false;
    return result;
}

// Makes m_position usable before each copy: in read mode a byte to take, in write mode room to
// fill. At the end of the data it succeeds without providing a byte, and Read takes that as its
// signal to stop.
ErrorCode PBufferedStream::prepare() {
    if (m_loaded && m_position < m_fill) {
        return ErrorCode();
    }
    if (m_mode == kRead) {
        if (m_loaded && m_fill < m_bufferSize && m_streamAt == m_bufferStart + int64_t(m_fill)) {
            // At the end of a short block with the wrapped stream where the block ends: what
            // the stream has gained since continues the block, without a seek and a re-read.
            int got = 0;
            ErrorCode result =
                m_stream->Read(m_buffer.get() + m_fill, int(m_bufferSize - m_fill), got);
            m_fill += got > 0 ? uint32_t(got) : 0;
            m_streamAt = result.isSuccess() ? m_bufferStart + int64_t(m_fill) : -1;
            m_atEndKnown = false;
            return result;
        }
        // Seeks refuse positions below 0, so the block start rounds down.
        const int64_t absolute = m_bufferStart + m_position;
        const int64_t size = int64_t(m_bufferSize);
        // Blocks start at multiples of the buffer size: with 4096, offset 5000 belongs to the
        // block at 4096. Division in C++ cuts toward 0, so negative values are shifted first: -1
        // gives -4096, not 0.
        const int64_t rounded = (absolute >= 0 ? absolute : absolute - (size - 1)) / size * size;
        // A sequential read finds the wrapped stream where the last refill left it: one system
        // call per block, as stdio makes.
        ErrorCode result;
        if (rounded != m_streamAt) {
            // Cleared before the seek, so a failure does not leave a position that may be wrong.
            m_streamAt = -1;
            result = m_stream->Seek(rounded);
            if (result.isError()) {
                return result;
            }
        }
        int got = 0;
        result = m_stream->Read(m_buffer.get(), int(m_bufferSize), got);
        m_fill = got > 0 ? uint32_t(got) : 0;
        m_bufferStart = rounded;
        // Continues inside the block: offset 5000 becomes index 904. If the block holds only 500
        // bytes the index stops at 500, which equals m_fill and reads as the end.
        m_position = uint32_t(absolute - rounded < m_fill ? absolute - rounded : m_fill);
        m_streamAt = result.isSuccess() ? rounded + int64_t(m_fill) : -1;
        m_atEndKnown = false; // asked of the wrapped stream only when IsEof needs it
        m_loaded = true;
        return result;
    }
    if (m_loaded) {
        // The position is at the end of the valid bytes and the buffer is not full, so writing can
        // go on behind them.
        if (m_fill < m_bufferSize) {
            return ErrorCode();
        }
        ErrorCode result = passOn();
        if (result.isError()) {
            return result;
        }
        // The wrapped stream now stands at the end of what was written: the buffer describes
        // the empty block that starts there.
        m_bufferStart += m_fill;
        m_position = 0;
        m_fill = 0;
        m_atEnd = m_bufferStart + m_bufferSize >= m_stream->GetSize();
        m_loaded = true;
        return result;
    }
    // No block is loaded, for instance after Flush, so a new one starts at the current position.
    m_bufferStart += m_position;
    ErrorCode result;
    // passOn leaves the wrapped stream behind all m_fill bytes. With 100 bytes passed on and the
    // position moved back to 40, the next write would land 60 bytes too far without this seek.
    if (m_fill != m_position) {
        result = m_stream->Seek(m_bufferStart);
    }
    m_position = 0;
    m_fill = 0;
    m_atEnd = m_bufferStart + m_bufferSize >= m_stream->GetSize();
    m_loaded = true;
    return result;
}

ErrorCode PBufferedStream::Open() {
    m_streamAt = -1;
    if (!m_stream) {
        return notInitialized("PBufferedStream::Open");
    }
    return m_stream->Open();
}

ErrorCode PBufferedStream::Close() {
    m_streamAt = -1;
    if (!m_stream) {
        return notInitialized("PBufferedStream::Close");
    }
    // The pending bytes have to go out while the wrapped stream is still open. Both results are
    // kept, with the close error's records in front.
    const ErrorCode writeBack = passOn();
    const ErrorCode closed = m_stream->Close();
    // Once the wrapped stream is closed nothing can be passed on any more; a write-back
    // failure has been reported with the result.
    m_dirty = false;
    m_loaded = false;
    return combine(closed, writeBack);
}

ErrorCode PBufferedStream::Flush() {
    m_streamAt = -1;
    if (!m_stream) {
        return notInitialized("PBufferedStream::Flush");
    }
    ErrorCode writeBack = passOn();
    if (writeBack.isError()) {
        return writeBack;
    }
    // Drops the block, so the next read fetches its data anew and the next write starts a new
    // block at the current position.
    m_loaded = false;
    return combine(m_stream->Flush(), writeBack);
}

// Fills the buffer block by block, and a full block goes out only when another byte needs room.
// With a buffer of 4, ten bytes are copied as 4, 4 and 2; two blocks are passed on and 2 bytes
// stay pending. written therefore counts accepted bytes, and a later Flush, Seek or Close may
// still report that they could not be stored.
ErrorCode PBufferedStream::Write(const void* buffer, int size, int& written) {
    written = 0;
    if (!m_stream) {
        return notInitialized("PBufferedStream::Write");
    }
    const auto* in = static_cast<const char*>(buffer);
    int total = 0;
    while (size > 0) {
        ErrorCode result = prepare();
        if (result.isError()) {
            written = total;
            return result;
        }
        const uint32_t room = m_bufferSize - m_position;
        const int n = uint32_t(size) < room ? size : int(room);
        if (n == 0) {
            break;
        }
        std::memcpy(m_buffer.get() + m_position, in + total, size_t(n));
        m_position += uint32_t(n);
        // The fill only grows here: overwriting bytes after a seek back keeps the ones behind
        // them.
        if (m_fill < m_position) {
            m_fill = m_position;
        }
        m_dirty = true;
        total += n;
        size -= n;
    }
    written = total;
    return ErrorCode();
}

ErrorCode PBufferedStream::WriteBuffer(const char* text) {
    return WriteBuffer(text, text ? int(std::strlen(text)) : 0);
}

// Copies from the buffer and lets prepare refill it as often as needed. Reaching the end is a
// success with a short count; after an error read still tells how many bytes were copied before
// it.
ErrorCode PBufferedStream::Read(void* buffer, int size, int& read) {
    read = 0;
    if (!m_stream) {
        return notInitialized("PBufferedStream::Read");
    }
    auto* out = static_cast<char*>(buffer);
    int total = 0;
    while (size > 0) {
        ErrorCode result = prepare();
        if (result.isError()) {
            read = total;
            return result;
        }
        const uint32_t available = m_fill - m_position;
        const int n = uint32_t(size) < available ? size : int(available);
        if (n == 0) {
            break;
        }
        std::memcpy(out + total, m_buffer.get() + m_position, size_t(n));
        m_position += uint32_t(n);
        total += n;
        size -= n;
    }
    read = total;
    return ErrorCode();
}

ErrorCode PBufferedStream::Seek(int64_t position) {
    m_streamAt = -1;
    if (!m_stream) {
        return notInitialized("PBufferedStream::Seek");
    }
    // Refused before anything moves: a negative buffer start would make the next read copy
    // from outside the buffer.
    if (position < 0) {
        return ErrorCode("PBufferedStream::Seek", -1, "Seek position=%lli", (long long)position);
    }
    // A target inside the block only moves the index. With start 4096 and 1000 valid bytes, 5095
    // is inside and 5096 is not.
    if (m_loaded && m_bufferStart <= position && position < m_bufferStart + m_fill) {
        m_position = uint32_t(position - m_bufferStart);
        return ErrorCode();
    }
    if (m_mode == kWrite) {
        ErrorCode writeBack = passOn();
        if (writeBack.isError()) {
            return writeBack;
        }
        // passOn leaves m_loaded set when nothing was dirty, and the old block must not be used at
        // the new position.
        m_loaded = false;
        ErrorCode sought = m_stream->Seek(position);
        if (sought.isError()) {
            // Start, position and fill stay: the next write prepares the buffer from them and
            // lands where Tell still says, behind what was passed on.
            return combine(sought, writeBack);
        }
        m_bufferStart = position;
        m_position = 0;
        m_fill = 0;
        return combine(sought, writeBack);
    }
    ErrorCode sought = m_stream->Seek(position);
    if (sought.isError()) {
        return sought; // the buffer still describes its block; the next refill seeks anyway
    }
    m_loaded = false;
    // The start need not be a multiple of the buffer size here: the next refill rounds it down and
    // sets the index to match.
    m_bufferStart = position;
    m_position = 0;
    return sought;
}

// Relative to this stream's own position, since the wrapped stream usually stands elsewhere, in
// read mode at the end of the block. A result below 0 is refused by Seek.
ErrorCode PBufferedStream::SeekOff(int64_t offset) {
    return Seek(Tell() + offset);
}

ErrorCode PBufferedStream::SeekEnd(int64_t offset) {
    m_streamAt = -1;
    if (!m_stream) {
        return notInitialized("PBufferedStream::SeekEnd");
    }
    ErrorCode writeBack;
    if (m_mode == kWrite) {
        // Pending bytes may lengthen the wrapped stream, so they go out before its end is looked
        // for.
        writeBack = passOn();
        if (writeBack.isError()) {
            return writeBack;
        }
    }
    ErrorCode sought = m_stream->SeekEnd(offset);
    if (sought.isError()) {
        // As for Seek: position and buffer stay as they were.
        if (m_mode == kWrite) {
            m_loaded = false;
        }
        return combine(sought, writeBack);
    }
    m_loaded = false;
    // The offset is interpreted by the wrapped stream, so it is asked where it landed.
    m_bufferStart = m_stream->Tell();
    m_position = 0;
    if (m_mode == kWrite) {
        // With fill and position both 0, the next prepare knows that the wrapped stream is already
        // in place and does not seek.
        m_fill = 0;
    }
    return combine(sought, writeBack);
}

int64_t PBufferedStream::GetSize() {
    if (!m_stream) {
        return 0;
    }
    // Bytes still in the buffer may extend the stream, so they are written before the size is
    // asked. The call also forgets where the wrapped stream stands, so in read mode the next block
    // refill seeks.
    passOn();
    return m_stream->GetSize();
}

bool PBufferedStream::IsEof() {
    if (!m_stream) {
        return true;
    }
    if (!m_loaded) {
        return m_stream->IsEof();
    }
    if (m_mode == kRead) {
        // Unread bytes in the buffer settle the question without a call to the wrapped stream,
        // which may already stand at its own end.
        if (m_position < m_fill) {
            return false;
        }
        if (!m_atEndKnown) {
            // The wrapped stream's end test as it stood after the refill.
            m_atEnd = m_bufferStart + int64_t(m_fill) >= m_stream->GetSize();
            m_atEndKnown = true;
        }
        return m_atEnd;
    }
    // In write mode m_atEnd was set when the block was prepared. False means the wrapped stream
    // was longer than this whole block reaches, so no position in the buffer can be the end.
    if (!m_atEnd) {
        return false;
    }
    if (m_mode == kRead || m_stream->IsEof()) {
        return m_position >= m_fill;
    }
    return m_bufferStart + m_position >= m_stream->GetSize();
}

int PBufferedStream::GetOpenCount() {
    return m_stream ? m_stream->GetOpenCount() : 0;
}

} // namespace KUtils
