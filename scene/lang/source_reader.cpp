#include "scene/lang/source_reader.h"

#include "core/pstream.h"
#include "platform/os/file.h"
#include "scene/lang/path_utils.h"
#include "scene/lang/progress_log.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/testing/source_reader_testing.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace KUtils {

namespace {

constexpr const char* kNoFile = "<nofile>";
constexpr const char* kMemoryName = "RAM Buffer";
constexpr const char* kMemoryFolder = "/unused/dir/path";
constexpr int kMaxDirectiveLength = 511;

bool environmentFlag(const char* name) {
    const char* value = std::getenv(name);
    return value && strcasecmp(value, "1") == 0;
}

// Both are read once per process, the first time they are needed.
bool chdirOnInclude() {
    static const bool on = environmentFlag("KOVA_CHDIR_ON_INCLUDE");
    return on;
}

bool noErrorOnMissingInclude() {
    static const bool on = environmentFlag("KOVA_NO_ERROR_ON_MISSING_INCLUDE");
    return on;
}

CharString concat(const char* a, const char* b, const char* c = nullptr, const char* d = nullptr) {
    CharString s(a);
    s.append(b);
    s.append(c);
    s.append(d);
    return s;
}

[[noreturn]] void throwStreamError(const char* what, const CharString& name,
                                   const ErrorCode& error) {
    throw InvalidSourceFile(concat(what, name.c_str(), "\": ", error.toCharString().c_str()));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

sourceReaderTesting::DirectoryChanger g_changeDirectory = changeDirectoryToFileFolder;

} // namespace

void sourceReaderTesting::setDirectoryChanger(DirectoryChanger changer) {
    g_changeDirectory = changer ? changer : changeDirectoryToFileFolder;
}

SourceFrame::SourceFrame() = default;

SourceFrame::~SourceFrame() = default;

SourceReader::SourceReader() = default;

SourceReader::~SourceReader() {
    reset();
}

// ------------------------------------------------------------------------------ opening

int SourceReader::openFile(const char* name, int isInclude) {
    if (!name) {
        name = "";
    }
    if (isInclude) {
        int depth = 0;
        for (int i = m_sources.count() - 1; i >= 0 && m_sources[i]->isInclude; --i) {
            ++depth;
        }
        if (depth >= kMaxIncludeDepth) {
            char limit[16];
            std::snprintf(limit, sizeof limit, "%d", kMaxIncludeDepth);
            throw InvalidSourceFile(
                concat("Include of \"", name, "\" is nested more than ", limit) +
                CharString(" levels deep"));
        }
    }
    const CharString current = currentFileName();
    const bool search = isInclude != 0;
    const CharString base =
        search && !(current == kNoFile) ? getFileDirectory(current.c_str()) : getCurrentDirectory();
    const bool relative = isRelativePath(name);
    const CharString resolved = joinPath(base.c_str(), name);

    auto stream = std::make_unique<PFileStream>();
    const unsigned share = KovaOS::FILE_SHARE_READ | KovaOS::FILE_SHARE_WRITE;
    // A name that exists but is no regular file (a folder; a FIFO, whose open would wait for a
    // writer; a device), or that the system will not open, is reported with its reason, not as
    // missing; the first such refusal is the one reported.
    CharString refusal;
    auto tryOpen = [&](const CharString& path) {
        const uint32_t attributes = KovaOS::getFileAttributes(path.c_str());
        if (attributes != KovaOS::INVALID_FILE_ATTRIBUTES &&
            (attributes & (KovaOS::FILE_ATTRIBUTE_DIRECTORY | KovaOS::FILE_ATTRIBUTE_DEVICE))) {
            if (refusal.isEmpty()) {
                refusal = concat("Cannot open file \"", path.c_str(), "\": not a regular file");
            }
            return false;
        }
        const ErrorCode error = stream->Open(path.c_str(), KovaOS::GENERIC_READ, share, 0);
        if (error.isSuccess()) {
            return true;
        }
        const int code = error.getCode();
        if (refusal.isEmpty() && code != int(KovaOS::ERROR_FILE_NOT_FOUND) &&
            code != int(KovaOS::ERROR_PATH_NOT_FOUND)) {
            refusal =
                concat("Cannot open file \"", path.c_str(), "\": ", error.toCharString().c_str());
        }
        return false;
    };
    CharString opened = resolved;
    bool isOpen = tryOpen(resolved);
    if (!isOpen && search) {
        const CharString part = relative ? CharString(name) : getFileName(name);
        const int candidates = m_includeFolders.count() + 1;
        for (int i = 0; i < candidates && !isOpen; ++i) {
            const CharString& folder = i < m_includeFolders.count() ? m_includeFolders[i] : base;
            opened = normalizePath(concat(folder.c_str(), "/", part.c_str()).c_str());
            isOpen = tryOpen(opened);
        }
    }
    m_openRefused = !isOpen && !refusal.isEmpty();
    if (!isOpen) {
        m_error.fileName = name;
        m_error.message =
            m_openRefused ? refusal : concat("No file \"", resolved.c_str(), "\" exists");
        return 0;
    }
    if (search) {
        // A source that is still being read must not be entered again; one that has ended may
        // (the same file under several #time blocks).
        for (int i = m_sources.count() - 1; i >= 0; --i) {
            if (m_sources[i]->name == opened) {
                throw InvalidSourceFile(concat("Circular include of \"", opened.c_str(), "\""));
            }
            if (!m_sources[i]->isInclude) {
                break;
            }
        }
    }

    auto frame = std::make_unique<SourceFrame>();
    frame->name = opened;
    frame->folder = getFileDirectory(opened.c_str());
    frame->stream = std::move(stream);
    frame->isInclude = isInclude ? 1 : 0;
    frame->timeAtOpen = m_time;
    pushFrame(std::move(frame));

    if (chdirOnInclude()) {
        char folder[1024];
        if (g_changeDirectory(opened.c_str(), folder, int(sizeof folder)) && m_log) {
            m_log->info("Current directory changed to \"%s\"", folder);
        }
    }
    return 1;
}

int SourceReader::openTopFile(const char* name, ProgressLog* log) {
    m_log = log;
    releaseEndedSources();
    return openFile(name, 0);
}

int SourceReader::openText(const CharString& text, ProgressLog* log) {
    m_log = log;
    releaseEndedSources();
    auto stream = std::make_unique<PBufStream>();
    // The stream only reads; the caller keeps the text unchanged.
    stream->SetBuffer(const_cast<char*>(text.ptr()), text.length());
    return openMemory(stream.release());
}

int SourceReader::openStream(PStream* stream, ProgressLog* log) {
    m_log = log;
    releaseEndedSources();
    return openMemory(stream);
}

int SourceReader::openMemory(PStream* stream) {
    std::unique_ptr<PStream> owned(stream);
    auto frame = std::make_unique<SourceFrame>();
    frame->name = kMemoryName;
    frame->folder = kMemoryFolder;
    frame->started = owned && owned->GetOpenCount() != 0 ? 1 : 0;
    frame->stream = std::move(owned);
    frame->timeAtOpen = m_time;
    pushFrame(std::move(frame));
    return 1;
}

void SourceReader::pushFrame(std::unique_ptr<SourceFrame> frame) {
    // The table takes the frame only once its append has succeeded.
    m_sources.append(frame.get());
    frame.release();
    m_atLineStart = 1;
}

void SourceReader::popFrame() {
    std::unique_ptr<SourceFrame> frame(top());
    m_sources.setCount(m_sources.count() - 1);
    if (frame->stream) {
        m_closedStreams.append(frame->stream.get());
        PStream* stream = frame->stream.release();
        sourceEnded(stream, frame->holdsPayloads);
    }
}

void SourceReader::sourceEnded(PStream* stream, bool holdsPayloads) {
    // Ended sources stay for their deferred values, but a scene of thousands of includes must
    // not hold a descriptor for each. A source without deferred values lets its descriptor go
    // at once; the last kMaxOpenEndedSources with them keep theirs (so they read as they did
    // when parsed, even if the file has gone since), and older ones are opened again by
    // readPayload when it needs them.
    auto* file = dynamic_cast<PFileStream*>(stream);
    if (!file || file->GetOpenCount() == 0) {
        return;
    }
    CriticalSectionLock lock(m_payloadLock);
    if (!holdsPayloads) {
        closeStream(file);
        return;
    }
    m_openEnded.push_back(file);
    while (m_openEnded.size() > size_t(kMaxOpenEndedSources)) {
        PFileStream* oldest = m_openEnded.front();
        m_openEnded.pop_front();
        if (oldest->GetOpenCount() != 0) {
            closeStream(oldest);
        }
    }
}

void SourceReader::topSourceFinished(SourceFrame& frame) {
    auto* file = dynamic_cast<PFileStream*>(frame.stream.get());
    if (!file || frame.ended || file == m_finishedTop) {
        return;
    }
    CriticalSectionLock lock(m_payloadLock);
    const int64_t end = file->Tell();
    if (end >= 0) {
        m_finishedTop = file;
        m_finishedTopEnd = end;
    }
}

void SourceReader::releaseEndedSources() {
    {
        CriticalSectionLock lock(m_payloadLock);
        m_finishedTop = nullptr;
    }
    for (SourceFrame* frame : m_sources) {
        if (!frame->ended) {
            frame->ended = 1;
            sourceEnded(frame->stream.get(), frame->holdsPayloads);
        }
    }
}

void SourceReader::noteDeferredPayload(const PStream* stream) {
    for (int i = m_sources.count() - 1; i >= 0; --i) {
        if (m_sources[i]->stream.get() == stream) {
            m_sources[i]->holdsPayloads = true;
            return;
        }
    }
}

// ------------------------------------------------------------------------------ reading

void SourceReader::startSource(SourceFrame& frame) {
    PStream* stream = frame.stream.get();
    if (!stream) {
        throw InvalidSourceFile(concat("Cannot open file \"", frame.name.c_str(), "\": no stream"));
    }
    if (stream->GetOpenCount() == 0) {
        const ErrorCode error = stream->Open();
        if (error.isError()) {
            throwStreamError("Cannot open file \"", frame.name, error);
        }
    }
    frame.started = 1;
    if (frame.isInclude) {
        m_previousTime = m_time;
        m_time = frame.timeAtOpen;
    }
    const int64_t size = stream->GetSize();
    frame.totalSize = size > 0 ? uint64_t(size) : 0;
    frame.sizeKnown = size >= 0;
    if (m_log) {
        m_log->setSourceName(frame.name.c_str());
        m_log->sourceStarted();
        m_log->setTotalSize(frame.totalSize >> 10);
    }
    makeBuffer(frame);
    if (frame.totalSize >= 3) {
        ErrorCode error = stream->ReadBuffer(frame.buffer.data(), 3);
        if (error.isError()) {
            throwStreamError("Cannot read from file \"", frame.name, error);
        }
        const auto* b = reinterpret_cast<const unsigned char*>(frame.buffer.data());
        if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
            frame.bufferedBytes = 3;
            frame.position = 3;
            frame.consumed = 3;
        } else {
            error = stream->Seek(0);
            if (error.isError()) {
                throwStreamError("Cannot read from file \"", frame.name, error);
            }
        }
    }
}

