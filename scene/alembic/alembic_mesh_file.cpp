/*
 * Opens Alembic archives as a list of voxel sources, one per mesh, curve or point object, and
 * builds, caches and frees their proxy geometry on request. init() drives the opening: it walks
 * the objects into m_sources, may sort them, appends a preview source, then gives out ids, channel
 * numbers and set names, an order in which later steps use earlier results. Afterwards
 * getVoxelAtSample() builds a voxel under the build lock and counts references in its cache entry,
 * and releaseVoxel() deletes it at the last reference. The preview source re-enters the same calls
 * for the other sources and thins what they return.
 */
#include "scene/alembic/alembic_mesh_file.h"

#include "core/debug_print.h"
#include "core/exception_msg.h"
#include "core/text_encoding.h"
#include "platform/kova/valloc.h"
#include "scene/alembic/alembic_hair.h"
#include "scene/alembic/alembic_mesh.h"
#include "scene/alembic/build_helpers.h"
#include "scene/alembic/visibility.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

namespace KUtils {

using namespace Alembic::AbcGeom;
using Alembic::AbcCoreFactory::IFactory;
using buildDetail::Chan;
using buildDetail::ChannelList;

namespace {

constexpr const char* kInitFunction = "AlembicMeshFile::init()";
// A sample count from 1 to this value, 2147483646, gives an object a source; with a count outside
// that range createSource() leaves the object out.
constexpr int64_t kMaxSamples = 0x7ffffffe;

// The source index fills the high 32 bits and the sample key the low ones, so index 2 with key 5
// gives 0x0000000200000005 and no two pairs collide.
uint64_t cacheKey(int index, uint32_t key) {
    return uint64_t(uint32_t(index)) << 32 | key;
}

// Null names first, then bytes compared as signed values.
bool pathBefore(const CharString& a, const CharString& b) {
    // Testing b first makes two null names compare as not before each other, which std::sort needs
    // from a strict ordering.
    if (!b.ptr()) {
        return false;
    }
    if (!a.ptr()) {
        return true;
    }
    const auto* x = reinterpret_cast<const signed char*>(a.ptr());
    const auto* y = reinterpret_cast<const signed char*>(b.ptr());
    // Stops at the first difference or at the end of a. A name sorts before its own extension,
    // "/a" before "/a/b", because 0 is less than '/'; a byte from 0x80 up is negative here and
    // sorts before the terminator.
    while (*x && *x == *y) {
        ++x;
        ++y;
    }
    return *x < *y;
}

// Strict matching asks for the full schema title. These are the four kinds that createSource() can
// turn into a source, so a kind added there has to be added here to be found by object path.
bool isGeometry(const MetaData& md) {
    return IPolyMesh::matches(md, kStrictMatching) || ISubD::matches(md, kStrictMatching) ||
           ICurves::matches(md, kStrictMatching) || IPoints::matches(md, kStrictMatching);
}

// A null list and an empty one both give an empty array, so callers can hand over materialPaths()
// without a test.
PtrArray<CharString> pathList(const MaterialPaths& paths) {
    if (!paths || paths->empty()) {
        return PtrArray<CharString>();
    }
    PtrArray<CharString> list = PtrArray<CharString>::make(int(paths->size()));
    for (size_t i = 0; i < paths->size(); ++i) {
        list[int(i)] = (*paths)[i];
    }
    return list;
}

// Serializes twice: the call with a null buffer measures the block, the second fills it. The
// channel is one element of that many bytes, so the sets must not change between the two calls.
void addBlockChannel(ChannelList& channels, uint16_t id, uint32_t flags, MeshSetList& sets) {
    uint32_t size = 0;
    sets.serialize(nullptr, size);
    Chan c;
    c.c.init(size, 1, id, 0, flags, true);
    sets.serialize(c.c.data, size);
    channels.add(c);
}

} // namespace

// Brings paths to one spelling, so that registry keys and a requested object path can be compared
// as text. For example "a\b//c/" becomes "a/b//c/", then "a/b/c/" and at last "/a/b/c". Null is
// treated as an empty path.
CharString normalizeObjectPath(const char* path) {
    std::string in(path ? path : "");
    std::replace(in.begin(), in.end(), '\\', '/');
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        // The first character stands apart from a run of '/' after it.
        if (i > 1 && in[i] == '/' && in[i - 1] == '/') {
            continue;
        }
        out += in[i];
    }
    if (out.empty() || out[0] != '/') {
        out.insert(out.begin(), '/');
    }
    // An empty path or a lone "/" is reduced to the empty string here, since the slash just
    // ensured at the front is also the last character.
    if (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    return CharString(out.c_str());
}

// The factory hands out a new, unopened object on the heap; it has no sources until init() has run
// on it.
void registerAlembicMeshFiles() {
    setAlembicMeshFileFactory([]() -> MeshFile* { return new AlembicMeshFile(); });
}

// --------------------------------------------------------------------------------- preview

AlembicPreview::AlembicPreview(AlembicMeshFile* file)
    : AlembicVoxel(&file->record()), m_meshFile(file) {}

// The union of the boxes of the geometry sources. Visibility is not tested here, so the hidden bit
// alone does not take a source out of this loop.
void AlembicPreview::getBBox(Box& out, double time, float interval) {
    Box box;
    for (int i = 0; i < m_meshFile->getNumVoxels(); ++i) {
        AlembicVoxel* s = m_meshFile->source(i);
        // Leaving itself out keeps the preview from asking for its own box, which would come
        // straight back to this method.
        if (s && s != this && (s->getKindFlags() & kSourceAnyGeometry) != 0) {
            // A source that cannot be read adds nothing; the others still count.
            Box b;
            if (m_meshFile->sourceBBox(*s, b, time, interval)) {
                box.add(b);
            }
        }
    }
    out = box;
}

// The interval is dropped: the preview shows one moment and has no motion of its own.
MeshVoxel* AlembicPreview::buildVoxel(int32_t voxelIndex, double time, float interval) {
    return m_meshFile->buildPreviewVoxel(voxelIndex, time);
}

// ------------------------------------------------------------------------------ mesh file

template <class F>
bool AlembicMeshFile::guardedRead(F&& f) noexcept {
    // Runs f and turns a failure into false plus a noted reason. f may throw just these two kinds,
    // because the function is noexcept and any other type would end in std::terminate. What f
    // wrote before throwing stays as it is, so callers must reset it or assign only at the end.
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        noteReadFailure(e.what());
    } catch (const ExceptionMsg& e) {
        noteReadFailure(e.getMessage());
    }
    return false;
}

// Keeps the first reason until freeData() clears it; later failures are often consequences and
// would hide the cause. The lock is needed because boxes and builds may fail on different threads.
void AlembicMeshFile::noteReadFailure(const char* reason) noexcept {
    std::lock_guard<std::mutex> hold(m_failureLock);
    if (m_readFailure.empty()) {
        try {
            m_readFailure = reason && *reason ? reason : "unknown failure";
        } catch (...) {
            // Out of memory for the text as well: the empty answer is all that is left.
        }
    }
}

// Returns a copy made under the lock, so the caller's text cannot change while another thread
// notes a failure.
std::string AlembicMeshFile::readFailure() const {
    std::lock_guard<std::mutex> hold(m_failureLock);
    return m_readFailure;
}

// The guarded form of a source's getBBox(): true with the box, or false with a default box, and no
// exception in either case.
bool AlembicMeshFile::sourceBBox(AlembicVoxel& source, Box& out, double time,
                                 float interval) noexcept {
    out = Box();
    if (guardedRead([&] { source.getBBox(out, time, interval); })) {
        return true;
    }
    // A read that threw may already have added part of its points; the partial box must not reach
    // the caller.
    out = Box();
    return false;
}

