/*
 * Opens a voxel file, keeps its table of frames and records in memory, and hands out voxels that
 * callers share by use count. init fills m_frames, setCurrentFrame picks the frame that index
 * arguments refer to, getVoxel loads a record on its first use, and releaseRecord frees the voxel
 * when the last use ends. The bytes of the table stay as read, while use counts and voxel pointers
 * live in a separate block that statesOf makes when first needed. Set values come from the preview
 * voxel, on demand and under a lock of their own. The base class defaults and the choice of a
 * reader by path are here too.
 */
#include "scene/proxymesh/mesh_file.h"

#include "core/exception_msg.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <strings.h>
#include <type_traits>

#include <sys/mman.h>

namespace KUtils {

namespace {

const char kInitFunction[] = "DefMeshFile::init";
const char kGetFunction[] = "DefMeshFile::getVoxel";

// Error messages print the path with %s, which must not be given a null pointer.
const char* orEmpty(const char* text) {
    return text ? text : "";
}

} // namespace

DetailProvider::~DetailProvider() = default;
SetResolver::~SetResolver() = default;
MeshErrorSink::~MeshErrorSink() = default;

// --------------------------------------------------------------------------- MeshInterface

MeshInterface::~MeshInterface() = default;

int MeshInterface::getNumFrames() {
    return 1;
}

void MeshInterface::setCurrentFrame(float) {}

Box MeshInterface::getVoxelBBoxAt(Box& out, int, int) {
    out = Box();
    return out;
}

MeshVoxel* MeshInterface::getVoxelAtSample(int, int, uint64_t*, const VoxelLoadRequest*) {
    return nullptr;
}

// Falls back to the plain get and drops the request. A class whose getVoxelByIndex calls this
// method has to override both, as DefMeshFile does, or the two would call each other without end.
MeshVoxel* MeshInterface::getVoxelWithRequest(int index, uint64_t* memory,
                                              const VoxelLoadRequest*) {
    return getVoxelByIndex(index, memory);
}

void MeshInterface::releaseVoxelByIndex(int, uint64_t*) {}

// Joins the boxes of the voxels that are neither preview nor hidden, so the result changes with
// setVisibilityMask. With no such voxel it stays a default Box.
Box MeshInterface::getBBox(Box& out) {
    out = Box();
    const int n = getNumVoxels();
    for (int i = 0; i < n; ++i) {
        if (getVoxelFlags(i) & (kVoxelPreview | kVoxelHidden)) {
            continue;
        }
        Box b;
        out.add(getVoxelBBox(b, i));
    }
    return out;
}

int MeshInterface::getFileType() {
    return 0;
}

SetEntry MeshInterface::getSetValue(int, int) {
    return {};
}

int MeshInterface::findSetIndex(const char*) {
    return -1;
}

int MeshInterface::getSetIndex(int, const char*) {
    return -1;
}

// Opens the first path; the others and the second argument are ignored.
ErrorCode MeshFile::init(const Table<CharString>& paths, const char*) {
    if (paths.count() == 0) {
        return ErrorCode("MeshFile::init()", -1, "No input file(s)!");
    }
    return init(paths[0].ptr());
}

// ----------------------------------------------------------------------------- DefMeshFile

DefMeshFile::DefMeshFile()
    : m_fileLock(kCriticalSectionSpinCount), m_setValues(10, 0.8f, 0.25f),
      m_setsLock(kCriticalSectionSpinCount) {}

DefMeshFile::~DefMeshFile() {
    close();
}

int DefMeshFile::getNumFrames() {
    return int(m_frames.size());
}

// Reading a large table into fresh memory is bound by the kernel clearing the pages it gives
// and by page faults: one large page takes one fault where 4 KiB pages take 512. A table of a
// large page or more therefore starts on a large-page boundary and the large pages it fills
// are advised to be large; its tail stays on small pages, so no more is cleared than is read.
// The space skipped before the start is never touched.
constexpr size_t kLargePage = size_t(2) << 20;

// The block owns the memory, but the returned start may lie inside it, so free through the block
// and never through the pointer. For 5 MiB it takes 7 MiB, rounds the start up to a 2 MiB
// boundary, advises the first 4 MiB and leaves the last 1 MiB on small pages.
unsigned char* DefMeshFile::allocateTable(std::unique_ptr<void, FreeBlock>& block, size_t bytes) {
    if (bytes >= kLargePage) {
        block.reset(::operator new(bytes + kLargePage));
        const uintptr_t start = (reinterpret_cast<uintptr_t>(block.get()) + kLargePage - 1) &
                                ~uintptr_t(kLargePage - 1);
        // The result is ignored because this is a hint: if it is refused, the memory works the
        // same on small pages.
        madvise(reinterpret_cast<void*>(start), bytes & ~(kLargePage - 1), MADV_HUGEPAGE);
        return reinterpret_cast<unsigned char*>(start);
    }
    block.reset(::operator new(bytes ? bytes : 1));
    return static_cast<unsigned char*>(block.get());
}

// Tries to read all frames with one allocation. A first pass hops from count to count to find the
// extent, a second reads it in one go, and the frames then point into the shared block. The
// members change at the very end, so on false nothing is kept and the stream is back at the start,
// where init reads frame by frame and reports the errors.
bool DefMeshFile::readTableWhole() {
    const int64_t start = m_stream.Tell();
    const int64_t size = m_stream.GetSize();
    if (start < 0 || size < start) {
        return false;
    }
    std::unique_ptr<void, FreeBlock> block;
    std::vector<std::unique_ptr<Frame>> frames;
    const auto attempt = [&] {
        // Where each frame's records start in the table, and their count.
        struct Walked {
            int64_t at;
            uint32_t count;
        };
        std::vector<Walked> walked;
        int64_t at = start;
        bool marked = false; // the walk ended on a zero count
        // A count the frame-by-frame read would refuse ends the attempt; one it cannot read is
        // the end of the table, as there.
        while (size - at >= 4) {
            uint32_t count = 0;
            if (m_stream.Seek(at).isError() || readFrameCount(m_stream, count).isError()) {
                return false;
            }
            if (count == 0) {
                marked = true;
                break;
            }
            const uint64_t bytes = uint64_t(count) * kVoxelRecordSize;
            // The product is formed in 64 bits and cannot wrap, and the loop condition keeps size
            // - at - 4 from going negative.
            if (count > kMaxVoxelsPerFrame || bytes > uint64_t(size - at - 4)) {
                return false;
            }
            // The position is relative to the table and past the count. With records of R bytes
            // and frames of 2 and 3 records, the positions are 4 and 8 + 2R, and each count sits 4
            // bytes before.
            walked.push_back({at + 4 - start, count});
            at += 4 + int64_t(bytes);
        }
        if (walked.empty() || m_stream.Seek(start).isError()) {
            return false;
        }
        const int64_t span = at - start;
        unsigned char* table = allocateTable(block, size_t(span));
        // ReadBuffer takes an int length, so a larger table is read in pieces of 1 GiB.
        constexpr int64_t kPiece = int64_t(1) << 30;
        for (int64_t done = 0; done < span; done += kPiece) {
            if (m_stream.ReadBuffer(table + done, int(std::min(kPiece, span - done))).isError()) {
                return false;
            }
        }
        frames.reserve(walked.size());
        for (const Walked& w : walked) {
            uint32_t count = 0; // the file may have changed since the walk
            std::memcpy(&count, table + w.at - 4, 4);
            // The span was sized from the counts of the first pass; a larger count now could take
            // the records past its end.
            if (count != w.count) {
                return false;
            }
            frames.push_back(std::make_unique<Frame>());
            frames.back()->table = table + w.at;
            frames.back()->count = int(count);
        }
        return m_stream.Seek(marked ? at + 4 : size).isSuccess();
    };
    bool read = false;
    try {
        // Running out of memory here is not an error yet, since the frame-by-frame read needs
        // smaller blocks and may still succeed.
        read = attempt();
    } catch (...) { // no memory
    }
    if (!read) {
        m_stream.Seek(start);
        return false;
    }
    // Moving the block keeps its address, so the table pointers in the frames stay valid.
    m_frames = std::move(frames);
    m_tableBlock = std::move(block);
    return true;
}

// Returns the state block of a frame, making it on first use, or null without memory. The first
// look takes no lock; the second, under m_fileLock, stops two threads from each making a block.
DefMeshFile::RecordState* DefMeshFile::statesOf(Frame& frame) {
    if (RecordState* states = frame.statesIfMade()) {
        return states;
    }
    CriticalSectionLock hold(m_fileLock);
    RecordState* states = frame.states.load(std::memory_order_relaxed);
    if (!states) {
        const size_t bytes = size_t(std::max(frame.count, 1)) * sizeof(RecordState);
        void* block = ::operator new(bytes, std::nothrow);
        if (!block) {
            return nullptr;
        }
        // Zero bytes are the starting state: no uses, no loaded bit, no voxel and a detail of 0.
        std::memset(block, 0, bytes);
        frame.stateBlock.reset(block);
        states = static_cast<RecordState*>(block);
        // Stored last and with release order, so that a thread that sees the pointer also sees the
        // zeroed contents.
        frame.states.store(states, std::memory_order_release);
    }
    return states;
}

// A record holds the offset at byte 0, the box minimum at 8, its maximum at 20 and the flags at
// 32. Fields are copied out because they need not be aligned: in a table read whole, the first
// record starts at byte 4.
uint64_t DefMeshFile::Frame::offset(int index) const {
    uint64_t v;
    std::memcpy(&v, bytes(index), 8);
    return v;
}

Box DefMeshFile::Frame::box(int index) const {
    Box b;
    std::memcpy(b.min, bytes(index) + 8, 12);
    std::memcpy(b.max, bytes(index) + 20, 12);
    return b;
}

uint32_t DefMeshFile::Frame::flags(int index) const {
    uint32_t v;
    std::memcpy(&v, bytes(index) + 32, 4);
    return v;
}

// Changes the table in memory, not the file; opening the file again brings back the stored flags.
void DefMeshFile::Frame::setFlags(int index, uint32_t v) {
    std::memcpy(table + size_t(index) * kVoxelRecordSize + 32, &v, 4);
}

namespace {

// The atomic views of a record's state words.
std::atomic_ref<uint32_t> useCountOf(uint32_t& word) {
    return std::atomic_ref<uint32_t>(word);
}
std::atomic_ref<MeshVoxel*> voxelOf(MeshVoxel*& word) {
    return std::atomic_ref<MeshVoxel*>(word);
}

} // namespace

// Can be called again on an open file, since it closes first. After the stream is open, each
// failure closes it again, so no half-read table is left behind.
ErrorCode DefMeshFile::init(const char* path) {
    close();
    m_path = CharString(path);
    const char* name = orEmpty(path);
    ErrorCode e = m_stream.Open(path, KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0);
    if (e.isError()) {
        e.addError(kInitFunction, -1, "Cannot open input file \"%s\"!", name);
        return e;
    }
    e = readHeader(m_stream);
    if (e.isError()) {
        close();
        e.addError(kInitFunction, -2, "Error reading header of input file \"%s\"!", name);
        return e;
    }
    uint64_t tableOffset = 0;
    e = readTableOffsetAndSeekTo(m_stream, tableOffset);
    if (e.isError()) {
        close();
        e.addError(kInitFunction, -3, "Error reading table offset of input file \"%s\"!", name);
        return e;
    }
    if (readTableWhole()) {
        m_currentFrame = 0;
        return e;
    }
    for (;;) {
        uint32_t count = 0;
        e = readFrameCount(m_stream, count);
        if (e.isError()) {
            // A read that fails after at least one frame is taken as the end of the table, so a
            // file may stop without a zero count. With no frame read yet it is an error.
            if (!m_frames.empty()) {
                e = ErrorCode();
                break;
            }
            close();
            e.addError(kInitFunction, -4, "No frame information in input file \"%s\"!", name);
            return e;
        }
        if (count == 0) {
            break;
        }
        // The count is checked against the frame limit and the bytes left before anything is
        // allocated from it.
        std::unique_ptr<Frame> frame;
        try {
            frame = std::make_unique<Frame>();
        } catch (const std::bad_alloc&) {
            close();
            return ErrorCode(kInitFunction, -5,
                             "Memory allocation failed for input file \"%s\" with %u number of "
                             "voxels!",
                             name, count);
        }
        // The callback needs the frame while the unique_ptr still owns it; ownership moves into
        // m_frames after the read has succeeded.
        Frame* f = frame.get();
        e = readFrameRecordBytes(m_stream, count, name, [f](size_t bytes) {
            return f->table = allocateTable(f->tableBlock, bytes);
        });
        if (e.isError()) {
            close();
            return e;
        }
        frame->count = int(count);
        try {
            m_frames.push_back(std::move(frame));
        } catch (...) {
            close();
            return ErrorCode(kInitFunction, -5,
                             "Memory allocation failed for input file \"%s\" with %u number of "
                             "voxels!",
                             name, count);
        }
        m_currentFrame = int(m_frames.size()) - 1;
    }
    m_currentFrame = 0;
    return e;
}

// Frees loaded voxels even when callers still hold uses, so pointers handed out earlier are dead
// afterwards. m_anyLoaded spares the walk over the records when no voxel was ever loaded.
void DefMeshFile::close() {
    const bool anyLoaded = m_anyLoaded.load(std::memory_order_acquire);
    for (auto& frame : m_frames) {
        RecordState* states = frame->statesIfMade();
        for (int i = 0; anyLoaded && states && i < frame->count; ++i) {
            RecordState& r = states[i];
            if (useCountOf(r.count).load(std::memory_order_acquire) & VoxelInfo::kLoaded) {
                MeshVoxel* v = voxelOf(r.voxel).load(std::memory_order_acquire);
                if (v) {
                    v->freeData();
                    delete v;
                }
            }
        }
    }
    m_frames.clear();
    m_tableBlock.reset();
    m_anyLoaded.store(false, std::memory_order_relaxed);
    m_stream.Close();
}

// The sets come from the preview voxel of the current frame, so a change of frame has to drop
// them; the next getSetValue reads them again.
void DefMeshFile::clearSets() {
    m_sets.clear();
    m_setValues.init(10, 0.8f, 0.25f);
    m_setsLoaded.store(false, std::memory_order_release);
}

// Wraps the time into the range of frames and splits it into a frame and a fraction. With 4
// frames, 9.25 gives frame 1 and 0.25, and -0.5 gives frame 3 and 0.5. An infinite or NaN time
// gives frame 0 and no fraction.
void DefMeshFile::setCurrentFrame(float t) {
    clearSets();
    const int n = int(m_frames.size());
    if (n == 0) {
        return;
    }
    int index = 0;
    float fraction = 0.0f;
    if (std::isfinite(t)) {
        float x = std::fmod(t, float(n));
        if (x < 0.0f) {
            // With 4 frames, -1e-9 plus 4 rounds to exactly 4.0, an index past the end, which the
            // check below catches.
            x += float(n);
        }
        const float whole = std::floor(x);
        index = int(whole);
        fraction = x - whole;
        // Rounding can bring the remainder to n itself.
        if (index < 0 || index >= n || !(fraction >= 0.0f && fraction < 1.0f)) {
            index = 0;
            fraction = 0.0f;
        }
    }
    m_currentFrame = index;
    // Read when a voxel is loaded; one that is already loaded keeps the fraction it was loaded
    // with.
    m_frameFraction = fraction;
}

// The common range check of the index-taking methods: null when no frame is current or the index
// is outside it. Index 0 thus asks whether the current frame has any records.
DefMeshFile::Frame* DefMeshFile::currentFrame(int index) {
    if (m_currentFrame < 0 || size_t(m_currentFrame) >= m_frames.size()) {
        return nullptr;
    }
    Frame& f = *m_frames[size_t(m_currentFrame)];
    return index >= 0 && index < f.count ? &f : nullptr;
}

// A snapshot that does not create the state block; for a frame without one, the detail, count and
// voxel keep their VoxelInfo defaults. Count and voxel are read one after the other, so with other
// threads at work they may belong to different moments.
std::optional<VoxelInfo> DefMeshFile::record(int index) const {
    Frame* f = const_cast<DefMeshFile*>(this)->currentFrame(index);
    if (!f) {
        return std::nullopt;
    }
    VoxelInfo info;
    info.offset = f->offset(index);
    info.box = f->box(index);
    info.flags = f->flags(index);
    if (RecordState* states = f->statesIfMade()) {
        RecordState& state = states[index];
        info.detail = state.detail;
        info.useCount = useCountOf(state.count).load(std::memory_order_acquire);
        info.voxel = voxelOf(state.voxel).load(std::memory_order_acquire);
    }
    return info;
}

int DefMeshFile::getNumVoxels() {
    if (m_currentFrame < 0 || size_t(m_currentFrame) >= m_frames.size()) {
        return 0;
    }
    return m_frames[size_t(m_currentFrame)]->count;
}

Box DefMeshFile::getVoxelBBoxAt(Box& out, int index, int) {
    const Frame* f = currentFrame(index);
    out = f ? f->box(index) : Box();
    return out;
}

Box DefMeshFile::getVoxelBBox(Box& out, int index) {
    return getVoxelBBoxAt(out, index, 0);
}

uint32_t DefMeshFile::getVoxelFlags(int index) {
    const Frame* f = currentFrame(index);
    return f ? f->flags(index) : 0;
}

MeshVoxel* DefMeshFile::getVoxelAtSample(int index, int sample, uint64_t* memory,
                                         const VoxelLoadRequest* request) {
    ErrorCode error;
    MeshVoxel* v = getVoxel(index, sample, memory, request, error);
    // The error goes to the sink if there is one; otherwise the null result is all the caller
    // learns.
    if (error.isError() && m_errorSink) {
        m_errorSink->reportError(error);
    }
    return v;
}

MeshVoxel* DefMeshFile::getVoxelWithRequest(int index, uint64_t* memory,
                                            const VoxelLoadRequest* request) {
    return getVoxelAtSample(index, 0, memory, request);
}

MeshVoxel* DefMeshFile::getVoxelByIndex(int index, uint64_t* memory) {
    return getVoxelWithRequest(index, memory, nullptr);
}

// Takes back the use that a failed getVoxel added. The loop stops at zero uses, because a further
// decrement would borrow from the loaded bit. It leaves the voxel alone, as another thread may
// have loaded it meanwhile.
void DefMeshFile::giveBackUse(RecordState& state) {
    std::atomic_ref<uint32_t> count = useCountOf(state.count);
    uint32_t c = count.load(std::memory_order_acquire);
    do {
        if ((c & ~VoxelInfo::kLoaded) == 0) {
            return;
        }
    } while (!count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire));
}

