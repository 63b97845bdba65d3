#include "scene/lang/source_reader.h"

#include "core/pstream.h"
#include "platform/os/file.h"
#include "scene/lang/path_utils.h"
#include "scene/lang/progress_log.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/testing/source_reader_testing.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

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

// Reading a large source into a fresh block is bound by page faults: one large page takes one
// fault where 4 KiB pages take 512. A block of two large pages or more therefore starts on a
// large-page boundary (the space skipped is never touched) and is advised to use them.
constexpr size_t kLargePage = size_t(2) << 20;

// Even so the kernel zeroes every fresh page, which costs about as much as the read itself. The
// large blocks of sources that ended are therefore kept for the next sources (scenes are read
// again and again: every frame, every re-export). A kept block's pages are advised as free, so
// that under memory pressure the kernel takes them back instead of swapping them out. Smaller
// blocks are left to the C library's allocator, which keeps freed blocks of up to 32 MiB in its
// heap by itself (its mapping threshold grows to that); advising them would only cost.
constexpr int kKeptBlocks = 4;
constexpr size_t kMaxKeptBytes = size_t(512) << 20;
std::atomic<size_t> g_minKeptBytes{size_t(32) << 20};
sourceReaderTesting::BlockAdvisedHook g_blockAdvised = nullptr;

struct KeptBlocks {
    std::mutex lock;
    struct Block {
        void* block = nullptr;
        size_t bytes = 0;
    } kept[kKeptBlocks];
    size_t total = 0;
    bool closed = false; // the process is ending: blocks are freed at once

    ~KeptBlocks() {
        std::lock_guard<std::mutex> hold(lock);
        for (Block& b : kept) {
            ::operator delete(b.block);
            b = Block();
        }
        total = 0;
        closed = true;
    }
};

KeptBlocks& keptBlocks() {
    static KeptBlocks blocks;
    return blocks;
}

// The smallest kept block of at least bytes and at most twice that many, taken from the keep;
// null when there is none.
void* takeKeptBlock(size_t bytes, size_t& blockBytes) {
    KeptBlocks& keep = keptBlocks();
    std::lock_guard<std::mutex> hold(keep.lock);
    KeptBlocks::Block* best = nullptr;
    for (KeptBlocks::Block& b : keep.kept) {
        if (b.block && b.bytes >= bytes && b.bytes / 2 <= bytes &&
            (!best || b.bytes < best->bytes)) {
            best = &b;
        }
    }
    if (!best) {
        return nullptr;
    }
    void* block = best->block;
    blockBytes = best->bytes;
    keep.total -= best->bytes;
    *best = KeptBlocks::Block();
    return block;
}

// The page-aligned part of a block, which is all that was ever touched of a large one.
void adviseFree(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_FREE)
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(block) + kLargePage - 1) & ~uintptr_t(kLargePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t(4095);
    if (end > start) {
        madvise(reinterpret_cast<void*>(start), end - start, MADV_FREE);
    }
#else
    (void)block;
    (void)bytes;
#endif
}

// Keeps a large block, in place of the smallest kept one when the keep is full; frees what is
// not kept.
void keepOrFree(void* block, size_t bytes) {
    if (bytes < g_minKeptBytes.load(std::memory_order_relaxed) || bytes < 2 * kLargePage ||
        bytes > kMaxKeptBytes) {
        ::operator delete(block);
        return;
    }
    // Advised before it is kept: once kept, another source may take it and read its bytes in,
    // and advice given after that would let the kernel drop them.
    adviseFree(block, bytes);
    if (g_blockAdvised) {
        g_blockAdvised();
    }
    KeptBlocks& keep = keptBlocks();
    void* dropped = block;
    {
        std::lock_guard<std::mutex> hold(keep.lock);
        if (!keep.closed) {
            KeptBlocks::Block* slot = nullptr;
            for (KeptBlocks::Block& b : keep.kept) {
                if (!slot || !b.block || (slot->block && b.bytes < slot->bytes)) {
                    slot = &b;
                }
            }
            const size_t freed = slot->block ? slot->bytes : 0;
            if ((!slot->block || slot->bytes < bytes) &&
                keep.total - freed + bytes <= kMaxKeptBytes) {
                dropped = slot->block;
                keep.total += bytes - freed;
                *slot = KeptBlocks::Block{block, bytes};
            }
        }
    }
    ::operator delete(dropped);
}

// A source's block is as large as the source: when it cannot be had, the source is refused with
// the reader's error instead of the allocator's exception.
void* newSourceBlock(size_t blockBytes, size_t bytes, const CharString& name) {
    void* block = ::operator new(blockBytes, std::nothrow);
    if (!block) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "not enough memory to hold its %llu bytes",
                      (unsigned long long)bytes);
        throw InvalidSourceFile(concat("Cannot read from file \"", name.c_str(), "\": ", reason));
    }
    return block;
}

