// The scene language's source reader and preprocessor: turns a scene source (a file, or scene
// text in memory) into the characters the lexer reads. It keeps a stack of open sources for
// "#include", resolves include names against the including file's folder and the include
// folders, executes "#include" and "#time" (which never reach the lexer), counts lines, skips
// a UTF-8 byte-order mark and keeps the times that definitions are stamped with.
//
// Each source is read whole into memory when it starts (a memory source is used where it
// stands) and its file is closed at once; the lexer scans the bytes in place. Long strings and
// encoded lists are read back from those bytes when they are evaluated (readPayload,
// viewPayload), so the bytes of a source with deferred values stay until reset; a source
// without any lets them go once the lexer is past it.
//
// A reader is used by one thread at a time, apart from readPayload and viewPayload.
#pragma once

#include "core/char_string.h"
#include "core/critical_section_lock.h"
#include "core/table.h"
#include "scene/lang/deferred_payload.h"
#include "scene/lang/source_location.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace KUtils {

class PStream;
class PFileStream;
class ProgressLog;
class SourceReader;

namespace sourceReaderTesting {
void readByteByByte(SourceReader& reader); // see source_reader_testing.h
} // namespace sourceReaderTesting

// Frees a source's block; a large block is kept for a later source (see source_reader.cpp), so
// the deleter knows its size.
struct SourceBlockDeleter {
    size_t bytes = 0;
    void operator()(void* block) const;
};

// The bytes of one source, kept by the reader for the values read back from them.
struct SourceText {
    CharString name; // the source's name, shared by every token read from it
    const PStream* stream = nullptr;
    // The block the bytes were read into, unless a memory stream's are used in place.
    using FreeBlock = SourceBlockDeleter;
    std::unique_ptr<void, FreeBlock> owned;
    const unsigned char* data = nullptr; // null once let go
    int64_t size = 0;
    bool holdsPayloads = false; // values of the source are read back later: the bytes stay
    bool released = false;      // the bytes were let go; payloads read the file again
};

// One open source.
struct SourceFrame {
    static constexpr int kBufferSize = 0x500000; // sources are read in blocks of 5 MiB

    SourceFrame();
    ~SourceFrame();
    SourceFrame(const SourceFrame&) = delete;
    SourceFrame& operator=(const SourceFrame&) = delete;

    CharString name;   // resolved path, or "RAM Buffer"
    CharString folder; // folder part of the path (empty when none), or "/unused/dir/path"
    std::unique_ptr<PStream> stream; // handed to the reader's ended streams when popped
    uint64_t totalSize = 0;          // taken when the source is started
    int32_t isInclude = 0;
    double timeAtOpen = 0.0;
    int64_t line = 1;
    // Bytes taken so far, a skipped byte-order mark included: the index of the next byte.
    uint64_t consumed = 0;
    SourceText* text = nullptr; // the source's bytes, once loaded (owned by the reader)
    const unsigned char* data = nullptr;
    int64_t size = 0; // bytes loaded
    uint32_t started = 0;
};