// Counts the use first and looks at the loaded bit second. If the bit is set, the voxel is
// returned without a lock; if not, one thread loads it under m_fileLock, which also guards the
// shared stream position. The count goes from 0 to 1, then to kLoaded + 1 after the load, and to
// kLoaded + 2 with a second user.
MeshVoxel* DefMeshFile::getVoxel(int index, int sample, uint64_t* memory,
                                 const VoxelLoadRequest* request, ErrorCode& error) {
    error = ErrorCode();
    Frame* f = currentFrame(index);
    if (!f) {
        return nullptr;
    }
    RecordState* states = statesOf(*f);
    if (!states) {
        error = ErrorCode(kGetFunction, -1, "Memory allocation failure");
        error.addError(kGetFunction, -1, "Error loading voxel %d for mesh file \"%s\"", index,
                       m_path.c_str());
        return nullptr;
    }
    RecordState& r = states[index];
    std::atomic_ref<uint32_t> useCount = useCountOf(r.count);
    std::atomic_ref<MeshVoxel*> loaded = voxelOf(r.voxel);
    // The use must be added before the bit is trusted: it makes the final swap in releaseRecord
    // fail, so the voxel cannot be freed between the test and the return.
    if (useCount.fetch_add(1, std::memory_order_acq_rel) & VoxelInfo::kLoaded) {
        // The figure is the memory this call added, which is nothing for a voxel already there.
        if (memory) {
            *memory = 0;
        }
        return loaded.load(std::memory_order_acquire);
    }
    MeshVoxel* result = nullptr;
    uint64_t added = 0;
    {
        CriticalSectionLock hold(m_fileLock);
        // Another thread may have finished the load while this one waited for the lock.
        if (useCount.load(std::memory_order_acquire) & VoxelInfo::kLoaded) {
            result = loaded.load(std::memory_order_acquire);
        } else {
            std::unique_ptr<MeshVoxel> v;
            try {
                const uint64_t offset = f->offset(index);
                // Seek takes a signed position, so a larger offset would turn negative.
                if (offset > uint64_t(INT64_MAX)) {
                    error = ErrorCode(kGetFunction, -1, "Voxel offset %llu is out of range",
                                      (unsigned long long)offset);
                } else {
                    error = m_stream.Seek(int64_t(offset));
                }
                if (error.isSuccess()) {
                    v = std::make_unique<MeshVoxel>();
                    // releaseVoxel finds the record again through these two indices, even after
                    // the current frame has changed.
                    v->frameIndex = m_currentFrame;
                    v->voxelIndex = index;
                    v->detail = r.detail;
                    v->setUserData(m_userPointer);
                    // The request shapes this first load alone; later gets share the result until
                    // it is released, whatever request they bring.
                    v->loadRequest = request;
                    error = v->load(m_stream, m_frameFraction, m_decodeSwitch, m_levelQuality,
                                    m_decoderFlag);
                }
                if (error.isSuccess()) {
                    if (f->flags(index) & kVoxelPreview) {
                        applyPreviewMasks(v.get(), m_faceMask, m_strandMask, m_particleMask);
                    }
                    added = v->getMemoryUsage();
                    result = v.release();
                    m_anyLoaded.store(true, std::memory_order_relaxed);
                    // The pointer goes in before the bit, since a thread that sees the bit reads
                    // the pointer without the lock.
                    loaded.store(result, std::memory_order_release);
                    useCount.fetch_or(VoxelInfo::kLoaded, std::memory_order_release);
                }
            } catch (const ExceptionMsg& failure) {
                error = makeErrorCode(kGetFunction, -1, "%s", failure.getMessage());
            } catch (const std::bad_alloc&) {
                error = ErrorCode(kGetFunction, -1, "Memory allocation failure");
            }
        }
    }
    if (!result) {
        // With the use returned and the bit still clear, a later get tries the load afresh.
        giveBackUse(r);
        if (error.isSuccess()) {
            error = ErrorCode(kGetFunction, -1, "The voxel could not be loaded");
        }
        error.addError(kGetFunction, error.getCode(), "Error loading voxel %d for mesh file \"%s\"",
                       index, m_path.c_str());
        return nullptr;
    }
    if (memory) {
        *memory = added;
    }
    return result;
}