char* allocateSourceBlock(size_t bytes, std::unique_ptr<void, SourceText::FreeBlock>& block,
                          const CharString& name) {
#ifdef __linux__
    if (bytes >= 2 * kLargePage) {
        size_t blockBytes = bytes + kLargePage;
        void* kept = takeKeptBlock(blockBytes, blockBytes);
        block = std::unique_ptr<void, SourceText::FreeBlock>(
            kept ? kept : newSourceBlock(blockBytes, bytes, name),
            SourceText::FreeBlock{blockBytes});
        const uintptr_t start = (reinterpret_cast<uintptr_t>(block.get()) + kLargePage - 1) &
                                ~uintptr_t(kLargePage - 1);
        if (!kept) {
            madvise(reinterpret_cast<void*>(start), bytes & ~(kLargePage - 1), MADV_HUGEPAGE);
        }
        return reinterpret_cast<char*>(start);
    }
#endif
    block = std::unique_ptr<void, SourceText::FreeBlock>(newSourceBlock(bytes, bytes, name),
                                                         SourceText::FreeBlock{bytes});
    return static_cast<char*>(block.get());
}

} // namespace

void SourceBlockDeleter::operator()(void* block) const {
    keepOrFree(block, bytes);
}

size_t sourceReaderTesting::keptSourceBytes() {
    KeptBlocks& keep = keptBlocks();
    std::lock_guard<std::mutex> hold(keep.lock);
    return keep.total;
}

size_t sourceReaderTesting::setMinimumKeptBlock(size_t bytes) {
    return g_minKeptBytes.exchange(bytes);
}

void sourceReaderTesting::readByteByByte(SourceReader& reader) {
    reader.m_byteByByte = true;
}

void sourceReaderTesting::setBlockAdvisedHook(BlockAdvisedHook hook) {
    g_blockAdvised = hook;
}

void sourceReaderTesting::dropKeptSourceBlocks() {
    KeptBlocks& keep = keptBlocks();
    std::lock_guard<std::mutex> hold(keep.lock);
    for (KeptBlocks::Block& b : keep.kept) {
        ::operator delete(b.block);
        b = KeptBlocks::Block();
    }
    keep.total = 0;
}

void sourceReaderTesting::setDirectoryChanger(DirectoryChanger changer) {
    g_changeDirectory = changer ? changer : changeDirectoryToFileFolder;
}

namespace {
sourceReaderTesting::SizeTakenHook g_sizeTaken = nullptr;
} // namespace

void sourceReaderTesting::setSizeTakenHook(SizeTakenHook hook) {
    g_sizeTaken = hook;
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
    m_top = frame.release();
    m_atLineStart = 1;
}

void SourceReader::popFrame() {
    std::unique_ptr<SourceFrame> frame(top());
    m_sources.setCount(m_sources.count() - 1);
    m_top = m_sources.count() ? m_sources[m_sources.count() - 1] : nullptr;
    if (frame->stream) {
        m_closedStreams.append(frame->stream.get());
        frame->stream.release();
    }
    if (frame->text && !frame->text->holdsPayloads) {
        // The lexer may still show tokens of this source: the bytes go a little later.
        m_popped.push_back(Popped{frame->text, m_popCount});
    }
    ++m_popCount;
}

void SourceReader::releaseEndedSources() {
    parseEnded();
}

void SourceReader::releaseText(SourceText& text) {
    if (text.holdsPayloads || !text.data) {
        return;
    }
    text.owned.reset();
    text.data = nullptr;
    text.released = true;
    for (SourceFrame* frame : m_sources) {
        if (frame->text == &text) {
            // Read to its end, or given up by a failed parse: nothing more is delivered.
            frame->data = nullptr;
            frame->size = 0;
        }
    }
}

void SourceReader::releasePopped(uint64_t popped) {
    size_t kept = 0;
    for (const Popped& p : m_popped) {
        if (p.at < popped) {
            releaseText(*p.text);
        } else {
            m_popped[kept++] = p;
        }
    }
    m_popped.resize(kept);
}

void SourceReader::parseEnded() {
    m_popped.clear();
    for (const auto& text : m_texts) {
        releaseText(*text);
    }
}

SourceText* SourceReader::textOf(const PStream* stream) const {
    const auto found = m_textOf.find(stream);
    return found == m_textOf.end() ? nullptr : found->second;
}

SourceText* SourceReader::textOfParse(const PStream* stream) const {
    // Most often the source being read; the table is written on this thread alone.
    const SourceFrame* frame = top();
    return frame && frame->text && frame->text->stream == stream ? frame->text : textOf(stream);
}

const char* SourceReader::bytesAt(const SourceText* text, int64_t offset, uint32_t byteCount) {
    if (!text || !text->data || uint64_t(offset) + byteCount > uint64_t(text->size)) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(text->data + offset);
}