AlembicMeshFile::AlembicMeshFile() = default;

AlembicMeshFile::~AlembicMeshFile() {
    freeData();
}

// Destroys the cache entries and the sources. Pointers handed out by findEntry() end here, so no
// other thread may be getting or releasing a voxel. The settings and counters in m_record are left
// as they are.
void AlembicMeshFile::freeData() {
    {
        // The inner scope gives this lock back before the failure lock is taken, so the two are
        // not held together.
        WriteLockScope hold(m_cacheLock);
        m_cache.clear();
    }
    m_firstKey.clear();
    m_sources.clear();
    std::lock_guard<std::mutex> hold(m_failureLock);
    m_readFailure.clear();
}

// The time span in frames, rounded to the nearest, plus one because both ends count: 0 to 2
// seconds at 24 fps gives 48 + 1 = 49.
int AlembicMeshFile::getNumFrames() {
    const AlembicFileSettings& s = m_record.settings;
    const double frames = std::floor((s.endTime - s.startTime) * s.fps + 0.5) + 1.0;
    // Written as a negated comparison so that NaN, which fails every comparison, ends up here
    // along with a negative span.
    if (!(frames >= 0.0)) {
        return 0;
    }
    return frames > double(INT32_MAX) ? INT32_MAX : int(frames);
}

// Turns a sample key into a time and a shutter interval, both in seconds. With motion sampling the
// high 16 bits of the key hold the number of steps and the low 16 bits the step. Take 24 fps,
// duration 1, centre 0, frame 10, start 0 and key 0x00040002: step 2 of 4 lies 0.5 frames into a
// span starting at 9.5, so time is 10/24 and interval 1/96.
void AlembicMeshFile::timeOfKey(uint32_t key, double& time, float& interval) const {
    const AlembicFileSettings& s = m_record.settings;
    if (s.motionSampling != 0) {
        uint32_t n = key >> 16;
        // A key with no step count, such as 0, falls back to the setting, held to at least 1 so
        // that the divisions by n below stay defined.
        if (n == 0) {
            n = uint32_t(std::max(s.subSamples, 1));
        }
        const uint32_t k = key & 0xffffu;
        const float centred = s.motionCentre + s.currentFrame;
        const float offset = float(k) * s.motionDuration / float(n);
        time = s.startTime +
               ((double(centred) - double(s.motionDuration) * 0.5) + double(offset)) / s.fps;
        interval = s.motionDuration / (s.fps * float(n));
    } else {
        // Without motion sampling the key plays no part: each one maps to the current frame, with
        // one frame as interval. Frame 12 at 24 fps is 0.5 seconds after the start.
        interval = 1.0f / s.fps;
        time = s.startTime + double(interval * s.currentFrame);
    }
}

// An index without a source and a source that cannot be read both give the default box, in out as
// well as in the result.
Box AlembicMeshFile::getVoxelBBoxAt(Box& out, int index, int sample) {
    out = Box();
    AlembicVoxel* s = source(index);
    if (s) {
        double time = 0.0;
        float interval = 0.0f;
        timeOfKey(uint32_t(sample), time, interval);
        sourceBBox(*s, out, time, interval);
    }
    return out;
}

uint32_t AlembicMeshFile::getVoxelFlags(int index) {
    AlembicVoxel* s = source(index);
    return s ? s->getKindFlags() : 0;
}

// Hands out the voxel of one source at one key, built on first use, and takes a reference that
// releaseVoxel() gives back. The entry's state word holds the reference count together with the
// kBuilt bit, so one atomic operation sees both.
MeshVoxel* AlembicMeshFile::getVoxelAtSample(int index, int sample, uint64_t* memory,
                                             const VoxelLoadRequest* request) {
    AlembicVoxel* s = source(index);
    if (!s) {
        return nullptr;
    }
    const uint32_t key = uint32_t(sample);
    VoxelCacheEntry* entry = findEntry(index, key, true);
    // The reference is taken before looking at the bit. From here on a concurrent release can no
    // longer swap the state to 0, so a voxel seen as built stays alive.
    const uint32_t before = entry->state.fetch_add(1, std::memory_order_acq_rel);
    uint64_t built = 0;
    if ((before & VoxelCacheEntry::kBuilt) == 0) {
        // One lock serves the whole file object, so voxels are built one at a time. The preview's
        // build runs under it and calls this method again for other sources, so the same thread
        // must be able to enter it twice.
        CriticalSectionLock hold(m_buildLock);
        // Second look under the lock: another thread may have finished this voxel while we waited,
        // and building again would lose its pointer.
        if ((entry->state.load(std::memory_order_acquire) & VoxelCacheEntry::kBuilt) == 0) {
            double time = 0.0;
            float interval = 0.0f;
            timeOfKey(key, time, interval);
            // A build that throws counts as a null build: not retried until released.
            MeshVoxel* voxel = nullptr;
            guardedRead([&] { voxel = s->buildVoxel(index, time, interval); });
            if (voxel) {
                // releaseVoxel() finds the entry from the voxel's own index and key, so the key
                // must be stored before the voxel is handed out.
                voxel->sample = key;
                voxel->loadRequest = request;
                built = voxel->getMemoryUsage();
            }
            // The pointer goes in before the bit is set, so a thread that reads kBuilt also finds
            // the pointer in place.
            entry->voxel.store(voxel, std::memory_order_release);
            uint32_t state = entry->state.load(std::memory_order_relaxed);
            // Other threads may add references while the build runs; the retry loop sets the bit
            // on top of whatever count is there instead of overwriting it.
            while (!entry->state.compare_exchange_weak(state, state | VoxelCacheEntry::kBuilt,
                                                       std::memory_order_acq_rel)) {
            }
        }
    }
    // Reports the size to the one call that did the build and 0 to calls served from the cache, so
    // a caller adding up the numbers counts a voxel once per build.
    if (memory) {
        *memory = built;
    }
    return entry->voxel.load(std::memory_order_acquire);
}

// Finds the cache entry of a source and key. Key 0 is served from a table with one entry per
// source, filled by init() and read without a lock; other keys go through the map. Null comes back
// when a mapped entry is missing and insert is false.
VoxelCacheEntry* AlembicMeshFile::findEntry(int index, uint32_t key, bool insert) {
    if (key == 0 && index >= 0 && size_t(index) < m_firstKey.size()) {
        return m_firstKey[size_t(index)].get();
    }
    const uint64_t k = cacheKey(index, key);
    {
        ReadLockScope hold(m_cacheLock);
        auto it = m_cache.find(k);
        if (it != m_cache.end()) {
            return it->second.get();
        }
    }
    if (!insert) {
        return nullptr;
    }
    WriteLockScope hold(m_cacheLock);
    // Looks again under the write lock, since another thread may have inserted the entry after the
    // read lock was dropped. Entries are allocated one by one, so a returned pointer stays valid
    // while the map grows.
    auto& slot = m_cache[k];
    if (!slot) {
        slot = std::make_unique<VoxelCacheEntry>();
    }
    return slot.get();
}

