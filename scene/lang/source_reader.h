// The scene language's source reader and preprocessor: turns a scene source (a file, or scene
// text in memory) into the characters the lexer reads. It keeps a stack of open sources for
// "#include", resolves include names against the including file's folder and the include
// folders, executes "#include" and "#time" (which never reach the lexer), counts lines, skips
// a UTF-8 byte-order mark and keeps the times that definitions are stamped with.
//
// Every source stream stays open after the parse, until reset: long strings and encoded lists
// are read back from their stream when they are evaluated (readPayload, under the reader's
// lock, so that two such reads never interleave on one stream).
//
// A reader is used by one thread at a time, apart from readPayload.
#pragma once

#include "core/char_string.h"
#include "core/critical_section_lock.h"
#include "core/table.h"
#include "scene/lang/deferred_payload.h"
#include "scene/lang/source_location.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace KUtils {

class PStream;
class PFileStream;
class ProgressLog;

// One open source.
struct SourceFrame {
    static constexpr int kBufferSize = 0x500000; // sources are read in blocks of 5 MiB
    // A source known to be smaller gets a buffer just larger than itself, so that many small
    // includes don't hold 5 MiB each; it is read in one block all the same.
    static constexpr int kMinBufferSize = 4096;

    SourceFrame();
    ~SourceFrame();
    SourceFrame(const SourceFrame&) = delete;
    SourceFrame& operator=(const SourceFrame&) = delete;

    CharString name;   // resolved path, or "RAM Buffer"
    CharString folder; // folder part of the path (empty when none), or "/unused/dir/path"
    std::unique_ptr<PStream> stream; // handed to the reader's ended streams when popped
    uint64_t totalSize = 0;          // taken when the source is started
    bool sizeKnown = false;          // the stream could tell its size then
    bool holdsPayloads = false;      // values of the source are read back later
    int32_t ended = 0;               // a top-level source whose parse is over
    int32_t isInclude = 0;
    double timeAtOpen = 0.0;
    int64_t line = 1;
    uint64_t consumed = 0;    // bytes read so far, a skipped byte-order mark included
    std::vector<char> buffer; // sized when the source is first read
    int32_t bufferedBytes = 0;
    int32_t position = 0; // next byte in buffer
    uint32_t started = 0;
};

class SourceReader final : public PayloadLockHolder {
public:
    // Includes nested deeper than this are refused (each open source holds up to 5 MiB).
    static constexpr int kMaxIncludeDepth = 32;
    // Ended sources holding deferred values that keep their descriptors; older ones are opened
    // again when read.
    static constexpr int kMaxOpenEndedSources = 64;

    SourceReader();
    ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // Resolves name (against the current source's folder when isInclude is set, else the
    // process's current folder), opens it and pushes it. An include is also searched for in
    // the include folders and the base folder. 1 on success; 0 when no file was found, with
    // error() holding the requested name and "No file \"<path>\" exists". An include that is
    // already being read (a cycle) or one nested too deeply throws InvalidSourceFile.
    int openFile(const char* name, int isInclude);
    // Sets the log, then opens name as a top-level source.
    int openTopFile(const char* name, ProgressLog* log);
    // Sets the log and reads the characters of text, which are not copied: the caller keeps
    // the string alive and unchanged until reset.
    int openText(const CharString& text, ProgressLog* log);
    // Sets the log and reads stream, which the reader owns from then on.
    int openStream(PStream* stream, ProgressLog* log);
    // Pushes a memory source over stream (owned from then on). Always 1.
    int openMemory(PStream* stream);

    // The next character of the current source, 0..255, or -1 at the end of the top-level
    // source. Directive lines are executed and never delivered; an include's characters come
    // in place of its directive. Throws InvalidSourceFile when a source cannot be opened or
    // read, for a malformed directive and for a missing include (unless
    // KOVA_NO_ERROR_ON_MISSING_INCLUDE is "1").
    int getChar();
    // Moves the current source n bytes on without delivering them: no line counting, no
    // directives, no progress. n must not pass the end of the source (bytesLeftInSource).
    // Throws InvalidSourceFile when the stream cannot be moved.
    void skip(int64_t n);
    // Takes, without delivering them, the bytes that getChar would deliver next as plain
    // characters from what is already buffered: up to, not including, the first stop byte,
    // otherStop, line feed or, at a line start, any byte (directives); progress is reported as
    // getChar reports it. Returns the count taken (0 when the next byte is no plain one or must be
    // read first).
    int64_t skipPlainRun(char stop, char otherStop = '\n');
    // skipPlainRun taking at most max bytes and copying them to to (when not null).
    int64_t takePlainRun(char* to, int64_t max, char stop, char otherStop = '\n');
    // Bytes of the current source not delivered yet; 0 with an empty stack; -1 when the
    // stream cannot tell its size.
    int64_t bytesLeftInSource();