void SourceReader::noteDeferredPayload(const PStream* stream) {
    if (SourceText* text = textOfParse(stream)) {
        text->holdsPayloads = true;
    }
}

const char* SourceReader::viewPayloadOfParse(const PStream* stream, int64_t offset,
                                             uint32_t byteCount) {
    return stream && offset >= 0 ? bytesAt(textOfParse(stream), offset, byteCount) : nullptr;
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
    if (m_log) {
        m_log->setSourceName(frame.name.c_str());
        m_log->sourceStarted();
        m_log->setTotalSize(frame.totalSize >> 10);
    }
    loadSource(frame, true);
}

void SourceReader::loadSource(SourceFrame& frame, bool checkMark) {
    const auto started = std::chrono::steady_clock::now();
    struct Timed {
        SourceReader& reader;
        std::chrono::steady_clock::time_point since;
        ~Timed() {
            reader.m_readSeconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        }
    } timed{*this, started};
    PStream* stream = frame.stream.get();
    auto text = std::make_unique<SourceText>();
    text->name = frame.name;
    text->stream = stream;
    auto* memory = dynamic_cast<PBufStream*>(stream);
    const int64_t streamSize = stream->GetSize();
    int64_t start = 0;
    if (memory && memory->data() && memory->Tell() == 0) {
        // Scene text in memory is scanned where it stands.
        text->data = reinterpret_cast<const unsigned char*>(memory->data());
        text->size = streamSize;
        const unsigned char* b = text->data;
        if (checkMark && text->size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
            start = 3;
        }
    } else {
        // The bytes are read as the stream gives them; a known size sizes the block once.
        const int64_t at = stream->Tell();
        const bool sized = streamSize >= 0 && at >= 0 && at <= streamSize;
        if (g_sizeTaken) {
            g_sizeTaken(frame.name.c_str());
        }
        const int64_t expected = sized ? streamSize - at : 0;
        int64_t capacity = sized ? expected : int64_t(SourceFrame::kBufferSize);
        char* bytes =
            allocateSourceBlock(size_t(capacity > 0 ? capacity : 1), text->owned, frame.name);
        int64_t held = 0;
        if (checkMark && frame.totalSize >= 3) {
            ErrorCode error = stream->ReadBuffer(bytes, 3);
            if (error.isError()) {
                throwStreamError("Cannot read from file \"", frame.name, error);
            }
            const auto* b = reinterpret_cast<const unsigned char*>(bytes);
            if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
                held = 3;
                start = 3;
            } else {
                error = stream->Seek(0);
                if (error.isError()) {
                    throwStreamError("Cannot read from file \"", frame.name, error);
                }
            }
        }
        for (;;) {
            if (held == capacity) {
                if (sized) {
                    // One byte more than the size told at the start means the file grew.
                    char probe;
                    int n = 0;
                    const ErrorCode error = stream->Read(&probe, 1, n);
                    if (error.isError()) {
                        throwStreamError("Cannot read from file \"", frame.name, error);
                    }
                    if (n > 0) {
                        throwStreamError("Cannot read from file \"", frame.name,
                                         ErrorCode("KUtils::SourceReader", -1,
                                                   "the file grew past %lld bytes while it was "
                                                   "read",
                                                   (long long)expected));
                    }
                    break;
                }
                std::unique_ptr<void, SourceText::FreeBlock> grown;
                char* more = allocateSourceBlock(size_t(capacity * 2), grown, frame.name);
                std::memcpy(more, bytes, size_t(held));
                text->owned = std::move(grown);
                bytes = more;
                capacity *= 2;
            }
            const int64_t room = capacity - held;
            const int want = int(room < SourceFrame::kBufferSize ? room : SourceFrame::kBufferSize);
            int n = 0;
            const ErrorCode error = stream->Read(bytes + held, want, n);
            if (error.isError()) {
                throwStreamError("Cannot read from file \"", frame.name, error);
            }
            if (n <= 0) {
                if (sized && held < expected) {
                    throwStreamError("Cannot read from file \"", frame.name,
                                     ErrorCode("KUtils::SourceReader", -1,
                                               "the file shrank to %lld of its %lld bytes while "
                                               "it was read",
                                               (long long)held, (long long)expected));
                }
                break;
            }
            held += n;
        }
        text->data = reinterpret_cast<const unsigned char*>(bytes);
        text->size = held;
        if (auto* file = dynamic_cast<PFileStream*>(stream)) {
            // Everything is in memory: the descriptor is not needed any more.
            (void)file->Close();
        }
    }
    SourceText* kept = text.get();
    m_texts.push_back(std::move(text));
    m_textOf[stream] = kept;
    frame.text = kept;
    frame.data = kept->data;
    frame.size = kept->size;
    m_bytesLoaded += kept->size;
    frame.consumed = uint64_t(start);
}