// Gives back one reference. The voxel's index and sample must still be those set at the build, as
// they lead to the entry. memory receives the bytes freed, which is 0 unless this call deletes the
// voxel.
void AlembicMeshFile::releaseVoxel(MeshVoxel* voxel, uint64_t* memory) {
    if (memory) {
        *memory = 0;
    }
    if (!voxel) {
        return;
    }
    VoxelCacheEntry* entry = findEntry(voxel->voxelIndex, voxel->sample, false);
    if (!entry) {
        return;
    }
    // Only the release that leaves no reference tries to claim the voxel: the others touch the
    // shared word once.
    const uint32_t after = entry->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // With no reference left the state is exactly kBuilt, and the exchange to 0 claims the voxel.
    // If another thread has taken a reference in between, the state no longer matches, the
    // exchange fails and the voxel stays.
    uint32_t expected = VoxelCacheEntry::kBuilt;
    if (after == VoxelCacheEntry::kBuilt &&
        entry->state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        if (memory) {
            *memory = voxel->getMemoryUsage();
        }
        // Frees the voxel passed in, not the one in the entry: once the state is 0 another thread
        // may already be building and storing a new one there.
        voxel->freeData();
        delete voxel;
    }
}

// The first argument plays no part. An id outside the table gives a default entry, which includes
// the case of no resolver, where buildSets() leaves the table empty.
SetEntry AlembicMeshFile::getSetValue(int ignored, int id) {
    if (id < 0 || id >= m_shaderSetMaterials.count()) {
        return SetEntry();
    }
    SetEntry out;
    out.value = m_shaderSetMaterials[id].value;
    return out;
}

// Kind 0 looks among the UV sets and kind 1 among the map channels; another kind, an empty name
// and an unknown name all give -1.
int AlembicMeshFile::getSetIndex(int kind, const char* name) {
    if (!name || !*name) {
        return -1;
    }
    const StringHashMap<int32_t>* map = kind == 0   ? &m_record.uvSets
                                        : kind == 1 ? &m_record.mapChannels
                                                    : nullptr;
    if (!map) {
        return -1;
    }
    const uint32_t slot = map->find(name);
    // The map reports a missing name by a slot at or past its capacity, so the slot must be
    // checked before the entry is read.
    return slot < map->capacity() ? map->entry(slot).value : -1;
}

// UV sets come first: a name that is both a UV set and a map channel gives the UV set's number.
int AlembicMeshFile::findSetIndex(const char* name) {
    const int uv = getSetIndex(0, name);
    return uv != -1 ? uv : getSetIndex(1, name);
}

void AlembicMeshFile::setFps(float fps) {
    AlembicFileSettings& s = m_record.settings;
    s.fps = fps;
    // A start time equal to the largest float means no source has set it yet, and no offset is
    // derived from it. Otherwise a start of 1 second at 24 fps gives the offset -24.
    const float d = std::fabs(float(s.startTime) - 3.4028235e38f);
    if (d >= std::max(1e-6f * d, 1e-6f)) {
        s.frameOffset = float(-(double(fps) * s.startTime));
    }
}

void AlembicMeshFile::setNormalsMode(int mode, float angle) {
    m_record.settings.normalsMode = mode;
    m_record.settings.smoothingAngle = angle;
}

void AlembicMeshFile::exchangeSettings(MeshFileSettings* record) {
    if (record) {
        applySettings(m_record.settings, *record);
    }
}

// Replaces the map, despite the name: earlier entries are dropped first.
void AlembicMeshFile::appendIndexMap(const Table<int, 100>& indices) {
    m_indexRemap.clear();
    for (int i : indices) {
        m_indexRemap.append(i);
    }
}

// Without a map an index stands for itself. With the map {4, 7}, index 1 gives 7 and index 5,
// being outside, gives 0.
int AlembicMeshFile::mapIndex(int index) {
    if (m_indexRemap.isEmpty()) {
        return index;
    }
    return index >= 0 && index < m_indexRemap.count() ? m_indexRemap[index] : 0;
}

// Like appendIndexMap(), this replaces the earlier entries.
void AlembicMeshFile::appendSetEntries(const Table<SetEntry, 100>& entries) {
    m_namedEntries.clear();
    for (const SetEntry& e : entries) {
        m_namedEntries.append(e);
    }
}

// Bit i of the mask belongs to source i in the present order, so a mask must be made after init()
// has sorted the sources. A shown source must pass both the mask and the archive's own visibility
// at the current frame.
void AlembicMeshFile::setVisibilityMask(const BitArray& mask) {
    const AlembicFileSettings& s = m_record.settings;
    const double time = s.startTime + double(s.currentFrame) / double(s.fps);
    // Shared by the sources of this one call and then dropped, since its answers hold for the
    // single time in `at`.
    StringHashMap<int32_t> memo(10, 0.8f, 0.25f);
    const ISampleSelector at(time);
    for (size_t i = 0; i < m_sources.size(); ++i) {
        AlembicVoxel& source = *m_sources[i];
        // Sources past the end of a short mask count as shown, so an empty mask hides nothing by
        // itself.
        bool visible = i < mask.bitCount() ? mask.get(uint32_t(i)) : true;
        if (visible) {
            if (const IObject* object = source.getObject()) {
                // Unreadable visibility keeps the mask's answer.
                guardedRead(
                    [&] { visible = getInheritedVisibility(*object, at, &memo, true) != 0; });
            }
        }
        if (visible) {
            source.kindBits &= ~uint32_t(kSourceHidden);
        } else {
            source.kindBits |= kSourceHidden;
        }
    }
}

// -------------------------------------------------------------------------------- opening

struct AlembicMeshFile::Opening {
    // The file being opened. init() runs the steps on it in this order: registerObjects,
    // walkObjects, an optional sortSources, assignIds for the three kinds, registerMapChannels for
    // the three kinds, buildSets.
    AlembicMeshFile& file;
    struct Registered {
        IObject object;
        std::vector<IObject> ancestors; // parent first, up to the top
    };
    // Objects by normalized full name, used to find the object path given to init(). If two names
    // normalize to the same text, the first one registered stays.
    std::unordered_map<std::string, Registered> registry;

    // Depth first from top: xforms with children and the geometry objects.
    void registerObjects(const IObject& top) {
        std::vector<IObject> pending{top};
        while (!pending.empty()) {
            const IObject o = pending.back();
            pending.pop_back();
            const size_t n = o.getNumChildren();
            const MetaData& md = o.getMetaData();
            // An object that fails this test is not registered, but its children are still visited
            // below.
            if ((IXform::matches(md, kStrictMatching) && n > 0) || isGeometry(md)) {
                Registered r{o, {}};
                // Climbs until the parent is invalid, so the list runs from the direct parent to
                // the archive's top; init() reverses it for the walk.
                for (IObject p = o.getParent(); p.valid(); p = p.getParent()) {
                    r.ancestors.push_back(p);
                }
                registry.emplace(normalizeObjectPath(o.getFullName().c_str()).c_str(),
                                 std::move(r));
            }
            // Pushed last to first, so that the first child is the next one popped and siblings
            // keep their order.
            for (size_t i = n; i-- > 0;) {
                pending.push_back(o.getChild(i));
            }
        }
    }