// Drops one use and frees the voxel when it was the last. The memory figure is what this call
// freed, and 0 when others still use the voxel.
void DefMeshFile::releaseRecord(RecordState& state, uint64_t* memory) {
    if (memory) {
        *memory = 0;
    }
    std::atomic_ref<uint32_t> useCount = useCountOf(state.count);
    uint32_t c = useCount.load(std::memory_order_acquire);
    do {
        if ((c & ~VoxelInfo::kLoaded) == 0) {
            return; // no outstanding use: a double release changes nothing
        }
    } while (!useCount.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire));
    // c is the count before the decrement: from kLoaded + 2 one user remains and the call ends
    // here, from kLoaded + 1 none does.
    if (c - 1 != VoxelInfo::kLoaded) {
        return;
    }
    // The voxel this release saw: once the swap wins, another thread may load a new one into
    // the record.
    MeshVoxel* v = voxelOf(state.voxel).load(std::memory_order_acquire);
    uint32_t expected = VoxelInfo::kLoaded;
    // Of several threads that get here, one wins the swap from kLoaded to 0. If a getVoxel has
    // added a use in between, the count is kLoaded + 1, the swap fails and the voxel lives on.
    if (useCount.compare_exchange_strong(expected, 0, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        if (v) {
            // Measured before freeData, which takes away what is being measured.
            const uint64_t freed = v->getMemoryUsage();
            v->freeData();
            delete v;
            if (memory) {
                *memory = freed;
            }
        }
    }
}

