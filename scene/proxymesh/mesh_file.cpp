#include "scene/proxymesh/mesh_file.h"

#include "core/exception_msg.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <strings.h>
#include <type_traits>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace KUtils {

namespace {

const char kInitFunction[] = "DefMeshFile::init";
const char kGetFunction[] = "DefMeshFile::getVoxel";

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

MeshVoxel* MeshInterface::getVoxelWithRequest(int index, uint64_t* memory,
                                              const VoxelLoadRequest*) {
    return getVoxelByIndex(index, memory);
}

void MeshInterface::releaseVoxelByIndex(int, uint64_t*) {}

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

// Filling a fresh block with millions of records is bound by page faults: one large page takes
// one fault where 4 KiB pages take 512. A block of two large pages or more therefore starts on a
// large-page boundary (the space skipped is never touched) and is advised to use them.
constexpr size_t kLargePage = size_t(2) << 20;

void DefMeshFile::allocateRecords(Frame& frame, size_t count) {
    const size_t bytes = count * sizeof(VoxelInfo);
#ifdef __linux__
    if (bytes >= 2 * kLargePage) {
        frame.block.reset(::operator new(bytes + kLargePage));
        const uintptr_t start = (reinterpret_cast<uintptr_t>(frame.block.get()) + kLargePage - 1) &
                                ~uintptr_t(kLargePage - 1);
        madvise(reinterpret_cast<void*>(start), bytes & ~(kLargePage - 1), MADV_HUGEPAGE);
        frame.records = reinterpret_cast<VoxelInfo*>(start);
        return;
    }
#endif
    frame.block.reset(::operator new(bytes));
    frame.records = static_cast<VoxelInfo*>(frame.block.get());
}

// Frames free their records' block without running destructors.
static_assert(std::is_trivially_destructible_v<VoxelInfo>);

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
    std::vector<unsigned char> raw;
    for (;;) {
        uint32_t count = 0;
        e = readFrameCount(m_stream, count);
        if (e.isError()) {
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
        e = readFrameRecordBytes(m_stream, count, name, raw);
        if (e.isError()) {
            close();
            return e;
        }
        try {
            auto frame = std::make_unique<Frame>();
            allocateRecords(*frame, count);
            VoxelInfo* records = frame->records;
            for (uint32_t i = 0; i < count; ++i) {
                VoxelInfo* r = new (records + i) VoxelInfo;
                const unsigned char* bytes = raw.data() + size_t(i) * kVoxelRecordSize;
                std::memcpy(&r->offset, bytes, 8);
                std::memcpy(r->box.min, bytes + 8, 12);
                std::memcpy(r->box.max, bytes + 20, 12);
                std::memcpy(&r->flags, bytes + 32, 4);
            }
            frame->count = int(count);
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

void DefMeshFile::close() {
    const bool anyLoaded = m_anyLoaded.load(std::memory_order_acquire);
    for (auto& frame : m_frames) {
        for (int i = 0; anyLoaded && i < frame->count; ++i) {
            VoxelInfo* r = frame->records + i;
            if (r->useCount.load(std::memory_order_acquire) & VoxelInfo::kLoaded) {
                MeshVoxel* v = r->voxel.load(std::memory_order_acquire);
                if (v) {
                    v->freeData();
                    delete v;
                }
            }
        }
    }
    m_frames.clear();
    m_anyLoaded.store(false, std::memory_order_relaxed);
    m_stream.Close();
}

void DefMeshFile::clearSets() {
    m_sets.clear();
    m_setValues.init(10, 0.8f, 0.25f);
    m_setsLoaded.store(false, std::memory_order_release);
}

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
    m_frameFraction = fraction;
}

VoxelInfo* DefMeshFile::currentRecord(int index) {
    if (m_currentFrame < 0 || size_t(m_currentFrame) >= m_frames.size()) {
        return nullptr;
    }
    Frame& f = *m_frames[size_t(m_currentFrame)];
    return index >= 0 && index < f.count ? f.records + index : nullptr;
}

const VoxelInfo* DefMeshFile::record(int index) const {
    return const_cast<DefMeshFile*>(this)->currentRecord(index);
}

int DefMeshFile::getNumVoxels() {
    if (m_currentFrame < 0 || size_t(m_currentFrame) >= m_frames.size()) {
        return 0;
    }
    return m_frames[size_t(m_currentFrame)]->count;
}

Box DefMeshFile::getVoxelBBoxAt(Box& out, int index, int) {
    const VoxelInfo* r = currentRecord(index);
    out = r ? r->box : Box();
    return out;
}

Box DefMeshFile::getVoxelBBox(Box& out, int index) {
    return getVoxelBBoxAt(out, index, 0);
}

uint32_t DefMeshFile::getVoxelFlags(int index) {
    const VoxelInfo* r = currentRecord(index);
    return r ? r->flags : 0;
}

MeshVoxel* DefMeshFile::getVoxelAtSample(int index, int sample, uint64_t* memory,
                                         const VoxelLoadRequest* request) {
    ErrorCode error;
    MeshVoxel* v = getVoxel(index, sample, memory, request, error);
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

void DefMeshFile::giveBackUse(VoxelInfo& r) {
    uint32_t c = r.useCount.load(std::memory_order_acquire);
    do {
        if ((c & ~VoxelInfo::kLoaded) == 0) {
            return;
        }
    } while (!r.useCount.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
}

MeshVoxel* DefMeshFile::getVoxel(int index, int sample, uint64_t* memory,
                                 const VoxelLoadRequest* request, ErrorCode& error) {
    error = ErrorCode();
    VoxelInfo* r = currentRecord(index);
    if (!r) {
        return nullptr;
    }
    if (r->useCount.fetch_add(1, std::memory_order_acq_rel) & VoxelInfo::kLoaded) {
        if (memory) {
            *memory = 0;
        }
        return r->voxel.load(std::memory_order_acquire);
    }
    MeshVoxel* result = nullptr;
    uint64_t added = 0;
    {
        CriticalSectionLock hold(m_fileLock);
        if (r->useCount.load(std::memory_order_acquire) & VoxelInfo::kLoaded) {
            result = r->voxel.load(std::memory_order_acquire);
        } else {
            std::unique_ptr<MeshVoxel> v;
            try {
                if (r->offset > uint64_t(INT64_MAX)) {
                    error = ErrorCode(kGetFunction, -1, "Voxel offset %llu is out of range",
                                      (unsigned long long)r->offset);
                } else {
                    error = m_stream.Seek(int64_t(r->offset));
                }
                if (error.isSuccess()) {
                    v = std::make_unique<MeshVoxel>();
                    v->frameIndex = m_currentFrame;
                    v->voxelIndex = index;
                    v->detail = r->detail;
                    v->setUserData(m_userPointer);
                    v->loadRequest = request;
                    error = v->load(m_stream, m_frameFraction, m_decodeSwitch, m_levelQuality,
                                    m_decoderFlag);
                }
                if (error.isSuccess()) {
                    if (r->flags & kVoxelPreview) {
                        applyPreviewMasks(v.get(), m_faceMask, m_strandMask, m_particleMask);
                    }
                    added = v->getMemoryUsage();
                    result = v.release();
                    m_anyLoaded.store(true, std::memory_order_relaxed);
                    r->voxel.store(result, std::memory_order_release);
                    r->useCount.fetch_or(VoxelInfo::kLoaded, std::memory_order_release);
                }
            } catch (const ExceptionMsg& failure) {
                error = makeErrorCode(kGetFunction, -1, "%s", failure.getMessage());
            } catch (const std::bad_alloc&) {
                error = ErrorCode(kGetFunction, -1, "Memory allocation failure");
            }
        }
    }
    if (!result) {
        giveBackUse(*r);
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

void DefMeshFile::releaseRecord(VoxelInfo& r, uint64_t* memory) {
    if (memory) {
        *memory = 0;
    }
    uint32_t c = r.useCount.load(std::memory_order_acquire);
    do {
        if ((c & ~VoxelInfo::kLoaded) == 0) {
            return; // no outstanding use: a double release changes nothing
        }
    } while (!r.useCount.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
    if (c - 1 != VoxelInfo::kLoaded) {
        return;
    }
    // The voxel this release saw: once the swap wins, another thread may load a new one into
    // the record.
    MeshVoxel* v = r.voxel.load(std::memory_order_acquire);
    uint32_t expected = VoxelInfo::kLoaded;
    if (r.useCount.compare_exchange_strong(expected, 0, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        if (v) {
            const uint64_t freed = v->getMemoryUsage();
            v->freeData();
            delete v;
            if (memory) {
                *memory = freed;
            }
        }
    }
}

void DefMeshFile::releaseVoxelByIndex(int index, uint64_t* memory) {
    if (memory) {
        *memory = 0;
    }
    if (VoxelInfo* r = currentRecord(index)) {
        releaseRecord(*r, memory);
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
    VoxelInfo& r = f.records[voxel->voxelIndex];
    if (r.voxel.load(std::memory_order_acquire) != voxel) {
        return; // not the voxel this record holds
    }
    releaseRecord(r, memory);
}

MeshVoxel* DefMeshFile::findPreviewVoxel() {
    for (int i = getNumVoxels() - 1; i >= 0; --i) {
        if (currentRecord(i)->flags & kVoxelPreview) {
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
    if (c && c->elementCount > 0) {
        std::memcpy(record->output, c->data, 4);
    }
    releaseVoxel(preview, nullptr);
}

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

void DefMeshFile::setDetailProvider(DetailProvider* provider) {
    if (!m_frames.empty() && provider) {
        for (int i = 0; i < getNumVoxels(); ++i) {
            VoxelInfo* r = currentRecord(i);
            r->detail = provider->evaluate(r->box.centre());
        }
    }
    m_detailProvider = provider;
}

void DefMeshFile::setVisibilityMask(const BitArray& mask) {
    const int n = getNumVoxels();
    if (n == 0 || mask.bitCount() < uint32_t(n)) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        VoxelInfo* r = currentRecord(i);
        r->flags = mask.get(uint32_t(i)) ? (r->flags & ~kVoxelHidden) : (r->flags | kVoxelHidden);
    }
}

void DefMeshFile::appendIndexMap(const Table<int, 100>& indices) {
    for (int v : indices) {
        m_indexMap.append(v);
    }
}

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

MeshFile* createMeshFile(const char* path) {
    if (!path || !*path) {
        return nullptr;
    }
    const char* dot = std::strrchr(path, '.');
    if (dot) {
        char ext[16] = {};
        std::strncpy(ext, dot + 1, 15);
        if (!strcasecmp(ext, "abc")) {
            const AlembicMeshFileFactory factory = g_alembicFactory;
            return factory ? factory() : new UnreadableAlembicMeshFile;
        }
    }
    return new DefMeshFile;
}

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
    const uint32_t sample = voxel->sample;
    uint64_t freed = 0;
    source->releaseVoxel(voxel, &freed);
    voxel = source->getVoxelAtSample(target, int(sample), memory, request);
    return voxel != nullptr;
}

} // namespace KUtils