    // Makes the source for one geometry object and merges it into the file's record: time range,
    // counts per kind, instance links. Other objects, and those whose sample count is out of
    // range, leave everything untouched. The stack runs from the top down to the object itself.
    void createSource(const IObject& object, const std::vector<IObject>& stack) {
        AlembicFileRecord& rec = file.m_record;
        AlembicFileSettings& s = rec.settings;
        const MetaData& md = object.getMetaData();
        std::unique_ptr<AlembicVoxel> source;
        int64_t n = 0;
        TimeSamplingPtr ts;
        int kind = 0;
        if (IPolyMesh::matches(md, kStrictMatching)) {
            const IPolyMesh o(object, kWrapExisting);
            if (!o.valid()) {
                return;
            }
            n = int64_t(o.getSchema().getNumSamples());
            ts = o.getSchema().getTimeSampling();
            if (n >= 1 && n <= kMaxSamples) {
                source = std::make_unique<AlembicPolyMesh>(&rec, o);
            }
            kind = 1;
        } else if (ISubD::matches(md, kStrictMatching)) {
            const ISubD o(object, kWrapExisting);
            if (!o.valid()) {
                return;
            }
            n = int64_t(o.getSchema().getNumSamples());
            ts = o.getSchema().getTimeSampling();
            if (n >= 1 && n <= kMaxSamples) {
                source = std::make_unique<AlembicSubDMesh>(&rec, o);
            }
            kind = 1;
        } else if (ICurves::matches(md, kStrictMatching)) {
            const ICurves o(object, kWrapExisting);
            if (!o.valid()) {
                return;
            }
            n = int64_t(o.getSchema().getNumSamples());
            ts = o.getSchema().getTimeSampling();
            if (n >= 1 && n <= kMaxSamples) {
                source = std::make_unique<AlembicHair>(&rec, o);
            }
            kind = 4;
        } else if (IPoints::matches(md, kStrictMatching)) {
            const IPoints o(object, kWrapExisting);
            if (!o.valid()) {
                return;
            }
            const IPointsSchema& schema = o.getSchema();
            // Positions and ids are separate properties and may have different sample counts; the
            // larger one is taken, so 10 position samples with 1 id sample give 10.
            const size_t ids =
                schema.getIdsProperty().valid() ? schema.getIdsProperty().getNumSamples() : 0;
            n = int64_t(std::max(schema.getPositionsProperty().getNumSamples(), ids));
            ts = schema.getTimeSampling();
            if (n >= 1 && n <= kMaxSamples) {
                source = std::make_unique<AlembicParticle>(&rec, o);
            }
            kind = 0x10;
        }
        if (!source) {
            return;
        }
        // The file's range is the union over its sources. It is widened before
        // collectTransforms(), which receives the range and has to cover this object's own
        // samples.
        s.startTime = std::min(s.startTime, ts->getSampleTime(0));
        s.endTime = std::max(s.endTime, ts->getSampleTime(index_t(n - 1)));
        (kind == 1 ? rec.meshSources : kind == 4 ? rec.hairSources : rec.particleSources) += 1;
        if (s.transformsSwitch != 0) {
            source->collectTransforms(stack, s.startTime, s.endTime);
        }
        // Visibility may be animated outside the geometry's samples, even on a mesh with a single
        // one, so its times widen the range too.
        const IVisibilityProperty visible = GetVisibilityProperty(object);
        if (visible.valid() && visible.getNumSamples() >= 1) {
            const TimeSamplingPtr vts = visible.getTimeSampling();
            s.startTime = std::min(s.startTime, vts->getSampleTime(0));
            s.endTime =
                std::max(s.endTime, vts->getSampleTime(index_t(visible.getNumSamples() - 1)));
        }
        // The position this source will take once it is pushed at the end; nothing may be added to
        // m_sources before that.
        const int32_t index = int32_t(file.m_sources.size());
        if (s.instancingSwitch != 0 && !(s.hairMargin != 0 && kind == 4)) {
            Alembic::Util::Digest digest;
            // Objects whose properties hash alike share geometry. The first becomes the source of
            // the rest: with equal digests at 2, 5 and 7, sources 5 and 7 get instanceSource 2,
            // and source 2 lists 5 and 7. Parent transforms are not part of the digest, so copies
            // placed differently still match. Where no hash is available the source stands alone.
            if (object.getPropertiesHash(digest)) {
                const std::string key = digest.str();
                auto it = file.m_instanceDigests.find(key);
                if (it == file.m_instanceDigests.end()) {
                    file.m_instanceDigests.emplace(key, index);
                } else {
                    const int32_t v = it->second;
                    source->instanceSource = v;
                    source->kindBits |= kSourceInstance;
                    file.m_sources[size_t(v)]->instanceList.append(index);
                    file.m_sources[size_t(v)]->kindBits |= kSourceHasInstances;
                }
            }
        }
        file.m_sources.push_back(std::move(source));
    }

    // Depth first, pre-order, with the ancestor stack; a loop, so deep files cost no stack.
    void walkObjects(const IObject& start, std::vector<IObject> stack) {
        struct Frame {
            IObject object;
            size_t next = 0;
        };
        std::vector<Frame> frames;
        auto enter = [&](const IObject& o) {
            // An invalid object is passed over together with everything below it.
            if (!o.valid()) {
                return;
            }
            // Pushed before createSource(), which expects the object as the last element of its
            // own stack.
            stack.push_back(o);
            createSource(o, stack);
            frames.push_back({o, 0});
        };
        enter(start);
        while (!frames.empty()) {
            // enter() may grow the vector and move the frames, so f must not be used after that
            // call; the counter is advanced and the child made beforehand.
            Frame& f = frames.back();
            if (f.next < f.object.getNumChildren()) {
                const size_t i = f.next++;
                const IObject child(f.object, f.object.getChildHeader(i).getName(),
                                    f.object.getErrorHandlerPolicy());
                enter(child);
            } else {
                // Frames and stack shrink together, which leaves the stack holding the given
                // ancestors and the objects still open.
                frames.pop_back();
                stack.pop_back();
            }
        }
    }