// The index refers to the current frame. If that has changed since the get, use releaseVoxel,
// which goes by the frame stored in the voxel.
void DefMeshFile::releaseVoxelByIndex(int index, uint64_t* memory) {
    if (memory) {
        *memory = 0;
    }
    Frame* f = currentFrame(index);
    if (RecordState* states = f ? f->statesIfMade() : nullptr) {
        releaseRecord(states[index], memory);
    }
}

void DefMeshFile::releaseVoxel(MeshVoxel* voxel, uint64_t* memory) {
    if (memory) {
        *memory = 0;
    }
    if (!voxel || voxel->frameIndex < 0 || size_t(voxel->frameIndex) >= m_frames.size()) {
        return;
    }
    Frame& f = *m_frames[size_t(voxel->frameIndex)];
    if (voxel->voxelIndex < 0 || voxel->voxelIndex >= f.count) {
        return;
    }
    RecordState* states = f.statesIfMade();
    if (!states) {
        return; // nothing of this frame was loaded
    }
    RecordState& r = states[voxel->voxelIndex];
    if (voxelOf(r.voxel).load(std::memory_order_acquire) != voxel) {
        return; // not the voxel this record holds
    }
    releaseRecord(r, memory);
}

// Searches from the end, so the last voxel with the preview flag wins. The result carries a use
// that the caller has to release; null means none is flagged or its load failed.
MeshVoxel* DefMeshFile::findPreviewVoxel() {
    for (int i = getNumVoxels() - 1; i >= 0; --i) {
        if (getVoxelFlags(i) & kVoxelPreview) {
            return getVoxelByIndex(i, nullptr);
        }
    }
    return nullptr;
}

