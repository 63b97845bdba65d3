// The OpenVDB importer stand-in: OpenVDB grids densified into importer-owned float arrays in the
// module's cell order, behind the voxel entries of fluid/cache/importer_abi.h (README.md).
#include "core/exception_msg.h"
#include "core/multi_threaded_for.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/importer_abi.h"
#include "platform/os/large_pages.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/GridTransformer.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#define VDB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kReadFailed = 5;
constexpr int32_t kOutOfMemory = 8;
constexpr int32_t kNoMatch = 9;
constexpr int64_t kMaxCells = int64_t(1) << 31;

// The cell limit above which a grid is downsampled: 2^31, or lower through
// KOVA_OPENVDB_MAX_CELLS (tests use it to downsample small grids; it never raises the limit).
int64_t maxCells() {
    const char* text = std::getenv("KOVA_OPENVDB_MAX_CELLS");
    if (!text || !*text) {
        return kMaxCells;
    }
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    return end && *end == '\0' && v >= 1 && v < kMaxCells ? int64_t(v) : kMaxCells;
}

// Integer factors per axis, raising the largest downsampled axis first, until the grid of
// ceil(size / factor) cells holds at most limit cells.
void downsampleFactors(const int32_t size[3], int64_t limit, int32_t factor[3], int32_t out[3]) {
    for (int a = 0; a < 3; ++a) {
        factor[a] = 1;
        out[a] = size[a];
    }
    while (int64_t(out[0]) * out[1] * out[2] > limit) {
        const int a = out[0] >= out[1] && out[0] >= out[2] ? 0 : out[1] >= out[2] ? 1 : 2;
        ++factor[a];
        out[a] = int32_t((int64_t(size[a]) + factor[a] - 1) / factor[a]);
    }
}

// One densified grid: x fastest, then y, then z; `active` marks the grid's active voxels.
struct DenseGrid {
    int32_t size[3] = {0, 0, 0};
    float background = 0.0f;
    // cells() values, every one written by the densification. Left untouched when allocated,
    // so that large pages can back them (the module samples them at random points).
    std::unique_ptr<float[]> values;
    std::vector<uint8_t> active;

    int64_t cells() const { return int64_t(size[0]) * size[1] * size[2]; }
    bool inside(int32_t x, int32_t y, int32_t z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < size[0] && y < size[1] && z < size[2];
    }
    int64_t index(int32_t x, int32_t y, int32_t z) const {
        return (int64_t(z) * size[1] + y) * size[0] + x;
    }
    float at(int32_t x, int32_t y, int32_t z) const {
        return inside(x, y, z) ? values[size_t(index(x, y, z))] : background;
    }
};

struct Iterator {
    DenseGrid* grid;
    int64_t at;
    int64_t end;
};

// Live handles and iterators: anything else the module hands back is treated as empty. The
// sets are the record, changed and read under the lock.
std::shared_mutex registryLock;
std::unordered_set<const DenseGrid*> liveGrids;
std::unordered_set<const Iterator*> liveIterators;

// The live grids also sit in a fixed open-addressed table that the voxel entries read without
// the lock: they run once a voxel or a sample, and a locked instruction a call would stop the
// processor from overlapping one call's cache misses with the next call's. A grid is placed
// within kProbes slots of its hash, or only in the set when those are taken (the readers then
// take the lock); a deleted grid leaves a tombstone, so no other grid's probe run is cut.
// Written under the lock only. A grid is deleted when the module drops the last reference to
// its channel, so no sample of it runs then; the table guards against handles that are stale
// or unknown, as the set does.
constexpr size_t kTableSlots = 4096;
constexpr size_t kProbes = 16;
const DenseGrid* const kTombstone = reinterpret_cast<const DenseGrid*>(uintptr_t(1));
std::atomic<const DenseGrid*> liveTable[kTableSlots];

size_t tableSlot(const void* g) {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(g)) * 0x9E3779B97F4A7C15ull) >> 52) &
           (kTableSlots - 1);
}

// Under the unique lock.
void tableInsert(const DenseGrid* g) {
    const size_t at = tableSlot(g);
    for (size_t k = 0; k < kProbes; ++k) {
        std::atomic<const DenseGrid*>& e = liveTable[(at + k) & (kTableSlots - 1)];
        const DenseGrid* was = e.load(std::memory_order_relaxed);
        if (!was || was == kTombstone) {
            e.store(g, std::memory_order_release);
            return;
        }
    }
}