int SourceReader::peekByte(const SourceFrame& frame) const {
    return frame.consumed < uint64_t(frame.size) ? frame.data[frame.consumed] : -1;
}

void SourceReader::reportProgress(uint64_t before, uint64_t after) {
    // One call for every KiB boundary passed, as byte by byte.
    for (uint64_t kib = (before >> 10) + 1; kib <= (after >> 10); ++kib) {
        m_log->setProgress(kib);
    }
}

int SourceReader::readByte(SourceFrame& frame) {
    if (frame.consumed >= uint64_t(frame.size)) {
        return -1;
    }
    const int c = frame.data[frame.consumed];
    ++frame.consumed;
    if (m_log && (frame.consumed & 1023) == 0) {
        m_log->setProgress(frame.consumed >> 10);
    }
    return c;
}

int SourceReader::getCharSlow() {
    for (;;) {
        SourceFrame* frame = top();
        if (!frame) {
            return -1;
        }
        if (!frame->started) {
            startSource(*frame);
        } else if (!frame->text) {
            // A memory stream that was open already: no mark, no start calls.
            loadSource(*frame, false);
        }
        const int c = readByte(*frame);
        if (c < 0) {
            if (m_log) {
                m_log->sourceEnded();
            }
            if (!frame->isInclude) {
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
}

int64_t SourceReader::skipPlainRun(char stop, char otherStop) {
    return takePlainRun(nullptr, INT64_MAX, stop, otherStop);
}

int64_t SourceReader::takePlainRun(char* to, int64_t max, char stop, char otherStop) {
    const Span span = plainSpan();
    if (!span.begin || max <= 0) {
        return 0;
    }
    const int64_t available = span.end - span.begin;
    const int64_t limit = available < max ? available : max;
    const auto* from = reinterpret_cast<const char*>(span.begin);
    // memchr is the fastest scan there is; the stop that comes first ends the run.
    const char* end = from + limit;
    for (const char c : {stop, otherStop, '\n'}) {
        if (const void* at = std::memchr(from, c, size_t(end - from))) {
            end = static_cast<const char*>(at);
        }
    }
    const int64_t taken = end - from;
    if (taken == 0) {
        return 0;
    }
    if (to) {
        std::memcpy(to, from, size_t(taken));
    }
    takeSpan(taken);
    return taken;
}

int64_t SourceReader::bytesLeftInSource() {
    SourceFrame* frame = top();
    if (!frame || !frame->stream) {
        return 0;
    }
    if (frame->text) {
        return frame->size > int64_t(frame->consumed) ? frame->size - int64_t(frame->consumed) : 0;
    }
    const int64_t size = frame->stream->GetSize();
    const int64_t at = frame->stream->Tell();
    if (size < 0 || at < 0) {
        return -1;
    }
    return size > at ? size - at : 0;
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
            (void)stream->Close();
        }
        delete stream;
    }
    m_closedStreams.setCount(0);
    CriticalSectionLock lock(m_payloadLock);
    m_popped.clear();
    m_textOf.clear();
    m_texts.clear();
}

int SourceReader::readPayload(PStream* stream, int64_t offset, void* destination,
                              uint32_t byteCount) {
    if (!stream || offset < 0 || byteCount > uint32_t(INT_MAX)) {
        return 0;
    }
    CriticalSectionLock lock(m_payloadLock);
    SourceText* text = textOf(stream);
    if (text && text->data) {
        if (uint64_t(offset) + byteCount > uint64_t(text->size)) {
            return 0;
        }
        std::memcpy(destination, text->data + offset, byteCount);
        return 1;
    }
    if (text && text->released) {
        // A source whose bytes went (nothing had told it of deferred values): its file again.
        auto* file = dynamic_cast<PFileStream*>(stream);
        if (!file || file->Open().isError()) {
            return 0;
        }
        const bool read = file->Seek(offset).isSuccess() &&
                          file->ReadBuffer(destination, int(byteCount)).isSuccess();
        (void)file->Close();
        return read ? 1 : 0;
    }
    // A stream not read into memory (not started yet): read it where it stands.
    if (stream->GetOpenCount() == 0) {
        return 0;
    }
    const int64_t back = stream->Tell();
    if (stream->Seek(offset).isError()) {
        return 0;
    }
    const bool read = stream->ReadBuffer(destination, int(byteCount)).isSuccess();
    const bool restored = stream->Seek(back).isSuccess();
    return read && restored ? 1 : 0;
}

const char* SourceReader::viewPayload(const PStream* stream, int64_t offset, uint32_t byteCount) {
    if (!stream || offset < 0) {
        return nullptr;
    }
    CriticalSectionLock lock(m_payloadLock);
    return bytesAt(textOf(stream), offset, byteCount);
}

} // namespace KUtils