    // Sorts the sources by full name. It has to run before the preview is appended, to keep that
    // one last, and before ids are given out, which follow the order of the list.
    void sortSources() {
        auto& sources = file.m_sources;
        std::vector<size_t> order(sources.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::vector<CharString> names(sources.size());
        for (size_t i = 0; i < sources.size(); ++i) {
            names[i] = sources[i]->getFullName();
        }
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return pathBefore(names[a], names[b]); });
        // Instance links name positions: carry them through the permutation.
        std::vector<int32_t> newIndex(sources.size());
        // order maps new place to old, newIndex old to new. For "/c", "/a", "/b" the order is 1,
        // 2, 0 and newIndex is 2, 0, 1: old source 0 moves to place 2.
        for (size_t i = 0; i < order.size(); ++i) {
            newIndex[order[i]] = int32_t(i);
        }
        std::vector<std::unique_ptr<AlembicVoxel>> sorted;
        sorted.reserve(sources.size());
        for (size_t i : order) {
            sorted.push_back(std::move(sources[i]));
        }
        for (auto& s : sorted) {
            // A negative value means the source is no instance, and it must not be used as an
            // index.
            if (s->instanceSource >= 0) {
                s->instanceSource = newIndex[size_t(s->instanceSource)];
            }
            for (int32_t& j : s->instanceList) {
                j = newIndex[size_t(j)];
            }
        }
        // The digests refer to sources by position as well and would point at the wrong ones after
        // the sort.
        for (auto& [key, index] : file.m_instanceDigests) {
            index = newIndex[size_t(index)];
        }
        sources = std::move(sorted);
    }

    // Gives the sources of one kind their material and object ids. init() calls it for meshes,
    // then hair, then particles, and the totals carry over, so the kinds take consecutive ranges.
    void assignIds(uint32_t kind) {
        AlembicFileRecord& rec = file.m_record;
        // Instances last: after a sort one may stand before the source whose ids it takes.
        for (auto& s : file.m_sources) {
            if ((s->getKindFlags() & kind) == 0 || (s->getKindFlags() & kSourcePreview) ||
                (s->kindBits & kSourceInstance)) {
                continue;
            }
            // The first id of the source's range. With the total at 0 and face sets in use, meshes
            // of 3 and 2 sets start at 0 and 3 and leave the total at 5.
            s->defaultMaterialId = rec.materialIdTotal;
            // With one shader set per mesh, a mesh takes one material id whatever its face sets.
            rec.materialIdTotal += rec.settings.faceSetMode == 0 ? 1 : s->getNumSets();
            s->defaultObjectId = ++rec.objectCounter;
            for (const CharString& uv : s->uvSetNames) {
                rec.registerUVSet(uv.c_str());
            }
        }
        // The second pass copies the ids, and an instance does not advance the totals. Its source
        // has its ids by now wherever it stands in the list.
        for (auto& s : file.m_sources) {
            if ((s->getKindFlags() & kind) != 0 && (s->kindBits & kSourceInstance)) {
                const AlembicVoxel& of = *file.m_sources[size_t(s->instanceSource)];
                s->defaultObjectId = of.defaultObjectId;
                s->defaultMaterialId = of.defaultMaterialId;
            }
        }
    }

    // Numbers the user map channels after the UV sets, so assignIds() must have registered the UV
    // sets of all three kinds before the first call. With 2 UV sets the first new channel is 2 and
    // the next 3. Instances take part here too.
    void registerMapChannels(uint32_t kind) {
        AlembicFileRecord& rec = file.m_record;
        int32_t refused = 0;
        for (auto& s : file.m_sources) {
            if ((s->getKindFlags() & kind) == 0 || (s->getKindFlags() & kSourcePreview)) {
                continue;
            }
            const int32_t c = s->getNumUserMapChannels();
            for (int32_t j = 0; j < c; ++j) {
                const CharString name = s->getUserMapChannelName(j);
                // The limit covers UV sets and map channels together and stops new names only: a
                // name already registered still passes.
                if (rec.mapChannelNames.count() + rec.uvSetNames.count() >=
                        AlembicFileRecord::kMaxMapChannels &&
                    rec.findMapChannel(name.c_str()) < 0) {
                    ++refused; // numbers stop below the index channels' ids: the first ones kept
                    continue;
                }
                bool inserted = false;
                const uint32_t slot = rec.mapChannels.insert(
                    name.c_str(), rec.mapChannelNames.count() + rec.uvSetNames.count(), &inserted);
                (void)slot;
                // A repeated name keeps its first number. Appending new names alone ties the two
                // tables together: the name at position j has the number j plus the count of UV
                // sets.
                if (inserted) {
                    rec.mapChannelNames.append(name);
                }
            }
        }
        if (refused > 0) {
            debugPrintf("Alembic: %d map channels past the first %d ignored\n", int(refused),
                        int(AlembicFileRecord::kMaxMapChannels));
        }
    }

    // Names the sets in the order assignIds() used: meshes, hair, particles, without the
    // instances. The two loops must stay in step, or the names would belong to other material ids.
    void buildSets() {
        AlembicFileRecord& rec = file.m_record;
        const AlembicFileSettings& s = rec.settings;
        int i = 0;
        auto nameOf = [&](AlembicVoxel& v) {
            return s.fullNames != 0 ? v.getFullName() : v.getName();
        };
        for (auto& v : file.m_sources) {
            if (!(v->getKindFlags() & kSourceMesh) || (v->kindBits & kSourceInstance)) {
                continue;
            }
            const CharString name = nameOf(*v);
            const int32_t f = v->getNumFaceSets();
            if (s.faceSetMode != 0 && f > 0) {
                for (int32_t k = 0; k < f; ++k) {
                    CharString set = name;
                    // Mode 2 puts a slash between the names; the other nonzero modes join them
                    // directly. Mesh "body" with face set "skin3" gives "body/skin3" or
                    // "bodyskin3".
                    if (s.faceSetMode == 2) {
                        set.append("/");
                    }
                    set.append(v->getFaceSetName(k));
                    file.m_sets.addSet(i++, set.c_str());
                }
            } else {
                file.m_sets.addSet(i++, name.c_str());
            }
        }
        for (uint32_t kind : {uint32_t(kSourceHair), uint32_t(kSourceParticles)}) {
            for (auto& v : file.m_sources) {
                if ((v->getKindFlags() & kind) && !(v->kindBits & kSourceInstance)) {
                    file.m_sets.addSet(i++, nameOf(*v).c_str());
                }
            }
        }
        const int uvCount = rec.uvSetNames.count();
        // Read before the UV sets are added, so that their names go behind the material names and
        // not over them.
        const int firstUV = file.m_sets.getCount(0);
        file.m_sets.addUVSets(uvCount);
        for (int j = 0; j < uvCount; ++j) {
            if (!rec.uvSetNames[j].isEmpty()) {
                file.m_sets.setName(0, firstUV + j, rec.uvSetNames[j].c_str());
            }
        }
        file.m_sets.setCount(1, rec.mapChannelNames.count());
        for (int j = 0; j < rec.mapChannelNames.count(); ++j) {
            file.m_sets.setName(1, j, rec.mapChannelNames[j].c_str());
        }
        file.m_shaderSetMaterials.clear();
        if (file.m_resolver) {
            int sets = 0;
            // Ids serve as positions in the table, so the first pass finds the highest one to size
            // it: a highest id of 6 needs 7 entries. Ids without a name keep a default entry.
            file.m_sets.forEachId(
                [&](int id, const CharString&) { sets = std::max(sets, id + 1); });
            file.m_shaderSetMaterials.setCount(sets, true);
            file.m_sets.forEachId([&](int id, const CharString& name) {
                if (!name.isEmpty()) {
                    file.m_shaderSetMaterials[id] = file.m_resolver->resolve(name);
                }
            });
        }
    }
};

// A null path becomes an empty name, which the other init() drops; a fresh object then reports an
// empty file.
ErrorCode AlembicMeshFile::init(const char* path) {
    Table<CharString> paths;
    paths.append(CharString(path ? path : ""));
    return init(paths, "");
}