// Under the unique lock.
void tableErase(const DenseGrid* g) {
    const size_t at = tableSlot(g);
    for (size_t k = 0; k < kProbes; ++k) {
        std::atomic<const DenseGrid*>& e = liveTable[(at + k) & (kTableSlots - 1)];
        const DenseGrid* was = e.load(std::memory_order_relaxed);
        if (was == g) {
            e.store(kTombstone, std::memory_order_release);
            return;
        }
        if (!was) {
            return;
        }
    }
}

// A handle the table does not hold: looked up in the set under the lock.
[[gnu::noinline]] DenseGrid* lockedLookup(DenseGrid* g) {
    std::shared_lock<std::shared_mutex> lock(registryLock);
    return liveGrids.count(g) ? g : nullptr;
}

// The grid of a handle the table holds; null for any other handle (one not live, or one that
// found no room in the table and sits only in the set).
inline DenseGrid* tableGrid(void* handle) {
    auto* g = static_cast<DenseGrid*>(handle);
    if (!g || g == kTombstone) {
        return nullptr;
    }
    const size_t at = tableSlot(g);
    for (size_t k = 0; k < kProbes; ++k) {
        const DenseGrid* e =
            liveTable[(at + k) & (kTableSlots - 1)].load(std::memory_order_acquire);
        if (e == g) {
            return g;
        }
        if (!e) {
            break;
        }
    }
    return nullptr;
}

// The grid of a handle, null when it is not live: the table first, then the set.
inline DenseGrid* liveGrid(void* handle) {
    if (DenseGrid* g = tableGrid(handle)) {
        return g;
    }
    auto* g = static_cast<DenseGrid*>(handle);
    return g && g != kTombstone ? lockedLookup(g) : nullptr;
}

void logError(const char* what, const char* path) {
    std::fprintf(stderr, "[ERROR] OpenVDB: %s (%s)\n", what, path ? path : "");
}

// A grid's contents in one channel's terms: the float grid itself, or one component of a Vec3
// grid as a float grid.
openvdb::FloatGrid::Ptr floatGridOf(const openvdb::GridBase::Ptr& base, int component) {
    if (component < 0) {
        return openvdb::gridPtrCast<openvdb::FloatGrid>(base);
    }
    auto vec = openvdb::gridPtrCast<openvdb::Vec3SGrid>(base);
    if (!vec) {
        return nullptr;
    }
    auto out = openvdb::FloatGrid::create(vec->background()[component]);
    out->setTransform(vec->transform().copy());
    auto acc = out->getAccessor();
    for (auto it = vec->cbeginValueOn(); it; ++it) {
        const openvdb::CoordBBox box = it.getBoundingBox();
        if (it.isVoxelValue()) {
            acc.setValue(it.getCoord(), (*it)[component]);
        } else {
            out->tree().fill(box, (*it)[component], true);
        }
    }
    return out;
}

// The grid named by a channel name: NAME, or NAME.x / .y / .z of a Vec3 grid.
openvdb::GridBase::Ptr findGrid(const openvdb::GridPtrVec& grids, const std::string& name,
                                int& component) {
    for (const auto& g : grids) {
        if (g->getName() == name && g->isType<openvdb::FloatGrid>()) {
            component = -1;
            return g;
        }
    }
    if (name.size() > 2 && name[name.size() - 2] == '.') {
        const char c = name.back();
        const int k = c == 'x' ? 0 : c == 'y' ? 1 : c == 'z' ? 2 : -1;
        const std::string stem = name.substr(0, name.size() - 2);
        for (const auto& g : grids) {
            if (k >= 0 && g->getName() == stem && g->isType<openvdb::Vec3SGrid>()) {
                component = k;
                return g;
            }
        }
    }
    return nullptr;
}

bool affineOf(const openvdb::math::Transform& t, openvdb::math::Mat4d& out) {
    const auto map = t.baseMap();
    if (!map || !map->isLinear()) {
        return false;
    }
    out = map->getAffineMap()->getMat4();
    return true;
}