void SourceReader::makeBuffer(SourceFrame& frame) {
    if (!frame.buffer.empty()) {
        return;
    }
    const int64_t size = frame.stream->GetSize();
    int capacity = SourceFrame::kBufferSize;
    if (size >= 0 && size < SourceFrame::kBufferSize) {
        capacity =
            size + 1 < SourceFrame::kMinBufferSize ? SourceFrame::kMinBufferSize : int(size + 1);
    }
    frame.buffer.resize(size_t(capacity));
}

int SourceReader::peekByte(SourceFrame& frame) {
    if (frame.position == frame.bufferedBytes) {
        makeBuffer(frame);
        int read = 0;
        const ErrorCode error =
            frame.stream->Read(frame.buffer.data(), int(frame.buffer.size()), read);
        if (error.isError()) {
            throwStreamError("Cannot read from file \"", frame.name, error);
        }
        frame.position = 0;
        frame.bufferedBytes = read > 0 ? read : 0;
        if (frame.bufferedBytes == 0) {
            return -1;
        }
    }
    return static_cast<unsigned char>(frame.buffer[frame.position]);
}

int SourceReader::readByte(SourceFrame& frame) {
    const int c = peekByte(frame);
    if (c < 0) {
        return -1;
    }
    ++frame.position;
    ++frame.consumed;
    if (m_log && (frame.consumed >> 10) != ((frame.consumed - 1) >> 10)) {
        m_log->setProgress(frame.consumed >> 10);
    }
    return c;
}