void DefMeshFile::exchangeSettings(MeshFileSettings* record) {
    if (!record || !record->output) {
        return;
    }
    MeshVoxel* preview = findPreviewVoxel();
    if (!preview) {
        return;
    }
    const MeshChannel* c = preview->getLaidOutChannel(kChannelPreviewValue);
    // getLaidOutChannel has checked that an element is 4 bytes, so one element is enough for the
    // copy. Without one, the output keeps its old value.
    if (c && c->elementCount > 0) {
        std::memcpy(record->output, c->data, 4);
    }
    releaseVoxel(preview, nullptr);
}

// Loads the sets on the first call and answers from the table afterwards. The lock order is
// m_setsLock, then m_fileLock inside findPreviewVoxel, so code that holds m_fileLock must not call
// this. An unknown id gives a default SetEntry.
SetEntry DefMeshFile::getSetValue(int, int id) {
    if (!m_setsLoaded.load(std::memory_order_acquire)) {
        CriticalSectionLock hold(m_setsLock);
        if (!m_setsLoaded.load(std::memory_order_acquire)) {
            if (m_resolver) {
                if (MeshVoxel* preview = findPreviewVoxel()) {
                    const MeshChannel* names = preview->getChannel(kChannelNameTable);
                    if (names && names->data) {
                        m_sets.deserialize(names->data, names->dataSize());
                        m_setValues.init(10, 0.8f, 0.25f);
                        m_sets.forEachId([this](int setId, const CharString& name) {
                            m_setValues[setId] = m_resolver->resolve(name).value;
                        });
                    }
                    releaseVoxel(preview, nullptr);
                }
            }
            // Set even when there was no resolver, preview or name table, so the search is not
            // repeated on each call; clearSets allows a new attempt.
            m_setsLoaded.store(true, std::memory_order_release);
        }
    }
    SetEntry result;
    if (m_resolver && m_setValues.count()) {
        if (const int* value = m_setValues.lookup(id)) {
            result.value = *value;
        }
    }
    return result;
}