// Copies a slab of the grid's values, and of its active flags (the topology copy), into
// arrays laid out x fastest over the slab.
void copySlab(const openvdb::FloatGrid& g, const openvdb::BoolTree& active,
              const openvdb::CoordBBox& slab, float* values, uint8_t* flags) {
    openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> v(slab, values);
    openvdb::tools::copyToDense(g, v, true);
    openvdb::tools::Dense<uint8_t, openvdb::tools::LayoutXYZ> a(slab, flags);
    openvdb::tools::copyToDense(active, a, true);
}

// Fills a dense grid from a grid's values and active flags, one item a z-slab eight cells deep
// (or, downsampled, one output layer), so the pool's workers fill disjoint rows of the arrays.
class SlabJob : public KUtils::MultiThreadedFor {
public:
    static constexpr int32_t kSlabDepth = 8; // one leaf node deep

    // factor: the downsampling factors per axis, or null for full resolution.
    SlabJob(const openvdb::FloatGrid& g, const openvdb::BoolTree& active,
            const openvdb::CoordBBox& box, const int32_t* factor, DenseGrid& dense)
        : m_grid(g), m_active(active), m_box(box), m_factor(factor), m_dense(dense) {}

    int32_t itemCount() const {
        return m_factor ? m_dense.size[2] : (m_dense.size[2] + kSlabDepth - 1) / kSlabDepth;
    }

    void processItem(int32_t item, std::atomic<int32_t>* stopFlag, int32_t, int32_t) override {
        try {
            if (m_factor) {
                downsampleLayer(item);
            } else {
                copyFullSlab(item);
            }
        } catch (...) {
            // Slabs allocate only scratch; any failure is reported as memory.
            stopFlag->store(kOutOfMemory);
        }
    }

private:
    void copyFullSlab(int32_t item) {
        const int32_t z0 = item * kSlabDepth;
        const int32_t z1 = std::min(z0 + kSlabDepth, m_dense.size[2]) - 1;
        const openvdb::CoordBBox slab(
            openvdb::Coord(m_box.min().x(), m_box.min().y(), m_box.min().z() + z0),
            openvdb::Coord(m_box.max().x(), m_box.max().y(), m_box.min().z() + z1));
        const size_t first = size_t(m_dense.index(0, 0, z0));
        copySlab(m_grid, m_active, slab, m_dense.values.get() + first,
                 m_dense.active.data() + first);
    }

    // Output layer `item`: its source slab copied into scratch, then each block averaged (the
    // background for inactive voxels; the last block of an axis may be shorter), active when
    // any voxel of the block is.
    void downsampleLayer(int32_t item) {
        const openvdb::Coord lo = m_box.min();
        const openvdb::Coord dim = m_box.dim();
        const int32_t z0 = item * m_factor[2];
        const int32_t depth = std::min(m_factor[2], dim.z() - z0);
        const openvdb::CoordBBox slab(
            openvdb::Coord(lo.x(), lo.y(), lo.z() + z0),
            openvdb::Coord(m_box.max().x(), m_box.max().y(), lo.z() + z0 + depth - 1));
        const size_t row = size_t(dim.x());
        const size_t layer = row * size_t(dim.y());
        std::vector<float> values(layer * size_t(depth));
        std::vector<uint8_t> active(layer * size_t(depth));
        copySlab(m_grid, m_active, slab, values.data(), active.data());
        const double background = double(m_dense.background);
        for (int32_t y = 0; y < m_dense.size[1]; ++y) {
            const int32_t y0 = y * m_factor[1];
            const int32_t height = std::min(m_factor[1], dim.y() - y0);
            for (int32_t x = 0; x < m_dense.size[0]; ++x) {
                const int32_t x0 = x * m_factor[0];
                const int32_t width = std::min(m_factor[0], dim.x() - x0);
                double sum = 0.0;
                int64_t on = 0;
                for (int32_t dz = 0; dz < depth; ++dz)
                    for (int32_t dy = 0; dy < height; ++dy) {
                        const size_t at = size_t(dz) * layer + size_t(y0 + dy) * row + x0;
                        for (int32_t dx = 0; dx < width; ++dx) {
                            if (active[at + dx]) {
                                sum += double(values[at + dx]);
                                ++on;
                            }
                        }
                    }
                const double block = double(width) * height * depth;
                const size_t i = size_t(m_dense.index(x, y, item));
                m_dense.values[i] = float((sum + background * (block - double(on))) / block);
                m_dense.active[i] = on > 0 ? 1 : 0;
            }
        }
    }