int SourceReader::getChar() {
    for (;;) {
        SourceFrame* frame = top();
        if (!frame) {
            return -1;
        }
        if (!frame->started) {
            startSource(*frame);
        }
        const int c = readByte(*frame);
        if (c < 0) {
            if (m_log) {
                m_log->sourceEnded();
            }
            if (!frame->isInclude) {
                topSourceFinished(*frame);
                return -1;
            }
            popFrame();
            m_atLineStart = 1;
            if (m_log && top()) {
                const SourceFrame& now = *top();
                m_log->setSourceName(now.name.c_str());
                m_log->sourceStarted();
                m_log->setTotalSize(now.totalSize >> 10);
                m_log->setProgress(now.consumed >> 10);
            }
            continue;
        }
        if (c == '#' && m_atLineStart) {
            runDirective(*frame);
            continue;
        }
        if (c == '\n') {
            ++frame->line;
            m_atLineStart = 1;
        } else if (!isBlank(char(c))) {
            m_atLineStart = 0;
        }
        return c;
    }
}

void SourceReader::runDirective(SourceFrame& frame) {
    char text[kMaxDirectiveLength + 1];
    int length = 0;
    text[length++] = '#';
    int c;
    // Characters past the first 511 of a line are dropped with the line.
    while ((c = readByte(frame)) >= 0 && c != '\n' && c != '\r') {
        if (length < kMaxDirectiveLength) {
            text[length++] = char(c);
        }
    }
    text[length] = '\0';
    if (c >= 0) {
        ++frame.line;
        if (c == '\r' && peekByte(frame) == '\n') {
            readByte(frame);
        }
    }
    m_atLineStart = 1;
    // A NUL inside the line ends the text the directive is read from.
    const bool recognised = (std::strncmp(text, "#include", 8) == 0 && runInclude(text + 8)) ||
                            (std::strncmp(text, "#time", 5) == 0 && runTime(text + 5));
    if (!recognised) {
        throw InvalidSourceFile(concat("Syntax error in preprocessor directive \"", text, "\""));
    }
}