// Evaluates the provider at the box centres of the current frame and stores the results for later
// loads. Voxels already loaded keep their detail, and other frames are not touched.
void DefMeshFile::setDetailProvider(DetailProvider* provider) {
    if (!m_frames.empty() && provider) {
        Frame* f = currentFrame(0);
        RecordState* states = f ? statesOf(*f) : nullptr;
        for (int i = 0; i < getNumVoxels(); ++i) {
            const float detail = provider->evaluate(f->box(i).centre());
            // Without memory for the states a later get fails on its own.
            if (states) {
                states[i].detail = detail;
            }
        }
    }
    m_detailProvider = provider;
}

// A set bit shows a voxel and a clear bit hides it: bits 1, 0, 1 hide voxel 1 of three. A mask
// shorter than the frame is ignored as a whole; spare bits do no harm.
void DefMeshFile::setVisibilityMask(const BitArray& mask) {
    const int n = getNumVoxels();
    if (n == 0 || mask.bitCount() < uint32_t(n)) {
        return;
    }
    Frame* f = currentFrame(0);
    for (int i = 0; i < n; ++i) {
        const uint32_t flags = f->flags(i);
        f->setFlags(i, mask.get(uint32_t(i)) ? (flags & ~kVoxelHidden) : (flags | kVoxelHidden));
    }
}