    const openvdb::FloatGrid& m_grid;
    const openvdb::BoolTree& m_active;
    const openvdb::CoordBBox m_box;
    const int32_t* m_factor;
    DenseGrid& m_dense;
};

// Densifies grid over box (index space of the reference) into a new registered DenseGrid of
// the given size, at 1 / factor resolution when factor is not null, on the manager's workers
// or on the calling thread without one.
DenseGrid* densify(const openvdb::FloatGrid& g, const openvdb::CoordBBox& box,
                   const int32_t size[3], const int32_t* factor,
                   KUtils::WinThreadManager* threads) {
    auto dense = std::make_unique<DenseGrid>();
    std::memcpy(dense->size, size, sizeof dense->size);
    dense->background = g.background();
    dense->values.reset(new float[size_t(dense->cells())]);
    KovaOS::adviseLargePages(dense->values.get(), size_t(dense->cells()) * sizeof(float));
    dense->active.resize(size_t(dense->cells()));
    if (dense->cells() > 0) {
        // The active flags as a topology copy: on where the grid is on, off (0) elsewhere.
        const openvdb::BoolTree active(g.tree(), false, true, openvdb::TopologyCopy());
        SlabJob job(g, active, box, factor, *dense);
        if (KUtils::MultiThreadedFor::run(&job, threads, job.itemCount(), 0, nullptr, 0) != 0) {
            throw std::bad_alloc();
        }
    }
    std::unique_lock<std::shared_mutex> lock(registryLock);
    liveGrids.insert(dense.get());
    tableInsert(dense.get());
    return dense.release();
}

void freeGrid(DenseGrid* g) {
    {
        std::unique_lock<std::shared_mutex> lock(registryLock);
        if (!liveGrids.erase(g)) {
            return; // unknown or already freed
        }
        tableErase(g);
    }
    delete g;
}

} // namespace

VDB_EXPORT int32_t Initialize() {
    openvdb::initialize();
    return 0;
}

VDB_EXPORT int32_t GetAvailableChannels(const char* path, CacheIO::ChannelList* list) {
    if (!path || !list) {
        return kReadFailed;
    }
    try {
        openvdb::io::File file(path);
        file.open(false);
        const openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
        file.close();
        for (const auto& g : *grids) {
            const bool levelSet = g->getGridClass() == openvdb::GRID_LEVEL_SET;
            std::vector<std::string> names;
            if (g->isType<openvdb::FloatGrid>()) {
                names.push_back(g->getName());
            } else if (g->isType<openvdb::Vec3SGrid>()) {
                for (const char* c : {".x", ".y", ".z"}) {
                    names.push_back(g->getName() + c);
                }
            }
            for (const std::string& n : names) {
                CacheIO::AvailableChannels c;
                c.name.assign(n.c_str());
                c.importerFlag = levelSet ? 1 : 0;
                if (!list->append(c)) {
                    return kOutOfMemory;
                }
            }
        }
        return 0;
    } catch (const openvdb::Exception& e) {
        logError(e.what(), path);
        return kReadFailed;
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const KUtils::ExceptionMsg&) {
        // The module's allocation operators report an exhausted heap this way.
        return kOutOfMemory;
    } catch (const std::exception& e) {
        logError(e.what(), path);
        return kReadFailed;
    }
}