bool SourceReader::runInclude(const char* p) {
    while (isBlank(*p)) {
        ++p;
    }
    if (*p != '"') {
        return false;
    }
    const char* end = std::strchr(p + 1, '"');
    if (!end) {
        return false;
    }
    CharString name;
    name.assignN(p + 1, int(end - p - 1));
    if (!openFile(name.c_str(), 1)) {
        // Only a missing include may be let through.
        if (m_openRefused || !noErrorOnMissingInclude()) {
            throw InvalidSourceFile(m_error.message);
        }
        if (m_log) {
            m_log->warning(m_error.message.c_str());
        }
    }
    return true;
}

bool SourceReader::runTime(const char* p) {
    while (isBlank(*p)) {
        ++p;
    }
    float number = 0.0f;
    if (std::sscanf(p, "%f", &number) != 1) {
        return false;
    }
    if (!m_fractionalTime) {
        m_previousTime = m_time;
        m_time = number;
    } else {
        // Only the fraction moves the time: it steps between the whole frames of a sequence.
        const float fraction = number - std::trunc(number);
        if (std::fabs(fraction) >= 1e-6f) {
            m_time += fraction;
        }
    }
    return true;
}

void SourceReader::skip(int64_t n) {
    SourceFrame* frame = top();
    if (!frame || n <= 0) {
        return;
    }
    frame->consumed += uint64_t(n);
    const int64_t position = int64_t(frame->position) + n;
    if (position > frame->bufferedBytes) {
        const ErrorCode error = frame->stream->SeekOff(position - frame->bufferedBytes);
        if (error.isError()) {
            throwStreamError("Cannot read from file \"", frame->name, error);
        }
        frame->position = frame->bufferedBytes;
    } else {
        frame->position = int32_t(position);
    }
    if (frame->position >= frame->bufferedBytes) {
        frame->position = 0;
        frame->bufferedBytes = 0;
    }
}