class SourceReader final : public PayloadLockHolder {
public:
    // Includes nested deeper than this are refused.
    static constexpr int kMaxIncludeDepth = 32;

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
    // read (also when a file changes size while it is read), for a malformed directive and for
    // a missing include (unless KOVA_NO_ERROR_ON_MISSING_INCLUDE is "1").
    int getChar() {
        SourceFrame* frame = top();
        // Bytes that are neither a line feed nor '#' (a directive at a line start), and no
        // KiB boundary to report, are delivered here.
        if (frame && frame->consumed < uint64_t(frame->size) &&
            (!m_log || ((frame->consumed + 1) & 1023) != 0)) {
            const unsigned char c = frame->data[frame->consumed];
            if (c != '\n' && c != '#') {
                ++frame->consumed;
                if (c != ' ' && c != '\t') {
                    m_atLineStart = 0;
                }
                return c;
            }
        }
        return getCharSlow();
    }
    // Moves the current source n bytes on without delivering them: no line counting, no
    // directives, no progress. n must not pass the end of the source (bytesLeftInSource).
    void skip(int64_t n);
    // Takes, without delivering them, the bytes that getChar would deliver next as plain
    // characters: up to, not including, the first stop byte, otherStop, line feed or, at a line
    // start, any byte (directives); progress is reported as getChar reports it. Returns the
    // count taken (0 when the next byte is no plain one).
    int64_t skipPlainRun(char stop, char otherStop = '\n');
    // Takes, without delivering them, the blanks, tabs, returns and line feeds that getChar
    // would deliver next, as getChar takes them (lines counted, line starts marked), up to the
    // first other byte (a directive's '#' among them) or the end of the current source. Takes
    // nothing while a log follows the progress. Returns the count taken. Inline: asked after
    // every blank, most often to take nothing.
    int64_t skipWhitespaceRun() {
        SourceFrame* frame = top();
        if (!frame || m_log || m_byteByByte) {
            return 0;
        }
        const uint64_t from = frame->consumed;
        const uint64_t end = frame->size > 0 ? uint64_t(frame->size) : 0;
        frame->consumed = endOfWhitespace(frame->data, from, end, frame->line, m_atLineStart);
        return int64_t(frame->consumed - from);
    }
    // The first byte of [at, end) of data that is no blank, tab, return or line feed, else end;
    // the line feeds before it counted into line, atLineStart left as getChar leaves it.
    static uint64_t endOfWhitespace(const unsigned char* data, uint64_t at, uint64_t end,
                                    int64_t& line, int32_t& atLineStart) {
        int64_t lines = line;
        int32_t lineStart = atLineStart;
        for (; at < end; ++at) {
            const unsigned char c = data[at];
            if (c == '\n') {
                ++lines;
                lineStart = 1;
            } else if (c == '\r') {
                lineStart = 0;
            } else if (c != ' ' && c != '\t') {
                break;
            }
        }
        line = lines;
        atLineStart = lineStart;
        return at;
    }
    // skipPlainRun taking at most max bytes and copying them to to (when not null).
    int64_t takePlainRun(char* to, int64_t max, char stop, char otherStop = '\n');
    // Bytes of the current source not delivered yet; 0 with an empty stack; -1 when the
    // stream cannot tell its size.
    int64_t bytesLeftInSource();

    // For the lexer, which scans in place: the bytes of the current source from the next one
    // up to its end, when they may be taken as plain runs (the source is loaded and no line
    // has just begun); empty otherwise. Valid until the next call of the reader.
    struct Span {
        const unsigned char* begin;
        const unsigned char* end;
    };
    Span plainSpan() const {
        const SourceFrame* frame = top();
        if (!frame || m_atLineStart || m_byteByByte || frame->consumed >= uint64_t(frame->size)) {
            return Span{nullptr, nullptr};
        }
        return Span{frame->data + frame->consumed, frame->data + frame->size};
    }
    // Delivers the first n bytes of plainSpan, none of them a line feed, as getChar would.
    void takeSpan(int64_t n) {
        SourceFrame* frame = top();
        const uint64_t before = frame->consumed;
        frame->consumed += uint64_t(n);
        if (m_log && (before >> 10) != (frame->consumed >> 10)) {
            reportProgress(before, frame->consumed);
        }
    }
    // For the lexer, which takes whole tokens in place: the loaded bytes of the current source
    // and the reader's state before its next byte. The lexer delivers bytes as getChar would
    // (lines counted, line starts marked), stops before a directive and before the end of the
    // source, and hands the state back through commit before it calls the reader again.
    struct Cursor {
        SourceFrame* frame;
        const unsigned char* data;
        uint64_t next; // the next byte to deliver
        uint64_t end;  // the source's size
        int64_t line;
        int32_t atLineStart;
    };
    // False with an empty stack or before the current source is loaded.
    bool cursor(Cursor& cursor) const {
        SourceFrame* frame = top();
        if (!frame || !frame->data || m_byteByByte) {
            return false;
        }
        cursor = Cursor{frame,       frame->data,  frame->consumed, uint64_t(frame->size),
                        frame->line, m_atLineStart};
        return true;
    }
    // Takes the bytes delivered through the cursor; progress is reported as getChar reports it.
    void commit(const Cursor& cursor) {
        SourceFrame* frame = cursor.frame;
        const uint64_t before = frame->consumed;
        frame->consumed = cursor.next;
        frame->line = cursor.line;
        m_atLineStart = cursor.atLineStart;
        if (m_log && (before >> 10) != (cursor.next >> 10)) {
            reportProgress(before, cursor.next);
        }
    }
    // The bytes and name of the current source, null with an empty stack or before the source
    // is loaded.
    const SourceText* currentText() const {
        const SourceFrame* frame = top();
        return frame ? frame->text : nullptr;
    }
    // Sources popped so far (every included source that ended). The lexer stamps its tokens
    // with it, so that the grammar can tell which ended sources its tokens may still show.
    uint64_t popCount() const { return m_popCount; }
    // Lets go the bytes of the sources popped before the count popped was reached and holding
    // no deferred values. Inline: asked after every token, most often with nothing to let go.
    void releasePoppedBefore(uint64_t popped) {
        if (!m_popped.empty() && m_popped.front().at < popped) {
            releasePopped(popped);
        }
    }
    // The parse is over: every source that holds no deferred values lets its bytes go.
    void parseEnded();
    // Time spent reading sources into memory, and the bytes read, since the reader was made.
    double readSeconds() const { return m_readSeconds; }
    int64_t bytesLoaded() const { return m_bytesLoaded; }