// Opens the archives and fills the source list, from the whole tree or from the object named by
// objectPath. Code -1 stands for a failed read or an object that was not found, -2 for a result
// without sources.
ErrorCode AlembicMeshFile::init(const Table<CharString>& paths, const char* objectPath) {
    // Puts the allocation setting back on each way out of the function, early returns and
    // exceptions included.
    struct RestoreAllocations {
        int saved = vallocGetDefaultAllocationsEnable();
        ~RestoreAllocations() { vallocSetDefaultAllocations(saved); }
    } restore;
    const char* first = paths.isEmpty() ? "" : paths[0].c_str();
    std::string reason;
    // Drops the half-built state, then reports. It is called inside the handlers because the
    // reason text belongs to the exception, which lives just until the handler ends.
    auto readError = [&](const char* why) {
        freeData();
        ErrorCode error(kInitFunction, -1, "%s", why);
        error.addError(kInitFunction, -1, "Error reading Alembic archive for file \"%s\"!", first);
        return error;
    };
    try {
        Opening opening{*this, {}};
        std::vector<std::string> names;
        // Collects the names from last to first, so {a, b} is passed to the factory as {b, a}.
        // Null, empty and missing files are left out.
        for (int i = paths.count(); i-- > 0;) {
            const char* name = paths[i].ptr();
            if (name && *name && fileExistsUtf8(name)) {
                names.push_back(name);
            }
        }
        IArchive archive;
        if (!names.empty()) {
            // A failure in here does not end the opening at once: its text is kept as the reason,
            // and the check for an empty source list at the end reports it.
            try {
                IFactory factory;
                // Under this policy Alembic neither throws nor prints, so the validity and the
                // error text have to be checked after opening.
                factory.setPolicy(ErrorHandler::kQuietNoopPolicy);
                IFactory::CoreType type = IFactory::kUnknown;
                IArchive opened = factory.getArchive(names, type);
                if (opened.valid() && opened.getErrorText().empty()) {
                    archive = opened;
                    opening.registerObjects(archive.getTop());
                } else {
                    reason = opened.getErrorText();
                }
            } catch (const std::exception& e) {
                reason = e.what();
                // The archive may already be set if registering the objects threw; resetting it
                // skips the walk below.
                archive = IArchive();
            }
        }
        if (archive.valid()) {
            if (objectPath && *objectPath) {
                const CharString path = normalizeObjectPath(objectPath);
                auto it = opening.registry.find(path.c_str());
                if (it == opening.registry.end() || !it->second.object.valid()) {
                    return ErrorCode(kInitFunction, -1,
                                     "Can't find Alembic object \"%s\" in file \"%s\"!",
                                     path.c_str(), first);
                }
                // The registry lists the parent first, while the walk wants the top first.
                std::vector<IObject> stack(it->second.ancestors.rbegin(),
                                           it->second.ancestors.rend());
                opening.walkObjects(it->second.object, std::move(stack));
            } else {
                opening.walkObjects(archive.getTop(), {});
            }
            AlembicFileSettings& s = m_record.settings;
            // Comes after the walk, which may still lower the start time.
            s.frameOffset = float(-(double(s.fps) * s.startTime));
            if (s.sortSwitch != 0) {
                opening.sortSources();
            }
            if (!m_sources.empty()) {
                // Stands last, so the indices of the real sources are the same with and without
                // it. A file without sources gets no preview and is reported as empty below.
                m_sources.push_back(std::make_unique<AlembicPreview>(this));
            }
            for (uint32_t kind : {1u, 4u, 0x10u}) {
                opening.assignIds(kind);
            }
            // A separate loop, because channel numbers start behind the UV sets that the loop
            // above registers for all three kinds.
            for (uint32_t kind : {1u, 4u, 0x10u}) {
                opening.registerMapChannels(kind);
            }
            opening.buildSets();
        }
    } catch (const std::exception& e) {
        return readError(e.what());
    } catch (const ExceptionMsg& e) {
        return readError(e.getMessage());
    }
    // One entry per source, the preview included, so it has to wait until the list is final.
    // findEntry() reads this table without a lock, hence no voxel may be requested while init()
    // runs.
    m_firstKey.clear();
    for (size_t i = 0; i < m_sources.size(); ++i) {
        m_firstKey.push_back(std::make_unique<VoxelCacheEntry>());
    }
    if (m_sources.empty()) {
        if (reason.empty()) {
            return ErrorCode(kInitFunction, -2, "File \"%s\" is empty!", first);
        }
        ErrorCode error(kInitFunction, -2, "%s", reason.c_str());
        error.addError(kInitFunction, -2, "File \"%s\" is empty!", first);
        return error;
    }
    return ErrorCode();
}

// ------------------------------------------------------------------------ preview voxel