int64_t SourceReader::skipPlainRun(char stop, char otherStop) {
    return takePlainRun(nullptr, INT64_MAX, stop, otherStop);
}

int64_t SourceReader::takePlainRun(char* to, int64_t max, char stop, char otherStop) {
    SourceFrame* frame = top();
    if (!frame || !frame->started || m_atLineStart || max <= 0) {
        return 0;
    }
    const char* from = frame->buffer.data() + frame->position;
    const int64_t buffered = frame->bufferedBytes - frame->position;
    const char* end = from + (buffered < max ? buffered : max);
    const char* at = from;
    // Eight bytes at a time while none of them is a stop, then byte by byte up to the stop.
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto holds = [&](uint64_t word, char c) {
        const uint64_t x = word ^ (ones * uint8_t(c));
        return ((x - ones) & ~x & highs) != 0;
    };
    while (end - at >= 8) {
        uint64_t word;
        std::memcpy(&word, at, 8);
        if (holds(word, stop) || holds(word, otherStop) || holds(word, '\n')) {
            break;
        }
        at += 8;
    }
    while (at < end && *at != stop && *at != otherStop && *at != '\n') {
        ++at;
    }
    const int64_t taken = at - from;
    if (taken == 0) {
        return 0;
    }
    if (to) {
        std::memcpy(to, from, size_t(taken));
    }
    const uint64_t before = frame->consumed;
    frame->position += int32_t(taken);
    frame->consumed += uint64_t(taken);
    if (m_log) {
        // One call for every KiB boundary passed, as byte by byte.
        for (uint64_t kib = (before >> 10) + 1; kib <= (frame->consumed >> 10); ++kib) {
            m_log->setProgress(kib);
        }
    }
    return taken;
}

int64_t SourceReader::bytesLeftInSource() {
    SourceFrame* frame = top();
    if (!frame || !frame->stream) {
        return 0;
    }
    if (frame->started && frame->sizeKnown) {
        // The size taken at the start: no system call per payload. Everything taken from the
        // stream so far, skipped bytes included, is in consumed.
        return frame->totalSize > frame->consumed ? int64_t(frame->totalSize - frame->consumed) : 0;
    }
    const int64_t size = frame->stream->GetSize();
    const int64_t at = frame->stream->Tell();
    if (size < 0 || at < 0) {
        return -1;
    }
    return int64_t(frame->bufferedBytes - frame->position) + (size > at ? size - at : 0);
}

// ------------------------------------------------------------------------------ queries

CharString SourceReader::currentFileName() const {
    const SourceFrame* frame = top();
    return frame ? frame->name : CharString(kNoFile);
}

CharString SourceReader::currentFolder() const {
    const SourceFrame* frame = top();
    return frame ? frame->folder : CharString(kNoFile);
}

int SourceReader::currentLine() const {
    const SourceFrame* frame = top();
    if (!frame) {
        return 0;
    }
    return frame->line > INT_MAX ? INT_MAX : int(frame->line);
}

DeferredPayload SourceReader::currentPosition() {
    SourceFrame* frame = top();
    if (!frame) {
        return DeferredPayload();
    }
    return DeferredPayload{this, frame->stream.get(), int64_t(frame->consumed) - 1};
}

void SourceReader::setIncludeFolders(const char* list, int replace) {
    if (replace && m_includeFolders.count()) {
        m_includeFolders.setCount(0);
    }
    if (!list || !*list) {
        return;
    }
    for (const char* p = list;;) {
        const char* end = std::strchr(p, ';');
        const size_t length = end ? size_t(end - p) : std::strlen(p);
        if (!end && length == 0) {
            break; // nothing after the last separator
        }
        CharString folder;
        folder.assignN(p, int(length < kMaxDirectiveLength ? length : kMaxDirectiveLength));
        m_includeFolders.append(folder);
        if (!end) {
            break;
        }
        p = end + 1;
    }
}