VDB_EXPORT int32_t ImportFrameVDB(const char* path, TorvaneFrameData* frame, int32_t* complete,
                                  uint8_t infoOnly, const CacheIO::GridMapping* mappings,
                                  int32_t count, KUtils::WinThreadManager* threads) {
    if (complete) {
        *complete = 0;
    }
    if (!path || !frame || count < 0 || (count > 0 && !mappings)) {
        return kReadFailed;
    }
    std::vector<DenseGrid*> made;
    try {
        openvdb::io::File file(path);
        file.open(false);
        const openvdb::GridPtrVecPtr grids = file.getGrids();
        file.close();

        struct Found {
            int32_t channel;
            openvdb::GridBase::Ptr grid;
            int component;
        };
        std::vector<Found> found;
        bool all = true;
        for (int32_t m = 0; m < count; ++m) {
            const int32_t id = mappings[m].channel;
            int component = -1;
            openvdb::GridBase::Ptr g = findGrid(*grids, mappings[m].name.c_str(), component);
            if (id < 0 || id > 31 || !g) {
                all = false;
                continue;
            }
            found.push_back({id, g, component});
        }
        if (found.empty()) {
            return kNoMatch;
        }
        const Found* reference = &found.front();
        for (const Found& f : found) {
            if (f.channel == 2) {
                reference = &f;
                break;
            }
        }
        openvdb::math::Mat4d affine;
        if (!affineOf(reference->grid->transform(), affine)) {
            logError("the grid's transform is not affine", path);
            return kReadFailed;
        }
        const openvdb::FloatGrid::Ptr refGrid = floatGridOf(reference->grid, reference->component);
        openvdb::CoordBBox box = refGrid->evalActiveVoxelBoundingBox();
        int32_t size[3] = {0, 0, 0};
        if (!box.empty()) {
            const openvdb::Coord d = box.dim();
            size[0] = d.x();
            size[1] = d.y();
            size[2] = d.z();
        }
        // Too many cells: a coarser grid of whole source blocks, flagged as downsampled.
        int32_t factor[3] = {1, 1, 1};
        int32_t full[3];
        std::memcpy(full, size, sizeof size);
        const bool downsampled = int64_t(size[0]) * size[1] * size[2] > maxCells();
        if (downsampled) {
            downsampleFactors(full, maxCells(), factor, size);
            frame->flags |= 0x2u;
        }
        // Object to grid-index space of the box: the inverse map, then minus the box minimum;
        // a downsampled cell's point is the centre of its block.
        const openvdb::math::Mat4d inv = affine.inverse();
        std::memcpy(frame->gridSize, size, sizeof size);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                frame->gridTransform[r * 3 + c] = float(inv(r, c) / factor[c]);
        for (int c = 0; c < 3; ++c) {
            frame->gridTransform[9 + c] =
                float((inv(3, c) - double(box.min()[c]) - 0.5 * (factor[c] - 1)) / factor[c]);
        }
        for (const Found& f : found) {
            frame->channelMask |= int32_t(1u << f.channel);
            if (infoOnly) {
                continue;
            }
            openvdb::FloatGrid::Ptr g = floatGridOf(f.grid, f.component);
            if (!g) {
                all = false;
                continue;
            }
            if (g->transform() != refGrid->transform()) {
                auto resampled = openvdb::FloatGrid::create(g->background());
                resampled->setTransform(refGrid->transform().copy());
                openvdb::tools::resampleToMatch<openvdb::tools::BoxSampler>(*g, *resampled);
                g = resampled;
            }
            DenseGrid* dense = densify(*g, box, size, downsampled ? factor : nullptr, threads);
            made.push_back(dense);
            ChannelSlot& slot = frame->slots[f.channel];
            // Several names feeding one id: the last wins. An earlier grid of ours is freed
            // here, since this library's copy of the forwarders is not bound to us.
            if (slot.data && slot.data->external) {
                freeGrid(static_cast<DenseGrid*>(slot.data->gridHandle));
                slot.data->external = false;
                slot.data->gridHandle = nullptr;
            }
            slot.reset();
            auto* data = new ChannelData;
            data->external = true;
            data->gridHandle = dense;
            data->gridId = f.channel;
            std::memcpy(data->size, size, sizeof size);
            data->refs.store(1);
            slot.data = data;
            slot.present = true;
            made.back() = nullptr; // owned by the frame from here
        }
        if (complete) {
            *complete = all ? 1 : 0;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        for (DenseGrid* g : made) {
            freeGrid(g);
        }
        return kOutOfMemory;
    } catch (const KUtils::ExceptionMsg&) {
        // The module's allocation operators report an exhausted heap this way (a file can
        // declare blocks larger than memory to OpenVDB's reader).
        for (DenseGrid* g : made) {
            freeGrid(g);
        }
        return kOutOfMemory;
    } catch (const std::exception& e) {
        for (DenseGrid* g : made) {
            freeGrid(g);
        }
        logError(e.what(), path);
        return kReadFailed;
    }
}

VDB_EXPORT int32_t importFrameVDBFromStream(const void*, int64_t, TorvaneFrameData*, int32_t*,
                                            uint8_t, const CacheIO::GridMapping*, int32_t,
                                            KUtils::WinThreadManager*) {
    return kReadFailed;
}

VDB_EXPORT void ReadVDBminMax(void* handle, int32_t, float* min, float* max) {
    const DenseGrid* g = liveGrid(handle);
    if (!g || !min || !max) {
        return;
    }
    for (int64_t i = 0; i < g->cells(); ++i) {
        const float v = g->values[size_t(i)];
        *min = v < *min ? v : *min;
        *max = v > *max ? v : *max;
    }
}

VDB_EXPORT float ReadVDBvoxel(void* handle, int32_t, int64_t cell) {
    const DenseGrid* g = liveGrid(handle);
    return g && cell >= 0 && cell < g->cells() ? g->values[size_t(cell)] : g ? g->background : 0.0f;
}

VDB_EXPORT void WriteVDBvoxel(void* handle, int32_t, int64_t cell, float value) {
    DenseGrid* g = liveGrid(handle);
    if (g && cell >= 0 && cell < g->cells()) {
        g->values[size_t(cell)] = value; // distinct cells from distinct jobs: no race
    }
}

namespace {
// The block sum where some corners lie outside the grid (they read the background).
[[gnu::noinline]] float sumCubeAtEdges(const DenseGrid& g, const int32_t corner[3],
                                       const float weights[8]) {
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        sum += weights[k] *
               g.at(corner[0] + (k & 1), corner[1] + ((k >> 1) & 1), corner[2] + (k >> 2));
    }
    return sum;
}
// A whole block inside the grid: the same terms in the same order as at the edges, straight
// from the rows.
[[gnu::always_inline]] inline float sumWholeCube(const DenseGrid& g, int32_t x, int32_t y,
                                                 int32_t z, const float weights[8]) {
    const int64_t row = g.size[0];
    const int64_t layer = row * g.size[1];
    const float* r0 = g.values.get() + g.index(x, y, z);
    const float* r1 = r0 + row;
    const float* r2 = r0 + layer;
    const float* r3 = r2 + row;
    float sum = 0.0f;
    sum += weights[0] * r0[0];
    sum += weights[1] * r0[1];
    sum += weights[2] * r1[0];
    sum += weights[3] * r1[1];
    sum += weights[4] * r2[0];
    sum += weights[5] * r2[1];
    sum += weights[6] * r3[0];
    sum += weights[7] * r3[1];
    return sum;
}

bool wholeCubeInside(const DenseGrid& g, int32_t x, int32_t y, int32_t z) {
    return x >= 0 && y >= 0 && z >= 0 && x < g.size[0] - 1 && y < g.size[1] - 1 &&
           z < g.size[2] - 1;
}

// Every call but a whole block of a grid in the table. Out of line, so that the common call
// needs no stack frame.
[[gnu::noinline]] float sumCube2x2Rest(void* handle, const int32_t corner[3],
                                       const float weights[8]) {
    const DenseGrid* g = liveGrid(handle);
    if (!g) {
        return 0.0f;
    }
    if (wholeCubeInside(*g, corner[0], corner[1], corner[2])) {
        return sumWholeCube(*g, corner[0], corner[1], corner[2], weights);
    }
    return sumCubeAtEdges(*g, corner, weights);
}
} // namespace