MeshVoxel* AlembicMeshFile::buildPreviewVoxel(int32_t voxelIndex, double time) {
    AlembicFileRecord& rec = m_record;
    AlembicFileSettings& s = rec.settings;
    // Raises previewBuild for the source builds started below and lowers it again when the
    // function is left, by exception too.
    struct Flag {
        int32_t& flag;
        explicit Flag(int32_t& f) : flag(f) { flag = 1; }
        ~Flag() { flag = 0; }
    } previewing(s.previewBuild);

    if (rec.meshSources + rec.hairSources + rec.particleSources > 0) {
        StringHashMap<int32_t> memo(16, 0.8f, 0.25f);
        const ISampleSelector at(time);
        for (auto& src : m_sources) {
            const IObject* object = src->getObject();
            bool hidden = false;
            // Only adds the hidden bit: a source hidden by setVisibilityMask() stays hidden, and
            // one whose visibility cannot be read keeps its state.
            if (object && !(src->kindBits & kSourceHidden) && guardedRead([&] {
                    hidden = getInheritedVisibility(*object, at, &memo, true) == 0;
                }) &&
                hidden) {
                src->kindBits |= kSourceHidden;
            }
        }
    }

    ChannelList channels;
    const int count = int(m_sources.size());
    // Tells whether a source's geometry has to be built. An instance has its turn through its
    // source, and a hidden source is still needed when it has instances to place.
    auto drawn = [&](int i, uint32_t kind) {
        const AlembicVoxel& v = *m_sources[size_t(i)];
        const uint32_t bits = const_cast<AlembicVoxel&>(v).getKindFlags();
        if (!(bits & kind) || (bits & kSourceInstance)) {
            return false;
        }
        return !(bits & kSourceHidden) || (bits & kSourceHasInstances);
    };
    // Looks at the sign of the flags: a source with the top bit set is not shown.
    auto visible = [&](int i) { return int32_t(getVoxelFlags(i)) >= 0; };
    // Calls f(source index, transform) for the source's own geometry when it is shown, then
    // once per shown instance, with that instance's first transform key.
    auto forEachDrawing = [&](int i, auto&& f) {
        AlembicVoxel& v = *m_sources[size_t(i)];
        // Held until the instances are done, since f reads this geometry for them as well. It also
        // means each source is built once however often it is drawn.
        MeshVoxel* own = getVoxelAtSample(i, 0, nullptr, nullptr);
        if (!own) {
            return;
        }
        TraceTransform w = TraceTransform::identity();
        own->getTransformAt(w, 0.0f);
        if (visible(i)) {
            f(i, *own, w);
        }
        for (int32_t j : v.instanceList) {
            if (!visible(j)) {
                continue;
            }
            // Fetched for its first transform alone and released before f runs; the vertices come
            // from the instance's source.
            MeshVoxel* inst = getVoxelAtSample(j, 0, nullptr, nullptr);
            if (inst) {
                TraceTransform wi = TraceTransform::identity();
                inst->getTransformAt(wi, 0.0f);
                releaseVoxel(inst, nullptr);
                f(j, *own, wi);
            }
        }
        releaseVoxel(own, nullptr);
    };
    // Counts what forEachDrawing() would draw, before thinning. A hidden source of 100 faces with
    // two shown instances adds 200. A negative face count is taken as 0.
    auto total = [&](uint32_t kind) {
        int64_t sum = 0;
        for (int i = 0; i < count; ++i) {
            if (!drawn(i, kind)) {
                continue;
            }
            AlembicVoxel& v = *m_sources[size_t(i)];
            const int64_t faces = std::max(0, v.getNumFaces(time));
            if (visible(i)) {
                sum += faces;
            }
            for (int32_t j : v.instanceList) {
                if (visible(j)) {
                    sum += faces;
                }
            }
        }
        return sum;
    };
    auto nameOf = [&](AlembicVoxel& v) { return s.fullNames != 0 ? v.getFullName() : v.getName(); };
    auto makeSet = [&](AlembicVoxel& v, int i) {
        MeshSet set;
        set.id = v.defaultObjectId;
        set.name = nameOf(v);
        set.setObjectRange(i, i + 1);
        return set;
    };

    // Meshes.
    if (rec.meshSources > 0) {
        MeshSetList sets;
        MeshSetNames names;
        names.resize(rec.meshSources);
        std::vector<int> setOf(size_t(count), -1);
        int k = 0;
        // Every mesh source gets a set, hidden ones and instances included, so k reaches
        // meshSources and setIndex is valid for each.
        for (int i = 0; i < count; ++i) {
            AlembicVoxel& v = *m_sources[size_t(i)];
            if (!(v.getKindFlags() & kSourceMesh)) {
                continue;
            }
            MeshSet set = makeSet(v, i);
            sets.append(set);
            v.setIndex = k;
            names.set(k, pathList(v.materialPaths()));
            v.velocitySource = s.timeMode == 1 ? s.velocitySource : 0;
            setOf[size_t(i)] = k++;
        }
        const int64_t a = total(kSourceMesh);
        if (s.previewTriangles > 0 && a > 0) {
            const int64_t b = std::min<int64_t>(s.previewTriangles, a);
            // Taking every step-th triangle rounds up once per drawing, so each may exceed its
            // share by one. With 1000 triangles, a budget of 300 and 3 meshes, the step is
            // ceil(3.33) = 4 and the capacity 303.
            const int64_t capacity = b + rec.meshSources;
            const int64_t step = int64_t(std::ceil(float(a) / float(b)));
            std::vector<Vector> corners;
            std::vector<int32_t> info;
            std::vector<Vector> uvs;
            bool anyUV = false;
            int64_t written = 0;
            for (int i = 0; i < count; ++i) {
                if (!drawn(i, kSourceMesh)) {
                    continue;
                }
                forEachDrawing(i, [&](int target, const MeshVoxel& voxel, const TraceTransform& w) {
                    const MeshChannel* v0 = voxel.getChannel(kChannelVertices);
                    const MeshChannel* faces = v0 ? voxel.getChannel(v0->relatedId) : nullptr;
                    const MeshChannel* fi = voxel.getChannel(kChannelFaceInfo);
                    // The data is read as packed triples of 32-bit values below, so a missing
                    // channel or another element size skips the drawing. Its set then keeps no
                    // range.
                    if (!v0 || !faces || !fi || !v0->data || !faces->data || !fi->data ||
                        v0->elementSize != 12 || faces->elementSize != 12 ||
                        fi->elementSize != 12 || fi->elementCount < faces->elementCount) {
                        return;
                    }
                    const MeshChannel* uvv = voxel.getChannel(kChannelMapVerticesFirst);
                    const MeshChannel* uvf = voxel.getChannel(kChannelMapFacesFirst);
                    const bool hasUV = uvv && uvf && uvv->data && uvf->data &&
                                       uvv->elementSize == 12 && uvf->elementSize == 12 &&
                                       uvf->elementCount == faces->elementCount;
                    const auto* p = static_cast<const Vector*>(v0->data);
                    const auto* f = static_cast<const uint32_t*>(faces->data);
                    const auto* r = static_cast<const int32_t*>(fi->data);
                    const int64_t start = written;
                    for (uint64_t t = 0; t < faces->elementCount && written < capacity;
                         t += uint64_t(step)) {
                        const uint32_t* c = f + 3 * t;
                        // A triangle pointing outside the vertices is dropped, since reading it
                        // would run past the channel.
                        if (c[0] >= v0->elementCount || c[1] >= v0->elementCount ||
                            c[2] >= v0->elementCount) {
                            continue;
                        }
                        for (int q = 0; q < 3; ++q) {
                            // Corners are stored unshared, three per triangle, and already placed
                            // by the transform of this drawing.
                            corners.push_back(buildDetail::applyTransform(w, p[c[q]]));
                        }
                        info.insert(info.end(), r + 3 * t, r + 3 * t + 3);
                        if (hasUV) {
                            const auto* uf = static_cast<const uint32_t*>(uvf->data) + 3 * t;
                            const auto* uvp = static_cast<const Vector*>(uvv->data);
                            for (int q = 0; q < 3; ++q) {
                                uvs.push_back(uf[q] < uvv->elementCount ? uvp[uf[q]] : Vector());
                            }
                            anyUV = true;
                        } else {
                            // Filler for a drawing without UVs keeps uvs parallel to corners, as
                            // one index list pattern serves both.
                            uvs.insert(uvs.end(), 3, Vector());
                        }
                        ++written;
                    }
                    // The set of the drawn target: an instance's triangles count for its own set,
                    // not for that of its source. The range covers the thinned triangles, while
                    // the counts are those of the full voxel.
                    const int set = setOf[size_t(target)];
                    if (set >= 0) {
                        sets.getSet(set).setRange(int32_t(start), int32_t(written));
                        sets.getSet(set).addCounts(int32_t(v0->elementCount),
                                                   int32_t(faces->elementCount));
                    }
                });
            }
            // The list's totals: the preview's own corners and triangles.
            sets.voxelVertices = uint32_t(3 * written);
            sets.voxelElements = uint32_t(written);
            if (written > 0) {
                const uint32_t tris = uint32_t(written);
                Chan c0, c1, c6;
                c0.c.init(12, 3 * tris, kChannelVertices, kChannelFaces, kChannelPerVertex, true);
                std::memcpy(c0.c.data, corners.data(), corners.size() * 12);
                c1.c.init(12, tris, kChannelFaces, 0, kChannelIndexList, true);
                auto* idx = static_cast<int32_t*>(c1.c.data);
                // Triangle t uses corners 3t, 3t + 1 and 3t + 2, as they were pushed.
                for (uint32_t t = 0; t < 3 * tris; ++t) {
                    idx[t] = int32_t(t);
                }
                c6.c.init(12, tris, kChannelFaceInfo, 0, kChannelPerFace, true);
                std::memcpy(c6.c.data, info.data(), info.size() * 4);
                channels.add(c0);
                channels.add(c1);
                channels.add(c6);
                if (anyUV) {
                    Chan u, uf;
                    u.c.init(12, 3 * tris, kChannelMapVerticesFirst, kChannelMapFacesFirst,
                             kChannelPerVertex, true);
                    std::memcpy(u.c.data, uvs.data(), uvs.size() * 12);
                    uf.c.init(12, tris, kChannelMapFacesFirst, 0, kChannelIndexList, true);
                    auto* ui = static_cast<int32_t*>(uf.c.data);
                    for (uint32_t t = 0; t < 3 * tris; ++t) {
                        ui[t] = int32_t(t);
                    }
                    channels.add(u);
                    channels.add(uf);
                }
            }
        }
        // Written even when no triangle was drawn, so the sets and names are there with a zero
        // budget too.
        addBlockChannel(channels, kChannelMeshSets, kChannelWholeObject, sets);
        Chan n;
        names.writeChannel(n.c);
        channels.add(n);
    }

    // Hair.
    if (rec.hairSources > 0) {
        MeshSetList sets;
        MeshSetNames names;
        names.resize(count);
        std::vector<int> setOf(size_t(count), -1);
        int k = 0;
        for (int i = 0; i < count; ++i) {
            AlembicVoxel& v = *m_sources[size_t(i)];
            if (!(v.getKindFlags() & kSourceHair)) {
                continue;
            }
            MeshSet set = makeSet(v, i);
            sets.append(set);
            v.setIndex = k;
            names.set(k, pathList(v.materialPaths()));
            setOf[size_t(i)] = k++;
        }
        const int64_t c = total(kSourceHair);
        if (s.previewStrands > 0 && c > 0) {
            const int64_t d = std::min<int64_t>(s.previewStrands, c);
            const int64_t capacity = d + rec.hairSources;
            const int64_t step = int64_t(std::ceil(float(c) / float(d)));
            std::vector<Vector> vertices;
            std::vector<int32_t> strands;
            for (int i = 0; i < count; ++i) {
                if (!drawn(i, kSourceHair)) {
                    continue;
                }
                forEachDrawing(i, [&](int target, const MeshVoxel& voxel, const TraceTransform& w) {
                    const MeshChannel* pv = voxel.getChannel(kChannelHairVertices);
                    const MeshChannel* ps = voxel.getChannel(kChannelHairStrands);
                    if (!pv || !ps || !pv->data || !ps->data || pv->elementSize != 12 ||
                        ps->elementSize != 4) {
                        return;
                    }
                    const auto* p = static_cast<const Vector*>(pv->data);
                    const auto* n = static_cast<const int32_t*>(ps->data);
                    const int64_t start = int64_t(strands.size());
                    uint64_t at = 0;
                    // Strands are stored as vertex counts, so `at` has to pass over the skipped
                    // ones as well to find where the next begins.
                    for (uint32_t st = 0; st < ps->elementCount; ++st) {
                        const uint64_t len = uint64_t(std::max(n[st], 0));
                        // The counts claim more vertices than the channel holds; the rest of the
                        // strands cannot be placed and are left out.
                        if (at + len > pv->elementCount) {
                            break;
                        }
                        // With 10 strands and a budget of 4 the step is ceil(2.5) = 3, which keeps
                        // strands 0, 3, 6 and 9.
                        if (st % uint64_t(step) == 0 && int64_t(strands.size()) < capacity) {
                            for (uint64_t q = 0; q < len; ++q) {
                                vertices.push_back(buildDetail::applyTransform(w, p[at + q]));
                            }
                            strands.push_back(int32_t(len));
                        }
                        at += len;
                    }
                    const int set = setOf[size_t(target)];
                    if (set >= 0) {
                        sets.getSet(set).setRange(int32_t(start), int32_t(strands.size()));
                        sets.getSet(set).addCounts(int32_t(pv->elementCount),
                                                   int32_t(ps->elementCount));
                    }
                });
            }
            sets.voxelVertices = uint32_t(vertices.size());
            sets.voxelElements = uint32_t(strands.size());
            if (!strands.empty()) {
                Chan c14, c15;
                c14.c.init(12, uint32_t(vertices.size()), kChannelHairVertices, kChannelHairStrands,
                           kChannelPerVertex, true);
                // Strands of length 0 alone leave no vertices to copy.
                if (!vertices.empty()) {
                    std::memcpy(c14.c.data, vertices.data(), vertices.size() * 12);
                }
                c15.c.init(4, uint32_t(strands.size()), kChannelHairStrands, 0, kChannelIndexList,
                           true);
                std::memcpy(c15.c.data, strands.data(), strands.size() * 4);
                channels.add(c14);
                channels.add(c15);
            }
        }
        addBlockChannel(channels, kChannelHairSets, kChannelWholeObject, sets);
        Chan n;
        names.writeChannel(n.c);
        channels.add(n);
    }

    // Particles.
    if (rec.particleSources > 0) {
        MeshSetList sets;
        std::vector<int> setOf(size_t(count), -1);
        int k = 0;
        for (int i = 0; i < count; ++i) {
            AlembicVoxel& v = *m_sources[size_t(i)];
            if (!(v.getKindFlags() & kSourceParticles)) {
                continue;
            }
            MeshSet set = makeSet(v, i);
            sets.append(set);
            v.setIndex = k;
            setOf[size_t(i)] = k++;
        }
        const int64_t a = total(kSourceParticles);
        if (s.previewParticles > 0 && a > 0) {
            const int64_t n = std::min<int64_t>(s.previewParticles, a);
            std::vector<Vector> positions;
            std::vector<float> radii;
            // Runs on across the drawings, so the choice below is spread over all particles
            // together and a source of few particles does not restart it.
            int64_t g = 0;
            for (int i = 0; i < count; ++i) {
                if (!drawn(i, kSourceParticles)) {
                    continue;
                }
                forEachDrawing(i, [&](int target, const MeshVoxel& voxel, const TraceTransform& w) {
                    const MeshChannel* pp = voxel.getChannel(kChannelParticles);
                    const MeshChannel* pr = voxel.getChannel(31);
                    if (!pp || !pp->data || pp->elementSize != 12) {
                        return;
                    }
                    const bool hasRadius = pr && pr->data && pr->elementSize == 4 &&
                                           pr->elementCount == pp->elementCount;
                    const auto* p = static_cast<const Vector*>(pp->data);
                    const int64_t start = int64_t(positions.size());
                    for (uint32_t q = 0; q < pp->elementCount; ++q, ++g) {
                        // Keeps a particle when g * n / a moves to the next whole number. For a =
                        // 10 and n = 4 that happens at g = 2, 4, 7 and 9, exactly n times and
                        // evenly spread. The second test holds the budget when a voxel has more
                        // particles than its source announced.
                        if ((g * n) / a != ((g + 1) * n) / a && int64_t(positions.size()) < n) {
                            positions.push_back(buildDetail::applyTransform(w, p[q]));
                            // Each kept position gets a radius, 0 where the voxel has none that
                            // match, so the two channels have equal lengths.
                            radii.push_back(hasRadius ? static_cast<const float*>(pr->data)[q]
                                                      : 0.0f);
                        }
                    }
                    const int set = setOf[size_t(target)];
                    if (set >= 0) {
                        sets.getSet(set).setRange(int32_t(start), int32_t(positions.size()));
                        sets.getSet(set).addCounts(int32_t(pp->elementCount),
                                                   int32_t(pp->elementCount));
                    }
                });
            }
            sets.voxelVertices = uint32_t(positions.size());
            sets.voxelElements = uint32_t(positions.size());
            if (!positions.empty()) {
                Chan c30, c31;
                c30.c.init(12, uint32_t(positions.size()), kChannelParticles, 0,
                           kChannelParticleData, true);
                std::memcpy(c30.c.data, positions.data(), positions.size() * 12);
                c31.c.init(4, uint32_t(radii.size()), 31, 0, kChannelParticleData, true);
                std::memcpy(c31.c.data, radii.data(), radii.size() * 4);
                channels.add(c30);
                channels.add(c31);
            }
        }
        addBlockChannel(channels, kChannelParticleSets, kChannelWholeObject, sets);
    }

    {
        // Measured first, then written. The table is added for every preview, whatever kinds of
        // sources the file has.
        uint32_t size = 0;
        m_sets.serialize(nullptr, size);
        Chan c;
        c.c.init(size, 1, kChannelNameTable, 0, kChannelNameTables, true);
        m_sets.serialize(c.c.data, size);
        channels.add(c);
    }
    if (!s.previewText.isEmpty()) {
        Chan c;
        c.c.initString(kChannelPreviewText, s.previewText.c_str());
        channels.add(c);
    }
    // An offset within 0.001 frames of zero is left out.
    if (std::fabs(s.frameOffset) > 0.001f) {
        Chan c;
        c.c.init(4, 1, kChannelPreviewValue, 0, kChannelWholeObject, true);
        std::memcpy(c.c.data, &s.frameOffset, 4);
        channels.add(c);
    }
    auto voxel = std::make_unique<MeshVoxel>();
    // releaseVoxel() looks the entry up by this index, so it must be the one the voxel was
    // requested with.
    voxel->voxelIndex = voxelIndex;
    voxel->replaceChannels(channels.take(), false);
    // Sorted last, once the channels of the different kinds, added in the order of the blocks
    // above, are all in place.
    voxel->sortChannels();
    return voxel.release();
}

} // namespace KUtils