void SourceReader::startParseTime(int fractional, double time) {
    m_fractionalTime = fractional;
    m_previousTime = m_time;
    m_time = time;
}

// ------------------------------------------------------------------------------ lifetime

void SourceReader::reset() {
    while (m_sources.count()) {
        popFrame();
    }
    for (PStream* stream : m_closedStreams) {
        if (stream->GetOpenCount() != 0) {
            closeStream(stream);
        }
        delete stream;
    }
    m_closedStreams.setCount(0);
    m_windowStream = nullptr;
    m_finishedTop = nullptr;
    m_reopened = nullptr;
    m_openEnded.clear();
}

void SourceReader::closeStream(PStream* stream) {
    if (stream == m_windowStream) {
        m_windowStream = nullptr;
    }
    (void)stream->Close();
}

bool SourceReader::isEndedFile(const PStream* stream) const {
    if (stream == m_reopened || stream == m_finishedTop) {
        return true;
    }
    for (const PFileStream* file : m_openEnded) {
        if (file == stream) {
            return true;
        }
    }
    return false;
}

bool SourceReader::restoreFinishedTop(PFileStream* file) {
    return file != m_finishedTop || file->Seek(m_finishedTopEnd).isSuccess();
}

int SourceReader::readEndedPayload(PFileStream* file, int64_t offset, void* destination,
                                   uint32_t byteCount) {
    // Nothing reads an ended source but this, so its position need not be kept; a top-level
    // source read to its end is left at its end, where a further read finds nothing.
    m_windowStream = nullptr;
    if (file->Seek(offset).isError()) {
        return 0;
    }
    if (byteCount >= kPayloadWindowSize) {
        const bool read = file->ReadBuffer(destination, int(byteCount)).isSuccess();
        return read && restoreFinishedTop(file) ? 1 : 0;
    }
    if (!m_window) {
        m_window = std::make_unique<char[]>(kPayloadWindowSize);
    }
    uint32_t held = 0;
    while (held < kPayloadWindowSize) {
        int n = 0;
        if (file->Read(m_window.get() + held, int(kPayloadWindowSize - held), n).isError()) {
            (void)restoreFinishedTop(file);
            return 0;
        }
        if (n <= 0) {
            break;
        }
        held += uint32_t(n);
    }
    if (held < byteCount || !restoreFinishedTop(file)) {
        return 0;
    }
    m_windowStream = file;
    m_windowOffset = offset;
    m_windowBytes = held;
    std::memcpy(destination, m_window.get(), byteCount);
    return 1;
}

int SourceReader::readPayload(PStream* stream, int64_t offset, void* destination,
                              uint32_t byteCount) {
    if (!stream || byteCount > uint32_t(INT_MAX)) {
        return 0;
    }
    CriticalSectionLock lock(m_payloadLock);
    if (stream == m_windowStream && offset >= m_windowOffset &&
        uint64_t(offset - m_windowOffset) + byteCount <= m_windowBytes) {
        std::memcpy(destination, m_window.get() + (offset - m_windowOffset), byteCount);
        return 1;
    }
    if (stream->GetOpenCount() == 0) {
        // An ended file source: open it again, keeping at most one such open at a time.
        auto* file = dynamic_cast<PFileStream*>(stream);
        if (!file) {
            return 0;
        }
        if (m_reopened && m_reopened != file) {
            closeStream(m_reopened);
        }
        m_reopened = nullptr;
        if (file->Open().isError()) {
            return 0;
        }
        m_reopened = file;
    }
    if (isEndedFile(stream)) {
        return readEndedPayload(static_cast<PFileStream*>(stream), offset, destination, byteCount);
    }
    const int64_t back = stream->Tell();
    if (stream->Seek(offset).isError()) {
        return 0;
    }
    const bool read = stream->ReadBuffer(destination, int(byteCount)).isSuccess();
    const bool restored = stream->Seek(back).isSuccess();
    return read && restored ? 1 : 0;
}

} // namespace KUtils