    // "<nofile>" with an empty stack.
    CharString currentFileName() const;
    CharString currentFolder() const;
    // 0 with an empty stack.
    int currentLine() const;
    // This reader, the current stream and the offset of the character last read; all null
    // and 0 with an empty stack.
    DeferredPayload currentPosition();
    // Tells the reader that a value of the open source with this stream is read back later:
    // the source then keeps its descriptor for a while after it ends.
    void noteDeferredPayload(const PStream* stream);
    // Number of sources on the stack.
    int sourceCount() const { return m_sources.count(); }

    // Cut at ';', every piece (at most 511 characters) an include folder in search order; an
    // empty piece between separators counts, a trailing one does not. With replace the list is
    // emptied first.
    void setIncludeFolders(const char* list, int replace);
    const Table<CharString, 100>& includeFolders() const { return m_includeFolders; }

    double time() const { return m_time; }
    double previousTime() const { return m_previousTime; }
    void setTime(double time) { m_time = time; }
    void setPreviousTime(double time) { m_previousTime = time; }
    int fractionalTime() const { return m_fractionalTime; }
    void setFractionalTime(int fractional) { m_fractionalTime = fractional; }
    // The time state at the start of a parse: the previous time becomes the current one, the
    // current one time.
    void startParseTime(int fractional, double time);

    ProgressLog* log() const { return m_log; }
    void setLog(ProgressLog* log) { m_log = log; }
    // The record of the last open failure.
    const SourceLocation& error() const { return m_error; }

    // Pops every source and closes and deletes every stream. Include folders, times, the log
    // and the error record stay.
    void reset();

    // PayloadLockHolder: under the lock, note the stream's position, read byteCount bytes at
    // offset, move back; a source whose reading is over is read through a kept block instead.
    // 1 on success, 0 when the stream failed or the count is too large.
    int readPayload(PStream* stream, int64_t offset, void* destination,
                    uint32_t byteCount) override;
    KovaOS::CriticalSection& payloadLock() { return m_payloadLock; }

private:
    SourceFrame* top() const {
        return m_sources.count() ? m_sources[m_sources.count() - 1] : nullptr;
    }
    void pushFrame(std::unique_ptr<SourceFrame> frame);
    // Lets the descriptor of a file stream whose source has ended go, or keeps it among the
    // last few with deferred values (see readPayload).
    void sourceEnded(PStream* stream, bool holdsPayloads);
    // sourceEnded for the sources of earlier parses, before a new one starts.
    void releaseEndedSources();
    void popFrame();
    void startSource(SourceFrame& frame);
    // The next byte of the frame as it stands, refilling the buffer; -1 at its end.
    int readByte(SourceFrame& frame);
    // The same byte without taking it.
    int peekByte(SourceFrame& frame);
    static void makeBuffer(SourceFrame& frame);
    void runDirective(SourceFrame& frame);
    bool runInclude(const char* text);
    bool runTime(const char* text);

    Table<SourceFrame*, -1> m_sources;
    Table<PStream*, -1> m_closedStreams;
    Table<CharString, 100> m_includeFolders;
    double m_previousTime = 0.0;
    double m_time = 0.0;
    ProgressLog* m_log = nullptr;
    int32_t m_atLineStart = 1;
    SourceLocation m_error;
    KovaOS::CriticalSection m_payloadLock{kCriticalSectionSpinCount};
    int32_t m_fractionalTime = 0;
    bool m_openRefused = false; // the last open failed for another reason than a missing file
    PFileStream* m_reopened = nullptr; // the ended source readPayload opened again, under the lock
    std::deque<PFileStream*>
        m_openEnded; // ended sources with deferred values kept open, oldest first

    // A block of an ended file source read for readPayload, so that the payloads near one
    // another cost no system call each; dropped when that stream closes. Under the lock.
    static constexpr uint32_t kPayloadWindowSize = 1 << 20;
    bool isEndedFile(const PStream* stream) const;
    int readEndedPayload(PFileStream* file, int64_t offset, void* destination, uint32_t byteCount);
    void closeStream(PStream* stream);
    // The top-level file source has been read to its end: until the next parse starts, its
    // payloads are read as an ended source's, the stream put back at its end after each read.
    void topSourceFinished(SourceFrame& frame);
    bool restoreFinishedTop(PFileStream* file);
    PFileStream* m_finishedTop = nullptr;
    int64_t m_finishedTopEnd = 0;
    const PStream* m_windowStream = nullptr;
    int64_t m_windowOffset = 0;
    uint32_t m_windowBytes = 0;
    std::unique_ptr<char[]> m_window;
};

} // namespace KUtils