// Runs once a sample: the common call (a whole block of a grid in the table) is kept short.
VDB_EXPORT float SumVDBcube2x2(void* handle, int32_t, const int32_t corner[3],
                               const float weights[8]) {
    const DenseGrid* g = tableGrid(handle);
    if (!g || !wholeCubeInside(*g, corner[0], corner[1], corner[2])) {
        return sumCube2x2Rest(handle, corner, weights);
    }
    return sumWholeCube(*g, corner[0], corner[1], corner[2], weights);
}

// The pass-through float is not used by this importer.
VDB_EXPORT float SumVDBcube3x3(void* handle, int32_t, const int32_t centre[3],
                               const float weights[27], float) {
    const DenseGrid* g = liveGrid(handle);
    if (!g) {
        return 0.0f;
    }
    float sum = 0.0f;
    int k = 0;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                sum += weights[k++] * g->at(centre[0] + dx, centre[1] + dy, centre[2] + dz);
    return sum;
}

namespace {
void widen(void* handle, const int32_t base[3], int lo, int hi, float* min, float* max) {
    const DenseGrid* g = liveGrid(handle);
    if (!g || !min || !max) {
        return;
    }
    for (int dz = lo; dz <= hi; ++dz)
        for (int dy = lo; dy <= hi; ++dy)
            for (int dx = lo; dx <= hi; ++dx) {
                const float v = g->at(base[0] + dx, base[1] + dy, base[2] + dz);
                *min = v < *min ? v : *min;
                *max = v > *max ? v : *max;
            }
}
} // namespace