    // "<nofile>" with an empty stack.
    CharString currentFileName() const;
    CharString currentFolder() const;
    // 0 with an empty stack.
    int currentLine() const {
        const SourceFrame* frame = top();
        if (!frame) {
            return 0;
        }
        return frame->line > INT_MAX ? INT_MAX : int(frame->line);
    }
    // This reader, the current stream and the offset of the character last read; all null
    // and 0 with an empty stack.
    DeferredPayload currentPosition() {
        SourceFrame* frame = top();
        if (!frame) {
            return DeferredPayload();
        }
        return DeferredPayload{this, frame->stream.get(), int64_t(frame->consumed) - 1};
    }
    // Tells the reader that a value of the source with this stream is read back later: its
    // bytes then stay until reset.
    void noteDeferredPayload(const PStream* stream);
    // viewPayload for the parse's own thread: found without the lock, a payload of the source
    // being read without the table of sources.
    const char* viewPayloadOfParse(const PStream* stream, int64_t offset, uint32_t byteCount);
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

    // PayloadLockHolder: byteCount bytes at offset of the source with this stream, copied from
    // its kept bytes (a source whose bytes were let go is read from its file again, under the
    // lock). 1 on success, 0 when the bytes are not there.
    int readPayload(PStream* stream, int64_t offset, void* destination,
                    uint32_t byteCount) override;
    // The kept bytes themselves, valid until reset; null when they are not kept.
    const char* viewPayload(const PStream* stream, int64_t offset, uint32_t byteCount) override;
    KovaOS::CriticalSection& payloadLock() { return m_payloadLock; }

private:
    friend void sourceReaderTesting::readByteByByte(SourceReader& reader);

    SourceFrame* top() const { return m_top; }
    int getCharSlow();
    void reportProgress(uint64_t before, uint64_t after);
    void pushFrame(std::unique_ptr<SourceFrame> frame);
    void popFrame();
    // The sources of earlier parses let go of the bytes no value needs, before a new one starts.
    void releaseEndedSources();
    void startSource(SourceFrame& frame);
    // Reads the rest of the frame's stream into memory (or takes a memory stream's bytes).
    void loadSource(SourceFrame& frame, bool checkMark);
    // The next byte of the frame; -1 at its end.
    int readByte(SourceFrame& frame);
    // The same byte without taking it.
    int peekByte(const SourceFrame& frame) const;
    void runDirective(SourceFrame& frame);
    bool runInclude(const char* text);
    bool runTime(const char* text);
    void releaseText(SourceText& text);
    void releasePopped(uint64_t popped);
    SourceText* textOf(const PStream* stream) const;
    // textOf on the parse's own thread, without the lock.
    SourceText* textOfParse(const PStream* stream) const;
    // The byteCount bytes at offset of text where they stand in memory, or null.
    static const char* bytesAt(const SourceText* text, int64_t offset, uint32_t byteCount);

    Table<SourceFrame*, -1> m_sources;
    SourceFrame* m_top = nullptr; // the last of m_sources, asked for every byte
    Table<PStream*, -1> m_closedStreams;
    Table<CharString, 100> m_includeFolders;
    double m_previousTime = 0.0;
    double m_time = 0.0;
    ProgressLog* m_log = nullptr;
    int32_t m_atLineStart = 1;
    bool m_byteByByte = false; // see sourceReaderTesting::readByteByByte
    SourceLocation m_error;
    KovaOS::CriticalSection m_payloadLock{kCriticalSectionSpinCount};
    int32_t m_fractionalTime = 0;
    bool m_openRefused = false; // the last open failed for another reason than a missing file

    // Every source's bytes, by stream; a stream pointer stays unique until reset, as the
    // stream itself stays in m_closedStreams.
    std::vector<std::unique_ptr<SourceText>> m_texts;
    std::unordered_map<const PStream*, SourceText*> m_textOf;
    uint64_t m_popCount = 0;
    double m_readSeconds = 0.0;
    int64_t m_bytesLoaded = 0;
    struct Popped {
        SourceText* text;
        uint64_t at; // m_popCount before the pop
    };
    std::vector<Popped> m_popped; // popped sources whose bytes may go, oldest first
};

} // namespace KUtils