void DefMeshFile::appendIndexMap(const Table<int, 100>& indices) {
    for (int v : indices) {
        m_indexMap.append(v);
    }
}

// An empty map leaves the index as it is. With a map of 5 and 7, index 1 gives 7, while 2 and -1
// give 0.
int DefMeshFile::mapIndex(int index) {
    if (m_indexMap.count() == 0) {
        return index;
    }
    return index >= 0 && index < m_indexMap.count() ? m_indexMap[index] : 0;
}

SetEntry DefMeshFile::getSetEntry(SetEntry& out, int index) {
    out = index >= 0 && index < m_setEntries.count() ? m_setEntries[index] : SetEntry();
    return out;
}

void DefMeshFile::appendSetEntries(const Table<SetEntry, 100>& entries) {
    for (const SetEntry& e : entries) {
        m_setEntries.append(e);
    }
}

// ---------------------------------------------------------------- UnreadableAlembicMeshFile

Box UnreadableAlembicMeshFile::getVoxelBBox(Box& out, int) {
    out = Box();
    return out;
}

// Both forms of init return this error, so a caller gets a reader object and then a reason, not a
// bare null from createMeshFile.
ErrorCode UnreadableAlembicMeshFile::init(const Table<CharString>& paths, const char*) {
    return ErrorCode("AlembicMeshFile::init", -1,
                     "Alembic archives cannot be read: this build has no Alembic reader");
}