VDB_EXPORT void MinMaxVDBcube2x2(void* handle, int32_t, const int32_t corner[3], float* min,
                                 float* max) {
    widen(handle, corner, 0, 1, min, max);
}

VDB_EXPORT void MinMaxVDBcube3x3(void* handle, int32_t, const int32_t centre[3], float* min,
                                 float* max) {
    widen(handle, centre, -1, 1, min, max);
}

// `passed` is the job count: job j visits the active cells of [j N / k, (j + 1) N / k).
VDB_EXPORT uint64_t ForEachVDBvoxelPrep(void* handle, int32_t, int32_t job, int64_t passed) {
    DenseGrid* g = liveGrid(handle);
    const int64_t k = passed > 0 ? passed : 1;
    if (!g || job < 0 || job >= k) {
        return 0;
    }
    const int64_t n = g->cells();
    auto* it = new (std::nothrow) Iterator{g, n * job / k, n * (job + 1) / k};
    if (!it) {
        return 0;
    }
    while (it->at < it->end && !g->active[size_t(it->at)]) {
        ++it->at;
    }
    std::unique_lock<std::shared_mutex> write(registryLock);
    try {
        liveIterators.insert(it);
    } catch (...) {
        delete it;
        return 0;
    }
    return reinterpret_cast<uint64_t>(it);
}

VDB_EXPORT uint8_t ForEachVDBvoxelStep(void* handle, int32_t, uint64_t iterator, float* value,
                                       int32_t* x, int32_t* y, int32_t* z) {
    std::shared_lock<std::shared_mutex> lock(registryLock);
    auto* it = reinterpret_cast<Iterator*>(iterator);
    if (!liveIterators.count(it) || !liveGrids.count(it->grid) || it->at >= it->end) {
        return 0;
    }
    const DenseGrid& g = *it->grid;
    const int64_t plane = int64_t(g.size[0]) * g.size[1];
    *value = g.values[size_t(it->at)];
    *z = int32_t(it->at / plane);
    *y = int32_t((it->at % plane) / g.size[0]);
    *x = int32_t(it->at % g.size[0]);
    return 1;
}

VDB_EXPORT void ForEachVDBvoxelNext(void* handle, int32_t, uint64_t iterator, int32_t,
                                    uint8_t store, float value) {
    std::shared_lock<std::shared_mutex> lock(registryLock);
    auto* it = reinterpret_cast<Iterator*>(iterator);
    if (!liveIterators.count(it) || !liveGrids.count(it->grid) || it->at >= it->end) {
        return;
    }
    DenseGrid& g = *it->grid;
    if (store) {
        g.values[size_t(it->at)] = value;
    }
    do {
        ++it->at;
    } while (it->at < it->end && !g.active[size_t(it->at)]);
}

VDB_EXPORT void ForEachVDBvoxelEnd(void*, int32_t, uint64_t iterator) {
    auto* it = reinterpret_cast<Iterator*>(iterator);
    {
        std::unique_lock<std::shared_mutex> lock(registryLock);
        if (!liveIterators.erase(it)) {
            return;
        }
    }
    delete it;
}

VDB_EXPORT void DeleteVDBgridData(void* handle, int32_t) {
    freeGrid(static_cast<DenseGrid*>(handle));
}

VDB_EXPORT int32_t ExportFrame(const char*, TorvaneFrameData*, const CacheIO::GridMapping*,
                               int32_t) {
    return kReadFailed;
}