ErrorCode UnreadableAlembicMeshFile::init(const char* path) {
    return init(Table<CharString>(), path);
}

// -------------------------------------------------------------------------------- helpers

namespace {
std::atomic<AlembicMeshFileFactory> g_alembicFactory{nullptr};
}

void setAlembicMeshFileFactory(AlembicMeshFileFactory factory) {
    g_alembicFactory = factory;
}

// Picks the reader by extension without opening the file; the caller still has to call init and
// owns the result. The comparison ignores case, so "a.ABC" goes to the Alembic side, and a path
// with no extension gets a DefMeshFile.
MeshFile* createMeshFile(const char* path) {
    if (!path || !*path) {
        return nullptr;
    }
    const char* dot = std::strrchr(path, '.');
    if (dot) {
        char ext[16] = {};
        // At most 15 characters go into 16 zeroed bytes, so the text stays terminated, and a
        // longer extension cut here still cannot equal "abc".
        std::strncpy(ext, dot + 1, 15);
        if (!strcasecmp(ext, "abc")) {
            // Read once, so that the test and the call use the same pointer even if the factory is
            // replaced meanwhile.
            const AlembicMeshFileFactory factory = g_alembicFactory;
            return factory ? factory() : new UnreadableAlembicMeshFile;
        }
    }
    return new DefMeshFile;
}

// Swaps a voxel that refers to another for its target, and follows one step, not a chain. Without
// a reference it returns true and leaves the voxel and the memory figure alone. If the target
// fails to load, the voxel becomes null and the old one has already been released.
bool resolveVoxelReference(MeshInterface* source, MeshVoxel*& voxel, uint64_t* memory,
                           const VoxelLoadRequest* request) {
    if (!source || !voxel) {
        return false;
    }
    const MeshChannel* c = voxel->getLaidOutChannel(kChannelVoxelReference);
    if (!c || c->elementCount == 0) {
        return true;
    }
    int32_t target = 0;
    std::memcpy(&target, c->data, 4);
    // Taken before the release, which may free the voxel together with the channel read above.
    const uint32_t sample = voxel->sample;
    uint64_t freed = 0;
    source->releaseVoxel(voxel, &freed);
    voxel = source->getVoxelAtSample(target, int(sample), memory, request);
    return voxel != nullptr;
}

} // namespace KUtils
